#include "base/transfer/chunk_hasher.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/error/error.hpp"
#include "base/fs/fd.hpp"

namespace j8::transfer {

namespace detail {

// The bounded queue between the transfer's tasks and the hashing thread.
// Async senders park on a wait list, thread senders and the receiver on
// condition variables; all under the wait list's mutex.
class HashFeed {
 public:
  explicit HashFeed(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // 1: queued, 0: receiver gone; -1: full (ticket filled for async waits).
  int try_push(HashChunk& chunk, async::detail::WaitList::Ticket* ticket) {
    std::lock_guard lock(async_senders_.mutex());
    if (receiver_gone_) return 0;
    if (items_.size() < capacity_) {
      items_.push_back(std::move(chunk));
      receive_cv_.notify_one();
      return 1;
    }
    if (ticket) *ticket = async_senders_.enqueue();
    return -1;
  }

  std::optional<HashChunk> pop() {
    std::unique_lock lock(async_senders_.mutex());
    receive_cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    std::optional<HashChunk> c(std::move(items_.front()));
    items_.pop_front();
    async_senders_.wake_one();
    return c;
  }

  void close_senders() {
    std::lock_guard lock(async_senders_.mutex());
    closed_ = true;
    receive_cv_.notify_all();
  }

  void drop_receiver() {
    std::deque<HashChunk> gone;
    {
      std::lock_guard lock(async_senders_.mutex());
      receiver_gone_ = true;
      gone.swap(items_);
      async_senders_.wake_all();
    }
  }

 private:
  const std::size_t capacity_;
  async::detail::WaitList async_senders_;
  std::condition_variable_any receive_cv_;
  std::deque<HashChunk> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

}  // namespace detail

// Shared by every copy of one sending side; its end closes the feed.
struct HashFeedSender::Life {
  std::shared_ptr<detail::HashFeed> feed;
  ~Life() {
    if (feed) feed->close_senders();
  }
};

boost::asio::awaitable<bool> HashFeedSender::send(HashChunk chunk) const {
  if (!life_) co_return false;
  auto feed = life_->feed;
  for (;;) {
    async::detail::WaitList::Ticket ticket;
    int r = feed->try_push(chunk, &ticket);
    if (r >= 0) co_return r == 1;
    co_await async::detail::WaitList::wait(std::move(ticket));
  }
}

HashFeedReceiver& HashFeedReceiver::operator=(HashFeedReceiver&& o) noexcept {
  if (this != &o) {
    if (feed_) feed_->drop_receiver();
    feed_ = std::move(o.feed_);
  }
  return *this;
}

HashFeedReceiver::~HashFeedReceiver() {
  if (feed_) feed_->drop_receiver();
}

std::optional<HashChunk> HashFeedReceiver::receive() {
  if (!feed_) return std::nullopt;
  return feed_->pop();
}

std::pair<HashFeedSender, HashFeedReceiver> make_hash_feed(std::size_t capacity) {
  auto feed = std::make_shared<detail::HashFeed>(capacity);
  HashFeedSender tx;
  tx.life_ = std::make_shared<HashFeedSender::Life>();
  tx.life_->feed = feed;
  HashFeedReceiver rx;
  rx.feed_ = std::move(feed);
  return {std::move(tx), std::move(rx)};
}

void feed_ready_chunks(InOrderHash& s) {
  while (s.next < s.count) {
    if (auto it = s.held.find(s.next); it != s.held.end()) {
      ChunkBytes bytes = std::move(it->second);
      s.held.erase(it);
      s.hasher.update(*bytes);
    } else {
      bool marked = s.next < s.done_map.size() && s.done_map[s.next] != 0;
      auto dropped = s.dropped.find(s.next);
      if (!marked && dropped == s.dropped.end()) return;
      crypto::Blake3Hasher reading = s.hasher;  // a read failing halfway leaves s.hasher whole
      (*s.reader)(s.next, reading);
      s.hasher = reading;
      if (dropped != s.dropped.end()) s.dropped.erase(dropped);
    }
    ++s.next;
  }
}

ChunkReader file_chunk_reader(std::shared_ptr<const fs::Fd> file, std::uint64_t size, std::uint64_t chunk,
                              std::string what) {
  // The reader's blocks and read-ahead thread serve the one hashing thread.
  return [file = std::move(file), size, chunk, what = std::move(what),
          ahead = std::make_shared<crypto::FileReadAhead>()](std::uint64_t i, crypto::Blake3Hasher& hasher) {
    const std::uint64_t off = chunk == 0 || i > size / chunk ? size : i * chunk;
    const std::uint64_t len = std::min(chunk, size - off);
    crypto::blake3_update_from_fd(hasher, file->get(), off, len, *ahead, what);
  };
}

crypto::Blake3Digest hash_chunks_in_order(std::uint64_t count, std::span<const std::uint8_t> done_map,
                                          const ChunkReader& reader, HashFeedReceiver& receiver) {
  InOrderHash s;
  s.count = count;
  s.done_map = done_map;
  s.reader = &reader;
  for (;;) {
    feed_ready_chunks(s);
    if (s.next >= s.count) return s.hasher.finalize();
    auto msg = receiver.receive();
    if (!msg) break;
    if (msg->index < s.next) continue;  // already hashed: a repeat changes nothing
    if (!msg->bytes) {
      if (!s.held.contains(msg->index)) s.dropped.insert(msg->index);
    } else if (msg->index != s.next && s.held.size() >= kMaxHeldChunks && !s.held.contains(msg->index)) {
      s.dropped.insert(msg->index);
    } else {
      s.held.insert_or_assign(msg->index, std::move(msg->bytes));
    }
  }
  feed_ready_chunks(s);
  if (s.next >= s.count) return s.hasher.finalize();
  throw j8::Error(fmt::format("chunk {} of {} never arrived for hashing", s.next, s.count));
}

// What the thread left behind: its digest, its error, or that it died by an
// unexpected exception.
struct HasherWorker::Outcome {
  std::optional<crypto::Blake3Digest> digest;
  std::exception_ptr error;
  bool panicked = false;
};

HasherWorker& HasherWorker::operator=(HasherWorker&& o) noexcept {
  if (this != &o) {
    sender_.reset();
    if (thread_.joinable()) thread_.detach();
    sender_ = std::move(o.sender_);
    thread_ = std::move(o.thread_);
    outcome_ = std::move(o.outcome_);
  }
  return *this;
}

HasherWorker::~HasherWorker() {
  sender_.reset();
  if (thread_.joinable()) thread_.detach();
}

HasherWorker start_hasher(std::uint64_t count, std::vector<std::uint8_t> done_map, ChunkReader reader) {
  auto [tx, rx] = make_hash_feed(kHashFeedCapacity);
  auto outcome = std::make_shared<HasherWorker::Outcome>();
  HasherWorker w;
  w.thread_ = std::thread([count, done_map = std::move(done_map), reader = std::move(reader), rx = std::move(rx),
                           outcome]() mutable {
    pthread_setname_np(pthread_self(), "j8-blake3");
    try {
      outcome->digest = hash_chunks_in_order(count, done_map, reader, rx);
    } catch (const j8::Error&) {
      outcome->error = std::current_exception();
    } catch (const std::system_error&) {
      outcome->error = std::current_exception();
    } catch (...) {
      outcome->panicked = true;
    }
    // The receiver goes before the reader so waiting senders are released.
    rx = HashFeedReceiver();
  });
  w.sender_ = std::move(tx);
  w.outcome_ = std::move(outcome);
  return w;
}

boost::asio::awaitable<crypto::Blake3Digest> transfer_worker_finish(HasherWorker worker) {
  worker.sender_.reset();
  std::thread thread = std::move(worker.thread_);
  auto outcome = std::move(worker.outcome_);
  std::exception_ptr join_failure;
  auto join = [&thread] {
    if (thread.joinable()) thread.join();
  };
  try {
    co_await async::run_blocking(std::move(join));
  } catch (...) {
    join_failure = std::current_exception();
  }
  if (join_failure) {
    if (thread.joinable()) thread.detach();
    throw j8::Error(error_chain(join_failure));
  }
  if (!outcome || outcome->panicked) throw j8::Error("hasher thread panicked");
  if (outcome->error) std::rethrow_exception(outcome->error);
  if (!outcome->digest) throw j8::Error("hasher thread panicked");
  co_return *outcome->digest;
}

}  // namespace j8::transfer
