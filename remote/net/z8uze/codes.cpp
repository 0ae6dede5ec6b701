/*
 * Turns ids and secrets into short texts that a person can read out or type, and checks what was
 * typed. A pairing code packs a 7-byte secret and 3 hash bytes into 80 bits, which is 16 symbols
 * of 5 bits. The hash bytes cover the account and device, so check_pairing_code can tell a
 * mistyped code or one for another device without asking a service. It undoes format_pairing_code
 * by way of parse_pairing_code, and both must use the same bit order and check bytes.
 */
#include "remote/net/z8uze/codes.hpp"

#include <cstring>

#include "base/crypto/constant_time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "remote/net/z8uze/device_keys.hpp"

namespace j8::z8uze {

namespace {

// The characters a typed code may hold besides its symbols.
bool skipped_in_code(char32_t c) { return c == U'-' || text::is_white_space(c); }

// The 5-bit value of a typed symbol, or -1.
int symbol_value(char32_t c) {
  // Upper-casing comes first so that i, l and o also reach the look-alike tests below.
  if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  if (c == U'I' || c == U'L') return 1;
  if (c == U'O') return 0;
  // Must come before the cast to char, which would cut U+0141 down to 0x41 and read it as an A.
  if (c > 0x7f) return -1;
  auto pos = kCrockford.find(static_cast<char>(c));
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Mostly characters that show nothing or change the direction of the text around them, so that two
// different names could look the same. From 0xf0000 up everything is private use.
bool forbidden_in_name(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0xad || c == 0x61c || c == 0x180e || c == 0xfeff ||
         (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) ||
         (c >= 0xfff9 && c <= 0xfffb) || (c >= 0xe000 && c <= 0xf8ff) || c == 0x110bd || c == 0x110cd ||
         (c >= 0x13430 && c <= 0x1343f) || (c >= 0x1bca0 && c <= 0x1bca3) || (c >= 0x1d173 && c <= 0x1d17a) ||
         (c >= 0xe0000 && c <= 0xe007f) || c >= 0xf0000;
}

}  // namespace

std::string fingerprint(std::string_view t) {
  auto hex = crypto::hex_encode(crypto::sha256(crypto::as_bytes(t))).substr(0, 16);
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

std::string device_check_code_text(std::string_view device_id) {
  std::string input = "j8-device-check-v1\n";
  input += device_id;
  auto d = crypto::sha256(crypto::as_bytes(input));
  // Takes 8 + 8 + 4 bits, the highest first. Digest bytes ab cd ef give 0xabcde, which splits into
  // 21, 15, 6 and 30 and reads "NF6Y".
  std::uint32_t bits = (std::uint32_t{d[0]} << 12) | (std::uint32_t{d[1]} << 4) | (d[2] >> 4);
  std::string out;
  for (int shift = 15; shift >= 0; shift -= 5) out += kCrockford[(bits >> shift) & 31];
  return out;
}

// Brings the typed text into the form of the real code and compares the texts instead of decoding.
// A character outside the alphabet stays in and makes the comparison fail.
bool verify_device_check_code(std::string_view device_id, std::string_view typed) {
  std::string norm;
  for (char32_t c : text::decode_utf8(typed)) {
    if (skipped_in_code(c)) continue;
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    if (c == U'I' || c == U'L') c = U'1';
    if (c == U'O') c = U'0';
    text::append_utf8(norm, c);
  }
  return crypto::constant_time_equal(std::string_view(norm), std::string_view(device_check_code_text(device_id)));
}

// The newlines keep the parts apart: "ab" with "c" and "a" with "bc" give different input. A
// change to this layout makes codes already handed out fail their check.
std::array<std::uint8_t, 3> pairing_check_bytes(std::string_view account, std::string_view device,
                                                const PairingSecret& secret) {
  std::string input = "j8-pair-v2\n";
  input += account;
  input += '\n';
  input += device;
  input += '\n';
  input += b64(secret);
  auto d = crypto::sha256(crypto::as_bytes(input));
  return {d[0], d[1], d[2]};
}

std::string format_pairing_code(std::string_view account, std::string_view device, const PairingSecret& secret) {
  std::array<std::uint8_t, 10> bytes{};
  std::memcpy(bytes.data(), secret.data(), 7);
  auto check = pairing_check_bytes(account, device, secret);
  std::memcpy(bytes.data() + 7, check.data(), 3);
  std::string out;
  unsigned acc = 0;
  int nbits = 0;
  for (auto b : bytes) {
    acc = (acc << 8) | b;
    nbits += 8;
    while (nbits >= 5) {
      nbits -= 5;
      out += kCrockford[(acc >> nbits) & 31];
      // Dashes follow at lengths 4, 9 and 14, counting the dashes already there. The bound of 19
      // keeps one from being added after the last group.
      if (out.size() % 5 == 4 && out.size() < 19) out += '-';
    }
    // Keeps only the bits not yet written, at most 4, so the accumulator cannot overflow.
    acc &= (1u << nbits) - 1;
  }
  wipe(bytes.data(), bytes.size());
  return out;
}

std::optional<std::array<std::uint8_t, 10>> parse_pairing_code(std::string_view typed) {
  std::array<std::uint8_t, 10> out{};
  std::size_t symbols = 0;
  unsigned acc = 0;
  int nbits = 0;
  std::size_t n = 0;
  for (char32_t c : text::decode_utf8(typed)) {
    if (skipped_in_code(c)) continue;
    int v = symbol_value(c);
    // The limit also protects the array: 16 symbols carry 80 bits, so n never passes 10.
    if (v < 0 || ++symbols > 16) return std::nullopt;
    acc = (acc << 5) | static_cast<unsigned>(v);
    nbits += 5;
    if (nbits >= 8) {
      nbits -= 8;
      out[n++] = static_cast<std::uint8_t>((acc >> nbits) & 0xff);
      acc &= (1u << nbits) - 1;
    }
  }
  if (symbols != 16) return std::nullopt;
  return out;
}

// Takes the secret from the typed code, recomputes its check bytes for this account and device,
// and gives the secret out only when they match. The buffers with key material are wiped on both
// outcomes.
std::optional<PairingSecret> check_pairing_code(std::string_view account, std::string_view device,
                                                std::string_view typed) {
  auto bytes = parse_pairing_code(typed);
  if (!bytes) return std::nullopt;
  PairingSecret secret;
  std::memcpy(secret.data(), bytes->data(), 7);
  auto check = pairing_check_bytes(account, device, secret);
  bool ok = crypto::constant_time_equal(crypto::ByteView(check), crypto::ByteView(bytes->data() + 7, 3));
  wipe(bytes->data(), bytes->size());
  if (!ok) {
    wipe(secret.data(), secret.size());
    return std::nullopt;
  }
  return secret;
}

bool valid_device_name(std::string_view name) {
  if (!text::is_valid_utf8(name)) return false;
  auto cps = text::decode_utf8(name);
  // Counts code points, not bytes, so 64 two-byte letters still fit.
  if (cps.empty() || cps.size() > 64) return false;
  if (text::is_white_space(cps.front()) || text::is_white_space(cps.back())) return false;
  for (char32_t c : cps) {
    if (forbidden_in_name(c)) return false;
  }
  return true;
}

}  // namespace j8::z8uze
