// The account routes of the owner's computer: the Z8 Idadar set-up, the
// one-time import of that account into the account service with its
// "V8 Edizu" approver, the e-mail relink, the approver's approval and
// revocation, and approval signing for the account's other computers.
#include <chrono>
#include <tuple>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/text/email.hpp"
#include "base/text/escape.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/account/account_ops.hpp"
#include "j8/daemon/account/account_service.hpp"
#include "j8/daemon/account/device_request.hpp"
#include "j8/daemon/account/import_jobs.hpp"
#include "j8/daemon/account/route_support.hpp"
#include "j8/daemon/account/sign_approval.hpp"
#include "j8/daemon/approvals/decisions.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/connect/home_service.hpp"
#include "j8/daemon/connect/settings.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/http/bodies.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "platform/machine_kind.hpp"
#include "remote/net/j8home/direct/home.hpp"
#include "remote/net/z8uze/account_jobs.hpp"
#include "remote/net/z8uze/client.hpp"
#include "remote/net/z8uze/codes.hpp"
#include "remote/net/z8uze/connect_support.hpp"
#include "remote/net/z8uze/statements.hpp"

namespace j8::daemon::account {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace jobs = z8uze::account;
using state::Caller;

namespace {

// Conflict text of the routes that act on an account already set up here: e-mail relink, and the
// approval and revocation of the cloud approver.
const std::string kNotTheOwner = "this computer is not " + std::string(platform::owner_name(platform::kThisMachine)) +
                                  " of an Z8 Idadar account (see `j8 account status`)";
const std::string kNothingToImport = "this computer is not " +
                                     std::string(platform::owner_name(platform::kThisMachine)) +
                                     " of an Z8 Idadar account, so it has nothing to import (see `j8 account status`)";
// Shared by both server checks in checked_server, so the caller does not learn which one failed.
constexpr std::string_view kNotOurServer = "the configured account server is not one of the J8 servers for this environment";
constexpr std::string_view kHasAccount = "this computer already has an J8 account (see `j8 account status`)";

// Null both when no provider is set and when the provider has no home; callers treat the two
// alike.
std::shared_ptr<home::direct::DirectHome> home_of(const Services& s) { return s->home ? s->home() : nullptr; }

// The caller passes the refusal text, as the import words it differently from the other routes.
// The returned pointer keeps the home alive across later awaits; routes that only need the check
// drop it.
std::shared_ptr<home::direct::DirectHome> require_home(const Services& s, std::string_view not_home) {
  auto home = home_of(s);
  if (!home) throw ApiError::conflict(std::string(not_home));
  return home;
}

// Direct mode means the import has not been completed here, because account_import switches the
// folder to "both" at its end.
void require_imported(const fs::path& dir, std::string_view not_yet) {
  if (connect_mode_of(dir) == ConnectMode::direct) throw ApiError::conflict(std::string(not_yet));
}

// Callers must go on with the returned address and not with the body's text, so that the prompt,
// the signature and the document agree.
std::string checked_email(const std::string& email) {
  try {
    return text::check_email(email);
  } catch (const std::exception& e) {
    throw ApiError::bad_request(e.what());
  }
}

// The account server of the folder, when it is one we may send the owner's
// documents to; the checks' own texts are not shown.
std::string checked_server(const fs::path& dir) {
  std::string server = account_server_url(dir);
  bool ok = connect::is_service_url(server);
  if (ok) {
    // This check reports by throwing. The exception is reduced to a flag, and its text is dropped.
    try {
      z8uze::require_secure_server_url(server);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) throw ApiError::conflict(std::string(kNotOurServer));
  return server;
}

// This computer's keys through the folder's account client.
asio::awaitable<z8uze::DeviceKeys> owner_keys(fs::path dir) {
  // The closure owns its copy of the path, since it runs on another thread than the request.
  auto job = [dir] { return jobs::device_keys_job(dir); };
  auto task = async::run_blocking(std::move(job));
  auto [keys, failure] = co_await std::move(task);
  if (!keys) throw ApiError::unavailable(failure);
  co_return *keys;
}

// The document sent to the account service off the request's task.
asio::awaitable<bj::value> post_to_service(std::string server, std::string path, bj::value body) {
  // Everything is moved into the closure, so the blocking call depends on nothing in the caller's
  // frame.
  auto send = [server = std::move(server), path = std::move(path), body = std::move(body)] {
    return account_service_post(server, path, body);
  };
  auto task = async::run_blocking(std::move(send));
  co_return co_await std::move(task);
}

// The statements for the account service carry milliseconds; approval signing below works in
// seconds. Mixing them up would put a signed time off by a factor of 1000.
std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct OwnerRoot {
  std::string root;
  std::string account;
};

// Derives the account from the key itself and does not read it from stored state. A key that gives
// no account id is reported as an internal error, because these routes have already found a home
// here.
OwnerRoot owner_root(const z8uze::DeviceKeys& keys) {
  OwnerRoot r{keys.device_id(), {}};
  auto id = z8uze::key_id(r.root);
  if (!id) throw ApiError::internal("this computer's key is not an account root");
  r.account = *id;
  return r;
}

// ---- Z8 Idadar set-up ----------------------------------------------------------

asio::awaitable<http::Response> direct_init(Services s, Caller caller, http::DirectInitBody body) {
  // The refusals run from cheap to costly: caller, mode, name, then the disk. Nothing is written
  // until the person has confirmed.
  check_this_computer(caller);
  const fs::path dir = s->data;
  if (connect_mode_of(dir) == ConnectMode::cloud) {
    throw ApiError::conflict(
        "this computer is set to R8 Aririre through the cloud (connect.json mode); Z8 Idadar is not on here");
  }
  // The default stands in only for a name that was not sent. A name sent empty goes to the
  // validity check as it is.
  const std::string name = body.name ? *body.name : default_device_name();
  if (!z8uze::valid_device_name(name)) throw ApiError::bad_request("invalid computer name");
  // Either trace is enough to refuse: a stored account state or the home's database. The
  // error_code form of exists does not throw, so a path that cannot be examined counts as absent.
  auto look = [dir] {
    std::error_code ec;
    return jobs::read_account_state(dir).has_value() || fs::exists(dir / "home" / "home.db", ec);
  };
  auto look_task = async::run_blocking(std::move(look));
  if (co_await std::move(look_task)) throw ApiError::conflict(std::string(kHasAccount));
  const std::string what = fmt::format(
      "set up \"{}\" as the home of a new J8 account: it will be the only computer that can add or remove "
      "computers, and no cloud account is involved",
      text::escape_untrusted(name));
  const std::string endpoint = "/v1/account/direct/init";
  // Asked after the refusals above, so the person is not bothered with a set-up that could not go
  // ahead. Both texts are locals of the coroutine and live until the answer is in.
  co_await intent_and_presence(s, caller, endpoint, what);
  // A connect.json that cannot be loaded becomes a sentence in the variant, handled below like a
  // failed set-up. The port is the configured one, or the default when none is set.
  auto setup = [dir, name]() -> std::variant<connect::HomeSetup, std::string> {
    device_records::ConnectConfig config;
    try {
      config = device_records::ConnectConfig::load(dir);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return connect::create_home_account(dir, config.home_port.value_or(kDefaultHomePort), name, "linux");
  };
  auto setup_task = async::run_blocking(std::move(setup));
  auto result = co_await std::move(setup_task);
  if (auto* why = std::get_if<std::string>(&result)) {
    // The kind of error hangs on the wording: a sentence containing "already" is a conflict, any
    // other is unavailable. Rewording the set-up's messages can therefore change what clients
    // receive.
    if (why->find("already") != std::string::npos) throw ApiError::conflict(*why);
    throw ApiError::unavailable(*why);
  }
  auto& done = std::get<connect::HomeSetup>(result);
  if (s->install_home) s->install_home(done.home);
  restart_connect(s);
  bj::object o;
  o["mode"] = "direct";
  o["role"] = "home";
  o["account_id"] = done.account_id;
  o["device_id"] = done.owner_id;
  // Only the reply gets the escaped form; the account was created with the name as given.
  o["name"] = text::escape_untrusted(name);
  o["fingerprint"] = z8uze::fingerprint(done.owner_id);
  co_return account_reply(o, "account direct init");
}

// ---- import ------------------------------------------------------------------------

asio::awaitable<http::Response> account_import(Services s, Caller caller, http::AccountImportBody body) {
  check_this_computer(caller);
  // The pointer is held for the whole route, because the closures below use the home on other
  // threads.
  auto home = require_home(s, kNothingToImport);
  const fs::path dir = s->data;
  // Only direct mode may import. A successful run ends by switching to "both", so a second one
  // stops here.
  if (connect_mode_of(dir) != ConnectMode::direct) {
    throw ApiError::conflict(
        "this computer already uses the cloud account (connect.json mode is not \"direct\"); an account is imported "
        "once");
  }
  // The address, the secret and the server are checked before the prompt, so the person confirms
  // the same values that are sent later.
  const std::string email = checked_email(body.email);
  const std::string bootstrap = checked_bootstrap(body.bootstrap);
  const std::string server = checked_server(dir);
  const std::string rp_id = resolve_account_rp_id(dir, server);
  // Only tells whether a list can be made; the list itself is thrown away. import_job reads it
  // again after the prompt, as devices may have changed while the person was deciding.
  auto ready = [home] { return owner_device_list_job(*home).has_value(); };
  auto ready_task = async::run_blocking(std::move(ready));
  if (!co_await std::move(ready_task)) {
    throw ApiError::unavailable(
        "this computer's device list is not ready (Z8 Idadar is still starting); try again in a moment");
  }
  // Names the approver in any case, because whether the service has one is asked only after the
  // person has agreed. The server and the address are escaped before they are shown.
  const std::string what = fmt::format(
      "copy your J8 account to the account service {} and link {} to it. This computer stays the owner. The service "
      "also gets an \"V8 Edizu\" approver: a computer that enters a code emailed to that address then joins with full "
      "access, with no approval here, even while {} sleeps. `j8 account cloud-approver revoke` cuts them all off",
      text::escape_untrusted(url_authority(server)), text::escape_untrusted(email),
      platform::self_name(platform::kThisMachine));
  const std::string endpoint = "/v1/account/import";
  co_await intent_and_presence(s, caller, endpoint, what);
  z8uze::DeviceKeys keys = co_await owner_keys(dir);
  // The bootstrap secret first leaves this computer here, after the confirmation.
  auto fetch = [server, bootstrap] { return fetch_cloud_approver_keys(server, bootstrap); };
  auto fetch_task = async::run_blocking(std::move(fetch));
  std::optional<device_records::CloudKeys> cloud = co_await std::move(fetch_task);
  // The time is still 0 at this point; the build step fills it in. An empty `cloud` gives an
  // import without an approver.
  ImportParams params{ImportInput{email, rp_id, bootstrap, 0}, keys, cloud};
  // Mutable because it sets the time in its own copy of the parameters. Taking the time on the
  // worker, right before signing, keeps the prompt and any wait for a thread out of the signed
  // time.
  auto build = [home, params]() mutable {
    params.input.now_ms = unix_millis_now();
    return import_job(*home, params);
  };
  auto build_task = async::run_blocking(std::move(build));
  auto built = co_await std::move(build_task);
  if (auto* why = std::get_if<std::string>(&built)) throw ApiError::conflict(*why);
  bj::object doc = std::move(std::get<bj::object>(built));
  // Read before the document is moved into the request below. The count covers revoked computers
  // and the approver too: 3 approved, 1 revoked and the approver make 5.
  const std::size_t devices = doc["devices"].as_array().size();
  const std::string account = std::string(doc["account"].as_string());
  bj::value answer = co_await post_to_service(server, "/v1/account/import", std::move(doc));
  // Comes after the service has accepted. A refusal throws above and leaves the folder in direct
  // mode, so the import can be run again.
  auto both = [dir] { return z8uze::set_connect_mode_both(dir); };
  auto both_task = async::run_blocking(std::move(both));
  if (auto failed = co_await std::move(both_task)) throw ApiError::internal(*failed);
  restart_connect(s);
  // The answer is null when the service sent no JSON, so each member is looked up with care. The
  // account id then comes from the document and the epoch is null.
  const auto* a = answer.if_object();
  const auto* account_id = a ? a->if_contains("account_id") : nullptr;
  const auto* epoch = a ? a->if_contains("epoch") : nullptr;
  bj::object o;
  o["imported"] = true;
  o["account_id"] = account_id && account_id->is_string() ? bj::value(*account_id) : bj::value(account);
  o["epoch"] = epoch ? *epoch : bj::value(nullptr);
  o["devices"] = devices;
  o["email"] = email;
  o["mode"] = "both";
  o["cloud_approver"] = cloud.has_value();
  o["server"] = url_authority(server);
  o["next"] = "signin_email";
  co_return account_reply(o, "account imported to the account service");
}

asio::awaitable<http::Response> account_import_email(Services s, Caller caller, http::RelinkBody body) {
  check_this_computer(caller);
  // Only the check matters here; the list is not needed to change an address.
  require_home(s, kNotTheOwner);
  const fs::path dir = s->data;
  require_imported(dir, "this account was not copied to the account service yet: run `j8 account import --email "
                        "<address>` first");
  const std::string email = checked_email(body.email);
  const std::string bootstrap = checked_bootstrap(body.bootstrap);
  const std::string server = checked_server(dir);
  const std::string rp_id = resolve_account_rp_id(dir, server);
  const std::string what = fmt::format(
      "change the address linked to your J8 account on {} to {}. Sign-in codes will go there. New computers still "
      "need your approval",
      text::escape_untrusted(url_authority(server)), text::escape_untrusted(email));
  const std::string endpoint = "/v1/account/import/email";
  co_await intent_and_presence(s, caller, endpoint, what);
  z8uze::DeviceKeys keys = co_await owner_keys(dir);
  const OwnerRoot root = owner_root(keys);
  // Taken once after the prompt and used both in the signed statement and in the request; two
  // readings of the clock would break the signature.
  const std::int64_t ts = unix_millis_now();
  bj::object req;
  req["bootstrap"] = bootstrap;
  req["account"] = root.account;
  req["root"] = root.root;
  req["email"] = email;
  req["ts"] = ts;
  // rp_id is part of the signed text but not of the request, so the service has to arrive at the
  // same value itself.
  req["sig"] = keys.sign_b64(z8uze::import_email_statement(root.account, ts, rp_id, email));
  // The answer's content is not used: a refusal arrives as an exception, so getting past this line
  // means the address was changed.
  co_await post_to_service(server, "/v1/account/import/email", std::move(req));
  bj::object o;
  o["relinked"] = true;
  o["email"] = email;
  o["account_id"] = root.account;
  o["server"] = url_authority(server);
  o["next"] = "signin_email";
  co_return account_reply(o, "account email address changed at the account service");
}

// ---- the cloud approver ------------------------------------------------------------

std::string cloud_approve_text(std::string_view account, std::int64_t ts, std::string_view rp_id,
                               std::string_view ed_pub) {
  // Five lines joined by "\n" with none at the end: account A, time 5, rp_id r and key K give
  // "j8-cloud-approve-v1", "A", "5", "r", "K". The order and the line breaks are part of what is
  // signed and must not change.
  return fmt::format("j8-cloud-approve-v1\n{}\n{}\n{}\n{}", account, ts, rp_id, ed_pub);
}

asio::awaitable<http::Response> account_cloud_approve(Services s, Caller caller, http::CloudApproveBody body) {
  check_this_computer(caller);
  require_home(s, kNotTheOwner);
  const fs::path dir = s->data;
  // Needs an account the service already knows, because this route sends signatures only and no
  // device list.
  require_imported(dir, "this account was not copied to the account service yet: `j8 account import` does this (and "
                        "adds V8 Edizu itself)");
  const std::string bootstrap = checked_bootstrap(body.bootstrap);
  const std::string server = checked_server(dir);
  const std::string rp_id = resolve_account_rp_id(dir, server);
  const std::string what = fmt::format(
      "let the account service {} approve new computers for your J8 account. A computer that enters the emailed code "
      "then joins with full access, with no approval on another computer, even while {} is asleep. Anyone who "
      "controls that service or your inbox could add a computer. `j8 account cloud-approver revoke` cuts them all off",
      text::escape_untrusted(url_authority(server)), platform::self_name(platform::kThisMachine));
  const std::string endpoint = "/v1/account/cloud-approver/approve";
  co_await intent_and_presence(s, caller, endpoint, what);
  auto fetch = [server, bootstrap] { return fetch_cloud_approver_keys(server, bootstrap); };
  auto fetch_task = async::run_blocking(std::move(fetch));
  std::optional<device_records::CloudKeys> cloud = co_await std::move(fetch_task);
  // The import goes on without an approver, but here adding it is the whole request, so its
  // absence is an error.
  if (!cloud) {
    throw ApiError::unavailable(
        "the account service has no V8 Edizu approver set up (its CLOUD_APPROVER_SEED secret is missing)");
  }
  z8uze::DeviceKeys keys = co_await owner_keys(dir);
  const OwnerRoot root = owner_root(keys);
  const std::int64_t ts = unix_millis_now();
  // One of three signatures by the root key, next to the approval and the certificate. Only the
  // delegation's signature is sent, as the account and the root are in the request anyway.
  auto delegation = z8uze::sign_delegation(keys.identity(), cloud->ed_pub);
  if (!delegation) throw ApiError::internal("the delegation to V8 Edizu could not be signed");
  bj::object req;
  req["bootstrap"] = bootstrap;
  req["account"] = root.account;
  req["root"] = root.root;
  req["ts"] = ts;
  req["approve_sig"] = keys.sign_b64(cloud_approve_text(root.account, ts, rp_id, cloud->ed_pub));
  // Signs the same approval text as the import does when it adds the approver to the list, under
  // the same constant name.
  req["cert"] = keys.sign_b64(z8uze::approval_text(root.account, cloud->ed_pub, kCloudApproverName, root.root));
  req["delegation_sig"] = delegation->sig;
  bj::value answer = co_await post_to_service(server, "/v1/account/cloud-approver/approve", std::move(req));
  // Follows the accepted request; a refusal throws above and leaves the connect layer running
  // undisturbed.
  restart_connect(s);
  const auto* a = answer.if_object();
  const auto* epoch = a ? a->if_contains("epoch") : nullptr;
  bj::object o;
  o["approved"] = true;
  o["epoch"] = epoch ? *epoch : bj::value(nullptr);
  o["account_id"] = root.account;
  o["server"] = url_authority(server);
  co_return account_reply(o, "V8 Edizu approver added to the account");
}

asio::awaitable<http::Response> account_cloud_revoke(Services s, Caller caller, http::CloudRevokeBody) {
  check_this_computer(caller);
  require_home(s, kNotTheOwner);
  const fs::path dir = s->data;
  // Used for the test below and nothing else; the lookup and revoke jobs work from the folder.
  const std::string server = account_server_url(dir);
  // Either condition means there is no cloud account to act on: the configured server is a home's
  // own service, or the folder is still in direct mode.
  if (is_home_service_url(dir, server) || connect_mode_of(dir) == ConnectMode::direct) {
    throw ApiError::conflict(fmt::format(
        "{} is not signed in to the account service yet (`j8 account signin --email <address>`), so there is "
        "nothing to revoke there",
        platform::self_name(platform::kThisMachine)));
  }
  // Runs before the prompt, because the prompt has to name how many computers lose access and the
  // approver's fingerprint.
  auto lookup = [dir] { return jobs::cloud_approver_lookup_job(dir); };
  auto lookup_task = async::run_blocking(std::move(lookup));
  auto [id, cut_off] = co_await std::move(lookup_task);
  const std::string what = fmt::format(
      "remove V8 Edizu from your J8 account. The {} computer(s) that joined with an emailed code lose access at once, "
      "no new computer can join by email code, and this cannot be undone. Fingerprint {}",
      cut_off, z8uze::fingerprint(id));
  const std::string endpoint = "/v1/account/cloud-approver/revoke";
  co_await intent_and_presence(s, caller, endpoint, what);
  // Revokes the id found by the lookup, which is the one whose fingerprint the person has just
  // confirmed, and does not search again.
  auto revoke = [dir, id] { jobs::cloud_approver_revoke_job(dir, id); };
  auto revoke_task = async::run_blocking(std::move(revoke));
  co_await std::move(revoke_task);
  restart_connect(s);
  bj::object o;
  o["revoked"] = true;
  // The number from the lookup before the prompt; it is not counted again after the revocation.
  o["cut_off"] = cut_off;
  o["id"] = id;
  co_return account_reply(o, "V8 Edizu approver revoked");
}

// ---- approval signing for the account's other computers ------------------------

asio::awaitable<http::Response> account_sign_approval(Services s, Caller caller, http::SignApprovalBody body) {
  check_this_computer(caller);
  // The body's form is settled first, before any disk access or request to another computer.
  check_sign_approval_body(body);
  auto own = [dir = s->data] { return jobs::own_device_id_job(dir); };
  auto own_task = async::run_blocking(std::move(own));
  const std::string self = co_await std::move(own_task);
  // The resolver may turn a name into an id, so its result must equal the text that was sent.
  // Without a resolver nothing is found and the request is refused.
  auto found = s->resolve_device ? s->resolve_device(body.device) : std::nullopt;
  // Only a device id is taken here, never a name.
  if (body.device == self || !found || *found != body.device)
    throw ApiError::bad_request("that is not another computer of this account");
  // The fallback still gives a callable, so the code below needs no special case: the first await
  // throws unavailable.
  DeviceRequester ask = s->request_device ? s->request_device : unavailable_device_requester();
  const std::string approvers_path = "/v1/approvers";
  // Comes first of the three requests: a computer that does not accept this one as an approver is
  // not asked for anything more.
  check_listed_as_approver(co_await ask(body.device, approvers_path), self);
  const std::string info_path = "/v1/info";
  const std::string shown = display_name(co_await ask(body.device, info_path));
  const std::string approvals_path = "/v1/approvals";
  // Fetched once, so both plans below judge the same set of waiting requests even if the other
  // computer's list changes meanwhile.
  const bj::value waiting = co_await ask(body.device, approvals_path);
  // In seconds, as plan_approval_signature takes them, and called anew for each plan.
  auto now_s = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The first plan settles whether the request can be signed and what to ask. A plan without a
  // prompt is a refusal and is signed without asking the person.
  ApprovalSignature plan = plan_approval_signature(body, self, shown, waiting, now_s());
  if (plan.prompt) {
    const std::string route = "/v1/account/sign-approval";
    co_await intent_and_presence(s, caller, route, *plan.prompt);
    // The signing time is taken after the person's answer.
    plan = plan_approval_signature(body, self, shown, waiting, now_s());
  }
  // Copies the text of the final plan, so an approval is signed with the time taken after the
  // prompt.
  auto sign = [dir = s->data, text = plan.text] { return jobs::sign_approval_job(dir, text); };
  auto sign_task = async::run_blocking(std::move(sign));
  const std::string sig = co_await std::move(sign_task);
  bj::object o;
  o["v"] = 3;
  // The time and the expiry must come from the plan that was signed; the values of the first plan
  // would not fit the signature.
  o["ts"] = plan.ts;
  o["sig"] = sig;
  o["device_id"] = self;
  o["expires_at"] = plan.expires_at;
  co_return account_reply(o, plan.prompt ? "approval signed" : "refusal signed");
}

}  // namespace

// Ties each route to its coroutine, with the Json type choosing how the body is read. Each handler
// captures its own copy of the services and passes a further copy into the coroutine, so a request
// in progress does not depend on the `services` reference. The StatePtr argument is left unused.
void bind_owner_routes(http::Router& router, const Services& services) {
  using namespace http;
  auto s = services;
  router.bind<http::RouteId::account_direct_init>(adapt<State, Ext<Caller>, Json<DirectInitBody>>(
                                                                       [s](StatePtr, Caller c, DirectInitBody b) {
                                                                         return direct_init(s, std::move(c), std::move(b));
                                                                       }));
  router.bind<http::RouteId::account_import>(adapt<State, Ext<Caller>, Json<AccountImportBody>>(
                                                                  [s](StatePtr, Caller c, AccountImportBody b) {
                                                                    return account_import(s, std::move(c), std::move(b));
                                                                  }));
  router.bind<http::RouteId::account_import_email>(adapt<State, Ext<Caller>, Json<RelinkBody>>([s](StatePtr, Caller c, RelinkBody b) {
                return account_import_email(s, std::move(c), std::move(b));
              }));
  router.bind<http::RouteId::account_cloud_approve>(adapt<State, Ext<Caller>, Json<CloudApproveBody>>(
                                                                         [s](StatePtr, Caller c, CloudApproveBody b) {
                                                                           return account_cloud_approve(s, std::move(c),
                                                                                                        std::move(b));
                                                                         }));
  // The body is still read although the route takes nothing from it, so a request with unexpected
  // members is refused before the route runs.
  router.bind<http::RouteId::account_cloud_revoke>(adapt<State, Ext<Caller>, Json<CloudRevokeBody>>(
                                                                        [s](StatePtr, Caller c, CloudRevokeBody b) {
                                                                          return account_cloud_revoke(s, std::move(c),
                                                                                                      std::move(b));
                                                                        }));
  router.bind<http::RouteId::account_sign_approval>(adapt<State, Ext<Caller>, Json<SignApprovalBody>>(
                                                                         [s](StatePtr, Caller c, SignApprovalBody b) {
                                                                           return account_sign_approval(s, std::move(c),
                                                                                                        std::move(b));
                                                                         }));
}

}  // namespace j8::daemon::account
