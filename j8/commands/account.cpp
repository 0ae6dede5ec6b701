// `j8 account`: this computer's membership of its J8 account. Status,
// sign-out, unlock and the sign-ins work on the data folder here; the
// account's computers are managed through this computer's daemon.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/fs/data_dir.hpp"
#include "base/fs/private_path.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/writer.hpp"
#include "base/process/process.hpp"
#include "base/text/email.hpp"
#include "base/text/escape.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/commands/account_commands.hpp"
#include "j8/commands/account_input.hpp"
#include "j8/commands/security_commands.hpp"
#include "j8/daemon/account/account_ops.hpp"
#include "j8/daemon/connect/settings.hpp"
#include "base/device_records/connect_config.hpp"
#include "platform/loopback_gate.hpp"
#include "platform/machine_kind.hpp"
#include "remote/net/z8uze/account_jobs.hpp"
#include "remote/net/z8uze/client.hpp"
#include "remote/net/z8uze/codes.hpp"
#include "remote/net/z8uze/connect_support.hpp"
#include "remote/net/z8uze/http_agent.hpp"
#include "remote/net/z8uze/join_codes.hpp"
#include "remote/net/z8uze/key_vault.hpp"
#include "remote/net/z8uze/statements.hpp"

namespace j8::commands {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace stdfs = std::filesystem;
namespace acct = j8::daemon::account;
namespace jobs = j8::z8uze::account;
using j8::cli::AccountArgs;
using j8::cli::AuthArgs;
using j8::cli::ImportArgs;

namespace {

using namespace std::chrono_literals;

constexpr client::Limit kRead{20'000};
// Used for the daemon calls that follow print_confirm_on_screen. Their answer waits for a person
// at the screen, hence a much longer limit than kRead.
constexpr client::Limit kAccountChange{150'000};
// Twelve minutes, the time wait_for_device_approval keeps looking before it gives up.
constexpr std::chrono::seconds kApprovalWait{720};
constexpr std::string_view kOs = "linux";

// Gives nothing for a value that is no object, a missing key or a member that is not a string.
// Comparing the result with a word such as "approved" is therefore simply false on a malformed
// answer, and no caller has to check the shape first.
std::optional<std::string> text_of(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}
std::string text_or_dash(const bj::value& v, std::string_view key) { return text_of(v, key).value_or("-"); }
// Needs a real JSON true: the string "true", the number 1 and a missing member all count as false.
// A flag the daemon left out is thus read as not set.
bool is_true(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_bool() && m->get_bool();
}
// Keeps the JSON form of the member, which suits counts: the number 3 prints as 3. A string would
// keep its quotes, and a missing member prints as "null".
std::string json_text_of(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m ? j8::json::write_compact(*m) : std::string("null");
}

void print_err(std::string_view text) {
  // A write may take only part of the text, so the rest is sent in further rounds. The first error
  // or zero result ends it quietly, since there is nowhere left to report a failure of the error
  // output.
  while (!text.empty()) {
    auto n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void print_pretty(const bj::value& v) { print_out(j8::json::write_pretty(v) + "\n"); }

void print_confirm_on_screen(std::string_view what) {
  // Shown only when the error output is a terminal. It goes there and not to the standard output,
  // so the JSON a script reads stays unmixed.
  if (::isatty(2)) {
    print_err(fmt::format("{}: confirm it on this computer's screen ({}). Waiting...\n", what,
                          platform::sign_in_choices(platform::kThisMachine, "your account password")));
  }
}

// This computer's daemon, checked to answer before anything is printed.
asio::awaitable<client::DaemonClient> account_daemon_client() {
  // The probe tells two failures apart. An ApiFailure means that something answered, which is
  // enough here; any other exception means the daemon could not be reached, and it leaves with the
  // advice to start J8. Commands call this before they print or ask for a confirmation.
  client::DaemonClient c = co_await client::DaemonClient::local();
  try {
    const std::string path = "/v1/info";
    co_await c.get_json(path, client::Query{}, kRead);
  } catch (const client::ApiFailure&) {
    // It answers; its refusal of this one look does not matter here.
  } catch (...) {
    throw_with_context("J8 is not running on this computer (start it, then try again)");
  }
  co_return c;
}

void open_in_browser(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://127.0.0.1")) return;
  try {
    // The shell only puts the opener in the background; the address is an
    // argument, never part of the script.
    process::CaptureOptions o;
    o.timeout = std::chrono::seconds(10);
    // With `sh -c`, the argument after the script becomes `$0`, and the quotes around it keep the
    // address one word. The trailing `&` lets the shell exit at once, so the ten seconds limit the
    // shell and not the browser. The redirections keep the opener from holding the captured output
    // open.
    process::run_capture({"/bin/sh", "-c", "xdg-open \"$0\" </dev/null >/dev/null 2>&1 &", url}, o);
  } catch (const std::exception&) {
    // No browser to open: the address is printed above.
  }
}

std::string checked_name(const std::optional<std::string>& name) {
  // The default name goes through the same check as a typed one, so whatever leaves this function
  // is a valid device name.
  std::string n = name ? *name : acct::default_device_name();
  if (!z8uze::valid_device_name(n)) throw j8::Error("--name: 1 to 64 characters, no control characters");
  return n;
}

// ---- local steps -------------------------------------------------------------

std::string unlock_account_key(const stdfs::path& dir) {
  auto st = jobs::read_account_state(dir);
  if (!st) return "Not signed in: nothing to unlock.";
  // Called for its effect, with the result dropped: it loads the state with the key vault at hand
  // and throws when that fails. The two messages below are therefore reached only after a
  // successful load. A state without a vault entry has its key in the file itself.
  z8uze::load_state(dir / z8uze::kStateFileName, z8uze::open_key_vault());
  if (!st->vault)
    return "The account key is kept in the state file on this computer (no OS secret store in use); nothing to "
           "unlock.";
  return fmt::format("This build of j8 can read the account key ({} store). R8 Aririre will use it.", st->vault->kind);
}

// Takes the steps in an order that matters: log out while the state still holds the session, then
// delete the keys, then forget the state. Returns false only when there was no state at all; an
// unfinished enrolment counts as something to sign out of and gives true.
bool sign_out_here(const stdfs::path& dir) {
  auto st = jobs::read_account_state(dir);
  if (!st) return false;
  const auto path = dir / z8uze::kStateFileName;
  if (st->session) {
    try {
      z8uze::Client::open(path, st->server, st->name)->logout();
    } catch (const std::exception&) {
      // Signing out here never depends on the service.
    }
  }
  std::optional<z8uze::NetError> note;
  // A throw here leaves the function before forget_account_state, so the state is still on disk
  // and the sign-out can be run again. A returned note is milder: the key stayed behind in the
  // system's store, the user is told where, and the sign-out goes on.
  with_context("removing the account state", [&] { note = z8uze::delete_state_keys(path, z8uze::open_key_vault()); });
  if (note) {
    print_err(fmt::format(
        "Note: the account key stays in your {} ({}); delete the \"J8 account\" item in {} if you want it gone.\n",
        platform::key_store_word(platform::kThisMachine), note->what(),
        platform::key_store_app(platform::kThisMachine)));
  }
  jobs::forget_account_state(dir);
  return true;
}

// An unfinished enrolment (keys, no session) is kept and continued: its key
// is reused. One for another server is never dropped silently.
void keep_or_refuse_unfinished(const stdfs::path& dir, const std::string& server) {
  // Three outcomes: no state lets the caller begin afresh, a state with a session is refused, and
  // keys without a session are carried on if they belong to the same server. The sign-in and join
  // steps call this before they open their client or redeem a code.
  auto st = jobs::read_account_state(dir);
  if (!st) return;
  if (st->session) throw j8::Error("this computer already belongs to an J8 account; run `j8 account signout` first");
  // Trailing slashes are dropped on both sides, so the same server typed with and without one is
  // not taken for a different server.
  auto norm = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  if (norm(st->server) != norm(server)) {
    throw j8::Error(fmt::format(
        "an unfinished sign-in of this computer to {} is kept here; run `j8 account signout` to drop it, then try "
        "again",
        acct::url_authority(st->server)));
  }
  print_err("Continuing the unfinished sign-in of this computer (its device key is kept).\n");
}

// Asks the service first when there is a client: a device list that could be fetched, together
// with a pinned root, counts as approved. In all other cases, a null client or a failed request
// included, the answer comes from the state file. This blocks, so wait_for_device_approval runs it
// through run_blocking.
bool check_approved(const stdfs::path& dir, const std::shared_ptr<z8uze::Client>& client) {
  if (client) {
    try {
      jobs::fetch_account_devices(*client);
      if (client->pinned_root()) return true;
    } catch (const std::exception&) {
      // Fall back to what the state file says.
    }
  }
  auto status = acct::account_status_json(dir);
  auto* s = status.if_contains("device_status");
  return s && s->is_string() && s->get_string() == "approved";
}

asio::awaitable<void> wait_for_device_approval(stdfs::path dir, std::string done,
                                               std::shared_ptr<z8uze::Client> client) {
  const auto deadline = std::chrono::steady_clock::now() + kApprovalWait;
  while (true) {
    // The lambda copies the folder and the shared pointer, so it does not depend on references
    // while it runs away from this coroutine.
    auto check_approval = [dir, client] { return check_approved(dir, client); };
    auto checking = async::run_blocking(std::move(check_approval));
    bool ok = co_await std::move(checking);
    if (ok) {
      print_out(done + "\n");
      co_return;
    }
    // The deadline is tested after the look, so at least one look is made and an approval found by
    // the last one still counts. Giving up ends only the waiting; the request itself is not
    // withdrawn.
    if (std::chrono::steady_clock::now() >= deadline)
      throw j8::Error("not approved yet; run `j8 account status` later (the request stays pending)");
    co_await async::sleep_for(std::chrono::seconds(2));
  }
}

// ---- subcommands -------------------------------------------------------------

asio::awaitable<void> status_cmd(stdfs::path dir, bool json) {
  auto read_status = [dir] { return acct::account_status_json(dir); };
  auto reading = async::run_blocking(std::move(read_status));
  bj::object st = co_await std::move(reading);
  if (json) {
    print_pretty(st);
    co_return;
  }
  print_out(account_status_text(st));
}

// ---- the e-mail sign-in --------------------------------------------------------

using EventSink = std::function<void(const bj::object&)>;

// One event of the e-mail sign-in for a person; unknown events print nothing.
void print_ceremony_event(const bj::object& e) {
  // Reads a field as text, or as an empty string when it is absent or not a string. Numbers
  // therefore need json_text_of, as with `tries_left` below.
  auto t = [&](std::string_view k) { return text_of(bj::value(e), k).value_or(""); };
  const std::string event = t("event");
  if (event == "started") {
    print_out(fmt::format("This computer's fingerprint {}   check {}\n", t("fingerprint"), t("check")));
  } else if (event == "warning") {
    print_err(fmt::format("Note: {}\n", t("message")));
  } else if (event == "signed_in" && t("role") == "owner") {
    // The owner case has to stand before the general "signed_in" case, which would match it too.
    // The owner's event carries no `root_fingerprint`, so the general text would show empty
    // brackets for it.
    print_out(fmt::format("Signed in: {} is the owner of account {} and now has its session at the account "
                          "service.\n",
                          platform::self_name(platform::kThisMachine), t("account_id").substr(0, 8)));
  } else if (event == "signed_in") {
    print_out(fmt::format("Signed in: account {}.\nThis computer is now part of your J8 account (owner computer {}). "
                          "J8 will connect it to your others.\n",
                          t("account_id").substr(0, 8), t("root_fingerprint")));
  } else if (event == "code_needed") {
    // Worded as a condition because an accepted start request does not tell this code whether the
    // address belongs to an account.
    print_out(fmt::format("If {} belongs to a J8 account, a 6-digit code was emailed to it.\n", t("email")));
  } else if (event == "code_rejected") {
    print_err(fmt::format("That code was not accepted ({} tries left).\n", json_text_of(bj::value(e), "tries_left")));
  }
}

// Chooses the output once, so the sign-in steps just emit events and need not know who reads them.
// In JSON mode each event is one compact line, which a program can read as it arrives.
EventSink event_sink(bool json) {
  if (json) return [](const bj::object& e) { print_out(j8::json::write_compact(e) + "\n"); };
  return [](const bj::object& e) { print_ceremony_event(e); };
}

// The HTTP status and the `error` text of a refused answer ("unknown" without one).
std::string refusal_code(const z8uze::HttpAnswer& a) {
  // Parsing with an error code keeps a body that is not JSON, such as an error page, from
  // throwing. It gives "unknown", the same as a JSON answer without an `error` text.
  boost::system::error_code ec;
  auto v = bj::parse(a.body, ec);
  if (ec) return "unknown";
  return text_of(v, "error").value_or("unknown");
}

// Blocks for the request, so it is called through run_blocking. An HTTP error status is returned
// like any other answer for the caller to judge; only a request that got no usable answer becomes
// the "cannot reach" error.
z8uze::HttpAnswer ceremony_post(const std::string& url, const bj::object& body) {
  try {
    z8uze::HttpAgent agent(std::chrono::seconds(20));
    return agent.send("POST", url, {{"content-type", "application/json"}}, j8::json::write_compact(body));
  } catch (const std::exception&) {
    throw j8::Error("cannot reach the account service");
  }
}

// Returns normally in one case, when the service accepted the code with a 2xx status. A rejected
// code is asked for again while tries are left, and every other answer throws. The session is not
// part of this exchange; wait_for_email_sign_in fetches it afterwards under the same `req_id`.
asio::awaitable<void> exchange_email_code(std::string server, std::string email, std::string req_id, bool json,
                                          EventSink sink) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  bj::object start;
  start["email"] = email;
  start["req_id"] = req_id;
  auto post_start = [url = server + "/v1/ceremony/email/start", start] { return ceremony_post(url, start); };
  auto started_task = async::run_blocking(std::move(post_start));
  z8uze::HttpAnswer started = co_await std::move(started_task);
  if (started.status < 200 || started.status > 299) {
    if (started.status == 404) throw j8::Error("the sign-in request expired; start again");
    if (started.status == 429)
      throw j8::Error("the account service is limiting email requests; try again in a few minutes");
    if (started.status == 501) throw j8::Error("email sign-in is not set up on this account service");
    throw j8::Error(fmt::format("the account service refused the request ({})", refusal_code(started)));
  }
  bj::object needed;
  needed["event"] = "code_needed";
  needed["email"] = email;
  // For the reader of the event. Nothing here counts these seconds down; an expired request shows
  // itself as a 404 from the service.
  needed["expires_in"] = 600;
  needed["note"] = "if this address belongs to an J8 account, a 6-digit code was sent to it";
  sink(needed);
  // Counted here and not read from the answer. Four rejections report 4, 3, 2 and 1 tries left,
  // and the fifth brings it to 0 and throws instead of asking again.
  int tries_left = 5;
  const bool terminal = ::isatty(0) != 0;
  while (true) {
    // Reading the code blocks until someone types it, so it also runs through run_blocking.
    // Whether the input is a terminal was found once before the loop, as it does not change
    // between tries.
    auto read = [terminal, json] { return ask_email_code(terminal, json); };
    auto read_task = async::run_blocking(std::move(read));
    std::string code = co_await std::move(read_task);
    // Built from the start request, so the address and the `req_id` sent with the code are the
    // very ones the code was asked for.
    bj::object verify = start;
    verify["code"] = code;
    auto post_verify = [url = server + "/v1/ceremony/email/verify", verify] { return ceremony_post(url, verify); };
    auto verify_task = async::run_blocking(std::move(post_verify));
    z8uze::HttpAnswer answer = co_await std::move(verify_task);
    if (answer.status >= 200 && answer.status <= 299) co_return;
    const std::string why = refusal_code(answer);
    // The status and the error text must both match. A 401 with another text is no mistyped code,
    // so asking again would not help; it falls through to the general refusal at the end.
    if (answer.status == 401 && why == "invalid_code") {
      tries_left = std::max(tries_left - 1, 0);
      if (tries_left == 0) throw j8::Error("that code was not accepted too many times; start again");
      bj::object rejected;
      rejected["event"] = "code_rejected";
      rejected["tries_left"] = tries_left;
      sink(rejected);
      continue;
    }
    if (answer.status == 403 && why == "device_revoked")
      throw j8::Error(
          "this computer was removed from the account and cannot come back by email; ask for it to be added again");
    if (answer.status == 404) throw j8::Error("the sign-in request expired; start again");
    if (answer.status == 429) throw j8::Error("the account service is limiting requests; try again in a few minutes");
    throw j8::Error(fmt::format("the account service refused the code ({})", why));
  }
}

// Polls for the session once the code is accepted, every two seconds for about a minute. A 429 is
// read as "not yet", because slowing down is the right answer to it; any other NetError ends the
// sign-in. A session is taken before the deadline is looked at, so one that arrives with the last
// poll is not lost.
asio::awaitable<z8uze::Session> wait_for_email_sign_in(std::shared_ptr<z8uze::Client> client, std::string req_id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    auto poll = [client, req_id]() -> std::optional<z8uze::Session> {
      try {
        return client->poll_sign_in(req_id).session;
      } catch (const z8uze::NetError& e) {
        if (e.is_server(429)) return std::nullopt;
        throw j8::Error(fmt::format("sign-in did not finish: {}", e.what()));
      }
    };
    auto poll_task = async::run_blocking(std::move(poll));
    std::optional<z8uze::Session> session = co_await std::move(poll_task);
    if (session) co_return *session;
    if (std::chrono::steady_clock::now() > deadline)
      throw j8::Error("the account service did not finish the sign-in; start again");
    co_await async::sleep_for(std::chrono::seconds(2));
  }
}

// The account's device list, adopted with the e-mail sign-in's root pin.
z8uze::VerifiedRoster fetch_verified_devices(z8uze::Client& client) {
  auto answer = client.authed_request("GET", "/v1/devices");
  device_records::DeviceList list;
  try {
    list = device_records::read_device_list(answer);
  } catch (const std::exception& e) {
    // A list that cannot be read is turned into a NetError, the type the client's other failures
    // have. Both callers wrap this function and report a failure at any of its steps as a list
    // that does not verify.
    throw z8uze::NetError::json(e.what());
  }
  return client.adopt_roster(std::move(list), true);
}

// Joins this computer to an account by e-mailed code. The service's word is not enough: after the
// session arrives, the device list is fetched and the root, the account id and this computer's own
// entry are checked against each other. Each failed check throws, and sign_in_by_email then
// removes the state if this attempt made it.
asio::awaitable<void> joining_email_sign_in(stdfs::path dir, std::string server, std::string email, std::string name,
                                            bool json, EventSink sink) {
  auto begin = [dir, server, name] {
    j8::fs::ensure_private_dir(dir);
    // Comes before the client is opened and the sign-in begun, so a computer that already belongs
    // to an account is refused with its state untouched and no request made.
    keep_or_refuse_unfinished(dir, server);
    auto client = z8uze::Client::open(dir / z8uze::kStateFileName, server, name);
    auto req = client->begin_sign_in("signin", std::nullopt);
    client->mark_email_sign_in();
    return std::make_pair(client, req);
  };
  auto begin_task = async::run_blocking(std::move(begin));
  auto [client, req] = co_await std::move(begin_task);
  bj::object started;
  started["event"] = "started";
  started["server"] = acct::url_authority(server);
  started["fingerprint"] = req.fingerprint;
  started["check"] = client->device_check_code();
  // Sent before the code is asked for, so the user has the fingerprint and check code in view
  // during the exchange.
  sink(started);
  co_await exchange_email_code(server, email, req.req_id, json, sink);
  z8uze::Session session = co_await wait_for_email_sign_in(client, req.req_id);
  // Unlike the passkey sign-in, a pending device is a failure here: the e-mailed code is meant to
  // make the computer a member at once, with no approval to wait for.
  if (session.device_status != "approved") {
    throw j8::Error(fmt::format(
        "the account service did not make this computer a member (it says {}): email joins are not set up on this "
        "account, or the account's V8 Edizu approver was removed. Nothing was kept",
        session.device_status));
  }
  auto fetch = [client] {
    try {
      return fetch_verified_devices(*client);
    } catch (const std::exception& e) {
      throw j8::Error(fmt::format(
          "the account service's computer list does not verify ({}). Nothing was kept; do not trust this account "
          "service for this sign-in",
          e.what()));
    }
  };
  auto fetch_task = async::run_blocking(std::move(fetch));
  z8uze::VerifiedRoster roster = co_await std::move(fetch_task);
  auto pinned = client->pinned_root();
  // Ties three sources to one key: the root this client pinned, the root named in the list, and
  // the account id of the session, which must be the key id of that root. The tests for missing
  // values stand first, because the later ones dereference both optionals.
  if (!pinned || !roster.list.root || *roster.list.root != *pinned || z8uze::key_id(*pinned) != session.account_id)
    throw j8::Error("the account service's root does not belong to the account it signed this computer in to. Nothing "
                    "was kept");
  const std::string me = client->device_id();
  bool listed = false;
  // Searches the devices of the verified roster, so finding its own id means that this computer's
  // entry passed the check, not merely that the service mentioned it.
  for (const auto& d : roster.devices) listed = listed || d.id == me;
  if (!listed)
    throw j8::Error("the account service lists this computer, but its certificate does not chain to the account's "
                    "root: do NOT trust it. Nothing was kept");
  // Done after the checks, so a refused account does not change the connect mode. A failure is
  // sent as a warning and the sign-in stands, since the membership itself is complete by then.
  auto both = [dir] { return z8uze::set_connect_mode_both(dir); };
  auto both_task = async::run_blocking(std::move(both));
  std::optional<std::string> failed = co_await std::move(both_task);
  if (failed) {
    bj::object warning;
    warning["event"] = "warning";
    warning["message"] = "could not switch this computer to Z8 Idadar plus cloud mode: " + *failed;
    sink(warning);
  }
  bj::object done;
  done["event"] = "signed_in";
  done["account_id"] = session.account_id;
  done["device_id"] = me;
  // A constant is enough here: any other status has already thrown above.
  done["device_status"] = "approved";
  done["fingerprint"] = z8uze::fingerprint(me);
  done["check"] = client->device_check_code();
  done["root_fingerprint"] = z8uze::fingerprint(*pinned);
  done["computers"] = roster.devices.size();
  sink(done);
}

// The account id of an owner's Mac waiting for its cloud sign-in: the
// account was imported ("both"), and this computer's session is still with
// its own home service as the account's root.
std::optional<std::string> this_device_account_id(const stdfs::path& dir) {
  // All conditions must hold: the mode is "both", there is a session, the account's root is this
  // computer's own id, and the server is its own home service. sign_in_by_email uses the result to
  // choose the owner's path. An unreadable state gives nothing as well, and then the ordinary join
  // runs and meets the problem itself.
  try {
    if (acct::connect_mode_of(dir) != acct::ConnectMode::both) return std::nullopt;
    auto st = jobs::read_account_state(dir);
    if (!st || !st->session) return std::nullopt;
    auto me = z8uze::state_device_id(*st);
    if (!me || st->root != *me || !acct::is_home_service_url(dir, st->server)) return std::nullopt;
    return st->session->account_id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The owner's Mac gets its session at the account service for the account it
// owns. Nothing on disk changes until every check has passed.
asio::awaitable<void> finish_owner_cloud_sign_in(stdfs::path dir, std::string server, std::string email, bool json,
                                                 EventSink sink) {
  auto account = this_device_account_id(dir);
  if (!account) {
    throw j8::Error(fmt::format("this computer is not {} waiting for its cloud sign-in",
                                platform::owner_name(platform::kThisMachine)));
  }
  // Tested before the first request, so nothing is sent to a server outside the known ones, even
  // when the address was given in `allow_server`.
  if (!daemon::connect::is_service_url(server)) {
    throw j8::Error(fmt::format("{} is not one of the J8 account servers for this environment; refusing",
                                acct::url_authority(server)));
  }
  auto begin = [dir, server] {
    auto [local, failure] = jobs::account_client(dir);
    if (!local) throw j8::Error(failure);
    // rebind gives a second client for the new server while `local` is kept aside. The whole
    // exchange runs on `cloud`, and `local` takes the result over at the very end through
    // adopt_rebound.
    auto cloud = local->rebind(server);
    auto req = cloud->begin_sign_in("signin", std::nullopt);
    return std::make_tuple(local, cloud, req);
  };
  auto begin_task = async::run_blocking(std::move(begin));
  auto [local, cloud, req] = co_await std::move(begin_task);
  bj::object started;
  started["event"] = "started";
  started["server"] = acct::url_authority(server);
  started["fingerprint"] = req.fingerprint;
  started["check"] = cloud->device_check_code();
  started["role"] = "owner";
  sink(started);
  co_await exchange_email_code(server, email, req.req_id, json, sink);
  z8uze::Session session = co_await wait_for_email_sign_in(cloud, req.req_id);
  // The address typed may belong to a different account, in which case the code is accepted and
  // yet the session is the wrong one. Comparing it with the id found at the start stops that
  // before anything is switched.
  if (session.account_id != *account)
    throw j8::Error("the account service signed this computer in to another account than the one it owns. Nothing was "
                    "changed");
  if (session.device_status != "approved")
    throw j8::Error("the account service does not list this computer as approved (was the account imported from this "
                    "Mac?). Nothing was changed");
  auto fetch = [cloud] {
    try {
      return fetch_verified_devices(*cloud);
    } catch (const std::exception& e) {
      throw j8::Error(fmt::format(
          "the account service's device list does not verify against this computer's own root ({}). Nothing was "
          "changed",
          e.what()));
    }
  };
  auto fetch_task = async::run_blocking(std::move(fetch));
  z8uze::VerifiedRoster roster = co_await std::move(fetch_task);
  const std::string me = cloud->device_id();
  bool listed = false;
  for (const auto& d : roster.devices) listed = listed || d.id == me;
  // Stricter than the check for a joining computer: being listed is not enough, this computer must
  // be the root itself, both in the fetched list and as the pinned root. A missing pinned root
  // also differs from `me` and is refused.
  if (!roster.list.root || *roster.list.root != me || cloud->pinned_root() != me || !listed)
    throw j8::Error("the account service's device list does not show this computer as the root of the account. Nothing "
                    "was changed");
  auto rebind = [local, cloud] {
    try {
      // The one step that changes this computer's own account state, and so the last before the
      // closing event. A throw from any check above leaves the home service's session in use.
      local->adopt_rebound(*cloud);
    } catch (const std::exception& e) {
      throw j8::Error(fmt::format("could not switch this computer to the account service: {}", e.what()));
    }
  };
  auto rebind_task = async::run_blocking(std::move(rebind));
  co_await std::move(rebind_task);
  bj::object done;
  done["event"] = "signed_in";
  done["account_id"] = session.account_id;
  done["device_id"] = me;
  done["device_status"] = "approved";
  // Selects the owner's wording in print_ceremony_event.
  done["role"] = "owner";
  done["fingerprint"] = z8uze::fingerprint(me);
  done["computers"] = roster.devices.size();
  sink(done);
}

// Chooses between two sign-ins. A computer that owns an account still served from home gets its
// session at the account service; any other joins as a member. The two also differ on failure: the
// owner's state is left alone, while a joining attempt may be undone.
asio::awaitable<void> sign_in_by_email(stdfs::path dir, AuthArgs args) {
  std::string email;
  try {
    email = text::check_email(*args.email);
  } catch (const j8::Error& e) {
    throw j8::Error(std::string("--email: ") + e.what());
  }
  const std::string server = args.allow_server ? *args.allow_server : acct::account_server_url(dir);
  const std::string name = checked_name(args.name);
  EventSink sink = event_sink(args.json);
  // A failure here is passed on and does not fall through to the join below, which would refuse
  // this computer anyway because it has a session. In JSON mode the reader first gets a "failed"
  // event, then the error ends the command.
  if (this_device_account_id(dir)) {
    try {
      co_await finish_owner_cloud_sign_in(dir, server, email, args.json, sink);
      co_return;
    } catch (const std::exception& e) {
      if (args.json) {
        bj::object failed;
        failed["event"] = "failed";
        failed["message"] = e.what();
        sink(failed);
      }
      throw;
    }
  }
  // Only an attempt that made a state of its own is undone on failure.
  auto look = [dir] { return jobs::read_account_state(dir).has_value(); };
  auto look_task = async::run_blocking(std::move(look));
  // Looked up before the attempt, because afterwards a state made by it could not be told from one
  // that was there earlier.
  bool had = co_await std::move(look_task);
  std::optional<std::string> failure;
  try {
    co_await joining_email_sign_in(dir, server, email, name, args.json, sink);
  } catch (const std::exception& e) {
    // Kept as text and dealt with below, because C++ does not allow co_await inside a catch
    // handler and the cleanup has to be awaited.
    failure = e.what();
  }
  if (!failure) co_return;
  // With an earlier state present, such as an unfinished enrolment being continued, its device key
  // survives the failed attempt and can be used for the next.
  if (!had) {
    auto forget = [dir] { jobs::forget_account_state(dir); };
    auto forget_task = async::run_blocking(std::move(forget));
    co_await std::move(forget_task);
  }
  if (args.json) {
    bj::object failed;
    failed["event"] = "failed";
    failed["message"] = *failure;
    sink(failed);
  }
  throw j8::Error(*failure);
}

// The passkey sign-in and sign-up, with the e-mail way branching off first. That order matters:
// the refusal for the direct mode below concerns passkeys, and the e-mail sign-in must still work
// in that mode.
asio::awaitable<void> sign_in_cmd(stdfs::path dir, std::string kind, AuthArgs args) {
  if (args.email) {
    if (kind == "signup")
      throw j8::Error("--email is for `j8 account signin`; the account is created with `j8 direct init` on your Mac");
    co_await sign_in_by_email(dir, std::move(args));
    co_return;
  }
  if (acct::connect_mode_of(dir) == acct::ConnectMode::direct) {
    throw j8::Error(
        "Z8 Idadar has no passkey sign-in. On your Mac run `j8 direct init` to set up your J8 account; on other "
        "computers run `j8 account join` with the code from \"Add computer\"");
  }
  const std::string server = args.allow_server ? *args.allow_server : acct::account_server_url(dir);
  const std::string name = checked_name(args.name);
  std::optional<std::string> bootstrap;
  if (kind == "signup") {
    // Used for a sign-up alone. The value comes from the first input line, up to 1024 bytes, or
    // else from the environment. White space is trimmed and an empty result leaves `bootstrap`
    // unset, so a blank line counts as none given.
    std::string b = args.bootstrap_stdin ? read_first_line(0, 1024).value_or("")
                                         : env_text("J8_OWNER_BOOTSTRAP").value_or("");
    b = std::string(text::trim_white_space(b));
    if (!b.empty()) bootstrap = std::move(b);
  }
  auto begin = [dir, server, name, kind, bootstrap] {
    j8::fs::ensure_private_dir(dir);
    keep_or_refuse_unfinished(dir, server);
    auto client = z8uze::Client::open(dir / z8uze::kStateFileName, server, name);
    auto req = client->begin_sign_in(kind, bootstrap);
    return std::make_pair(client, req);
  };
  auto beginning = async::run_blocking(std::move(begin));
  auto [client, req] = co_await std::move(beginning);
  // The address is printed even when a browser is opened next, because opening it can fail
  // quietly. The fingerprint lets the user compare the page with this computer.
  print_out(fmt::format("Open this address to {} with a passkey:\n  {}\nThe page must show the fingerprint {}.\n",
                        kind == "signup" ? "create your J8 account" : "sign in to your J8 account", req.ceremony_url,
                        req.fingerprint));
  if (!args.no_open) open_in_browser(req.ceremony_url);
  // Waits as long as the service says the request lives, but at least 30 seconds: an `expires_in`
  // of 10 gives 30, one of 300 stays 300.
  const auto limit = std::chrono::seconds(std::max<std::uint64_t>(req.expires_in, 30));
  auto wait = [client, id = req.req_id, limit] { return client->wait_for_sign_in(id, limit); };
  auto waiting = async::run_blocking(std::move(wait));
  z8uze::Session session = co_await std::move(waiting);
  // Pending is an accepted outcome here. The session exists, and the command ends by telling the
  // user to approve this computer from another one.
  if (session.device_status != "approved") {
    // The pairing secret is made now, so that `j8 account status` can show
    // the code the approving computer asks for.
    auto make_pairing_secret = [client] { (void)client->pairing_code(); };
    auto making = async::run_blocking(std::move(make_pairing_secret));
    co_await std::move(making);
  }
  print_out(fmt::format("Signed in: account {}.\n", session.account_id.substr(0, 8)));
  print_out(session.device_status == "approved"
                ? "This computer is approved.\n"
                : "This computer is pending: approve it from your other computer (`j8 account status` shows its "
                  "pairing code).\n");
}

// Redeems a code through the account service. The server named in the code is compared with the
// expected one before anything is sent; check_code_server returns the reason for a refusal, or
// nothing to go on.
asio::awaitable<void> cloud_join(stdfs::path dir, std::string code_text, cli::account::JoinArgs args) {
  auto code = z8uze::parse_join_code_v2(code_text);
  if (auto refused = acct::check_code_server(acct::account_server_url(dir), code.server, args.allow_server))
    throw j8::Error(*refused);
  const std::string name = checked_name(args.name);
  print_out(fmt::format("Joining J8 account {} on {}.\n", z8uze::check_invite_token(code.token).value_or("").substr(0, 8),
                        acct::url_authority(code.server)));
  auto redeem = [dir, code_text, name, server = code.server] {
    // Placed before join_with_code, so a computer that may not join finds out before the code is
    // redeemed.
    keep_or_refuse_unfinished(dir, server);
    j8::fs::ensure_private_dir(dir);
    return z8uze::Client::join_with_code(dir / z8uze::kStateFileName, code_text, name, std::string(kOs));
  };
  auto redeeming = async::run_blocking(std::move(redeem));
  std::shared_ptr<z8uze::Client> client = co_await std::move(redeeming);
  std::string lines = fmt::format("This computer: {}\nFingerprint:   {}\nCheck code:    {}   (type it on the computer "
                                  "that made the code)\n",
                                  name, z8uze::fingerprint(client->device_id()), client->device_check_code());
  try {
    // Printed when there is one. A failure to make it does not stop the join, which has already
    // been redeemed at this point.
    if (auto pairing = client->pairing_code()) lines += fmt::format("Pairing code:  {}\n", *pairing);
  } catch (const std::exception&) {
    // Left out; the check code is what the other computer asks for.
  }
  lines += "Waiting for approval on your other computer.\n";
  print_out(lines);
  // Without `wait` the command ends here with the request still pending. The client is handed on
  // so that each look can ask the service.
  if (args.wait) co_await wait_for_device_approval(dir, "Approved. R8 Aririre will bring this computer online.", client);
}

// Whether a program listens on 127.0.0.1:`port`, asked with a connection
// made and checked as the gate makes its own (nothing is sent). One the
// check refuses counts: the redeem says why.
asio::awaitable<bool> home_port_listens(std::uint16_t port) {
  // A descriptor means that the connection was made and passed the check, and it is closed at
  // once. Without one, the second call separates a port nobody answers on (false) from a listener
  // the check turned down (true).
  if (const int fd = co_await platform::connect_checked(port); fd >= 0) {
    ::close(fd);
    co_return true;
  }
  co_return !platform::loopback_gate_unreachable(port);
}

// The daemon opens its account shim a moment after its API answers, and
// again at its next connect pass while the shim's port is taken: a join
// made just after the daemon's start waits for the shim instead of taking
// the daemon for stopped.
asio::awaitable<void> wait_for_shim(std::uint16_t port, const std::string& home) {
  // Up to 30 seconds with a look every 250 ms, so about 120 looks. A port that listens at the
  // first look costs no wait and prints nothing.
  constexpr std::chrono::seconds kShimWait{30};
  const auto deadline = std::chrono::steady_clock::now() + kShimWait;
  bool daemon_answers = false;
  while (!co_await home_port_listens(port)) {
    // The first miss asks whether the daemon answers at all. If not, waiting is pointless and the
    // command ends with the advice to start J8. If it does, the flag keeps the question and the
    // note from being repeated in every round.
    if (!daemon_answers) {
      try {
        co_await account_daemon_client();
      } catch (const std::exception&) {
        throw j8::Error(fmt::format(
            "J8 is not running on this computer (nothing answered at {}); start J8 here and run this again", home));
      }
      daemon_answers = true;
      print_err(fmt::format("J8 has not opened its account service at {} yet; waiting for it (at most {} s)...\n",
                            home, kShimWait.count()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw j8::Error(fmt::format(
          "J8 is running here, but its account service did not answer at {} within {} s (`j8 connect` and the "
          "daemon's log say why); nothing was sent",
          home, kShimWait.count()));
    }
    co_await async::sleep_for(250ms);
  }
}

// Joins over the home network through the daemon's local account service, without the cloud. The
// code's addresses are judged first, then the local port is awaited, then the code is redeemed
// through a local gate, and at the end the state is pointed at the lasting local address.
asio::awaitable<void> direct_join(stdfs::path dir, std::string code_text, cli::account::JoinArgs args) {
  auto code = z8uze::parse_join_code_v3(code_text);
  if (code.addrs.empty()) {
    throw j8::Error(
        "this code names no home-network address to reach your Mac at; make a new code on the Mac (it must be "
        "connected to the home network). Nothing was changed");
  }
  // One address outside the private ranges refuses the whole code; it is not skipped in favour of
  // the others. This stands ahead of any contact or write, which is what lets the message say that
  // nothing was changed.
  for (const auto& a : code.addrs) {
    if (!z8uze::is_private_ipv4(a.ip)) {
      throw j8::Error(
          "this code points outside your home network (every address in it must be a private home-network "
          "address). Refusing; nothing was changed");
    }
  }
  const std::string name = checked_name(args.name);
  std::string addrs;
  for (const auto& a : code.addrs) {
    addrs += fmt::format("{}{}.{}.{}.{}:{}", addrs.empty() ? "" : ", ", a.ip[0], a.ip[1], a.ip[2], a.ip[3], a.port);
  }
  print_out(fmt::format("Joining {} at {}.\n", z8uze::b64(code.mac_ed).substr(0, 8), addrs));
  const std::uint16_t port = acct::home_port_of(dir);
  const std::string home = fmt::format("http://127.0.0.1:{}", port);
  // Must come before the redeem. Without it, a join started right after the daemon would fail as
  // if J8 were not running.
  co_await wait_for_shim(port, home);
  auto redeem = [dir, code, name, port, home] {
    keep_or_refuse_unfinished(dir, home);
    j8::fs::ensure_private_dir(dir);
    // The gate is a local port of its own in front of the daemon's. The join is sent to the gate,
    // which checks who listens on the real port, and the last argument of join_through_shim still
    // names that real port. A result of 0 means that there is no gate, and then nothing is sent.
    auto gate = platform::start_loopback_gate(port);
    if (gate == 0)
      throw j8::Error(fmt::format("cannot start the local check of who listens on 127.0.0.1:{}; nothing was sent", port));
    const auto path = dir / z8uze::kStateFileName;
    std::shared_ptr<z8uze::Client> client;
    try {
      client = z8uze::Client::join_through_shim(fmt::format("http://127.0.0.1:{}", gate), path, code, name,
                                                std::string(kOs), nullptr, fmt::format("127.0.0.1:{}", port));
    } catch (const std::exception& e) {
      // Runs ahead of the choice of message, so whichever throw follows leaves no state behind.
      // The gate's own note is preferred, since it tells why the listener was refused; a network
      // error comes next, and anything else is rethrown as it was.
      jobs::forget_account_state(dir);
      if (auto note = platform::loopback_gate_note(port)) throw j8::Error(*note);
      if (const auto* ne = dynamic_cast<const z8uze::NetError*>(&e); ne && ne->kind() == z8uze::NetErrorKind::Network)
        throw j8::Error(fmt::format(
            "J8 is not running on this computer (nothing answered at {}); start J8 here and run this again", home));
      throw;
    }
    try {
      auto st = jobs::read_account_state(dir);
      if (!st) throw j8::Error("the account state was not saved");
      // The client was joined through the gate's address, while later runs have to use the
      // daemon's own port. The saved server is therefore replaced by `home`, and the client is
      // opened again so that the returned one uses that address too.
      st->server = home;
      device_records::save_state(path, *st);
      return z8uze::Client::open(path, home, name);
    } catch (...) {
      // A state that could not be read back or saved with the right server is removed, so no
      // half-finished join stays on disk.
      jobs::forget_account_state(dir);
      throw;
    }
  };
  auto redeeming = async::run_blocking(std::move(redeem));
  std::shared_ptr<z8uze::Client> client = co_await std::move(redeeming);
  print_out(fmt::format("This computer: {}\nFingerprint:   {}\nCheck code:    {}   (type it on your Mac when it "
                        "asks)\nWaiting for approval on your Mac.\n",
                        name, z8uze::fingerprint(client->device_id()), client->device_check_code()));
  // The null client makes check_approved look at the state file alone instead of fetching a device
  // list.
  if (args.wait)
    co_await wait_for_device_approval(dir, "Approved. J8 will connect this computer to your Mac on the home network.",
                                      nullptr);
}

asio::awaitable<void> join_cmd(stdfs::path dir, cli::account::JoinArgs args) {
  std::string code = read_join_code(env_text("J8_JOIN_CODE"), args.code_stdin);
  // The prefix of the code decides the route, so the user types the same command for a
  // home-network code and for one from the account service.
  if (code.starts_with(z8uze::kDirectJoinPrefix)) {
    co_await direct_join(dir, std::move(code), std::move(args));
  } else {
    co_await cloud_join(dir, std::move(code), std::move(args));
  }
}

asio::awaitable<void> devices_cmd(bool json) {
  auto c = co_await account_daemon_client();
  const std::string path = "/v1/account/devices";
  bj::value answer = co_await c.get_json(path, client::Query{}, kRead);
  if (json) {
    // The daemon's answer goes out unchanged in JSON; the table for people is made by
    // account_devices_text, which escapes the names.
    print_pretty(answer);
    co_return;
  }
  print_out(account_devices_text(answer));
}

// Removes a computer by name, id or start of an id. The daemon's list is fetched first because the
// typed text is resolved against it here, and the revoke request then carries the full id.
asio::awaitable<void> remove_cmd(std::string typed) {
  auto c = co_await account_daemon_client();
  const std::string path = "/v1/account/devices";
  bj::value answer = co_await c.get_json(path, client::Query{}, kRead);
  std::vector<bj::value> devices;
  // An answer without a `devices` array leaves the list empty. account_remove_device then reports
  // that no such computer exists, and nothing is revoked.
  if (const auto* o = answer.if_object()) {
    if (const auto* d = o->if_contains("devices"); d && d->is_array())
      devices.assign(d->get_array().begin(), d->get_array().end());
  }
  const std::string id = account_remove_device(devices, typed);
  std::string name = "that computer";
  for (const auto& d : devices) {
    if (text_of(d, "id") == id) {
      name = text_of(d, "name").value_or("that computer");
      break;
    }
  }
  // Names are set on other computers, so they are escaped before they reach this terminal, here
  // and in the closing line.
  print_confirm_on_screen("Removing " + text::escape_untrusted(name));
  const std::string method = "POST";
  const std::string revoke = "/v1/account/devices/" + client::dial_segment(id) + "/revoke";
  bj::value done = co_await c.send_json(method, revoke, bj::object(), kAccountChange);
  // The name in the daemon's answer wins; the one from the list serves when the answer has none.
  name = text_of(done, "name").value_or(name);
  print_out(fmt::format("Removed {} from your J8 account. It can no longer connect to your computers.\n",
                        text::escape_untrusted(name)));
}

// Serves both the import and, with `fix`, the change of the linked address. They share the checks,
// the bootstrap secret and the confirmation on the screen, and differ in the path and the text. A
// plain import goes straight on to the owner's sign-in.
asio::awaitable<void> import_cmd(ImportArgs args, bool fix) {
  std::string email;
  try {
    email = text::check_email(args.email);
  } catch (const j8::Error& e) {
    throw j8::Error(std::string("--email: ") + e.what());
  }
  bj::object body;
  body["email"] = email;
  // Read before the daemon is contacted, so a missing secret stops the command before anyone is
  // asked to confirm on the screen.
  body["bootstrap"] = read_owner_bootstrap(env_text("J8_OWNER_BOOTSTRAP"), args.bootstrap_stdin);
  auto c = co_await account_daemon_client();
  print_confirm_on_screen(fix ? "Changing the address linked to your J8 account"
                              : "Copying your J8 account to the account service");
  const std::string method = "POST";
  const std::string path = fix ? "/v1/account/import/email" : "/v1/account/import";
  bj::value answer = co_await c.send_json(method, path, std::move(body), kAccountChange);
  if (args.json) {
    print_pretty(answer);
  } else if (fix) {
    auto linked = text_of(answer, "email").value_or(email);
    print_out(fmt::format("Your J8 account is now linked to {} (the old address no longer receives codes).\nNext: `j8 "
                          "account signin --email {}` on {} to finish its sign-in.\n",
                          linked, linked, platform::self_name(platform::kThisMachine)));
  } else {
    print_out(fmt::format(
        "Your J8 account is now on the account service ({}), linked to {}.\nAccount        {}\nComputers      {} (this "
        "computer stays the owner)\nMode           {} (Z8 Idadar first; the cloud for sign-in, the computer list and "
        "approvals)\n{}\n",
        text_or_dash(answer, "server"), text_or_dash(answer, "email"), text_or_dash(answer, "account_id"),
        json_text_of(answer, "devices"), text_or_dash(answer, "mode"),
        is_true(answer, "cloud_approver")
            ? "V8 Edizu       added: a computer that enters an emailed code joins with full access. `j8 account "
              "cloud-approver revoke` cuts them all off"
            : "V8 Edizu       not set up on the account service: a new computer would stay pending"));
  }
  // The correction ends here; its message has already named the sign-in command to run next.
  if (fix) co_return;
  std::optional<std::string> failed;
  try {
    // Continues with the address just linked, so a code prompt follows directly. In JSON mode the
    // events come out one per line after the formatted answer above, so a reader must expect
    // several JSON values.
    co_await finish_owner_cloud_sign_in(j8::fs::ensure_data_dir(), acct::account_server_url(j8::fs::ensure_data_dir()),
                                        email, args.json, event_sink(args.json));
  } catch (const std::exception& e) {
    failed = e.what();
  }
  if (failed) {
    // The import has already succeeded by now, so a failed sign-in is explained with the way to
    // finish it and does not turn into an error of the command. Running the import again is not
    // needed.
    print_err(fmt::format(
        "The Mac's sign-in to the account service did not finish: {}\nThe import is done. Finish with `j8 account "
        "signin --email {}`.\nIf no code arrived, the address may be mistyped: `j8 account fix-email --email <right "
        "address>`, then sign in again.\n",
        *failed, email));
  }
}

void print_cut_off(const bj::value& answer) {
  // Prints nothing unless the answer says that an earlier approver was revoked. That can happen on
  // adding as well as on removing, so both branches of cloud_approver_cmd call it.
  if (is_true(answer, "revoked"))
    print_out(fmt::format("{} computer(s) that joined by email code can no longer connect.\n",
                          json_text_of(answer, "cut_off")));
}

asio::awaitable<void> cloud_approver_cmd(cli::account::CloudApprover args) {
  const std::string method = "POST";
  // The command holds either Approve or Revoke. Approving needs the bootstrap secret and returns
  // from inside this block; what follows is the revoke, which sends an empty body.
  if (auto* approve = std::get_if<cli::account::Approve>(&args.command)) {
    bj::object body;
    body["bootstrap"] = read_owner_bootstrap(env_text("J8_OWNER_BOOTSTRAP"), approve->bootstrap_stdin);
    auto c = co_await account_daemon_client();
    print_confirm_on_screen("Adding V8 Edizu to your J8 account");
    const std::string path = "/v1/account/cloud-approver/approve";
    bj::value answer = co_await c.send_json(method, path, std::move(body), kAccountChange);
    if (approve->json) {
      print_pretty(answer);
      co_return;
    }
    print_out(
        "V8 Edizu was added: a computer that enters an emailed code now joins with full access, with no approval on "
        "another computer.\n");
    print_cut_off(answer);
    co_return;
  }
  auto& revoke = std::get<cli::account::Revoke>(args.command);
  auto c = co_await account_daemon_client();
  print_confirm_on_screen("Removing V8 Edizu from your J8 account");
  const std::string path = "/v1/account/cloud-approver/revoke";
  bj::value answer = co_await c.send_json(method, path, bj::object(), kAccountChange);
  if (revoke.json) {
    print_pretty(answer);
    co_return;
  }
  print_out("V8 Edizu was removed.\n");
  print_cut_off(answer);
}

}  // namespace

// Builds the whole status text from the JSON alone, with no reading of files or network, so it can
// be called with any value. Missing fields show as a dash or drop their line.
std::string account_status_text(const bj::value& st) {
  auto mode = text_of(st, "mode");
  // A missing mode counts as cloud, and any text other than "cloud" as direct, so a mode that uses
  // both ways also gets the Mode line.
  const bool direct = mode && *mode != "cloud";
  std::string out;
  if (!is_true(st, "signed_in")) {
    if (direct) {
      out += "Not in an J8 account (Z8 Idadar, home network only).\n";
      if (is_true(st, "can_init"))
        out += "On your Mac run `j8 direct init`; on any other computer run `j8 account join` with the code from \"Add "
               "computer\".\n";
      return out;
    }
    return "Not signed in to an J8 account.\nServer     " + text_of(st, "server").value_or("") + "\n";
  }
  if (direct) {
    auto role = text_of(st, "role");
    // The role is optional, and comparing an empty optional with a text is false. A missing or
    // unknown role therefore ends as "home network".
    std::string role_text = role == "member" ? "this computer is a member; the Mac decides who joins"
                            : role == "home" ? "this computer is " + std::string(platform::owner_name(platform::kThisMachine))
                                             : "home network";
    out += fmt::format("Mode       {} ({})\n", *mode, role_text);
  }
  out += fmt::format("Account    {}\n", text_or_dash(st, "account_id"));
  out += fmt::format("This computer  {} ({})\n", text_or_dash(st, "device_name"), text_or_dash(st, "device_id"));
  out += fmt::format("Fingerprint    {}\n", text_or_dash(st, "fingerprint"));
  out += fmt::format("Server         {}\n", text_or_dash(st, "server"));
  auto keys = text_of(st, "keys");
  auto secrets = text_of(st, "secrets");
  // The order decides. A `keys` text wins over `secrets`: one that starts with "file" names the
  // state file, any other the system's store. Without `keys`, a `secrets` value other than "file"
  // names the store, and in the remaining cases the state file is reported.
  if (keys && keys->starts_with("file")) {
    out += fmt::format("Keys           {}, state file mode 0600\n", *keys);
  } else if (keys) {
    out += fmt::format("Keys           in the OS secret store ({})\n", *keys);
  } else if (secrets && *secrets != "file") {
    out += fmt::format("Keys           in the OS secret store ({})\n", *secrets);
  } else {
    out += "Keys           in the state file (0600)\n";
  }
  if (auto w = text_of(st, "keys_warning")) out += fmt::format("Warning        {}\n", *w);
  if (auto l = text_of(st, "secrets_locked")) out += fmt::format("Locked         {}\n", *l);
  // Anything but "approved", a missing status included, is shown as pending. The two codes follow
  // only in that case, because they are what the approving computer asks for.
  if (text_of(st, "device_status") == "approved") {
    out += "Status         approved; R8 Aririre connects this computer while j8 is running (`j8 connect`)\n";
  } else {
    out += "Status         pending: approve this computer from your other computer\n";
    if (auto p = text_of(st, "pairing_code")) out += fmt::format("Pairing code   {}\n", *p);
    if (auto c = text_of(st, "join_check"))
      out += fmt::format("Check code     {}   (type it on the other computer when it asks to approve this one)\n", *c);
  }
  return out;
}

// Gives an empty text when the answer has no `devices` array, and otherwise one line per computer
// in the order of the daemon.
std::string account_devices_text(const bj::value& answer) {
  const auto* o = answer.if_object();
  const auto* list = o ? o->if_contains("devices") : nullptr;
  if (!list || !list->is_array()) return {};
  std::string out;
  for (const auto& d : list->get_array()) {
    std::vector<std::string> tags;
    if (is_true(d, "is_self")) tags.emplace_back("this computer");
    if (is_true(d, "is_owner")) tags.emplace_back("owner");
    // A missing status counts as waiting. An approved computer is marked as not verified only if
    // `trusted` is present and not true: with `trusted` false it gets the tag, and without the
    // member it gets none.
    if (text_of(d, "status") != "approved") {
      tags.emplace_back("waiting for approval");
    } else if (const auto* o = d.if_object(); o && o->contains("trusted") && !is_true(d, "trusted")) {
      // Listed as approved, but its approval did not check out on this
      // computer: nothing connects to it.
      tags.emplace_back("NOT VERIFIED: J8 does not connect to it");
    }
    std::string joined;
    for (const auto& t : tags) joined += (joined.empty() ? "" : ", ") + t;
    // The widths are minimums: short names are padded to 24 columns, longer ones push the rest to
    // the right and are not cut. The tags are not escaped, since they are fixed texts from above.
    out += fmt::format("{:<24} {:<8} {}  {}\n", text::escape_untrusted(text_or_dash(d, "name")),
                       text::escape_untrusted(text_or_dash(d, "os")), text::escape_untrusted(text_or_dash(d, "id")),
                       joined);
  }
  return out;
}

// Resolves what the user typed to one device id in three steps: an exact id, then a name, then the
// start of an id. It throws when nothing or more than one computer matches, because removing the
// wrong one would cut off a working computer.
std::string account_remove_device(const std::vector<bj::value>& devices, std::string_view typed_in) {
  const std::string typed(text::trim_white_space(typed_in));
  if (typed.empty()) throw j8::Error("name the computer to remove (see `j8 account devices`)");
  // Folds the ASCII letters A to Z only. "Laptop" matches "LAPTOP", while letters beyond ASCII
  // must be typed as they are.
  auto lower = [](std::string s) {
    for (auto& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  const bj::value* chosen = nullptr;
  for (const auto& d : devices) {
    // A full id ends the search at once, so it works even when some other computer bears that text
    // as its name. It is also the way out of an ambiguous name.
    if (text_of(d, "id") == typed) {
      chosen = &d;
      break;
    }
  }
  if (!chosen) {
    std::vector<const bj::value*> found;
    for (const auto& d : devices) {
      auto n = text_of(d, "name");
      if (n && lower(*n) == lower(typed)) found.push_back(&d);
    }
    // Tried when no name matched, and from four characters on, counted as characters and not
    // bytes. Typing "ab1" is thus not taken as the start of an id, which keeps a short typo from
    // picking a computer.
    if (found.empty() && text::decode_utf8(typed).size() >= 4) {
      for (const auto& d : devices) {
        auto id = text_of(d, "id");
        if (id && id->starts_with(typed)) found.push_back(&d);
      }
    }
    // Two computers with the same name, or two ids with the same start, are not decided by their
    // order in the list; the user has to give the full id.
    if (found.size() > 1) {
      throw j8::Error(fmt::format("\"{}\" matches {} computers; use the full id from `j8 account devices`",
                                  text::escape_untrusted(typed), found.size()));
    }
    if (found.empty()) {
      throw j8::Error(fmt::format("no computer called \"{}\" in your account (see `j8 account devices`)",
                                  text::escape_untrusted(typed)));
    }
    chosen = found.front();
  }
  // Tested on the computer found and not on the typed text, so it holds whether this computer was
  // meant by its name, its id or the start of the id.
  if (is_true(*chosen, "is_self")) throw j8::Error("that is this computer: use `j8 account signout` instead");
  return text_of(*chosen, "id").value_or("");
}

// The entry point of `j8 account`: the variant in `args` picks the subcommand. Status, the
// sign-ins, joining, sign-out and unlock work on the data folder, while the import, the approver,
// the list and the removal go through the running daemon. Failures are not caught here and reach
// the caller as exceptions.
asio::awaitable<void> account_command(AccountArgs args) {
  stdfs::path dir = j8::fs::ensure_data_dir();
  auto& cmd = args.command;
  if (auto* s = std::get_if<cli::account::Status>(&cmd)) {
    co_await status_cmd(dir, s->json);
  } else if (auto* up = std::get_if<cli::account::Signup>(&cmd)) {
    co_await sign_in_cmd(dir, "signup", *up);
  } else if (auto* in = std::get_if<cli::account::Signin>(&cmd)) {
    co_await sign_in_cmd(dir, "signin", *in);
  } else if (auto* j = std::get_if<cli::account::Join>(&cmd)) {
    co_await join_cmd(dir, *j);
  } else if (auto* imp = std::get_if<cli::account::Import>(&cmd)) {
    co_await import_cmd(*imp, false);
  } else if (auto* fix = std::get_if<cli::account::FixEmail>(&cmd)) {
    co_await import_cmd(*fix, true);
  } else if (auto* cloud = std::get_if<cli::account::CloudApprover>(&cmd)) {
    co_await cloud_approver_cmd(*cloud);
  } else if (std::holds_alternative<cli::account::Signout>(cmd)) {
    // sign_out_here may talk to the service and to the key store, both of which block, so it runs
    // through run_blocking like the other local steps.
    auto sign_out = [dir] { return sign_out_here(dir); };
    auto signing_out = async::run_blocking(std::move(sign_out));
    bool was = co_await std::move(signing_out);
    print_out(was ? "Signed out. R8 Aririre is off on this computer. (The account may still list it: remove it from "
                    "your other computer.)\n"
                  : "Not signed in.\n");
  } else if (auto* dev = std::get_if<cli::account::Devices>(&cmd)) {
    co_await devices_cmd(dev->json);
  } else if (auto* rm = std::get_if<cli::account::Remove>(&cmd)) {
    co_await remove_cmd(rm->device);
  } else if (std::holds_alternative<cli::account::Unlock>(cmd)) {
    // Its text is returned and not printed inside, so the output is written here, after the
    // blocking work is over.
    auto unlock_key = [dir] { return unlock_account_key(dir); };
    auto unlocking = async::run_blocking(std::move(unlock_key));
    std::string text = co_await std::move(unlocking);
    print_out(text + "\n");
  }
}

}  // namespace j8::commands
