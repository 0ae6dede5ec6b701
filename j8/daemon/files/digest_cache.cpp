/*
 * Hashes open files with BLAKE3 and lets requests for the same key share one result. A request
 * finds or inserts its cell under mu_, then works through the cell's own locks: mu guards the
 * digest for a moment, while filling is held across the whole hash. Where mu_ and a cell's mu are
 * held together, mu_ is taken first.
 */
#include "j8/daemon/files/digest_cache.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"
#include "j8/daemon/files/paths.hpp"

namespace j8::daemon::files {

std::shared_ptr<DigestCache::Cell> DigestCache::cell(const Key& key) {
  std::lock_guard lock(mu_);
  if (auto it = cells_.find(key); it != cells_.end()) return it->second;
  if (cells_.size() > kMaxKeys) {
    std::erase_if(cells_, [](const auto& kv) {
      std::lock_guard cl(kv.second->mu);
      // A filled cell costs only a new hash when dropped; an unfilled one may still have requests
      // waiting on it.
      return kv.second->digest.has_value();
    });
    // Requests in progress keep their cells alive through the shared_ptr, but a later request for
    // the same key gets a new cell and hashes on its own.
    if (cells_.size() > kMaxKeys) cells_.clear();
  }
  auto c = std::make_shared<Cell>();
  cells_.emplace(key, c);
  return c;
}

std::optional<std::string> DigestCache::cached(const Key& key) const {
  std::lock_guard lock(mu_);
  auto it = cells_.find(key);
  if (it == cells_.end()) return std::nullopt;
  std::lock_guard cl(it->second->mu);
  return it->second->digest;
}

std::size_t DigestCache::size() const {
  std::lock_guard lock(mu_);
  return cells_.size();
}

DigestCache::Key digest_key(int fd, std::uint64_t size, std::uint64_t modified_ns) {
  auto path = final_path_of_fd(fd);
  return {path ? path->string() : std::string("\0unknown", 8), size, modified_ns};
}

namespace {

// The whole file's digest before its first byte goes out: a large file is
// hashed on every core, at the disk's speed rather than one core's.
std::string hash_prefix(int fd, std::uint64_t size) {
  return crypto::hex_encode(crypto::blake3_fd_prefix(fd, size, 0, "the file"));
}

}  // namespace

boost::asio::awaitable<std::string> hash_file_blake3(std::shared_ptr<DigestCache> cache, int fd, std::uint64_t size,
                                                     std::uint64_t modified_ns) {
  j8::fs::Fd owned(fd);
  auto key = digest_key(fd, size, modified_ns);
  auto cell = cache->cell(key);
  {
    std::lock_guard lock(cell->mu);
    if (cell->digest) co_return *cell->digest;
  }
  auto guard = co_await cell->filling.scoped_lock();
  {
    std::lock_guard lock(cell->mu);
    // The request that held filling before may have stored the digest meanwhile. If it failed, the
    // cell is still empty and this one hashes in its turn.
    if (cell->digest) co_return *cell->digest;
  }
  std::string digest;
  std::optional<ApiError> failed;
  try {
    int raw = owned.get();
    auto hash_open_file = [raw, size] { return hash_prefix(raw, size); };
    digest = co_await async::run_blocking(std::move(hash_open_file));
  } catch (const std::system_error& e) {
    failed = io_error_to_api_error("hashing file", e.code());
  } catch (const std::exception& e) {
    failed = ApiError::internal(std::string("hashing file: ") + e.what());
  }
  if (failed) throw *failed;
  std::lock_guard lock(cell->mu);
  cell->digest = digest;
  co_return digest;
}

}  // namespace j8::daemon::files
