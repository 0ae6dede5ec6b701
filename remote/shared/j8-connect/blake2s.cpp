/*
 * Computes a BLAKE2s digest in one call, keeping no state between calls. The lengths are mixed
 * into the chaining value h, which compress then updates for a zero-padded key block, if there is
 * a key, and for each 64-byte block of data. A running byte count goes in with every block, and
 * only the final one is flagged as last. The words of h are written out little-endian and cut to
 * the output length.
 */
#include "remote/shared/j8-connect/blake2s.hpp"

#include <cstring>

#include "remote/shared/j8-connect/noise.hpp"

namespace j8::connect {

namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// t counts the input bytes up to and including this block, without the zero padding of a short
// one.
void compress(std::uint32_t h[8], const std::uint8_t block[64], std::uint64_t t, bool last) {
  std::uint32_t m[16], v[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= static_cast<std::uint32_t>(t);
  v[13] ^= static_cast<std::uint32_t>(t >> 32);
  if (last) v[14] = ~v[14];
  auto g = [&](int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 7);
  };
  for (int r = 0; r < 10; ++r) {
    const auto* s = kSigma[r];
    // Four calls mix the columns of the 4x4 state, the next four its diagonals.
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
  wipe(v, sizeof v);
  wipe(m, sizeof m);
}

}  // namespace

void blake2s(std::span<std::uint8_t> out, std::span<const std::uint8_t> key,
             std::span<const std::uint8_t> data) {
  // Lengths out of range are clamped, not rejected: an empty out hashes as length 1 and nothing is
  // copied to it.
  const std::size_t outlen = out.size() < 1 ? 1 : out.size() > 32 ? 32 : out.size();
  const std::size_t keylen = key.size() > 32 ? 32 : key.size();
  std::uint32_t h[8];
  std::memcpy(h, kIv, sizeof h);
  // A 32-byte key and 16-byte output give 0x01012010 here. As the output length enters the hash, a
  // short digest is not a prefix of a longer one.
  h[0] ^= 0x01010000u ^ (static_cast<std::uint32_t>(keylen) << 8) ^ static_cast<std::uint32_t>(outlen);
  std::uint8_t block[64];
  std::uint64_t t = 0;
  std::size_t pos = 0;
  if (keylen > 0) {
    std::memset(block, 0, 64);
    std::memcpy(block, key.data(), keylen);
    // The key block counts as 64 bytes whatever the key length.
    t = 64;
    if (data.empty()) {
      compress(h, block, t, true);
    } else {
      compress(h, block, t, false);
    }
  }
  // Empty data without a key still needs one zero block, compressed with t = 0.
  if (keylen == 0 || !data.empty()) {
    // Every full block but the last one.
    while (data.size() - pos > 64) {
      t += 64;
      compress(h, data.data() + pos, t, false);
      pos += 64;
    }
    std::memset(block, 0, 64);
    // 128 bytes leave 64 here, 130 leave 2.
    const std::size_t rest = data.size() - pos;
    if (rest) std::memcpy(block, data.data() + pos, rest);
    t += rest;
    compress(h, block, t, true);
  }
  std::uint8_t full[32];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) full[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (8 * j));
  std::memcpy(out.data(), full, std::min(out.size(), outlen));
  wipe(full, sizeof full);
  wipe(block, sizeof block);
  wipe(h, sizeof h);
}

}  // namespace j8::connect
