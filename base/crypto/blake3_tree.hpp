// Internal: BLAKE3's tree split into equal units whose chaining values are
// computed independently (by several threads) and then joined.
#pragma once

#include <cstdint>
#include <functional>

#include "base/crypto/bytes.hpp"

namespace j8::crypto::detail {

// Key words and flags of one BLAKE3 mode.
struct Blake3Mode {
  std::uint32_t key[8];
  std::uint8_t flags;
};

Blake3Mode blake3_plain_mode();
Blake3Mode blake3_keyed_mode(const Key32& key);

using Blake3Cv = std::array<std::uint8_t, 32>;

// Chaining value (never the root) of the subtree of `len` bytes (at least 1)
// whose first chunk has number `chunk_counter`. The subtree must be one that
// BLAKE3's tree has: its start a multiple of its size rounded up to a power of
// two chunks.
Blake3Cv blake3_subtree_cv(const std::uint8_t* input, std::size_t len,
                           const Blake3Mode& mode, std::uint64_t chunk_counter);

// Yields the chaining value of unit `index` (bytes [offset, offset + len)),
// called from worker `worker` (0 .. threads-1); may throw.
using Blake3UnitCv = std::function<Blake3Cv(unsigned worker, std::size_t index,
                                            std::uint64_t offset, std::size_t len)>;

// The unit size for an input of total_len bytes (more than one chunk) hashed
// by `threads` threads: a power of two chunks that divides the tree's top split.
std::size_t blake3_unit_len(std::uint64_t total_len, unsigned threads);

// Root output of an input of total_len bytes (more than one chunk) cut into
// units of unit_len bytes (from blake3_unit_len), whose chaining values are
// computed on `threads` threads. The first exception of a unit is rethrown
// after all threads ended.
void blake3_tree_root(std::uint64_t total_len, std::size_t unit_len, unsigned threads,
                      const Blake3Mode& mode, const Blake3UnitCv& unit_cv,
                      std::span<std::uint8_t> out);

}  // namespace j8::crypto::detail
