/*
 * Checks how a capture store records, lists, trims and serves captures, each a media file beside
 * an "<id>.json" metadata file, using real files in a temporary folder. A test puts a media file
 * in place, hands its path and a partly filled record to the store, then looks at both the
 * returned record and the folder. The metadata writer is passed into the store, so a test can swap
 * in one that fails. Records are also planted by writing metadata files directly, which gives the
 * store contents that it would refuse to write itself.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/fs/state_file.hpp"
#include "base/records/capture_meta.hpp"

namespace j8::records {
namespace {

namespace fs = std::filesystem;

// The folder name carries the process id, so test processes running at the same time do not share
// it. Within one process the tests do share the path, which is why SetUp empties it before
// creating it again.
class CaptureStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("records_captures_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A media file of `size` bytes (sparse, so large sizes cost nothing).
  fs::path media(const std::string& name, std::uint64_t size) {
    fs::path p = dir_ / name;
    // resize_file needs an existing file, so an empty one is created and closed first.
    std::ofstream(p).close();
    fs::resize_file(p, size);
    return p;
  }
  // Leaves bytes and file unset, because write_capture_meta fills them from the media. Tests that
  // write metadata files by hand must set those members themselves.
  static CaptureMeta meta(const std::string& id) {
    CaptureMeta m;
    m.id = id;
    m.kind = "screenshot";
    m.created_at = "2024-05-01T12:00:00Z";
    m.mime = "image/png";
    m.caller = "local";
    return m;
  }
  CaptureStore store() { return CaptureStore(dir_, j8::fs::write_state_file); }
  // Records capture `id` with a media file of `size` bytes.
  CaptureMeta record(CaptureStore& s, const std::string& id, std::uint64_t size) {
    // The media argument creates the file before the call begins, so the store finds it there and
    // can take its size and name.
    return s.write_capture_meta(meta(id), media(id + ".png", size));
  }

  fs::path dir_;
};

// Two text forms exist: the plain JSON leaves out the file name, while the metadata file's text is
// indented and adds "file" as its last member. Unset members are written as null in both. Reading
// the second form back must give an equal record, so the file name survives only through that
// form.
TEST(CaptureMeta, Forms) {
  CaptureMeta m;
  m.id = "20240501T120000Z-ab";
  m.kind = "recording";
  m.created_at = "2024-05-01T12:00:00Z";
  m.mime = "video/mp4";
  m.bytes = 1234;
  m.width = 1920;
  m.seconds = 5;
  m.caller = "laptop";
  m.file = "20240501T120000Z-ab.mp4";
  EXPECT_EQ(json::to_json(m),
            R"({"id":"20240501T120000Z-ab","kind":"recording","created_at":"2024-05-01T12:00:00Z","mime":"video/mp4","bytes":1234,"width":1920,"height":null,"display":null,"window":null,"seconds":5,"caller":"laptop","note":null})");
  const std::string file = capture_meta_file_text(m);
  EXPECT_TRUE(file.ends_with("  \"note\": null,\n  \"file\": \"20240501T120000Z-ab.mp4\"\n}")) << file;
  EXPECT_EQ(json::from_json<CaptureMeta>(file), m);
}

TEST_F(CaptureStoreTest, RecordsAndFillsFromTheMedia) {
  auto s = store();
  CaptureMeta m = record(s, "0001", 42);
  EXPECT_EQ(m.bytes, 42u);
  EXPECT_EQ(m.file, "0001.png");
  struct stat st {};
  // The metadata must be readable and writable by its owner alone, so the permission bits are
  // compared exactly.
  ASSERT_EQ(::stat((dir_ / "0001.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto list = list_captures(dir_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], m);
}

TEST_F(CaptureStoreTest, MissingMediaFailsAndWritesNothing) {
  auto s = store();
  try {
    s.write_capture_meta(meta("0002"), dir_ / "absent.png");
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_FALSE(fs::exists(dir_ / "0002.json"));
}

TEST_F(CaptureStoreTest, FailedMetadataWriteKeepsTheMedia) {
  // This writer stands in for a full disk. Its exception must reach the caller unchanged, and the
  // media file, which was there before the call, must not be removed on the way out.
  CaptureStore s(dir_, [](const fs::path&, std::string_view) { throw j8::Error("disk full"); });
  fs::path m = media("0003.png", 1);
  try {
    s.write_capture_meta(meta("0003"), m);
    ADD_FAILURE();
  } catch (const j8::Error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_TRUE(fs::exists(m));
}

TEST_F(CaptureStoreTest, TrimsByCount) {
  auto s = store();
  std::vector<CaptureMeta> list;
  // Builds 501 records in memory, one more than the limit of 500. After the reversal "0500" is at
  // index 0 and "0000" at index 500, so the trim names index 500. With that last entry popped, 500
  // records fit and nothing is named.
  for (int i = 0; i < 501; ++i) {
    CaptureMeta m = meta(fmt::format("{:04}", i));
    m.bytes = 1;
    m.file = m.id + ".png";
    list.push_back(m);
  }
  std::reverse(list.begin(), list.end());  // newest first
  EXPECT_EQ(captures_to_trim(list), std::vector<std::size_t>{500});
  list.pop_back();
  EXPECT_TRUE(captures_to_trim(list).empty());
  // Through the store, with a smaller folder: the fourth capture over a limit of three removes the oldest.
  for (int i = 0; i < 3; ++i) record(s, fmt::format("{:04}", i), 1);
  // Ids 0003 to 0499 get metadata only, which is quicker than going through the store and brings
  // the folder to 3 + 497 = 500 records. Recording "0500" makes 501, so "0000" loses both its
  // files. The final count of 500 shows that a record is listed even when its media file is
  // absent.
  for (int i = 3; i < 500; ++i) {
    CaptureMeta m = meta(fmt::format("{:04}", i));
    m.file = m.id + ".png";
    j8::fs::write_state_file(dir_ / (m.id + ".json"), capture_meta_file_text(m));
  }
  record(s, "0500", 1);
  EXPECT_FALSE(fs::exists(dir_ / "0000.json"));
  EXPECT_FALSE(fs::exists(dir_ / "0000.png"));
  EXPECT_TRUE(fs::exists(dir_ / "0001.png"));
  EXPECT_EQ(list_captures(dir_).size(), 500u);
}

TEST_F(CaptureStoreTest, TrimsBySize) {
  // The division may leave a remainder, so the tenth capture takes kMaxCaptureBytes - 9 * each
  // rather than another equal share. The sum is then exactly the limit, which must still fit.
  const std::uint64_t each = kMaxCaptureBytes / 10;
  auto s = store();
  for (int i = 0; i < 9; ++i) record(s, fmt::format("{:04}", i), each);
  record(s, "0009", kMaxCaptureBytes - 9 * each);  // exactly the limit
  EXPECT_EQ(list_captures(dir_).size(), 10u);
  record(s, "0010", 1);  // one byte over: the oldest goes
  auto left = list_captures(dir_);
  ASSERT_EQ(left.size(), 10u);
  // The list runs from newest to oldest, so back() is the oldest capture left. Of the eleven,
  // "0000" went and "0001" to "0010" remain.
  EXPECT_EQ(left.back().id, "0001");
  EXPECT_FALSE(fs::exists(dir_ / "0000.png"));
}

// A capture larger than the whole limit pushes out every older one but is itself kept, so a call
// that has just succeeded never returns a record whose files are already gone.
TEST_F(CaptureStoreTest, OversizedNewCaptureKeepsItself) {
  auto s = store();
  record(s, "0001", 10);
  record(s, "0002", 20);
  CaptureMeta big = record(s, "0003", kMaxCaptureBytes + 1);
  auto left = list_captures(dir_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], big);
  EXPECT_TRUE(fs::exists(dir_ / "0003.png"));
  EXPECT_FALSE(fs::exists(dir_ / "0001.png"));
}

TEST_F(CaptureStoreTest, ListingSkipsDamagedFilesAndTrimStaysInTheFolder) {
  std::ofstream(dir_ / "bad.json") << "{not json";
  std::ofstream(dir_ / "notes.txt") << "x";
  // Sits beside the test folder, not in it, so TearDown does not reach it and the test removes it
  // at its end.
  fs::path outside = dir_.parent_path() / ("records_outside_" + std::to_string(::getpid()));
  std::ofstream(outside) << "keep me";
  CaptureMeta evil = meta("0000");
  // Claiming the full limit means that the one byte recorded below puts the total over, which
  // forces this oldest record to be trimmed. Its metadata file goes, but the "../" in its file
  // name must not lead the removal to the outside file.
  evil.bytes = kMaxCaptureBytes;
  evil.file = "../" + outside.filename().string();
  j8::fs::write_state_file(dir_ / "0000.json", capture_meta_file_text(evil));
  auto s = store();
  record(s, "0001", 1);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(dir_ / "0000.json"));
  EXPECT_TRUE(fs::exists(dir_ / "bad.json"));
  fs::remove(outside);
}

// A metadata file whose id is not the plain name of that file is neither
// counted nor removed, and never points the removal of `<id>.json` outside
// the folder or at another capture.
TEST_F(CaptureStoreTest, TrimTakesOnlyIdsThatNameTheirOwnFile) {
  const std::string victim = "records_victim_" + std::to_string(::getpid());
  fs::path outside = dir_.parent_path() / (victim + ".json");
  std::ofstream(outside) << "keep me";
  // The text is not JSON, so this file is never listed as a capture. Only the planted record in
  // y.json, whose id is "0005", could lead a removal to it.
  std::ofstream(dir_ / "0005.json") << "another capture's metadata";
  struct Case {
    std::string file, id;
  };
  // Adding ".json" to these ids gives paths to the outside file, to another capture's metadata,
  // and to the outside file again through a subfolder. The id "." does match its own file
  // "..json", yet it is still not a plain id. The empty id would give ".json".
  const Case cases[] = {{"x.json", "../" + victim}, {"y.json", "0005"}, {"z.json", "a/../../" + victim},
                        {"..json", "."}, {"w.json", ""}};
  for (const auto& c : cases) {
    CaptureMeta m = meta(c.id);
    // Each planted record claims the whole limit, so counting even one of them would change what
    // the trim removes.
    m.bytes = kMaxCaptureBytes;
    m.file = "none.png";
    j8::fs::write_state_file(dir_ / c.file, capture_meta_file_text(m));
  }
  auto s = store();
  record(s, "0001", 1);
  // One byte plus the full limit is one over, so "0001" is trimmed and "0002" stays as the only
  // listed capture.
  record(s, "0002", kMaxCaptureBytes);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(dir_ / "0005.json"));
  for (const auto& c : cases) EXPECT_TRUE(fs::exists(dir_ / c.file)) << c.file;
  auto left = list_captures(dir_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "0002");
  fs::remove(outside);

  // The same rule guards writing: an id that is not plain is refused before it can become part of
  // a path.
  for (std::string id : {"../up", "a/b", "", ".."}) {
    EXPECT_FALSE(is_plain_capture_id(id)) << id;
    EXPECT_THROW(s.write_capture_meta(meta(id), media("m.png", 1)), std::exception) << id;
  }
}

// A lookup serves only the media file the store itself names for a record:
// "<id>.<extension>", opened inside the folder, never through a link.
TEST_F(CaptureStoreTest, LookupServesOnlyTheRecordsOwnMediaFile) {
  auto s = store();
  record(s, "0001", 5);
  EXPECT_TRUE(s.get_capture("0001"));
  // The caller owns the returned descriptor and must close it.
  int fd = s.open_media(*s.get_capture("0001"));
  EXPECT_GE(fd, 0);
  ::close(fd);
  struct Case {
    std::string id, file;
  };
  // The names are empty, the parent folder, the folder itself, another capture's media, an
  // extension that does not fit image/png, and a path out of the folder. get_capture must find
  // nothing for them, and open_media must refuse even a record handed to it directly.
  const Case bad[] = {{"0002", ""}, {"0003", ".."}, {"0004", "."}, {"0005", "0001.png"}, {"0006", "0006.jpg"},
                      {"0007", "../0007.png"}};
  for (const auto& c : bad) {
    CaptureMeta m = meta(c.id);
    m.file = c.file;
    j8::fs::write_state_file(dir_ / (c.id + ".json"), capture_meta_file_text(m));
    EXPECT_FALSE(s.get_capture(c.id)) << c.file;
    EXPECT_THROW(s.open_media(m), std::system_error) << c.file;
  }
  // Not listed either where the file leaves the folder or is empty.
  auto listed = s.list(50, std::nullopt);
  for (const auto& m : listed) EXPECT_TRUE(m.file != "" && m.file.find('/') == std::string::npos) << m.id;
  for (std::string id : std::vector<std::string>{"", "0001.json", std::string(65, 'a'), "a b", "../0001"}) EXPECT_FALSE(s.get_capture(id)) << id;
  // A link in place of the media file is not followed.
  fs::remove(dir_ / "0001.png");
  // The link points at a file that exists, so a missing target cannot be what makes the open fail.
  // The lookup still returns the record, since only opening the media meets the link.
  fs::create_symlink(dir_ / "0001.json", dir_ / "0001.png");
  EXPECT_THROW(s.open_media(*s.get_capture("0001")), std::system_error);
}

TEST_F(CaptureStoreTest, StoresNewCapturesAndPrunesOrphans) {
  // With the folder gone, the store has to create it itself, and the mode check below expects
  // access for the owner only.
  fs::remove_all(dir_);
  auto s = store();
  CaptureMeta m = meta("");
  m.mime = "video/mp4";
  CaptureMeta stored = s.store_capture(m, "moov");
  // The id has the shape of "20000101T000000000-dead": 8 date digits, "T", 9 time digits, "-" and
  // 4 more characters, 23 in all.
  EXPECT_EQ(stored.id.size(), 23u) << stored.id;
  EXPECT_EQ(stored.id[8], 'T');
  EXPECT_EQ(stored.file, stored.id + ".mp4");
  EXPECT_EQ(stored.bytes, 4u);
  EXPECT_EQ(s.get_capture(stored.id), stored);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A media file named like a stored capture but with no metadata beside it counts as an orphan.
  // notes.txt has no metadata either, but its name is not a capture's, so pruning leaves it.
  std::ofstream(dir_ / "20000101T000000000-dead.mp4") << "cut off";
  std::ofstream(dir_ / "notes.txt") << "kept";
  s.prune_orphans();
  EXPECT_FALSE(fs::exists(dir_ / "20000101T000000000-dead.mp4"));
  EXPECT_TRUE(fs::exists(dir_ / stored.file));
  EXPECT_TRUE(fs::exists(dir_ / "notes.txt"));
  // Lower limits trim at their bounds.
  s.set_limits(2, kMaxCaptureBytes);
  // One capture is already stored, so these three make four, and the limit of two leaves the
  // newest two.
  for (int i = 0; i < 3; ++i) s.store_capture(meta(""), "png");
  EXPECT_EQ(s.list(50, std::nullopt).size(), 2u);
  // Each capture here has the kind "screenshot" from meta(), even the video/mp4 one, so the filter
  // on kind matches none.
  EXPECT_EQ(s.list(50, std::string("recording")).size(), 0u);
}

}  // namespace
}  // namespace j8::records
