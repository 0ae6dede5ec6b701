#include <fmt/core.h>

#include "base/json/writer.hpp"
#include "base/text/escape.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/commands/security_commands.hpp"

namespace j8::commands {

namespace json = boost::json;

namespace {

std::string text_or_dash(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? text::escape_untrusted(v->get_string()) : std::string("-");
}

}  // namespace

std::string approvals_table(const json::value& answer, const std::string& target) {
  const json::array* list = answer.if_array();
  if (!list || list->empty()) return fmt::format("Nothing is waiting for approval on {}.\n", target);
  std::string out = fmt::format("{:<14} {:<18} {:<8} {:<22} REQUEST\n", "ID", "CALLER", "SCOPE", "EXPIRES");
  for (const auto& el : *list) {
    static const json::object empty;
    const json::object& o = el.is_object() ? el.get_object() : empty;
    std::string summary = text_or_dash(o, "summary");
    out += fmt::format("{:<14} {:<18} {:<8} {:<22} {}\n", text_or_dash(o, "id"), text_or_dash(o, "caller"),
                       text_or_dash(o, "scope"), text_or_dash(o, "expires_at"), summary);
    auto* d = o.if_contains("detail");
    if (d && d->is_string() && !d->get_string().empty() && std::string_view(d->get_string()) != summary) {
      std::string_view rest = d->get_string();
      while (true) {
        auto at = rest.find("\\u{a}");
        out += fmt::format("{:14}| {}\n", "", text::escape_untrusted(rest.substr(0, at)));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 5);
      }
    }
  }
  out += "\nApprove with: j8 approvals approve <id>   Deny with: j8 approvals deny <id>\n";
  return out;
}

boost::asio::awaitable<void> approvals_command(j8::cli::ApprovalsArgs args) {
  auto client = co_await client::DaemonClient::connect(args.device);
  j8::cli::ApprovalsCommand cmd = args.command.value_or(j8::cli::approvals::List{});
  if (std::holds_alternative<j8::cli::approvals::List>(cmd)) {
    json::value answer = co_await client.get_json(std::string("/v1/approvals"), client::Query{}, client::kShortLimit);
    if (args.json) print_out(j8::json::write_pretty(answer) + "\n");
    else print_out(approvals_table(answer, client.name));
    co_return;
  }
  const bool approve = std::holds_alternative<j8::cli::approvals::Approve>(cmd);
  std::string id;
  bool remember = false;
  if (auto* a = std::get_if<j8::cli::approvals::Approve>(&cmd)) id = a->id, remember = a->remember;
  else id = std::get<j8::cli::approvals::Deny>(cmd).id;

  json::value answer;
  if (args.key) {
    auto key = client::sign_with_key_file(args.key->string());
    answer = co_await client.decide_approval_signed(id, approve, remember, key);
  } else {
    answer = co_await client.decide_approval(id, approve, remember);
  }
  if (args.json) {
    print_out(j8::json::write_pretty(answer) + "\n");
  } else if (!approve) {
    print_out(fmt::format("Denied {}.\n", id));
  } else if (remember) {
    print_out(fmt::format(
        "Approved {}. That caller is now always allowed for this scope (edit with `j8 policy`).\n", id));
  } else {
    print_out(fmt::format("Approved {}.\n", id));
  }
}

}  // namespace j8::commands
