// BLAKE3: plain, keyed and key-derivation modes, extendable output, a
// multi-threaded hash of a buffer in memory, and file hashing.
// Byte conventions: see bytes.hpp.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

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

// The reader of blake3_update_from_fd: a thread of its own preads the next
// blocks of a range into a few reused buffers while the caller hashes the
// one before, so the copy out of the page cache overlaps the hashing as a
// mapping's would, without a mapping (a file cut short under one ends the
// process with SIGBUS). A range of one block is read on the caller's thread,
// and the thread starts with the first longer range. One caller at a time.
class FileReadAhead {
 public:
  explicit FileReadAhead(std::size_t block = kBlake3ReadBlock, unsigned buffers = 3);
  ~FileReadAhead();
  FileReadAhead(const FileReadAhead&) = delete;
  FileReadAhead& operator=(const FileReadAhead&) = delete;

  struct State;

 private:
  friend void blake3_update_from_fd(Blake3Hasher&, int, std::uint64_t, std::uint64_t, FileReadAhead&,
                                    std::string_view);
  std::unique_ptr<State> state_;
};

// Adds `len` bytes of the open regular file `fd` (not owned) from `offset` to
// `hasher`, in order, read with pread in `reader`'s blocks. A file ending
// before offset + len is an error, thrown as std::system_error naming
// `what`, after the hasher took the blocks before the one that failed; the
// reader reads nothing more of the range once this returns or throws.
void blake3_update_from_fd(Blake3Hasher& hasher, int fd, std::uint64_t offset, std::uint64_t len,
                           FileReadAhead& reader, std::string_view what);

}  // namespace j8::crypto
