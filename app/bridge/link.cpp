/*
 * Carries requests to a daemon: on this computer, on a tailnet address, or on an account computer
 * through the local dial port. A target is parsed into a base URL, the URL into a Route, and
 * raw_for puts the route into the request that send_routed sends, on a pooled connection where a
 * repeat does no harm. Transport errors are turned into CommandErrors, with the loopback gate's
 * explanation first. Process-wide state remembers where the local daemon was found and when the
 * account link was last seen working; its locks are not held across a co_await.
 */
#include "app/bridge/link.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <fmt/core.h>

#include "base/async/time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "j8/client/http.hpp"
#include "j8/client/routing.hpp"
#include "platform/loopback_gate.hpp"
#include "platform/tailscale.hpp"

// Describes DaemonReq to the JSON reader. It has to stand before read_daemon_req, whose from_value
// call uses this specialization. `defaulted` lets the page leave out "binary".
template <>
struct j8::json::Record<j8::app::bridge::DaemonReq> {
  using T = j8::app::bridge::DaemonReq;
  static constexpr std::string_view name = "DaemonReq";
  static constexpr auto members =
      std::make_tuple(field("ip", &T::ip), field("method", &T::method), field("path", &T::path),
                      field("body", &T::body), field("raw", &T::raw), field("timeout_s", &T::timeout_s),
                      field("binary", &T::binary, defaulted));
};

namespace j8::app::bridge {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Separate from the limit of the whole request: with a limit of 600 s, a machine that does not
// accept the connection still fails after 2 s.
constexpr auto kConnectLimit = 2000ms;
constexpr auto kProbeLimit = 300ms;
constexpr auto kStatusLimit = 3000ms;
constexpr auto kGoodCheckFor = std::chrono::seconds(15);

[[noreturn]] void fail(std::string kind, std::string message) {
  throw CommandError(std::move(kind), std::move(message));
}

// The process-wide checks of the link, each under its own lock.
struct LinkState {
  std::mutex host_mutex;
  // Empty means 127.0.0.1. probe_daemon_port sets it when loopback does not answer but this
  // computer has a tailnet address.
  std::optional<std::string> local_host;
  std::mutex check_mutex;
  // Holds successes and nothing else; a failed check clears it, so the next call asks again.
  std::optional<std::chrono::steady_clock::time_point> last_good;
};
LinkState& state() {
  static LinkState s;
  return s;
}

// Returns a copy, so callers can build a URL without holding the lock.
std::optional<std::string> stored_host() {
  std::lock_guard lock(state().host_mutex);
  return state().local_host;
}

}  // namespace

std::uint16_t dial_port() { return client::dial_port(); }

bool is_connect_target(std::string_view target) { return target.size() > 7 && target.starts_with("connect:"); }

// Accepts an address and no host name, and returns the parsed address in its normal spelling, so
// the URL is built from that and not from the caller's text.
TailnetTarget parse_tailnet_ip(std::string_view text) {
  boost::system::error_code ec;
  std::string s(text);
  // A zone ("%eth0") is no part of a tailnet address as the app takes it.
  auto addr = s.find('%') == std::string::npos ? asio::ip::make_address(s, ec) : asio::ip::address();
  if (s.find('%') != std::string::npos) ec = asio::error::invalid_argument;
  if (ec) fail("bad_request", fmt::format("'{}' is not an IP address", text));
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    if (b[0] == 100 && (b[1] & 0xC0) == 0x40) return TailnetTarget{addr.to_string(), false};
  } else {
    auto b = addr.to_v6().to_bytes();
    static constexpr unsigned char prefix[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    if (std::equal(prefix, prefix + 6, b.begin())) return TailnetTarget{addr.to_string(), true};
  }
  fail("bad_request", fmt::format("{} is not a tailnet address", text));
}

// Tries the two fixed forms first; whatever is left must be a tailnet address, so a host name
// fails as bad_request.
Target parse_target(std::string_view text) {
  if (text == "local") return LocalTarget{};
  if (is_connect_target(text)) {
    std::string_view id = text.substr(8);
    if (!valid_device_id(id)) fail("bad_request", "that is not an account computer id");
    return ConnectTarget{std::string(id)};
  }
  return parse_tailnet_ip(text);
}

// The path is appended to a base URL that, for an account computer, already ends in
// /v1/connect/dial/ and its id; a ".." could climb out of that prefix. The test is deliberately
// plain: "/v1/a..b" is refused too.
void validate_daemon_path(std::string_view path) {
  // Lower case makes one search find both "%2e" and "%2E".
  std::string lower = text::ascii_lowercase(path);
  bool ok = path.size() >= 4 && path.starts_with("/v1/") && path.find("://") == std::string_view::npos &&
            path.find("..") == std::string_view::npos && path.find('\n') == std::string_view::npos &&
            lower.find("%2e") == std::string::npos && lower.find("%00") == std::string::npos &&
            path.find('\\') == std::string_view::npos;
  if (!ok) fail("bad_request", fmt::format("invalid daemon path '{}'", path));
}

std::string local_base_url(std::uint16_t port) {
  auto host = stored_host();
  if (!host) return fmt::format("http://127.0.0.1:{}", port);
  // An IPv6 address has colons of its own and needs brackets to keep the port apart.
  if (host->find(':') != std::string::npos) return fmt::format("http://[{}]:{}", *host, port);
  return fmt::format("http://{}:{}", *host, port);
}

std::string daemon_base_url(std::string_view target) {
  Target t = parse_target(target);
  if (std::holds_alternative<LocalTarget>(t)) return local_base_url(kDaemonPort);
  // The local daemon relays here: the request's own path follows the id, so "/v1/policy" for an id
  // X goes out as "/v1/connect/dial/X/v1/policy".
  if (auto* c = std::get_if<ConnectTarget>(&t))
    return fmt::format("http://127.0.0.1:{}/v1/connect/dial/{}", dial_port(), c->device_id);
  const auto& n = std::get<TailnetTarget>(t);
  return n.v6 ? fmt::format("http://[{}]:{}", n.address, kDaemonPort)
              : fmt::format("http://{}:{}", n.address, kDaemonPort);
}

DaemonReq read_daemon_req(const json::value& v) {
  try {
    return j8::json::from_value<DaemonReq>(v);
  } catch (const std::exception& e) {
    fail("bad_request", e.what());
  }
}

// daemon_request fills one of json, text and b64, and the others become null. A body that is the
// JSON word null therefore shows three nulls.
json::value to_json(const DaemonReply& r) {
  json::object o;
  o["status"] = r.status;
  o["headers"] = r.headers;
  o["json"] = r.json ? *r.json : json::value(nullptr);
  o["text"] = r.text ? json::value(*r.text) : json::value(nullptr);
  o["b64"] = r.b64 ? json::value(*r.b64) : json::value(nullptr);
  o["ms"] = r.ms;
  return o;
}

// ---- routes and the gate ----

Route route_of(std::string_view url) {
  // Always throws; its return type exists so that the checks below can write `return bad()`.
  auto bad = [&]() -> Route { fail("unreachable", fmt::format("builder error for url ({})", url)); };
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return bad();
  std::string_view rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Route r;
  // A URL without a slash after the port asks for "/".
  r.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    // Needs a colon and at least one more character after the bracket. In "[::1]:80" the bracket
    // closes at index 4, so the host is the 3 characters from index 1 and the port starts at index
    // 6.
    if (close == std::string_view::npos || authority.substr(close + 1).size() < 2 || authority[close + 1] != ':')
      return bad();
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  unsigned n = 0;
  // Five digits at most keep `n` at 99999 or below, so the sum cannot overflow; "70000" passes
  // here and is refused by the range check after the loop.
  if (port.empty() || port.size() > 5) return bad();
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n == 0 || n > 65535) return bad();
  // Keeps brackets and port, as the Host header needs them; `ip` has neither.
  r.host = std::string(authority);
  r.ip = std::string(host);
  r.port = static_cast<std::uint16_t>(n);
  // This computer's daemon: each connection is made and checked as the
  // loopback gate checks those it relays, then used directly, so no gate
  // need run.
  if (r.ip == "127.0.0.1") r.gated = r.port;
  return r;
}

std::optional<CommandError> gate_refusal(const Route& route) {
  if (!route.gated) return std::nullopt;
  if (auto note = platform::loopback_gate_note(*route.gated)) return CommandError("j8d_down", *note);
  return std::nullopt;
}

bool gate_found_nothing(const Route& route) {
  return route.gated && platform::loopback_gate_unreachable(*route.gated).has_value();
}

namespace {

// Completes a request with all that depends on the route and keeps the headers the caller set. It
// overwrites `target`, which until then may hold just the daemon's path without the dial prefix.
// The connect function copies the port because it can be called after this function has returned.
client::RawRequest raw_for(const Route& route, client::RawRequest r) {
  r.ip = route.ip;
  r.port = route.port;
  r.target = route.target;
  r.headers.emplace_back("host", route.host);
  r.headers.emplace_back("user-agent", std::string(kUserAgent));
  r.connect_limit = kConnectLimit;
  // The relay would cost a copy and a wake-up of its thread each way.
  if (route.gated) r.connect = [target = *route.gated] { return platform::connect_checked(target); };
  return r;
}

}  // namespace

// Idle kept-alive connections by address, for requests that may be sent
// again (a connection the daemon closed meanwhile is replaced and the
// request repeated): a new connection, through the gate, costs more than
// the request itself.
class LinkClient {
 public:
  static constexpr std::size_t kIdlePerAddress = 8;
  // Hands out the connection returned last, or an empty one that has yet to connect. The
  // connection leaves the list, so no two requests share it.
  client::HttpConnection take(const Route& route) {
    std::lock_guard lock(mutex_);
    auto& idle = idle_[key(route)];
    if (idle.empty()) return {};
    client::HttpConnection c = std::move(idle.back());
    idle.pop_back();
    return c;
  }
  // `gone` is declared before the lock and so destroyed after it: the connections close once the
  // mutex is free. Those in use by a request are not in the lists and are not touched.
  void clear() {
    std::map<std::string, std::vector<client::HttpConnection>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(idle_);
  }
  void give_back(const Route& route, client::HttpConnection c) {
    std::lock_guard lock(mutex_);
    auto& idle = idle_[key(route)];
    // Beyond 8 idle connections for an address, the one given back is dropped and so closed.
    if (idle.size() < kIdlePerAddress) idle.push_back(std::move(c));
  }

 private:
  static std::string key(const Route& r) { return fmt::format("{}:{}", r.ip, r.port); }
  std::mutex mutex_;
  std::map<std::string, std::vector<client::HttpConnection>> idle_;
};

std::shared_ptr<LinkClient> make_link_client() { return std::make_shared<LinkClient>(); }
void close_idle_connections(LinkClient& client) { client.clear(); }

namespace {

// A pooled connection may turn out closed and the request be sent again. That suits reads, but not
// a streamed body already consumed or a sink that already took part of an answer. The comparison
// expects capitals, which daemon_request provides.
bool repeatable(const client::RawRequest& r) {
  return (r.method == "GET" || r.method == "HEAD") && !r.body_source && !r.body_sink;
}

// Sends on the link client; the failure kinds are left to the caller.
asio::awaitable<client::RawAnswer> send_routed(const Route& route, client::RawRequest r, LinkClient* pool) {
  if (pool && repeatable(r)) {
    client::HttpConnection c = pool->take(route);
    auto exchanging = c.exchange(raw_for(route, std::move(r)));
    client::RawAnswer a = co_await std::move(exchanging);
    // Reached after a complete exchange. If exchange throws, this is skipped and the failed
    // connection ends with the coroutine instead of going back to the pool.
    pool->give_back(route, std::move(c));
    co_return a;
  }
  auto exchanging = client::http_exchange_raw(raw_for(route, std::move(r)));
  co_return co_await std::move(exchanging);
}

// A failed send through the gate to a listener of another account, or to
// nothing at all, reads as the gate says.
void rethrow_gate(const Route& route, const client::TransportError& e) {
  // A timeout says nothing about who listens, so it keeps its own kind.
  if (e.kind() == client::TransportKind::timeout) return;
  if (auto refused = gate_refusal(route)) throw *refused;
}

// Callers run rethrow_gate first, so this describes what the gate had no refusal for. Timeout is
// tested before the gate is asked, and the full error chain is the last resort.
CommandError describe_send_error(const Route& route, const client::TransportError& e) {
  if (e.kind() == client::TransportKind::timeout) return CommandError("timeout", "j8d did not answer in time");
  if (e.kind() == client::TransportKind::connect || gate_found_nothing(route))
    return CommandError("unreachable", "could not connect to j8d (is J8 running on that machine?)");
  return CommandError("unreachable", error_chain(e));
}

// Other values are left out of the reply, since the headers go to the page as JSON text and a lone
// byte such as 0xE9 is not valid UTF-8.
bool header_value_fits(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

bool is_tchar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The methods j8/client can put on a request line.
bool known_method(std::string_view m) {
  for (std::string_view k : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE"})
    if (m == k) return true;
  return false;
}

// Tells "no JSON" from the JSON word null: the first gives nullopt, the second a value. An empty
// body is no JSON.
std::optional<json::value> parse_json(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return std::nullopt;
  return v;
}

}  // namespace

asio::awaitable<client::RawAnswer> link_exchange(std::string target, client::RawRequest request) {
  auto exchanging = link_exchange(nullptr, std::move(target), std::move(request));
  co_return co_await std::move(exchanging);
}

asio::awaitable<client::RawAnswer> link_exchange(LinkClient* pool, std::string target, client::RawRequest request) {
  // Path and target are both checked before any traffic, and the account link before the request
  // leaves.
  validate_daemon_path(request.target);
  std::string url = daemon_base_url(target) + request.target;
  if (is_connect_target(target)) {
    auto checking = ensure_daemon_reachable();
    co_await std::move(checking);
  }
  Route route = route_of(url);
  try {
    auto sending = send_routed(route, std::move(request), pool);
    co_return co_await std::move(sending);
  } catch (const client::TransportError& e) {
    // Throws when the gate has a refusal; otherwise control goes on to the general description.
    rethrow_gate(route, e);
    throw describe_send_error(route, e);
  }
}

asio::awaitable<DaemonReply> daemon_request(DaemonReq req) {
  auto requesting = daemon_request(nullptr, std::move(req));
  co_return co_await std::move(requesting);
}

// With a null pool each request gets its own connection. The checks run in a fixed order, path,
// target, account link, method, limit, and the first that fails names the error.
asio::awaitable<DaemonReply> daemon_request(LinkClient* pool, DaemonReq req) {
  std::string method = text::ascii_lowercase(req.method);
  // The result is in capitals whatever came in, so "post" becomes "POST"; known_method and
  // repeatable compare with capitals.
  for (char& c : method) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  validate_daemon_path(req.path);
  (void)daemon_base_url(req.ip);
  bool token = !method.empty();
  for (unsigned char c : method) token = token && is_tchar(c);
  // link_exchange asks this again; that second call is normally answered from the 15-second
  // memory.
  if (is_connect_target(req.ip)) {
    auto checking = ensure_daemon_reachable();
    co_await std::move(checking);
  }
  if (!token || !known_method(method)) fail("bad_request", "bad method");

  // A limit of 0 has run out before anything could be sent.
  if (req.timeout_s == std::uint64_t{0}) fail("timeout", "j8d did not answer in time");
  client::RawRequest r;
  r.method = method;
  r.target = req.path;
  r.limit = std::chrono::seconds(req.timeout_s.value_or(kDefaultTimeoutS));
  // The largest value the type holds, so in effect the answer has no ceiling here.
  r.answer_limit = std::numeric_limits<std::uint64_t>::max();
  // Owns the bytes that `r.body` merely points to. It has to stay unchanged in this frame until
  // the exchange below is done.
  std::string body;
  if (req.raw) {
    body = std::move(*req.raw);
    r.headers.emplace_back("content-type", "application/octet-stream");
  } else if (req.body) {
    body = j8::json::write_compact(*req.body);
    r.headers.emplace_back("content-type", "application/json");
  }
  // Tests for presence, not length: an empty `raw` is still sent as a body.
  if (req.raw || req.body) {
    r.has_body = true;
    r.body = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  }
  using Clock = std::chrono::steady_clock;
  // First the time of sending, then the time the answer's head arrived. The two hooks share the
  // pair because they move away with the request. If sending is noted at 10 ms and the head at 35
  // ms, `ms` is 25; connecting before that and reading the body after it are left out.
  auto times = std::make_shared<std::pair<Clock::time_point, std::optional<Clock::time_point>>>(Clock::now(), std::nullopt);
  r.sent = [times] { times->first = Clock::now(); };
  r.head = [times] { times->second = Clock::now(); };
  auto exchanging = link_exchange(pool, req.ip, std::move(r));
  client::RawAnswer a = co_await std::move(exchanging);

  DaemonReply out;
  out.status = a.status;
  out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(times->second.value_or(Clock::now()) - times->first)
               .count();
  for (auto& [name, value] : a.headers)
    if (header_value_fits(value)) out.headers[name] = value;
  // Errors stay readable even for a binary request: from status 300 on, the body goes through the
  // JSON or text branch.
  if (req.binary && a.status < 300) {
    out.b64 = crypto::base64_encode(crypto::ByteView(a.body.data(), a.body.size()));
  } else if (auto v = parse_json(a.text())) {
    out.json = std::move(*v);
  } else {
    out.text = text::to_valid_utf8(a.text());
  }
  co_return out;
}

// ---- this computer's daemon ----

asio::awaitable<JsonAnswer> local_json_request(std::string method, std::string url, std::chrono::milliseconds limit,
                                               std::optional<json::value> body) {
  // Uses a connection of its own, not the pool, and takes a whole URL, so it serves both the
  // daemon's port and the dial port.
  Route route = route_of(url);
  client::RawRequest r;
  r.method = std::move(method);
  r.limit = limit;
  // Must live until the answer is in, since `r.body` points into it.
  std::string text;
  if (body) {
    text = j8::json::write_compact(*body);
    r.headers.emplace_back("content-type", "application/json");
    r.has_body = true;
    r.body = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  client::RawAnswer a;
  try {
    auto sending = send_routed(route, std::move(r), nullptr);
    a = co_await std::move(sending);
  } catch (const client::TransportError& e) {
    // The gate's refusal goes before the timeout and the general message, because it names the
    // cause.
    rethrow_gate(route, e);
    if (e.kind() == client::TransportKind::timeout) fail("timeout", "j8d did not answer in time");
    std::string why = e.what();
    if (auto nothing = route.gated ? platform::loopback_gate_unreachable(*route.gated) : std::nullopt)
      why = fmt::format("error sending request for url ({}{}): {}", route.host, route.target, *nothing);
    fail("unreachable", fmt::format("could not reach J8 on this computer ({})", why));
  }
  JsonAnswer out;
  out.status = a.status;
  // A body that is no JSON leaves `json` at its default, so callers have to look at the status and
  // the members.
  if (auto v = parse_json(a.text())) out.json = std::move(*v);
  co_return out;
}

// Finds out under which address the local daemon can be reached, and leaves the result for
// local_base_url. Loopback is preferred; this computer's tailnet address is the fallback.
asio::awaitable<void> probe_daemon_port(std::uint16_t port) {
  if (port != kDaemonPort) co_return;
  // Takes the port as a parameter and captures nothing, so the coroutine does not depend on the
  // closure. as_tuple turns a refused connection into an error code instead of an exception.
  auto connect = [](std::uint16_t p) -> asio::awaitable<bool> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), p}, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  auto trying = async::with_timeout(kProbeLimit, connect(port));
  std::optional<bool> connected = co_await std::move(trying);
  // A timeout gives no value and a refusal gives false; both lead on to the tailnet address.
  if (connected && *connected) {
    std::lock_guard lock(state().host_mutex);
    state().local_host.reset();
    co_return;
  }
  // An address found earlier is kept without asking Tailscale again, until loopback answers or
  // forget_link_state runs.
  if (stored_host()) co_return;
  std::optional<std::string> address;
  try {
    auto asking = platform::tailscale_status();
    device_records::Status s = co_await std::move(asking);
    if (s.Self) {
      if (auto ip = s.Self->ipv4()) {
        try {
          // Used as a filter here: an address outside the tailnet ranges throws, is ignored, and
          // leaves loopback in use.
          address = parse_tailnet_ip(*ip).address;
        } catch (const CommandError&) {
        }
      }
    }
  } catch (const std::exception&) {
    co_return;
  }
  if (!address) co_return;
  std::lock_guard lock(state().host_mutex);
  state().local_host = *address;
}

namespace {

// Both answers must carry a non-empty string id; two answers without one do not count as the same
// device.
bool same_connect_device(const json::value& b, const json::value& a) {
  auto id = [](const json::value& v) -> const json::string* {
    const auto* o = v.if_object();
    const json::value* d = o ? o->if_contains("device_id") : nullptr;
    return d && d->is_string() && !d->get_string().empty() ? &d->get_string() : nullptr;
  };
  const json::string* x = id(b);
  const json::string* y = id(a);
  return x && y && *x == *y;
}

bool state_up(const json::value& v) {
  const auto* o = v.if_object();
  const json::value* s = o ? o->if_contains("state") : nullptr;
  return s && s->is_string() && s->get_string() == "up";
}

}  // namespace

// Puts two questions: to the daemon for its own link state, and to the dial port for its status.
// No problem is reported only if both say "up" with the same device id; otherwise the dial port
// may belong to another program.
asio::awaitable<std::optional<ConnectProblem>> app_connect_status() {
  auto probing = probe_daemon_port(kDaemonPort);
  // Has to finish before the first request, because local_base_url reads the address the probe
  // stores.
  co_await std::move(probing);
  JsonAnswer a;
  try {
    auto asking = local_json_request("GET", local_base_url(kDaemonPort) + "/v1/connect", kStatusLimit, std::nullopt);
    a = co_await std::move(asking);
  } catch (const CommandError& e) {
    // text() joins kind and message; ensure_daemon_reachable takes them apart again.
    co_return ConnectProblem{"j8d_down", e.text()};
  }
  if (a.status != 200)
    co_return ConnectProblem{"connect_off",
                             fmt::format("J8 on this computer answered {} to its R8 Aririre status.", a.status)};
  JsonAnswer b;
  try {
    auto asking = local_json_request("GET", fmt::format("http://127.0.0.1:{}/v1/connect/status", dial_port()),
                                     kStatusLimit, std::nullopt);
    b = co_await std::move(asking);
  } catch (const CommandError&) {
    co_return ConnectProblem{"connect_off",
                             "R8 Aririre is not running on this computer, so its other computers cannot be reached."};
  }
  if (b.status != 200)
    co_return ConnectProblem{"connect_off", fmt::format("R8 Aririre on this computer answered {}.", b.status)};
  // "not_ours" needs both sides up with ids that do not match. If either is not up, the fault is
  // reported as connect_off with the daemon's own detail.
  if (state_up(a.json) && state_up(b.json)) {
    if (same_connect_device(b.json, a.json)) co_return std::nullopt;
    co_return ConnectProblem{"not_ours",
                             "Something other than J8 answers on the R8 Aririre port of this computer, so J8 Remote "
                             "did not use it."};
  }
  std::string detail = "this computer is not connected to an J8 account yet";
  if (const auto* o = a.json.if_object())
    if (const json::value* d = o->if_contains("detail"); d && d->is_string()) detail = std::string(d->get_string());
  co_return ConnectProblem{"connect_off", "R8 Aririre is not up on this computer: " + detail};
}

// Returns quietly when the account link works and throws when it does not. The lock is free during
// the check itself, so callers that arrive together may each run one.
asio::awaitable<void> ensure_daemon_reachable() {
  {
    std::lock_guard lock(state().check_mutex);
    auto& last = state().last_good;
    // After a good check at 0 s, a call at 14 s returns at once and one at 15 s checks again.
    if (last && std::chrono::steady_clock::now() - *last < kGoodCheckFor) co_return;
  }
  auto checking = app_connect_status();
  std::optional<ConnectProblem> problem = co_await std::move(checking);
  std::lock_guard lock(state().check_mutex);
  if (!problem) {
    state().last_good = std::chrono::steady_clock::now();
    co_return;
  }
  state().last_good.reset();
  if (problem->kind == "j8d_down") {
    // Already "<kind>: <message>".
    auto colon = problem->message.find(": ");
    // Splits at the first ": ", so "timeout: j8d did not answer in time" gives the kind "timeout"
    // and the rest as message; later colons stay in the message.
    throw CommandError(problem->message.substr(0, colon), problem->message.substr(colon + 2));
  }
  fail("unreachable", problem->message);
}

// Passes on anything below 400 and turns the rest into a CommandError, taking the daemon's own
// "error" and "message" where they are non-empty strings.
JsonAnswer checked_dial_answer(JsonAnswer a) {
  if (a.status < 400) return a;
  auto member = [&](std::string_view k) -> std::string {
    const auto* o = a.json.if_object();
    const json::value* v = o ? o->if_contains(k) : nullptr;
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  std::string message = member("message");
  // Read as the far computer not answering, whatever kind the body names.
  if (a.status == 503)
    fail("unreachable", message.empty() ? "that computer did not answer through J8 (offline, asleep, or J8 is not "
                                          "running there)"
                                        : message);
  std::string kind = member("error");
  // A 404 without usable members becomes kind "http_404" with the message "j8d answered 404".
  fail(kind.empty() ? fmt::format("http_{}", a.status) : kind,
       message.empty() ? fmt::format("j8d answered {}", a.status) : message);
}

asio::awaitable<JsonAnswer> daemon_dial_request(std::string device_id, std::string method, std::string path,
                                                std::optional<json::value> body, std::chrono::milliseconds limit) {
  // Id and path both become part of the URL, so they are checked before it is built. Unlike
  // link_exchange, this function does not check the account link itself.
  if (!valid_device_id(device_id)) fail("bad_request", "that is not an account computer id");
  validate_daemon_path(path);
  auto asking = local_json_request(std::move(method),
                                   fmt::format("http://127.0.0.1:{}/v1/connect/dial/{}{}", dial_port(), device_id, path),
                                   limit, std::move(body));
  JsonAnswer a = co_await std::move(asking);
  co_return checked_dial_answer(std::move(a));
}

void forget_link_state() {
  {
    std::lock_guard lock(state().host_mutex);
    state().local_host.reset();
  }
  std::lock_guard lock(state().check_mutex);
  state().last_good.reset();
}

}  // namespace j8::app::bridge
