/*
 * Tests X25519 key agreement with the RFC 7748 vector, with peer keys that must be refused, and
 * with generated pairs. The central property is symmetry: each side combines its own secret key
 * with the other's public key and both reach the same 32 bytes.
 */
#include "base/crypto/x25519.hpp"

#include <gtest/gtest.h>

#include "base/crypto/tests/test_util.hpp"

namespace j8::crypto {
namespace {

using testing_util::unhex;
using testing_util::unhex_array;

TEST(X25519, Rfc7748Vector) {
  const auto alice = x25519_from_secret(
      unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const auto bob = x25519_from_secret(
      unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(hex_encode(alice.public_key),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(bob.public_key),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  const auto ab = x25519_shared_secret(alice.secret_key, bob.public_key);
  const auto ba = x25519_shared_secret(bob.secret_key, alice.public_key);
  // Both results are optional, so this has to stop the test before they are dereferenced below.
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(hex_encode(*ab), shared);
  EXPECT_EQ(hex_encode(*ba), shared);
}

// The first three keys have the right length but lead to an all-zero result whatever our secret
// is, so a random pair serves as well as a fixed one. The last is a single byte and is refused for
// its length.
TEST(X25519, RefusesSmallOrderAndMalformedPeers) {
  const auto me = x25519_generate();
  const char* peers[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // u = 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // u = 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "00",                                                                  // short
  };
  for (const char* p : peers) EXPECT_FALSE(x25519_shared_secret(me.secret_key, unhex(p))) << p;
}

TEST(X25519, GeneratedPairsAgree) {
  const auto a = x25519_generate();
  const auto b = x25519_generate();
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(x25519_shared_secret(a.secret_key, b.public_key),
            x25519_shared_secret(b.secret_key, a.public_key));
}

}  // namespace
}  // namespace j8::crypto
