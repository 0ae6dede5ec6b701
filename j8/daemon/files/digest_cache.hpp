// The daemon's in-memory cache of file digests, keyed by the file's final
// path, size and modification time at hashing. One request computes a key's
// digest while others for the same key wait; a failed hash stores nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.hpp"

namespace j8::daemon::files {

class DigestCache {
 public:
  struct Key {
    std::string path;  // "\0unknown" when the final path cannot be learned
    std::uint64_t size = 0;
    std::uint64_t modified_ns = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Cell {
    std::mutex mu;
    std::optional<std::string> digest;
    async::Mutex filling;
  };

  static constexpr std::size_t kMaxKeys = 256;

  // The key's cell, inserted when missing (clearing filled cells, then
  // everything, when more than kMaxKeys are held).
  std::shared_ptr<Cell> cell(const Key& key);
  // The digest only when already computed; inserts nothing.
  std::optional<std::string> cached(const Key& key) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<Cell>> cells_;
};

// The key of an open file: its final path from the descriptor.
DigestCache::Key digest_key(int fd, std::uint64_t size, std::uint64_t modified_ns);

// The BLAKE3 of the first `size` bytes of the open file, from the cache or
// computed on the blocking pool (1 MiB positional reads). Takes ownership of
// `fd` (closed when done). Throws ApiError "hashing file: ...".
boost::asio::awaitable<std::string> hash_file_blake3(std::shared_ptr<DigestCache> cache, int fd, std::uint64_t size,
                                                     std::uint64_t modified_ns);

}  // namespace j8::daemon::files
