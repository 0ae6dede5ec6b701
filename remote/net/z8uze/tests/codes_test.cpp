#include <gtest/gtest.h>

#include "remote/net/z8uze/codes.hpp"

namespace j8::z8uze {
namespace {

TEST(Codes, Fingerprint) { EXPECT_EQ(fingerprint("abc"), "ba78-16bf-8f01-cfea"); }

TEST(Codes, DeviceCheckCodeIsReadLeniently) {
  const std::string id = "some-device-id";
  auto code = device_check_code_text(id);
  ASSERT_EQ(code.size(), 4u);
  EXPECT_TRUE(verify_device_check_code(id, code));
  std::string lower;
  for (char c : code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_device_check_code(id, lower));
  EXPECT_TRUE(verify_device_check_code(id, code.substr(0, 2) + "-\u00a0 " + code.substr(2)));
  std::string misread = code;
  for (auto& c : misread) {
    if (c == '1') c = 'l';
    if (c == '0') c = 'O';
  }
  EXPECT_TRUE(verify_device_check_code(id, misread));
  EXPECT_FALSE(verify_device_check_code(id, code + "0"));
  EXPECT_FALSE(verify_device_check_code("other", code == device_check_code_text("other") ? "ZZZZZ" : code));
}

TEST(Codes, PairingCodeRoundTripAndTypingVariants) {
  PairingSecret secret{0, 1, 2, 3, 0xfe, 0x80, 0x7f};
  auto code = format_pairing_code("acct", "dev", secret);
  ASSERT_EQ(code.size(), 19u);
  EXPECT_EQ(code[4], '-');
  EXPECT_EQ(code[14], '-');
  EXPECT_EQ(check_pairing_code("acct", "dev", code), secret);
  std::string plain, spaced, misread;
  for (char c : code) {
    if (c == '-') {
      spaced += "  ";
      continue;
    }
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    plain += l;
    spaced += c;
    misread += c == '0' ? 'O' : c == '1' ? 'I' : c;
  }
  EXPECT_EQ(check_pairing_code("acct", "dev", plain), secret);
  EXPECT_EQ(check_pairing_code("acct", "dev", spaced), secret);
  EXPECT_EQ(check_pairing_code("acct", "dev", misread), secret);
  EXPECT_FALSE(check_pairing_code("acct", "other", code));
  EXPECT_FALSE(parse_pairing_code(code + "0"));
  EXPECT_FALSE(parse_pairing_code(code.substr(1)));
  std::string with_u = code;
  with_u[0] = 'U';
  EXPECT_FALSE(parse_pairing_code(with_u));
  std::string changed = code;
  changed[0] = changed[0] == 'A' ? 'B' : 'A';
  auto altered = check_pairing_code("acct", "dev", changed);
  // Only a 1 in 2^24 collision of the check bytes could let this through.
  EXPECT_FALSE(altered);
}

TEST(Codes, DeviceNames) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"", false},
      {std::string(65, 'a'), false},
      {std::string(64, 'a'), true},
      {" lead", false},
      {"trail\n", false},
      {"evil\u202Ename", false},
      {"zw\u200Djoin", false},
      {"priv\uE000", false},
      {"tag\U000E0041", false},
      {"soft\u00ADhyphen", false},
      {"tab\tname", false},
      {"Zoë's desk", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_device_name(c.name), c.valid) << c.name;
  std::string multi;
  for (int i = 0; i < 64; ++i) multi += "é";
  EXPECT_TRUE(valid_device_name(multi));
  EXPECT_FALSE(valid_device_name(multi + "é"));
}

}  // namespace
}  // namespace j8::z8uze
