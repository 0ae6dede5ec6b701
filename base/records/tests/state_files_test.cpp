#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/fs/state_file.hpp"
#include "base/records/file_identity.hpp"
#include "base/records/member_match.hpp"
#include "base/records/roster_pins.hpp"
#include "base/records/state_files.hpp"
#include "base/records/tests/helpers.hpp"

namespace j8::records {
namespace {

using testing::outcome;
using testing::run_filter;

struct Case {
  std::string_view in;
  std::string out;
};

TEST(FileIdentity, ReadTable) {
  const std::string one = R"({"dev":1,"ino":2,"size":3,"mtime_ns":-1})";
  const Case cases[] = {
      {one, one},
      {"[1,2,3,-1]", one},
      {R"({"mtime_ns":-1,"size":3,"ino":2,"dev":1,"extra":{"a":[]}})", one},
      {R"({"dev":1,"ino":2,"size":3})", "error: missing field `mtime_ns`"},
      {R"({"ino":2})", "error: missing field `dev`"},
      {"[1,2,3]", "error: invalid length 3, expected struct FileIdentity with 4 elements"},
      {"[1,2,3,4,5]", "error: trailing characters"},
      {R"({"dev":1,"ino":2,"size":3,"mtime_ns":170141183460469231731687303715884105727})",
       R"({"dev":1,"ino":2,"size":3,"mtime_ns":170141183460469231731687303715884105727})"},
      {R"({"dev":1,"ino":2,"size":3,"mtime_ns":-170141183460469231731687303715884105728})",
       R"({"dev":1,"ino":2,"size":3,"mtime_ns":-170141183460469231731687303715884105728})"},
      {R"({"dev":1,"ino":2,"size":3,"mtime_ns":170141183460469231731687303715884105728})", "error: number out of range"},
      {R"({"dev":1,"ino":2,"size":3,"mtime_ns":01})", "error: invalid number"},
      {R"({"dev":1,"ino":2,"size":-1,"mtime_ns":0})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"dev":1,"ino":2,"size":3.0,"mtime_ns":0})", "error: invalid type: floating point `3.0`, expected u64"},
      {R"({"dev":"1","ino":2,"size":3,"mtime_ns":0})", "error: invalid type: string \"1\", expected u64"},
      {R"({"dev":1,"dev":1})", "error: duplicate field `dev`"},
      {R"("x")", "error: invalid type: string \"x\", expected struct FileIdentity"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<FileIdentity>(c.in), c.out) << c.in;
}

TEST(FileIdentity, FromTheFileSystem) {
  const std::string path = ::testing::TempDir() + "/records_identity_" + std::to_string(::getpid());
  std::ofstream(path) << "hello";
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  FileIdentity id = file_identity(path);
  EXPECT_EQ(id.dev, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(id.ino, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(id.size, 5u);
  EXPECT_TRUE(id.mtime_ns == static_cast<__int128>(1700000000123456789LL));
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(file_identity(fd), id);
  ::close(fd);
  ::unlink(path.c_str());
  EXPECT_THROW(file_identity(path), std::system_error);
}

TEST(Pins, ReadTable) {
  const Case cases[] = {
      {R"({"x_seq":{},"revoked":[]})", R"({"x_seq":{},"revoked":[]})"},
      {R"({"x_seq":{"d1":3,"d1":5},"revoked":["r","r"]})", R"({"x_seq":{"d1":5},"revoked":["r"]})"},
      {R"([{"d1":1},["r"]])", R"({"x_seq":{"d1":1},"revoked":["r"]})"},
      {R"({"revoked":[]})", "error: missing field `x_seq`"},
      {R"({"x_seq":{}})", "error: missing field `revoked`"},
      {R"({"x_seq":{"d":4294967296},"revoked":[]})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"x_seq":{"d":1.5},"revoked":[]})", "error: invalid type: floating point `1.5`, expected u32"},
      {R"({"x_seq":[],"revoked":[]})", "error: invalid type: sequence, expected a map"},
      {R"({"x_seq":{},"revoked":{}})", "error: invalid type: map, expected a sequence"},
      {R"({"x_seq":{},"revoked":[1]})", "error: invalid type: integer `1`, expected a string"},
      {R"([{}])", "error: invalid length 1, expected struct Pins with 2 elements"},
      {R"([{},[],1])", "error: trailing characters"},
      {R"({"x_seq":{},"x_seq":{}})", "error: duplicate field `x_seq`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Pins>(c.in), c.out) << c.in;
}

State sample_state() {
  State s;
  s.server = "https://home.example:8443";
  s.name = "desk";
  s.ed_secret = "ZWQ=";
  s.x_secret = "eA==";
  s.x_seq = 4;
  s.pins.x_seq = {{"dev-b", 2}, {"dev-a", 7}};
  s.pins.revoked = {"dev-z"};
  return s;
}

TEST(StateFiles, StateForms) {
  State s = sample_state();
  EXPECT_EQ(json::to_json_pretty(s),
            "{\n"
            "  \"server\": \"https://home.example:8443\",\n"
            "  \"name\": \"desk\",\n"
            "  \"ed_secret\": \"ZWQ=\",\n"
            "  \"x_secret\": \"eA==\",\n"
            "  \"x_seq\": 4,\n"
            "  \"session\": null,\n"
            "  \"root\": null,\n"
            "  \"pins\": {\n"
            "    \"x_seq\": {\n"
            "      \"dev-a\": 7,\n"
            "      \"dev-b\": 2\n"
            "    },\n"
            "    \"revoked\": [\n"
            "      \"dev-z\"\n"
            "    ]\n"
            "  },\n"
            "  \"pairing\": null\n"
            "}");
  s.session = Session{"acct", "at", 1714564800, "rt", -1, "approved", std::nullopt};
  s.vault = VaultRef{"cloud", "v1", std::nullopt};
  s.owner_approver = "K";
  s.pins = {};
  const std::string text = json::to_json(s);
  EXPECT_NE(text.find(R"("session":{"account_id":"acct","access_token":"at","access_exp":1714564800,"refresh_token":"rt","refresh_exp":-1,"device_status":"approved","root":null})"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("pins":{"x_seq":{},"revoked":[]},"pairing":null,"vault":{"kind":"cloud","id":"v1"},"owner_approver":"K"})"))
      << text;
  EXPECT_EQ(json::from_json<State>(text), s);
  // No pins member: empty pins. Pins without revoked: refused.
  const std::string no_pins = R"({"server":"s","name":"n","ed_secret":"e","x_secret":"x","x_seq":1,"session":null,"root":null,"pairing":null,"unknown":[1]})";
  EXPECT_EQ(json::from_json<State>(no_pins).pins, Pins{});
  const std::string half = R"({"server":"s","name":"n","ed_secret":"e","x_secret":"x","x_seq":1,"pins":{"x_seq":{}},"pairing":null})";
  EXPECT_EQ(outcome<State>(half), "error: missing field `revoked`");
  EXPECT_EQ(member_index<State>("owner_approver"), 11u);
  EXPECT_EQ(member_index<State>("Owner_approver"), std::nullopt);
  EXPECT_EQ(member_index<Session>("root"), 6u);
}

TEST(StateFiles, OtherRecords) {
  EXPECT_EQ(json::to_json_pretty(VaultRef{"k", "i", std::nullopt}), "{\n  \"kind\": \"k\",\n  \"id\": \"i\"\n}");
  StoredInvite inv{"i1", "th", "sec", "j8j3.abc", 1714564800, std::nullopt};
  EXPECT_EQ(json::to_json(inv),
            R"({"id":"i1","token_hash":"th","secret":"sec","join_code":"j8j3.abc","expires_at":1714564800,"hint":null})");
  EXPECT_EQ(json::from_value<std::vector<StoredInvite>>(boost::json::parse("[" + json::to_json(inv) + "]"))[0], inv);
  EXPECT_EQ(json::to_json_pretty(Seen{"1.2.3", "2024-05-01"}),
            "{\n  \"version\": \"1.2.3\",\n  \"published\": \"2024-05-01\"\n}");
  EXPECT_EQ(json::to_json(Note{"t", "m"}), R"({"at":"t","message":"m"})");
  EXPECT_EQ(match_member_name(kConnectConfigMembers, "mode"), 3u);
  EXPECT_EQ(match_member_name(kConnectConfigMembers, "modes"), std::nullopt);
  EXPECT_EQ(match_member_name(kConnectConfigMembers, "mod"), std::nullopt);
  EXPECT_EQ(match_member_name(kInputParamsMembers, "to_x"), 4u);
  EXPECT_EQ(match_member_name(kInputParamsMembers, "To_x"), std::nullopt);
  EXPECT_EQ(match_member_name(kTransferParamsMembers, "j8_path"), 6u);
}

// The state files read by independent JSON readers, and their output read back.
TEST(StateFiles, RoundTripThroughJqAndPython) {
  State s = sample_state();
  s.session = Session{"acct", "tok\"en\n", 1, "r", 2, "approved", "root-hash"};
  s.auth_kind = "passkey";
  s.name = "bureau \u00e9t\u00e9 / desk";
  const std::string path = ::testing::TempDir() + "/records_state_" + std::to_string(::getpid()) + ".json";
  fs::write_state_file(path, json::to_json_pretty(s));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string jq = run_filter("jq -c .", json::to_json_pretty(s));
  EXPECT_EQ(jq, json::to_json(s) + "\n");
  EXPECT_EQ(json::from_json<State>(jq), s);

  const std::string py = run_filter(
      "/usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); "
      "assert d[\"pins\"][\"x_seq\"][\"dev-a\"]==7 and d[\"session\"][\"access_token\"]==\"tok\\\"en\\n\"; "
      "print(json.dumps(d, indent=2, ensure_ascii=False))'",
      json::to_json_pretty(s));
  EXPECT_EQ(json::from_json<State>(py), s);
  EXPECT_EQ(py, json::to_json_pretty(s) + "\n");

  std::vector<StoredInvite> invites{{"a", "b", "c", "d", -5, "hint"}, {"e", "f", "g", "h", 9, std::nullopt}};
  const std::string py_invites = run_filter(
      "/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin), separators=(\",\",\":\")))'",
      json::to_json_pretty(invites));
  EXPECT_EQ(py_invites, json::to_json(invites) + "\n");
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace j8::records
