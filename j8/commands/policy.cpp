#include <fmt/core.h>
#include <fmt/ranges.h>

#include "j8/client/daemon_client.hpp"
#include "j8/commands/security_commands.hpp"
#include "j8/daemon/account/list_builders.hpp"

namespace j8::commands {

namespace json = boost::json;

namespace {

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string mode_text(const json::value* v) { return v && v->is_string() ? std::string(v->get_string()) : "?"; }

json::object callers_of(const json::value& policy) {
  if (auto* o = policy.if_object())
    if (auto* c = o->if_contains("callers"); c && c->is_object()) return c->get_object();
  return {};
}

}  // namespace

std::string policy_text(const json::value& policy, const std::string& name) {
  static const json::object empty;
  const json::object& p = policy.is_object() ? policy.get_object() : empty;
  std::string out = fmt::format("Access policy on {}\n  defaults:\n", name);
  const json::object* defaults = nullptr;
  if (auto* d = p.if_contains("default"); d && d->is_object()) defaults = &d->get_object();
  for (std::string_view scope : {"view", "files", "files_write", "run", "control", "agents", "admin"})
    out += fmt::format("    {:<12} {}\n", scope, mode_text(defaults ? defaults->if_contains(scope) : nullptr));
  auto* callers = p.if_contains("callers");
  if (callers && callers->is_object() && !callers->get_object().empty()) {
    out += "  per-device overrides:\n";
    for (const auto& [caller, scopes] : callers->get_object()) {
      std::string list;
      if (auto* s = scopes.if_object())
        list = fmt::format("{}", fmt::join(daemon::account::format_object_pairs(*s), ", "));
      out += fmt::format("    {:<20} {}\n", std::string_view(caller), list);
    }
  } else {
    out += "  per-device overrides: none\n";
  }
  std::uint64_t t = 0;
  if (auto* v = p.if_contains("approval_timeout_s"); v && v->is_uint64()) t = v->get_uint64();
  else if (v && v->is_int64() && v->get_int64() >= 0) t = static_cast<std::uint64_t>(v->get_int64());
  out += fmt::format("  approval timeout: {} s\n", t);
  return out;
}

boost::asio::awaitable<void> policy_command(j8::cli::PolicyArgs args) {
  auto c = co_await client::DaemonClient::connect(args.device);
  j8::cli::PolicyCommand cmd = args.command.value_or(j8::cli::policy::Show{});
  json::value answer;
  if (std::holds_alternative<j8::cli::policy::Show>(cmd)) {
    answer = co_await c.get_json(std::string("/v1/policy"), client::Query{}, client::kShortLimit);
  } else if (auto* set = std::get_if<j8::cli::policy::Set>(&cmd)) {
    json::object body;
    if (!set->caller) {
      json::object d;
      d[ascii_lower(set->scope)] = set->mode;
      body["default"] = std::move(d);
    } else {
      json::object callers =
          callers_of(co_await c.get_json(std::string("/v1/policy"), client::Query{}, client::kShortLimit));
      json::value& entry = callers[ascii_lower(*set->caller)];
      if (!entry.is_object()) entry = json::object{};
      entry.get_object()[ascii_lower(set->scope)] = set->mode;
      body["callers"] = std::move(callers);
    }
    answer = co_await c.set_policy(std::move(body));
  } else if (auto* unset = std::get_if<j8::cli::policy::Unset>(&cmd)) {
    json::object callers =
        callers_of(co_await c.get_json(std::string("/v1/policy"), client::Query{}, client::kShortLimit));
    const std::string who = ascii_lower(unset->caller);
    if (auto* entry = callers.if_contains(who); entry && entry->is_object()) {
      entry->get_object().erase(ascii_lower(unset->scope));
      if (entry->get_object().empty()) callers.erase(who);
    }
    json::object body;
    body["callers"] = std::move(callers);
    answer = co_await c.set_policy(std::move(body));
  } else {
    json::object body;
    body["approval_timeout_s"] = std::get<j8::cli::policy::Timeout>(cmd).seconds;
    answer = co_await c.set_policy(std::move(body));
  }
  print_out(policy_text(answer, c.name));
}

}  // namespace j8::commands
