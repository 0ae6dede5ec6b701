/*
 * Exercises the file side of setting up J8 on a computer, against real files in temporary folders.
 * One part brings config.json and connect.json to a connect-only state and reports whether
 * anything had to change; the tests check both that answer and what is on disk afterwards. The
 * others find the command line program among the app's resources and collect the steps of a setup
 * report.
 */
#include "app/bridge/setup_files.hpp"

#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/fs/tests/temp_dir.hpp"

namespace j8::app::bridge {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;

// A file that cannot be opened reads as "", which json::parse then rejects, so a settings file
// that was never written still fails the test.
std::string read(const stdfs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Replaces what the file held and closes it on return, so a following read sees the whole text.
// The folder must already exist, as a stream does not create it.
void write(const stdfs::path& p, std::string_view text) {
  std::ofstream out(p);
  out << text;
}

TEST(BridgeSetupFiles, SettingsTurnConnectOnlyAndAreLeftAloneWhenTheyAlreadyAre) {
  fs::test::TempDir tmp;
  struct Case {
    std::string config, connect;
    bool changed;
    std::string mode;
  };
  // Missing files are created with mode "direct". Mode "both" already fits and is kept, while
  // "cloud" is replaced. The string "yes" does not count as true, so that row is a change even
  // though its mode is right.
  const Case cases[] = {
      {"", "", true, "direct"},
      {R"({"connect_only":true,"x":1})", R"({"mode":"both"})", false, "both"},
      {R"({"connect_only":true})", R"({"mode":"cloud"})", true, "direct"},
      {R"({"connect_only":"yes"})", R"({"mode":"direct"})", true, "direct"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A numbered folder for each row (0/J8, 1/J8 and so on) keeps one row's files from being found
    // by the next.
    stdfs::path dir = tmp.path() / std::to_string(n++) / "J8";
    stdfs::create_directories(dir);
    if (!c.config.empty()) write(dir / "config.json", c.config);
    if (!c.connect.empty()) write(dir / "connect.json", c.connect);
    EXPECT_EQ(prepare_connect_only_settings(dir), c.changed) << c.config << c.connect;
    json::value config = json::parse(read(dir / "config.json"));
    EXPECT_EQ(config.at("connect_only"), true);
    EXPECT_EQ(json::parse(read(dir / "connect.json")).at("mode"), json::value(c.mode));
    // Compares the raw text, not the parsed value, so a rewrite with the same meaning but other
    // spacing or key order would show. Only the unchanged row contains "x".
    if (c.config.find("\"x\"") != std::string::npos) EXPECT_EQ(read(dir / "config.json"), c.config) << "untouched";
  }
  // A missing folder is made with its parents.
  EXPECT_TRUE(prepare_connect_only_settings(tmp.path() / "new" / "J8"));
}

TEST(BridgeSetupFiles, ALinkedFolderOrAFileThatIsNotAnObjectIsRefusedAndNothingIsWritten) {
  fs::test::TempDir tmp;
  stdfs::create_directories(tmp.path() / "elsewhere");
  // The link leads to a real, writable folder, so only the check for links can stop the write.
  stdfs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "J8");
  try {
    prepare_connect_only_settings(tmp.path() / "J8");
    ADD_FAILURE() << "a linked folder was written";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), (tmp.path() / "J8").string() + ": is a link or not a folder; J8 Remote will not write there");
  }
  // Looks in the link's target, where a write through the link would have landed.
  EXPECT_FALSE(stdfs::exists(tmp.path() / "elsewhere" / "config.json"));

  stdfs::create_directories(tmp.path() / "d");
  // Valid JSON, but an array, so it is the shape that is refused and not the syntax. The file must
  // keep its text.
  write(tmp.path() / "d" / "config.json", "[1]");
  EXPECT_THROW(prepare_connect_only_settings(tmp.path() / "d"), std::exception);
  EXPECT_EQ(read(tmp.path() / "d" / "config.json"), "[1]");
  EXPECT_FALSE(stdfs::exists(tmp.path() / "d" / "connect.json")) << "nothing after the first failure";
}

TEST(BridgeSetupFiles, ThePlainProgramAmongTheResourcesWins) {
  fs::test::TempDir tmp;
  // Neither a missing resource folder nor one without j8-setup is an error; both simply give no
  // path.
  EXPECT_FALSE(resource_cli_path(std::nullopt));
  EXPECT_FALSE(resource_cli_path(tmp.path()));
  stdfs::create_directories(tmp.path() / "j8-setup");
  write(tmp.path() / "j8-setup" / "j8.gz", "x");
  EXPECT_TRUE(resource_cli_path(tmp.path())->compressed);
  // Both forms now exist side by side; the plain one is chosen and is no longer marked as
  // compressed.
  write(tmp.path() / "j8-setup" / "j8", "x");
  auto both = resource_cli_path(tmp.path());
  EXPECT_EQ(both->path, tmp.path() / "j8-setup" / "j8");
  EXPECT_FALSE(both->compressed);
  std::vector<SetupStep> report;
  record_step(report, "Settings", true, "connect-only");
  // A failed step is added like a successful one, after those before it, so the report keeps the
  // order of the calls.
  record_step(report, "Start", false, "j8d did not start");
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[1].label, "Start");
  EXPECT_FALSE(report[1].ok);
}

}  // namespace
}  // namespace j8::app::bridge
