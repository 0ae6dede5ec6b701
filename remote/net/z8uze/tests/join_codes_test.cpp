/*
 * Checks the texts that carry an invitation: the invite token, the cloud code starting "j8j2." and
 * the direct code starting "j8j3.", both of which wrap a token. Good codes are written, parsed and
 * compared whole; bad ones go through refusal(), which turns the thrown error into text, so each
 * test pins the exact reason. Broken payloads are put together from raw bytes to reach the
 * readers' checks without passing the writers' own. A direct code also carries the owner's
 * signature over its key, so a test that changes the key or its sequence must sign again, or the
 * signature check would answer first.
 */
#include <gtest/gtest.h>

#include "base/crypto/random.hpp"
#include "remote/net/z8uze/join_codes.hpp"
#include "remote/net/z8uze/net_error.hpp"
#include "remote/net/z8uze/statements.hpp"

namespace j8::z8uze {
namespace {

// A well-formed token: the prefix, a 22-character account and 32 more characters, 60 in all.
const std::string kToken = "j8i1.AbCdEfGhIjKlMnOpQrStUv." + std::string(32, 'x');

// Returning "accepted" instead of failing makes an unexpected success show up in the caller's
// comparison, beside the reason that was expected. Exceptions other than NetError pass through and
// fail the test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const NetError& e) {
    EXPECT_EQ(e.kind(), NetErrorKind::Invalid);
    return e.what();
  }
  return "accepted";
}

std::string join_reason(std::string_view reason) { return "not a valid J8 join code (" + std::string(reason) + ")"; }

// A cloud code's text from raw payload bytes.
std::string cloud_text(const crypto::Bytes& bytes) { return "j8j2." + b64(bytes); }

// The payload is 16 secret bytes, one byte with the token's length, the token, and then the server
// address, which needs no length because it runs to the end. The length has a single byte, so a
// token here must stay under 256 characters.
crypto::Bytes cloud_bytes(std::string_view token, std::string_view server) {
  crypto::Bytes b(16, 3);
  b.push_back(static_cast<std::uint8_t>(token.size()));
  b.insert(b.end(), token.begin(), token.end());
  b.insert(b.end(), server.begin(), server.end());
  return b;
}

TEST(InviteToken, Form) {
  // The answer is the account between the two dots, not just a yes or no.
  EXPECT_EQ(check_invite_token(kToken), "AbCdEfGhIjKlMnOpQrStUv");
  // The bad forms are an extra dot, an empty account, an account of 65 characters, a last part one
  // short and one long, an upper-case prefix, and a character outside the alphabet. The check
  // after the loop shows that 64 is still allowed.
  for (const std::string& bad :
       {"j8i1.a.b." + std::string(32, 'x'), "j8i1.." + std::string(32, 'x'), "j8i1." + std::string(65, 'a') + "." +
        std::string(32, 'x'), "j8i1.a." + std::string(31, 'x'), "j8i1.a." + std::string(33, 'x'),
        "J8I1.a." + std::string(32, 'x'), "j8i1.a!." + std::string(32, 'x')}) {
    EXPECT_FALSE(check_invite_token(bad)) << bad;
  }
  EXPECT_TRUE(check_invite_token("j8i1." + std::string(64, 'a') + "." + std::string(32, 'x')));
}

TEST(CloudJoinCode, RoundTripAndTrimming) {
  CloudJoinCode c;
  c.secret = crypto::random_array<16>();
  c.token = kToken;
  c.server = "https://j8.example.com:8443";
  auto text = write_join_code_v2(c);
  EXPECT_TRUE(text.starts_with("j8j2."));
  EXPECT_EQ(parse_join_code_v2(text), c);
  // Space around a code is ignored, so one pasted with a line break still parses. Inside the code
  // nothing is forgiven.
  EXPECT_EQ(parse_join_code_v2("  " + text + "\n"), c);
  c.server = "http://127.0.0.1:7315";
  EXPECT_EQ(parse_join_code_v2(write_join_code_v2(c)), c);
}

TEST(CloudJoinCode, MalformedCodesAreRefused) {
  auto good = write_join_code_v2({crypto::random_array<16>(), kToken, "https://a.example"});
  std::string padded = good + "=";
  std::string std_alpha = good;
  // Index 8 lies behind the five-character prefix, so the payload is what changes. A plus sign
  // belongs to standard base64, not to the URL-safe alphabet used here.
  std_alpha[8] = '+';
  std::string upper = "J8J2." + good.substr(5);
  // A payload whose last character carries non-zero unused bits.
  auto bytes = cloud_bytes(kToken, "https://ab.example");  // length % 3 != 0 gives unused bits
  // The payload is 16 + 1 + 60 + 18 = 95 bytes, which leaves 2 over after groups of three. Those
  // 16 bits take three characters, or 18 bits, so two bits of the last character are unused. With
  // no remainder there would be none to set.
  ASSERT_NE(bytes.size() % 3, 0u);
  std::string trailing = cloud_text(bytes);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Flipping the lowest bit sets an unused one. The bytes would decode the same, so without this
  // check one code could be written in several ways.
  trailing.back() = alphabet[alphabet.find(trailing.back()) ^ 1];
  // The cases follow the order in which a code is taken apart: version, characters, encoding,
  // length, token, server. The 17-byte payload has room for the secret and the length byte but for
  // no token. The last case carries the address check's own message.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {upper, join_reason("unknown version")},
      {"j8j", join_reason("unknown version")},
      {padded, join_reason("characters")},
      {std_alpha, join_reason("characters")},
      {"j8j2." + std::string(601, 'A'), join_reason("characters")},
      {trailing, join_reason("encoding")},
      {"j8j2.", join_reason("length")},
      {cloud_text(crypto::Bytes(17, 0)), join_reason("length")},
      {cloud_text(cloud_bytes("j8i1.bad", "https://a.example")), join_reason("token")},
      {cloud_text(cloud_bytes("\xff\xfe", "https://a.example")), join_reason("token")},
      {cloud_text(cloud_bytes(kToken, "https://a.example\xff")), join_reason("server")},
      {cloud_text(cloud_bytes(kToken, "https://a.example/")),
       "join code: refusing server URL \"https://a.example/\" (https://host[:port] only)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { parse_join_code_v2(c.text); }), c.message) << c.text;
}

TEST(CloudJoinCode, ServerAddressRule) {
  for (const char* ok : {"https://a.example", "https://a-b.c.example:443", "http://127.0.0.1:7315",
                         "http://127.0.0.1", "https://10.0.0.1:1"}) {
    EXPECT_NO_THROW(check_join_server_url(ok)) << ok;
  }
  // The address must be exactly scheme, lower-case host and optional port. Ports run from 1 to
  // 65535, so 0 and 65536 are the nearest values outside. The name localhost does not count as the
  // loopback address.
  for (const char* bad : {"https://a.example/", "https://a.example/path", "HTTPS://a.example", "https://A.example",
                          "http://localhost:7315", "http://a.example", "https://user@a.example", "https://-a.example",
                          "https://a..example", "https://a.example:0", "https://a.example:65536",
                          "https://a.example:123456", "https://", "ftp://a.example"}) {
    EXPECT_THROW(check_join_server_url(bad), NetError) << bad;
  }
}

// Gives each test a fresh owner key, which stays in reach because some tests have to sign a
// changed code again.
class DirectCodes : public ::testing::Test {
 protected:
  DirectJoinCode make(std::vector<DirectAddr> addrs) {
    return make_direct_join_code(kToken, crypto::random_array<16>(), owner, std::move(addrs));
  }
  DeviceKeys owner = DeviceKeys::generate();
};

TEST_F(DirectCodes, RoundTrip) {
  auto c = make({{{192, 168, 1, 10}, 7316}, {{192, 168, 1, 10}, 7317}, {{172, 31, 255, 1}, 1}, {{10, 0, 0, 1}, 80}});
  EXPECT_EQ(c.mac_x_seq, 1u);
  auto text = write_join_code_v3(c);
  EXPECT_EQ(parse_join_code_v3(text), c);
  // A code without addresses is valid too.
  EXPECT_EQ(parse_join_code_v3(write_join_code_v3(make({}))).addrs.size(), 0u);
}

// The sequence number is part of the signed text, so changing it means signing again and replacing
// mac_sig. With 3 the reader comes back with the same number.
TEST_F(DirectCodes, KeySequenceIsFoundByTheReader) {
  auto c = make({});
  c.mac_x_seq = 3;
  auto sig = unb64(owner.sign_b64(x25519_binding_text(3, b64(c.mac_x))));
  std::copy(sig->begin(), sig->end(), c.mac_sig.begin());
  EXPECT_EQ(parse_join_code_v3(write_join_code_v3(c)).mac_x_seq, 3u);
  c.mac_x_seq = 257;
  // This signature is right for 257, yet the code is refused as a mismatch, and already when it is
  // written. A sequence that high cannot be carried by a direct code.
  sig = unb64(owner.sign_b64(x25519_binding_text(257, b64(c.mac_x))));
  std::copy(sig->begin(), sig->end(), c.mac_sig.begin());
  EXPECT_EQ(refusal([&] { write_join_code_v3(c); }), join_reason("the Mac's key signature does not match"));
}

TEST_F(DirectCodes, Refusals) {
  EXPECT_EQ(refusal([&] { make({{{192, 168, 1, 10}, 7316}, {{192, 168, 1, 10}, 7316}}); }),
            join_reason("duplicate address"));
  // Loopback, the shared range at 100.64 and 172.32, just past the private block, are refused,
  // since another computer on the local network could not use them as private addresses.
  EXPECT_EQ(refusal([&] { make({{{127, 0, 0, 1}, 7316}}); }), join_reason("address is not a private IPv4 address"));
  EXPECT_EQ(refusal([&] { make({{{100, 64, 0, 1}, 7316}}); }), join_reason("address is not a private IPv4 address"));
  EXPECT_EQ(refusal([&] { make({{{172, 32, 0, 1}, 7316}}); }), join_reason("address is not a private IPv4 address"));
  EXPECT_EQ(refusal([&] { make({{{10, 0, 0, 1}, 0}}); }), join_reason("port"));
  EXPECT_EQ(refusal([&] {
              // The five entries differ in port, so they are refused for their number and not as
              // duplicates.
              make({{{10, 0, 0, 1}, 1}, {{10, 0, 0, 1}, 2}, {{10, 0, 0, 1}, 3}, {{10, 0, 0, 1}, 4}, {{10, 0, 0, 1}, 5}});
            }),
            join_reason("too many addresses"));

  auto c = make({});
  auto text = write_join_code_v3(c);
  // The payload starts after the five-character prefix. This code has no addresses, so bytes added
  // at the end are read as addresses.
  auto bytes = *unb64(text.substr(5));
  auto zero_len = bytes;
  // Byte 16 comes right after the 16-byte secret and holds a length, which may not be zero.
  zero_len[16] = 0;
  EXPECT_EQ(refusal([&] { parse_join_code_v3("j8j3." + b64(zero_len)); }), join_reason("length"));
  auto thirty = bytes;
  // An address takes four bytes and its port two. Thirty bytes are thus five entries, one too
  // many, while the seven bytes below are not a whole number of entries.
  thirty.insert(thirty.end(), 30, 10);
  EXPECT_EQ(refusal([&] { parse_join_code_v3("j8j3." + b64(thirty)); }), join_reason("addresses"));
  auto seven = bytes;
  seven.insert(seven.end(), 7, 10);
  EXPECT_EQ(refusal([&] { parse_join_code_v3("j8j3." + b64(seven)); }), join_reason("addresses"));
  auto bad_sig = bytes;
  // Without addresses the signature is the last part of the payload, so flipping a bit of the
  // final byte damages the signature alone.
  bad_sig[bytes.size() - 1] ^= 1;
  EXPECT_EQ(refusal([&] { parse_join_code_v3("j8j3." + b64(bad_sig)); }),
            join_reason("the Mac's key signature does not match"));
  // A small-order X25519 key (all zeros) signed correctly is still refused.
  auto small = make({});
  small.mac_x = {};
  auto sig = unb64(owner.sign_b64(x25519_binding_text(1, b64(small.mac_x))));
  std::copy(sig->begin(), sig->end(), small.mac_sig.begin());
  EXPECT_EQ(refusal([&] { check_direct_join_code(small); }), join_reason("Mac key"));
  // The payload is a good direct code; only the prefix is changed. Each parser accepts its own
  // version and does not pass others on.
  EXPECT_EQ(refusal([&] { parse_join_code_v3("j8j2." + text.substr(5)); }), join_reason("unknown version"));
  EXPECT_EQ(refusal([&] { parse_join_code_v3("j8j3." + std::string(501, 'A')); }), join_reason("characters"));
}

}  // namespace
}  // namespace j8::z8uze
