/*
 * Tests the SHA-256 family from the bottom up: plain digests, HMAC, HKDF, then the fingerprint and
 * integrity tag built on them. The hash and HMAC tests run each input both in one call and in
 * pieces, and the two must give the same published value. The integrity tag has no published
 * vector, so its expected value is computed by Python's hmac module in a child process. That test
 * therefore needs a working /usr/bin/python3.
 */
#include "base/crypto/sha256.hpp"

#include <gtest/gtest.h>
#include <stdio.h>

#include "base/crypto/constant_time.hpp"
#include "base/crypto/integrity.hpp"
#include "base/crypto/tests/test_util.hpp"
#include "base/error/error.hpp"

namespace j8::crypto {
namespace {

using testing_util::unhex;

// Bytes from `from` up to but not including `to`. The counter is an int so that `to` can be 0x100,
// which a byte-sized counter would never reach.
Bytes range_bytes(int from, int to) {
  Bytes b;
  for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

TEST(Sha256, KnownDigestsOneShotAndInPieces) {
  const std::string million_a(1000000, 'a');
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(sha256(as_bytes(c.input))), c.digest);
    Sha256 h;
    // The million-byte input arrives in 1000 updates, the short ones in a single update. For the
    // empty input the loop does not run, so finalize is also tested with no update before it.
    for (std::size_t pos = 0; pos < c.input.size(); pos += 1000)
      h.update(as_bytes(std::string_view(c.input).substr(pos, 1000)));
    EXPECT_EQ(hex_encode(h.finalize()), c.digest);
    // After finalize the object hashes a new message.
    h.update(as_bytes("abc"));
    // Row 1 is the digest of "abc", so it has to stay in that position.
    EXPECT_EQ(hex_encode(h.finalize()), cases[1].digest);
  }
}

TEST(HmacSha256, Rfc4231Cases1And2) {
  struct Case {
    Bytes key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, as_bytes(c.data))), c.mac);
    HmacSha256 m(c.key);
    // Splits the data after three bytes, "Hi " and "There" in the first case. The substr
    // temporaries live until the end of the full expression, so the views onto them stay valid
    // through both updates.
    m.update(as_bytes(c.data.substr(0, 3))).update(as_bytes(c.data.substr(3)));
    EXPECT_EQ(hex_encode(m.finalize()), c.mac);
  }
}

// Checks extract and expand separately, then the combined call, so a failure shows which step
// broke. Output comes in 32-byte blocks: 42 bytes take one block and 10 bytes of a second, 82 take
// two blocks and 18 bytes of a third. The last row has neither salt nor info. The functions take
// the salt before the key material, the reverse of the field order here.
TEST(Hkdf, Rfc5869Cases1To3) {
  struct Case {
    Bytes ikm, salt, info;
    std::size_t len;
    const char* prk;
    const char* okm;
  };
  const Case cases[] = {
      {Bytes(22, 0x0b), range_bytes(0, 13), range_bytes(0xf0, 0xfa), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range_bytes(0, 0x50), range_bytes(0x60, 0xb0), range_bytes(0xb0, 0x100), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b), {}, {}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const Digest32 prk = hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(hex_encode(prk), c.prk);
    EXPECT_EQ(hex_encode(hkdf_expand(prk, c.info, c.len)), c.okm);
    EXPECT_EQ(hex_encode(hkdf(c.salt, c.ikm, c.info, c.len)), c.okm);
  }
}

// HKDF numbers its blocks with a single byte, which is why its output length has an upper bound.
// The bound itself must work and one byte more must throw.
TEST(Hkdf, LengthLimit) {
  const Digest32 prk{};
  EXPECT_EQ(hkdf_expand(prk, {}, kHkdfSha256MaxLen).size(), kHkdfSha256MaxLen);
  EXPECT_THROW(hkdf_expand(prk, {}, kHkdfSha256MaxLen + 1), j8::Error);
}

// Covers a difference in the last byte, a string that is a prefix of the other, and empty against
// non-empty.
TEST(ConstantTime, Equal) {
  EXPECT_TRUE(constant_time_equal(std::string_view(""), std::string_view("")));
  EXPECT_TRUE(constant_time_equal(std::string_view("abc"), std::string_view("abc")));
  EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("abd")));
  EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("ab")));
  EXPECT_FALSE(constant_time_equal(std::string_view(""), std::string_view("a")));
}

// Eight bytes make 16 hex digits.
TEST(KeyFingerprint, FirstEightBytesOfSha256) {
  // SHA-256("abc") starts ba7816bf8f01cfea.
  EXPECT_EQ(key_fingerprint(as_bytes("abc")), "ba7816bf8f01cfea");
  const Bytes key(32, 0);
  EXPECT_EQ(key_fingerprint(key), hex_encode(ByteView(sha256(key)).first(8)));
}

// Both arguments go in as hex, so the shell needs no quoting for them. Neither may be empty: the
// shell would drop the word and the script would miss an argument. A failure comes back as text
// that is not 64 characters long, which the caller checks.
std::string python_hmac(const std::string& key_hex, const std::string& message_hex) {
  const std::string cmd = fmt::format(
      "/usr/bin/python3 -c 'import hmac,hashlib,sys; "
      "print(hmac.new(bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), "
      "hashlib.sha256).hexdigest())' {} {}",
      key_hex, message_hex);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[128] = {};
  // Leaves room for a final zero; the expected output is 64 digits and a newline, well below 127
  // bytes.
  const std::size_t n = ::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string out(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(IntegrityTag, MatchesPythonHmacOverLabelNewlineBody) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(200 - i);
  const std::string body = R"({"version":1,"default":{},"callers":{},"approval_timeout_s":120})";
  const std::string message = std::string(kPolicyTagLabel) + "\n" + body;
  const std::string want = python_hmac(hex_encode(key), hex_encode(as_bytes(message)));
  // Stops here if Python did not run, so that its failure text is not taken for a tag.
  ASSERT_EQ(want.size(), 64u) << want;

  EXPECT_EQ(integrity_tag_hex(key, kPolicyTagLabel, as_bytes(body)), want);
  EXPECT_EQ(hex_encode(integrity_tag(key, kPolicyTagLabel, as_bytes(body))), want);
  EXPECT_TRUE(verify_integrity_tag(key, kPolicyTagLabel, as_bytes(body), want));

  std::string upper = want;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = want;
  // Picks a digit that is sure to differ from the present one.
  flipped[63] = flipped[63] == '0' ? '1' : '0';
  Bytes other_key = key;
  other_key[0] ^= 1;
  // Body and stored tag are owned strings because several rows build them from temporaries, such
  // as want + "0"; views would outlive their text. The keys are views onto vectors that last for
  // the whole test.
  struct Case {
    const char* what;
    ByteView key;
    std::string_view label;
    std::string body;
    std::string stored;
  };
  const Case refused[] = {
      {"uppercase", key, kPolicyTagLabel, body, upper},
      {"last digit", key, kPolicyTagLabel, body, flipped},
      {"short", key, kPolicyTagLabel, body, want.substr(0, 63)},
      {"long", key, kPolicyTagLabel, body, want + "0"},
      {"empty", key, kPolicyTagLabel, body, ""},
      {"other label", key, kApproversTagLabel, body, want},
      {"body changed", key, kPolicyTagLabel, body + " ", want},
      {"other key", other_key, kPolicyTagLabel, body, want},
  };
  // Each row departs from the accepted call in one argument. The tag covers the raw bytes, so a
  // single space after the JSON is enough to be refused, and the tag's text must be the lowercase
  // spelling.
  for (const auto& c : refused)
    EXPECT_FALSE(verify_integrity_tag(c.key, c.label, as_bytes(c.body), c.stored)) << c.what;
}

}  // namespace
}  // namespace j8::crypto
