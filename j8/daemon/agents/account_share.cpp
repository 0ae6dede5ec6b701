/*
 * Sends a stored account to another device and then notes that device on the account. The order
 * carries the guarantees: the account and its key are read, the peer is resolved and compared with
 * this device, and the audit record is awaited, all before anything is sent. The shared_to note is
 * written only after the peer's import has returned without an exception. import_body builds the
 * message that the import route on the other side reads.
 */
#include "j8/daemon/agents/account_share.hpp"

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/json/record.hpp"
#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "j8/daemon/audit/log.hpp"

namespace j8::daemon::agents {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// An unset field becomes JSON null, so the import body has the same members for each account.
template <class T>
bj::value opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json::to_value(*v);
}

}  // namespace

// The id and config_dir are left out: the receiver assigns its own id, and the folder belongs to
// this machine.
bj::value import_body(const Account& a, std::string_view from_device, const std::optional<std::string>& api_key) {
  bj::object account;
  account["tool"] = json::to_string(a.tool);
  account["label"] = a.label;
  account["provider"] = json::to_string(a.provider);
  account["auth"] = json::to_string(a.auth);
  account["org"] = opt(a.org);
  account["workspace"] = opt(a.workspace);
  account["project"] = opt(a.project);
  account["base_url"] = opt(a.base_url);
  account["cloud"] = opt(a.cloud);
  account["key_env"] = opt(a.key_env);
  account["base_url_env"] = opt(a.base_url_env);
  bj::object body;
  body["account"] = std::move(account);
  body["from_device"] = from_device;
  if (a.auth == Auth::api_key && api_key) body["api_key"] = *api_key;
  return body;
}

asio::awaitable<j8::http::Response> share_agent_account(std::shared_ptr<AgentAccounts> accounts,
                                                        std::shared_ptr<audit::AuditLog> audit,
                                                        std::optional<state::Caller> caller, std::string id,
                                                        std::string device, PeerDevices peers) {
  auto account = accounts->get(id);
  if (!account) throw ApiError::not_found("no account " + id);
  std::optional<std::string> key;
  // Settled before the peer is looked up, so a subscription login is refused without contacting
  // any device.
  switch (account->auth) {
    case Auth::subscription_login:
      throw ApiError::bad_request(
          "a subscription login is a sign-in on this machine and cannot be copied; log in on the other device "
          "instead (`j8 accounts add` there)");
    case Auth::api_key: {
      // The job owns copies of the account and the store pointer, so it does not depend on this
      // coroutine's locals.
      auto read = [accounts, a = *account] { return accounts->api_key(a); };
      auto reading = async::run_blocking(std::move(read));
      key = co_await std::move(reading);
      break;
    }
    case Auth::cloud_profile: break;
  }
  if (!peers) throw ApiError::unavailable("this daemon cannot reach other devices");
  std::string wanted(text::trim_white_space(device));
  PeerDevice peer;
  std::optional<std::string> route_failure;
  try {
    auto resolving = peers(wanted);
    peer = co_await std::move(resolving);
  } catch (const std::exception& e) {
    // Whatever the exception type, a device that cannot be resolved is reported below as a bad
    // request with the full error chain.
    route_failure = error_chain(e);
  }
  if (route_failure) throw ApiError::bad_request(*route_failure);
  const std::string name = peer.name;
  // Either sign is enough: the peer's own flag, or a name equal to this device's apart from ASCII
  // case.
  if (peer.is_self || text::ascii_iequals(name, accounts->device_name())) {
    throw ApiError::bad_request("that is this device");
  }
  auto who = caller ? std::optional(caller->audit_caller()) : std::nullopt;
  const std::string endpoint = fmt::format("/v1/accounts/{}/share", id);
  const std::string what = fmt::format("share account {} ({}) to {}", id, json::to_string(account->tool), name);
  // A missing caller is passed as null. `who` must stay alive until the record has been awaited.
  auto recording = audit::audit_security_intent(*audit, who ? &*who : nullptr, "POST", endpoint, "agents", what);
  co_await std::move(recording);

  bj::value body = import_body(*account, accounts->device_name(), key);
  bj::value answer;
  std::optional<ApiError> failed;
  try {
    auto sending = peer.post_json("/v1/accounts/import", std::move(body));
    answer = co_await std::move(sending);
  } catch (const ApiError& e) {
    failed = e;
  } catch (const std::exception& e) {
    failed = ApiError::unavailable(error_chain(e));
  }
  if (failed) throw *failed;
  // Stays empty when the answer has no string id; the share still counts as done.
  std::string remote_id;
  if (const auto* o = answer.if_object()) {
    if (const auto* v = o->if_contains("id"); v && v->is_string()) remote_id = std::string(v->as_string());
  }
  auto note = [accounts, id, name] { accounts->add_shared_to(id, name); };
  auto noting = async::run_blocking(std::move(note));
  co_await std::move(noting);
  bj::object o;
  o["ok"] = true;
  o["device"] = name;
  o["remote_id"] = remote_id;
  auto r = j8::http::Response::json(200, o);
  r.extensions.insert(j8::http::AuditNote{fmt::format("shared account {} to {}", id, name)});
  co_return r;
}

}  // namespace j8::daemon::agents
