#include "remote/shared/j8-connect/mux.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "remote/shared/j8-connect/constants.hpp"
#include "remote/shared/j8-connect/mux_frames.hpp"
#include "remote/shared/j8-connect/pipe_backlog.hpp"
#include "remote/shared/j8-connect/waker.hpp"

namespace j8::connect {

namespace asio = boost::asio;
using j8::async::detail::WaitList;

namespace {

constexpr std::string_view kMuxLog = "j8_connect::mux";

// How much of the session pipe the frames' reader takes apart at a time.
constexpr std::size_t kMuxReadAhead = 65'536;

class StreamReset : public j8::Error {
 public:
  StreamReset() : j8::Error("stream reset") {}
};

struct MuxSession;

struct StreamState {
  std::uint32_t id = 0;
  bool outbound = false;
  // Guarded by readers.mutex().
  std::deque<RawBytes> rbuf;
  std::size_t rbuffered = 0;
  std::uint32_t recv_window = kDefaultStreamWindow;
  std::uint32_t pending_grant = 0;
  // The receive window granted in all; doubles from the standard 256 KiB
  // while the reader keeps up, up to kMaxStreamWindow.
  std::uint32_t recv_limit = kDefaultStreamWindow;
  std::atomic<std::uint32_t> grown{0};  // recv_limit above the standard window
  std::uint32_t send_window = kDefaultStreamWindow;
  bool local_closed = false;
  bool remote_closed = false;
  bool reset = false;
  bool session_closed = false;
  bool acked = false;
  // The user's side of the stream's receiving direction. While nothing is
  // buffered and the bridge is not writing, a body goes straight into it.
  std::shared_ptr<PipeWriter> user_in;
  bool bridge_writing = false;
  bool user_gone = false;  // a body found the user's reader gone
  // Ends what the user writes once the peer reset the stream or the
  // session closed: a user that only waits (a request waiting for its
  // answer) learns it without reading.
  std::function<void()> on_peer_gone;
  WaitList readers;
  WaitList writers;

  void wake_all_locked() {
    readers.wake_all();
    std::lock_guard l(writers.mutex());
    writers.wake_all();
  }
};

struct OpenSlot {
  j8::async::Event ready;
  j8::async::WakeMutex m;
  std::optional<MuxStream> stream;
  std::optional<ConnectError> error;
  bool gone = false;

  // False when the requester has gone; the stream is then dropped.
  bool answer(std::optional<MuxStream> s, std::optional<ConnectError> e) {
    {
      std::lock_guard lock(m);
      if (gone || stream || error) return false;
      stream = std::move(s);
      error = std::move(e);
    }
    ready.set();
    return true;
  }
};
using OpenSlotPtr = std::shared_ptr<OpenSlot>;

struct MuxSession : std::enable_shared_from_this<MuxSession> {
  asio::any_io_executor ex;
  bool server = false;
  std::shared_ptr<Waker> waker;

  // Frames go straight into the session pipe while it has room; what does
  // not fit waits here, in order, for the writer task.
  j8::async::WakeMutex out_m;
  PipeWriter out_pipe;                  // guarded by out_m
  PipeBacklog out_waiting;              // guarded by out_m
  bool out_closed = false;              // guarded by out_m
  bool out_broken = false;              // guarded by out_m
  std::shared_ptr<Waker> writer_waker;  // the writer task's

  // With out_m held: writes what waits; false when the pipe's reader is gone.
  bool flush_locked() {
    try {
      out_waiting.flush(out_pipe);
    } catch (const BrokenPipe&) {
      out_broken = true;
      out_waiting.clear();
      return false;
    }
    return true;
  }

  // With out_m held: how many bytes a frame may take at once without
  // waiting behind others in the backlog, for `want`; SIZE_MAX when the
  // frame would be dropped anyway (the connection closed or its pipe broke).
  std::size_t frame_room_locked(std::size_t want) {
    if (out_closed || out_broken || out_pipe.broken()) return SIZE_MAX;
    if (!out_waiting.empty()) return 0;
    return out_pipe.try_reserve(want).size();
  }

  // Stream data waiting for room in the session pipe, woken by the writer
  // task whenever the driver took bytes, and at shutdown.
  WaitList room;
  void wake_room() {
    std::lock_guard l(room.mutex());
    room.wake_all();
  }

  // The `n` bytes of `room` from `at` on, in one or two pieces.
  static std::array<std::span<std::uint8_t>, 2> room_slice(const PipeRoom& room, std::size_t at, std::size_t n) {
    const std::size_t in_first = at < room.first.size() ? std::min(n, room.first.size() - at) : 0;
    std::array<std::span<std::uint8_t>, 2> slice{};
    if (in_first > 0) slice[0] = room.first.subspan(at, in_first);
    if (n > in_first) slice[1] = room.second.subspan(at + in_first - room.first.size(), n - in_first);
    return slice;
  }

  // The pieces one after the other into `room` from `at` on; it holds them all.
  static void copy_into(const PipeRoom& room, std::initializer_list<ByteView> parts, std::size_t at = 0) {
    for (ByteView part : parts) {
      const auto slice = room_slice(room, at, part.size());
      at += part.size();
      for (auto piece : slice) {
        if (!piece.empty()) std::memcpy(piece.data(), part.data(), piece.size());
        part = part.subspan(piece.size());
      }
    }
  }

  // The body of a data frame that makes the frame end where a read of the
  // session driver ends, `buffered` bytes being in the pipe before it: at
  // the next multiple of kMaxChunk, or the one after when the header would
  // not fit before it. The driver reads at most kMaxChunk bytes at a time
  // into one record, so a write of kMuxSplitSize bytes framed whole would
  // leave its last 12 bytes to a record of their own.
  static std::size_t record_filling_body(std::size_t buffered) {
    const std::size_t left = kMaxChunk - buffered % kMaxChunk;
    return left > kMuxHeaderLen ? left - kMuxHeaderLen : left + kMaxChunk - kMuxHeaderLen;
  }

  // With out_m held: one part of a frame, written or queued.
  void put_locked(ByteView part) {
    if (part.empty() || out_broken) return;
    try {
      out_waiting.write(out_pipe, part);
    } catch (const BrokenPipe&) {
      out_broken = true;
      out_waiting.clear();
    }
  }

  j8::async::WakeMutex m;  // guards what follows
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams;
  std::uint32_t next_id = 0;
  std::size_t unacked_opens = 0;
  std::deque<std::shared_ptr<StreamState>> accepted;
  // Receive windows granted beyond the standard one, all streams together.
  std::atomic<std::uint64_t> window_growth{0};
  bool closed = false;
  std::optional<std::string> error;  // set with closed: nullopt = clean

  // With out_m held: the frame written or queued; true when the writer
  // task is to be woken (once the lock is released).
  // A body may lie in two pieces (`body`, then `body2`).
  bool send_frame_locked(MuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                         ByteView body, ByteView body2 = {}) {
    if (out_closed) return false;
    auto h = encode_mux_header({type, flags, id, length});
    // Header and body made readable at once: the session driver, which
    // reads whatever is there, never finds a header without its body.
    const std::size_t whole = kMuxHeaderLen + body.size() + body2.size();
    if (!out_broken && out_waiting.empty()) {
      if (PipeRoom room = out_pipe.try_reserve(whole); room.size() >= whole) {
        copy_into(room, {ByteView(h.data(), kMuxHeaderLen), body, body2});
        try {
          out_pipe.commit(whole);
        } catch (const BrokenPipe&) {
          out_broken = true;
        }
        return out_broken;
      }
    }
    put_locked(ByteView(h.data(), kMuxHeaderLen));
    put_locked(body);
    put_locked(body2);
    return out_broken || !out_waiting.empty();
  }

  void send_frame(MuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                  ByteView body = {}) {
    bool wake = false;
    {
      std::lock_guard lock(out_m);
      wake = send_frame_locked(type, flags, id, length, body);
    }
    if (wake) writer_waker->notify();
  }

  // Ends the connection once; streams keep what they buffered.
  void shutdown(std::optional<std::string> err) {
    std::vector<std::shared_ptr<StreamState>> all;
    {
      std::lock_guard lock(m);
      if (closed) return;
      closed = true;
      error = std::move(err);
      for (auto& [id, s] : streams) all.push_back(s);
      streams.clear();
      accepted.clear();
    }
    for (auto& s : all) {
      std::function<void()> gone;
      {
        std::lock_guard l(s->readers.mutex());
        s->session_closed = true;
        s->wake_all_locked();
        gone = std::move(s->on_peer_gone);
      }
      if (gone) gone();
    }
    {
      std::lock_guard lock(out_m);
      out_closed = true;
    }
    wake_room();
    writer_waker->notify();
    waker->notify();
  }

  void forget_locked(const std::shared_ptr<StreamState>& s) {
    auto it = streams.find(s->id);
    if (it != streams.end() && it->second == s) {
      if (s->outbound && !s->acked && unacked_opens > 0) --unacked_opens;
      window_growth -= s->grown.exchange(0);
      streams.erase(it);
    }
  }
  void forget(const std::shared_ptr<StreamState>& s) {
    bool notify = false;
    {
      std::lock_guard lock(m);
      notify = s->outbound && !s->acked;
      forget_locked(s);
    }
    if (notify) waker->notify();
  }

  struct OpenOutcome {
    std::shared_ptr<StreamState> stream;
    bool defer = false;
    std::string error;
  };
  OpenOutcome try_open() {
    std::lock_guard lock(m);
    // A closed connection opens nothing; the driver's accept step ends it.
    if (closed) return {nullptr, true, {}};
    if (streams.size() >= kMaxStreams) return {nullptr, false, "maximum number of streams reached"};
    if (unacked_opens >= kMaxUnackedOpens) return {nullptr, true, {}};
    if (next_id > UINT32_MAX - 2) return {nullptr, false, "number of stream ids has been exhausted"};
    auto s = std::make_shared<StreamState>();
    s->id = next_id;
    s->outbound = true;
    next_id += 2;
    streams[s->id] = s;
    ++unacked_opens;
    send_frame(MuxType::WindowUpdate, kSyn, s->id, 0);
    grow_at_open_locked(*s);
    return {s, false, {}};
  }

  std::shared_ptr<StreamState> pop_accepted() {
    std::lock_guard lock(m);
    if (accepted.empty()) return nullptr;
    auto s = std::move(accepted.front());
    accepted.pop_front();
    return s;
  }

  std::shared_ptr<StreamState> find(std::uint32_t id) {
    std::lock_guard lock(m);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // With the stream's lock held, or before the stream is shared: its
  // receive window `grow` bytes larger where the sum over all streams
  // allows; what it was given.
  std::uint32_t grow_locked(StreamState& s, std::uint32_t grow) {
    grow = std::min(grow, kMaxStreamWindow - std::min(s.recv_limit, kMaxStreamWindow));
    if (window_growth.fetch_add(grow) + grow > kMaxWindowGrowth) {
      window_growth -= grow;
      grow = 0;
    }
    s.recv_limit += grow;
    s.grown += grow;
    return grow;
  }

  // Right after the open (its SYN or its acknowledgement went out): the
  // stream's window grows at once to kStreamOpenWindow. Waiting for the
  // reader to consume half of the standard window first would stall the
  // first megabyte of a request or an answer for a window update's round
  // trip, which crosses the relay behind the data already under way.
  void grow_at_open_locked(StreamState& s) {
    if (const std::uint32_t grow = grow_locked(s, kStreamOpenWindow - s.recv_limit)) {
      s.recv_window += grow;
      send_frame(MuxType::WindowUpdate, 0, s.id, grow);
    }
  }

  // With the stream's lock held: `n` received bytes went to the user. A
  // reader that consumed half its window doubles it, so that one stream is
  // not held to its window per round trip of the pipeline.
  void consumed_locked(StreamState& s, std::size_t n) {
    s.pending_grant += static_cast<std::uint32_t>(n);
    if (s.remote_closed || s.reset || s.session_closed || s.pending_grant < s.recv_limit / 2) return;
    const std::uint32_t grow = grow_locked(s, s.recv_limit);
    const std::uint32_t delta = s.pending_grant + grow;
    s.recv_window += delta;
    send_frame(MuxType::WindowUpdate, 0, s.id, delta);
    s.pending_grant = 0;
  }

  // Stream operations, for the bridge.
  // The next buffered body, handed over whole for the bridge to write where
  // its user reads: nothing at end-of-stream.
  asio::awaitable<std::optional<RawBytes>> stream_take(std::shared_ptr<StreamState> s) {
    for (;;) {
      WaitList::Ticket ticket;
      {
        std::lock_guard l(s->readers.mutex());
        if (!s->rbuf.empty()) {
          RawBytes t = std::move(s->rbuf.front());
          s->rbuf.pop_front();
          s->rbuffered -= t.size();
          s->bridge_writing = true;
          consumed_locked(*s, t.size());
          co_return t;
        }
        s->bridge_writing = false;
        if (s->user_gone) throw BrokenPipe();
        if (s->remote_closed || s->session_closed) co_return std::nullopt;
        if (s->reset) throw StreamReset();
        ticket = s->readers.enqueue();
      }
      co_await WaitList::wait(std::move(ticket));
    }
  }

  // With the stream's lock held and its send window open: frames what of
  // `data` the window and the session pipe take now, or, when the pipe has
  // no room, takes nothing (and, given `room_ticket`, sets it to wait for
  // room). Data waits for room rather than queueing behind a full pipe,
  // where every byte would be copied into the backlog and out again. With
  // `more_follows` (the bytes after `data` are already written, only not
  // shown) a last piece shorter than a whole frame's body is not framed:
  // it would make a short record; the caller frames it with what follows.
  std::size_t frame_data_locked(StreamState& s, PipeView data, WaitList::Ticket* room_ticket,
                                bool more_follows = false) {
    std::size_t n = std::min<std::size_t>({data.size(), s.send_window, kMuxSplitSize});
    bool wake = false;
    {
      std::lock_guard out(out_m);
      const std::size_t body = record_filling_body(out_pipe.buffered());
      if (more_follows && data.size() < body && n == data.size()) return 0;
      n = std::min(n, body);
      const std::size_t fit = frame_room_locked(kMuxHeaderLen + n);
      if (fit <= kMuxHeaderLen) {
        if (room_ticket) {
          std::lock_guard l2(room.mutex());
          *room_ticket = room.enqueue();
        }
        return 0;
      }
      n = std::min(n, fit - kMuxHeaderLen);
      s.send_window -= static_cast<std::uint32_t>(n);
      const std::size_t first = std::min(n, data.first.size());
      wake = send_frame_locked(MuxType::Data, 0, s.id, static_cast<std::uint32_t>(n), data.first.first(first),
                               data.second.first(n - first));
    }
    if (wake) writer_waker->notify();
    return n;
  }

  // With the stream's lock held and its send window open: at most `max`
  // bytes that `fill` makes straight into the session pipe's room, framed
  // as frame_data_locked frames them, each header written once its body's
  // length is known: the bytes are not copied on the way. Takes nothing
  // while the pipe has no room (setting `room_ticket` to wait for it) or
  // `fill` makes nothing. BrokenPipe once the connection takes no more.
  std::size_t frame_filled_locked(StreamState& s, std::size_t max, const PipeFill& fill,
                                  WaitList::Ticket& room_ticket) {
    constexpr std::size_t kMaxFrames = 32;
    const std::size_t want = std::min<std::size_t>(max, s.send_window);
    struct Frame {
      std::size_t at, body;
    };
    std::array<Frame, kMaxFrames> frames;
    std::array<std::span<std::uint8_t>, 2 * kMaxFrames> pieces;
    bool wake = false;
    std::size_t made = 0;
    {
      std::lock_guard out(out_m);
      if (out_closed || out_broken || out_pipe.broken()) throw BrokenPipe();
      const std::size_t buffered = out_pipe.buffered();
      const std::size_t headers = std::min(kMaxFrames, want / kMuxSplitSize + 2) * kMuxHeaderLen;
      const PipeRoom room = out_waiting.empty() ? out_pipe.try_reserve(want + headers) : PipeRoom{};
      if (room.size() <= kMuxHeaderLen) {
        std::lock_guard l2(this->room.mutex());
        room_ticket = this->room.enqueue();
        return 0;
      }
      std::size_t count = 0, used = 0, laid = 0, at = 0;
      while (laid < want && count < kMaxFrames && room.size() - at > kMuxHeaderLen) {
        const std::size_t body = std::min(
            {want - laid, kMuxSplitSize, record_filling_body(buffered + at), room.size() - at - kMuxHeaderLen});
        frames[count++] = {at, body};
        for (auto piece : room_slice(room, at + kMuxHeaderLen, body))
          if (!piece.empty()) pieces[used++] = piece;
        at += kMuxHeaderLen + body;
        laid += body;
      }
      made = std::min(fill(std::span(pieces.data(), used)), laid);
      if (made == 0) return 0;
      std::size_t left = made, end = 0;
      for (std::size_t i = 0; i < count && left > 0; ++i) {
        const std::size_t n = std::min(left, frames[i].body);
        const auto h = encode_mux_header({MuxType::Data, 0, s.id, static_cast<std::uint32_t>(n)});
        copy_into(room, {ByteView(h.data(), kMuxHeaderLen)}, frames[i].at);
        end = frames[i].at + kMuxHeaderLen + n;
        left -= n;
      }
      s.send_window -= static_cast<std::uint32_t>(made);
      try {
        out_pipe.commit(end);
      } catch (const BrokenPipe&) {
        out_broken = true;
        wake = true;
      }
    }
    if (wake) writer_waker->notify();
    return made;
  }

  // The user's bytes made in place: a shut send window is waited for here
  // too, so that they are always made where they go, never in the user's
  // pipe, whence the bridge would copy them.
  asio::awaitable<std::size_t> stream_fill_direct(std::shared_ptr<StreamState> s, std::size_t max,
                                                  const PipeFill& fill) {
    for (;;) {
      WaitList::Ticket ticket;
      {
        std::lock_guard l(s->readers.mutex());
        if (s->reset || s->local_closed || s->session_closed) throw BrokenPipe();
        if (s->send_window == 0) {
          std::lock_guard l2(s->writers.mutex());
          ticket = s->writers.enqueue();
        } else if (const std::size_t n = frame_filled_locked(*s, max, fill, ticket); !ticket) {
          co_return n;
        }
      }
      co_await WaitList::wait(std::move(ticket));
    }
  }

  // How many bytes of `data` were framed: all of them, or with
  // `more_follows` all but a short last piece.
  asio::awaitable<std::size_t> stream_write(std::shared_ptr<StreamState> s, PipeView data, bool more_follows) {
    std::size_t done = 0;
    while (data.size() > 0) {
      WaitList::Ticket ticket;
      {
        std::lock_guard l(s->readers.mutex());
        if (s->reset || s->local_closed || s->session_closed) throw StreamReset();
        if (s->send_window > 0) {
          const std::size_t n = frame_data_locked(*s, data, &ticket, more_follows);
          if (n == 0 && !ticket) co_return done;
          done += n;
          data = skip(data, n);
          if (!ticket) continue;
        } else {
          std::lock_guard l2(s->writers.mutex());
          ticket = s->writers.enqueue();
        }
      }
      co_await WaitList::wait(std::move(ticket));
    }
    co_return done;
  }

  static PipeView skip(PipeView v, std::size_t n) {
    const std::size_t first = std::min(n, v.first.size());
    return PipeView{v.first.subspan(first), v.second.subspan(n - first)};
  }

  // The user's own writes while nothing waits in its pipe: framed straight
  // into the session pipe, waiting there for room, instead of being copied
  // into the user's pipe and out again by the bridge. 0 when the send window
  // is shut (the bytes then wait in the user's pipe, as the bridge's do);
  // BrokenPipe once the stream takes no more.
  asio::awaitable<std::size_t> stream_write_direct(std::shared_ptr<StreamState> s, ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
      WaitList::Ticket ticket;
      {
        std::lock_guard l(s->readers.mutex());
        if (s->reset || s->local_closed || s->session_closed) {
          if (done > 0) co_return done;
          throw BrokenPipe();
        }
        if (s->send_window == 0) co_return done;
        // What was framed is told at once; only a write that framed
        // nothing yet waits for room.
        const std::size_t n = frame_data_locked(*s, PipeView{data.subspan(done), {}}, done == 0 ? &ticket : nullptr);
        if (n == 0 && done > 0) co_return done;
        done += n;
      }
      if (ticket) co_await WaitList::wait(std::move(ticket));
    }
    co_return done;
  }

  void stream_shutdown_write(const std::shared_ptr<StreamState>& s) {
    bool both = false;
    {
      std::lock_guard l(s->readers.mutex());
      if (s->local_closed || s->reset || s->session_closed) return;
      s->local_closed = true;
      send_frame(MuxType::WindowUpdate, kFin, s->id, 0);
      both = s->remote_closed;
    }
    if (both) forget(s);
  }

  // The bridge is done with the stream: reset it unless both directions
  // were closed (a stream given up while the peer may still send is reset,
  // so that the peer stops and knows), and forget it.
  void stream_release(const std::shared_ptr<StreamState>& s) {
    {
      std::lock_guard l(s->readers.mutex());
      if ((!s->local_closed || !s->remote_closed) && !s->reset && !s->session_closed) {
        s->reset = true;
        send_frame(MuxType::WindowUpdate, kRst, s->id, 0);
      }
      s->local_closed = true;
      s->wake_all_locked();
    }
    forget(s);
  }

  // The peer's frames, taken apart as their bytes come: in the reader task
  // from the session pipe, or in the session driver's task while the reader
  // waits (PipeReader::feed_while_waiting), never in both at once. A body
  // goes straight where it is read: the user's pipe, or a buffer of its own.
  struct Inbound {
    std::array<std::uint8_t, kMuxHeaderLen> head{};
    std::size_t head_have = 0;
    // The frame whose body comes, and where it goes.
    std::optional<MuxHeader> frame;
    std::shared_ptr<StreamState> stream;
    std::shared_ptr<PipeWriter> direct;
    PipeRoom room;
    RawBytes body;
    std::size_t body_have = 0;
    // A user's pipe given bodies without a wake-up yet: its reader is told
    // once no more frames are at hand, not at every body.
    std::shared_ptr<PipeWriter> quiet;
    // Room found for a body before its frame was checked (place_body): used
    // if the frame read next is the one it was found for, and kept while
    // that frame's body is taken.
    struct Placed {
      std::array<std::uint8_t, kMuxHeaderLen> head{};
      std::shared_ptr<StreamState> stream;
      std::shared_ptr<PipeWriter> direct;
      PipeRoom room;
    };
    std::optional<Placed> placed;
    // The connection's end was read: the error, or nothing when clean.
    bool ended = false;
    std::optional<std::string> result;
    bool between_frames() const { return head_have == 0 && !frame; }
    void wake_quiet() {
      if (quiet) std::exchange(quiet, nullptr)->wake_reader();
    }
  };
  Inbound in;

  // Takes `data` into the frames; false once the connection's end was read
  // (`in.ended`), after which nothing more is taken.
  bool take_frames(ByteView data) {
    try {
      while (!data.empty() && !in.ended) {
        if (!in.frame) {
          const std::size_t take = std::min(data.size(), in.head.size() - in.head_have);
          std::memcpy(in.head.data() + in.head_have, data.data(), take);
          in.head_have += take;
          data = data.subspan(take);
          if (in.head_have < in.head.size()) break;
          in.head_have = 0;
          auto d = decode_mux_header(in.head.data());
          if (!d.header) throw j8::Error("decode error: " + d.error);
          begin_frame(*d.header);
        } else {
          take_body(data);
        }
      }
    } catch (const std::exception& e) {
      std::string t = e.what();
      if (t.rfind("i/o error: ", 0) != 0 && t.rfind("decode error: ", 0) != 0 &&
          t != "invalid window update for the current flow control window")
        t = "i/o error: " + t;
      in.ended = true;
      in.result = t;
    }
    return !in.ended;
  }

  // Where the body of the data frame that `head` begins would go, found
  // before the frame is checked: room in its stream's pipe when the body
  // would go there, within `most` bytes. Nothing is done for the stream
  // until the frame, checked, is read; a frame that is not this one, or a
  // stream no longer fit for it, has its body taken as any other.
  PipeRoom place_body(ByteView head, std::size_t most) {
    in.placed.reset();
    if (head.size() < kMuxHeaderLen || !in.between_frames() || in.ended) return {};
    auto d = decode_mux_header(head.data());
    if (!d.header || d.header->type != MuxType::Data || d.header->flags != 0 || d.header->length == 0 ||
        d.header->length > most)
      return {};
    auto s = find(d.header->stream);
    if (!s) return {};
    std::shared_ptr<PipeWriter> direct;
    {
      std::lock_guard l(s->readers.mutex());
      if (d.header->length > s->recv_window || !direct_fit_locked(*s)) return {};
      direct = s->user_in;
    }
    if (!direct) return {};
    const PipeRoom room = direct->try_reserve(d.header->length);
    if (room.size() < d.header->length) return {};
    const auto slice = room_slice(room, 0, d.header->length);
    Inbound::Placed p;
    std::memcpy(p.head.data(), head.data(), kMuxHeaderLen);
    p.stream = std::move(s);
    p.direct = std::move(direct);
    p.room = PipeRoom{slice[0], slice[1]};
    in.placed = std::move(p);
    return in.placed->room;
  }

  asio::awaitable<void> reader_task(PipeReader pipe) {
    auto self = shared_from_this();
    pipe.feed_while_waiting(
        [self](ByteView data, bool more) {
          const bool goes_on = self->take_frames(data);
          if (!more || !goes_on) self->in.wake_quiet();
          return goes_on;
        },
        [self](ByteView head, std::size_t most) { return self->place_body(head, most); });
    try {
      while (!in.ended) {
        auto v = pipe.try_peek(kMuxReadAhead);
        if (!v) {
          in.wake_quiet();
          v = co_await pipe.peek_some_fed(kMuxReadAhead);
          if (!v) continue;  // the feed read the end
        }
        if (v->size() == 0) {
          if (!in.between_frames()) in.result = "i/o error: unexpected end of file";
          break;
        }
        const std::size_t n = v->size();
        if (take_frames(v->first)) take_frames(v->second);
        pipe.consume(n);
      }
    } catch (const std::exception& e) {
      in.result = std::string("i/o error: ") + e.what();
    }
    in.wake_quiet();
    shutdown(std::move(in.result));
  }

  // A header was read: what it needs before its body, if any.
  void begin_frame(const MuxHeader& h) {
    std::optional<Inbound::Placed> placed = std::exchange(in.placed, std::nullopt);
    switch (h.type) {
      case MuxType::Ping:
        if (h.flags & kSyn) send_frame(MuxType::Ping, kAck, 0, h.length);
        return;
      case MuxType::GoAway:
        in.ended = true;  // the peer went away: a clean end
        return;
      case MuxType::Data:
      case MuxType::WindowUpdate:
        break;
    }
    std::shared_ptr<StreamState> s = (h.flags & kSyn) ? accept_syn(h.stream) : find(h.stream);
    if (h.type != MuxType::Data || h.length == 0) {
      end_frame(h, s);
      return;
    }
    in.frame = h;
    in.stream = s;
    in.body_have = 0;
    if (!s) return;  // a stream we no longer know: its body is skipped
    std::shared_ptr<PipeWriter> direct;
    {
      std::lock_guard l(s->readers.mutex());
      if (h.length > s->recv_window) throw j8::Error("decode error: frame body exceeds the receive window");
      if (direct_fit_locked(*s)) direct = s->user_in;
    }
    // With room placed, the body's bytes may be being made there: used
    // for this very frame only, and nothing reserved anew, which could move
    // that room, until they are taken. Nothing else reserved or grew that
    // pipe since, as only this reader adds bodies to it.
    PipeRoom room;
    if (placed) {
      const bool same = placed->stream == s && direct == placed->direct &&
                        std::memcmp(placed->head.data(), in.head.data(), kMuxHeaderLen) == 0;
      if (same)
        room = placed->room;
      else
        direct = nullptr;
    } else if (direct) {
      room = direct->try_reserve(h.length);
    }
    if (direct && room.size() >= h.length) {
      in.direct = std::move(direct);
      in.room = room;
    } else {
      in.body = RawBytes(h.length);
    }
    in.placed = std::move(placed);  // what the body may lie in, kept until it is taken
  }

  // With the stream's lock held: whether a body may go straight into the
  // user's pipe. Only the frames' reader adds bodies, so with none
  // buffered and the bridge idle, nothing else writes the user's pipe
  // until this body is in.
  static bool direct_fit_locked(const StreamState& s) {
    return s.rbuf.empty() && !s.bridge_writing && !s.reset && !s.remote_closed && !s.user_gone;
  }

  // Bytes of the body under way: copied where it goes, unless they were
  // made there.
  void take_body(ByteView& data) {
    const MuxHeader h = *in.frame;
    const std::size_t take = std::min<std::size_t>(data.size(), h.length - in.body_have);
    if (in.direct) {
      const auto into = room_slice(in.room, in.body_have, take);
      if ((into[0].empty() ? into[1] : into[0]).data() != data.data())
        copy_into(in.room, {data.first(take)}, in.body_have);
    } else if (in.stream) {
      std::memcpy(in.body.data() + in.body_have, data.data(), take);
    }
    in.body_have += take;
    data = data.subspan(take);
    if (in.body_have < h.length) return;
    auto s = std::exchange(in.stream, nullptr);
    auto direct = std::exchange(in.direct, nullptr);
    in.frame.reset();
    in.room = {};
    in.placed.reset();
    if (s && direct) {
      bool delivered = true;
      if (in.quiet != direct) in.wake_quiet();
      try {
        direct->commit_quietly(h.length);
        in.quiet = direct;
      } catch (const BrokenPipe&) {
        delivered = false;
      }
      std::lock_guard l(s->readers.mutex());
      s->recv_window -= h.length;
      if (delivered) {
        consumed_locked(*s, h.length);
      } else {
        // The bridge finds out, as it would have at its next write.
        s->user_gone = true;
        s->readers.wake_all();
      }
    } else if (s) {
      RawBytes body = std::move(in.body);
      std::lock_guard l(s->readers.mutex());
      s->recv_window -= h.length;
      if (!s->reset && !s->remote_closed) {
        s->rbuffered += body.size();
        s->rbuf.push_back(std::move(body));
      }
      s->readers.wake_all();
    }
    end_frame(h, s);
  }

  // The frame's flags and window, once its body is in.
  void end_frame(const MuxHeader& h, const std::shared_ptr<StreamState>& s) {
    if (!s) return;
    bool forget_it = false, acked_now = false;
    std::function<void()> gone;
    {
      std::lock_guard l(s->readers.mutex());
      if (h.type == MuxType::WindowUpdate && h.length > 0) {
        if (std::uint64_t{s->send_window} + h.length > UINT32_MAX)
          throw j8::Error("invalid window update for the current flow control window");
        s->send_window += h.length;
      }
      if ((h.flags & kAck) && s->outbound && !s->acked) {
        s->acked = true;
        acked_now = true;
      }
      if (h.flags & kFin) s->remote_closed = true;
      if (h.flags & kRst) {
        s->reset = true;
        gone = std::move(s->on_peer_gone);
      }
      forget_it = s->reset || (s->remote_closed && s->local_closed);
      s->wake_all_locked();
    }
    if (gone) gone();
    if (acked_now) {
      std::lock_guard lock(m);
      if (unacked_opens > 0) --unacked_opens;
    }
    if (forget_it) forget(s);
    if (acked_now) waker->notify();
  }

  std::shared_ptr<StreamState> accept_syn(std::uint32_t id) {
    std::shared_ptr<StreamState> s;
    {
      std::lock_guard lock(m);
      const bool peer_parity = server ? (id % 2 == 1) : (id % 2 == 0 && id != 0);
      if (!peer_parity || streams.count(id)) throw j8::Error("decode error: invalid stream id");
      if (closed) return nullptr;
      if (streams.size() >= kMaxStreams) {
        send_frame(MuxType::WindowUpdate, kRst, id, 0);
        return nullptr;
      }
      s = std::make_shared<StreamState>();
      s->id = id;
      s->acked = true;
      streams[id] = s;
      accepted.push_back(s);
      send_frame(MuxType::WindowUpdate, kAck, id, 0);
      grow_at_open_locked(*s);
    }
    waker->notify();
    return s;
  }

  // Writes the frames that found the pipe full, as room comes; ends the
  // pipe once the connection is closed and they are written.
  asio::awaitable<void> writer_task() {
    auto self = shared_from_this();
    for (;;) {
      bool broken = false, done = false;
      {
        std::lock_guard lock(out_m);
        broken = !flush_locked() || out_broken;
        done = out_closed && out_waiting.empty();
        if (broken || done) {
          out_waiting.clear();
          out_pipe.shutdown();
        }
      }
      wake_room();
      if (broken) {
        // The session driver dropped its end of the pipe: the session ended,
        // which closes the multiplexer like the end of its input does.
        shutdown(std::nullopt);
        co_return;
      }
      if (done) co_return;
      try {
        co_await writer_waker->wait_until(std::nullopt);
      } catch (...) {
        co_return;
      }
    }
  }
};

// Copies both ways between a stream and the bridge's pipe end.
struct Bridge : std::enable_shared_from_this<Bridge> {
  std::shared_ptr<MuxSession> session;
  std::shared_ptr<StreamState> stream;
  PipeReader from_user;
  std::shared_ptr<PipeWriter> to_user;  // shared with the stream's reader
  std::atomic<int> running{2};
  // Told when the user's reader goes and when down() ends.
  std::shared_ptr<Waker> user_waker;
  std::atomic<bool> down_ended{false};

  void close() {
    from_user.close();
    to_user->shutdown();
  }
  void abort() {
    session->stream_release(stream);
    close();
  }
  void finished_one() {
    if (running.fetch_sub(1) == 1) {
      session->stream_release(stream);
      close();
    }
  }

  asio::awaitable<void> up() {
    auto self = shared_from_this();
    try {
      for (;;) {
        // Framed from where the bytes lie in the user's pipe, then taken.
        PipeView v = co_await from_user.peek_some(kBridgeBuffer);
        if (v.size() == 0) {
          session->stream_shutdown_write(stream);
          break;
        }
        // A full view may end short of the user's bytes: its tail is
        // framed with them at the next peek.
        from_user.consume(co_await session->stream_write(stream, v, v.size() == kBridgeBuffer));
      }
    } catch (...) {
      abort();
    }
    finished_one();
  }

  // Writes what the stream's reader had to buffer; bodies that find nothing
  // ahead of them go to the user without it.
  asio::awaitable<void> down() {
    auto self = shared_from_this();
    try {
      for (;;) {
        auto t = co_await session->stream_take(stream);
        if (!t) {
          to_user->shutdown();
          break;
        }
        co_await to_user->write_all(*t);
      }
    } catch (...) {
      abort();
    }
    down_ended.store(true);
    user_waker->notify();
    finished_one();
  }

  // A user that drops its stream while the peer sends nothing (a request
  // still waiting for its answer): down() would find out only at the
  // peer's next bytes, so the stream is given up at once.
  asio::awaitable<void> watch_user() {
    auto self = shared_from_this();
    for (;;) {
      if (down_ended.load()) co_return;
      if (to_user->broken()) break;
      co_await user_waker->wait_until(std::nullopt);
    }
    std::lock_guard l(stream->readers.mutex());
    stream->user_gone = true;
    stream->readers.wake_all();
  }
};

MuxStream bridge(const std::shared_ptr<MuxSession>& session, std::shared_ptr<StreamState> stream) {
  auto [user, mine] = duplex_pipe(kStreamPipeBuffer);
  auto b = std::make_shared<Bridge>();
  b->session = session;
  b->stream = std::move(stream);
  b->from_user = std::move(mine.reader);
  b->to_user = std::make_shared<PipeWriter>(std::move(mine.writer));
  {
    std::lock_guard l(b->stream->readers.mutex());
    b->stream->user_in = b->to_user;
    b->stream->on_peer_gone = [w = std::weak_ptr<Bridge>(b)] {
      if (auto bridge = w.lock()) bridge->from_user.close();
    };
  }
  // The session and the stream, for the user's writes that skip its pipe.
  auto both = [w = std::weak_ptr<MuxSession>(session), ws = std::weak_ptr<StreamState>(b->stream)] {
    auto session = w.lock();
    auto stream = ws.lock();
    if (!session || !stream) throw BrokenPipe();
    return std::pair(std::move(session), std::move(stream));
  };
  b->from_user.pass_through(
      [both](ByteView data) -> asio::awaitable<std::size_t> {
        auto [session, stream] = both();
        co_return co_await session->stream_write_direct(std::move(stream), data);
      },
      [both](std::size_t max, const PipeFill& fill) -> asio::awaitable<std::size_t> {
        auto [session, stream] = both();
        co_return co_await session->stream_fill_direct(std::move(stream), max, fill);
      });
  b->user_waker = Waker::create(session->ex);
  b->to_user->notify_on_room(b->user_waker);
  asio::co_spawn(session->ex, b->up(), asio::detached);
  asio::co_spawn(session->ex, b->down(), asio::detached);
  asio::co_spawn(session->ex, b->watch_user(), asio::detached);
  return std::move(user);
}

}  // namespace

struct MuxHandle::Shared {
  std::shared_ptr<j8::async::Channel<OpenSlotPtr>> requests;
  std::shared_ptr<Waker> waker;
  std::shared_ptr<std::atomic<bool>> handles_gone;
  ~Shared() {
    handles_gone->store(true);
    requests->close();
    waker->notify();
  }
};

asio::awaitable<MuxStream> MuxHandle::open() const {
  if (!shared_) throw ConnectError::closed();
  auto slot = std::make_shared<OpenSlot>();
  struct Gone {
    OpenSlotPtr slot;
    ~Gone() {
      std::lock_guard lock(slot->m);
      slot->gone = true;
    }
  } gone{slot};
  try {
    co_await shared_->requests->send(slot);
  } catch (const j8::async::ChannelClosed&) {
    throw ConnectError::closed();
  }
  shared_->waker->notify();
  co_await slot->ready.wait();
  std::lock_guard lock(slot->m);
  if (slot->stream) co_return std::move(*slot->stream);
  if (slot->error) throw *slot->error;
  throw ConnectError::closed();
}

namespace {

asio::awaitable<void> run_mux_driver(std::shared_ptr<MuxSession> session,
                                     std::shared_ptr<j8::async::Channel<OpenSlotPtr>> requests,
                                     std::shared_ptr<std::atomic<bool>> handles_gone,
                                     std::shared_ptr<j8::async::Channel<MuxStream>> inbound) {
  std::deque<OpenSlotPtr> waiting;
  bool requests_closed = false;
  std::optional<ConnectError> failure;
  for (;;) {
    if (!requests_closed) {
      while (auto r = requests->try_receive()) waiting.push_back(std::move(*r));
      // Closed by the last MuxHandle; the multiplexer keeps running.
      if (handles_gone->load() && requests->size() == 0) requests_closed = true;
    }
    while (!waiting.empty()) {
      auto o = session->try_open();
      if (o.defer) break;
      if (!o.stream) {
        failure = ConnectError::mux(o.error);
        for (auto& w : waiting) w->answer(std::nullopt, ConnectError::mux(failure->text()));
        waiting.clear();
        break;
      }
      auto slot = std::move(waiting.front());
      waiting.pop_front();
      slot->answer(bridge(session, o.stream), std::nullopt);
    }
    if (failure) break;
    while (auto s = session->pop_accepted()) {
      auto user = bridge(session, std::move(s));
      inbound->try_send(std::move(user));  // a full queue drops the stream
    }
    {
      std::lock_guard lock(session->m);
      if (session->closed) {
        if (session->error) failure = ConnectError::mux(*session->error);
        break;
      }
    }
    co_await session->waker->wait_until(std::nullopt);
  }

  const bool server = session->server;
  std::string result = failure ? fmt::format("Err(\"{}\")", failure->text()) : "Ok(())";
  j8::log::debug(kMuxLog, {j8::log::field("server", server), j8::log::display_field("result", result)},
                 "yamux driver ended");
  for (auto& w : waiting)
    w->answer(std::nullopt, failure ? ConnectError::mux(failure->text()) : ConnectError::closed());
  requests->close();
  while (auto r = requests->try_receive())
    if (*r) (*r)->answer(std::nullopt, ConnectError::closed());
  session->shutdown(failure ? std::optional<std::string>(failure->detail()) : std::nullopt);
  inbound->close();
}

}  // namespace

MuxHandle spawn_mux(asio::any_io_executor ex, PipeEnd pipe, bool server,
                    std::shared_ptr<j8::async::Channel<MuxStream>> inbound) {
  auto strand = own_strand(ex);
  auto session = std::make_shared<MuxSession>();
  // Every task of the multiplexer (reader, writer, driver, bridges) runs on
  // one strand: a hand-over between them is then a queue operation, not the
  // wake-up of another thread.
  session->ex = strand;
  session->server = server;
  session->next_id = server ? 2 : 1;
  session->waker = Waker::create(strand);
  session->writer_waker = Waker::create(strand);
  session->out_pipe = std::move(pipe.writer);
  session->out_pipe.notify_on_room(session->writer_waker);
  auto requests = std::make_shared<j8::async::Channel<OpenSlotPtr>>(kOpenRequestQueue);

  MuxHandle h;
  h.shared_ = std::make_shared<MuxHandle::Shared>();
  h.shared_->requests = requests;
  h.shared_->waker = session->waker;
  auto gone = std::make_shared<std::atomic<bool>>(false);
  h.shared_->handles_gone = gone;

  asio::co_spawn(strand, session->reader_task(std::move(pipe.reader)), asio::detached);
  asio::co_spawn(strand, session->writer_task(), asio::detached);
  asio::co_spawn(strand, run_mux_driver(session, requests, gone, std::move(inbound)), asio::detached);
  return h;
}

}  // namespace j8::connect
