/*
 * Checks Ed25519 signing and verification against published vectors and against input that must be
 * refused. The RFC 8032 table drives the vector test, and its rows also supply the valid key,
 * message and signature that the tampering test spoils. A signature is 64 bytes, R in the first 32
 * and S in the last 32, and the byte offsets used below rely on that. The remaining tests cover
 * small-order keys and freshly generated pairs.
 */
#include "base/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include "base/crypto/tests/test_util.hpp"

namespace j8::crypto {
namespace {

using testing_util::unhex;
using testing_util::unhex_array;

// All four are hex: a 32-byte seed, a 32-byte key, a message of 0 to 2 bytes and a 64-byte
// signature. RefusesTamperedInput picks rows 0 and 2 by position, so new rows belong at the end.
struct Rfc8032Case {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.seed);
    const auto pair = ed25519_from_seed(unhex_array<32>(c.seed));
    EXPECT_EQ(hex_encode(pair.public_key), c.public_key);
    const Bytes message = unhex(c.message);
    // Ed25519 signing takes no random input, so the whole signature can be compared with the
    // vector, not just verified.
    const auto sig = ed25519_sign(pair, message);
    EXPECT_EQ(hex_encode(sig), c.signature);
    EXPECT_TRUE(ed25519_verify(pair.public_key, message, sig));
  }
}

TEST(Ed25519, RefusesTamperedInput) {
  const auto& c = kRfc8032[2];
  const Bytes key = unhex(c.public_key);
  const Bytes message = unhex(c.message);
  const Bytes sig = unhex(c.signature);

  Bytes bad_r = sig;
  bad_r[0] ^= 1;
  Bytes bad_s = sig;
  bad_s[40] ^= 1;
  Bytes bad_message = message;
  // This row's message is af 82, so index 1 exists; the shorter messages of the other rows would
  // be overrun here.
  bad_message[1] ^= 0x80;
  Bytes other_key = unhex(kRfc8032[0].public_key);
  // S + L: the same signature for lax verifiers, but not canonical.
  Bytes s_plus_l = sig;
  const Bytes l = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Little-endian addition over S, which starts at offset 32. The first byte gives 0x18 + 0xed =
  // 0x105, so 0x05 is stored and 1 carried; the next gives 0xff + 0xd3 + 1 = 0x1d3. Nothing is
  // carried out of the last byte, since S is below L and L is below 2^253.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned v = s_plus_l[32 + i] + l[i] + carry;
    s_plus_l[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }

  struct Case {
    const char* what;
    ByteView key, message, sig;
  };
  const Case cases[] = {
      {"R changed", key, message, bad_r},
      {"S changed", key, message, bad_s},
      {"message changed", key, bad_message, sig},
      {"other key", other_key, message, sig},
      {"S not reduced", key, message, s_plus_l},
      {"short signature", key, message, ByteView(sig).first(63)},
      {"long key", Bytes(33, 1), message, sig},
  };
  for (const auto& t : cases) EXPECT_FALSE(ed25519_verify(t.key, t.message, t.sig)) << t.what;
}

TEST(Ed25519, RefusesSmallOrderKeys) {
  // With the identity as key and as R, S = 0 satisfies the plain verification
  // equation for every message; a strict verifier must refuse it.
  const Bytes identity = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  // The identity's 32 bytes serve as R; the 32 zero bytes appended are S.
  Bytes forged = identity;
  forged.resize(64, 0);
  const char* keys[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "0100000000000000000000000000000000000000000000000000000000000000",  // order 1
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
  };
  for (const char* k : keys) {
    EXPECT_FALSE(ed25519_verify(unhex(k), as_bytes("any message"), forged)) << k;
    EXPECT_FALSE(ed25519_verify(unhex(k), {}, forged)) << k;
  }
}

TEST(Ed25519, GeneratedKeysSignAndDiffer) {
  const auto a = ed25519_generate();
  const auto b = ed25519_generate();
  EXPECT_NE(a.seed, b.seed);
  EXPECT_EQ(ed25519_from_seed(a.seed).public_key, a.public_key);
  const auto sig = ed25519_sign(a, as_bytes("hello"));
  EXPECT_TRUE(ed25519_verify(a.public_key, as_bytes("hello"), sig));
  EXPECT_FALSE(ed25519_verify(b.public_key, as_bytes("hello"), sig));
  // A pair holding someone else's public key still signs as its seed's key.
  Ed25519KeyPair mixed = a;
  // The public key is hashed into an Ed25519 signature, so signing with the key stored in the pair
  // would change the result. Equality shows that the key is derived from the seed instead.
  mixed.public_key = b.public_key;
  EXPECT_EQ(ed25519_sign(mixed, as_bytes("hello")), sig);
}

}  // namespace
}  // namespace j8::crypto
