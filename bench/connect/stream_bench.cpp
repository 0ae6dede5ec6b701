// Two measurements of the connect stack on loopback:
//   lan PORT BYTES      one stream carrying BYTES over a LAN-link session to
//                       j8_connect_lan_peer (sink mode) on PORT; prints MB/s
//   relay N             N requests of 1 MiB, each answered with 1 MiB, over
//                       a session through the stand-in relay between a
//                       client and a home socket, the daemons' own ends;
//                       prints the median and p99 in milliseconds, and
//                       the median of each step of a round from its start:
//                       the stream open, the home's first read and its
//                       end-of-stream, the first byte of the answer
//   relay-raw N [SIZE]  the same bytes through the same relay between two
//                       bare WebSocket clients (the home echoes each Data
//                       frame) in frames of SIZE payload bytes (default
//                       65,536; 16,422 is one full record as a session
//                       sends it): the relay's own round trip, our floor
// The relay, the home and the dialer each run on threads of their own, as
// they are processes of their own in use. With a last argument
// "one-thread" the relay measurements run every side on one thread, so
// that the time is the work of all sides added up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/async/async.hpp"
#include "base/crypto/sha256.hpp"
#include "remote/shared/j8-connect/client.hpp"
#include "remote/shared/j8-connect/home_socket.hpp"
#include "remote/shared/j8-connect/relay_frames.hpp"
#include "remote/shared/j8-connect/relay_transport.hpp"
#include "remote/shared/j8-connect/stream_link.hpp"
#include "remote/shared/j8-connect/tests/support/owners.hpp"
#include "remote/shared/j8-connect/tests/support/stand_in_relay.hpp"
#include "remote/shared/j8-connect/tests/support/test_roster.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace j8::connect;
using support::Identity;

namespace {

// One side of a relay measurement with threads of its own, as each is a
// process of its own in use: the relay, and each end of the session with a
// daemon's session threads; or, for the one-thread figure (the work of all
// sides added up), the main thread's executor. Stopped (its threads joined)
// before the objects its tasks use are destroyed.
class Party {
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    void drop_pending() { shutdown(); }
  };

 public:
  // No threads: the tasks run on `main`.
  Party(unsigned threads, asio::any_io_executor main) : guard_(ctx_.get_executor()), main_(threads == 0 ? main : nullptr) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Party() { stop(); }
  asio::any_io_executor executor() { return main_ ? main_ : asio::any_io_executor(ctx_.get_executor()); }
  void stop() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // After every party stopped: what still waits is dropped before any of
  // them is destroyed, as each holds the others' objects.
  void drop_pending() {
    if (!main_) ctx_.drop_pending();
  }

 private:
  Context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  asio::any_io_executor main_;
};

// What each end of a session runs on: a daemon's session context.
constexpr unsigned kEndThreads = j8::async::kSessionWorkers;

asio::awaitable<void> lan(std::uint16_t port, std::uint64_t total) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  StreamLinkOptions o;
  o.hello_channel = 1;
  o.tag_key = j8::crypto::sha256(j8::crypto::as_bytes("lan tag key"));
  support::ClientEnd c(ex, Identity::from_name("client"), Identity::from_name("machine"));
  auto link = spawn_stream_link(std::move(s), o);
  co_await c.start(std::move(link));
  auto st = co_await c.mux().open();
  Bytes chunk(1 << 20, 0x42);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t sent = 0; sent < total; sent += chunk.size()) co_await st.write_all(chunk);
  st.writer.shutdown();
  std::array<std::uint8_t, 8> count{};
  std::size_t got = 0;
  while (got < 8) {
    std::size_t n = co_await st.read_some(std::span(count.data() + got, 8 - got));
    if (n == 0) break;
    got += n;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("lan bytes=%llu received=%llu seconds=%.3f MBps=%.1f\n", static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(got == 8 ? get_u64(count.data()) : 0), secs, total / secs / 1e6);
}

void stop_all(std::initializer_list<Party*> parties) {
  for (auto* p : parties) p->stop();
  for (auto* p : parties) p->drop_pending();
}

using Ms = std::chrono::duration<double, std::milli>;

// When the steps of each round happened, in ms from the round's start: the
// home's side is noted on the home's threads.
struct Steps {
  std::atomic<std::chrono::steady_clock::rep> start{0};
  std::mutex m;
  std::vector<double> opened, home_first, home_end, answer_first;
  double since_start() const {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return Ms(std::chrono::steady_clock::duration(now - start.load())).count();
  }
  void note(std::vector<double>& v) {
    const double t = since_start();
    std::lock_guard lock(m);
    v.push_back(t);
  }
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

// Echoes each stream the home socket hands over, as it reads.
asio::awaitable<void> serve_echo(std::shared_ptr<HomeSocket> home, std::shared_ptr<Steps> steps) {
  auto ex = co_await asio::this_coro::executor;
  while (auto in = co_await home->accept()) {
    asio::co_spawn(ex, [](MuxStream s, std::shared_ptr<Steps> steps) -> asio::awaitable<void> {
      try {
        std::vector<std::uint8_t> buf(262'144);
        bool first = true;
        while (std::size_t n = co_await s.read_some(buf)) {
          if (std::exchange(first, false)) steps->note(steps->home_first);
          co_await s.write_all(ByteView(buf.data(), n));
        }
        steps->note(steps->home_end);
        s.writer.shutdown();
      } catch (...) {
      }
    }(std::move(in->stream), steps), asio::detached);
  }
}

// The machine's home socket and the device's client, the daemons' own ends,
// with the stand-in relay between them. The main thread is the user of the
// stream (it writes the request and reads the answer).
asio::awaitable<void> relay(int n, bool one_thread) {
  auto ex = co_await asio::this_coro::executor;
  auto device = Identity::from_name("client"), machine = Identity::from_name("machine");
  Party relay_side(one_thread ? 0 : 1, ex), home_side(one_thread ? 0 : kEndThreads, ex),
      dial_side(one_thread ? 0 : kEndThreads, ex);
  std::vector<double> ms;
  auto steps = std::make_shared<Steps>();
  {
  support::StandInRelay r(relay_side.executor());
  auto roster = std::make_shared<support::TestRoster>();
  roster->add(machine);
  roster->add(device);
  auto hc = HomeConfig::make(r.url(""), std::string(support::kAccount), machine.id, machine.keys.secret_key, roster,
                             std::make_shared<support::HeaderAuthorizer>(HeaderList{{"x-test-machine", machine.id}}));
  hc.start_jitter = false;
  auto home = HomeSocket::spawn(home_side.executor(), hc);
  while (home->status().get().kind != HomeStatus::Kind::Up) co_await j8::async::sleep_for(std::chrono::milliseconds(5));
  asio::co_spawn(home_side.executor(), serve_echo(home, steps), asio::detached);
  auto cc = ClientConfig::make(r.url("/"), std::string(support::kAccount), machine.id, device.id, device.keys.secret_key,
                               roster, std::make_shared<support::HeaderAuthorizer>(HeaderList{{"x-test-device", device.id}}));
  auto client = ConnectClient::spawn(dial_side.executor(), cc);
  Bytes req(1 << 20, 0x33), buf(1 << 16);
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    steps->start = t0.time_since_epoch().count();
    auto s = co_await client->open_stream(std::chrono::seconds(60));
    steps->note(steps->opened);
    // The home echoes as it reads: write while reading.
    auto writer = std::make_shared<PipeWriter>(std::move(s.writer));
    asio::co_spawn(ex, [](std::shared_ptr<PipeWriter> w, const Bytes* req) -> asio::awaitable<void> {
      co_await w->write_all(*req);
      w->shutdown();
    }(writer, &req), asio::detached);
    std::size_t got = 0;
    for (;;) {
      std::size_t k = co_await s.read_some(buf);
      if (k == 0) break;
      if (got == 0) steps->note(steps->answer_first);
      got += k;
    }
    if (got != req.size()) std::printf("short answer %zu\n", got);
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
  }
  co_await client->shutdown();
  co_await home->stop();
  stop_all({&dial_side, &home_side, &relay_side});
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("relay%s n=%d median_ms=%.2f p99_ms=%.2f\n", one_thread ? " one-thread" : "", n, at(0.5), at(0.99));
  std::lock_guard lock(steps->m);
  std::printf("relay%s steps median_ms: opened=%.2f home_first=%.2f answer_first=%.2f home_end=%.2f\n",
              one_thread ? " one-thread" : "", Steps::median(steps->opened), Steps::median(steps->home_first),
              Steps::median(steps->answer_first), Steps::median(steps->home_end));
}

using Ws = boost::beast::websocket::stream<tcp::socket>;

asio::awaitable<std::shared_ptr<Ws>> bare_ws(std::uint16_t port, std::string target, std::string field, std::string id) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  auto w = std::make_shared<Ws>(std::move(s));
  w->set_option(boost::beast::websocket::stream_base::decorator(
      [field, id](boost::beast::websocket::request_type& r) { r.set(field, id); }));
  w->read_message_max(kWsMaxMessage);
  w->write_buffer_bytes(kWsMaxMessage);
  w->binary(true);
  co_await w->async_handshake("127.0.0.1", target, asio::use_awaitable);
  co_return w;
}

// The home and the relay on threads of their own; the main thread dials.
asio::awaitable<void> relay_raw(int n, std::size_t size, bool one_thread) {
  auto ex = co_await asio::this_coro::executor;
  Party relay_side(one_thread ? 0 : 1, ex), home_side(one_thread ? 0 : 1, ex);
  std::vector<double> ms;
  {
  support::StandInRelay r(relay_side.executor());
  auto home = co_await asio::co_spawn(home_side.executor(), bare_ws(r.port(), "/v1/connect/home", "x-test-machine", "machine"),
                                      asio::use_awaitable);
  while (r.homes() == 0) co_await j8::async::sleep_for(std::chrono::milliseconds(5));
  // The home echoes every Data frame on its own strand.
  asio::co_spawn(asio::make_strand(home_side.executor()), [](std::shared_ptr<Ws> w) -> asio::awaitable<void> {
    boost::beast::flat_buffer b;
    for (;;) {
      boost::system::error_code ec;
      co_await w->async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto d = b.cdata();
      auto f = read_frame(ByteView(static_cast<const std::uint8_t*>(d.data()), d.size()));
      if (f && f->kind == static_cast<std::uint8_t>(FrameKind::Data))
        co_await w->async_write(d, asio::redirect_error(asio::use_awaitable, ec));
      b.consume(b.size());
      if (ec) co_return;
    }
  }(home), asio::detached);
  auto dial = co_await bare_ws(r.port(), "/v1/connect/dial?machine=machine", "x-test-device", "client");
  boost::beast::flat_buffer b;
  co_await dial->async_read(b, asio::use_awaitable);  // Hello: our channel
  auto hello = read_frame(ByteView(static_cast<const std::uint8_t*>(b.cdata().data()), b.size()));
  const std::uint32_t channel = hello ? hello->channel : 1;
  b.consume(b.size());
  const std::size_t total = 1 << 20;
  Bytes frame = encode_frame(channel, FrameKind::Data, Bytes(size, 0x33));
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(ex, [](std::shared_ptr<Ws> w, const Bytes* f, std::size_t count) -> asio::awaitable<void> {
      for (std::size_t k = 0; k < count; ++k) co_await w->async_write(asio::buffer(*f), asio::use_awaitable);
    }(dial, &frame, (total + size - 1) / size), asio::detached);
    std::size_t got = 0;
    while (got < total) {
      co_await dial->async_read(b, asio::use_awaitable);
      got += b.size() - kFrameHeaderLen;
      b.consume(b.size());
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  stop_all({&home_side, &relay_side});
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("relay-raw%s frame=%zu n=%d median_ms=%.2f p99_ms=%.2f\n", one_thread ? " one-thread" : "", size, n,
              at(0.5), at(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  j8::async::Runtime rt;
  // A last argument "one-thread": every side of a relay measurement on the
  // main thread.
  const bool one_thread = argc >= 3 && std::strcmp(argv[argc - 1], "one-thread") == 0;
  if (one_thread) --argc;
  if (std::strcmp(argv[1], "lan") == 0 && argc >= 4) {
    rt.block_on(lan(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoull(argv[3])));
  } else if (std::strcmp(argv[1], "relay-raw") == 0 && argc >= 3) {
    const std::size_t size = argc >= 4 ? std::stoul(argv[3]) : kMaxFramePayload;
    if (size == 0 || size > kMaxFramePayload) return 2;
    rt.block_on(relay_raw(std::stoi(argv[2]), size, one_thread));
  } else if (std::strcmp(argv[1], "relay") == 0 && argc >= 3) {
    rt.block_on(relay(std::stoi(argv[2]), one_thread));
  } else {
    return 2;
  }
  return 0;
}
