#include "remote/shared/j8-connect/byte_pipe.hpp"

#include <cstring>
#include <vector>

#include "base/async/sync.hpp"

namespace j8::connect {

namespace asio = boost::asio;
using j8::async::detail::WaitList;

struct PipeBuffer {
  explicit PipeBuffer(std::size_t cap) : buf(cap) {}
  std::vector<std::uint8_t> buf;  // ring
  std::size_t head = 0, size = 0;
  bool write_closed = false;  // guarded by waiters.mutex()
  bool reader_gone = false;
  WaitList readers;  // its mutex guards everything here
  WaitList writers;
};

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
  {
    std::lock_guard lock(b_->readers.mutex());
    b_->reader_gone = true;
    b_->size = 0;
    b_->readers.wake_all();
    std::lock_guard l2(b_->writers.mutex());
    b_->writers.wake_all();
  }
}

asio::awaitable<std::size_t> PipeReader::read_some(std::span<std::uint8_t> out) {
  auto b = b_;
  if (!b || out.empty()) co_return 0;
  for (;;) {
    WaitList::Ticket ticket;
    {
      std::lock_guard lock(b->readers.mutex());
      if (b->reader_gone) co_return 0;
      if (b->size > 0) {
        const std::size_t cap = b->buf.size();
        std::size_t n = std::min(out.size(), b->size);
        std::size_t first = std::min(n, cap - b->head);
        std::memcpy(out.data(), b->buf.data() + b->head, first);
        if (n > first) std::memcpy(out.data() + first, b->buf.data(), n - first);
        b->head = (b->head + n) % cap;
        b->size -= n;
        std::lock_guard l2(b->writers.mutex());
        b->writers.wake_all();
        co_return n;
      }
      if (b->write_closed) co_return 0;
      ticket = b->readers.enqueue();
    }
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
  b_->readers.wake_all();
  std::lock_guard l2(b_->writers.mutex());
  b_->writers.wake_all();
}

asio::awaitable<std::size_t> PipeWriter::write_some(ByteView data) {
  auto b = b_;
  if (!b) throw BrokenPipe();
  if (data.empty()) co_return 0;
  for (;;) {
    WaitList::Ticket ticket;
    {
      std::lock_guard lock(b->readers.mutex());
      if (b->reader_gone || b->write_closed) throw BrokenPipe();
      const std::size_t cap = b->buf.size();
      if (b->size < cap) {
        std::size_t n = std::min(data.size(), cap - b->size);
        std::size_t tail = (b->head + b->size) % cap;
        std::size_t first = std::min(n, cap - tail);
        std::memcpy(b->buf.data() + tail, data.data(), first);
        if (n > first) std::memcpy(b->buf.data(), data.data() + first, n - first);
        b->size += n;
        b->readers.wake_all();
        co_return n;
      }
      std::lock_guard l2(b->writers.mutex());
      ticket = b->writers.enqueue();
    }
    co_await WaitList::wait(std::move(ticket));
  }
}

asio::awaitable<void> PipeWriter::write_all(ByteView data) {
  while (!data.empty()) {
    std::size_t n = co_await write_some(data);
    data = data.subspan(n);
  }
}

}  // namespace j8::connect
