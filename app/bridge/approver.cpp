/*
 * Sends approve or deny decisions for requests waiting on other machines and manages the Ed25519
 * key this app signs with. approver_decide checks the input and picks one of three ways: through
 * the account connection with a signature from the local daemon, directly with this app's own
 * signature, or directly without one. To approve, each way first fetches the request and asks the
 * person, and posts only after a yes; a denial skips these questions. The key is kept in the
 * keystore and cached in BridgeState under approver_key.mutex, and approver_reset replaces both.
 */
#include "app/bridge/approver.hpp"

#include <ctime>

#include <boost/json/object.hpp>
#include <fmt/core.h>

#include "app/bridge/confirm.hpp"
#include "app/bridge/connect.hpp"
#include "app/bridge/link.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/integrity.hpp"
#include "base/crypto/random.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/client/daemon_client.hpp"
#include "platform/keystore.hpp"

namespace j8::app::bridge {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Never returns, so callers can end a catch block with it. A message "locked" becomes "locked.",
// and the Secret Service sentence follows only for KeystoreUnavailable.
[[noreturn]] void keychain_failure(const std::exception& e) {
  bool unreachable = dynamic_cast<const platform::KeystoreUnavailable*>(&e) != nullptr;
  throw CommandError("keychain", fmt::format("{}.{}", e.what(), unreachable ? " The Secret Service did not answer." : ""));
}

// Writing through a volatile pointer keeps the compiler from dropping stores to memory that is not
// read again; clear() alone would leave the bytes in place.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Capitalizes only an ASCII first letter (97 - 32 = 65 turns "a" into "A"); the first byte of a
// multi-byte character is outside the range and stays as it is.
std::string dialog_request_text(std::string_view text) {
  std::string t = clean_label(text, 200);
  if (!t.empty() && t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 32);
  return t;
}

// Also covers a name of which nothing is left after cleaning, so dialog sentences never have a
// gap.
std::string computer_display_name(const std::optional<std::string>& name) {
  std::string c = name ? clean_label(*name, 48) : std::string();
  return c.empty() ? "that computer" : c;
}

// The fields that request_digest covers. The v2 way uses one copy for the dialog and the
// signature, so both speak of the same request.
struct Pending {
  std::string caller, scope, endpoint, summary;
};

// Takes its texts by value, since a coroutine can be resumed after the caller's temporaries are
// gone.
asio::awaitable<Pending> fetch_pending_request(std::string ip, std::string id) {
  DaemonReq r;
  r.ip = std::move(ip);
  r.method = "GET";
  r.path = "/v1/approvals";
  r.timeout_s = 10;
  auto asking = daemon_request(std::move(r));
  DaemonReply reply = co_await std::move(asking);
  // A reply that is not JSON and a list without this id end in the same not_found.
  auto item = reply.json ? find_approval_item(*reply.json, id) : std::nullopt;
  if (!item)
    throw CommandError("not_found", "that request is no longer waiting on the machine (it may have expired or been decided)");
  co_return Pending{item->caller, item->scope, item->endpoint, item->summary};
}

asio::awaitable<json::value> post_decision(std::string ip, std::string id, json::object body) {
  DaemonReq r;
  r.ip = std::move(ip);
  r.method = "POST";
  // approver_decide has already checked the id, so it adds exactly one path segment here.
  r.path = "/v1/approvals/" + id;
  r.body = std::move(body);
  r.timeout_s = 20;
  auto sending = daemon_request(std::move(r));
  DaemonReply reply = co_await std::move(sending);
  co_return to_json(reply);
}

// Builds the phrase shown with the computer's own sign-in. A summary "Read logs." loses its dot
// because the remember clause may follow. The endpoint stands in for an empty summary, and with
// neither the sentence names only the action and the computer.
std::string v2_presence_reason(const Pending& p, std::string_view computer, bool remember) {
  std::string c = requester_label(p.caller);
  std::string v = scope_action_phrase(p.scope);
  std::string t = without_trailing_dots(clean_label(p.summary.empty() ? p.endpoint : p.summary, 200));
  std::string action = t.empty() ? fmt::format("approve {}'s request to {} on {}", c, v, computer)
                                 : fmt::format("approve {}'s request on {}: {}", c, computer, t);
  if (remember) action += fmt::format(", and from now on allow {} to {} on {} without asking", c, v, computer);
  return presence_reason(action);
}

// The person's own yes in this app before an approval leaves it. The
// caller awaits it at once, so the references outlive it.
asio::awaitable<void> confirm_approval(BridgeState& s, const Decision& d, const Pending& p, const std::string& computer) {
  auto [title, message] = approval_dialog_text(p.caller, p.scope, computer, p.summary.empty() ? p.endpoint : p.summary,
                                               d.remember);
  auto asking = confirm_action(s.app, title, message, "Allow");
  // A "no" leaves as an exception, so a normal return means yes and callers have no result to
  // test.
  if (!co_await std::move(asking)) throw CommandError("cancelled", "not approved");
}

asio::awaitable<json::value> unsigned_path(std::shared_ptr<BridgeState> s, Decision d, json::object body) {
  // A denial is posted straight away, without looking the request up first.
  if (d.decision == "approve") {
    auto fetching = fetch_pending_request(d.ip, d.id);
    Pending p = co_await std::move(fetching);
    auto naming = computer_label(d.ip, true);
    std::string computer = co_await std::move(naming);
    auto asking = confirm_approval(*s, d, p, computer);
    co_await std::move(asking);
  }
  auto sending = post_decision(d.ip, d.id, std::move(body));
  co_return co_await std::move(sending);
}

asio::awaitable<json::value> v2_path(std::shared_ptr<BridgeState> s, Decision d, json::object body) {
  auto fetching = fetch_pending_request(d.ip, d.id);
  Pending p = co_await std::move(fetching);
  // Computed from the copy fetched before the person is asked. If the request changes on the
  // machine while the dialog is open, the signature still covers what was shown.
  std::string digest = client::request_digest(p.caller, p.scope, p.endpoint, p.summary);
  // Keystore access can block, so it runs away from the coroutine's thread; the captured
  // shared_ptr keeps the state alive meanwhile.
  auto loading = async::run_blocking([s] { return load_or_make_approver_key(*s); });
  crypto::Ed25519KeyPair key = co_await std::move(loading);
  // Overwrites this copy of the seed on every way out, including an exception from one of the
  // prompts below. It is declared after key, so it is destroyed while key still exists.
  struct Wipe {
    crypto::Ed25519KeyPair& k;
    ~Wipe() {
      volatile std::uint8_t* b = k.seed.data();
      for (std::size_t i = 0; i < k.seed.size(); ++i) b[i] = 0;
    }
  } wipe_key{key};
  if (d.decision == "approve") {
    auto naming = computer_label(d.ip, false);
    std::string computer = co_await std::move(naming);
    auto asking = confirm_approval(*s, d, p, computer);
    co_await std::move(asking);
    // Asked after the dialog, so nobody has to sign in for a request they have just turned down.
    auto presence = request_presence(s->presence_slot, s->presence, v2_presence_reason(p, computer, d.remember));
    PresenceAnswer a = co_await std::move(presence);
    // A text in the answer means that the sign-in could not be asked for at all. Cancelled and
    // TimedOut are outcomes of a sign-in that was asked for; each of the three ends before
    // anything is signed.
    if (const auto* why = std::get_if<std::string>(&a))
      throw CommandError("unavailable", fmt::format("J8 could not ask for this computer's own sign-in ({}), so nothing was "
                                                    "signed. Approving needs Touch ID, Windows Hello or the account "
                                                    "password on this computer's screen",
                                                    *why));
    if (std::get<PresenceOutcome>(a) == PresenceOutcome::Cancelled)
      throw CommandError("cancelled",
                         "the computer's own sign-in was cancelled or did not match, so nothing was signed");
    if (std::get<PresenceOutcome>(a) == PresenceOutcome::TimedOut)
      throw CommandError("timeout", "nobody confirmed with the computer's own sign-in within 60 s, so nothing was signed");
  }
  // Taken after the prompts, so the time the person spent deciding does not age the signature.
  std::time_t now = std::time(nullptr);
  // std::time reports failure as -1.
  if (now < 0) throw CommandError("error", "second time provided was later than self");
  auto ts = static_cast<std::int64_t>(now);
  // Denials are signed as well; the third argument tells them from approvals, so one cannot pass
  // for the other.
  std::string statement = client::approval_signed_text(d.ip, d.id, d.decision == "approve", d.remember, ts, digest);
  // The same ts that went into the signed text; sending another value would no longer match the
  // signature.
  body["ts"] = ts;
  body["v"] = 2;
  body["sig"] = client::approver_sign(key, statement);
  auto sending = post_decision(d.ip, d.id, std::move(body));
  co_return co_await std::move(sending);
}

asio::awaitable<json::value> connect_path(std::shared_ptr<BridgeState> s, Decision d) {
  // Cuts off the first eight bytes of the target and leaves the device id. approver_decide comes
  // here only when is_connect_target has accepted the target; substr throws on a shorter text.
  std::string device = d.ip.substr(8);
  if (!valid_device_id(device)) throw CommandError("bad_request", "that is not an account computer id");
  // The reported time runs from here to the final answer, so it includes the wait for the person.
  auto started = std::chrono::steady_clock::now();
  auto checking = app_connect_status();
  if (auto problem = co_await std::move(checking)) throw CommandError("unreachable", problem->message);
  auto naming = connect_device_name(device);
  DeviceName names = co_await std::move(naming);
  std::string computer = computer_display_name(names.name);
  // Refused before the list is even requested. A denial with remember set goes on, and the body
  // below sends false for it.
  if (d.decision == "approve" && d.remember)
    throw CommandError("", approve_on_device_text("An approval from another computer answers one request; always-allow "
                                                  "is not set from here.",
                                                  computer));
  auto listing = daemon_dial_request(device, "GET", "/v1/approvals", std::nullopt, 10s);
  JsonAnswer list = co_await std::move(listing);
  auto item = find_approval_item(list.json, d.id);
  if (!item)
    throw CommandError("not_found", "that request is no longer waiting on the machine (it may have expired or been decided)");
  // This and the length check apply to denials too: a request that cannot be shown in full is not
  // decided from here at all.
  if (approval_text_hidden(*item))
    throw CommandError("", approve_on_device_text(
                               computer + " has not let this computer read its requests, so it cannot be signed from here.",
                               computer));
  if (approval_text_too_long(*item))
    throw CommandError("", approve_on_device_text("This request has more text than a confirmation can show in full.",
                                                  computer));
  // A denial gets 20 s for the signature. An approval gets 180 s, since the local daemon may wait
  // for the person to confirm on this computer.
  std::chrono::milliseconds limit = 20s;
  if (d.decision == "approve") {
    // Without this computer's own id, the next check could not tell its requests from those of
    // another one.
    if (!names.self_id) throw CommandError("unreachable", "J8 on this computer did not say which computer it is");
    if (!approval_from_other_device(*item, *names.self_id))
      throw CommandError("", approve_on_device_text("This request was made by this computer or by something that cannot "
                                                    "be shown to be another of your computers.",
                                                    computer));
    // Only the title is used. The message is put together below because it has to hold the detail
    // as well as the summary.
    auto [title, ignored] = approval_dialog_text(item->caller, item->scope, computer, "", false);
    std::string message;
    if (!item->summary.empty()) message = dialog_request_text(item->summary);
    std::string detail = clean_label(item->detail, 300);
    // Shown only when it adds something to the summary. Summary "read logs" with detail "last 10
    // lines" gives "Read logs", "Details: last 10 lines" and the closing sentence, with blank
    // lines between.
    if (text::trim_white_space(item->detail) != text::trim_white_space(item->summary) && !detail.empty())
      message += (message.empty() ? "" : "\n\n") + ("Details: " + detail);
    message += (message.empty() ? "" : "\n\n") + std::string("Only this request is allowed.");
    auto asking = confirm_action(s->app, title, message, "Allow");
    if (!co_await std::move(asking)) throw CommandError("cancelled", "not approved");
    limit = 180s;
  }
  // Path check, probe and request follow the same order as in local_account_request. The page
  // cannot call this route through account_call, whose list does not hold it.
  validate_daemon_path("/v1/account/sign-approval");
  auto probing = probe_daemon_port(kDaemonPort);
  co_await std::move(probing);
  auto signing = local_json_request("POST", local_base_url(kDaemonPort) + "/v1/account/sign-approval", limit,
                                    json::object{{"device", device}, {"approval_id", d.id}, {"decision", d.decision}});
  JsonAnswer signed_answer = co_await std::move(signing);
  // The code is empty because sign_error_text already starts with its own, such as "unreachable:".
  if (signed_answer.status != 200) throw CommandError("", sign_error_text(signed_answer.status, signed_answer.json, computer));
  const json::object* o = signed_answer.json.if_object();
  const json::value* ts = o ? o->if_contains("ts") : nullptr;
  const json::value* sig = o ? o->if_contains("sig") : nullptr;
  // An unsigned value is accepted only up to INT64_MAX, so the cast in the body below cannot
  // change it.
  bool ts_ok = ts && (ts->is_int64() || (ts->is_uint64() && ts->get_uint64() <= std::uint64_t(INT64_MAX)));
  if (!ts_ok || !sig || !sig->is_string())
    throw CommandError("unavailable", "J8 on this computer answered without a signature");
  // o cannot be null here: ts_ok is true only when the answer was an object.
  const json::value* v = o->if_contains("v");
  // The number may be held as signed or unsigned, so both are compared. A missing v counts as an
  // unknown form.
  bool v3 = v && ((v->is_int64() && v->get_int64() == 3) || (v->is_uint64() && v->get_uint64() == 3));
  if (!v3) throw CommandError("unavailable", "J8 on this computer signed in a form this app does not know; update J8");
  // ts and sig go on as the local daemon returned them, with v fixed at the 3 just checked.
  json::object body{{"decision", d.decision},
                    {"remember", false},
                    {"ts", ts->is_int64() ? ts->get_int64() : static_cast<std::int64_t>(ts->get_uint64())},
                    {"v", 3},
                    {"sig", sig->get_string()}};
  auto sending = daemon_dial_request(device, "POST", "/v1/approvals/" + d.id, std::move(body), 20s);
  JsonAnswer answer = co_await std::move(sending);
  DaemonReply reply;
  reply.status = 200;
  reply.json = std::move(answer.json);
  reply.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  co_return to_json(reply);
}

}  // namespace

// Returns title and message. An empty request leaves only the closing sentence, which says whether
// the yes covers one request or later ones too.
std::pair<std::string, std::string> approval_dialog_text(std::string_view caller, std::string_view scope,
                                                         std::string_view computer, std::string_view request,
                                                         bool remember) {
  std::string c = requester_label(caller);
  std::string v = scope_action_phrase(scope);
  std::string title = fmt::format("Allow {} to {} on {}?", c, v, computer);
  std::string closing = remember ? fmt::format("From now on, {} can {} on {} without asking.", c, v, computer)
                                 : std::string("Only this request is allowed.");
  std::string t = dialog_request_text(request);
  return {title, t.empty() ? closing : t + "\n\n" + closing};
}

// ---- the key ----

crypto::Ed25519KeyPair load_or_make_approver_key(BridgeState& s) {
  // Held through reading and writing the keystore. Otherwise two first callers could each find no
  // key and make different ones.
  std::lock_guard lock(s.approver_key.mutex);
  // Returns a copy, seed included; v2_path and approver_info overwrite theirs when done.
  if (s.approver_key.key) return *s.approver_key.key;
  if (!s.keystore) throw CommandError("keychain", "no keystore.");
  std::optional<std::string> stored;
  try {
    // Only an empty result leads to a new key. A failed read throws, so a keystore that is merely
    // out of reach does not get its key replaced.
    stored = s.keystore->read(kKeystoreService, kApproverSeedUser);
  } catch (const std::exception& e) {
    keychain_failure(e);
  }
  crypto::Ed25519Seed seed{};
  if (stored) {
    auto bytes = crypto::base64_decode(text::trim_white_space(*stored));
    wipe(*stored);
    // A damaged entry is reported, not replaced: a new key would be unknown to every machine that
    // trusts the old one.
    if (!bytes) throw CommandError("keychain", "stored approver key is corrupt");
    // The copy below goes into a fixed-size array, so the length has to match exactly.
    if (bytes->size() != seed.size()) throw CommandError("keychain", "stored approver key has the wrong length");
    std::copy(bytes->begin(), bytes->end(), seed.begin());
    std::fill(bytes->begin(), bytes->end(), 0);
  } else {
    crypto::random_bytes(seed);
    std::string text = crypto::base64_encode(crypto::ByteView(seed.data(), seed.size()));
    try {
      // Stored before it is cached. If writing fails, nothing stays in the cache and no key is
      // handed out that would be lost at the next start.
      s.keystore->write(kKeystoreService, kApproverSeedUser, text);
    } catch (const std::exception& e) {
      wipe(text);
      keychain_failure(e);
    }
    wipe(text);
  }
  s.approver_key.key = crypto::ed25519_from_seed(seed);
  std::fill(seed.begin(), seed.end(), 0);
  return *s.approver_key.key;
}

// Asking for the public key makes and stores one when there is none yet.
json::value approver_info(BridgeState& s) {
  crypto::Ed25519KeyPair key = load_or_make_approver_key(s);
  crypto::ByteView pub(key.public_key.data(), key.public_key.size());
  json::object out{{"pubkey", crypto::base64_encode(pub)}, {"fingerprint", crypto::key_fingerprint(pub)}};
  // Clears only this local copy; the cached key keeps its seed for later signatures.
  std::fill(key.seed.begin(), key.seed.end(), 0);
  return out;
}

asio::awaitable<json::value> approver_reset(std::shared_ptr<BridgeState> s) {
  auto asking = confirm_action(s->app, "Make a new approver key?",
                               "The current key is thrown away. Every machine that trusts it has to register the new "
                               "one again before you can approve from here.",
                               "Make a new key");
  if (!co_await std::move(asking)) throw CommandError("cancelled", "the key was kept");
  auto resetting = async::run_blocking([s] {
    if (!s->keystore) throw CommandError("keychain", "no keystore.");
    try {
      // The stored key goes first. If removing it fails, the exception leaves the cached key
      // untouched and the old one stays in use.
      s->keystore->remove(kKeystoreService, kApproverSeedUser);
    } catch (const std::exception& e) {
      keychain_failure(e);
    }
    {
      // The block ends the lock before approver_info, which takes the same mutex again through
      // load_or_make_approver_key.
      std::lock_guard lock(s->approver_key.mutex);
      // Overwritten before the reset, which by itself would leave the seed bytes in memory.
      if (s->approver_key.key) std::fill(s->approver_key.key->seed.begin(), s->approver_key.key->seed.end(), 0);
      s->approver_key.key.reset();
    }
    // Store and cache are both empty by now, so this makes the new key and returns its public half
    // and fingerprint.
    return approver_info(*s);
  });
  co_return co_await std::move(resetting);
}

// ---- decisions ----

asio::awaitable<json::value> approver_decide(std::shared_ptr<BridgeState> s, Decision d) {
  // Only these two exact words pass, so later code can take whatever is not "approve" as a denial.
  if (d.decision != "approve" && d.decision != "deny")
    throw CommandError("bad_request", "decision must be approve or deny");
  // The id becomes part of request paths on all three ways, so it is checked before they part.
  if (!valid_device_id(d.id)) throw CommandError("bad_request", "bad approval id");
  // The base for both direct ways; v2_path adds ts, v and sig to it, while connect_path builds its
  // own.
  json::object body{{"decision", d.decision}, {"remember", d.remember}};
  // Tested before signed_, which therefore has no effect on an account computer.
  if (is_connect_target(d.ip)) {
    auto deciding = connect_path(s, std::move(d));
    co_return co_await std::move(deciding);
  }
  if (d.signed_) {
    // The signed text contains the address, so an IPv6 target is refused before any prompt
    // appears.
    TailnetTarget t = parse_tailnet_ip(d.ip);
    if (t.v6) throw CommandError("unsupported", "approvals are signed for a machine's IPv4 tailnet address");
    auto deciding = v2_path(s, std::move(d), std::move(body));
    co_return co_await std::move(deciding);
  }
  auto deciding = unsigned_path(s, std::move(d), std::move(body));
  co_return co_await std::move(deciding);
}

}  // namespace j8::app::bridge
