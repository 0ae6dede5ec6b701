/*
 * Runs both ends of a session over frame links: the machine side answers handshakes, resumes and
 * records, and the client side dials, completes the handshake and later moves its session to
 * another link. Route numbers tell a session driver which link a deliver, attach or detach command
 * concerns. On both sides a duplex pipe joins the driver to the mux, so bytes go from link to
 * driver, pipe, mux and stream, and back the same way. The machine's session and route maps are
 * shared by its links under one mutex. A client has to finish start before attach, which reuses
 * the session handle that start stores.
 */
#include "remote/shared/j8-connect/tests/support/owners.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/time.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/sha256.hpp"
#include "remote/shared/j8-connect/constants.hpp"
#include "remote/shared/j8-connect/stream_link.hpp"

namespace j8::connect::support {

namespace asio = boost::asio;

// The suffixes keep the two hashes apart: for "machine", the secret key comes from
// "machine/x25519" and the identity, with the id encoded from it, from "machine/identity".
Identity Identity::from_name(std::string_view name) {
  Identity i;
  auto seed = j8::crypto::sha256(j8::crypto::as_bytes(std::string(name) + "/x25519"));
  i.keys = j8::crypto::x25519_from_secret(seed);
  i.identity = j8::crypto::sha256(j8::crypto::as_bytes(std::string(name) + "/identity"));
  i.id = encode_device_id(i.identity);
  return i;
}

namespace {

// Joins a stream to a local TCP connection with two loops: a spawned coroutine copies stream to
// socket while this one copies socket to stream. Each direction ends by itself, so a request whose
// sending side is finished can still get its whole answer.
asio::awaitable<void> forward_stream(MuxStream s, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // Shared because both copy loops use the socket and either may finish first.
  auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
  try {
    co_await sock->async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    sock->set_option(asio::ip::tcp::no_delay(true));
    // Read what has arrived without a trip through the reactor.
    sock->non_blocking(true);
  } catch (...) {
    // No copy loop will run after a failed connect, so the stream has to be ended here.
    s.close();
    co_return;
  }
  // The spawned loop may outlive this coroutine, so it gets its own hold on the reader; the writer
  // stays in s for the loop below.
  auto reader = std::make_shared<PipeReader>(std::move(s.reader));
  asio::co_spawn(ex, [](std::shared_ptr<PipeReader> r, std::shared_ptr<asio::ip::tcp::socket> sock) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(262'144);
    try {
      for (;;) {
        std::size_t n = co_await r->read_some(buf);
        if (n == 0) break;
        co_await asio::async_write(*sock, asio::buffer(buf.data(), n), asio::use_awaitable);
      }
      // Passes the end of the stream on as a TCP half-close; the other direction stays open.
      sock->shutdown(asio::ip::tcp::socket::shutdown_send);
    } catch (...) {
    }
  }(reader, sock), asio::detached);
  std::vector<std::uint8_t> buf(262'144);
  try {
    for (;;) {
      std::size_t n = co_await read_available(*sock, buf);
      if (n == 0) break;
      co_await s.writer.write_all(ByteView(buf.data(), n));
    }
  } catch (...) {
  }
  // Reached after a socket error as well as a normal end, so the peer sees the stream finish in
  // both cases.
  s.writer.shutdown();
}

asio::awaitable<void> serve_stream(MuxStream s, StreamMode mode, std::uint16_t forward_port) {
  if (mode == StreamMode::Forward) {
    co_await forward_stream(std::move(s), forward_port);
    co_return;
  }
  try {
    std::vector<std::uint8_t> buf(262'144);
    if (mode == StreamMode::Sink) {
      // Count what arrives, answer with the count (8 bytes) at the end.
      std::uint64_t total = 0;
      for (;;) {
        std::size_t n = co_await s.read_some(buf);
        if (n == 0) break;
        total += n;
      }
      // The reply waits for the peer to end its side: 300,000 bytes give a total of 300,000,
      // however the reads split them.
      Bytes count(8);
      put_u64(count.data(), total);
      co_await s.write_all(count);
    } else {
      for (;;) {
        // The write is awaited before the next read, so a peer that is slow to take its echo also
        // slows what is read from it.
        std::size_t n = co_await s.read_some(buf);
        if (n == 0) break;
        co_await s.write_all(ByteView(buf.data(), n));
      }
    }
    s.writer.shutdown();
  } catch (...) {
  }
}

// Gives each accepted stream its own coroutine, so a slow one does not hold up the next. Ends when
// the channel closes and receive yields nothing.
asio::awaitable<void> serve_inbound(std::shared_ptr<j8::async::Channel<MuxStream>> in, StreamMode mode,
                                    std::uint16_t forward_port) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await in->receive();
    if (!s) co_return;
    asio::co_spawn(ex, serve_stream(std::move(*s), mode, forward_port), asio::detached);
  }
}

}  // namespace

// One session on the machine. on_data fills it in before putting it into sessions_, and the shared
// pointer lets a caller go on using it after the lock is released.
struct MachineEnd::Session {
  SessionHandle handle;
  MuxHandle mux;
  // The handshake answer, for a re-sent init.
  Bytes init, response;
};

MachineEnd::MachineEnd(asio::any_io_executor ex, Identity self, Identity client, StreamMode mode)
    : ex_(ex), self_(std::move(self)), client_(std::move(client)), mode_(mode),
      events_(std::make_shared<j8::async::Channel<SessionEvent>>(0)) {}

// Sessions whose links have gone still count, because serve detaches their routes without erasing
// them.
std::size_t MachineEnd::sessions() const {
  std::lock_guard lock(m_);
  return sessions_.size();
}

// Reads one link and awaits on_data for each message, so messages of a link are handled in order.
// A frame that does not parse is skipped and the link goes on.
asio::awaitable<void> MachineEnd::serve(FrameLink link, std::optional<Key32> tag_key, bool direct) {
  auto self = shared_from_this();
  if (direct) direct_ = true;
  auto out = link.sender();
  std::map<std::uint32_t, std::uint64_t> routes;  // channel -> route id
  for (;;) {
    auto item = co_await link.receive();
    if (!item || std::holds_alternative<LinkClose>(*item)) break;
    auto& frame = std::get<Bytes>(*item);
    if (tag_key) {
      // A frame that fails to open is dropped without ending the link. The opened form replaces
      // the original before parsing, because the payload read below is a view into frame.
      auto opened = open_handshake_frame(std::move(frame), *tag_key);
      if (!opened) continue;
      frame = std::move(*opened);
    }
    auto f = read_frame(frame);
    if (!f) continue;
    if (f->kind == static_cast<std::uint8_t>(FrameKind::Open)) {
      // The lock is for next_route_, which all links share; routes belongs to this coroutine
      // alone. With next_route_ at 5, an Open for channel 3 maps 3 to 5 and leaves 6 for the next
      // channel on any link.
      std::lock_guard lock(m_);
      routes[f->channel] = next_route_++;
      continue;
    }
    if (f->kind != static_cast<std::uint8_t>(FrameKind::Data)) continue;
    auto r = routes.find(f->channel);
    if (r == routes.end()) {
      // The LAN link has no relay in front: its channel opens on first use.
      std::lock_guard lock(m_);
      r = routes.emplace(f->channel, next_route_++).first;
    }
    co_await on_data(f->channel, Bytes(f->payload.begin(), f->payload.end()), out, r->second);
  }
  // The link is gone: its sessions lose this route.
  std::lock_guard lock(m_);
  // The sessions themselves stay in sessions_, so a Resume on a later link can still find them. A
  // route without an entry never got as far as a handshake or a resume.
  for (auto& [ch, route] : routes) {
    auto it = route_session_.find(route);
    if (it == route_session_.end()) continue;
    if (auto s = sessions_.find(it->second); s != sessions_.end()) s->second->handle.send(DetachCmd{route});
  }
}

// Sorts a message by type: an init creates a session or repeats an earlier answer, a Resume binds
// the route to a known session, and anything else goes to the session already bound. A Resume is
// also delivered to the driver after the binding.
asio::awaitable<void> MachineEnd::on_data(std::uint32_t channel, Bytes msg, std::shared_ptr<OutboundSender> out,
                                          std::uint64_t route) {
  auto sender = make_route_sender(data_frame_sender(out, channel));
  auto m = decode_channel_message(msg);
  if (!m) co_return;
  if (m->type == MessageType::HandshakeInit) {
    {
      // The client repeats the same init bytes until it gets an answer, so an identical init gets
      // the stored response instead of a second session. This check has to precede guard_.admit,
      // since a repeated init carries a stamp the guard has already been shown.
      std::lock_guard lock(m_);
      for (auto& [id, s] : sessions_)
        if (s->init == msg) {
          (*sender)(encode_channel_message(MessageType::HandshakeResponse, s->response));
          if (direct_) out->try_send(encode_frame(channel, FrameKind::Ready, {}));
          co_return;
        }
    }
    auto prologue = connect_prologue(kAccount, self_.id);
    auto client = client_;
    ResponderResult r;
    try {
      r = respond_handshake(self_.keys.secret_key, prologue, self_.id, std::get<HandshakeMsg>(m->body).noise,
                            [client](const Key32& k) -> std::optional<std::string> {
                              if (k == client.keys.public_key) return client.id;
                              return std::nullopt;
                            });
    } catch (const ConnectError& e) {
      // A version mismatch is the one handshake failure the client hears about, and start then
      // throws at once. Other connect errors get no reply, so the client goes on repeating its
      // init.
      if (e.kind() == ConnectError::Kind::VersionMismatch) (*sender)(encode_version_message(kProtocolVersion));
      co_return;
    }
    if (!guard_.admit(r.initiator_device_id, r.stamp)) co_return;
    auto [drv, mx] = duplex_pipe(kSessionPipeBuffer);
    auto in = std::make_shared<j8::async::Channel<MuxStream>>(64);
    auto s = std::make_shared<Session>();
    // The mux and the session driver share one strand, so their handlers do not run at the same
    // time even when ex_ has several threads.
    const auto session_ex = own_strand(ex_);
    s->mux = spawn_mux(session_ex, std::move(mx), true, in);
    (*sender)(encode_channel_message(MessageType::HandshakeResponse, r.response));
    // The response is queued before the driver starts, so no record can overtake it on this
    // channel; client_reader drops records while it has no session.
    s->init = msg;
    s->response = r.response;
    s->handle = spawn_session_driver(session_ex, RecordSession(SessionRole::Machine, r.initiator_device_id, r.keys, Clock::now()),
                                     std::move(drv), sender, route, events_, counters_);
    asio::co_spawn(ex_, serve_inbound(in, mode_, forward_port_), asio::detached);
    if (direct_) out->try_send(encode_frame(channel, FrameKind::Ready, {}));
    std::lock_guard lock(m_);
    // The session can be found only from here on, when it is complete. A handshake that reuses a
    // session id replaces the entry under that id.
    sessions_[r.session_id] = s;
    route_session_[route] = r.session_id;
    co_return;
  }
  std::shared_ptr<Session> target;
  {
    std::lock_guard lock(m_);
    if (m->type == MessageType::Resume) {
      auto id = std::get<ResumeMsg>(m->body).session_id;
      auto it = sessions_.find(id);
      if (it == sessions_.end()) {
        (*sender)(encode_unknown_session(id));
        co_return;
      }
      // Later records on this route go to the resumed session. Several routes may point to one
      // session, so an old and a new link can overlap during a move.
      route_session_[route] = id;
      target = it->second;
      if (direct_) out->try_send(encode_frame(channel, FrameKind::Ready, {}));
    } else {
      auto r = route_session_.find(route);
      if (r == route_session_.end()) {
        // Only a record on an unbound route draws a request to resume; other types are dropped.
        if (m->type == MessageType::Record) (*sender)(encode_resume_request());
        co_return;
      }
      auto it = sessions_.find(r->second);
      if (it == sessions_.end()) co_return;
      target = it->second;
    }
  }
  // Sent after the lock is released, with target keeping the session alive. The sender goes along
  // so that the driver has the link and channel the message came from.
  target->handle.send(DeliverCmd{std::move(msg), sender, route});
}

// State of one client link, shared by start or attach with the link's client_reader. That reader
// closes the handshake queue when the link ends, which wakes a start still waiting on it.
struct ClientEnd::LinkRun {
  FrameLink link;
  std::uint32_t channel = 0;
  std::uint64_t route = 0;
  std::shared_ptr<j8::async::Channel<Bytes>> handshake = std::make_shared<j8::async::Channel<Bytes>>(16);
};

ClientEnd::ClientEnd(asio::any_io_executor ex, Identity self, Identity machine)
    : ex_(ex), self_(std::move(self)), machine_(std::move(machine)),
      inbound_(std::make_shared<j8::async::Channel<MuxStream>>(1)),
      events_(std::make_shared<j8::async::Channel<SessionEvent>>(0)) {}

ClientEnd::~ClientEnd() = default;

// Returns the channel that this link's Data frames must carry, and throws if the link closes
// first. It discards the other frames it reads, and must finish before client_reader starts
// receiving from the same link.
asio::awaitable<std::uint32_t> ClientEnd::await_hello(LinkRun& run) {
  for (;;) {
    auto item = co_await run.link.receive();
    if (!item || std::holds_alternative<LinkClose>(*item)) throw ConnectError::closed();
    auto f = read_frame(std::get<Bytes>(*item));
    if (!f || f->kind != static_cast<std::uint8_t>(FrameKind::Hello)) continue;
    auto h = parse_relay_hello(f->payload);
    if (h && h->role == "client") co_return h->ch;
  }
}

namespace {

// Forwards a link's Data frames of one channel into the session (after the
// handshake) or into the handshake queue.
asio::awaitable<void> client_reader(std::shared_ptr<FrameLink> link_holder, FrameLink* link, std::uint32_t channel,
                                    std::uint64_t route, std::shared_ptr<j8::async::Channel<Bytes>> handshake,
                                    std::shared_ptr<std::optional<SessionHandle>> session,
                                    std::shared_ptr<OutboundSender> out) {
  auto sender = make_route_sender(data_frame_sender(out, channel));
  for (;;) {
    auto item = co_await link->receive();
    if (!item || std::holds_alternative<LinkClose>(*item)) break;
    auto& bytes = std::get<Bytes>(*item);
    auto f = read_frame(bytes);
    if (!f || f->channel != channel) continue;
    if (f->kind == static_cast<std::uint8_t>(FrameKind::Ready)) {
      // A Ready that comes before the handshake is complete has no session to act on and is
      // dropped.
      if (*session) (*session)->send(ResendCmd{});
      continue;
    }
    if (f->kind != static_cast<std::uint8_t>(FrameKind::Data) || f->payload.empty()) continue;
    // Empty payloads were ruled out above, so index 0 exists. Answers to repeated inits may arrive
    // once the session is live; they still go to the queue, not to the driver.
    if (f->payload[0] == static_cast<std::uint8_t>(MessageType::HandshakeResponse) ||
        f->payload[0] == static_cast<std::uint8_t>(MessageType::Version)) {
      handshake->try_send(Bytes(f->payload.begin(), f->payload.end()));
    } else if (*session) {
      // The frame is moved on whole with the position of its payload, which saves a copy: a
      // payload starting 5 bytes in gives offset 5. The offset must be taken before bytes is moved
      // from.
      const auto offset = static_cast<std::size_t>(f->payload.data() - bytes.data());
      (*session)->send(DeliverCmd{std::move(bytes), sender, route, offset});
    }
  }
  // The session only loses this route, and attach can give it another.
  if (*session) (*session)->send(DetachCmd{route});
  handshake->close();
  (void)link_holder;
}

}  // namespace

// The reader is started before the first init goes out, because it is what fills the handshake
// queue.
asio::awaitable<void> ClientEnd::start(FrameLink link, std::optional<SessionId> session_id) {
  auto run = std::make_shared<LinkRun>();
  run->link = std::move(link);
  run->route = next_route_++;
  run->channel = co_await await_hello(*run);
  auto prologue = connect_prologue(kAccount, machine_.id);
  SessionId sid = session_id.value_or(j8::crypto::random_array<16>());
  auto init = initiate_handshake(self_.keys.secret_key, machine_.keys.public_key, prologue, self_.id, machine_.id, sid);
  auto out = run->link.sender();
  // Empty during the handshake; storing the session here at the end makes the running reader
  // deliver records instead of dropping them.
  auto session_slot = std::make_shared<std::optional<SessionHandle>>();
  // Points at the link but owns the whole run, so the raw link pointer stays valid while the
  // reader runs, even after current_ has moved on.
  auto holder = std::shared_ptr<FrameLink>(run, &run->link);
  asio::co_spawn(ex_, client_reader(holder, &run->link, run->channel, run->route, run->handshake, session_slot, out),
                 asio::detached);
  Bytes first = encode_channel_message(MessageType::HandshakeInit, init.first_message);
  std::optional<Bytes> answer;
  // Up to 30 tries of 2 seconds each, about a minute in all.
  for (int attempt = 0; attempt < 30 && !answer; ++attempt) {
    out->try_send(encode_frame(run->channel, FrameKind::Data, first));
    auto got = co_await j8::async::with_timeout(std::chrono::seconds(2), run->handshake->receive());
    // got is empty after a timeout and holds an empty optional when the queue was closed; only the
    // timeout leads to another try.
    if (got && *got) answer = std::move(**got);
    if (got && !*got) throw ConnectError::closed();
  }
  if (!answer) throw ConnectError::timed_out();
  if ((*answer)[0] == static_cast<std::uint8_t>(MessageType::Version)) throw ConnectError::version_mismatch(0, 2);
  // The first byte is the message type and not part of the handshake data.
  auto keys = complete_handshake(std::move(init), ByteView(*answer).subspan(1));
  auto [drv, mx] = duplex_pipe(kSessionPipeBuffer);
  const auto session_ex = own_strand(ex_);
  mux_ = spawn_mux(session_ex, std::move(mx), false, inbound_);
  session_ = spawn_session_driver(session_ex, RecordSession(SessionRole::Client, machine_.id, keys, Clock::now()),
                                  std::move(drv), make_route_sender(data_frame_sender(out, run->channel)), run->route,
                                  events_, counters_);
  *session_slot = session_;
  current_ = run;
  // Streams the machine opens are dropped at once.
  asio::co_spawn(ex_, [](std::shared_ptr<j8::async::Channel<MuxStream>> in) -> asio::awaitable<void> {
    // inbound_ has room for one stream, so it must be drained or further ones would find it full.
    while (auto s = co_await in->receive()) {
    }
  }(inbound_), asio::detached);
}

// Runs no handshake: keys, mux and streams stay as they are, and the driver is only given another
// sender.
asio::awaitable<void> ClientEnd::attach(FrameLink link) {
  auto run = std::make_shared<LinkRun>();
  run->link = std::move(link);
  run->route = next_route_++;
  run->channel = co_await await_hello(*run);
  auto out = run->link.sender();
  // Filled from the outset, so the reader can deliver records as soon as it runs.
  auto session_slot = std::make_shared<std::optional<SessionHandle>>(session_);
  auto holder = std::shared_ptr<FrameLink>(run, &run->link);
  asio::co_spawn(ex_, client_reader(holder, &run->link, run->channel, run->route, run->handshake, session_slot, out),
                 asio::detached);
  // The fresh route number keeps the links apart: if start used route 1 and this is route 2, the
  // first link's closing detaches 1 and leaves 2 in place.
  session_.send(AttachCmd{make_route_sender(data_frame_sender(out, run->channel)), run->route});
  current_ = run;
}

}  // namespace j8::connect::support
