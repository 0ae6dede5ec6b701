#include "platform/notifications.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace j8::platform {
namespace {

TEST(NotificationText, LosesControlCharactersAndStopsAt300Characters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\nb\tc\x1b[31md", "abc[31md"},
      {"del\x7f and C1 \xc2\x85\xc2\x9f gone", "del and C1  gone"},
      {"\xc3\xa9t\xc3\xa9 stays", "\xc3\xa9t\xc3\xa9 stays"},
      {std::string(299, 'x') + "\xc3\xa9" + "yz", std::string(299, 'x') + "\xc3\xa9"},
      {"\n" + std::string(300, 'x') + "y", std::string(300, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_text(c.in), c.out) << c.in;
}

// A notify-send of the test's own, first on PATH, records what it was given.
class NotifyUser : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("j8-notify-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    {
      std::ofstream script(dir_ / "notify-send");
      script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
             << "mv \"$0.args.tmp\" \"$0.args\"\n";
    }
    std::filesystem::permissions(dir_ / "notify-send", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    ::unsetenv("J8_NO_NOTIFY");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  // What the notifier was given, one argument a line; empty when it did not
  // run within two seconds.
  std::string args() {
    auto file = dir_ / "notify-send.args";
    for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(NotifyUser, RunsTheNotifierWithCleanedTexts) {
  notify_user("-title\n", "body\x07 text");
  EXPECT_EQ(args(), "--app-name=J8\n--\n-title\nbody text\n");
}

TEST_F(NotifyUser, NothingWhenSwitchedOff) {
  ::setenv("J8_NO_NOTIFY", "1", 1);
  notify_user("title", "body");
  EXPECT_EQ(args(), "");
  ::unsetenv("J8_NO_NOTIFY");
}

}  // namespace
}  // namespace j8::platform
