/*
 * Checks what ConnectConfig::load returns or throws for one directory whose connect.json changes
 * from stage to stage. A missing file and a table of texts come first, followed by a folder, a
 * FIFO and a file without permissions. All stages share the same path, so each one has to clear or
 * overwrite what the previous one left.
 */
#include "base/device_records/connect_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error/error.hpp"
#include "base/fs/tests/temp_dir.hpp"

namespace j8::device_records {
namespace {

TEST(ConnectConfigFile, LoadsWhatTheFileSays) {
  j8::fs::test::TempDir temp;
  const auto& dir = temp.path();
  // The temporary stream closes at the end of the statement, so the text is on disk before load
  // opens the file.
  auto write = [&](const std::string& text) { std::ofstream(dir / "connect.json") << text; };
  std::filesystem::remove(dir / "connect.json");
  EXPECT_FALSE(ConnectConfig::load(dir).local_port);

  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;  // expected local_port
    std::string refusal;                // start of the failure text
  };
  // The port has to fit 16 bits, so 70000 is refused because it is above 65535. In "{} {}" the
  // first object ends at column 2 and the second brace is the extra character at column 4.
  for (const auto& c : {Case{"{}", {}, ""}, Case{R"({"enabled":null})", {}, ""},
                        Case{R"({"local_port":7400,"extra":[1,2]})", 7400, ""},
                        Case{"{\"local_port\":7401} \n\t", 7401, ""},
                        Case{R"({"local_port":70000})", {}, "connect.json is not valid: invalid value: integer `70000`, expected u16"},
                        Case{"{} {}", {}, "connect.json is not valid: trailing characters at line 1 column 4"}}) {
    write(c.text);
    try {
      auto cfg = ConnectConfig::load(dir);
      EXPECT_TRUE(c.refusal.empty()) << c.text;
      EXPECT_EQ(cfg.local_port, c.port) << c.text;
      if (c.text == R"({"enabled":null})") EXPECT_FALSE(cfg.enabled);
    } catch (const Error& e) {
      // Every string starts with the empty string, so the emptiness check is what makes an
      // unexpected throw fail.
      EXPECT_TRUE(!c.refusal.empty() && std::string(e.what()).starts_with(c.refusal)) << e.what();
    }
  }
  // A file that cannot be read never gives the defaults. A folder or a FIFO
  // in its place cannot be read by root either, and the FIFO is not waited on.
  for (const char* kind : {"folder", "FIFO"}) {
    // Clears the regular file in the first round and the empty folder in the second, because
    // mkfifo fails on a path that exists.
    std::filesystem::remove(dir / "connect.json");
    if (kind == std::string_view("folder")) {
      std::filesystem::create_directory(dir / "connect.json");
    } else {
      ASSERT_EQ(::mkfifo((dir / "connect.json").c_str(), 0600), 0);
    }
    try {
      ConnectConfig::load(dir);
      ADD_FAILURE() << "an unreadable file must not give the defaults";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read connect.json: " + (dir / "connect.json").string() +
                                           " is not a regular file (it is a " + kind + ")");
    }
  }
  // Opening the leftover FIFO for writing would block until a reader came, so it goes before write
  // runs again.
  std::filesystem::remove(dir / "connect.json");
  // Root can read a file whatever its permission bits say, so this stage means something only for
  // other users.
  if (::geteuid() != 0) {
    write("{}");
    std::filesystem::permissions(dir / "connect.json", std::filesystem::perms::none);
    try {
      ConnectConfig::load(dir);
      ADD_FAILURE() << "an unreadable file must not give the defaults";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("cannot read connect.json: ")) << e.what();
    }
  }
}

}  // namespace
}  // namespace j8::device_records
