// BLAKE3: plain, keyed and key-derivation modes, extendable output, a
// multi-threaded hash of a buffer in memory, and file hashing.
// Byte conventions: see bytes.hpp.
#pragma once

#include <cstddef>
#include <filesystem>

#include "base/crypto/bytes.hpp"

namespace j8::crypto {

inline constexpr std::size_t kBlake3OutLen = 32;
inline constexpr std::size_t kBlake3KeyLen = 32;

using Blake3Digest = Digest32;

// Incremental hasher. Copyable (a copy continues independently), no heap
// use; one object must not be updated from two threads at once.
class Blake3Hasher {
 public:
  Blake3Hasher();  // plain hash
  static Blake3Hasher keyed(const Key32& key);

  Blake3Hasher& update(ByteView data);
  Blake3Hasher& update(std::string_view text) { return update(as_bytes(text)); }

  // Finalizing does not change the state: more input may follow.
  Blake3Digest finalize() const;
  // Extendable output: fills out, of any length.
  void finalize(std::span<std::uint8_t> out) const;
  Bytes finalize(std::size_t out_len) const;

  // Back to the empty input, same mode and key.
  void reset();

 private:
  struct Raw;
  Raw& raw();
  const Raw& raw() const;
  static constexpr std::size_t kStateSize = 1912;
  alignas(8) std::byte state_[kStateSize];
};

Blake3Digest blake3(ByteView data);
Blake3Digest blake3_keyed(const Key32& key, ByteView data);

// The same digests, computed by up to `threads` threads (0: one per core)
// that hash independent subtrees of the input and join them. `out` may be any
// length (extendable output); key null means the plain hash.
void blake3_parallel(ByteView data, std::span<std::uint8_t> out, unsigned threads = 0,
                     const Key32* key = nullptr);
Blake3Digest blake3_parallel(ByteView data, unsigned threads = 0);
Blake3Digest blake3_keyed_parallel(const Key32& key, ByteView data, unsigned threads = 0);

// The plain hash of a file's bytes. With one thread it reads in large blocks;
// with more (0: one per core) a large regular file is mapped and hashed in
// parallel. I/O failures are thrown as std::system_error with the path.
Blake3Digest blake3_file(const std::filesystem::path& path, unsigned threads = 1);

// The plain hash of the first `size` bytes of the open regular file `fd`
// (not owned), read with pread: a large prefix on up to `threads` threads
// (0: one per core). A file shorter than `size` is an error, thrown as
// std::system_error naming `what`.
Blake3Digest blake3_fd_prefix(int fd, std::uint64_t size, unsigned threads, std::string_view what);

// The read block of the one-thread file hashing: large reads amortise the
// system calls, and the block stays in the cache while it is hashed.
inline constexpr std::size_t kBlake3ReadBlock = 256 << 10;

// Adds `len` bytes of the open regular file `fd` (not owned) from `offset` to
// `hasher`, read with pread in blocks of `scratch`'s size (empty: a block of
// its own). A file ending before offset + len is an error, thrown as
// std::system_error naming `what`, after the hasher took part of the range.
void blake3_update_from_fd(Blake3Hasher& hasher, int fd, std::uint64_t offset, std::uint64_t len,
                           std::span<std::uint8_t> scratch, std::string_view what);

}  // namespace j8::crypto
