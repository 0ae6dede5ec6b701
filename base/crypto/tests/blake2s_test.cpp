/*
 * Checks the plain and keyed BLAKE2s functions against fixed answers, against Python's hashlib and
 * at their size limits. The random test computes its own digests first, writes one text line per
 * case, and pipes them all to a single Python process. Its answers come back in the same order and
 * are compared line by line, so both sides must keep to one line per case.
 */
#include "base/crypto/blake2s.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "base/crypto/encoding.hpp"
#include "base/crypto/tests/test_util.hpp"
#include "base/error/error.hpp"
#include "base/process/process.hpp"

namespace j8::crypto {
namespace {

using testing_util::unhex;

// An empty value becomes "-" because Python's split() would drop an empty field and leave fewer
// than the three it unpacks.
std::string text(ByteView b) { return b.empty() ? std::string("-") : hex_encode(b); }

// RFC 7693 appendix B and the first keyed vector of the reference implementation.
TEST(Blake2s, KnownAnswers) {
  EXPECT_EQ(hex_encode(blake2s_256(as_bytes("abc"))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(hex_encode(blake2s_256({})),
            "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  Digest32 tag;
  blake2s_mac(tag, key, {});
  EXPECT_EQ(hex_encode(tag), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
}

// Random messages, keys and tag lengths, each checked against Python's
// hashlib run as a separate process.
TEST(Blake2s, EqualsPythonHashlibOnRandomCases) {
  // Differs on each run; the failure message prints it so that the cases can be generated again.
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  auto bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(pick(0, 255));
    return b;
  };
  struct Case {
    Bytes key;  // empty: the plain digest
    Bytes message;
    std::size_t size;
    std::string ours;
  };
  std::vector<Case> cases;
  std::string input;
  for (int i = 0; i < 40; ++i) {
    Case c;
    // Lengths around the 64-byte block edges come up often.
    const std::size_t edge = pick(0, 3) * 64;
    // For edge 64 this gives 63, 64 or 65 bytes; for edge 0 nothing is subtracted, which keeps the
    // unsigned length from wrapping, and gives 0, 1 or 2.
    c.message = bytes(i % 4 == 0 ? edge + pick(0, 2) - (edge > 0 ? 1 : 0) : pick(0, 300));
    if (i % 2 == 0) {
      c.size = 32;
      c.ours = hex_encode(blake2s_256(c.message));
    } else {
      // At least one byte, since blake2s_mac refuses an empty key and an empty c.key marks the
      // plain digest.
      c.key = bytes(pick(1, 32));
      c.size = pick(1, 32);
      Bytes tag(c.size);
      blake2s_mac(tag, c.key, c.message);
      c.ours = hex_encode(tag);
    }
    input += text(c.key) + " " + text(c.message) + " " + std::to_string(c.size) + "\n";
    cases.push_back(std::move(c));
  }
  process::CaptureOptions options;
  options.stdin_data = input;
  options.timeout = std::chrono::minutes(2);
  const auto py = process::run_capture(
      {"/usr/bin/python3", "-c",
       "import sys,hashlib\n"
       "h=lambda x: b'' if x=='-' else bytes.fromhex(x)\n"
       "for l in sys.stdin:\n"
       "  k,m,n=l.split()\n"
       "  print(hashlib.blake2s(h(m),key=h(k),digest_size=int(n)).hexdigest())\n"},
      options);
  // Checked before the output is read, so a failed script shows its own error text instead of a
  // missing line.
  ASSERT_EQ(py.status.code, 0) << py.err;
  std::istringstream lines(py.out);
  for (const auto& c : cases) {
    std::string theirs;
    ASSERT_TRUE(std::getline(lines, theirs)) << py.out;
    EXPECT_EQ(c.ours, theirs) << "seed " << seed << ", key " << text(c.key) << ", message "
                              << text(c.message) << ", size " << c.size;
  }
}

TEST(Blake2s, KeyedSizesOutsideOneTo32AreRefused) {
  struct Case {
    std::size_t key;
    std::size_t out;
  };
  // Each case breaks one limit and keeps the other value in range: key lengths 0 and 33, then tag
  // lengths 0 and 33.
  for (const Case c : {Case{0, 16}, Case{33, 16}, Case{32, 0}, Case{32, 33}}) {
    Bytes key(c.key, 1), out(c.out);
    EXPECT_THROW(blake2s_mac(out, key, as_bytes("x")), Error) << c.key << " " << c.out;
  }
}

}  // namespace
}  // namespace j8::crypto
