#include "base/crypto/encoding.hpp"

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

std::string base64_encode(ByteView data, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view chars = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            data[i + 2];
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    if (rest == 2) out += chars[(v >> 6) & 63];
    if (padding != Base64Padding::Unpadded) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                   Base64Padding padding) {
  const DecodeTable& table = alphabet == Base64Alphabet::Standard ? kStandardDecode : kUrlSafeDecode;
  const auto body = strip_padding(text, padding);
  if (!body) return std::nullopt;
  // A final group of one character cannot hold a whole byte.
  if (body->size() % 4 == 1) return std::nullopt;

  Bytes out;
  out.reserve(body->size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : *body) {
    const std::uint8_t v = table[static_cast<unsigned char>(c)];
    if (v == kInvalid) return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Bits left over after the last byte must be zero, so each byte string has
  // exactly one encoding.
  if (acc != 0) return std::nullopt;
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
