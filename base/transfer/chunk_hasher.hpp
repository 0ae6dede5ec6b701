// The in-order hasher of one chunked transfer: chunks finish in any order on
// several streams, while BLAKE3 must see the file's bytes in order. One
// thread ("j8-blake3") per transfer takes finished chunks from a bounded
// feed, hashes them by index, holds at most kMaxHeldChunks early ones in
// memory and reads back from the file the chunks it did not keep or that
// were complete before the transfer began.
//
// Used by the daemon's upload sessions and by the command line's downloads
// and uploads; the feed is the only link between their tasks and the thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/crypto/blake3.hpp"

namespace j8::fs {
class Fd;
}

namespace j8::transfer {

// Room of the feed, and how many early chunks the thread keeps in memory.
inline constexpr std::size_t kHashFeedCapacity = 24;
inline constexpr std::size_t kMaxHeldChunks = 24;

// A chunk's bytes, shared read-only between the writer and the hasher so a
// chunk is held once.
using ChunkBytes = std::shared_ptr<const crypto::Bytes>;

// Without bytes, the chunk is stored and read back from the file when due.
struct HashChunk {
  std::uint64_t index = 0;
  ChunkBytes bytes;
};

// Reads chunk `index` back from the file into `hasher`; throws on failure
// (its exception ends the hashing with that error).
using ChunkReader = std::function<void(std::uint64_t index, crypto::Blake3Hasher& hasher)>;

// The reader of a file of `size` bytes in chunks of `chunk` (the last one
// shorter): each chunk goes from the descriptor to the hasher through a few
// reused read blocks, read ahead of the hashing on a thread of the reader's
// own, never whole in memory. `what` names the file in errors.
ChunkReader file_chunk_reader(std::shared_ptr<const fs::Fd> file, std::uint64_t size, std::uint64_t chunk,
                              std::string what);

namespace detail {
class HashFeed;
}
class HashFeedSender;
class HashFeedReceiver;
std::pair<HashFeedSender, HashFeedReceiver> make_hash_feed(std::size_t capacity = kHashFeedCapacity);

// The sending side. Copies share one sending side: the feed closes when the
// last copy is gone (or close() is called on every copy's shared side).
class HashFeedSender {
 public:
  HashFeedSender() = default;
  // Waits while the feed holds kHashFeedCapacity chunks. False when the
  // receiving thread has ended (the chunk is then simply dropped).
  boost::asio::awaitable<bool> send(HashChunk chunk) const;
  explicit operator bool() const { return life_ != nullptr; }
  // Drops this copy's share of the sending side.
  void reset() { life_.reset(); }

 private:
  friend std::pair<HashFeedSender, HashFeedReceiver> make_hash_feed(std::size_t);
  struct Life;
  std::shared_ptr<Life> life_;
};

// The receiving side; its destruction makes later sends answer false.
class HashFeedReceiver {
 public:
  HashFeedReceiver() = default;
  HashFeedReceiver(HashFeedReceiver&&) noexcept = default;
  HashFeedReceiver& operator=(HashFeedReceiver&&) noexcept;
  ~HashFeedReceiver();
  // The next chunk; none once every sender is gone and the feed is empty.
  std::optional<HashChunk> receive();

 private:
  friend std::pair<HashFeedSender, HashFeedReceiver> make_hash_feed(std::size_t);
  std::shared_ptr<detail::HashFeed> feed_;
};

// The hashing state between arrivals.
struct InOrderHash {
  std::uint64_t next = 0;
  std::uint64_t count = 0;
  std::map<std::uint64_t, ChunkBytes> held;
  std::set<std::uint64_t> dropped;  // arrived, not kept: read back when due
  std::span<const std::uint8_t> done_map;  // complete before the transfer; beyond it: not done
  const ChunkReader* reader = nullptr;
  crypto::Blake3Hasher hasher;
};

// Feeds every chunk that is now due, in index order, and stops at the first
// one not available yet (or when all are hashed). A reader failure
// propagates, `next` and the hash staying at that chunk's start.
void feed_ready_chunks(InOrderHash& s);

// The thread body: the digest of chunks 0..count in order, as soon as all
// are hashed (even while senders remain). Throws j8::Error "chunk {} of {}
// never arrived for hashing" when the feed closes first, or the reader's
// exception.
crypto::Blake3Digest hash_chunks_in_order(std::uint64_t count, std::span<const std::uint8_t> done_map,
                                          const ChunkReader& reader, HashFeedReceiver& receiver);

// One running hasher: the sending side and the thread. Dropping it without
// finishing closes its share of the feed and leaves the thread to end alone.
class HasherWorker {
 public:
  HasherWorker() = default;
  HasherWorker(HasherWorker&&) noexcept = default;
  HasherWorker& operator=(HasherWorker&&) noexcept;
  ~HasherWorker();

  // A new share of the sending side (empty once finished).
  HashFeedSender sender() const { return sender_; }
  explicit operator bool() const { return thread_.joinable(); }

 private:
  friend HasherWorker start_hasher(std::uint64_t, std::vector<std::uint8_t>, ChunkReader);
  friend boost::asio::awaitable<crypto::Blake3Digest> transfer_worker_finish(HasherWorker worker);
  struct Outcome;
  HashFeedSender sender_;
  std::thread thread_;
  std::shared_ptr<Outcome> outcome_;
};

// Starts the "j8-blake3" thread over a feed of kHashFeedCapacity. The done
// map is copied into the thread. Throws std::system_error when the thread
// cannot start.
HasherWorker start_hasher(std::uint64_t count, std::vector<std::uint8_t> done_map, ChunkReader reader);

// Closes the worker's sending side, joins the thread on the blocking pool and
// returns its digest, or throws: the thread's own error, j8::Error "hasher
// thread panicked" when it ended by an unexpected exception, or the pool's
// failure. Other senders must be gone for the feed to close.
boost::asio::awaitable<crypto::Blake3Digest> transfer_worker_finish(HasherWorker worker);

}  // namespace j8::transfer
