// BLAKE3 of files, read in 1 MiB pieces. A reader thread fetches the next
// piece while the caller's thread hashes the last one, so reading and hashing
// overlap. Blocking: run on the blocking pool. Read errors are thrown as
// std::system_error.
#pragma once

#include <filesystem>

#include "base/crypto/blake3.hpp"

namespace j8::copy {

crypto::Blake3Digest hash_file_at_path(const std::filesystem::path& path);

}  // namespace j8::copy
