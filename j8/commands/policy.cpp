/*
 * Shows and edits the access policy of a daemon, local or remote. policy_command connects, reads
 * the policy or sends one edit, and prints the answer through policy_text. An edit for a single
 * caller first fetches the present overrides and the known devices, and policy_caller_key turns
 * the typed name into the key the policy uses. The complete callers object then goes back with the
 * change in it. Names and scopes that are refused throw before anything is sent to be set.
 */
#include <fmt/core.h>
#include <fmt/ranges.h>

#include "j8/client/daemon_client.hpp"
#include "j8/client/routing.hpp"
#include "j8/commands/security_commands.hpp"
#include "j8/daemon/account/list_builders.hpp"
#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/security/policy.hpp"
#include "platform/tailscale.hpp"

namespace j8::commands {

namespace json = boost::json;

namespace {

// Changes ASCII letters only, whatever the locale; scopes typed as "Run" and "run" reach the
// daemon alike.
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string mode_text(const json::value* v) { return v && v->is_string() ? std::string(v->get_string()) : "?"; }

// Returns a copy that the caller may edit and send back; a policy without a callers object gives
// an empty one.
json::object callers_of(const json::value& policy) {
  if (auto* o = policy.if_object())
    if (auto* c = o->if_contains("callers"); c && c->is_object()) return c->get_object();
  return {};
}

std::string join_callers(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// A tailnet device's key is just its normalized name, so it isn't shown. For account devices the
// key is what tells two of the same name apart.
std::string caller_line(const PolicyCaller& c) {
  return c.kind == "tailnet device" ? fmt::format("{} (tailnet device)", c.name)
                                    : fmt::format("{} ({}, policy key {})", c.name, c.kind, c.key);
}

// The overrides as a person knows them: a device's name beside its key.
std::string overrides_line(const json::object& overrides, const std::vector<PolicyCaller>& known) {
  std::vector<std::string> parts;
  for (const auto& [key, modes] : overrides) {
    std::string name;
    // A name equal to the key is passed over, so "laptop" isn't printed as "laptop (laptop)".
    for (const auto& c : known)
      if (c.key == key && c.name != c.key) name = c.name;
    parts.push_back(name.empty() ? std::string(key) : fmt::format("{} ({})", name, std::string_view(key)));
  }
  return join_callers(parts);
}

// The devices that may call the target, each under the key the daemon's
// policy uses for it: an account device by its device key's digest, a
// tailnet node by its name. What cannot be asked right now is left out.
boost::asio::awaitable<std::vector<PolicyCaller>> known_callers(bool remote_target) {
  std::vector<PolicyCaller> out;
  std::optional<client::ConnectDevices> list;
  try {
    // Each source is asked on its own: when this one throws, the list stays empty and the tailnet
    // is still tried.
    list = co_await client::fetch_connect_devices(client::dial_port());
  } catch (const std::exception&) {
  }
  if (list) {
    for (const auto& d : list->devices)
      out.push_back({daemon::state::connect_caller_label(d.id), d.name, "J8 account device"});
    // This computer calls another device's daemon, never its own.
    if (remote_target && list->self)
      out.push_back({daemon::state::connect_caller_label(list->self->id), list->self->name, "J8 account device"});
  }
  if (platform::tailscale_installed()) {
    try {
      auto status = co_await platform::tailscale_status();
      for (const auto& t : client::tailnet_devices(status, false)) {
        // As above, this computer is a possible caller only when the target is another device.
        if (t.is_self && !remote_target) continue;
        out.push_back({daemon::security::normalize_caller_name(t.name), t.name, "tailnet device"});
      }
    } catch (const std::exception&) {
    }
  }
  co_return out;
}

std::string target_text(const j8::cli::PolicyArgs& args, const client::DaemonClient& c) {
  return args.device ? c.name : std::string("this computer");
}

}  // namespace

// Turns what the person typed into the key of the callers object. The order is: for unset, an
// override kept under exactly that key; a device key as typed; the one known device of that name;
// an override already kept under the name. Anything else throws with the choices listed. With
// `unset`, the key returned is always present in `overrides`.
std::string policy_caller_key(std::string_view typed, const std::vector<PolicyCaller>& known,
                              const json::object& overrides, bool unset, const std::string& target) {
  // Known names go through the same normalization before they are compared, so differences it
  // removes don't matter.
  const std::string wanted = daemon::security::normalize_caller_name(typed);
  const std::string quoted = daemon::security::quote_caller_name(typed);
  if (wanted.empty()) throw j8::Error("--caller: name the device (see `j8 connect devices` or `j8 devices`)");
  // An override that is there is removed by the key it is kept under.
  if (unset && overrides.contains(wanted)) return wanted;

  std::optional<std::string> key;
  // A full device key is taken without looking it up, so a device that isn't listed just now can
  // still be given an override.
  if (daemon::security::is_connect_device_key(wanted)) {
    key = wanted;
  } else {
    std::vector<const PolicyCaller*> named;
    for (const auto& c : known) {
      if (daemon::security::normalize_caller_name(c.name) != wanted) continue;
      // One device listed twice under the same key counts once. Two devices sharing a name but not
      // a key stay apart and are refused as ambiguous.
      bool seen = false;
      for (const auto* n : named) seen = seen || n->key == c.key;
      if (!seen) named.push_back(&c);
    }
    if (named.size() > 1) {
      std::vector<std::string> parts;
      for (const auto* n : named) parts.push_back(caller_line(*n));
      throw j8::Error(fmt::format("{} names several devices: {}; give the policy key of the one you mean", quoted,
                                  join_callers(parts)));
    }
    if (named.size() == 1) key = named.front()->key;
    // A caller the policy already keeps (a tailnet node not reachable from
    // here just now) is still itself.
    else if (overrides.contains(wanted)) key = wanted;
  }
  if (!key) {
    std::vector<std::string> parts;
    for (const auto& c : known) parts.push_back(caller_line(c));
    if (parts.empty()) {
      throw j8::Error(fmt::format(
          "{} is not a device that can call {}, and no devices are known here (no J8 account devices or tailnet "
          "devices answer; see `j8 connect devices` and `j8 devices`)",
          quoted, target));
    }
    throw j8::Error(fmt::format("{} is not a device that can call {}; the devices are: {}", quoted, target,
                                join_callers(parts)));
  }
  // Reached when a name led to a device key that has no override, or when a typed device key has
  // none.
  if (unset && !overrides.contains(*key)) {
    if (overrides.empty()) throw j8::Error(fmt::format("{} has no per-device overrides, so none for {}", target, quoted));
    throw j8::Error(fmt::format("{} has no override for {}; overrides are kept for: {}", target, quoted,
                                overrides_line(overrides, known)));
  }
  return *key;
}

std::string policy_text(const json::value& policy, const std::string& name) {
  // Static, so that `p` can refer to it without a copy when the answer is no object; every part
  // then prints its placeholder.
  static const json::object empty;
  const json::object& p = policy.is_object() ? policy.get_object() : empty;
  std::string out = fmt::format("Access policy on {}\n  defaults:\n", name);
  const json::object* defaults = nullptr;
  if (auto* d = p.if_contains("default"); d && d->is_object()) defaults = &d->get_object();
  // A fixed order, whatever the order in the answer; a scope that is absent or not a string shows
  // "?".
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
  // Boost.JSON parses an integer as int64 when it fits and as uint64 only beyond that, so both
  // kinds are accepted. A missing or negative value prints as 0.
  if (auto* v = p.if_contains("approval_timeout_s"); v && v->is_uint64()) t = v->get_uint64();
  else if (v && v->is_int64() && v->get_int64() >= 0) t = static_cast<std::uint64_t>(v->get_int64());
  out += fmt::format("  approval timeout: {} s\n", t);
  return out;
}

boost::asio::awaitable<void> policy_command(j8::cli::PolicyArgs args) {
  auto c = co_await client::DaemonClient::connect(args.device);
  // No subcommand means show.
  j8::cli::PolicyCommand cmd = args.command.value_or(j8::cli::policy::Show{});
  json::value answer;
  if (std::holds_alternative<j8::cli::policy::Show>(cmd)) {
    answer = co_await c.get_json(std::string("/v1/policy"), client::Query{}, client::kShortLimit);
  } else if (auto* set = std::get_if<j8::cli::policy::Set>(&cmd)) {
    json::object body;
    if (!set->caller) {
      // A default is sent as the one changed scope, without reading the policy first; the
      // per-device branch sends the whole callers object instead.
      json::object d;
      d[ascii_lower(set->scope)] = set->mode;
      body["default"] = std::move(d);
    } else {
      json::object callers =
          callers_of(co_await c.get_json(std::string("/v1/policy"), client::Query{}, client::kShortLimit));
      auto known = co_await known_callers(args.device.has_value());
      // policy_caller_key has finished with `callers` before the subscript adds a key, so it sees
      // only the overrides the daemon reported. A new key starts as null and becomes an object on
      // the next line; an existing one keeps its other scopes.
      json::value& entry = callers[policy_caller_key(*set->caller, known, callers, false, target_text(args, c))];
      if (!entry.is_object()) entry = json::object{};
      entry.get_object()[ascii_lower(set->scope)] = set->mode;
      body["callers"] = std::move(callers);
    }
    answer = co_await c.set_policy(std::move(body));
  } else if (auto* unset = std::get_if<j8::cli::policy::Unset>(&cmd)) {
    json::object callers =
        callers_of(co_await c.get_json(std::string("/v1/policy"), client::Query{}, client::kShortLimit));
    auto known = co_await known_callers(args.device.has_value());
    const std::string who = policy_caller_key(unset->caller, known, callers, true, target_text(args, c));
    const std::string scope = ascii_lower(unset->scope);
    if (auto* entry = callers.if_contains(who); entry && entry->is_object()) {
      // Refused here, before the daemon is asked to set anything, and with the overrides that do
      // exist.
      if (!entry->get_object().contains(scope)) {
        throw j8::Error(fmt::format(
            "{} has no override of {} for {}; its overrides are {}", target_text(args, c), scope,
            daemon::security::quote_caller_name(unset->caller),
            fmt::join(daemon::account::format_object_pairs(entry->get_object()), ", ")));
      }
      entry->get_object().erase(scope);
      // Removing a device's last scope drops the device too, so no empty entry is sent back.
      // `entry` is dangling after this erase and must not be used again.
      if (entry->get_object().empty()) callers.erase(who);
    }
    json::object body;
    body["callers"] = std::move(callers);
    answer = co_await c.set_policy(std::move(body));
  } else {
    json::object body;
    // Timeout is taken to be the one alternative left; another one added to PolicyCommand needs
    // its own branch, or std::get throws here.
    body["approval_timeout_s"] = std::get<j8::cli::policy::Timeout>(cmd).seconds;
    answer = co_await c.set_policy(std::move(body));
  }
  // After an edit this is the daemon's answer to the edit, not the body that was sent.
  print_out(policy_text(answer, c.name));
}

}  // namespace j8::commands
