// In-memory duplex byte pipes with a buffer per direction that grows up to a
// limit. A write stores as many bytes as fit (at least one) and waits while
// the buffer is full; a read takes what is buffered and waits while it is
// empty. Shutting down a writer (or dropping it) gives the reader the rest
// and then end-of-stream; dropping a reader makes the writer's writes fail
// with "broken pipe". Each half is used by one task at a time; waits honour
// Asio cancellation.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "remote/shared/j8-connect/wire.hpp"

namespace j8::async {
class Waker;
}

namespace j8::connect {

class BrokenPipe : public j8::Error {
 public:
  BrokenPipe() : j8::Error("broken pipe") {}
};

struct PipeBuffer;
using j8::async::Waker;

// Makes bytes in place (a file read straight into a buffer): writes at most
// the pieces' total into them, in order, and says how many; 0 when it has
// none now.
using PipeFill = std::function<std::size_t(std::span<const std::span<std::uint8_t>> pieces)>;

class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(std::shared_ptr<PipeBuffer> b) : b_(std::move(b)) {}
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&& o) noexcept;
  ~PipeReader();
  // 0 at end-of-stream.
  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out);
  // Without waiting: nothing while the pipe is empty and open, 0 at
  // end-of-stream.
  std::optional<std::size_t> try_read_some(std::span<std::uint8_t> out);
  // Up to `max` buffered bytes without taking them (the writer never
  // touches them), for a reader that uses them where they lie and then
  // consumes them: nothing while the pipe is empty and open, an empty view
  // at end-of-stream.
  std::optional<PipeView> try_peek(std::size_t max) const;
  // The same, waiting while the pipe is empty and open.
  boost::asio::awaitable<PipeView> peek_some(std::size_t max);
  // Takes the first `n` bytes of what try_peek showed.
  void consume(std::size_t n);
  // Whether a read would not wait.
  bool readable() const;
  // `w` is notified whenever bytes arrive or the writer ends, for a task
  // that polls this reader among other inputs.
  void notify_on_data(std::shared_ptr<Waker> w);
  // While nothing is buffered, write_some hands the writer's bytes to
  // `sink` first, in the writer's task and without the pipe's lock: the sink
  // takes some (it may wait for room where it puts them) and returns how
  // many, or 0 to have them buffered as usual; it throws BrokenPipe once it
  // takes no more. For a reader that would only pass the bytes on: they
  // skip the buffer and the reader's wake-up. Dropped by close().
  using Sink = std::function<boost::asio::awaitable<std::size_t>(ByteView)>;
  // The same for PipeWriter::write_filled: the sink has `fill` make at
  // most `max` bytes where it puts them; 0 when it took none (the bytes are
  // then made in the buffer).
  using FillSink = std::function<boost::asio::awaitable<std::size_t>(std::size_t max, const PipeFill& fill)>;
  void pass_through(Sink sink, FillSink fill_sink = {});
  // While this reader waits in peek_some_fed() with nothing buffered, the
  // writer may hand its bytes to `feed` instead of buffering them
  // (PipeWriter::try_feed): in the writer's task, one call at a time, never
  // while the reader runs, so the two share the reader's state without a
  // lock of their own. The feed takes every byte it is given; `more` says
  // more follow at once. It returns false once it takes no more: it is then
  // dropped and the waiting reader woken. Dropped by close(). For a reader
  // that only takes bytes apart and passes them on: they skip the buffer,
  // and the reader wakes only for what the feed did not take.
  using Feed = std::function<bool(ByteView data, bool more)>;
  // Where the feed would put the body that the bytes `head` (not yet
  // checked) begin, when it goes straight into a pipe's room: that room,
  // as long as the body, or none. Called in a feed's turn, before its
  // bytes (PipeWriter::try_feed_made); an empty `head` forgets the last.
  using Place = std::function<PipeRoom(ByteView head, std::size_t most)>;
  void feed_while_waiting(Feed feed, Place place = {});
  // peek_some, with the writer feeding meanwhile: nothing (no view) once
  // the feed gave up.
  boost::asio::awaitable<std::optional<PipeView>> peek_some_fed(std::size_t max);
  // Gives up reading: the writer's writes fail from now on.
  void close();
  explicit operator bool() const { return b_ != nullptr; }

 private:
  std::shared_ptr<PipeBuffer> b_;
};

class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(std::shared_ptr<PipeBuffer> b) : b_(std::move(b)) {}
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&& o) noexcept;
  ~PipeWriter();
  // At least one byte; throws BrokenPipe when the reader is gone or this
  // half was shut down.
  boost::asio::awaitable<std::size_t> write_some(ByteView data);
  boost::asio::awaitable<void> write_all(ByteView data);
  // At most `max` bytes made by `fill` in place, in the reader's fill sink
  // or in the buffer, waiting for room; 0 only when `fill` made none.
  // Throws like write_some.
  boost::asio::awaitable<std::size_t> write_filled(std::size_t max, const PipeFill& fill);
  // Without waiting: as many bytes as fit (0 when full); throws BrokenPipe
  // like write_some.
  std::size_t try_write_some(ByteView data);
  // Hands `data` to the reader's feed (PipeReader::feed_while_waiting)
  // when the reader waits for it with nothing buffered: false when it did
  // not, and the bytes are still the caller's to write.
  bool try_feed(ByteView data, bool more);
  // The same for bytes made where the reader would put them: `make` is
  // given the room the reader's place found for `head` (none without one),
  // fills it and returns the bytes to feed, in order, those of the room
  // among them where they lie; when it throws, nothing is fed and the
  // exception goes on. False, without a call of `make`, as try_feed.
  using FeedMaker = std::function<std::array<ByteView, 4>(PipeRoom room)>;
  bool try_feed_made(ByteView head, std::size_t most, const FeedMaker& make, bool more);
  // Whether try_feed would take bytes now.
  bool feedable() const;
  // The free space, grown for `want` bytes where the buffer may grow, for a
  // writer that fills it in place and then commits what it wrote; nothing
  // is seen by the reader before. No room once the reader is gone or this
  // half was shut down. Room short of `want` is announced to the
  // notify_on_room waker when it comes.
  PipeRoom try_reserve(std::size_t want = 0);
  // Makes the first `n` bytes of the room last shown readable. Throws
  // BrokenPipe when the reader has gone since.
  void commit(std::size_t n);
  // The same without waking the reader, for a writer that commits several
  // pieces in one turn and then tells the reader once with wake_reader():
  // the reader finds them all at one wake-up instead of waking for each.
  void commit_quietly(std::size_t n);
  void wake_reader();
  // Whether the reader is gone (writes would fail).
  bool broken() const;
  // The bytes written and not yet taken by the reader.
  std::size_t buffered() const;
  // `w` is notified whenever the reader takes bytes or goes away.
  void notify_on_room(std::shared_ptr<Waker> w);
  // End-of-stream for the reader after the buffered bytes.
  void shutdown();
  explicit operator bool() const { return b_ != nullptr; }

 private:
  std::shared_ptr<PipeBuffer> b_;
};

// One end of a duplex pipe: what it reads and what it writes.
struct PipeEnd {
  PipeReader reader;
  PipeWriter writer;
  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out) {
    return reader.read_some(out);
  }
  boost::asio::awaitable<void> write_all(ByteView data) { return writer.write_all(data); }
  // Both halves: reader gone and writer shut down.
  void close() {
    reader.close();
    writer.shutdown();
  }
};

// Each direction's buffer grows up to `buffer_per_direction`.
std::pair<PipeEnd, PipeEnd> duplex_pipe(std::size_t buffer_per_direction);

}  // namespace j8::connect
