/*
 * Dials a relay over WebSocket, directly or through an HTTP proxy, and gives the caller one end of
 * a FrameLink. The dial runs in order: TCP connect, optional CONNECT, then the TLS and WebSocket
 * upgrade, all under one time limit. After that two background tasks serve the link's far end:
 * ws_reader hands binary messages up, and socket_link_task writes queued frames, sends pings and
 * watches for silence. They share a SocketShared, through which the reader reports why it stopped.
 * Dial failures are thrown as ConnectError, whereas the end of an established link is reported as
 * a LinkClose through far.finish.
 */
#include "remote/shared/j8-connect/relay_transport.hpp"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/http/ws_dial.hpp"
#include "base/http/ws_stream.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "remote/shared/j8-connect/constants.hpp"

namespace j8::connect {

namespace asio = boost::asio;
namespace http = j8::http;
using tcp = asio::ip::tcp;

namespace {

// Turns "[::1]" into "::1", since the resolver wants an IPv6 address without its URL brackets.
std::string strip_brackets(std::string_view h) {
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return std::string(h);
}

}  // namespace

bool is_loopback_host(std::string_view h) { return http::is_loopback_host(h); }

// Rethrows the dialer's own exception as a ConnectError, so callers have one error type to handle.
RelayUrl parse_relay_url(std::string_view url) {
  try {
    return http::parse_ws_url(url);
  } catch (const http::WsDialError& e) {
    throw ConnectError::network(e.what());
  }
}

// The first rule that applies decides: a fixed dial address or a disabled proxy means none, a
// loopback host means none, then a non-blank answer from the provider is used, and last the
// environment is asked through `getenv`. A provider that returns only spaces therefore falls
// through to the environment.
std::optional<std::string> proxy_for_host(std::string_view host, const RelayDialOptions& o,
                                          const std::function<std::optional<std::string>(const char*)>& getenv) {
  if (o.dial_address || !o.use_proxy) return std::nullopt;
  if (is_loopback_host(host)) return std::nullopt;
  if (o.proxy_provider && *o.proxy_provider) {
    if (auto p = (*o.proxy_provider)(); p && !text::trim_ascii(*p, text::kCSpace).empty()) return *p;
  }
  // The relay is always reached over TLS away from this machine.
  http::WsUrl url;
  url.tls = true;
  url.host = std::string(host);
  return http::proxy_for(url, getenv);
}

// Searches the text instead of parsing JSON, so a body that is not a complete JSON document can
// still yield its message. {"error":"full","x":1} gives "full". The key must be written without a
// space after the colon, and a body that is absent, not UTF-8 or without the key gives an empty
// string.
std::string relay_refusal_text(const std::optional<std::string>& body) {
  if (!body || !text::is_valid_utf8(*body)) return {};
  static constexpr std::string_view kKey = "\"error\":\"";
  auto pos = body->find(kKey);
  if (pos == std::string::npos) return {};
  std::string_view rest = std::string_view(*body).substr(pos + kKey.size());
  if (auto next = rest.find(kKey); next != std::string_view::npos) rest = rest.substr(0, next);
  if (auto q = rest.find('"'); q != std::string_view::npos) rest = rest.substr(0, q);
  return std::string(text::first_chars(rest, kRelayErrorMaxChars));
}

// A name must be a non-empty HTTP token. In a value, control characters other than tab are
// refused, because a CR or LF would end the header line and start another one; bytes of 0x80 and
// above pass.
void check_header(std::string_view name, std::string_view value) {
  static constexpr std::string_view kTchar = "!#$%&'*+-.^_`|~";
  bool ok = !name.empty();
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || kTchar.find(c) != std::string_view::npos)) ok = false;
  if (!ok) throw ConnectError::network("invalid HTTP header name");
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) throw ConnectError::network("failed to parse header value");
  }
}

namespace {

// Resolves "host:port" and tries the addresses one after another until one connects. If none does,
// the error thrown is that of the last address tried.
asio::awaitable<tcp::socket> tcp_connect_any(asio::any_io_executor ex, std::string text) {
  // Splits at the last colon because an IPv6 address has colons of its own: "[::1]:443" becomes
  // host "::1" and port "443".
  auto colon = text.rfind(':');
  std::string host = colon == std::string::npos ? text : strip_brackets(text.substr(0, colon));
  std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw ConnectError::network("dns " + text + ": " + ec.message());
  // IPv4 addresses are tried before IPv6 ones, with the resolver's order kept within each family.
  // After the insert, v4 holds both.
  std::vector<tcp::endpoint> v4, v6;
  for (const auto& r : results) (r.endpoint().address().is_v4() ? v4 : v6).push_back(r.endpoint());
  v4.insert(v4.end(), v6.begin(), v6.end());
  if (v4.empty()) throw ConnectError::network("cannot resolve " + text);
  std::string last;
  for (const auto& ep : v4) {
    tcp::socket s(ex);
    boost::system::error_code cec;
    // Each attempt has its own socket and its own limit, so an address that never answers delays
    // the next one by about kTcpAttemptTimeout and does not use up the whole dial.
    bool done = co_await j8::async::with_timeout(
        kTcpAttemptTimeout,
        [](tcp::socket& s, tcp::endpoint ep, boost::system::error_code& cec) -> asio::awaitable<void> {
          co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, cec));
        }(s, ep, cec));
    const std::string addr = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                                  : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    if (!done) {
      last = "connect " + addr + ": timed out";
      continue;
    }
    if (cec) {
      last = "connect " + addr + ": " + cec.message();
      continue;
    }
    boost::system::error_code ig;
    // Turns off Nagle's algorithm so that small frames are not held back waiting for
    // acknowledgements. A failure here only costs latency and is ignored.
    s.set_option(tcp::no_delay(true), ig);
    co_return std::move(s);
  }
  throw ConnectError::network(last);
}

// Asks the proxy for a tunnel on the still plain socket, before any TLS or WebSocket byte is sent.
// It has no timeout of its own and relies on the one in connect_relay_through.
asio::awaitable<void> proxy_connect(tcp::socket& s, const RelayUrl& u) {
  std::string req = http::connect_head(u);
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw ConnectError::network(ec.message());
  std::string answer;
  // One byte at a time: nothing after the blank line may be taken from the tunnel.
  while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
    // Checked before every read, so a proxy that never sends the blank line cannot make the answer
    // grow past kConnectAnswerMax.
    if (answer.size() >= http::kConnectAnswerMax) throw ConnectError::network("proxy response too large");
    char c;
    std::size_t n = co_await s.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || (!ec && n == 0)) throw ConnectError::network("proxy closed during CONNECT");
    if (ec) throw ConnectError::network(ec.message());
    answer.push_back(c);
  }
  if (auto refused = http::connect_refusal(answer)) throw ConnectError::network(*refused);
}

// State shared by ws_reader and socket_link_task. The mutex guards last_heard, reader_close and
// reader_ended; it is released before each co_await, and code added here must keep to that.
struct SocketShared {
  LinkFarEnd far;
  std::chrono::milliseconds heartbeat, silence;
  Instant last_heard = Clock::now();
  j8::async::WakeMutex m;
  std::optional<LinkClose> reader_close;
  bool reader_ended = false;
};

// Reads until the peer closes, the read fails or the link's receiver is gone. It does not finish
// the link itself: it records the reason and leaves the rest to socket_link_task.
asio::awaitable<void> ws_reader(std::shared_ptr<http::WsStream> w, std::shared_ptr<SocketShared> sh) {
  LinkClose why;
  for (;;) {
    Bytes frame;
    http::WsReadResult r;
    try {
      r = co_await w->read(frame);
    } catch (const boost::system::system_error& e) {
      why = http::is_end_of_stream(e.code()) ? LinkClose{kCloseAbnormal, "eof"} : LinkClose{kCloseAbnormal, e.code().message()};
      break;
    }
    if (r.kind == http::WsReadResult::Kind::close) {
      why = r.close_code ? LinkClose{*r.close_code, std::move(r.close_reason)} : LinkClose{kCloseNoStatus, ""};
      break;
    }
    {
      // Any message counts as a sign of life, including the non-binary ones that are dropped just
      // below.
      std::lock_guard lock(sh->m);
      sh->last_heard = Clock::now();
    }
    if (r.kind != http::WsReadResult::Kind::binary) continue;
    try {
      // The next read starts only once hand_up has completed, so frames go up in the order they
      // arrived.
      co_await sh->far.hand_up(std::move(frame));
    } catch (const j8::async::ChannelClosed&) {
      why = {kCloseNormal, "receiver gone"};
      break;
    }
  }
  {
    // The reason and the flag are set under one lock, so whoever sees reader_ended can rely on
    // reader_close having a value. The notify afterwards wakes socket_link_task, which may be
    // asleep until its next timer.
    std::lock_guard lock(sh->m);
    sh->reader_close = why;
    sh->reader_ended = true;
  }
  sh->far.waker->notify();
}

// A failed operation's error, or none.
template <class Op>
asio::awaitable<std::optional<std::string>> failure_of(Op op) {
  // Only system_error is turned into text; any other exception carries on to the caller.
  try {
    co_await std::move(op);
  } catch (const boost::system::system_error& e) {
    co_return e.code().message();
  }
  co_return std::nullopt;
}

// Owns the link from upgrade to end. Data, pings and the close frame are all written from this one
// loop, each awaited before the next, so these writes do not overlap. Every way out of the loop
// sets `why` first, which is reported at the bottom.
asio::awaitable<void> socket_link_task(std::shared_ptr<http::WsStream> w, std::shared_ptr<SocketShared> sh) {
  // Control frames do not come out of read as messages, so they are counted here; a relay that
  // only answers pings is then not taken for silent. The callback holds `sh` but not `w`, so the
  // stream does not keep itself alive.
  w->on_control_frame([sh] {
    std::lock_guard lock(sh->m);
    sh->last_heard = Clock::now();
  });
  asio::co_spawn(w->executor(), ws_reader(w, sh), asio::detached);
  auto next_hb = Clock::now() + sh->heartbeat;
  LinkClose why;
  bool reader_done_at_end = false;
  for (;;) {
    const auto now = Clock::now();
    Instant deadline;
    bool reader_ended;
    {
      std::lock_guard lock(sh->m);
      // The deadline moves only when something is received, not when a ping is sent. With a
      // silence limit of 30 s and the last frame heard at second 5, it stays at second 35 however
      // many pings go out.
      deadline = sh->last_heard + sh->silence;
      reader_ended = sh->reader_ended;
    }
    // The position in this list is the number tested below: 0 close requested, 1 reader ended, 2
    // outbound work, 3 heartbeat due, 4 silence. Change the list and the branches together.
    const int pick = j8::async::select_ready({sh->far.close_requested(), reader_ended,
                                              sh->far.outbound->size() > 0 || sh->far.outbound_ended(),
                                              now >= next_hb, now >= deadline});
    if (pick < 0) {
      // Nothing is ready, so sleep until a notify or the nearer of the two times, then evaluate
      // all conditions afresh.
      co_await sh->far.waker->wait_until(std::min(next_hb, deadline));
      continue;
    }
    if (pick == 0) {
      // The closing handshake gets kCloseGrace at most and its outcome is ignored, because the
      // link counts as closed normally either way.
      co_await j8::async::with_timeout(kCloseGrace, failure_of(w->close(std::nullopt)));
      why = {kCloseNormal, "close"};
      break;
    }
    if (pick == 1) {
      std::lock_guard lock(sh->m);
      why = *sh->reader_close;
      reader_done_at_end = true;
      break;
    }
    if (pick == 2) {
      // An ended sender also makes this case ready, with the queue possibly empty. The link ends
      // only when nothing is left to take, so frames queued before the sender went away are still
      // written.
      auto f = sh->far.outbound->try_receive();
      if (!f) {
        if (sh->far.outbound_ended()) {
          why = {kCloseNormal, "sender gone"};
          break;
        }
        continue;
      }
      // A frame may lie in two pieces; both go into one write without being joined first. Asio
      // buffers do not own their bytes, so `f` has to stay alive until the write is done.
      const ByteView first = f->first(), second = f->second();
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(first.data(), first.size()),
                                                     asio::buffer(second.data(), second.size())};
      if (auto failed = co_await failure_of(w->write(pieces, false))) {
        why = {kCloseAbnormal, *failed};
        break;
      }
      continue;
    }
    if (pick == 3) {
      if (co_await failure_of(w->ping("ping"))) {
        why = {kCloseAbnormal, "write failed"};
        break;
      }
      // Counted from the moment the ping was written, so a slow write does not cause several pings
      // in a row.
      next_hb = Clock::now() + sh->heartbeat;
      continue;
    }
    why = {kCloseSilent, "relay link silent"};
    break;
  }
  // Drop the connection; the reader then ends with an error we ignore.
  w->close_socket();
  if (!reader_done_at_end) {
    // Gives the reader up to 100 waits of 20 ms, about 2 s, to notice the closed socket, so that
    // it has normally stopped handing frames up before finish is called. The lock is dropped
    // before each wait, since the reader needs it to report its end.
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(sh->m);
        if (sh->reader_ended) break;
      }
      co_await sh->far.waker->wait_until(Clock::now() + std::chrono::milliseconds(20));
    }
  }
  co_await sh->far.finish(std::move(why));
}

asio::awaitable<void> ws_upgrade(http::WsStream& w, const RelayUrl& u, const HeaderList& headers) {
  // All headers are checked before the handshake starts, so a bad one fails the dial with nothing
  // of the upgrade sent.
  for (const auto& [n, v] : headers) check_header(n, v);
  http::WsStream::Upgrade up;
  up.max_message = kWsMaxMessage;
  up.write_buffer = kWsMaxMessage;
  up.headers.assign(headers.begin(), headers.end());
  // The default port (443 with TLS, 80 without) is left out of the Host header. In that case an
  // IPv6 host needs its brackets put back: "::1" on 443 with TLS becomes "[::1]".
  up.host_header = (u.tls ? u.port == 443 : u.port == 80) ? (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host)
                                                          : http::authority(u.host, u.port);
  up.target = u.target;
  try {
    co_await w.handshake(std::move(up));
  } catch (const http::WsUpgradeRefused& r) {
    std::optional<std::string> body;
    if (!r.body.empty()) body = r.body;
    // An HTTP answer that refuses the upgrade keeps its status and the relay's message, so callers
    // can tell it from the network errors below.
    throw ConnectError::relay_refused(static_cast<std::uint16_t>(r.status), relay_refusal_text(body));
  } catch (const http::WsHandshakeError& e) {
    throw ConnectError::network((e.step == http::WsHandshakeError::Step::tls ? "tls: " : "websocket: ") + e.code.message());
  }
}

// Carries out the dial steps in order and starts the link task last. Its parameters are taken by
// value because the coroutine outlives the call expression that creates it.
asio::awaitable<FrameLink> dial_relay_socket(std::string url_text, HeaderList headers, RelayDialOptions o,
                                             std::optional<std::string> proxy) {
  auto ex = co_await asio::this_coro::executor;
  RelayUrl u = parse_relay_url(url_text);
  // A fixed dial address wins over the proxy, and the proxy over the URL's own host. Only the TCP
  // target changes: the TLS name and the Host header still come from the URL.
  std::string target = o.dial_address ? *o.dial_address : proxy ? *proxy : http::authority(u.host, u.port);
  auto strand = asio::make_strand(ex);
  tcp::socket raw = co_await tcp_connect_any(strand, target);
  if (proxy && !o.dial_address) co_await proxy_connect(raw, u);

  auto [link, far] = link_pair(strand, kLinkQueue);
  auto sh = std::make_shared<SocketShared>();
  sh->far = std::move(far);
  sh->heartbeat = o.heartbeat;
  sh->silence = o.silence_limit;
  std::shared_ptr<http::WsStream> w;
  try {
    w = std::make_shared<http::WsStream>(std::move(raw), u.tls ? std::optional(u.host) : std::nullopt);
  } catch (const http::WsDialError& e) {
    throw ConnectError::network(std::string("tls: ") + e.what());
  }
  co_await ws_upgrade(*w, u, headers);
  // Spawned only after the upgrade has succeeded, so a failed dial leaves no link task behind. The
  // task holds `w` and `sh` by shared pointer, which keeps them alive after this coroutine
  // returns.
  asio::co_spawn(strand, socket_link_task(w, sh), asio::detached);
  co_return std::move(link);
}

}  // namespace

asio::awaitable<FrameLink> connect_relay(std::string url, HeaderList headers, RelayDialOptions options) {
  auto u = parse_relay_url(url);
  // The proxy is chosen before connect_relay_through starts its clock, so time spent in a proxy
  // provider does not count against the connect timeout.
  auto proxy = proxy_for_host(u.host, options, &http::process_env);
  co_return co_await connect_relay_through(std::move(url), std::move(headers), std::move(options), std::move(proxy));
}

asio::awaitable<FrameLink> connect_relay_through(std::string url, HeaderList headers, RelayDialOptions options,
                                                 std::optional<std::string> proxy) {
  // The result is dropped; the call is there to throw on a malformed URL before any timer or
  // connection is started.
  parse_relay_url(url);
  // Copied out first because `options` is moved from in the same call that needs the limit.
  auto limit = options.connect_timeout;
  auto r = co_await j8::async::with_timeout(
      limit, dial_relay_socket(std::move(url), std::move(headers), std::move(options), std::move(proxy)));
  // No value means the limit ran out; it covers name lookup, TCP, proxy, TLS and upgrade together.
  // Failures of the dial itself arrive as exceptions instead.
  if (!r) throw ConnectError::timed_out();
  co_return std::move(*r);
}

}  // namespace j8::connect
