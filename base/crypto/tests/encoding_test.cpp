/*
 * Pins down the exact text that the base64 and hex encoders produce and how strict their decoders
 * are. One table holds pairs that must convert both ways, a second holds text that must be
 * refused, and a loop over random bytes covers the lengths and modes the tables leave out. The
 * decoders report malformed text through an empty result, so the refusal tests check for that and
 * not for an exception.
 */
#include "base/crypto/encoding.hpp"

#include <gtest/gtest.h>

#include "base/crypto/random.hpp"

namespace j8::crypto {
namespace {

using A = Base64Alphabet;
using P = Base64Padding;

// The input is a std::string because one row contains a NUL byte; that row passes its length
// explicitly, as a plain C string would end before its first byte.
struct Encoded {
  std::string bytes;
  const char* standard;
  const char* url_unpadded;
};

// RFC 4648 section 10, plus bytes that use the two alphabet-specific characters.
const Encoded kEncoded[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string("\x00\xff", 2), "AP8=", "AP8"},
};

TEST(Base64, EncodesAndDecodesBothAlphabets) {
  for (const auto& e : kEncoded) {
    SCOPED_TRACE(e.standard);
    const ByteView bytes = as_bytes(e.bytes);
    EXPECT_EQ(base64_encode(bytes), e.standard);
    EXPECT_EQ(base64url_encode(bytes), e.url_unpadded);
    // An empty result compares unequal to any Bytes, so the "" row also proves that empty text
    // decodes to zero bytes and is not refused.
    EXPECT_EQ(base64_decode(e.standard), Bytes(bytes.begin(), bytes.end()));
    EXPECT_EQ(base64url_decode(e.url_unpadded), Bytes(bytes.begin(), bytes.end()));
    EXPECT_EQ(base64_decode(e.standard, A::Standard, P::Optional), Bytes(bytes.begin(), bytes.end()));
  }
  EXPECT_EQ(base64_encode(as_bytes("f"), A::UrlSafe, P::Padded), "Zg==");
  EXPECT_EQ(base64_encode(as_bytes("f"), A::Standard, P::Unpadded), "Zg");
  EXPECT_EQ(base64_decode("Zg", A::Standard, P::Optional), Bytes{'f'});
}

struct Refusal {
  const char* text;
  Base64Alphabet alphabet;
  Base64Padding padding;
  const char* why;
};

// "Trailing bits" are those left over in the last character. 'f' is 01100110, which splits into
// 011001 (Z) and 10 padded to 100000 (g). "Zh" ends in 100001, so its spare four bits are not
// zero; accepting it would give the same byte two spellings.
const Refusal kRefused[] = {
    {"Zg", A::Standard, P::Padded, "padding missing"},
    {"Zg=", A::Standard, P::Padded, "padding short"},
    {"Zg===", A::Standard, P::Padded, "padding long"},
    {"Zm8==", A::Standard, P::Padded, "padding where none is due"},
    {"Zm9v====", A::Standard, P::Padded, "a whole group of padding"},
    {"=", A::Standard, P::Padded, "padding alone"},
    {"Z===", A::Standard, P::Padded, "one character group"},
    {"Zg==Zg==", A::Standard, P::Padded, "padding inside"},
    {"Z", A::Standard, P::Optional, "one character group"},
    {"Zh==", A::Standard, P::Padded, "trailing bits set"},
    {"Zm9=", A::Standard, P::Padded, "trailing bits set"},
    {"Zh", A::UrlSafe, P::Unpadded, "trailing bits set"},
    {"Zg==", A::UrlSafe, P::Unpadded, "padding where none is allowed"},
    {"Zg=", A::UrlSafe, P::Optional, "padding short"},
    {"-_-_", A::Standard, P::Padded, "URL-safe characters in the standard alphabet"},
    {"+/+/", A::UrlSafe, P::Unpadded, "standard characters in the URL-safe alphabet"},
    {"Zm9v\n", A::Standard, P::Padded, "line break"},
    {" Zm9v", A::Standard, P::Padded, "white space"},
    {"Zm 9v", A::UrlSafe, P::Unpadded, "white space"},
    {"Zm9\xc3\xa9", A::Standard, P::Padded, "non-ASCII"},
    {"Zm9vZ.8=", A::Standard, P::Padded, "a bad character in the short last group"},
    {"Zm9vZm.", A::Standard, P::Optional, "a bad character at the end of the short last group"},
};

// The explicit length 9 counts 4 + 1 + 4 characters. Without it the view would stop at the NUL and
// hold just "Zm9v", which is valid.
TEST(Base64, RefusesMalformedText) {
  for (const auto& r : kRefused)
    EXPECT_FALSE(base64_decode(r.text, r.alphabet, r.padding)) << r.text << ": " << r.why;
  // A NUL inside the text, not just at the end of a C string.
  EXPECT_FALSE(base64_decode(std::string_view("Zm9v\0Zm9v", 9), A::Standard, P::Optional));
}

TEST(Base64, RoundTripsRandomBytesOfEveryLengthClass) {
  // Lengths 0 to 69 reach all three remainders modulo 3, so last groups with no, one and two
  // padding characters all occur. Optional padding has to accept both forms.
  for (std::size_t n = 0; n < 70; ++n) {
    const Bytes b = random_bytes(n);
    for (const A a : {A::Standard, A::UrlSafe})
      for (const P p : {P::Padded, P::Unpadded}) {
        const std::string text = base64_encode(b, a, p);
        EXPECT_EQ(base64_decode(text, a, p), b) << text;
        EXPECT_EQ(base64_decode(text, a, P::Optional), b) << text;
      }
  }
}

TEST(Hex, EncodesLowercaseAndDecodesStrictly) {
  const Bytes b{0x00, 0x01, 0xab, 0xff, 0x7f};
  EXPECT_EQ(hex_encode(b), "0001abff7f");
  EXPECT_EQ(hex_decode("0001abff7f"), b);
  EXPECT_EQ(hex_decode("0001ABFF7F"), b);
  EXPECT_EQ(hex_decode(""), Bytes{});
  // Covers odd lengths, a bad digit in either half of a pair, and the signs, prefixes and white
  // space that number parsers often let through.
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "+0", "-1", "0\n"})
    EXPECT_FALSE(hex_decode(bad)) << bad;
}

}  // namespace
}  // namespace j8::crypto
