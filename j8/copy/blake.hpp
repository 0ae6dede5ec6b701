// BLAKE3 of files, read in 1 MiB pieces. A reader thread fetches the next
// piece while the caller's thread hashes the last one, so reading and hashing
// overlap. Blocking: run on the blocking pool. Read errors are thrown as
// std::system_error; a file shorter than asked is hashed as it is.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/crypto/blake3.hpp"

namespace j8::copy {

crypto::Blake3Digest hash_file_at_path(const std::filesystem::path& path);
// The first n bytes (all when shorter), by positional reads.
crypto::Blake3Digest hash_open_file(int fd, std::uint64_t n);
// A hasher that has absorbed the first n bytes.
crypto::Blake3Hasher hasher_over_prefix(const std::filesystem::path& path, std::uint64_t n);

}  // namespace j8::copy
