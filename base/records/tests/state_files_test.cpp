#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/fs/state_file.hpp"
#include "base/records/capture_meta.hpp"
#include "base/records/file_identity.hpp"
#include "base/records/reply_rows.hpp"
#include "base/records/roster_pins.hpp"
#include "base/records/state_files.hpp"
#include "base/records/tests/helpers.hpp"

namespace j8::records {
namespace {

using testing::outcome;
using testing::run_filter;

struct ReadCase {
  std::string_view in;
  std::string out;
};

TEST(FileIdentity, ReadTable) {
  const std::string one = R"({"dev":1,"ino":2,"size":3,"mtime_ns":-1})";
  const ReadCase cases[] = {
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
      {R"({"dev":1,"ino":2,"size":3,"mtime_ns":170141183460469231731687303715884105728})",
       "error: number out of range"},
      {R"({"dev":1,"ino":2,"size":3,"mtime_ns":01})", "error: invalid number"},
      {R"({"dev":1,"ino":2,"size":3,"mtime_ns":1.5})", "error: expected `,` or `}`"},
      {R"({"dev":1,"ino":2,"size":3,"mtime_ns":1e3})", "error: expected `,` or `}`"},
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
  const ReadCase cases[] = {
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

TEST(StateFiles, OtherRecords) {
  EXPECT_EQ(json::to_json_pretty(Seen{"1.2.3", "2024-05-01"}),
            "{\n  \"version\": \"1.2.3\",\n  \"published\": \"2024-05-01\"\n}");
  EXPECT_EQ(json::to_json(Note{"t", "m"}), R"({"at":"t","message":"m"})");
}

// Indented files written here, read by independent JSON readers, and their
// output read back.
TEST(StateFiles, RoundTripThroughJqAndPython) {
  CaptureMeta m;
  m.id = "20240501T120000Z-\u00e9t\u00e9";
  m.kind = "screenshot";
  m.created_at = "2024-05-01T12:00:00Z";
  m.mime = "image/png";
  m.bytes = 18446744073709551615ull;
  m.width = 4294967295u;
  m.caller = "tab\there \"quoted\" / slash";
  m.note = "line\nbreak \u2028 \U0001F600";
  m.file = "a.png";
  const std::string text = capture_meta_file_text(m);
  const std::string path = ::testing::TempDir() + "/records_meta_" + std::to_string(::getpid()) + ".json";
  j8::fs::write_state_file(path, text);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::unlink(path.c_str());

  EXPECT_EQ(run_filter("jq -r .note", text), *m.note + "\n");
  // jq holds numbers as doubles: exact up to 2^53.
  CaptureMeta small = m;
  small.bytes = 3221225472;
  EXPECT_EQ(json::from_json<CaptureMeta>(run_filter("jq -c .", capture_meta_file_text(small))), small);
  const std::string py = run_filter(
      "/usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); "
      "assert d[\"bytes\"]==18446744073709551615 and list(d)[-1]==\"file\"; "
      "print(json.dumps(d, indent=2, ensure_ascii=False))'",
      text);
  EXPECT_EQ(py, text + "\n");

  Pins pins{{{"dev-b", 2}, {"dev-a", 4294967295u}}, {"dev-z", "dev-y"}};
  const std::string py_pins = run_filter(
      "/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin), indent=2))'",
      json::to_json_pretty(pins));
  EXPECT_EQ(py_pins, json::to_json_pretty(pins) + "\n");
  EXPECT_EQ(json::from_json<Pins>(run_filter("jq -c .", json::to_json_pretty(pins))), pins);

  PriceOverrides o{{"m", {3, 15, 0.3, std::nullopt}}};
  EXPECT_EQ(json::to_json(json::from_json<PriceOverrides>(run_filter("jq -c .", json::to_json_pretty(o)))),
            json::to_json(o));
  std::vector<Note> notes{{"2024-05-01T12:00:00Z", "refused: signature \"bad\""}};
  const std::string py_notes = run_filter(
      "/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin), separators=(\",\",\":\")))'",
      json::to_json_pretty(notes));
  EXPECT_EQ(py_notes, json::to_json(notes) + "\n");
}

}  // namespace
}  // namespace j8::records
