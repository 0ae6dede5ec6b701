#include "remote/shared/j8-connect/tests/support/stand_in_relay.hpp"

#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "remote/shared/j8-connect/relay_frames.hpp"

namespace j8::connect::support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Data frames forwarded to one socket and not yet written to it. A reader
// that finds no room waits, and stops reading its own socket meanwhile: a
// relay passes TCP's back-pressure on rather than buffering without end.
constexpr std::size_t kRoom = 256;

// A frame that does not parse counts as not Data, so the writer frees no slot for it.
bool is_data(const Bytes& f) {
  auto fr = read_frame(f);
  return fr && fr->kind == static_cast<std::uint8_t>(FrameKind::Data);
}

struct Conn {
  std::shared_ptr<ws::stream<tcp::socket>> w;
  // Everything for the writer; control frames go in at once, Data frames
  // each with a slot of `room`, which the writer frees.
  std::shared_ptr<j8::async::Channel<Bytes>> out = std::make_shared<j8::async::Channel<Bytes>>(0);
  std::shared_ptr<j8::async::Channel<bool>> room = std::make_shared<j8::async::Channel<bool>>(kRoom);
  // Matches the two kinds of connection: a home's own id, or the id a dialer asks for.
  std::string machine;
  std::string device;         // dialers: who dials, named in every Open of its channel
  std::uint32_t channel = 0;  // dialers
  bool home = false;
  // Must run on the socket's strand, as cut arranges. Closing the channels wakes a waiting writer
  // and any forward waiting for room; closing TCP without a WebSocket close makes the read loop
  // fail and clean up.
  void close_now() {
    out->close();
    room->close();
    boost::system::error_code ec;
    beast::get_lowest_layer(*w).close(ec);
  }
};

}  // namespace

// accept_loop and each serve hold a reference, so this state lives until the last of them returns.
struct StandInRelay::Impl : std::enable_shared_from_this<Impl> {
  asio::any_io_executor ex;
  tcp::acceptor acc;
  StandInRelay* owner = nullptr;
  std::mutex m;
  std::map<std::string, std::shared_ptr<Conn>> homes;
  std::map<std::uint32_t, std::shared_ptr<Conn>> dialers;
  // Also holds superseded homes, which homes no longer lists, so that cut reaches them.
  std::set<std::shared_ptr<Conn>> all;
  std::set<std::string> refused;
  std::uint32_t next_channel = 1;
  std::uint64_t gen = 0;
  std::uint64_t forwarded = 0;
  std::optional<std::pair<std::shared_ptr<Conn>, Bytes>> held;  // reorder

  // Port 0 lets the system pick a free port, which port() then reports.
  explicit Impl(asio::any_io_executor e) : ex(e), acc(e, {asio::ip::make_address("127.0.0.1"), 0}) {}

  static Bytes frame(std::uint32_t ch, FrameKind k, std::string_view payload) {
    return encode_frame(ch, k, ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      boost::system::error_code ec;
      // Each socket gets its own strand, because its reader, its writer and cut all touch it.
      auto s = co_await acc.async_accept(asio::make_strand(ex), asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor in the destructor ends the loop here.
      if (ec) co_return;
      // Without it Nagle's algorithm and delayed acknowledgements hold small
      // writes back by tens of milliseconds and hide real latency faults.
      s.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(s.get_executor(), serve(std::move(s)), asio::detached);
    }
  }

  // After the upgrade, all messages to this socket are written here one after another, as Beast
  // allows only one write in progress on a stream.
  asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    for (;;) {
      auto f = co_await c->out->receive();
      if (!f) break;
      boost::system::error_code ec;
      c->w->binary(true);
      co_await c->w->async_write(asio::buffer(*f), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // The slot is freed only once the write is done, so room counts frames being written as well
      // as queued ones.
      if (is_data(*f)) (void)c->room->try_receive();
    }
  }

  // Waits for room at `to` first.
  asio::awaitable<void> forward(std::shared_ptr<Conn> to, Bytes f) {
    try {
      // Waits before taking the mutex, which must not be held while the coroutine is suspended.
      co_await to->room->send(true);
    } catch (const j8::async::ChannelClosed&) {
      co_return;
    }
    const unsigned every = owner->drop_every.load();
    {
      std::lock_guard lock(m);
      ++forwarded;
      // The count covers all connections: with drop_every at 3, the 3rd, 6th and 9th frames are
      // lost. A dropped frame never reaches the writer, so its slot has to be given back here.
      if (every && forwarded % every == 0) {
        (void)to->room->try_receive();
        co_return;
      }
      if (owner->reorder.load()) {
        // Swaps frames in pairs: the first is held, the second goes out, then the first follows.
        // The target is held too, since the two may be for different connections. A frame without
        // a partner stays held, along with its slot, until another passes with reorder on.
        if (!held) {
          held.emplace(to, std::move(f));
          co_return;
        }
        auto h = std::move(*held);
        held.reset();
        to->out->try_send(std::move(f));
        h.first->out->try_send(std::move(h.second));
        co_return;
      }
    }
    const unsigned delay = owner->delay_ms.load();
    if (delay) {
      // Sleeping in a separate coroutine adds latency without stopping the caller's read loop. The
      // values are passed as arguments, not captured, because the lambda object is gone when the
      // coroutine resumes.
      asio::co_spawn(ex, [](std::shared_ptr<Conn> to, Bytes f, unsigned d) -> asio::awaitable<void> {
        co_await j8::async::sleep_for(std::chrono::milliseconds(d));
        to->out->try_send(std::move(f));
      }(to, std::move(f), delay), asio::detached);
      co_return;
    }
    to->out->try_send(std::move(f));
  }

  // Who dials: the test header, or else the account's signed-request
  // device field (a daemon's own dial), which a real relay verifies.
  static std::string caller_id(const http::request<http::string_body>& req, std::string_view test_field) {
    auto v = req[test_field];
    if (v.empty()) v = req["x-j8-device"];
    return std::string(v);
  }

  asio::awaitable<void> serve(tcp::socket stream) {
    auto self = shared_from_this();
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string target(req.target());
    auto c = std::make_shared<Conn>();
    if (target == "/v1/connect/home") {
      c->home = true;
      c->machine = caller_id(req, "x-test-machine");
    } else if (target.rfind("/v1/connect/dial?machine=", 0) == 0) {
      // 25 is the length of the prefix, so "/v1/connect/dial?machine=abc" gives "abc". The value
      // is taken as it stands, without percent-decoding.
      c->machine = target.substr(25);
      c->device = caller_id(req, "x-test-device");
      bool refuse;
      {
        std::lock_guard lock(m);
        refuse = refused.count(c->machine) > 0;
      }
      // Refused with a plain HTTP 403 before the upgrade, so no channel is assigned and the home
      // hears nothing.
      if (refuse) {
        http::response<http::string_body> res{http::status::forbidden, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"error":"device_not_approved"})";
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
    } else {
      co_return;
    }
    c->w = std::make_shared<ws::stream<tcp::socket>>(std::move(stream));
    // One relay frame per frame and write, as a relay sends them.
    c->w->write_buffer_bytes(kWsMaxMessage);
    co_await c->w->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Started only after the upgrade answer is written, as both write to the same stream.
    asio::co_spawn(c->w->get_executor(), writer(c), asio::detached);
    {
      // Registering and announcing under one lock gives a home one Open per dialer, whichever
      // arrives first: the later of the two finds the other and causes it.
      std::lock_guard lock(m);
      all.insert(c);
      if (c->home) {
        // The older home is told but not disconnected; dialers' frames go to the new one from now
        // on.
        if (auto old = homes.find(c->machine); old != homes.end()) old->second->out->try_send(frame(0, FrameKind::Superseded, ""));
        homes[c->machine] = c;
        std::size_t open = 0;
        for (auto& [ch, d] : dialers)
          if (d->machine == c->machine) ++open;
        // Hello precedes the Opens: with two dialers waiting, the home gets a Hello that counts 2,
        // then two Open frames.
        c->out->try_send(frame(0, FrameKind::Hello, home_hello_text(++gen, open)));
        for (auto& [ch, d] : dialers)
          if (d->machine == c->machine) c->out->try_send(frame(ch, FrameKind::Open, d->device));
      } else {
        // Numbering starts at 1 because channel 0 carries frames about the home link itself.
        c->channel = next_channel++;
        dialers[c->channel] = c;
        // The home's Open is queued before the dialer learns its channel, so it precedes the
        // dialer's Data.
        if (auto h = homes.find(c->machine); h != homes.end())
          h->second->out->try_send(frame(c->channel, FrameKind::Open, c->device));
        c->out->try_send(frame(c->channel, FrameKind::Hello, client_hello_text(c->channel)));
      }
    }
    beast::flat_buffer rb;
    for (;;) {
      co_await c->w->async_read(rb, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto d = rb.data();
      // Copied out first, because consume invalidates the view into rb.
      Bytes f(static_cast<const std::uint8_t*>(d.data()), static_cast<const std::uint8_t*>(d.data()) + d.size());
      rb.consume(rb.size());
      auto fr = read_frame(f);
      if (!fr || fr->kind != static_cast<std::uint8_t>(FrameKind::Data)) continue;
      std::shared_ptr<Conn> to;
      {
        std::lock_guard lock(m);
        // A home reaches only dialers that asked for its machine, and a dialer only its own
        // channel. With no match, the frame is dropped.
        if (c->home) {
          if (auto it = dialers.find(fr->channel); it != dialers.end() && it->second->machine == c->machine) to = it->second;
        } else if (fr->channel == c->channel) {
          if (auto it = homes.find(c->machine); it != homes.end()) to = it->second;
        }
      }
      if (to) co_await forward(std::move(to), std::move(f));
    }
    std::lock_guard lock(m);
    all.erase(c);
    c->out->close();
    c->room->close();
    if (c->home) {
      // The comparison keeps a superseded home that leaves from removing its successor.
      if (auto it = homes.find(c->machine); it != homes.end() && it->second == c) homes.erase(it);
    } else {
      dialers.erase(c->channel);
      // The home is told when a dialer goes. When a home goes, its dialers stay connected and are
      // announced to the next one.
      if (auto h = homes.find(c->machine); h != homes.end()) h->second->out->try_send(frame(c->channel, FrameKind::Close, ""));
    }
  }
};

StandInRelay::StandInRelay(asio::any_io_executor ex) : impl_(std::make_shared<Impl>(ex)) {
  // Set before the accept loop starts, because forward reads the fault switches through it.
  impl_->owner = this;
  asio::co_spawn(ex, impl_->accept_loop(), asio::detached);
}

StandInRelay::~StandInRelay() {
  boost::system::error_code ec;
  impl_->acc.close(ec);
  cut();
}

std::uint16_t StandInRelay::port() const { return impl_->acc.local_endpoint().port(); }

std::string StandInRelay::url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

// Drops current connections while the acceptor goes on taking new ones. The closes are posted to
// each socket's strand, so they may still be pending when this returns.
void StandInRelay::cut() {
  std::set<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(impl_->m);
    all = impl_->all;
  }
  for (auto& c : all) asio::post(c->w->get_executor(), [c] { c->close_now(); });
}

// Affects later dials only; dialers already connected stay.
void StandInRelay::refuse(std::string machine_id) {
  std::lock_guard lock(impl_->m);
  impl_->refused.insert(std::move(machine_id));
}

std::size_t StandInRelay::homes() const {
  std::lock_guard lock(impl_->m);
  return impl_->homes.size();
}

}  // namespace j8::connect::support
