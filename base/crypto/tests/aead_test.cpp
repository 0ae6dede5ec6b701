#include "base/crypto/aead.hpp"

#include <gtest/gtest.h>

#include "base/crypto/tests/test_util.hpp"

namespace j8::crypto {
namespace {

using testing_util::unhex;
using testing_util::unhex_array;

// RFC 8439 section 2.8.2.
struct Rfc8439 {
  Key32 key = unhex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  AeadNonce nonce = unhex_array<12>("070000004041424344454647");
  Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  std::string sealed_hex =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
      "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
      "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
};

TEST(Aead, Rfc8439Vector) {
  const Rfc8439 v;
  const Bytes sealed = aead_seal(v.key, v.nonce, v.aad, as_bytes(v.plaintext));
  EXPECT_EQ(hex_encode(sealed), v.sealed_hex);
  const auto opened = aead_open(v.key, v.nonce, v.aad, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_string(*opened), v.plaintext);
}

TEST(Aead, RefusesTampering) {
  const Rfc8439 v;
  const Bytes sealed = unhex(v.sealed_hex);
  Bytes bad_tag = sealed;
  bad_tag.back() ^= 1;
  Bytes bad_ciphertext = sealed;
  bad_ciphertext[5] ^= 0x20;
  Bytes bad_aad = v.aad;
  bad_aad[0] ^= 1;
  Key32 other_key = v.key;
  other_key[31] ^= 1;
  AeadNonce other_nonce = v.nonce;
  other_nonce[0] ^= 1;

  struct Case {
    const char* what;
    Key32 key;
    AeadNonce nonce;
    Bytes aad;
    Bytes sealed;
  };
  const Case cases[] = {
      {"tag", v.key, v.nonce, v.aad, bad_tag},
      {"ciphertext", v.key, v.nonce, v.aad, bad_ciphertext},
      {"aad", v.key, v.nonce, bad_aad, sealed},
      {"no aad", v.key, v.nonce, {}, sealed},
      {"key", other_key, v.nonce, v.aad, sealed},
      {"nonce", v.key, other_nonce, v.aad, sealed},
      {"truncated", v.key, v.nonce, v.aad, Bytes(sealed.begin(), sealed.end() - 1)},
      {"shorter than a tag", v.key, v.nonce, v.aad, Bytes(sealed.begin(), sealed.begin() + 15)},
      {"empty", v.key, v.nonce, v.aad, {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(aead_open(c.key, c.nonce, c.aad, c.sealed)) << c.what;
}

TEST(Aead, EmptyPlaintextIsJustATag) {
  const Rfc8439 v;
  const Bytes sealed = aead_seal(v.key, v.nonce, {}, {});
  EXPECT_EQ(sealed.size(), kAeadTagLen);
  const auto opened = aead_open(v.key, v.nonce, {}, sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

}  // namespace
}  // namespace j8::crypto
