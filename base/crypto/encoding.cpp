#include "base/crypto/encoding.hpp"

#include <cstring>

#include "base/text/ascii.hpp"

namespace j8::crypto {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xff;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view alphabet) {
  DecodeTable table{};
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr DecodeTable kStandardDecode = make_decode_table(kStandard);
constexpr DecodeTable kUrlSafeDecode = make_decode_table(kUrlSafe);

// Two characters per 12 bits: half the lookups of one per 6 bits, for the
// page's terminal and screen messages of several megabytes a second.
using PairTable = std::array<char, 8192>;

constexpr PairTable make_pair_table(std::string_view alphabet) {
  PairTable table{};
  for (std::size_t i = 0; i < 4096; ++i) {
    table[2 * i] = alphabet[i >> 6];
    table[2 * i + 1] = alphabet[i & 63];
  }
  return table;
}

constexpr PairTable kStandardPairs = make_pair_table(kStandard);
constexpr PairTable kUrlSafePairs = make_pair_table(kUrlSafe);

// Splits off canonical padding; nothing when the padding is not allowed or
// not canonical for the length.
std::optional<std::string_view> strip_padding(std::string_view text, Base64Padding padding) {
  std::size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  const std::string_view body = text.substr(0, text.size() - pads);
  if (pads == 0) {
    if (padding == Base64Padding::Padded && text.size() % 4 != 0) return std::nullopt;
    return body;
  }
  if (padding == Base64Padding::Unpadded) return std::nullopt;
  // Padding only completes the last group of four, with one or two "=".
  if (pads > 2 || text.size() % 4 != 0) return std::nullopt;
  if (body.size() % 4 != 4 - pads) return std::nullopt;
  return body;
}

}  // namespace

// Both loops write into storage sized up front, a group of four characters
// at a time: images of several megabytes pass through them.
std::size_t base64_size(std::size_t bytes, Base64Padding padding) {
  const std::size_t rest = bytes % 3;
  const std::size_t tail = rest == 0 ? 0 : padding != Base64Padding::Unpadded ? 4 : rest + 1;
  return bytes / 3 * 4 + tail;
}

void base64_encode_to(ByteView data, char* o, Base64Alphabet alphabet, Base64Padding padding) {
  const char* chars = (alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe).data();
  const std::size_t whole = data.size() / 3;
  const std::size_t rest = data.size() - whole * 3;
  const std::uint8_t* in = data.data();
  const char* pairs = (alphabet == Base64Alphabet::Standard ? kStandardPairs : kUrlSafePairs).data();
  for (std::size_t g = 0; g < whole; ++g, in += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(o, pairs + 2 * (v >> 12), 2);
    std::memcpy(o + 2, pairs + 2 * (v & 4095), 2);
  }
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[0]} << 16;
    if (rest == 2) v |= std::uint32_t{in[1]} << 8;
    *o++ = chars[(v >> 18) & 63];
    *o++ = chars[(v >> 12) & 63];
    if (rest == 2) *o++ = chars[(v >> 6) & 63];
    if (padding != Base64Padding::Unpadded) {
      for (std::size_t i = rest; i < 3; ++i) *o++ = '=';
    }
  }
}

std::string base64_encode(ByteView data, Base64Alphabet alphabet, Base64Padding padding) {
  std::string out(base64_size(data.size(), padding), '\0');
  base64_encode_to(data, out.data(), alphabet, padding);
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                   Base64Padding padding) {
  const DecodeTable& table = alphabet == Base64Alphabet::Standard ? kStandardDecode : kUrlSafeDecode;
  const auto body = strip_padding(text, padding);
  if (!body) return std::nullopt;
  // A final group of one character cannot hold a whole byte.
  const std::size_t rest = body->size() % 4;
  if (rest == 1) return std::nullopt;
  const std::size_t whole = body->size() / 4;
  Bytes out(whole * 3 + (rest == 0 ? 0 : rest - 1));
  const unsigned char* in = reinterpret_cast<const unsigned char*>(body->data());
  std::uint8_t* o = out.data();
  for (std::size_t g = 0; g < whole; ++g, in += 4, o += 3) {
    const std::uint32_t a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    // Valid values are below 64; kInvalid sets the high bits.
    if ((a | b | c | d) & 0xC0) return std::nullopt;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (rest > 0) {
    const std::uint32_t a = table[in[0]], b = table[in[1]], c = rest == 3 ? table[in[2]] : 0;
    if ((a | b | c) & 0xC0) return std::nullopt;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
    // Bits left over after the last byte must be zero, so each byte string
    // has exactly one encoding.
    if ((rest == 2 ? (v & 0xFFFF) : (v & 0xFF)) != 0) return std::nullopt;
  }
  return out;
}

std::string base64url_encode(ByteView data) {
  return base64_encode(data, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

std::optional<Bytes> base64url_decode(std::string_view text) {
  return base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

std::string hex_encode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  Bytes out(digits.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = text::hex_digit_value(digits[2 * i]);
    const int lo = text::hex_digit_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace j8::crypto
