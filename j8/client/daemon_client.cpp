/*
 * Sends HTTP requests to one j8 daemon, reached at its tailnet address, over loopback or through
 * the dial endpoint on this machine. The named operations build a path and, where needed, a JSON
 * body, and go through get_json, send_json or del into exchange, which returns the parsed answer.
 * A status outside 200-299 leaves exchange as an ApiFailure, a transport error as the sentence
 * explain_error picks, and an unparsable answer as a plain j8::Error. A signed decision first
 * reads the pending approvals, because its signature covers the request as the daemon lists it.
 */
#include "j8/client/daemon_client.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <fmt/core.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/client/approval_notice.hpp"
#include "j8/client/approval_wait.hpp"
#include "j8/client/http.hpp"
#include "j8/client/identity_proof.hpp"
#include "j8/client/machine_config.hpp"
#include "j8/client/peer_book.hpp"
#include "j8/client/routing.hpp"
#include "j8/client/terminal_agent.hpp"
#include "platform/loopback_gate.hpp"
#include "platform/machine_kind.hpp"
#include "platform/tailscale.hpp"

namespace j8::client {

namespace json = boost::json;

namespace {

// The two fields api_failure_of takes from a refusal's JSON body. An empty error means that the
// body gave no code.
struct ErrorBody {
  std::string error;
  std::string message;
};

// ASCII letters and digits only. Each encoder adds its own punctuation, because form values and
// dial segments keep different characters.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Two upper-case digits with zero padding, so byte 0x0A becomes %0A.
void append_pct(std::string& out, unsigned char c) { out += fmt::format("%{:02X}", c); }

}  // namespace
}  // namespace j8::client

template <>
struct j8::json::Record<j8::client::ErrorBody> {
  using T = j8::client::ErrorBody;
  static constexpr std::string_view name = "ErrorBody";
  static constexpr auto members =
      std::make_tuple(field("error", &T::error, defaulted), field("message", &T::message, defaulted));
};

namespace j8::client {

// The base class is initialised before the members, so the text is formatted while the strings
// still hold their values; only then are they moved.
ApiFailure::ApiFailure(std::string url, std::string code, std::string message, std::optional<json::value> extra,
                       unsigned status)
    : j8::Error(fmt::format("{} refused ({}): {} (HTTP {})", url, code, message, status)),
      url_(std::move(url)),
      code_(std::move(code)),
      message_(std::move(message)),
      extra_(std::move(extra)),
      status_(status) {}

std::string ApiFailure::diagnostic() const {
  return fmt::format("ApiFailure {{ status: {}, code: {}, message: {}, extra: {} }}", status_, text::debug_quoted(code_),
                     text::debug_quoted(message_), extra_ ? j8::json::write_compact(*extra_) : std::string("None"));
}

// Turns whatever the daemon sent into a failure, even when it is not JSON. {"error":"denied"}
// gives denied as both code and message, while the plain text Bad gateway gives the code
// http_error with that text as the message.
ApiFailure api_failure_of(std::string url, unsigned status, std::string_view raw) {
  std::string body = text::to_valid_utf8(raw);
  std::string code, message;
  try {
    auto b = j8::json::from_json<ErrorBody>(body);
    code = std::move(b.error);
    message = std::move(b.message);
  } catch (const std::exception&) {
    code.clear();
  }
  if (code.empty()) {
    code = "http_error";
    message = std::string(text::trim_white_space(body));
  } else if (message.empty()) {
    message = code;
  }
  // Keeps the whole parsed body, so that a caller can read fields other than error and message. It
  // stays unset when the body is not JSON.
  std::optional<json::value> extra;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec) extra = std::move(v);
  return ApiFailure(std::move(url), std::move(code), std::move(message), std::move(extra), status);
}

// Works byte by byte, so a character outside ASCII gives one %XX for each of its UTF-8 bytes: "a
// é" becomes a+%C3%A9.
std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (is_unreserved(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else append_pct(out, c);
  }
  return out;
}

// Keeps the order of the pairs and any repeated keys. Testing out for the separator works even
// after a pair with an empty key, since that pair has still written its "=".
std::string form_query(const Query& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += form_encode(k);
    out += '=';
    out += form_encode(v);
  }
  return out;
}

// Unlike form_encode, this encodes the dot and writes a blank as %20, because "+" does not mean a
// blank in a path. The id a/.. becomes a%2F%2E%2E.
std::string dial_segment(std::string_view device_id) {
  std::string out;
  for (unsigned char c : device_id) {
    if (is_unreserved(c) || c == '-' || c == '_') out += static_cast<char>(c);
    else append_pct(out, c);
  }
  return out;
}

std::uint16_t daemon_port() {
  const char* v = std::getenv("J8_DAEMON_PORT");
  if (!v) return 7313;
  std::string_view s = v;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return 7313;
  // Any number of digits: leading zeros are part of a decimal number.
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 7313;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Tested after every digit so that n cannot overflow: it is at most 65535 before a step and so
    // at most 655359 after it, however long the text is.
    if (n > 65535) return 7313;
  }
  if (n < 1 || n > 65535) return 7313;
  return static_cast<std::uint16_t>(n);
}

// A host name My PC.lan gives my-pc: the cut at the dot comes first, then each character that is
// not allowed becomes one dash.
std::string local_node_name() {
  char buf[256] = {};
  std::string host;
  // One byte less than the buffer is offered, so the zeroed last byte still ends the text if a
  // long name is cut without a terminator. A failed call leaves host empty, which ends in
  // this-machine.
  if (::gethostname(buf, sizeof buf - 1) == 0) host = buf;
  std::string_view h = text::trim_white_space(host);
  h = h.substr(0, h.find('.'));
  std::string out;
  for (std::size_t i = 0; i < h.size();) {
    unsigned char c = static_cast<unsigned char>(h[i]);
    if (c < 0x80) {
      char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      bool ok = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_';
      out += ok ? l : '-';
      ++i;
    } else {
      // This call moves i past the whole character; nothing else in this branch advances the loop.
      text::decode_utf8_at(h, i);  // one "-" per character
      out += '-';
    }
  }
  auto b = out.find_first_not_of('-');
  if (b == std::string::npos) return "this-machine";
  return out.substr(b, out.find_last_not_of('-') - b + 1);
}

// The variable can only switch the mode on. With J8_CONNECT_ONLY=0 the configuration is still read
// and may answer true.
bool connect_only_configured() {
  if (const char* v = std::getenv("J8_CONNECT_ONLY")) {
    std::string s(text::trim_white_space(v));
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (s == "1" || s == "on" || s == "yes" || s == "true") return true;
  }
  return MachineConfig::load().connect_only;
}

// ---- targets ----

DaemonClient DaemonClient::local_target() { return DaemonClient{local_node_name(), ViaLocal{}, "127.0.0.1", daemon_port()}; }

DaemonClient DaemonClient::tailnet(std::string name, std::string ip, std::uint16_t port) {
  return DaemonClient{std::move(name), ViaTailnet{}, std::move(ip), port};
}

// Starts with the loopback target and replaces it only when Tailscale reports a self node with an
// IPv4 address. Every other outcome, an exception from the status query included, keeps loopback
// and fills reason.
boost::asio::awaitable<DaemonClient> DaemonClient::local() {
  DaemonClient c = local_target();
  if (!connect_only_configured()) {
    std::string reason;
    try {
      device_records::Status s = co_await platform::tailscale_status();
      if (!s.Self) {
        reason = "Tailscale reports no self node (is it running?)";
      } else if (auto ip = s.Self->ipv4()) {
        c = tailnet(s.Self->short_name(), *ip, daemon_port());
      } else {
        reason = "this machine has no tailnet IPv4 address";
      }
    } catch (const std::exception& e) {
      reason = error_chain(e);
    }
    // An empty reason means either that a tailnet address was found or that connect-only mode
    // skipped the query; neither needs a log line.
    if (!reason.empty())
      J8_LOG_DEBUG("j8::client", "no tailnet address for this machine ({}); using the loopback address of a Connect-only daemon",
                   reason);
  }
  co_await c.prove_identity();
  co_return c;
}

boost::asio::awaitable<DaemonClient> DaemonClient::connect(std::optional<std::string> device) {
  if (device) co_return co_await for_device(*device);
  co_return co_await local();
}

boost::asio::awaitable<void> DaemonClient::prove_identity() const {
  co_await prove_identity_to_port(port);
}

std::string DaemonClient::url(std::string_view path) const {
  if (auto* d = std::get_if<ViaDial>(&via))
    return fmt::format("http://{}:{}/v1/connect/dial/{}{}", ip, port, dial_segment(d->device_id), path);
  return fmt::format("http://{}:{}{}", ip, port, path);
}

// Returns the first sentence that fits, so the order of the tests matters. A time-out skips the
// gate and dial cases, because the request may only be waiting for a person's approval, and the
// time-out sentence says so. The dial case must come before the general connect case, which would
// send the user to look for a daemon on the other device instead of the endpoint here.
TransportFailure DaemonClient::explain_error(const TransportError& e) const {
  const bool timeout = e.kind() == TransportKind::timeout;
  // The gate refused the program listening on the port: its words say why.
  if (!is_tailnet() && !timeout) {
    if (auto note = platform::loopback_gate_note(port)) return TransportFailure(*note, e.kind(), true);
  }
  if (is_dial() && !timeout)
    return TransportFailure(fmt::format("cannot reach {} through R8 Aririre: this machine's dial endpoint (127.0.0.1:{}) did not "
                                 "answer: {}. Is `j8 daemon` running here and R8 Aririre on (see `j8 connect`)?",
                                 name, port, e.what()), e.kind());
  if (e.kind() == TransportKind::connect)
    return TransportFailure(fmt::format("cannot reach j8 daemon on {} ({}:{}): {}. Is `j8 daemon` running there, and does the "
                                 "tailnet allow this connection?",
                                 name, ip, port, e.what()), e.kind());
  if (timeout)
    return TransportFailure(fmt::format("request to {} timed out (it may be waiting for a person to approve it on that machine).", name), e.kind());
  return TransportFailure(fmt::format("request to {} failed: {}", name, e.what()), e.kind());
}

namespace {

// Shared by all requests. Its arguments are taken by value, because a coroutine may be suspended
// long after the caller's temporaries are gone; c is a reference, so the client must outlive the
// awaited call.
boost::asio::awaitable<json::value> exchange(const DaemonClient& c, std::string method, std::string path,
                                             std::optional<std::string> body, Limit limit) {
  HttpRequest r;
  r.method = std::move(method);
  r.ip = c.ip;
  r.port = c.port;
  std::string full = c.url(path);
  r.target = full.substr(full.find('/', 7));
  r.json_body = std::move(body);
  r.limit = limit;
  // Dial targets go through the gate as well as local ones, since the dial endpoint is on this
  // machine too.
  if (!c.is_tailnet()) via_loopback_gate(r);
  // A change may need the person's password: polkit asks in this terminal.
  if (r.method != "GET" && !c.is_dial()) co_await start_terminal_agent();
  // Stays alive until this coroutine ends, so it spans the whole wait for the answer, whether that
  // brings a result or an exception.
  ApprovalWatch watch(co_await boost::asio::this_coro::executor, c, path);
  HttpAnswer a;
  try {
    a = co_await http_exchange(std::move(r));
  } catch (const TransportError& e) {
    // The gate closes the connection of a target it cannot reach: for the
    // person that is a daemon that is not running.
    if (!c.is_tailnet() && e.kind() != TransportKind::timeout) {
      if (auto why = platform::loopback_gate_unreachable(c.port)) {
        // Recast as a connect failure, so that a local target without a gate note gets the
        // sentence asking whether the daemon is running. The gate's reason takes the place of the
        // bare connection error.
        throw c.explain_error(TransportError(TransportKind::connect, e.url(),
                                             fmt::format("error sending request for url ({}): {}", e.url(), *why),
                                             *why));
      }
    }
    throw c.explain_error(e);
  }
  // The status is tested before the body is parsed, so a refusal in plain text becomes an
  // ApiFailure and not a decoding error.
  if (a.status < 200 || a.status > 299) throw api_failure_of(full, a.status, a.body);
  boost::system::error_code ec;
  json::value v = json::parse(a.body, ec);
  // A success must carry JSON; an empty body fails here too.
  if (ec) throw j8::Error(fmt::format("error decoding response body: {}", ec.message()));
  co_return v;
}

}  // namespace

// Only the query is encoded here. The path is sent as given, so a caller that puts an id into it
// must encode the id first, as decide_approval does.
boost::asio::awaitable<json::value> DaemonClient::get_json(std::string path, Query query, Limit limit) const {
  if (!query.empty()) path += "?" + form_query(query);
  co_return co_await exchange(*this, std::string("GET"), std::move(path), std::nullopt, limit);
}

boost::asio::awaitable<json::value> DaemonClient::send_json(std::string method, std::string path, json::value body,
                                                            Limit limit) const {
  co_return co_await exchange(*this, std::move(method), std::move(path), j8::json::write_compact(body), limit);
}

boost::asio::awaitable<json::value> DaemonClient::del(std::string path, Limit limit) const {
  co_return co_await exchange(*this, std::string("DELETE"), std::move(path), std::nullopt, limit);
}

// Callers print this before they send, because the request may then block until the person has
// answered.
void DaemonClient::note_local_prompt(std::string_view note) const {
  if (is_dial()) return;
  // Linux has no foreground-right hand-over: the daemon's prompt (polkit)
  // comes up by itself.
  if (::isatty(STDERR_FILENO)) {
    std::string line = fmt::format("{}: confirm it on {}'s screen ({}). Waiting...\n", note, name,
                                   platform::sign_in_choices(platform::kThisMachine, "the account password"));
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

// ---- named operations ----

boost::asio::awaitable<json::value> DaemonClient::info() const {
  json::value v = co_await get_json(std::string("/v1/info"), Query{}, kInfoLimit);
  // Reached only after a good answer, so a failed request remembers nothing.
  remember_peer(name, v);
  co_return v;
}

// Engaging prints no note and has 15 s to finish. Releasing may wait for a person at the machine,
// so it prints the note and gets 150 s.
boost::asio::awaitable<json::value> DaemonClient::set_kill_switch(bool engaged) const {
  if (!engaged) note_local_prompt("releasing the kill switch");
  json::object body;
  body["engaged"] = engaged;
  co_return co_await send_json(std::string("POST"), std::string("/v1/kill"), std::move(body),
                               engaged ? kShortLimit : kConfirmLimit);
}

boost::asio::awaitable<json::value> DaemonClient::set_policy(json::value policy) const {
  note_local_prompt("changing the access policy");
  co_return co_await send_json(std::string("PUT"), std::string("/v1/policy"), std::move(policy), kConfirmLimit);
}

// Only an approval prints the note; a denial has the same 150 s limit.
boost::asio::awaitable<json::value> DaemonClient::decide_approval(std::string id, bool approve, bool remember) const {
  json::object body{{"decision", approve ? "approve" : "deny"}, {"remember", remember}};
  if (approve) note_local_prompt("approving this request");
  co_return co_await send_json(std::string("POST"), std::string("/v1/approvals/") + form_encode(id), std::move(body), kConfirmLimit);
}

// Whoever checks the signature must join the same four fields in this order with single line feeds
// and none at the end, or the digests differ. The result is 64 hex digits.
std::string request_digest(std::string_view caller, std::string_view scope, std::string_view endpoint,
                           std::string_view summary) {
  std::string lines = fmt::format("{}\n{}\n{}\n{}", caller, scope, endpoint, summary);
  return crypto::hex_encode(crypto::sha256(crypto::as_bytes(lines)));
}

std::string approval_signed_text(std::string_view ip, std::string_view id, bool approve, bool remember,
                                 std::int64_t ts, std::string_view digest) {
  return fmt::format("j8-approval-v2|{}|{}|{}|{}|{}|{}", ip, id, approve ? "approve" : "deny",
                     remember ? "true" : "false", ts, digest);
}

std::string approver_sign(const crypto::Ed25519KeyPair& key, std::string_view text) {
  auto sig = crypto::ed25519_sign(key, crypto::as_bytes(text));
  return crypto::base64_encode(sig);
}

crypto::Ed25519KeyPair sign_with_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read first, before another call can change it.
    std::error_code ec(errno, std::generic_category());
    try {
      // Thrown and caught at once, so that throw_with_context runs inside a handler and has a
      // current exception to which it can add the path.
      throw j8::Error(os_error_text(ec));
    } catch (...) {
      throw_with_context("reading " + path);
    }
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string textv = ss.str();
  auto bytes = crypto::base64_decode(text::trim_white_space(textv));
  if (!bytes) throw j8::Error("key file is not base64");
  // The copy below writes every decoded byte into the fixed-size seed, so the length has to be
  // right before it.
  if (bytes->size() != crypto::kEd25519SeedLen) throw j8::Error("key file must hold a 32-byte seed");
  crypto::Ed25519Seed seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return crypto::ed25519_from_seed(seed);
}

// What the daemon shows in place of a request's summary and detail to a
// caller that may not read them.
constexpr std::string_view kRedactedApproval =
    "(only this machine and its registered approvers can read what is being asked)";

boost::asio::awaitable<json::value> DaemonClient::decide_approval_signed(std::string id, bool approve, bool remember,
                                                                         crypto::Ed25519KeyPair key) const {
  json::value list = co_await get_json(std::string("/v1/approvals"), Query{}, kShortLimit);
  // Points into list, which must therefore stay alive and unchanged until the last member has been
  // read.
  const json::object* found = nullptr;
  if (auto* arr = list.if_array()) {
    for (const auto& el : *arr) {
      auto* o = el.if_object();
      if (!o) continue;
      auto* idv = o->if_contains("id");
      if (idv && idv->is_string() && idv->get_string() == id) {
        found = o;
        break;
      }
    }
  }
  if (!found) throw j8::Error(fmt::format("no pending approval {} on {}", text::debug_quoted(id), name));
  // A missing member or one that is not a string counts as empty text, so the digest is then taken
  // over an empty field and no error is raised here.
  auto member = [&](std::string_view k) -> std::string {
    auto* v = found->if_contains(k);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  // The signature binds what was asked. A device that is shown only the
  // redacted entry cannot bind it; say so rather than send a signature the
  // device must refuse as not matching.
  if (member("summary") == kRedactedApproval) {
    throw j8::Error(fmt::format(
        "{} does not show this device what approval {} asks (only that machine and its registered approvers, a "
        "joined computer or an account device whose approver key is registered there, can read it), and a signed "
        "decision must be bound to what was asked; decide it on {} itself",
        name, text::debug_quoted(id), name));
  }
  std::string digest = request_digest(member("caller"), member("scope"), member("endpoint"), member("summary"));
  // Read once and used in both the signed text and the body. Two readings could differ by a
  // second, and the signature would not match the ts sent with it.
  std::int64_t ts = static_cast<std::int64_t>(std::time(nullptr));
  std::string sig = approver_sign(key, approval_signed_text(ip, id, approve, remember, ts, digest));
  json::object body{{"decision", approve ? "approve" : "deny"}, {"remember", remember}, {"ts", ts}, {"sig", sig}, {"v", 2}};
  co_return co_await send_json(std::string("POST"), std::string("/v1/approvals/") + form_encode(id), std::move(body), kShortLimit);
}

boost::asio::awaitable<json::value> DaemonClient::cancel_join(std::string id) const {
  co_return co_await del(std::string("/v1/joins/") + form_encode(id), kShortLimit);
}

// With a wait of 150 s, a time limit of 60 gives 150 + 90 = 240 s, and 5000 is cut to 3600 and
// gives 3780 s. The cut comes before the 30 is added, so a huge value cannot overflow.
Limit run_limit(std::optional<std::uint64_t> timeout_s) {
  std::chrono::seconds margin = timeout_s ? std::chrono::seconds(std::min<std::uint64_t>(*timeout_s, 3600) + 30)
                                          : std::chrono::seconds(90);
  return client_approval_wait() + margin;
}

boost::asio::awaitable<json::value> DaemonClient::run(std::string cmd, std::vector<std::string> args,
                                                      std::optional<std::string> cwd,
                                                      std::optional<std::uint64_t> timeout_s,
                                                      std::map<std::string, std::string> env) const {
  json::object body;
  body["cmd"] = cmd;
  json::array a;
  for (auto& s : args) a.emplace_back(s);
  body["args"] = std::move(a);
  // cwd, timeout_s and env are left out of the body when not given, while args is sent even when
  // empty. timeout_s goes out uncut; the cap of 3600 in run_limit affects only this client's own
  // wait.
  if (cwd) body["cwd"] = *cwd;
  if (timeout_s) body["timeout_s"] = *timeout_s;
  if (!env.empty()) {
    json::object e;
    for (auto& [k, v] : env) e[k] = v;
    body["env"] = std::move(e);
  }
  co_return co_await send_json(std::string("POST"), std::string("/v1/run"), std::move(body), run_limit(timeout_s));
}

}  // namespace j8::client
