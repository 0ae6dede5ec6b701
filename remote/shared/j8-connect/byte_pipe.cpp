#include "remote/shared/j8-connect/byte_pipe.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include "base/async/sync.hpp"
#include "remote/shared/j8-connect/waker.hpp"

namespace j8::connect {

namespace asio = boost::asio;
using j8::async::detail::WaitList;

// A pipe's ring starts small and doubles, up to its limit, whenever a
// writer finds too little room: a pipe that carries a bulk transfer gets
// room for whole bursts, so its two ends hand over far less often, while
// a quiet one keeps the small buffer.
constexpr std::size_t kPipeStartBuffer = 65'536;

struct PipeBuffer {
  explicit PipeBuffer(std::size_t cap) : limit(cap), buf(std::min(cap, kPipeStartBuffer)) {}
  std::size_t limit;
  RawBytes buf;  // ring
  std::size_t head = 0, size = 0;
  // The reader holds a view of its bytes (try_peek until consume): the
  // ring does not move meanwhile.
  bool peeked = false;
  bool write_closed = false;  // guarded by waiters.mutex()
  bool reader_gone = false;
  WaitList readers;  // its mutex guards everything here
  WaitList writers;
  // Tasks that poll the pipe rather than wait on it. Each is told of bytes
  // or room only after it found none: a busy pipe does not wake a poller
  // that has not run out. The ends of either half are always told.
  std::shared_ptr<Waker> on_data;
  std::shared_ptr<Waker> on_room;
  bool data_wanted = true;
  bool room_wanted = true;
  std::size_t room_want = 0;
  // The reader's pass-through (PipeReader::pass_through).
  std::shared_ptr<const PipeReader::Sink> sink;
  std::shared_ptr<const PipeReader::FillSink> fill_sink;
  // The reader's feed (PipeReader::feed_while_waiting). The reader waits in
  // peek_some_fed while `reader_parked`; the writer runs the feed while
  // `feeding`, and the reader goes on only once it has stopped.
  std::shared_ptr<const PipeReader::Feed> feed;
  std::shared_ptr<const PipeReader::Place> place;
  bool reader_parked = false;
  bool feeding = false;
  bool feed_gave_up = false;
  bool woken_in_feed = false;
  bool can_feed() const { return feed && reader_parked && !feeding && size == 0 && !reader_gone && !write_closed; }

  // With the lock held. The reader starts beside the writer, which
  // usually goes on writing: woken on the writer's thread, it would run
  // only once the writer waits, and the two ends would take turns.
  void data_arrived(bool end = false) {
    j8::async::ForkWakes fork;
    readers.wake_all();
    if (on_data && (data_wanted || end)) {
      data_wanted = false;
      on_data->notify();
    }
  }
  void room_made(bool end = false) {
    std::lock_guard l2(writers.mutex());
    writers.wake_all();
    if (on_room && ((room_wanted && buf.size() - size >= std::min(room_want, buf.size() / 2)) || end)) {
      room_wanted = false;
      room_want = 0;
      // The writer starts beside the reader, which usually goes on
      // reading: woken on the reader's thread, it would run only once the
      // reader has emptied the pipe.
      j8::async::ForkWakes fork;
      on_room->notify();
    }
  }
  // A poller found less room than it asked: told once `want` is free (at
  // most half the ring), not at every byte the reader takes.
  void want_room(std::size_t want) {
    room_want = room_wanted ? std::min(room_want, want) : want;
    room_wanted = true;
  }
  // Room a writer wanted while the reader held a view of the ring: the
  // ring grows for it at the writer's next call once the view is given
  // back. A reader that sends from its view holds one most of the time,
  // and the ring would seldom grow. Only the writer grows the ring: it may
  // be filling room it reserved, which a growth on the reader's side would
  // take from under it.
  std::size_t grow_wanted = 0;
  // Grows the ring so that `want` bytes fit, if the limit and the reader
  // allow. The writer's alone.
  void room_for(std::size_t want) {
    std::size_t cap = buf.size();
    if (peeked) {
      if (cap - size < want && cap < limit) grow_wanted = std::max(grow_wanted, want);
      return;
    }
    want = std::max(want, std::exchange(grow_wanted, 0));
    if (cap - size >= want || cap >= limit) return;
    while (cap - size < want && cap < limit) cap = std::min(2 * cap, limit);
    RawBytes grown(cap);
    const std::size_t n = size;
    take(std::span(grown.data(), n));
    buf.swap(grown);
    head = 0;
    size = n;
  }
  std::size_t take(std::span<std::uint8_t> out) {
    peeked = false;
    const std::size_t cap = buf.size();
    std::size_t n = std::min(out.size(), size);
    std::size_t first = std::min(n, cap - head);
    std::memcpy(out.data(), buf.data() + head, first);
    if (n > first) std::memcpy(out.data() + first, buf.data(), n - first);
    head = (head + n) % cap;
    size -= n;
    return n;
  }
  std::size_t put(ByteView data) {
    const std::size_t cap = buf.size();
    std::size_t n = std::min(data.size(), cap - size);
    std::size_t tail = (head + size) % cap;
    std::size_t first = std::min(n, cap - tail);
    std::memcpy(buf.data() + tail, data.data(), first);
    if (n > first) std::memcpy(buf.data(), data.data() + first, n - first);
    size += n;
    return n;
  }
  // With the lock held: at most `max` bytes of the free space, after the
  // buffered bytes, in one or two pieces. The writer's alone to fill: the
  // reader takes only what was committed, and only the writer moves the
  // ring.
  PipeRoom free_room(std::size_t max) {
    const std::size_t cap = buf.size();
    const std::size_t free = std::min(max, cap - size);
    const std::size_t tail = (head + size) % cap;
    const std::size_t first = std::min(free, cap - tail);
    return PipeRoom{std::span(buf.data() + tail, first), std::span(buf.data(), free - first)};
  }
  // With the lock held: the first `n` buffered bytes, lent to the reader,
  // which copies them with the lock released (the ring does not move while
  // they are lent, and the writer fills only the free space) and then gives
  // them back with taken(). A reader copying a large read under the lock
  // held the writer, on another thread, asleep on it.
  PipeView lend(std::size_t n) {
    peeked = true;
    const std::size_t cap = buf.size();
    n = std::min(n, size);
    const std::size_t first = std::min(n, cap - head);
    return PipeView{ByteView(buf.data() + head, first), ByteView(buf.data(), n - first)};
  }
  // With the lock held: the lent bytes are read.
  void taken(std::size_t n) {
    peeked = false;
    if (reader_gone) return;
    head = (head + n) % buf.size();
    size -= n;
    room_made();
  }
};

namespace {
// The reader's copy of bytes lent to it, outside the lock.
std::size_t copy_lent(PipeBuffer& b, const PipeView& lent, std::span<std::uint8_t> out) {
  std::memcpy(out.data(), lent.first.data(), lent.first.size());
  if (!lent.second.empty()) std::memcpy(out.data() + lent.first.size(), lent.second.data(), lent.second.size());
  const std::size_t n = lent.size();
  std::lock_guard lock(b.readers.mutex());
  b.taken(n);
  return n;
}
}  // namespace

std::pair<PipeEnd, PipeEnd> duplex_pipe(std::size_t cap) {
  auto a = std::make_shared<PipeBuffer>(cap);
  auto b = std::make_shared<PipeBuffer>(cap);
  PipeEnd x{PipeReader(a), PipeWriter(b)};
  PipeEnd y{PipeReader(b), PipeWriter(a)};
  return {std::move(x), std::move(y)};
}

PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  if (this != &o) {
    close();
    b_ = std::move(o.b_);
  }
  return *this;
}
PipeReader::~PipeReader() { close(); }

void PipeReader::close() {
  if (!b_) return;
  std::shared_ptr<const Sink> sink;
  std::shared_ptr<const FillSink> fill_sink;
  std::shared_ptr<const Feed> feed;
  std::shared_ptr<const Place> place;
  {
    std::lock_guard lock(b_->readers.mutex());
    b_->reader_gone = true;
    b_->size = 0;
    b_->readers.wake_all();
    b_->room_made(true);
    sink = std::move(b_->sink);
    fill_sink = std::move(b_->fill_sink);
    feed = std::move(b_->feed);
    place = std::move(b_->place);
  }
}

void PipeReader::pass_through(Sink sink, FillSink fill_sink) {
  if (!b_) return;
  auto s = std::make_shared<const Sink>(std::move(sink));
  auto f = fill_sink ? std::make_shared<const FillSink>(std::move(fill_sink)) : nullptr;
  std::lock_guard lock(b_->readers.mutex());
  if (b_->reader_gone) return;
  b_->sink = std::move(s);
  b_->fill_sink = std::move(f);
}

void PipeReader::feed_while_waiting(Feed feed, Place place) {
  if (!b_) return;
  auto f = std::make_shared<const Feed>(std::move(feed));
  auto p = place ? std::make_shared<const Place>(std::move(place)) : nullptr;
  std::lock_guard lock(b_->readers.mutex());
  if (b_->reader_gone) return;
  b_->feed = std::move(f);
  b_->place = std::move(p);
  b_->feed_gave_up = false;
}

asio::awaitable<std::optional<PipeView>> PipeReader::peek_some_fed(std::size_t max) {
  auto b = b_;
  if (!b) co_return PipeView{};
  for (;;) {
    WaitList::Ticket ticket;
    {
      std::lock_guard lock(b->readers.mutex());
      if (b->feeding) {
        // Woken while the writer feeds: the state the feed shares is
        // the writer's until it returns, which wakes this reader again.
        b->woken_in_feed = true;
      } else {
        b->reader_parked = false;
        if (std::exchange(b->feed_gave_up, false)) co_return std::nullopt;
        if (b->reader_gone) co_return PipeView{};
        if (b->size > 0) co_return b->lend(max);
        if (b->write_closed) co_return PipeView{};
        b->data_wanted = true;
        b->reader_parked = true;
      }
      ticket = b->readers.enqueue();
    }
    try {
      co_await WaitList::wait(std::move(ticket));
    } catch (...) {
      // Given up (cancelled): not before a feed under way has returned.
      std::unique_lock lock(b->readers.mutex());
      while (b->feeding) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
      b->reader_parked = false;
      throw;
    }
  }
}

std::optional<std::size_t> PipeReader::try_read_some(std::span<std::uint8_t> out) {
  if (!b_ || out.empty()) return 0;
  PipeView lent;
  {
    std::lock_guard lock(b_->readers.mutex());
    if (b_->reader_gone) return 0;
    if (b_->size == 0) {
      if (b_->write_closed) return 0;
      b_->data_wanted = true;
      return std::nullopt;
    }
    lent = b_->lend(out.size());
  }
  return copy_lent(*b_, lent, out);
}

std::optional<PipeView> PipeReader::try_peek(std::size_t max) const {
  if (!b_) return PipeView{};
  std::lock_guard lock(b_->readers.mutex());
  if (b_->reader_gone) return PipeView{};
  if (b_->size == 0) {
    if (b_->write_closed) return PipeView{};
    b_->data_wanted = true;
    return std::nullopt;
  }
  return b_->lend(max);
}

asio::awaitable<PipeView> PipeReader::peek_some(std::size_t max) {
  for (;;) {
    WaitList::Ticket ticket;
    {
      auto v = try_peek(max);
      if (v) co_return *v;
      std::lock_guard lock(b_->readers.mutex());
      if (b_->size > 0 || b_->write_closed || b_->reader_gone) continue;
      ticket = b_->readers.enqueue();
    }
    co_await WaitList::wait(std::move(ticket));
  }
}

void PipeReader::consume(std::size_t n) {
  if (!b_) return;
  std::lock_guard lock(b_->readers.mutex());
  b_->peeked = false;
  if (b_->reader_gone || n == 0) return;
  n = std::min(n, b_->size);
  b_->head = (b_->head + n) % b_->buf.size();
  b_->size -= n;
  b_->room_made();
}

bool PipeReader::readable() const {
  if (!b_) return true;
  std::lock_guard lock(b_->readers.mutex());
  if (b_->reader_gone || b_->size > 0 || b_->write_closed) return true;
  b_->data_wanted = true;
  return false;
}

void PipeReader::notify_on_data(std::shared_ptr<Waker> w) {
  if (!b_) return;
  std::lock_guard lock(b_->readers.mutex());
  b_->on_data = std::move(w);
}

asio::awaitable<std::size_t> PipeReader::read_some(std::span<std::uint8_t> out) {
  auto b = b_;
  if (!b || out.empty()) co_return 0;
  for (;;) {
    WaitList::Ticket ticket;
    PipeView lent;
    {
      std::lock_guard lock(b->readers.mutex());
      if (b->reader_gone) co_return 0;
      if (b->size > 0) {
        lent = b->lend(out.size());
      } else {
        if (b->write_closed) co_return 0;
        ticket = b->readers.enqueue();
      }
    }
    if (!ticket) co_return copy_lent(*b, lent, out);
    co_await WaitList::wait(std::move(ticket));
  }
}

PipeWriter& PipeWriter::operator=(PipeWriter&& o) noexcept {
  if (this != &o) {
    shutdown();
    b_ = std::move(o.b_);
  }
  return *this;
}
PipeWriter::~PipeWriter() { shutdown(); }

void PipeWriter::shutdown() {
  if (!b_) return;
  std::lock_guard lock(b_->readers.mutex());
  b_->write_closed = true;
  b_->data_arrived(true);
  b_->room_made(true);
}

std::size_t PipeWriter::try_write_some(ByteView data) {
  if (!b_) throw BrokenPipe();
  std::lock_guard lock(b_->readers.mutex());
  if (b_->reader_gone || b_->write_closed) throw BrokenPipe();
  if (data.empty()) return 0;
  b_->room_for(data.size());
  std::size_t n = b_->size == b_->buf.size() ? 0 : b_->put(data);
  if (n < data.size()) b_->want_room(1);
  if (n > 0) b_->data_arrived();
  return n;
}

bool PipeWriter::feedable() const {
  if (!b_) return false;
  std::lock_guard lock(b_->readers.mutex());
  return b_->can_feed();
}

bool PipeWriter::try_feed(ByteView data, bool more) {
  return try_feed_made(
      {}, 0, [data](PipeRoom) { return std::array<ByteView, 4>{data}; }, more);
}

bool PipeWriter::try_feed_made(ByteView head, std::size_t most, const FeedMaker& make, bool more) {
  if (!b_) return false;
  std::shared_ptr<const PipeReader::Feed> feed;
  std::shared_ptr<const PipeReader::Place> place;
  {
    std::lock_guard lock(b_->readers.mutex());
    if (!b_->can_feed()) return false;
    feed = b_->feed;
    place = b_->place;
    b_->feeding = true;
  }
  // The reader's turn again, and woken when it has to be.
  auto end_turn = [&](bool goes_on) {
    std::lock_guard lock(b_->readers.mutex());
    b_->feeding = false;
    if (!goes_on) {
      if (b_->feed == feed) b_->feed.reset();
      b_->feed_gave_up = true;
    }
    if (!goes_on || std::exchange(b_->woken_in_feed, false)) b_->readers.wake_all();
  };
  std::array<ByteView, 4> pieces;
  try {
    const PipeRoom room = place && !head.empty() ? (*place)(head, most) : PipeRoom{};
    pieces = make(room);
  } catch (...) {
    if (place && !head.empty()) (*place)({}, 0);
    end_turn(true);
    throw;
  }
  // Each piece with bytes, the last of them (or an empty one) with `more`.
  std::size_t last = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (!pieces[i].empty()) last = i;
  bool goes_on = true;
  try {
    for (std::size_t i = 0; i <= last && goes_on; ++i)
      if (!pieces[i].empty() || i == last) goes_on = (*feed)(pieces[i], i == last ? more : true);
  } catch (...) {
    goes_on = false;
  }
  end_turn(goes_on);
  return true;
}

PipeRoom PipeWriter::try_reserve(std::size_t want) {
  if (!b_) return {};
  std::lock_guard lock(b_->readers.mutex());
  if (b_->reader_gone || b_->write_closed) return {};
  b_->room_for(want);
  PipeRoom room = b_->free_room(SIZE_MAX);
  if (room.size() < want) b_->want_room(want);
  return room;
}

void PipeWriter::commit(std::size_t n) {
  if (!b_) throw BrokenPipe();
  std::lock_guard lock(b_->readers.mutex());
  if (b_->reader_gone || b_->write_closed) throw BrokenPipe();
  if (n == 0) return;
  b_->size += std::min(n, b_->buf.size() - b_->size);
  b_->data_arrived();
}

void PipeWriter::commit_quietly(std::size_t n) {
  if (!b_) throw BrokenPipe();
  std::lock_guard lock(b_->readers.mutex());
  if (b_->reader_gone || b_->write_closed) throw BrokenPipe();
  b_->size += std::min(n, b_->buf.size() - b_->size);
}

void PipeWriter::wake_reader() {
  if (!b_) return;
  std::lock_guard lock(b_->readers.mutex());
  if (b_->size > 0) b_->data_arrived();
}

bool PipeWriter::broken() const {
  if (!b_) return true;
  std::lock_guard lock(b_->readers.mutex());
  return b_->reader_gone || b_->write_closed;
}

std::size_t PipeWriter::buffered() const {
  if (!b_) return 0;
  std::lock_guard lock(b_->readers.mutex());
  return b_->size;
}

void PipeWriter::notify_on_room(std::shared_ptr<Waker> w) {
  if (!b_) return;
  std::lock_guard lock(b_->readers.mutex());
  b_->on_room = std::move(w);
}

asio::awaitable<std::size_t> PipeWriter::write_some(ByteView data) {
  auto b = b_;
  if (!b) throw BrokenPipe();
  if (data.empty()) co_return 0;
  // Offered to the reader's sink again only after a wait.
  bool offer = true;
  for (;;) {
    WaitList::Ticket ticket;
    std::shared_ptr<const PipeReader::Sink> sink;
    {
      std::lock_guard lock(b->readers.mutex());
      if (b->reader_gone || b->write_closed) throw BrokenPipe();
      // Only while nothing is buffered, so that bytes stay in order: this
      // task alone writes, so nothing is buffered until the sink returns.
      if (offer && b->size == 0 && b->sink) {
        sink = b->sink;
      } else {
        b->room_for(data.size());
        if (b->size < b->buf.size()) {
          std::size_t n = b->put(data);
          b->data_arrived();
          co_return n;
        }
        std::lock_guard l2(b->writers.mutex());
        ticket = b->writers.enqueue();
      }
    }
    if (sink) {
      if (std::size_t n = co_await (*sink)(data)) co_return n;
      offer = false;
      continue;
    }
    co_await WaitList::wait(std::move(ticket));
    offer = true;
  }
}

asio::awaitable<std::size_t> PipeWriter::write_filled(std::size_t max, const PipeFill& fill) {
  auto b = b_;
  if (!b) throw BrokenPipe();
  if (max == 0) co_return 0;
  bool offer = true;
  for (;;) {
    WaitList::Ticket ticket;
    std::shared_ptr<const PipeReader::FillSink> sink;
    PipeRoom room;
    {
      std::lock_guard lock(b->readers.mutex());
      if (b->reader_gone || b->write_closed) throw BrokenPipe();
      if (offer && b->size == 0 && b->fill_sink) {
        sink = b->fill_sink;
      } else {
        b->room_for(max);
        room = b->free_room(max);
        if (room.size() == 0) {
          std::lock_guard l2(b->writers.mutex());
          ticket = b->writers.enqueue();
        }
      }
    }
    if (sink) {
      if (std::size_t n = co_await (*sink)(max, fill)) co_return n;
      offer = false;
      continue;
    }
    if (room.size() > 0) {
      const std::array<std::span<std::uint8_t>, 2> pieces{room.first, room.second};
      const std::size_t n = std::min(fill(pieces), room.size());
      if (n > 0) commit(n);
      co_return n;
    }
    co_await WaitList::wait(std::move(ticket));
    offer = true;
  }
}

asio::awaitable<void> PipeWriter::write_all(ByteView data) {
  while (!data.empty()) {
    std::size_t n = co_await write_some(data);
    data = data.subspan(n);
  }
}

}  // namespace j8::connect
