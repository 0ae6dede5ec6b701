#include <fmt/core.h>

#include "base/json/writer.hpp"
#include "base/text/escape.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/commands/security_commands.hpp"

namespace j8::commands {

namespace json = boost::json;

std::string audit_table(const json::value& answer) {
  std::string out;
  const json::array* list = answer.if_array();
  if (!list) return out;
  for (const auto& el : *list) {
    static const json::object empty;
    const json::object& o = el.is_object() ? el.get_object() : empty;
    auto t = [&](std::string_view k) {
      auto* v = o.if_contains(k);
      return v && v->is_string() ? text::escape_untrusted(v->get_string()) : std::string("-");
    };
    std::uint64_t status = 0;
    if (auto* s = o.if_contains("status"); s && s->is_uint64()) status = s->get_uint64();
    else if (s && s->is_int64() && s->get_int64() >= 0) status = static_cast<std::uint64_t>(s->get_int64());
    out += fmt::format("{}  {:<14} {:<4} {:<22} {:<3} {:<16} {}\n", t("ts"), t("caller_node"), t("method"), t("endpoint"),
                       status, t("decision"), t("result"));
  }
  return out;
}

boost::asio::awaitable<void> audit_command(j8::cli::AuditArgs args) {
  auto c = co_await client::DaemonClient::connect(args.device);
  client::Query q{{"limit", std::to_string(args.limit)}};
  if (args.since) q.emplace_back("since", *args.since);
  json::value answer = co_await c.get_json(std::string("/v1/audit"), std::move(q), client::kInfoLimit);
  if (args.json) print_out(j8::json::write_pretty(answer) + "\n");
  else print_out(audit_table(answer));
}

}  // namespace j8::commands
