/*
 * Checks the account helpers that need no account service: settings read from connect.json, the
 * check of a code's server, the status JSON, the description of a waiting computer, the wrong-code
 * counts and the device id rule. Tests on Folder rewrite connect.json and call the helpers again,
 * which also shows that a changed file takes effect at the next call. The expected built-in
 * address depends on J8_NET_ENV, which one test changes for the whole process and unsets at its
 * end.
 */
#include "j8/daemon/account/account_ops.hpp"

#include <cstdlib>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/fs/tests/temp_dir.hpp"
#include "j8/daemon/connect/settings.hpp"

namespace j8::daemon::account {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProduction = "https://account.j8.dev";

// GoogleTest builds a new fixture for each test, so each one starts in its own directory without a
// connect.json.
class Folder : public ::testing::Test {
 protected:
  // Replaces the earlier content. The temporary stream closes at the end of the statement, so the
  // text is written out before the next helper reads it.
  void connect_json(const std::string& text) { std::ofstream(dir_ / "connect.json") << text; }
  // Has to stay above dir_: members are initialised in the order of their declaration, and dir_ is
  // taken from temp_.
  j8::fs::test::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST(UrlAuthority, Cases) {
  struct Case {
    std::string url, want;
  } cases[] = {{"https://a.example:8443/x?y", "a.example:8443"},
               {"host.example/path", "host.example"},
               {"https:///nothing", ""},
               {"http://127.0.0.1:7315", "127.0.0.1:7315"}};
  for (const auto& c : cases) EXPECT_EQ(url_authority(c.url), c.want) << c.url;
}

TEST(CheckCodeServer, TrailingSlashesAndBlanksPassLetterCaseDoesNot) {
  EXPECT_FALSE(check_code_server("https://a.example/", " https://a.example ", std::nullopt));
  // The code's server differs from the first argument but equals the third one once the slash is
  // dropped, and that is enough to pass.
  EXPECT_FALSE(check_code_server("https://a.example", "http://127.0.0.1:9", std::string("http://127.0.0.1:9/")));
  // The second argument is the code's server and the first the one this computer uses, as the
  // order of the names in the message shows.
  auto refused = check_code_server("https://a.example", "https://A.example", std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            "this code is for the account server A.example, but this computer only joins accounts on a.example (the "
            "J8 account service). Refusing; nothing was changed. If someone sent you this line you do not trust, do "
            "not run it");
}

TEST_F(Folder, ServerUrlModeAndHomeUrl) {
  EXPECT_EQ(account_server_url(dir_), std::string(kProduction));
  EXPECT_EQ(connect_mode_of(dir_), ConnectMode::direct);
  // With no home_port set, port 7315 counts as the home's. Blanks, trailing slashes and the letter
  // case of the scheme do not matter.
  EXPECT_TRUE(is_home_service_url(dir_, " HTTP://127.0.0.1:7315// "));
  // The host is compared as written, so localhost does not stand for 127.0.0.1.
  EXPECT_FALSE(is_home_service_url(dir_, "http://localhost:7315"));
  // A blank account_server counts as unset, whereas the non-blank one below comes back with its
  // blanks untouched.
  connect_json(R"({"account_server":"   ","mode":"cloud"})");
  EXPECT_EQ(account_server_url(dir_), std::string(kProduction));
  EXPECT_EQ(connect_mode_of(dir_), ConnectMode::cloud);
  connect_json(R"({"account_server":" http://127.0.0.1:5 ","mode":"both","home_port":7400})");
  EXPECT_EQ(account_server_url(dir_), " http://127.0.0.1:5 ");
  EXPECT_EQ(connect_mode_of(dir_), ConnectMode::both);
  EXPECT_TRUE(is_home_service_url(dir_, "http://127.0.0.1:7400"));
  connect_json("{broken");
  EXPECT_EQ(connect_mode_of(dir_), ConnectMode::direct);
}

// Without an account server in connect.json the built-in one of the
// environment serves, the same for the account commands and for connect.
TEST_F(Folder, BuiltInServerFollowsTheEnvironment) {
  constexpr std::string_view kStaging = "https://account.staging.j8.dev";
  const struct {
    const char* env;
    // The value has to be the whole word once blanks and letter case are ignored: " staging "
    // selects the staging server, "staging2" and "stage" do not.
    std::string_view want;
  } cases[] = {{nullptr, kProduction}, {"", kProduction},       {"stage", kProduction}, {"staging2", kProduction},
               {"STAGING", kStaging},  {"Staging", kStaging},   {" staging ", kStaging}};
  for (const auto& c : cases) {
    // setenv needs a string, so the null row removes the variable instead, which also clears what
    // an earlier row or the caller's shell had set.
    if (c.env) {
      ::setenv("J8_NET_ENV", c.env, 1);
    } else {
      ::unsetenv("J8_NET_ENV");
    }
    EXPECT_EQ(account_server_url(dir_), c.want) << (c.env ? c.env : "<unset>");
    EXPECT_EQ(connect::builtin_account_url(), c.want) << (c.env ? c.env : "<unset>");
  }
  ::unsetenv("J8_NET_ENV");
}

TEST_F(Folder, StatusOfAFreshComputer) {
  auto direct = account_status_json(dir_);
  // Comparing the serialized text fixes the order of the members too. `role` and `can_init` appear
  // in direct mode and are absent in cloud mode.
  EXPECT_EQ(boost::json::serialize(direct),
            R"({"signed_in":false,"device_status":"signed_out","server":"https://account.j8.dev","mode":"direct","role":null,"can_init":true})");
  connect_json(R"({"mode":"cloud","account_server":"http://127.0.0.1:1"})");
  auto cloud = account_status_json(dir_);
  EXPECT_EQ(boost::json::serialize(cloud),
            R"({"signed_in":false,"device_status":"signed_out","server":"http://127.0.0.1:1","mode":"cloud"})");
}

// The line feed in the name is there to show escaping in the results. An empty enroll_json leaves
// `enroll` unset.
device_records::Device waiting(const std::string& enroll_json, std::string os = "linux") {
  device_records::Device d;
  d.id = "dev-1";
  d.name = "new\npc";
  d.os = std::move(os);
  d.created = 7;
  if (!enroll_json.empty()) d.enroll = boost::json::parse(enroll_json);
  return d;
}

TEST(DescribePending, Places) {
  struct Case {
    std::string enroll, os, place;
  } cases[] = {
      {R"({"requested_from":{"ip":"192.168.1.20"}})", "linux", "192.168.1.20 on your home network"},
      {R"({"requested_from":{"ip":"172.32.0.1"}})", "linux", "172.32.0.1"},
      {R"({"requested_from":{"ip":"10.0.0.5","city":"Oslo"}})", "linux", "10.0.0.5 (Oslo)"},
      {R"({"requested_from":{"city":"Oslo","country":"NO"}})", "linux", "Oslo, NO"},
      {R"({"requested_from":"somewhere"})", "", "an unknown address"},
      {"", "linux", "an unknown address"},
  };
  for (const auto& c : cases) {
    auto text = describe_pending_computer(waiting(c.enroll, c.os));
    // The text searched for runs on into "Fingerprint", so anything added after the place makes
    // the case fail.
    EXPECT_NE(text.find("It asked to join from " + c.place + ". Fingerprint "), std::string::npos) << text;
    EXPECT_NE(text.find("add the computer \"new\\u{a}pc\" ("), std::string::npos) << text;
    if (c.os.empty()) EXPECT_NE(text.find("(unknown system)"), std::string::npos) << text;
  }
}

TEST(PendingEntry, UntrustedMembersAndInviteFlags) {
  // A `source` that is not a string becomes null. A plain string in `requested_from` is kept but
  // yields no lan_ip.
  auto plain = pending_computer_entry(waiting(R"({"requested_from":"x","source":7})"), std::nullopt);
  EXPECT_EQ(plain.at("name"), "new\\u{a}pc");
  EXPECT_TRUE(plain.at("source").is_null());
  EXPECT_EQ(plain.at("requested_from"), "x");
  EXPECT_TRUE(plain.at("lan_ip").is_null());
  EXPECT_EQ(plain.at("pairing_code_required"), true);
  EXPECT_TRUE(plain.at("invite_id").is_null());
  device_records::StoredInvite inv;
  inv.id = "abc";
  auto matched = pending_computer_entry(
      waiting(R"({"source":"invite","hint":"lap","requested_from":{"ip":"10.1.1.1"}})"), inv);
  EXPECT_EQ(matched.at("source"), "invite");
  EXPECT_EQ(matched.at("invite_hint"), "lap");
  EXPECT_EQ(matched.at("lan_ip"), "10.1.1.1");
  EXPECT_EQ(matched.at("confirm_required"), true);
  EXPECT_EQ(matched.at("invite_id"), "abc");
}

TEST(WrongCodes, CountPerFolderAndDevice) {
  fs::path a = "/tmp/a", b = "/tmp/b";
  // Each call returns the count including itself, so the first wrong code gives 1.
  for (std::uint32_t i = 1; i <= 5; ++i) EXPECT_EQ(count_wrong_pending_code(a, "d"), i);
  EXPECT_EQ(wrong_code_count(a, "d"), 5u);
  EXPECT_EQ(wrong_code_count(b, "d"), 0u);
  EXPECT_EQ(wrong_code_count(a, "e"), 0u);
  drop_wrong_code_count(a, "d");
  EXPECT_EQ(wrong_code_count(a, "d"), 0u);
}

// An id with a dot or a slash is refused, as are an empty one and one of 65 characters.
TEST(DeviceIds, Rule) {
  EXPECT_TRUE(valid_device_id("Ab-_09"));
  EXPECT_FALSE(valid_device_id(""));
  EXPECT_FALSE(valid_device_id(std::string(65, 'a')));
  EXPECT_FALSE(valid_device_id("a.b"));
  EXPECT_FALSE(valid_device_id("a/b"));
}

}  // namespace
}  // namespace j8::daemon::account
