// The text forms of `j8 connect` and `j8 direct init`.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "j8/commands/connect_commands.hpp"

namespace j8::commands {
namespace {

// A missing or null field prints as a dash, and a negative session count as 0. The account is cut
// to its first eight characters, so the 40-digit one shows as 01234567. A null detail is left out,
// and an answer without a state gets the first line alone.
TEST(ConnectCommandText, Status) {
  struct Case {
    std::string answer;
    std::string want;
  } cases[] = {
      {"{}", "R8 Aririre on pc: -\n"},
      {R"({"state":"off","detail":"not\u0007started"})", "R8 Aririre on pc: off (not\\u{7}started)\n"},
      {R"({"state":"up","detail":null,"account":"0123456789012345678901234567890123456789","device_id":"dev",)"
       R"("relay":null,"sessions":-1,"trusted_devices":2,"local_endpoint":"127.0.0.1:7314"})",
       "R8 Aririre on pc: up\n  account 01234567  device dev  relay -  sessions 0  trusted devices 2\n"
       "  the J8 app on this machine dials other devices through 127.0.0.1:7314\n"},
      // The home network's own sessions are counted apart from the relay's.
      {R"({"state":"up","account":"a","device_id":"d","relay":null,"trusted_devices":2,)"
       R"("direct":{"state":"up","sessions":1,"listening":["192.168.77.1:7316","10.0.0.2:7316"]}})",
       "R8 Aririre on pc: up\n  account a  device d  relay -  sessions 0  trusted devices 2\n"
       "  home network up  sessions 1  listening 192.168.77.1:7316, 10.0.0.2:7316\n"},
      {R"({"state":"up","direct":{"state":"connecting","listening":[]}})",
       "R8 Aririre on pc: up\n  account -  device -  relay -  sessions 0  trusted devices 0\n"
       "  home network connecting  sessions 0  listening -\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_status_text(boost::json::parse(c.answer), "pc"), c.want) << c.answer;
}

TEST(ConnectCommandText, DevicesAndDirectInit) {
  // The self entry gets no row; the table comes from "devices" alone. A device known only by its
  // id is still listed, with dashes in the other columns.
  auto devices = boost::json::parse(
      R"({"self":{"id":"me","name":"pc"},"devices":[{"id":"id1","name":"mac","os":"macos","policy_key":"connect:ab"},)"
      R"({"id":"id2"}]})");
  EXPECT_EQ(connect_devices_text(devices),
            "mac                      macos      id1   policy key connect:ab\n"
            "-                        -          id2   policy key -\n");
  // A null self and an empty list are not an error: the text is just empty.
  EXPECT_EQ(connect_devices_text(boost::json::parse(R"({"self":null,"devices":[]})")), "");
  auto text = direct_init_text(boost::json::parse(R"({"account_id":"a1","name":"pc","device_id":"d1"})"));
  // Only this part is looked for, so the text around it can change without breaking the test. The
  // missing fingerprint prints as a dash.
  EXPECT_NE(text.find("Account        a1\nThis computer  pc (d1)\nFingerprint    -\n"), std::string::npos);
}

}  // namespace
}  // namespace j8::commands
