/*
 * Serves HTTP over multiplexed streams, with `MuxByteStream` as the adapter between a stream and
 * the server's byte interface. The accept loop resolves each caller, records its stream in a
 * shared `Serving` table and starts a separate task, so one long connection does not hold up the
 * next. That task and the single-stream entry point both go through `serve_bytes`, which marks the
 * connection with its peer and with a way to notice that the caller left. When the home socket
 * yields no more streams, the loop closes whatever the table still holds.
 */
#include "j8/daemon/connect/serve_stream.hpp"

#include <array>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/connect/dial_forward.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLog = "j8::daemon::connect::serve";
constexpr std::string_view kLoopLog = "j8::daemon::connect";

// The streams a loop serves, so that its end can end them.
struct Serving {
  // Closing a stream, or dropping the last hold of one, wakes its tasks.
  async::WakeMutex m;
  // An entry is added before its task starts and removed by that task, under `m`. Keys come from
  // `next` and are not reused, so a finishing task cannot erase another stream's entry.
  std::map<std::uint64_t, std::shared_ptr<MuxByteStream>> running;
  std::uint64_t next = 0;
};

}

asio::awaitable<std::size_t> MuxByteStream::read_some(std::span<char> into) {
  co_return co_await s_.reader.read_some(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(into.data()), into.size()));
}

asio::awaitable<std::size_t> MuxByteStream::write_some(std::span<const char> from) {
  co_return co_await s_.writer.write_some(
      j8::connect::ByteView(reinterpret_cast<const std::uint8_t*>(from.data()), from.size()));
}

asio::awaitable<std::size_t> MuxByteStream::write_filled(std::size_t max, const Fill& fill) {
  // The pipe's pieces as the server's: the same bytes, another type.
  co_return co_await s_.writer.write_filled(max, [&fill](std::span<const std::span<std::uint8_t>> pieces) {
    // The converted spans live on this stack frame, so `fill` may use them only during the call.
    // Pieces beyond the 64th are not offered to it.
    std::array<std::span<char>, 64> chars;
    const std::size_t n = std::min(pieces.size(), chars.size());
    for (std::size_t i = 0; i < n; ++i)
      chars[i] = std::span(reinterpret_cast<char*>(pieces[i].data()), pieces[i].size());
    return fill(std::span<const std::span<char>>(chars.data(), n));
  });
}

void MuxByteStream::shutdown_send() { s_.writer.shutdown(); }

void MuxByteStream::close() { s_.close(); }

namespace {

// Tells the dialling device that the request waits for a person (so that
// it waits as long as that may take), then completes once it dropped the
// stream. The server writes nothing on the stream while its request waits.
asio::awaitable<void> wait_dropped(std::weak_ptr<MuxByteStream> stream) {
  try {
    // This strong hold ends with the `try` block, before the polling starts.
    auto s = stream.lock();
    if (!s) co_return;
    std::span<const char> left(kWaitingForPerson.data(), kWaitingForPerson.size());
    // A write may accept only part of the text, so the rest is sent until nothing is left.
    while (!left.empty()) {
      std::size_t n = co_await s->write_some(left);
      left = left.subspan(n);
    }
  } catch (const std::exception&) {
    co_return;  // the stream is gone already
  }
  // Polls four times a second. The inner scope releases the stream before each sleep, so a waiting
  // watcher does not keep alive the very stream whose end it waits for.
  for (;;) {
    {
      auto s = stream.lock();
      if (!s || s->peer_gone()) co_return;
    }
    co_await async::sleep_for(std::chrono::milliseconds(250));
  }
}

asio::awaitable<void> serve_bytes(std::shared_ptr<http::Server> server, std::shared_ptr<MuxByteStream> bytes,
                                  StreamPeer peer) {
  http::Extensions marks;
  std::string name;
  if (auto* c = std::get_if<ConnectPeer>(&peer)) {
    name = "connect:" + c->key.substr(0, 8);
    marks.insert(*c);
  } else {
    auto& d = std::get<DirectPeer>(peer);
    name = "direct:" + d.key.substr(0, 8);
    marks.insert(d);
  }
  // The marks get only a weak hold, so they do not prolong the stream's life; an expired pointer
  // counts as gone.
  std::weak_ptr<MuxByteStream> watched = bytes;
  auto dropped = [watched] {
    auto s = watched.lock();
    return !s || s->peer_gone();
  };
  marks.insert(StreamGone{[watched] { return wait_dropped(watched); }, std::move(dropped)});
  auto head_limit = std::chrono::milliseconds(kStreamHeadLimit);
  std::string error = co_await server->serve_stream(bytes, name, std::move(marks), head_limit);
  if (!error.empty()) log::debug(kLog, "R8 Aririre stream ended: {}", error);
}

}  // namespace

asio::awaitable<void> serve_stream(std::shared_ptr<http::Server> server, j8::connect::MuxStream stream,
                                   StreamPeer peer) {
  auto bytes = std::make_shared<MuxByteStream>(std::move(stream));
  co_await serve_bytes(std::move(server), std::move(bytes), std::move(peer));
}

asio::awaitable<void> run_connect_stream_loop(std::shared_ptr<j8::connect::HomeSocket> home,
                                              std::shared_ptr<http::Server> server, PeerLookup lookup_peer) {
  auto ex = co_await asio::this_coro::executor;
  auto serving = std::make_shared<Serving>();
  while (auto in = co_await home->accept()) {
    // Without a lookup function no device has a name, so every stream is refused.
    std::optional<std::string> name = lookup_peer ? lookup_peer(in->device_id) : std::nullopt;
    if (!name) {
      log::warn(kLoopLog, "R8 Aririre: a stream from {} is not from an approved device; dropped",
                in->device_id.substr(0, 8));
      continue;  // dropping the stream closes it
    }
    auto bytes = std::make_shared<MuxByteStream>(std::move(in->stream));
    std::uint64_t id;
    {
      // Registration comes before the spawn, so the task's `erase` finds its entry however soon it
      // finishes.
      std::lock_guard lock(serving->m);
      id = serving->next++;
      serving->running[id] = bytes;
    }
    // The lambda captures nothing and takes its state as by-value parameters: those are copied
    // into the coroutine frame, while captures would die with the temporary lambda at the first
    // suspension.
    asio::co_spawn(ex,
                   [](std::shared_ptr<http::Server> server, std::shared_ptr<MuxByteStream> bytes, std::string device,
                      std::shared_ptr<Serving> serving, std::uint64_t id) -> asio::awaitable<void> {
                     StreamPeer peer(ConnectPeer{std::move(device)});
                     co_await serve_bytes(std::move(server), bytes, std::move(peer));
                     std::lock_guard lock(serving->m);
                     serving->running.erase(id);
                   }(server, bytes, in->device_id, serving, id),
                   asio::detached);
  }
  // The home socket ended: so do the streams it handed over.
  std::lock_guard lock(serving->m);
  // Entries are not erased here. Each task removes its own once serving returns, and its hold on
  // `serving` keeps the table alive after this loop is done.
  for (auto& [id, bytes] : serving->running) bytes->close();
}

}  // namespace j8::daemon::connect
