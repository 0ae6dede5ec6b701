// The account routes. Every handler first makes sure the request comes from
// a person at this computer (the gate refuses non-local callers; the
// handler also refuses callers over R8 Aririre or Z8 Idadar).
#include "j8/daemon/account/routes.hpp"

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/text/escape.hpp"
#include "j8/daemon/account/account_ops.hpp"
#include "j8/daemon/account/route_support.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/http/bodies.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "remote/net/z8uze/account_jobs.hpp"
#include "remote/net/z8uze/codes.hpp"
#include "remote/net/z8uze/key_vault.hpp"

namespace j8::daemon::account {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace jobs = z8uze::account;

namespace {

constexpr std::string_view kApiLog = "j8::daemon::account_api";
const std::string kPost = "POST";
// Filled through fmt::runtime with the count and the limit, so the compiler does not check the
// placeholders: a changed text must still suit exactly those two arguments, or formatting throws
// when a wrong code comes in.
constexpr std::string_view kWrongConfirm =
    "that code is not the one shown on the new computer ({} of {} tries); type the 4 characters `j8 account join` "
    "printed there";
constexpr std::string_view kWrongPairing =
    "that is not the pairing code of this computer ({} of {} tries); type the 16 characters it shows";
constexpr std::string_view kInviteCancelled =
    "too many wrong confirmation codes: this invite is cancelled. Make a new code on this computer";
constexpr std::string_view kTooManyPairing =
    "too many wrong pairing codes for this computer: ask for a new sign-in on it";

using http::AccountImportBody;
using http::ApproveBody;
using http::CloudApproveBody;
using http::CloudRevokeBody;
using http::InviteBody;
using http::RelinkBody;
using http::SigninBody;
using state::Caller;

// Run before an id from the path reaches a job, the audit log or a prompt; a malformed one ends as
// a bad request.
void check_id(const std::string& id) {
  if (!valid_device_id(id)) throw ApiError::bad_request("bad device id");
}

// The connect_status hook is optional. When it is not set, the answer is built from the state on
// disk and reports the layer as off.
bj::object connect_status(const Services& s) {
  return s->connect_status ? s->connect_status() : connect_status_off(s->data);
}

asio::awaitable<http::Response> account_status(Services s, Caller caller) {
  check_this_computer(caller);
  auto read_status = [dir = s->data] { return account_status_json(dir); };
  auto reading = async::run_blocking(std::move(read_status));
  bj::object o = co_await std::move(reading);
  auto* mode = o.if_contains("mode");
  auto* role = o.if_contains("role");
  // The role from the state is replaced by what this process knows: has_home() decides between
  // "home" and "member". Cloud mode is left alone, as is an answer whose role is not a string.
  if (mode && mode->is_string() && mode->get_string() != "cloud" && role && role->is_string()) {
    *role = s->has_home() ? "home" : "member";
  }
  // Inserting a key can move the object's elements, so the mode and role pointers taken above must
  // not be used after this line.
  o["connect"] = connect_status(s);
  co_return account_reply(o, "account status");
}

asio::awaitable<http::Response> connect_status_route(Services s) {
  co_return account_reply(connect_status(s), "connect status");
}

asio::awaitable<http::Response> account_signin(Services s, Caller caller, SigninBody body) {
  check_this_computer(caller);
  if (body.kind != "signin" && body.kind != "signup")
    throw ApiError::bad_request("kind must be \"signin\" or \"signup\"");
  const fs::path dir = s->data;
  // Direct mode is refused before any state is read, since the enrolment commands named in the
  // message take the place of this route there.
  if (connect_mode_of(dir) == ConnectMode::direct) {
    throw ApiError::conflict(
        "Z8 Idadar has no passkey sign-in. On your Mac run `j8 direct init` to set up your J8 account; on other "
        "computers run `j8 account join` with the code from \"Add computer\"");
  }
  // The default name goes through the same check as one sent by the caller, so an unusable default
  // is also answered with a bad request.
  std::string name = body.name ? *body.name : default_device_name();
  if (!z8uze::valid_device_name(name)) throw ApiError::bad_request("invalid device name");
  // An unfinished enrolment of this computer is never thrown away unseen:
  // the person confirms first, and the answer says it was replaced.
  auto read_state = [dir] { return jobs::read_account_state(dir); };
  auto reading = async::run_blocking(std::move(read_state));
  auto existing = co_await std::move(reading);
  // A stored session means enrolment is complete, which is a conflict. State without a session is
  // an unfinished enrolment and may be replaced below.
  if (existing && existing->session)
    throw ApiError::conflict("this computer already belongs to an J8 account (sign out first)");
  bool replaced = false;
  if (existing) {
    const std::string endpoint = "/v1/account/signin";
    const std::string what = fmt::format(
        "discard the unfinished sign-in of this computer (fingerprint {}) and start a new one",
        z8uze::state_device_id(*existing) ? z8uze::fingerprint(*z8uze::state_device_id(*existing)) : std::string("?"));
    co_await security::confirm_presence_audited(s->presence, s->admin->audit.get(), caller.audit_caller(),
                                                std::nullopt, kPost, endpoint, what, caller.connection);
    replaced = true;
  }
  // Everything the job needs is copied in. `had` records whether unfinished state existed when the
  // person was asked, so the job can tell a replacement they agreed to from state that turned up
  // later.
  auto start_sign_in = [dir, name, kind = body.kind, bootstrap = body.bootstrap, had = existing.has_value()] {
    const std::string server = account_server_url(dir);
    std::shared_ptr<z8uze::Client> client;
    try {
      j8::fs::ensure_private_dir(dir);
      // The state is read again because the confirmation can take a while. A session found now is
      // a conflict; unfinished state is a conflict if there was none before, and is dropped if
      // there was; no state at all goes straight on to opening the client.
      auto now = jobs::read_account_state(dir);
      if (now && now->session) throw ApiError::conflict("this computer already belongs to an J8 account (sign out first)");
      // Only the enrolment the person agreed to drop is dropped.
      if (now && !had) throw ApiError::conflict("another sign-in of this computer started meanwhile; try again");
      if (now) jobs::forget_account_state(dir);
      client = z8uze::Client::open_with_vault(dir / z8uze::kStateFileName, server, name, z8uze::open_key_vault());
    } catch (const ApiError&) {
      // ApiError is passed on unchanged ahead of the general handler, so the conflicts raised
      // above keep their own answer. Other failures, such as a folder or vault that cannot be
      // opened, become a conflict carrying their text.
      throw;
    } catch (const std::exception& e) {
      throw ApiError::conflict(e.what());
    }
    try {
      return client->begin_sign_in(kind, bootstrap);
    } catch (const z8uze::NetError& e) {
      // Only network errors are translated here; the client is already open, so its failures are
      // not mixed with those of the setup above.
      throw jobs::account_service_error(e);
    }
  };
  auto starting = async::run_blocking(std::move(start_sign_in));
  z8uze::AuthRequest started = co_await std::move(starting);
  bj::object o;
  o["req_id"] = started.req_id;
  o["ceremony_url"] = started.ceremony_url;
  o["fingerprint"] = started.fingerprint;
  o["expires_in"] = started.expires_in;
  // Tells the caller whether an earlier enrolment was discarded on the way to this one.
  o["replaced_unfinished_sign_in"] = replaced;
  co_return account_reply(o, "account sign-in started");
}

// Accepts 1 to 128 ASCII letters, digits, '-' and '_'. "aB_9-z" passes; "a/b", "a b" and the empty
// string do not. The ranges are spelled out, so the result does not depend on the locale.
bool valid_req_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

asio::awaitable<http::Response> account_signin_poll(Services s, Caller caller, std::string req_id) {
  check_this_computer(caller);
  if (!valid_req_id(req_id)) throw ApiError::bad_request("bad request id");
  auto poll_service = [dir = s->data, req_id] {
    auto [client, failure] = jobs::account_client(dir);
    if (!client) throw ApiError::conflict("no sign-in is in progress");
    // A session that already exists counts as done without asking the service, so polling again
    // after success still answers "done".
    if (client->session()) return true;
    try {
      return !client->poll_sign_in(req_id).pending();
    } catch (const z8uze::NetError& e) {
      throw jobs::account_service_error(e);
    }
  };
  auto polling = async::run_blocking(std::move(poll_service));
  bool done = co_await std::move(polling);
  if (done) restart_connect(s);
  // Read after the poll, so an answer with status "done" carries the account state as it stands
  // once the sign-in has finished.
  auto read_status = [dir = s->data] { return account_status_json(dir); };
  auto reading = async::run_blocking(std::move(read_status));
  bj::object o = co_await std::move(reading);
  o["status"] = done ? "done" : "pending";
  co_return account_reply(o, "account sign-in poll");
}

asio::awaitable<http::Response> account_signout(Services s, Caller caller) {
  check_this_computer(caller);
  auto read_state = [dir = s->data] { return jobs::read_account_state(dir); };
  auto reading = async::run_blocking(std::move(read_state));
  auto st = co_await std::move(reading);
  bj::object o;
  // The same object answers both outcomes: with no state there is nothing to remove, and the call
  // succeeds without a confirmation or a restart.
  o["signed_in"] = false;
  if (!st) co_return account_reply(o, "account sign-out (nothing to do)");
  // The home computer is refused before the person is asked, because its removal would end the
  // account for the others. State from an unfinished sign-in does get past this point and can be
  // signed out.
  if (s->has_home()) {
    throw ApiError::conflict(
        "this computer is the owner of the J8 account: removing it would end the account for every computer in "
        "it. Remove the other computers first (`j8 account remove <id>`); starting the account over is not "
        "available yet");
  }
  const std::string endpoint = "/v1/account/signout";
  const std::string what = "remove this computer from your J8 account";
  co_await security::confirm_presence_audited(s->presence, s->admin->audit.get(), caller.audit_caller(), std::nullopt,
                                              kPost, endpoint, what, caller.connection);
  auto sign_out = [dir = s->data] { jobs::signout_job(dir); };
  auto signing_out = async::run_blocking(std::move(sign_out));
  co_await std::move(signing_out);
  // Reached only when the job did not throw, so a failed sign-out leaves the connect layer running
  // as it was.
  restart_connect(s);
  co_return account_reply(o, "account sign-out");
}

asio::awaitable<http::Response> account_invite(Services s, Caller caller, InviteBody body) {
  check_this_computer(caller);
  if (body.name && !z8uze::valid_device_name(*body.name)) throw ApiError::bad_request("invalid computer name");
  auto mode = connect_mode_of(s->data);
  // Direct mode takes this branch with or without a home; mode both takes it only where the home
  // is. A member in mode both therefore goes on to the invite job below, while a member in direct
  // mode depends on direct_invite being set.
  if (mode == ConnectMode::direct || (mode == ConnectMode::both && s->has_home())) {
    if (!s->direct_invite) {
      throw ApiError::unavailable(
          "Z8 Idadar join codes are made by this computer's home service, which is not running here");
    }
    // The audit and confirmation step is handed over as a callback, because direct_invite supplies
    // the text the person sees. It holds its own copies of s and caller, so it does not depend on
    // this frame.
    AccountServices::ConfirmStep confirm = [s, caller](std::string what) {
      return intent_and_presence(s, caller, "/v1/account/invite", std::move(what));
    };
    auto made = s->direct_invite(body.name, std::move(confirm));
    bj::object o = co_await std::move(made);
    co_return account_reply(o, "account invite created (direct)");
  }
  // Runs ahead of the prompt, so a precheck that throws ends the request before anything is
  // audited or the person is asked.
  auto precheck_invite = [dir = s->data] { jobs::invite_precheck_job(dir); };
  auto prechecking = async::run_blocking(std::move(precheck_invite));
  co_await std::move(prechecking);
  const std::string what =
      body.name ? fmt::format("create a code that lets another computer (\"{}\") ask to join your J8 account (valid "
                              "for 10 minutes)",
                              text::escape_untrusted(*body.name))
                : std::string("create a code that lets another computer ask to join your J8 account (valid for 10 "
                              "minutes)");
  const std::string endpoint = "/v1/account/invite";
  co_await intent_and_presence(s, caller, endpoint, what);
  auto create_invite = [dir = s->data, name = body.name] { return jobs::invite_create_job(dir, name); };
  auto creating = async::run_blocking(std::move(create_invite));
  auto invite = co_await std::move(creating);
  bj::object o;
  o["id"] = invite.id;
  o["join_code"] = invite.join_code;
  o["expires_at"] = invite.expires_at;
  co_return account_reply(o, "account invite created");
}

// Cloud mode has no home or member role, so the field is null there rather than absent.
bj::value role_of(const Services& s, ConnectMode mode) {
  if (mode == ConnectMode::cloud) return nullptr;
  return s->has_home() ? "home" : "member";
}

asio::awaitable<http::Response> account_devices(Services s, Caller caller) {
  check_this_computer(caller);
  auto list_devices = [dir = s->data] { return jobs::devices_job(dir); };
  auto listing = async::run_blocking(std::move(list_devices));
  auto answer = co_await std::move(listing);
  auto mode = connect_mode_of(s->data);
  bj::object o;
  o["mode"] = mode_text(mode);
  o["role"] = role_of(s, mode);
  o["account_id"] = answer.account_id;
  o["self"] = answer.device_id;
  bj::array rows;
  for (auto& e : answer.entries) rows.emplace_back(std::move(e));
  // Counted before the rows are moved into the answer; the note at the end needs the number.
  const std::size_t n = rows.size();
  o["devices"] = std::move(rows);
  co_return account_reply(o, fmt::format("account devices={}", n));
}

asio::awaitable<http::Response> account_pending(Services s, Caller caller) {
  check_this_computer(caller);
  auto list_pending = [dir = s->data] {
    auto client = jobs::signed_in_account_client(dir);
    const std::string account = client->account_id().value_or("");
    // One timestamp serves the whole list, so every entry is matched against the invites as of the
    // same moment.
    const auto now = static_cast<std::int64_t>(z8uze::now_ms());
    bj::array out;
    // Each listed device is paired with the invite it appears to have come through, if there is
    // one; that match goes into its entry.
    for (const auto& d : jobs::list_account_devices(*client)) {
      out.emplace_back(pending_computer_entry(d, jobs::match_pending_to_invite(dir, account, d, now)));
    }
    return out;
  };
  auto listing = async::run_blocking(std::move(list_pending));
  bj::array entries = co_await std::move(listing);
  const std::size_t n = entries.size();
  bj::object o;
  o["pending"] = std::move(entries);
  o["mode"] = mode_text(connect_mode_of(s->data));
  co_return account_reply(o, fmt::format("account pending={}", n));
}

// Whether the code is the right one for the waiting computer. The count is
// read first: at the limit no code, right or wrong, is compared.
void check_approval_code(const Services& s, const device_records::Device& d,
                         const std::optional<device_records::StoredInvite>& invite, const std::string& confirm,
                         const std::string& pairing, const std::string& account) {
  const fs::path& dir = s->data;
  if (invite) {
    // Drops the in-flight entry, the invite and the wrong-code count together, then returns the
    // error instead of throwing it. The callers write `throw cancel()`, which keeps the end of the
    // flow visible at the call.
    auto cancel = [&] {
      jobs::forget_inflight_entry(dir, d.id);
      jobs::remove_invite(dir, *invite);
      drop_wrong_code_count(dir, d.id);
      log::warn(kApiLog, "too many wrong codes for {}: invite {} cancelled", z8uze::fingerprint(d.id), invite->id);
      return ApiError::forbidden(std::string(kInviteCancelled));
    };
    if (wrong_code_count(dir, d.id) >= kWrongCodeLimit) throw cancel();
    // With an invite only the confirm code is looked at; the pairing code plays no part in this
    // branch.
    if (z8uze::verify_device_check_code(d.id, confirm)) return;
    auto n = count_wrong_pending_code(dir, d.id);
    // The count includes the try just made. With a limit of 3, say, the first two wrong codes
    // answer "1 of 3" and "2 of 3", and the third cancels the invite.
    if (n < kWrongCodeLimit) throw ApiError::forbidden(fmt::format(fmt::runtime(kWrongConfirm), n, kWrongCodeLimit));
    throw cancel();
  }
  // A missing pairing code is refused before anything is counted, so it does not use up a try.
  if (pairing.empty()) {
    throw ApiError::forbidden(
        "this computer did not come in through one of your outstanding invites: approve it with the 16-character "
        "pairing code it shows (`j8 account signin --email` prints it)");
  }
  if (wrong_code_count(dir, d.id) >= kWrongCodeLimit) throw ApiError::forbidden(std::string(kTooManyPairing));
  if (z8uze::check_pairing_code(account, d.id, pairing)) return;
  auto n = count_wrong_pending_code(dir, d.id);
  if (n < kWrongCodeLimit) throw ApiError::forbidden(fmt::format(fmt::runtime(kWrongPairing), n, kWrongCodeLimit));
  // There is no invite to cancel here. The count is kept instead, so later tries stop at the limit
  // check above, even with the right code.
  throw ApiError::forbidden(std::string(kTooManyPairing));
}

asio::awaitable<http::Response> account_approve(Services s, Caller caller, std::string id, ApproveBody body) {
  check_this_computer(caller);
  check_id(id);
  const std::string no_code =
      "confirm: the 4-character code shown on the new computer (or pairing_code: its 16-character pairing code)";
  // One of the two fields must be present. Which one is needed is known only after the lookup has
  // shown whether the computer came through an invite.
  if (!body.confirm && !body.pairing_code) throw ApiError::bad_request(no_code);
  const std::string confirm = body.confirm.value_or("");
  const std::string pairing = body.pairing_code.value_or("");
  // Bounds the input before any work is done. The limits of 16 and 32 are wider than the 4 and 16
  // characters the codes have; the exact form is left to the code check.
  if (confirm.size() > 16 || pairing.size() > 32) throw ApiError::bad_request(no_code);
  auto look_up_computer = [dir = s->data, id] {
    auto found = jobs::approve_lookup_job(dir, id);
    return std::make_tuple(found.first, found.second);
  };
  auto looking_up = async::run_blocking(std::move(look_up_computer));
  auto [device, invite] = co_await std::move(looking_up);
  auto read_account_id = [dir = s->data] { return jobs::signed_in_account_client(dir)->account_id().value_or(""); };
  auto reading_id = async::run_blocking(std::move(read_account_id));
  std::string account = co_await std::move(reading_id);
  // Capturing by reference works because this coroutine stays suspended, with its locals alive,
  // until the check is done. A job that was not awaited would need copies.
  auto check_code = [&] { check_approval_code(s, device, invite, confirm, pairing, account); };
  auto checking = async::run_blocking(std::move(check_code));
  // A wrong code throws here, so the person is asked to confirm only for a computer whose code was
  // right.
  co_await std::move(checking);
  const std::string what = describe_pending_computer(device);
  const std::string endpoint = "/v1/account/pending/{id}/approve";
  co_await intent_and_presence(s, caller, endpoint, what);
  auto approve_computer = [dir = s->data, device, invite, confirm, pairing] {
    // The codes are handed on to the job as well. A pairing code goes along only when there is no
    // invite; otherwise the job gets nullopt for it.
    jobs::approve_job(dir, device, invite, confirm, invite ? std::nullopt : std::optional<std::string>(pairing));
  };
  auto approving = async::run_blocking(std::move(approve_computer));
  co_await std::move(approving);
  // Cleared only after the approval went through. If the confirmation or the job fails, earlier
  // wrong tries still count.
  drop_wrong_code_count(s->data, id);
  restart_connect(s);
  bj::object o;
  o["approved"] = true;
  o["id"] = id;
  // The name was chosen on the other computer, so it is escaped in the answer too.
  o["name"] = text::escape_untrusted(device.name);
  o["mode"] = mode_text(connect_mode_of(s->data));
  co_return account_reply(o, "account computer approved");
}

asio::awaitable<http::Response> account_deny(Services s, Caller caller, std::string id) {
  check_this_computer(caller);
  check_id(id);
  const audit::AuditCaller who = caller.audit_caller();
  const std::string args = fmt::format("reject pending computer {}", z8uze::fingerprint(id));
  const std::string method = "POST";
  const std::string endpoint = "/v1/account/pending/{id}/deny";
  const std::string scope = "admin";
  // Rejecting is audited but does not ask for the person's confirmation, unlike approving or
  // removing. The record is awaited first, so if it throws, the computer is not rejected.
  co_await audit::audit_security_intent(*s->admin->audit, &who, method, endpoint, scope, args);
  auto deny_computer = [dir = s->data, id] { jobs::deny_job(dir, id); };
  auto denying = async::run_blocking(std::move(deny_computer));
  co_await std::move(denying);
  bj::object o;
  o["denied"] = true;
  co_return account_reply(o, "account computer rejected");
}

asio::awaitable<http::Response> account_device_revoke(Services s, Caller caller, std::string id) {
  check_this_computer(caller);
  check_id(id);
  // True for a computer in direct mode that is not the home. The flag goes into the lookup, so a
  // refusal there comes before the prompt.
  const bool owner_only = connect_mode_of(s->data) == ConnectMode::direct && !s->has_home();
  auto look_up_computer = [dir = s->data, id, owner_only] { return jobs::revoke_lookup_job(dir, id, owner_only); };
  auto looking_up = async::run_blocking(std::move(look_up_computer));
  auto device = co_await std::move(looking_up);
  std::string os = text::escape_untrusted(device.os);
  // Keeps the prompt readable for a device that reports no system: it shows "(unknown system)"
  // rather than "()".
  if (os.empty()) os = "unknown system";
  const std::string what = fmt::format(
      "remove the computer \"{}\" ({}) from your J8 account. It will no longer be able to connect to any computer "
      "in the account. Fingerprint {}",
      text::escape_untrusted(device.name), os, z8uze::fingerprint(device.id));
  const std::string endpoint = "/v1/account/devices/{id}/revoke";
  co_await intent_and_presence(s, caller, endpoint, what);
  auto revoke_computer = [dir = s->data, id] { jobs::revoke_job(dir, id); };
  auto revoking = async::run_blocking(std::move(revoke_computer));
  co_await std::move(revoking);
  // Its sessions still open are refused from now on, not only once the
  // restarted connect layer has the new list.
  if (s->forget_device) s->forget_device(id);
  restart_connect(s);
  bj::object o;
  o["revoked"] = true;
  o["id"] = id;
  o["name"] = text::escape_untrusted(device.name);
  co_return account_reply(o, "account computer removed");
}

}  // namespace

// Both conditions are needed: a caller that came over an account link is refused even if it is
// marked as local.
void check_this_computer(const Caller& c) {
  if (!c.is_local || c.over_account_link()) throw ApiError::forbidden(std::string(kNotThisComputer));
}

// Always status 200: failures leave the handlers as exceptions. The note travels with the
// response, so it should hold counts and outcomes, not codes.
http::Response account_reply(const bj::object& o, std::string note) {
  return http::noted_json(200, j8::json::write_compact(o), std::move(note));
}

// Does nothing when the hook is not set, so handlers can call it without checking.
void restart_connect(const Services& s) {
  if (s->restart_connect) s->restart_connect();
}

// The intent is awaited before the prompt, so a failed audit write means the person is never
// asked. Callers change state only after this returns; an exception from either step has to reach
// the route. The parameters are taken by value so that they live in the coroutine frame across
// both waits.
asio::awaitable<void> intent_and_presence(Services s, Caller caller, std::string endpoint, std::string what) {
  const audit::AuditCaller who = caller.audit_caller();
  const std::string method = "POST";
  const std::string scope = "admin";
  co_await audit::audit_security_intent(*s->admin->audit, &who, method, endpoint, scope, what);
  co_await security::confirm_presence_audited(s->presence, s->admin->audit.get(), who, std::nullopt, method,
                                              endpoint, what, caller.connection);
}

bj::object connect_status_off(const fs::path& data_dir) {
  bj::object o;
  o["enabled"] = false;
  o["state"] = "off";
  o["mode"] = mode_text(connect_mode_of(data_dir));
  // Missing state is fine and gives null for account and device_id. An unfinished enrolment can
  // have a device id but no session, so device_id may be set while account is still null.
  auto st = jobs::read_account_state(data_dir);
  if (st && st->session) {
    o["account"] = st->session->account_id;
  } else {
    o["account"] = nullptr;
  }
  if (auto id = st ? z8uze::state_device_id(*st) : std::nullopt) {
    o["device_id"] = *id;
  } else {
    o["device_id"] = nullptr;
  }
  o["local_endpoint"] = nullptr;
  // Empty containers rather than null, so a reader can go through sessions and stats without a
  // special case.
  o["sessions"] = bj::array();
  o["stats"] = bj::object();
  o["last_network_change_s_ago"] = nullptr;
  return o;
}

void bind_account_routes(http::Router& router, std::shared_ptr<AccountServices> services) {
  using namespace http;
  // Each lambda below holds its own copy of this pointer, which keeps the services alive as long
  // as the router holds the handlers. The StatePtr passed in is not used.
  auto s = services;
  router.bind<http::RouteId::connect_status>(adapt<State>([s](StatePtr) { return connect_status_route(s); }));
  router.bind<http::RouteId::account_status>(adapt<State, Ext<Caller>>([s](StatePtr, Caller c) {
                return account_status(s, std::move(c));
              }));
  router.bind<http::RouteId::account_signin>(adapt<State, Ext<Caller>, Json<SigninBody>>(
                                                [s](StatePtr, Caller c, SigninBody b) {
                                                  return account_signin(s, std::move(c), std::move(b));
                                                }));
  router.bind<http::RouteId::account_signin_poll>(adapt<State, Ext<Caller>, PathParam>([s](StatePtr, Caller c, std::string id) {
                return account_signin_poll(s, std::move(c), std::move(id));
              }));
  router.bind<http::RouteId::account_signout>(adapt<State, Ext<Caller>>([s](StatePtr, Caller c) {
                return account_signout(s, std::move(c));
              }));
  router.bind<http::RouteId::account_invite>(adapt<State, Ext<Caller>, Json<InviteBody>>(
                                                                  [s](StatePtr, Caller c, InviteBody b) {
                                                                    return account_invite(s, std::move(c), std::move(b));
                                                                  }));
  router.bind<http::RouteId::account_pending>(adapt<State, Ext<Caller>>([s](StatePtr, Caller c) {
                return account_pending(s, std::move(c));
              }));
  router.bind<http::RouteId::account_devices>(adapt<State, Ext<Caller>>([s](StatePtr, Caller c) {
                return account_devices(s, std::move(c));
              }));
  // The adapter's type list must match the lambda's parameters in order: state, caller, path id,
  // then the JSON body.
  router.bind<http::RouteId::account_approve>(adapt<State, Ext<Caller>, PathParam, Json<ApproveBody>>(
                                                [s](StatePtr, Caller c, std::string id, ApproveBody b) {
                                                  return account_approve(s, std::move(c), std::move(id), std::move(b));
                                                }));
  router.bind<http::RouteId::account_deny>(adapt<State, Ext<Caller>, PathParam>([s](StatePtr, Caller c, std::string id) {
                return account_deny(s, std::move(c), std::move(id));
              }));
  router.bind<http::RouteId::account_device_revoke>(adapt<State, Ext<Caller>, PathParam>([s](StatePtr, Caller c, std::string id) {
                return account_device_revoke(s, std::move(c), std::move(id));
              }));
  // Adds the owner routes to the same router with the same services, so one call to this function
  // binds both groups.
  bind_owner_routes(router, s);
}

}  // namespace j8::daemon::account
