// Settings, progress, retry classifiers, resume records and the plan pieces
// of the copy engine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs/state_file.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "j8/copy/chunks.hpp"
#include "j8/copy/driver.hpp"
#include "j8/copy/errors.hpp"
#include "j8/copy/folder.hpp"
#include "j8/copy/progress.hpp"
#include "j8/copy/transfer.hpp"

namespace j8::copy {
namespace {

namespace stdfs = std::filesystem;

// Sets or unsets one environment variable for a scope and puts the earlier state back at its end.
// The name is kept as a pointer, so it must outlive the object, as string literals do. The
// environment belongs to the whole process, so no other thread should use it meanwhile.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    // Copied into a string, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    // A variable that was absent before is removed again, not left set to an empty text.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Tuning, EnvironmentValues) {
  // Numbers are clamped to 1 through 32, so 0 gives 1 and 64 gives 32. Text that does not parse, a
  // leading space or a minus sign included, gives the default of 6, as does an unset variable; a
  // plus sign is accepted.
  struct Case {
    const char* value;
    std::size_t streams;
  } streams[] = {{"0", 1}, {"64", 32}, {" 8", 6}, {"-1", 6}, {"eight", 6}, {"", 6}, {"+8", 8}, {nullptr, 6}};
  for (const auto& c : streams) {
    Env e("J8_STREAMS", c.value);
    EXPECT_EQ(transfer_tuning_from_env().streams, c.streams) << (c.value ? c.value : "unset");
  }
  // One unit is 1048576 bytes. 0 gives the smallest chunk, 262144, and 1000 is cut to 16 units,
  // 16777216. A fraction, or a number too large for 64 bits, counts as unreadable and gives the
  // default of 4 units, not the maximum.
  struct Chunk {
    const char* value;
    std::uint64_t bytes;
  } chunks[] = {{"0", 262144}, {"1", 1048576}, {"16", 16777216}, {"1000", 16777216}, {"2.5", 4194304},
                {"99999999999999999999", 4194304}};
  for (const auto& c : chunks) {
    Env e("J8_CHUNK_MB", c.value);
    EXPECT_EQ(transfer_tuning_from_env().chunk_size, c.bytes) << c.value;
  }
  for (const char* off : {"OFF", "Off", "0"}) {
    Env e("J8_COMPRESS", off);
    EXPECT_FALSE(transfer_tuning_from_env().compress) << off;
  }
  // Only `off` in any case and a lone `0` switch compression off; `00` and other words for no
  // leave it on.
  for (const char* on : {"false", "no", "00", ""}) {
    Env e("J8_COMPRESS", on);
    EXPECT_TRUE(transfer_tuning_from_env().compress) << on;
  }
  // Multiplying this value by 1048576 would overflow 64 bits, so the conversion must end at the
  // limit and not wrap to a small size.
  EXPECT_EQ(chunk_bytes_of_mb(~0ull), kMaxChunk);
}

// Keeps each snapshot it is handed, so the length of `seen` counts the draws that got through the
// time limit.
struct Recorder : ProgressSink {
  std::vector<ProgressSnapshot> seen;
  void draw(const ProgressSnapshot& s) override { seen.push_back(s); }
};

TEST(Tuning, ProgressDrawsAtMostEvery100Ms) {
  auto sink = std::make_shared<Recorder>();
  auto p = Progress::create(sink);
  p->total_bytes = 10;
  p->draw(false);  // the first draw is never held back
  // Held back, because it follows the first draw within 100 ms; passing true below skips that
  // limit.
  p->draw(false);
  EXPECT_EQ(sink->seen.size(), 1u);
  p->draw(true);
  EXPECT_EQ(sink->seen.size(), 2u);
  p->set_message("x");
  // Changing the message does not draw by itself.
  EXPECT_EQ(sink->seen.size(), 2u);
  Progress::create(nullptr)->draw(true);  // no sink: nothing to build
}

// A snapshot right after the start divides by at least a millisecond: the
// rate stays finite and at most the bytes a millisecond would give.
TEST(Tuning, ProgressRateRightAfterTheStart) {
  auto p = Progress::create(nullptr);
  p->done_bytes = 5000;
  p->set_message("a.bin");
  auto s = p->snapshot();
  EXPECT_TRUE(std::isfinite(s.rate));
  EXPECT_GT(s.rate, 0.0);
  // 5000 bytes over the minimum of one millisecond make 5,000,000 bytes a second; more elapsed
  // time only lowers the rate.
  EXPECT_LE(s.rate, 5'000'000.0);
  EXPECT_EQ(s.name, "a.bin");
  EXPECT_EQ(s.bytes_done, 5000u);
}

TEST(Tuning, ProgressText) {
  // Megabytes are decimal, so 52428800 bytes print as 52.4, and the same amount left at 10485760 a
  // second takes 5 s. A total of 0 reads as 100% with no eta. 900 bytes at 10 a second take 90 s,
  // printed as 1m30s. The file count shows for 3 files but not for 1.
  struct Case {
    ProgressSnapshot p;
    const char* want;
  } cases[] = {
      {{"a.iso", 52428800, 104857600, 0, 1, 10485760}, " 50.0%  52.4 / 104.9 MB  10.5 MB/s  eta 5s  a.iso"},
      {{"", 0, 0, 0, 0, 0}, "100.0%  0.0 / 0.0 MB  0.0 MB/s"},
      {{"", 0, 900, 1, 3, 10}, "  0.0%  0.0 / 0.0 MB  0.0 MB/s  eta 1m30s  files 1/3"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_text(c.p), c.want);
}

TEST(Classify, RetryRules) {
  auto api = [](unsigned status, std::string code, std::string message, std::string body = "") {
    return client::ApiFailure("box", std::move(code), std::move(message),
                              body.empty() ? std::nullopt : std::optional(boost::json::parse(body)), status);
  };
  auto busy = api(429, "busy", "later");
  auto five = api(503, "unavailable", "down");
  auto forbidden = api(403, "forbidden", "no");
  // Shares its status and code with `endpoint` below, so only the message tells an expired session
  // from a route the daemon lacks.
  auto session = api(404, "not_found",
                     "no such upload session (it may have expired or the daemon restarted); start the upload again to resume");
  auto endpoint = api(404, "not_found", "no such endpoint");
  // The flag has to be true, not merely present: the next answer differs only in that value and is
  // no integrity failure.
  auto flagged = api(400, "bad_request", "integrity check failed", R"({"integrity_failed":true})");
  auto unflagged = api(400, "bad_request", "integrity check failed", R"({"integrity_failed":false})");
  EXPECT_TRUE(worth_another_attempt(busy));
  EXPECT_TRUE(worth_another_attempt(five));
  EXPECT_FALSE(worth_another_attempt(forbidden));
  EXPECT_FALSE(worth_another_attempt(Integrity("x")));
  EXPECT_STREQ(Integrity("x").what(), "integrity check failed: x");
  EXPECT_FALSE(worth_another_attempt(SourceChanged()));
  EXPECT_TRUE(worth_another_attempt(j8::Error("request to box failed: connection reset")));
  EXPECT_TRUE(is_missing_upload_session(session));
  EXPECT_FALSE(is_missing_endpoint(session));
  EXPECT_TRUE(is_missing_endpoint(endpoint));
  EXPECT_TRUE(is_integrity_failure(flagged));
  EXPECT_FALSE(is_integrity_failure(unflagged));
  EXPECT_FALSE(is_integrity_failure(j8::Error("connection")));
  // The command line's rule: daemon answers never; texts by their words.
  EXPECT_FALSE(is_retryable_transfer_error(five));
  EXPECT_TRUE(is_retryable_transfer_error(j8::Error("connection reset by peer")));
  // The integrity wording outweighs the word `connection`, which alone would allow a retry.
  EXPECT_FALSE(is_retryable_transfer_error(j8::Error("integrity check failed: connection")));
  EXPECT_FALSE(is_retryable_transfer_error(j8::Error("no such file")));
  // Found through added context too.
  try {
    try {
      throw busy;
    } catch (...) {
      throw_with_context("copying");
    }
  } catch (const std::exception& e) {
    EXPECT_TRUE(worth_another_attempt(e));
    EXPECT_FALSE(is_retryable_transfer_error(e));
  }
  EXPECT_EQ(attempt_backoff(2).count(), 2);
  EXPECT_EQ(attempt_backoff(4).count(), 8);
  // Attempts 2 and 4 give 2 and 8; another doubling would make 16, so 15 shows the cap.
  EXPECT_EQ(attempt_backoff(5).count(), 15);
}

TEST(Plan, ChunksBatchesAndTiming) {
  // Ranges are half-open. {2, 9} is cut off at the 3 chunks that exist, and the repeated {0, 1}
  // changes nothing.
  auto m = chunk_map(3, {{0, 1}, {2, 9}, {0, 1}});
  EXPECT_EQ(m, (DoneMap{1, 0, 1}));
  EXPECT_EQ(count_done(m), 2u);
  // Ten bytes in chunks of 4 leave 2 for the last one, so chunks 0 and 2 hold 4 + 2 bytes.
  EXPECT_EQ(done_bytes(m, 10, 4), 4u + 2u);
  EXPECT_EQ(done_ranges(DoneMap{1, 1, 0, 1}), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {3, 4}}));
  EXPECT_EQ(chunk_count(0, 4), 0u);
  EXPECT_EQ(chunk_count(9, 4), 3u);

  // Size is no issue at one byte each, so it is the limit of 2000 files that pushes the last one
  // into a second batch.
  std::vector<SmallFile> ones(2001, SmallFile{"f", 1});
  auto b = batch_small_files(ones);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].size(), 2000u);
  // Together these are 9 MiB, too much for one batch. The next line has a single file of 12 MiB,
  // which still gets a batch of its own.
  EXPECT_EQ(batch_small_files({{"a", 5 << 20}, {"b", 4 << 20}}).size(), 2u);
  EXPECT_EQ(batch_small_files({{"a", 12 << 20}}).size(), 1u);
  EXPECT_TRUE(batch_small_files({}).empty());

  TreeEntry a{"x", "file", 5, 10'000'000'000, 0644, {}};
  TreeEntry d = a;
  // Modification times may differ by less than two seconds. One more nanosecond makes exactly
  // 2,000,000,000, which counts as changed.
  d.modified_ns += 1'999'999'999;
  EXPECT_TRUE(looks_unchanged(a, &d));
  d.modified_ns += 1;
  EXPECT_FALSE(looks_unchanged(a, &d));
  d = a;
  d.size = 6;
  EXPECT_FALSE(looks_unchanged(a, &d));
  d = a;
  d.kind = "dir";
  EXPECT_FALSE(looks_unchanged(a, &d));

  // Each source path finds the destination's entry of that path (its last
  // one when named twice), whether the listings come sorted or not.
  auto entry = [](std::string path, std::uint64_t size) { return TreeEntry{std::move(path), "file", size, 0, 0644, {}}; };
  // Each destination entry within a case has its own size, so the size tells which entry was
  // matched.
  struct MatchCase {
    std::vector<TreeEntry> src, dst;
    std::vector<std::optional<std::uint64_t>> sizes;  // of the match, per source entry
  };
  // In byte order `a-b` comes before `a/b`, since the hyphen sorts below the slash; a merge over
  // sorted listings has to use that same order to find the 11.
  const MatchCase matches[] = {
      {{entry("a", 1), entry("a-b", 1), entry("a/b", 1), entry("c", 1)},
       {entry("a", 10), entry("a/b", 11), entry("b", 12)},
       {10, std::nullopt, 11, std::nullopt}},
      {{entry("a", 1), entry("b", 1)}, {entry("a", 10), entry("a", 20), entry("b", 30)}, {20, 30}},
      {{entry("b", 1), entry("a", 1)}, {entry("a", 10), entry("b", 20)}, {20, 10}},
      {{entry("a", 1), entry("b", 1)}, {entry("b", 20), entry("a", 10), entry("a", 11)}, {11, 20}},
      {{entry("a", 1)}, {}, {std::nullopt}},
      {{}, {entry("a", 1)}, {}},
  };
  for (const auto& c : matches) {
    auto got = match_by_path(c.src, c.dst);
    // Has to be an ASSERT, because the loop indexes `sizes` by the length of `got`.
    ASSERT_EQ(got.size(), c.sizes.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(c.src[i].path);
      EXPECT_EQ(got[i] ? std::optional<std::uint64_t>(got[i]->size) : std::nullopt, c.sizes[i]);
    }
  }

  boost::json::object r;
  // 40 MB in 2.004 s is about 19.96 MB/s, so both figures are expected rounded.
  add_timing(r, 2.004, 40'000'000, 6);
  EXPECT_EQ(r["seconds"].as_double(), 2.0);
  EXPECT_EQ(r["mb_per_s"].as_double(), 20.0);
  EXPECT_EQ(r["streams"].as_uint64(), 6u);
}

TEST(Plan, FileChunksAreReadWhole) {
  j8::fs::test::TempDir temp;
  const stdfs::path path = temp.path() / "ten";
  std::ofstream(path) << "0123456789";
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // With chunks of 4, index 2 starts at byte 8 and holds the last 2 bytes; index 3 would start at
  // 12, past the end, and is empty. A recorded size of 20 makes index 3 expect 4 bytes at 12,
  // which the 10-byte file cannot give, so that read throws.
  struct Case {
    std::uint64_t size, index;
    const char* want;  // none: the file ends first
  } cases[] = {
      {10, 0, "0123"}, {10, 2, "89"}, {10, 3, ""}, {10, UINT64_MAX, ""},  // the offset saturates
      {20, 3, nullptr},                                                   // the file shrank since its size was taken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    if (!c.want) {
      try {
        read_file_chunk(fd.get(), c.size, 4, c.index);
        ADD_FAILURE() << "read past the end";
      } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("failed to fill whole buffer"), std::string::npos) << e.what();
      }
      continue;
    }
    auto chunk = read_file_chunk(fd.get(), c.size, 4, c.index);
    EXPECT_EQ(std::string(chunk.begin(), chunk.end()), c.want);
  }
}

TEST(Resume, RecordIsWrittenWholeAndReadStrictly) {
  j8::fs::test::TempDir temp;
  const stdfs::path& dir = temp.path();
  // A known mode set beforehand lets the check after saving notice any change to the folder's
  // access.
  stdfs::permissions(dir, stdfs::perms(0755));
  auto files = ResumeFiles::beside(dir / "report.pdf");
  EXPECT_EQ(files.part.filename(), "report.pdf.j8part");
  EXPECT_EQ(files.record.filename(), "report.pdf.j8part.json");
  EXPECT_EQ(files.etag.filename(), "report.pdf.j8part.etag");

  // 10485760 bytes in chunks of 4194304 make two full chunks and a half one, hence the three
  // entries in the DoneMap below.
  device_records::PartState s;
  s.remote = "~/r.pdf";
  s.size = 10485760;
  s.etag = "\"e\"";
  s.chunk = 4194304;
  save_part_state(s, DoneMap{1, 0, 1}, files.record, -1);
  std::ifstream in(files.record);
  std::stringstream ss;
  ss << in.rdbuf();
  // Comparing the exact text fixes the key order, the escaped quotes of the tag, and `done` as
  // half-open ranges: chunks 0 and 2 become [0,1] and [2,3].
  EXPECT_EQ(ss.str(), R"({"v":1,"remote":"~/r.pdf","size":10485760,"etag":"\"e\"","chunk":4194304,"done":[[0,1],[2,3]]})");
  auto back = load_part_state(files.record);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->done, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {2, 3}}));
  // The user's folder keeps its own access; no temporary file is left.
  EXPECT_EQ(stdfs::status(dir).permissions() & stdfs::perms::all, stdfs::perms(0755));
  for (auto& e : stdfs::directory_iterator(dir)) EXPECT_EQ(e.path().filename().string().rfind(".j8tmp-", 0), std::string::npos);

  // Another version, a missing `done`, cut-off JSON and an empty file each give no record rather
  // than an exception.
  for (std::string bad : {R"({"v":2,"remote":"r","size":1,"etag":"e","chunk":1,"done":[]})",
                          R"({"v":1,"remote":"r","size":1,"etag":"e","chunk":1})", "{", ""}) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // it is loaded.
    std::ofstream(files.record) << bad;
    EXPECT_FALSE(load_part_state(files.record)) << bad;
  }
}

TEST(Paths, LocalPathRules) {
  // Fixes what `~` expands to, whoever runs the test.
  Env home("HOME", "/home/someone");
  EXPECT_EQ(resolve_local_path("~"), stdfs::path("/home/someone"));
  // The extra slash has to be dropped: joining an absolute `/docs` to the home path with
  // std::filesystem would replace the home path.
  EXPECT_EQ(resolve_local_path("~//docs"), stdfs::path("/home/someone/docs"));
  EXPECT_EQ(resolve_local_path("/abs/x"), stdfs::path("/abs/x"));
  // Returns the message of the refusal, or an empty text when the path was accepted, which then
  // fails the comparison.
  auto fails = [](std::string_view t) {
    try {
      resolve_local_path(t);
      return std::string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(fails("rel/x"), "local path must be absolute or start with ~/ (got rel/x)");
  // The explicit length of 5 keeps the NUL and the `b` after it; without it the string would stop
  // at `~/a`.
  EXPECT_EQ(fails(std::string("~/a\0b", 5)), "invalid local path");
  EXPECT_EQ(normalize_lexically("/a/./b/../c"), stdfs::path("/a/c"));
  EXPECT_TRUE(wants_contents(client::LocalPath{"photos/"}));
  EXPECT_FALSE(wants_contents(client::LocalPath{"photos"}));
  EXPECT_TRUE(wants_contents(client::DevicePath{"mac", "~/photos/"}));
  // The slash of the root is the path itself, not a trailing mark asking for the contents.
  EXPECT_FALSE(wants_contents(client::DevicePath{"mac", "/"}));

  client::DaemonClient c;
  // Joining gives exactly one slash, whether or not the folder already ends in one.
  EXPECT_EQ(format_location(join_endpoint(DeviceEnd{"mac", c, "~/in/"}, "a.txt")), "mac:~/in/a.txt");
  EXPECT_EQ(format_location(join_endpoint(DeviceEnd{"mac", c, "~/in"}, "a.txt")), "mac:~/in/a.txt");
  EXPECT_EQ(format_location(join_endpoint(LocalEnd{"/x"}, "a/b")), "/x/a/b");
}

}  // namespace
}  // namespace j8::copy
