#include "j8/daemon/machine/codeproxy.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "base/async/own_strand.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/http/byte_stream.hpp"
#include "base/http/content_length.hpp"
#include "base/http/head.hpp"
#include "base/http/raw_upgrade.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/machine/codeproxy_rules.hpp"
#include "j8/daemon/machine/log_channels.hpp"

namespace j8::daemon::machine {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint64_t kConnectLimit = 1'048'576;
constexpr std::size_t kCopyBuffer = 64 * 1024;
const std::string kConnectBulk =
    "Needs a direct connection (same network or R8 Eru direct): R8 Aririre carries control traffic and files up to 1 "
    "MB only";

// One permit of the relay count, taken before it is made; released with the
// last copy of its pointer (never copied itself: each copy would release).
struct Permit {
  explicit Permit(std::shared_ptr<CodeProxy> p) : proxy(std::move(p)) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { proxy->open_relays.fetch_sub(1); }
  std::shared_ptr<CodeProxy> proxy;
};

struct Upstream {
  explicit Upstream(asio::any_io_executor ex) : sock(ex) {}
  tcp::socket sock;
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::uint64_t limit = UINT64_MAX;
  std::uint64_t passed = 0;
  // A body of a declared length is read straight from the socket; the
  // parser only reads chunked ones.
  std::optional<std::uint64_t> remaining;
};

// Z8 Ozez's connection after a 101: the bytes read past the head first.
class UpstreamStream final : public j8::http::ByteStream {
 public:
  explicit UpstreamStream(std::shared_ptr<Upstream> up) : up_(std::move(up)) {}
  asio::awaitable<std::size_t> read_some(std::span<char> into) override {
    if (up_->buf.size() > 0) {
      std::size_t n = asio::buffer_copy(asio::buffer(into.data(), into.size()), up_->buf.data());
      up_->buf.consume(n);
      co_return n;
    }
    boost::system::error_code ec;
    std::size_t n = co_await up_->sock.async_read_some(asio::buffer(into.data(), into.size()),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
  asio::awaitable<std::size_t> write_some(std::span<const char> from) override {
    co_return co_await up_->sock.async_write_some(asio::buffer(from.data(), from.size()), asio::use_awaitable);
  }
  void shutdown_send() override {
    boost::system::error_code ec;
    up_->sock.shutdown(tcp::socket::shutdown_send, ec);
  }
  void close() override {
    boost::system::error_code ec;
    up_->sock.close(ec);
  }

 private:
  std::shared_ptr<Upstream> up_;
};

asio::awaitable<void> write_all(tcp::socket& s, std::string_view bytes) {
  co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
}

// The request body, streamed as it arrives, in the framing its head gave.
asio::awaitable<void> send_body(Upstream& up, j8::http::Request& request,
                                bool chunked, std::uint64_t limit) {
  std::vector<char> buf(kCopyBuffer);
  std::uint64_t sent = 0;
  if (request.body_buffered()) {
    auto whole = co_await request.read_body(UINT64_MAX);
    if (whole.size() > limit) throw j8::Error(kConnectBulk);
    if (chunked) {
      std::string out;
      j8::http::append_chunk(out, whole);
      j8::http::append_chunk(out, {});
      co_await write_all(up.sock, out);
    } else {
      co_await write_all(up.sock, whole);
    }
    co_return;
  }
  auto& src = request.body_stream();
  while (true) {
    std::size_t n = co_await src.read_some(std::span<char>(buf.data(), buf.size()));
    if (n == 0) break;
    sent += n;
    if (sent > limit) throw j8::Error(kConnectBulk);
    if (chunked) {
      std::string out;
      j8::http::append_chunk(out, std::string_view(buf.data(), n));
      co_await write_all(up.sock, out);
    } else {
      co_await write_all(up.sock, std::string_view(buf.data(), n));
    }
  }
  if (chunked) co_await write_all(up.sock, "0\r\n\r\n");
}

asio::awaitable<std::size_t> read_answer_body(std::shared_ptr<Upstream> up, std::span<char> into) {
  if (up->remaining) {
    if (*up->remaining == 0 || into.empty()) co_return 0;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *up->remaining));
    std::size_t n = 0;
    if (up->buf.size() > 0) {
      n = asio::buffer_copy(asio::buffer(into.data(), want), up->buf.data());
      up->buf.consume(n);
    } else {
      boost::system::error_code ec;
      // Whole pieces: one write to the caller per piece, not per segment.
      n = co_await asio::async_read(up->sock, asio::buffer(into.data(), want),
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec && n == 0) throw j8::Error(fmt::format("Z8 Ozez's answer broke off: {}", ec.message()));
    }
    *up->remaining -= n;
    up->passed += n;
    if (up->passed > up->limit) throw j8::Error(kConnectBulk);
    co_return n;
  }
  while (!up->parser.is_done()) {
    up->parser.get().body().data = into.data();
    up->parser.get().body().size = into.size();
    boost::system::error_code ec;
    co_await bhttp::async_read(up->sock, up->buf, up->parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) throw j8::Error(fmt::format("Z8 Ozez's answer broke off: {}", ec.message()));
    std::size_t n = into.size() - up->parser.get().body().size;
    if (n == 0) continue;
    up->passed += n;
    if (up->passed > up->limit) throw j8::Error(kConnectBulk);
    co_return n;
  }
  co_return 0;
}

std::string relay_result_cut(std::string text) { return audit::truncate_with_ellipsis(text, 200); }

// Copies one direction; the end of the stream ends sending on the other.
asio::awaitable<void> copy_one_way(std::shared_ptr<j8::http::ByteStream> from, std::shared_ptr<j8::http::ByteStream> to,
                                   std::shared_ptr<std::uint64_t> count) {
  std::vector<char> buf(kCopyBuffer);
  while (true) {
    std::size_t n = co_await from->read_some(std::span<char>(buf.data(), buf.size()));
    if (n == 0) break;
    std::size_t off = 0;
    while (off < n) off += co_await to->write_some(std::span<const char>(buf.data() + off, n - off));
    *count += n;
  }
  to->shutdown_send();
}

asio::awaitable<void> relay_code_websocket(std::shared_ptr<CodeProxy> proxy, state::Caller caller, std::string rest,
                                           std::chrono::steady_clock::time_point started, std::shared_ptr<Permit> permit,
                                           std::shared_ptr<j8::http::ByteStream> callers,
                                           std::shared_ptr<j8::http::ByteStream> code) {
  auto to = std::make_shared<std::uint64_t>(0);
  auto back = std::make_shared<std::uint64_t>(0);
  std::string result;
  try {
    auto copy = [](std::shared_ptr<j8::http::ByteStream> a, std::shared_ptr<j8::http::ByteStream> b,
                   std::shared_ptr<std::uint64_t> t, std::shared_ptr<std::uint64_t> k) -> asio::awaitable<void> {
      co_await async::on_own_strand(copy_one_way(a, b, t) && copy_one_way(b, a, k));
    };
    auto killed = [](std::shared_ptr<approvals::KillSwitch> ks) -> asio::awaitable<void> {
      if (!ks) {
        co_await async::until_cancelled();
      }
      while (!ks->engaged()) co_await ks->changed(ks->changes());
    };
    auto which = co_await async::on_own_strand(copy(callers, code, to, back) || killed(proxy->kill_switch));
    result = which.index() == 0 ? fmt::format("closed; {} bytes to Z8 Ozez, {} bytes back", *to, *back)
                                : "closed because the kill switch was engaged";
  } catch (const std::exception& e) {
    result = fmt::format("ended: {}", e.what());
  }
  callers->close();
  code->close();
  if (proxy->audit) {
    audit::AuditRecord r = audit::make_record(
        {caller.ip_text(), caller.node, caller.user, std::string(caller.route())},
        {.method = "WS", .endpoint = "/v1/code" + rest, .scope = "run", .decision = "session-end",
         .result = relay_result_cut(std::move(result)), .duration_ms = audit::ms_since(started)});
    co_await proxy->audit->append_logged(r);
  }
  permit.reset();
}

platform::Ipv4Endpoint v4(const tcp::endpoint& e) {
  return {e.address().is_v4() ? e.address().to_v4().to_uint() : 0, e.port()};
}

}  // namespace

asio::awaitable<j8::http::Response> code_proxy_handler(std::shared_ptr<CodeProxy> proxy, state::Caller caller,
                                                       j8::http::Request& request) {
  // The checks, before Z8 Ozez is contacted.
  if (proxy->kill_switch && proxy->kill_switch->engaged()) {
    throw ApiError::locked(std::string(approvals::kKillSwitchLockedText));
  }
  std::string_view path = request.path();
  std::string rest = check_code_path(path.empty() ? "/" : path);
  bool ws = websocket_upgrade_requested(request.headers);
  if (ws && request.method != j8::http::Method::get) throw ApiError::bad_request("a WebSocket upgrade is a GET");
  CodeTarget target = load_code_config(proxy->config_path, proxy->daemon_port);
  if (caller.via == state::CallerVia::connect) {
    if (auto n = content_length(request.headers); n && *n > kConnectLimit) throw ApiError::connect_bulk(kConnectBulk);
  }
  std::shared_ptr<Permit> permit;
  if (ws) {
    if (proxy->open_relays.fetch_add(1) >= proxy->max_relays) {
      proxy->open_relays.fetch_sub(1);
      throw ApiError::busy("too many Z8 Ozez connections are open through this machine");
    }
    permit = std::make_shared<Permit>(proxy);
  }

  // The connection, and whose listener it reached.
  auto ex = co_await asio::this_coro::executor;
  auto up = std::make_shared<Upstream>(ex);
  tcp::endpoint where(asio::ip::address_v4::loopback(), target.port);
  auto connecting = [](std::shared_ptr<Upstream> u, tcp::endpoint e) -> asio::awaitable<bool> {
    boost::system::error_code ec;
    co_await u->sock.async_connect(e, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };
  std::optional<bool> connected = co_await async::with_timeout(5s, connecting(up, where));
  if (!connected || !*connected) {
    throw ApiError::unavailable("Z8 Ozez is not running on this machine (nothing answers at its local address)");
  }
  boost::system::error_code ignored;
  up->sock.set_option(tcp::no_delay(true), ignored);
  if (proxy->not_ours) {
    auto ours = v4(up->sock.local_endpoint(ignored));
    auto theirs = v4(up->sock.remote_endpoint(ignored));
    auto check = [f = proxy->not_ours, ours, theirs] { return f(ours, theirs); };
    std::optional<std::string> refused = co_await async::run_blocking(std::move(check));
    if (refused) {
      log::warn(kCodeProxyLog, "Z8 Ozez's port {} is not held by this account ({}); its token is not sent", target.port,
                *refused);
      throw ApiError::unavailable(
          "the program at Z8 Ozez's local address is not this account's, so j8d does not send it the sign-in");
    }
  }

  // The request, its body streamed, then the answer head.
  std::string query_target = rest;
  if (auto q = request.target.find('?'); q != std::string::npos) query_target += request.target.substr(q);
  j8::http::Headers headers = forward_request_headers(request.headers, ws, target.port, target.authorization);
  j8::http::BodyFraming framing;
  bool chunked = false;
  const auto declared = j8::http::declared_request_framing(request.headers);
  using Declared = j8::http::RequestFraming::Kind;
  if (declared.kind == Declared::invalid) throw ApiError::bad_request("malformed request framing: " + declared.problem);
  if (declared.kind == Declared::length) {
    framing = {j8::http::BodyFraming::Kind::length, declared.length};
  } else if (declared.kind == Declared::chunked || request.body_buffered()) {
    if (request.body_buffered()) {
      auto whole = co_await request.read_body(UINT64_MAX);
      framing = {j8::http::BodyFraming::Kind::length, whole.size()};
    } else {
      framing = {j8::http::BodyFraming::Kind::chunked, 0};
      chunked = true;
    }
  }
  std::string head = j8::http::request_head(request.method_text(), query_target,
                                            fmt::format("127.0.0.1:{}", target.port), headers, framing);
  std::uint64_t limit = caller.via == state::CallerVia::connect ? kConnectLimit : UINT64_MAX;
  auto sending = [](std::shared_ptr<Upstream> u, std::string h, j8::http::Request& req, bool ch, bool has_body,
                    std::uint64_t lim) -> asio::awaitable<void> {
    co_await write_all(u->sock, h);
    if (has_body) co_await send_body(*u, req, ch, lim);
  };
  try {
    co_await sending(up, std::move(head), request, chunked, framing.kind != j8::http::BodyFraming::Kind::none, limit);
  } catch (const ApiError&) {
    throw;
  } catch (const j8::Error& e) {
    if (std::string_view(e.what()) == kConnectBulk) throw ApiError::connect_bulk(kConnectBulk);
    throw ApiError::unavailable(fmt::format("Z8 Ozez on this machine closed the connection: {}", e.what()));
  } catch (const std::exception& e) {
    throw ApiError::unavailable(fmt::format("Z8 Ozez on this machine closed the connection: {}", e.what()));
  }
  up->parser.body_limit(boost::none);
  if (request.method == j8::http::Method::head) up->parser.skip(true);
  auto reading = [](std::shared_ptr<Upstream> u) -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code ec;
    co_await bhttp::async_read_header(u->sock, u->buf, u->parser, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  std::optional<boost::system::error_code> read = co_await async::with_timeout(120s, reading(up));
  if (!read) throw ApiError::unavailable("Z8 Ozez on this machine did not answer in time");
  if (*read) {
    throw ApiError::unavailable(fmt::format("Z8 Ozez on this machine closed the connection: {}", read->message()));
  }
  auto& answer = up->parser.get();
  unsigned status = answer.result_int();
  j8::http::Headers answer_headers;
  for (const auto& f : answer) answer_headers.add(std::string(f.name_string()), std::string(f.value()));

  // The answer: a refused token, a switch to WebSocket, or the body streamed on.
  if (status == 401) {
    log::warn(kCodeProxyLog, "Z8 Ozez refused the token in code.json (401); set up remote access again from the J8 app");
    throw ApiError::unavailable(
        "Z8 Ozez on this machine refused j8d's saved sign-in (set up remote access again from the J8 app)");
  }
  if (status == 101) {
    if (!ws || !permit) throw ApiError::unavailable("Z8 Ozez switched protocols on a request that did not ask for it");
    j8::http::Response r;
    r.status = 101;
    r.headers = forward_answer_headers(answer_headers, true, target.port);
    auto code = std::make_shared<UpstreamStream>(up);
    j8::http::RawUpgrade joined;
    joined.run = [proxy, caller, rest, permit, code,
                  started = std::chrono::steady_clock::now()](std::shared_ptr<j8::http::ByteStream> callers) {
      return relay_code_websocket(proxy, caller, rest, started, permit, std::move(callers), code);
    };
    r.extensions.insert(std::move(joined));
    co_return r;
  }
  if (caller.via == state::CallerVia::connect) {
    if (auto n = content_length(answer_headers); n && *n > kConnectLimit) throw ApiError::connect_bulk(kConnectBulk);
  }
  permit.reset();
  j8::http::Response r;
  r.status = status;
  r.headers = forward_answer_headers(answer_headers, false, target.port);
  up->limit = limit;
  if (request.method == j8::http::Method::head || status == 204 || status == 304) {
    co_return r;
  }
  if (!up->parser.chunked() && up->parser.content_length()) up->remaining = *up->parser.content_length();
  r.body_stream = [up](std::span<char> into) { return read_answer_body(up, into); };
  // A body of a declared length for a caller on this side of R8 Aririre
  // (no limit to count against) may go from socket to socket in the kernel.
  const bool direct = up->remaining && caller.via != state::CallerVia::connect;
  boost::system::error_code nb;
  if (direct) up->sock.native_non_blocking(true, nb);
  if (direct && !nb) {
    auto body = std::make_shared<j8::http::SocketBody>();
    body->fd = up->sock.native_handle();
    body->length = *up->remaining;
    auto held = up->buf.data();
    body->prefix.assign(static_cast<const char*>(held.data()), held.size());
    body->wait_readable = [up]() -> asio::awaitable<void> {
      boost::system::error_code ec;
      co_await up->sock.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw boost::system::system_error(ec);
    };
    r.body_socket = std::move(body);
  }
  co_return r;
}

}  // namespace j8::daemon::machine
