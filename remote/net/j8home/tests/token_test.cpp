/*
 * Checks issuing and verifying of access tokens under one fixed secret, with times passed in as
 * numbers so that no clock is involved. Good tokens come from issue_access_token; with_payload
 * signs any claims text, so that a refusal comes from the checks behind the MAC. One test sends
 * the same uses through VerifiedTokens and the plain check and expects equal answers.
 */
#include "remote/net/j8home/token.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/crypto/encoding.hpp"

namespace j8::home {
namespace {

const crypto::Key32 kSecret = [] {
  crypto::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}();

std::string with_payload(std::string_view json_text) {
  std::string payload = crypto::base64url_encode(crypto::as_bytes(json_text));
  std::string signing = "j8a1." + payload;
  return signing + "." + crypto::base64url_encode(token_mac(kSecret, signing));
}

TEST(AccessToken, ExpiryIsInclusiveToTheMillisecond) {
  // The 999 ms are dropped: 1'700'000'000 s plus 900 gives 1'700'000'900 s, still good at exactly
  // that second and refused one millisecond later.
  auto t = issue_access_token(kSecret, "acct", "dev", "sid", 1'700'000'000'999, 900);
  EXPECT_EQ(t.expires, 1'700'000'900);
  EXPECT_TRUE(verify_access_token(kSecret, t.token, 1'700'000'900'000));
  EXPECT_FALSE(verify_access_token(kSecret, t.token, 1'700'000'900'001));
  auto c = verify_access_token(kSecret, t.token, 1'700'000'000'000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->a, "acct");
  EXPECT_EQ(c->d, "dev");
  EXPECT_EQ(c->s, "sid");
}

TEST(AccessToken, KeptTokensAnswerAsTheCheckDoesAtEveryTime) {
  const std::int64_t issued = 1'700'000'000'000;
  auto t = issue_access_token(kSecret, "acct", "dev", "sid", issued, 900);
  std::string forged = t.token;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  struct Use {
    const std::string* token;
    std::int64_t now;
    bool passes;
  };
  // In this order, on one set of kept tokens.
  const std::vector<Use> uses = {
      {&t.token, issued, true},
      {&t.token, issued + 900'000, true},
      {&t.token, issued + 900'001, false},  // kept, but expired by now
      {&forged, issued, false},
      {&forged, issued, false},
  };
  // The first use stores the good token, so the next two are answered from the map. The forged
  // text is tried twice to show that a refusal is not kept as a pass.
  VerifiedTokens kept;
  for (const auto& u : uses) {
    SCOPED_TRACE(u.now);
    EXPECT_EQ(kept.verify(kSecret, *u.token, u.now).has_value(), u.passes);
    EXPECT_EQ(verify_access_token(kSecret, *u.token, u.now).has_value(), u.passes);
  }
}

TEST(AccessToken, PayloadIsCompactJsonInMemberOrder) {
  auto t = issue_access_token(kSecret, "a1", "d1", "s1", 0, 5);
  // Offset 5 skips "j8a1.", so this finds the dot between payload and MAC.
  auto dot = t.token.find('.', 5);
  auto raw = crypto::base64url_decode(std::string_view(t.token).substr(5, dot - 5));
  ASSERT_TRUE(raw);
  EXPECT_EQ(crypto::to_string(*raw), R"({"a":"a1","d":"d1","s":"s1","e":5})");
}

TEST(AccessToken, RefusesEveryKindOfDamage) {
  const std::int64_t now = 1'000;
  auto good = issue_access_token(kSecret, "a", "d", "s", now, 900).token;
  std::string flipped = good;
  // Index 7 lies inside the payload, behind the five prefix characters; choosing A or B by the
  // present value makes sure the text changes.
  flipped[7] = flipped[7] == 'A' ? 'B' : 'A';
  crypto::Key32 other{};
  // The long token is filled up to 1025 bytes, one over kMaxAccessTokenBytes. The signed payloads
  // expire at 99999 s while now is 1 s, so expiry is not what refuses them.
  struct Case {
    const char* what;
    std::string token;
  } cases[] = {
      {"payload changed", flipped},
      {"padded mac", good + "="},
      {"fourth part", good + ".x"},
      {"prefix case", "J8A1" + good.substr(4)},
      {"too long", good + std::string(1025 - good.size(), 'A')},
      {"no s claim", with_payload(R"({"a":"a","d":"d","e":99999})")},
      {"repeated a", with_payload(R"({"a":"a","a":"b","d":"d","s":"s","e":99999})")},
      {"e as text", with_payload(R"({"a":"a","d":"d","s":"s","e":"99999"})")},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_access_token(kSecret, c.token, now)) << c.what;
  EXPECT_FALSE(verify_access_token(other, good, now)) << "another store's secret";
  EXPECT_TRUE(verify_access_token(kSecret, with_payload(R"({"a":"a","d":"d","s":"s","e":99999,"x":1})"), now))
      << "an extra member does not matter";
}

}  // namespace
}  // namespace j8::home
