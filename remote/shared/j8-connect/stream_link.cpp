#include "remote/shared/j8-connect/stream_link.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/crypto/blake2s.hpp"
#include "base/crypto/constant_time.hpp"
#include "remote/shared/j8-connect/bounded_writes.hpp"
#include "remote/shared/j8-connect/frame_buffers.hpp"
#include "remote/shared/j8-connect/relay_frames.hpp"

namespace j8::connect {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr std::size_t kReadBufferMax = 4 * (kStreamFrameMax + 4);
// Frames from this length on are read straight into their own buffers:
// those of a bulk transfer, not the small ones of a quiet link.
constexpr std::size_t kReadAheadMin = 8'192;
// One read ahead takes in frames of the guessed length up to this many
// bytes, then at most this much into the reader's buffer (what a guess did
// not foresee is copied from there).
constexpr std::size_t kReadAheadBytes = 256 * 1024;
constexpr std::size_t kReadAheadFrames = 16;
constexpr std::size_t kReadAheadTail = 4'096;

void check_length(const std::vector<std::uint32_t>* allowed, std::size_t len) {
  if (allowed && std::find(allowed->begin(), allowed->end(), len) == allowed->end())
    throw TransportFrameError("unexpected frame length");
}
}  // namespace

TransportFrameReader::TransportFrameReader(ReadSome read)
    : read_([read = std::move(read)](std::span<const std::span<std::uint8_t>> into) -> asio::awaitable<std::size_t> {
        for (auto b : into)
          if (!b.empty()) co_return co_await read(b);
        co_return 0;
      }) {}

std::size_t TransportFrameReader::buffered() const {
  std::size_t n = end_ - start_;
  for (const auto& f : ready_) n += 4 + f.size();
  if (partial_) n += 4 + partial_filled_;
  return n;
}

asio::awaitable<void> TransportFrameReader::read_more(std::size_t want) {
  if (start_ == end_) start_ = end_ = 0;
  std::size_t need = std::max(want, kStreamReadStep);
  // What is left of a frame moves to the front only once the room behind it
  // runs short, not at every read: on a busy link that was a copy per read.
  if (start_ > 0 && buf_.size() - end_ < std::max(need, buf_.size() / 4)) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Room grows by doubling up to a few whole frames, so that one read takes
  // in many frames of a busy link; a quiet link keeps its small buffer.
  if (buf_.size() - end_ < need)
    buf_.resize(std::min(std::max(end_ + need, 2 * buf_.size()), kReadBufferMax));
  const std::span<std::uint8_t> room(buf_.data() + end_, buf_.size() - end_);
  std::size_t n = co_await read_(std::span(&room, 1));
  if (n == 0) throw TransportFrameError("unexpected end of file");
  end_ += n;
}

asio::awaitable<void> TransportFrameReader::read_ahead() {
  start_ = end_ = 0;
  std::array<std::array<std::uint8_t, 4>, kReadAheadFrames> heads;
  std::array<std::span<std::uint8_t>, 2 * kReadAheadFrames + 2> into;
  std::size_t n = 0, total = 0;
  if (partial_) {
    into[n++] = std::span(*partial_).subspan(partial_filled_);
    total = into[0].size();
  }
  std::size_t guessed = 0;
  while (guessed < kReadAheadFrames && total + 4 + guess_ <= kReadAheadBytes) {
    if (spare_.size() <= guessed) spare_.push_back(take_frame_buffer(guess_));
    into[n++] = std::span(heads[guessed]);
    into[n++] = std::span(spare_[guessed]);
    total += 4 + guess_;
    ++guessed;
  }
  if (buf_.size() < kReadAheadTail) buf_.resize(kReadAheadTail);
  into[n++] = std::span(buf_).first(kReadAheadTail);
  std::size_t left = co_await read_(std::span(into.data(), n));
  if (left == 0) throw TransportFrameError("unexpected end of file");
  std::size_t at = 0;
  if (partial_) {
    const std::size_t take = std::min(left, into[0].size());
    partial_filled_ += take;
    left -= take;
    ++at;
    if (partial_filled_ < partial_->size()) co_return;
    ready_.push_back(std::move(*partial_));
    partial_.reset();
  }
  std::size_t used = 0;
  for (; used < guessed && left > 0; ++used, at += 2) {
    if (left < 4 || get_u32(heads[used].data()) != guess_) {
      // Not the guessed length (a shorter frame, a heartbeat, the end of the
      // transfer): what came from here on is read as usual.
      keep_unread(std::span(into.data() + at, n - at), left);
      guess(0);
      co_return;
    }
    left -= 4;
    const std::size_t take = std::min(left, guess_);
    left -= take;
    if (take < guess_) {
      partial_ = std::move(spare_[used]);
      partial_filled_ = take;
      ++used;
      break;
    }
    ready_.push_back(std::move(spare_[used]));
  }
  spare_.erase(spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(used));
  // What came behind the guessed frames is in `buf_` already.
  end_ = left;
}

void TransportFrameReader::guess(std::size_t len) {
  // Spare buffers are of the guessed length.
  if (guess_ != len) {
    for (auto& b : spare_) give_frame_buffer(std::move(b));
    spare_.clear();
  }
  guess_ = len;
}

void TransportFrameReader::keep_unread(std::span<const std::span<std::uint8_t>> into, std::size_t got) {
  Bytes rest;
  rest.reserve(got);
  for (auto b : into) {
    const std::size_t take = std::min(got, b.size());
    rest.insert(rest.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(take));
    got -= take;
  }
  if (buf_.size() < rest.size()) buf_.resize(rest.size());
  std::memcpy(buf_.data(), rest.data(), rest.size());
  start_ = 0;
  end_ = rest.size();
}

asio::awaitable<TransportFrame> TransportFrameReader::next(const std::vector<std::uint32_t>* allowed) {
  return next(allowed, nullptr);
}

asio::awaitable<TransportFrame> TransportFrameReader::next(const std::vector<std::uint32_t>* restricted,
                                                           const std::atomic<bool>* lifted) {
  for (;;) {
    const std::vector<std::uint32_t>* allowed = lifted && lifted->load() ? nullptr : restricted;
    if (!ready_.empty()) {
      check_length(allowed, ready_.front().size());
      Bytes f = std::move(ready_.front());
      ready_.pop_front();
      co_return f;
    }
    if (partial_) {
      check_length(allowed, partial_->size());
      co_await read_ahead();
      continue;
    }
    if (end_ - start_ < 4) {
      if (start_ == end_ && guess_ > 0 && !allowed) {
        co_await read_ahead();
      } else {
        co_await read_more(4 - (end_ - start_));
      }
      continue;
    }
    const std::uint32_t len = get_u32(buf_.data() + start_);
    if (len == 0) {
      if (allowed) throw TransportFrameError("heartbeat not allowed here");
      start_ += 4;
      co_return Heartbeat{};
    }
    if (len > kStreamFrameMax) throw TransportFrameError("frame too large");
    check_length(allowed, len);
    const std::size_t have = end_ - start_ - 4;
    if (have < len && !allowed && len >= kReadAheadMin) {
      // The rest of this frame, and the frames behind it, go straight into
      // their own buffers.
      guess(len);
      if (!spare_.empty()) {
        partial_ = std::move(spare_.back());
        spare_.pop_back();
      } else {
        partial_.emplace(take_frame_buffer(len));
      }
      std::memcpy(partial_->data(), buf_.data() + start_ + 4, have);
      partial_filled_ = have;
      start_ = end_ = 0;
      continue;
    }
    if (have < len) {
      co_await read_more(4 + len - (end_ - start_));
      continue;
    }
    if (len >= kReadAheadMin && !allowed) guess(len);
    Bytes body(buf_.begin() + static_cast<std::ptrdiff_t>(start_ + 4),
               buf_.begin() + static_cast<std::ptrdiff_t>(start_ + 4 + len));
    start_ += 4 + len;
    co_return body;
  }
}

asio::awaitable<std::size_t> read_available(tcp::socket& socket, std::span<std::uint8_t> out) {
  const std::span<std::uint8_t> one[1] = {out};
  co_return co_await read_available(socket, std::span<const std::span<std::uint8_t>>(one));
}

asio::awaitable<std::size_t> read_available(tcp::socket& socket, std::span<const std::span<std::uint8_t>> into) {
  std::array<asio::mutable_buffer, 64> buffers;
  std::size_t n = 0;
  for (auto b : into) {
    if (n == buffers.size()) break;
    buffers[n++] = asio::buffer(b.data(), b.size());
  }
  const std::span<asio::mutable_buffer> seq(buffers.data(), n);
  boost::system::error_code ec;
  std::size_t got = socket.read_some(seq, ec);
  if (!ec) {
    co_await asio::defer(asio::use_awaitable);
    co_return got;
  }
  if (ec == asio::error::eof) co_return 0;
  if (ec != asio::error::would_block && ec != asio::error::try_again) throw boost::system::system_error(ec);
  got = co_await socket.async_read_some(seq, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw boost::system::system_error(ec);
  co_return got;
}

void gather_transport_frames(const std::vector<OutFrame>& frames, std::vector<std::array<std::uint8_t, 4>>& prefixes,
                             std::vector<asio::const_buffer>& buffers) {
  prefixes.resize(frames.size());
  buffers.clear();
  buffers.reserve(3 * frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    put_u32(prefixes[i].data(), static_cast<std::uint32_t>(frames[i].size()));
    buffers.emplace_back(prefixes[i].data(), 4);
    const ByteView first = frames[i].first(), second = frames[i].second();
    buffers.emplace_back(first.data(), first.size());
    if (!second.empty()) buffers.emplace_back(second.data(), second.size());
  }
}

std::array<std::uint8_t, 16> mac1_tag(const Key32& key, ByteView message) {
  std::array<std::uint8_t, 16> tag;
  j8::crypto::blake2s_mac(tag, key, message);
  return tag;
}

Bytes seal_handshake_frame(Bytes frame, const Key32& key) {
  if (frame.size() < kFrameHeaderLen + 1 || frame.size() > kMaxFrameLen) return frame;
  if (frame[4] != static_cast<std::uint8_t>(FrameKind::Data)) return frame;
  const std::uint8_t type = frame[5];
  if (type != static_cast<std::uint8_t>(MessageType::HandshakeInit) &&
      type != static_cast<std::uint8_t>(MessageType::Resume))
    return frame;
  auto tag = mac1_tag(key, ByteView(frame).subspan(kFrameHeaderLen));
  frame.insert(frame.end(), tag.begin(), tag.end());
  return frame;
}

std::optional<Bytes> open_handshake_frame(Bytes frame, const Key32& key) {
  if (frame.size() < kFrameHeaderLen + 1 || frame[4] != static_cast<std::uint8_t>(FrameKind::Data)) return frame;
  const std::uint8_t type = frame[5];
  if (type != static_cast<std::uint8_t>(MessageType::HandshakeInit) &&
      type != static_cast<std::uint8_t>(MessageType::Resume))
    return frame;
  if (frame.size() < kFrameHeaderLen + 1 + kMac1Len) return std::nullopt;
  const std::size_t body_end = frame.size() - kMac1Len;
  auto want = mac1_tag(key, ByteView(frame).subspan(kFrameHeaderLen, body_end - kFrameHeaderLen));
  if (!j8::crypto::constant_time_equal(want, ByteView(frame).subspan(body_end))) return std::nullopt;
  frame.resize(body_end);
  return frame;
}

namespace {

struct LinkState {
  tcp::socket socket;
  LinkFarEnd far;
  StreamLinkOptions options;
  Instant start = Clock::now();
  std::atomic<std::uint64_t> last_heard_ms{0};
  j8::async::WakeMutex m;
  std::optional<LinkClose> reader_close;  // handed from reader to writer
  bool reader_ended = false;
  explicit LinkState(tcp::socket s) : socket(std::move(s)) {}

  void heard() {
    last_heard_ms.store(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  }
};

asio::awaitable<void> stream_reader_task(std::shared_ptr<LinkState> st) {
  LinkClose why;
  TransportFrameReader reader([st](std::span<const std::span<std::uint8_t>> into) -> asio::awaitable<std::size_t> {
    co_return co_await read_available(st->socket, into);
  });
  try {
    for (;;) {
      auto f = co_await reader.next();
      st->heard();
      if (auto* body = std::get_if<Bytes>(&f)) {
        try {
          co_await st->far.inbound->send(LinkItem(std::move(*body)));
        } catch (const j8::async::ChannelClosed&) {
          why = {kCloseNormal, "receiver gone"};
          break;
        }
      }
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      {
        std::lock_guard lock(st->m);
        st->reader_ended = true;
      }
      st->far.waker->notify();
      co_return;
    }
    why = {kCloseAbnormal, e.code().message()};
  } catch (const std::exception& e) {
    why = {kCloseAbnormal, e.what()};
  }
  {
    std::lock_guard lock(st->m);
    st->reader_close = why;
    st->reader_ended = true;
  }
  st->far.waker->notify();
}

asio::awaitable<void> stream_writer_task(std::shared_ptr<LinkState> st, j8::async::TaskHandle reader) {
  const auto hb = st->options.heartbeat;
  const auto silence = st->options.silence_limit;
  auto next_hb = Clock::now() + hb;
  std::vector<OutFrame> frames;
  std::vector<std::array<std::uint8_t, 4>> prefixes;
  std::vector<asio::const_buffer> buffers;
  // Every write, the heartbeat's too, is bounded by the silence limit.
  BoundedWrites writes(st->socket, silence);
  LinkClose why;
  for (;;) {
    const auto now = Clock::now();
    const auto deadline = st->start + std::chrono::milliseconds(st->last_heard_ms.load()) + silence;
    bool reader_ended;
    {
      std::lock_guard lock(st->m);
      reader_ended = st->reader_ended;
    }
    const int pick = j8::async::select_ready({st->far.close_requested(), reader_ended,
                                              st->far.outbound->size() > 0 || st->far.outbound_ended(),
                                              now >= next_hb, now >= deadline});
    if (pick < 0) {
      co_await st->far.waker->wait_until(std::min(next_hb, deadline));
      continue;
    }
    if (pick == 0) {
      why = {kCloseNormal, "close"};
      break;
    }
    if (pick == 1) {
      std::lock_guard lock(st->m);
      why = st->reader_close.value_or(LinkClose{kCloseNormal, "reader gone"});
      break;
    }
    if (pick == 2) {
      // Every frame queued now goes out in one gathered write: one system
      // call and one time limit per batch rather than per frame.
      frames.clear();
      prefixes.clear();
      std::size_t batch_bytes = 0;
      while (frames.size() < kWriteBatchFrames && batch_bytes < kWriteBatchBytes) {
        auto f = st->far.outbound->try_receive();
        if (!f) break;
        // Only a frame of its own carries a handshake or resume to be tagged.
        if (st->options.tag_key && !f->body) f->bytes = seal_handshake_frame(std::move(f->bytes), *st->options.tag_key);
        frames.push_back(std::move(*f));
        batch_bytes += frames.back().size() + 4;
      }
      if (frames.empty()) {
        if (st->far.outbound_ended()) {
          why = {kCloseNormal, "sender gone"};
          break;
        }
        continue;
      }
      gather_transport_frames(frames, prefixes, buffers);
      const bool written = co_await writes.write(buffers);
      // Written records go back to their keeper at once, for reuse.
      frames.clear();
      if (!written) {
        why = writes.stalled() ? LinkClose{kCloseSilent, "write stalled"} : LinkClose{kCloseAbnormal, writes.error().message()};
        break;
      }
      continue;
    }
    if (pick == 3) {
      static const std::uint8_t zero[4] = {0, 0, 0, 0};
      if (!co_await writes.write(asio::buffer(zero))) {
        why = writes.stalled() ? LinkClose{kCloseSilent, "write stalled"} : LinkClose{kCloseAbnormal, "write failed"};
        break;
      }
      next_hb = Clock::now() + hb;
      continue;
    }
    why = {kCloseSilent, "direct link silent"};
    break;
  }
  reader.cancel();
  {
    boost::system::error_code ec;
    st->socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  try {
    co_await reader.join();
  } catch (...) {
  }
  co_await st->far.finish(std::move(why));
  boost::system::error_code ec;
  st->socket.close(ec);
}

}  // namespace

FrameLink spawn_stream_link(tcp::socket socket, StreamLinkOptions options) {
  auto strand = connect_strand(socket.get_executor());
  auto [link, far] = link_pair(strand, kLinkQueue);
  if (options.hello_channel) {
    auto text = client_hello_text(*options.hello_channel);
    far.inbound->try_send(LinkItem(encode_frame(*options.hello_channel, FrameKind::Hello,
                                                ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
  }
  // The socket moves onto the link's strand so that both tasks use it there.
  boost::system::error_code ec;
  auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) protocol = tcp::v4();
  auto native = socket.release(ec);
  tcp::socket s(strand);
  if (!ec) s.assign(protocol, native, ec);
  // The reader reads what is there without waiting (read_available).
  if (!ec) s.non_blocking(true, ec);
  auto st = std::make_shared<LinkState>(std::move(s));
  st->far = std::move(far);
  st->options = options;
  auto reader = j8::async::spawn_cancellable(strand, stream_reader_task(st));
  asio::co_spawn(strand, stream_writer_task(st, reader), asio::detached);
  return std::move(link);
}

}  // namespace j8::connect
