// Chunked uploads of the real `j8 daemon`, from where their senders stand:
// curl on this machine for the chunk, space and memory rules, and `j8 cp` on
// a laptop in a network namespace of its own (joined to this machine's by a
// veth pair) for the approvals a copy raises when the person is asked, with
// a scripted approver answering each prompt. Needs root and iproute2 for the
// namespaces and the tmpfs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/tailnet.hpp"
#include "tests/support/test_files.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using j8::e2e::CurlAnswer;
using j8::test_files::b3sum;
using j8::test_files::slurp;
using j8::test_files::write_random;

boost::json::object json_of(const CurlAnswer& a) {
  boost::system::error_code ec;
  auto v = boost::json::parse(a.body, ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object();
}
std::string text_of(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The names of the daemon's partial files in `folder`.
std::vector<std::string> partials(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".j8put-")) out.push_back(name);
  }
  return out;
}

// ---- this machine's own sender ----

class UploadsHere : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(home_ / "work");
    work_ = stdfs::canonical(home_ / "work");
    j8::e2e::write_script(home_ / "bin", "pkcheck", "exit 0");  // the person confirms the policy change
    start_daemon();
  }
  // The daemon with `env` beside the fixture's, files allowed to all.
  void start_daemon(const std::map<std::string, std::string>& env = {}) {
    daemon_.reset();
    port_ = j8::e2e::free_port();
    daemon_ = std::make_unique<j8::e2e::Daemon>(home_, std::to_string(port_));
    daemon_->env["HOME"] = home_.string();
    daemon_->env["PATH"] = (home_ / "bin").string() + ":/usr/bin:/bin";
    for (const auto& [k, v] : env) daemon_->env[k] = v;
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("listening on http://")) << daemon_->log();
    auto p = curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                   R"({"default":{"files":"allow","files_write":"allow"}})"},
                  "/v1/policy");
    ASSERT_EQ(p.status, 200) << p.body;
  }
  void TearDown() override {
    daemon_.reset();
    for (const auto& m : mounts_) j8::e2e::run({"umount", "-l", m.string()});
  }

  CurlAnswer curl(std::vector<std::string> args, const std::string& path) {
    std::vector<std::string> argv{"curl", "-s", "-m", "120", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    return j8::e2e::curl_answer(j8::e2e::run(argv, 150s).out);
  }
  CurlAnswer start(const stdfs::path& dest, std::uint64_t size, std::uint64_t chunk) {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                 R"({"path":")" + dest.string() + R"(","size":)" + std::to_string(size) + R"(,"chunk_size":)" +
                     std::to_string(chunk) + "}"},
                "/v1/files/upload");
  }
  CurlAnswer send(const std::string& id, std::uint64_t index, const stdfs::path& bytes) {
    return curl({"-X", "PUT", "--data-binary", "@" + bytes.string()},
                "/v1/files/upload/" + id + "/" + std::to_string(index));
  }
  CurlAnswer finish(const std::string& id, const std::string& digest, const std::string& word = "finish") {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                 R"({"blake3":")" + digest + R"("})"},
                "/v1/files/upload/" + id + "/" + word);
  }
  // A tmpfs of `mib` MiB at home/name, unmounted at the end.
  stdfs::path small_disk(const std::string& name, int mib) {
    stdfs::path at = home_ / name;
    stdfs::create_directories(at);
    auto r = j8::e2e::run({"mount", "-t", "tmpfs", "-o", "size=" + std::to_string(mib) + "m", "tmpfs", at.string()});
    EXPECT_TRUE(r.status.success()) << "mount: " << r.err;
    mounts_.push_back(at);
    return at;
  }

  j8::fs::test::TempDir temp_;
  const stdfs::path home_ = temp_.path();
  stdfs::path work_;
  std::uint16_t port_ = 0;
  std::unique_ptr<j8::e2e::Daemon> daemon_;
  std::vector<stdfs::path> mounts_;
};

// A chunk once stored is never written again, whatever a repeat carries: the
// file and its digest are the first bytes'. The finish route takes only
// "finish".
TEST_F(UploadsHere, AStoredChunkIsNeverWrittenAgain) {
  constexpr std::uint64_t kChunk = 262144;
  const std::uint64_t size = 3 * kChunk - 1000;
  write_random(home_ / "src.bin", size, 11);
  std::vector<stdfs::path> pieces;
  for (std::uint64_t i = 0; i < 3; ++i) {
    pieces.push_back(home_ / ("c" + std::to_string(i)));
    std::string all = slurp(home_ / "src.bin");
    std::ofstream(pieces.back(), std::ios::binary) << all.substr(i * kChunk, kChunk);
  }
  write_random(home_ / "other1", kChunk, 12);  // chunk 1's length, other bytes
  const stdfs::path dest = work_ / "dest.bin";
  const std::string digest = b3sum(home_ / "src.bin");

  auto started = start(dest, size, kChunk);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = text_of(json_of(started), "id");

  struct Step {
    std::string what;
    std::uint64_t index;
    stdfs::path bytes;
    int status;
    std::int64_t done;
  } steps[] = {
      {"first", 1, pieces[1], 200, 1},
      {"other bytes before the rest", 1, home_ / "other1", 200, 1},
      {"chunk 0", 0, pieces[0], 200, 2},
      {"chunk 2", 2, pieces[2], 200, 3},
      {"other bytes once all are stored", 1, home_ / "other1", 200, 3},
  };
  for (const auto& s : steps) {
    auto a = send(id, s.index, s.bytes);
    EXPECT_EQ(a.status, s.status) << s.what << ": " << a.body;
    EXPECT_EQ(json_of(a).at("done").as_int64(), s.done) << s.what << ": " << a.body;
  }
  auto wrong_word = finish(id, digest, "finishx");
  EXPECT_EQ(wrong_word.status, 404) << wrong_word.body;
  EXPECT_EQ(text_of(json_of(wrong_word), "message"), "no such endpoint");

  auto done = finish(id, digest);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(text_of(json_of(done), "blake3"), digest);
  EXPECT_EQ(b3sum(dest), digest);
  // Once finished, a late repeat finds no session and writes nothing.
  EXPECT_EQ(send(id, 1, home_ / "other1").status, 404);
  EXPECT_EQ(b3sum(dest), digest);
}

// A chunk whose Content-Length is not the chunk's is refused with the
// numbers themselves.
TEST_F(UploadsHere, AChunkOfTheWrongLengthIsToldItsLength) {
  constexpr std::uint64_t kChunk = 262144;
  auto started = start(work_ / "short.bin", kChunk, kChunk);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = text_of(json_of(started), "id");
  const std::string url = "/v1/files/upload/" + id + "/0";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"three bytes", {"-X", "PUT", "--data-binary", "abc"},
       "chunk 0 must be exactly 262144 bytes (Content-Length was 3)"},
      {"no length", {"-X", "PUT", "-H", "Transfer-Encoding: chunked", "--data-binary", "abc"},
       "chunk 0 must be exactly 262144 bytes (no Content-Length was sent)"},
  };
  for (const auto& c : cases) {
    auto a = curl(c.args, url);
    EXPECT_EQ(a.status, 400) << c.what << ": " << a.body;
    EXPECT_EQ(text_of(json_of(a), "message"), c.message) << c.what;
  }
}

// The space of an upload is taken when it starts: a second start that the
// disk cannot hold beside the first is refused and leaves nothing, and the
// first still completes after the disk has filled up.
TEST_F(UploadsHere, StartsTakeTheirSpaceAndARefusedStartLeavesNothing) {
  const stdfs::path disk = small_disk("small", 32);
  constexpr std::uint64_t kSize = 20u << 20, kChunk = 4u << 20;
  write_random(home_ / "src.bin", kSize, 21);

  auto first = start(disk / "a.bin", kSize, kChunk);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = text_of(json_of(first), "id");

  struct Row {
    std::string what;
    stdfs::path dest;
    std::uint64_t size;
    int status;
    std::string message_start;
  } rows[] = {
      {"more than is left", disk / "b.bin", kSize, 400, "not enough free space for the upload to " + (disk / "b.bin").string()},
      {"more than the disk", disk / "c.bin", 64u << 20, 400, "not enough free space for the upload to " + (disk / "c.bin").string()},
      {"what is left", disk / "d.bin", 4u << 20, 200, ""},
  };
  auto free_bytes = [&] {
    struct statvfs v {};
    return ::statvfs(disk.c_str(), &v) == 0 ? static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize : 0;
  };
  for (const auto& r : rows) {
    // A refused start takes none of the space, not even for a moment:
    // meanwhile the disk would be full for everything else on it.
    const std::uint64_t free_before = free_bytes();
    std::uint64_t least_free = free_before;
    std::atomic<bool> answered{false};
    std::thread watch([&] {
      while (!answered) least_free = std::min(least_free, free_bytes());
    });
    auto a = start(r.dest, r.size, kChunk);
    answered = true;
    watch.join();
    EXPECT_EQ(a.status, r.status) << r.what << ": " << a.body;
    EXPECT_TRUE(text_of(json_of(a), "message").starts_with(r.message_start)) << r.what << ": " << a.body;
    if (r.status != 200) EXPECT_GE(least_free + (1u << 20), free_before) << r.what;
  }
  // Only the two accepted uploads' partial files are there.
  EXPECT_EQ(partials(disk).size(), 2u);
  // The disk fills up; the first upload has its space already.
  j8::e2e::run({"dd", "if=/dev/zero", "of=" + (disk / "filler").string(), "bs=1M", "status=none"});
  std::string all = slurp(home_ / "src.bin");
  for (std::uint64_t i = 0; i < kSize / kChunk; ++i) {
    std::ofstream(home_ / "piece", std::ios::binary | std::ios::trunc) << all.substr(i * kChunk, kChunk);
    auto a = send(id, i, home_ / "piece");
    ASSERT_EQ(a.status, 200) << i << ": " << a.body;
  }
  auto done = finish(id, b3sum(home_ / "src.bin"));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(b3sum(disk / "a.bin"), b3sum(home_ / "src.bin"));
}

// No start may take the disk's last free space, and what abandoned
// sessions reserved goes back once they expire: a session that stored
// nothing leaves no partial files, one that stored a chunk keeps only that
// chunk's space and resumes from it.
TEST_F(UploadsHere, AStartKeepsSpaceFreeAndExpiredSessionsGiveTheirsBack) {
  start_daemon({{"J8_TEST_UPLOAD_IDLE_EXPIRY_S", "5"}});
  const stdfs::path disk = small_disk("reserve", 32);
  constexpr std::uint64_t kChunk = 4u << 20;
  auto free_bytes = [&] {
    struct statvfs v {};
    return ::statvfs(disk.c_str(), &v) == 0 ? static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize : 0;
  };
  const std::uint64_t empty = free_bytes();
  struct Row {
    std::string what;
    std::uint64_t size;
    int status;
  } rows[] = {
      {"all that is free", empty, 400},
      {"all but a little", empty - (256u << 10), 400},
      {"less than a twentieth short", empty - (empty / 40), 400},
  };
  for (const auto& r : rows) {
    auto a = start(disk / "all.bin", r.size, kChunk);
    EXPECT_EQ(a.status, r.status) << r.what << ": " << a.body;
    EXPECT_TRUE(text_of(json_of(a), "message").starts_with("not enough free space for the upload to ")) << a.body;
  }
  EXPECT_EQ(partials(disk), std::vector<std::string>{});

  // Two sessions left behind: one with nothing sent, one with a chunk.
  constexpr std::uint64_t kSize = 12u << 20;
  write_random(home_ / "piece", kChunk, 61);
  auto idle = start(disk / "idle.bin", kSize, kChunk);
  ASSERT_EQ(idle.status, 200) << idle.body;
  auto some = start(disk / "some.bin", kSize, kChunk);
  ASSERT_EQ(some.status, 200) << some.body;
  ASSERT_EQ(send(text_of(json_of(some), "id"), 0, home_ / "piece").status, 200);
  ASSERT_LT(free_bytes(), empty - 2 * kSize + (1u << 20));
  std::this_thread::sleep_for(6s);
  // The next start expires them (if the daemon's own round did not).
  ASSERT_EQ(start(work_ / "other.bin", 1, kChunk).status, 200);
  std::vector<std::string> left = partials(disk);
  std::sort(left.begin(), left.end());
  // ".j8put-" and the first 16 hex digits of BLAKE3 of the destination.
  std::ofstream(home_ / "dest-name", std::ios::binary | std::ios::trunc) << (disk / "some.bin").string();
  const std::string base = ".j8put-" + b3sum(home_ / "dest-name").substr(0, 16);
  std::vector<std::string> some_files{base + ".pp", base + ".pstate"};
  std::sort(some_files.begin(), some_files.end());
  EXPECT_EQ(left, some_files);
  EXPECT_GE(free_bytes() + kChunk + (1u << 20), empty) << "the expired sessions still hold their space";
  auto again = start(disk / "some.bin", kSize, kChunk);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(json_of(again).at("resumed").as_bool()) << again.body;
  EXPECT_EQ(boost::json::serialize(json_of(again).at("done")), "[[0,1]]") << again.body;
}

// Sessions live in memory only: what a daemon killed under its uploads left
// is found by the next one, which gives back the space of those idle past
// the expiry (at its start, and later once they are as old) as an expired
// session does, and keeps a younger one whole for its sender's resume.
TEST_F(UploadsHere, PartialsAKilledDaemonLeftGiveTheirSpaceBackOnceExpired) {
  const stdfs::path disk = small_disk("left", 64);
  constexpr std::uint64_t kSize = 12u << 20, kChunk = 4u << 20;
  write_random(home_ / "piece", kChunk, 71);
  struct Upload {
    std::string name;
    bool send_one;
    bool aged;
    std::string base;  // ".j8put-" and 16 hex digits
  } uploads[] = {
      {"idle.bin", false, true, {}},
      {"some.bin", true, true, {}},
      {"live.bin", false, false, {}},
  };
  for (auto& u : uploads) {
    auto a = start(disk / u.name, kSize, kChunk);
    ASSERT_EQ(a.status, 200) << u.name << ": " << a.body;
    if (u.send_one) ASSERT_EQ(send(text_of(json_of(a), "id"), 0, home_ / "piece").status, 200) << u.name;
    std::ofstream(home_ / "dest-name", std::ios::binary | std::ios::trunc) << (disk / u.name).string();
    u.base = ".j8put-" + b3sum(home_ / "dest-name").substr(0, 16);
  }
  daemon_->stop(SIGKILL);
  // Held on the disk: bytes of the partial data file, or none when it is gone.
  auto held = [&](const Upload& u) -> std::optional<std::uint64_t> {
    struct stat st {};
    if (::stat((disk / (u.base + ".pp")).c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  auto age = [&](const Upload& u) {
    const struct timespec long_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    for (const char* tag : {".pp", ".pstate"}) ::utimensat(AT_FDCWD, (disk / (u.base + tag)).c_str(), long_ago, 0);
  };
  for (const auto& u : uploads) {
    ASSERT_EQ(held(u).value_or(0), kSize) << u.name << " had its space before the kill";
    if (u.aged) age(u);
  }

  start_daemon({{"J8_TEST_UPLOAD_IDLE_EXPIRY_S", "20"}});
  auto wait_until = [](std::chrono::seconds limit, const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return done();
  };
  EXPECT_TRUE(wait_until(15s, [&] { return !held(uploads[0]); })) << "the idle partial was kept";
  EXPECT_FALSE(stdfs::exists(disk / (uploads[0].base + ".pstate")));
  // The stored chunk stays for a resume, the rest of its room goes back.
  EXPECT_TRUE(wait_until(5s, [&] { return held(uploads[1]).value_or(kSize) <= kChunk; }))
      << held(uploads[1]).value_or(0);
  EXPECT_TRUE(stdfs::exists(disk / (uploads[1].base + ".pstate")));
  EXPECT_EQ(held(uploads[2]).value_or(0), kSize) << "the young partial lost its space";

  // Once the young one is as old, the running daemon gives its space back.
  age(uploads[2]);
  EXPECT_TRUE(wait_until(45s, [&] { return !held(uploads[2]); })) << "the partial that expired later was kept";

  auto again = start(disk / "some.bin", kSize, kChunk);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(boost::json::serialize(json_of(again).at("done")), "[[0,1]]") << again.body;
}

// A file system that cannot take an upload's space at the start (ext2 has no
// fallocate) may fill up under it: the chunk that finds no room is refused
// with words that say so, as the sender's error, not as a failure to retry.
TEST_F(UploadsHere, AFullDiskIsSaidPlainlyWhereSpaceCannotBeTaken) {
  const stdfs::path image = home_ / "ext2.img", disk = home_ / "ext2";
  stdfs::create_directories(disk);
  ASSERT_TRUE(j8::e2e::run({"truncate", "-s", "24M", image.string()}).status.success());
  auto made = j8::e2e::run({"/usr/sbin/mkfs.ext2", "-q", "-F", image.string()});
  ASSERT_TRUE(made.status.success()) << made.err;
  auto mounted = j8::e2e::run({"mount", "-o", "loop", image.string(), disk.string()});
  ASSERT_TRUE(mounted.status.success()) << "mount: " << mounted.err;
  mounts_.push_back(disk);
  constexpr std::uint64_t kSize = 16u << 20, kChunk = 4u << 20;
  write_random(home_ / "piece", kChunk, 41);

  auto started = start(disk / "a.bin", kSize, kChunk);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = text_of(json_of(started), "id");
  j8::e2e::run({"dd", "if=/dev/zero", "of=" + (disk / "filler").string(), "bs=1M", "status=none"});
  CurlAnswer refused;
  for (std::uint64_t i = 0; i < kSize / kChunk && refused.status != 400; ++i) refused = send(id, i, home_ / "piece");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_TRUE(text_of(json_of(refused), "message").starts_with("no space left for " + (disk / "a.bin").string() +
                                                               " on this machine (write: "))
      << refused.body;
}

// A put that fills the disk is told so, as the sender's error, and takes
// its partial file with it: the space is free again for the next write.
TEST_F(UploadsHere, APutThatFillsTheDiskLeavesNoPartial) {
  const stdfs::path disk = small_disk("full", 16);
  write_random(home_ / "big.bin", 24u << 20, 51);
  write_random(home_ / "fits.bin", 8u << 20, 52);
  struct Case {
    std::string what;
    stdfs::path source;
    int status;
    std::string message_start;
  } cases[] = {
      {"more than the disk holds", home_ / "big.bin", 400,
       "no space left for " + (disk / "a.bin").string() + " on this machine (write: "},
      {"then what fits", home_ / "fits.bin", 200, ""},
  };
  for (const auto& c : cases) {
    auto a = curl({"-X", "PUT", "--data-binary", "@" + c.source.string()},
                  "/v1/files/put?path=" + j8::e2e::query_value((disk / "a.bin").string()));
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_TRUE(text_of(json_of(a), "message").starts_with(c.message_start)) << c.what << ": " << a.body;
    EXPECT_EQ(partials(disk), std::vector<std::string>{}) << c.what;
  }
  EXPECT_EQ(b3sum(disk / "a.bin"), b3sum(home_ / "fits.bin"));
}

// Early chunks wait for hashing in memory only within a bound: three
// uploads sent backwards in 16 MiB chunks keep the daemon well under what
// 24 held chunks each (1.1 GiB) would take.
TEST_F(UploadsHere, ChunksWaitingForHashingStayWithinABound) {
  constexpr std::uint64_t kChunk = 16u << 20, kChunks = 26;
  write_random(home_ / "piece", kChunk, 31);
  auto rss_kib = [&] {
    std::ifstream in("/proc/" + std::to_string(daemon_->pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
    }
    return 0ll;
  };
  const long long before = rss_kib();
  for (int u = 0; u < 3; ++u) {
    auto s = start(work_ / ("big" + std::to_string(u)), kChunk * kChunks, kChunk);
    ASSERT_EQ(s.status, 200) << s.body;
    const std::string id = text_of(json_of(s), "id");
    // Chunk 0 never comes: every other one waits for it.
    for (std::uint64_t i = kChunks - 1; i >= 1; --i) {
      auto a = send(id, i, home_ / "piece");
      ASSERT_EQ(a.status, 200) << i << ": " << a.body;
    }
  }
  const long long grown_mib = (rss_kib() - before) / 1024;
  EXPECT_LT(grown_mib, 700) << "the daemon grew by " << grown_mib << " MiB";
}

// ---- a laptop's `j8 cp` while the person is asked ----

// This machine's daemon ("pc", 100.64.0.1) in one namespace, the laptop
// (100.64.0.2) in another, on one link. The laptop's `tailscale` names pc.
class UploadsFromALaptop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = j8::e2e::namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const auto pid = std::to_string(::getpid());
    pc_ = std::make_unique<j8::e2e::Namespace>("j8-upl-pc-" + pid);
    laptop_ = std::make_unique<j8::e2e::Namespace>("j8-upl-lap-" + pid);
    for (auto* n : {pc_.get(), laptop_.get()}) ASSERT_EQ(n->error(), "");
    ASSERT_EQ(j8::e2e::join_home_network(*pc_, *laptop_, "100.64.0.1/24", "100.64.0.2/24"), "");
    stdfs::create_directories(home_ / "pc" / "home");
    stdfs::create_directories(home_ / "laptop" / "cfg");
    pc_home_ = stdfs::canonical(home_ / "pc" / "home");
    j8::e2e::write_script(home_ / "pc" / "bin", "tailscale", j8::e2e::kFakeTailscale);
    j8::e2e::write_script(home_ / "pc" / "bin", "pkcheck", "exit 0");
    j8::e2e::write_script(home_ / "laptop" / "bin", "tailscale", R"sh(case "$1" in
ip) echo 100.64.0.2 ;;
whois) printf '{"Node":{"Name":"laptop.tail.ts.net.","ComputedName":"laptop","StableID":"nLAPTOP"},"UserProfile":{"ID":7,"LoginName":"me@example.com"}}\n' ;;
status) cat <<'J'
{"BackendState":"Running",
 "Self":{"HostName":"laptop","DNSName":"laptop.tail.ts.net.","TailscaleIPs":["100.64.0.2"],"Online":true,"UserID":7},
 "Peer":{"p":{"HostName":"pc","DNSName":"pc.tail.ts.net.","TailscaleIPs":["100.64.0.1"],"Online":true,"UserID":7,"CurAddr":"10.0.0.1:41641"}},
 "User":{"7":{"ID":7,"LoginName":"me@example.com"}}}
J
;;
*) exit 0 ;;
esac
)sh");
    daemon_ = std::make_unique<j8::e2e::Daemon>(home_ / "pc", std::string(j8::e2e::kTailnetPort));
    daemon_->argv = pc_->in_ns(daemon_->argv);
    daemon_->env["PATH"] = (home_ / "pc" / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    daemon_->env["HOME"] = pc_home_.string();
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("listening on http://")) << daemon_->log();
  }
  void TearDown() override {
    stop_approver();
    daemon_.reset();
    pc_.reset();
    laptop_.reset();
  }

  // curl on pc itself, to its own daemon.
  CurlAnswer at_pc(const std::string& method, const std::string& path, const std::string& json = {}) {
    std::vector<std::string> a{"curl", "-s", "-m", "30", "-w", "\n%{http_code}", "-X", method};
    if (!json.empty()) a.insert(a.end(), {"-H", "Content-Type: application/json", "--data-binary", json});
    a.push_back("http://100.64.0.1:" + std::string(j8::e2e::kTailnetPort) + path);
    return j8::e2e::curl_answer(pc_->exec(a).out);
  }

  // `j8 <args>` on the laptop.
  j8::process::CaptureResult j8_on_laptop(std::vector<std::string> args) {
    args.insert(args.begin(), J8_PROGRAM);
    j8::process::CaptureOptions o;
    o.timeout = 300s;
    o.env_changes["XDG_CONFIG_HOME"] = (home_ / "laptop" / "cfg").string();
    o.env_changes["HOME"] = (home_ / "laptop").string();
    o.env_changes["PATH"] = (home_ / "laptop" / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    o.env_changes["J8_DAEMON_PORT"] = std::string(j8::e2e::kTailnetPort);
    o.env_changes["J8_CONNECT_ONLY"] = std::nullopt;
    o.env_changes["J8_CLIENT_APPROVAL_WAIT_S"] = "60";
    o.env_changes["ASAN_OPTIONS"] = "detect_leaks=0";
    return j8::process::run_capture(laptop_->in_ns(args), o);
  }

  // The person at pc approves every request that waits, as it shows up.
  void start_approver() {
    approver_ = std::thread([this] {
      while (!stop_) {
        auto listed = at_pc("GET", "/v1/approvals");
        boost::system::error_code ec;
        auto v = boost::json::parse(listed.body, ec);
        if (!ec && v.is_array()) {
          for (const auto& e : v.as_array()) {
            if (!e.is_object()) continue;
            std::string id = text_of(e.as_object(), "id");
            {
              std::lock_guard lock(mu_);
              if (!approved_.insert(id).second) continue;
              summaries_.push_back(text_of(e.as_object(), "summary"));
            }
            at_pc("POST", "/v1/approvals/" + id, R"({"decision":"approve"})");
          }
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  void stop_approver() {
    stop_ = true;
    if (approver_.joinable()) approver_.join();
  }
  std::size_t approvals() {
    std::lock_guard lock(mu_);
    return approved_.size();
  }
  std::string asked_since(std::size_t from) {
    std::lock_guard lock(mu_);
    std::string out;
    for (std::size_t i = from; i < summaries_.size(); ++i) out += "\n  " + summaries_[i];
    return out;
  }

  std::unique_ptr<j8::e2e::Namespace> pc_, laptop_;
  j8::fs::test::TempDir temp_;
  const stdfs::path home_ = temp_.path();
  stdfs::path pc_home_;
  std::unique_ptr<j8::e2e::Daemon> daemon_;
  std::thread approver_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<std::string> approved_;
  std::vector<std::string> summaries_;
};

// With file access on "ask", a copy asks about where it writes and what it
// writes once: its chunks, its finish and a folder's files and bundles ride
// on those answers.
TEST_F(UploadsFromALaptop, ACopyAsksAtMostTwiceWhateverItsChunksAndFiles) {
  auto policy = at_pc("PUT", "/v1/policy", R"({"default":{"files":"ask","files_write":"ask"}})");
  ASSERT_EQ(policy.status, 200) << policy.body << daemon_->log();
  start_approver();

  const stdfs::path src = home_ / "laptop" / "src";
  stdfs::create_directories(src / "tree" / "a" / "deep");
  stdfs::create_directories(src / "tree" / "b");
  write_random(src / "one.bin", 1u << 20, 1);
  write_random(src / "three.bin", (10u << 20) + 5, 2);
  for (int i = 0; i < 40; ++i) {
    std::ofstream(src / "tree" / (i % 2 ? "a" : "b") / ("f" + std::to_string(i))) << "small " << i << "\n";
  }
  write_random(src / "tree" / "a" / "deep" / "large1", 9u << 20, 3);
  write_random(src / "tree" / "b" / "large2", 11u << 20, 4);
  for (const char* d : {"one", "three", "folder"}) stdfs::create_directories(pc_home_ / d);

  struct Case {
    std::string what;
    std::vector<std::string> args;
    stdfs::path written;
  } cases[] = {
      {"one chunk", {"cp", (src / "one.bin").string(), "pc:" + (pc_home_ / "one" / "one.bin").string()},
       pc_home_ / "one" / "one.bin"},
      {"three chunks",
       {"cp", "--chunk-mb", "4", (src / "three.bin").string(), "pc:" + (pc_home_ / "three" / "three.bin").string()},
       pc_home_ / "three" / "three.bin"},
      {"a folder", {"cp", "--chunk-mb", "4", (src / "tree").string(), "pc:" + (pc_home_ / "folder").string()},
       pc_home_ / "folder" / "tree"},
  };
  for (const auto& c : cases) {
    const std::size_t before = approvals();
    auto r = j8_on_laptop(c.args);
    ASSERT_EQ(r.status.code, 0) << c.what << ": " << r.out << r.err << daemon_->drain();
    const std::size_t asked = approvals() - before;
    EXPECT_GE(asked, 1u) << c.what;
    EXPECT_LE(asked, 2u) << c.what << " asked:" << asked_since(before);
    if (stdfs::is_directory(c.written)) {
      EXPECT_EQ(j8::e2e::run({"diff", "-r", (src / "tree").string(), c.written.string()}).status.code, 0) << c.what;
    } else {
      EXPECT_EQ(b3sum(c.written), b3sum(src / c.written.filename())) << c.what;
    }
  }
}

// The approval of an upload's start carries its chunks only until access is
// narrowed: after the kill switch was engaged and released, the laptop's
// next chunk of the same upload is asked about again.
TEST_F(UploadsFromALaptop, TheKillSwitchEndsWhatAnUploadsStartGranted) {
  auto policy = at_pc("PUT", "/v1/policy", R"({"default":{"files":"ask","files_write":"ask"}})");
  ASSERT_EQ(policy.status, 200) << policy.body << daemon_->log();
  start_approver();
  constexpr std::uint64_t kChunk = 262144;
  write_random(home_ / "piece", kChunk, 51);
  auto from_laptop = [&](std::vector<std::string> args, const std::string& path) {
    std::vector<std::string> a{"curl", "-s", "-m", "60", "-w", "\n%{http_code}"};
    a.insert(a.end(), args.begin(), args.end());
    a.push_back("http://100.64.0.1:" + std::string(j8::e2e::kTailnetPort) + path);
    return j8::e2e::curl_answer(laptop_->exec(a).out);
  };
  auto started = from_laptop({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                              R"({"path":")" + (pc_home_ / "k.bin").string() + R"(","size":)" +
                                  std::to_string(3 * kChunk) + R"(,"chunk_size":)" + std::to_string(kChunk) + "}"},
                             "/v1/files/upload");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = text_of(json_of(started), "id");
  auto chunk = [&](int i) {
    return from_laptop({"-X", "PUT", "--data-binary", "@" + (home_ / "piece").string()},
                       "/v1/files/upload/" + id + "/" + std::to_string(i));
  };
  struct Step {
    std::string what;
    std::function<CurlAnswer()> act;
    std::size_t asked;  // approvals raised by the step
  } steps[] = {
      {"chunk 0 on the start's approval", [&] { return chunk(0); }, 0},
      {"engage", [&] { return at_pc("POST", "/v1/kill", R"({"engaged":true})"); }, 0},
      {"release", [&] { return at_pc("POST", "/v1/kill", R"({"engaged":false})"); }, 0},
      {"chunk 1 asks again", [&] { return chunk(1); }, 1},
      {"chunk 2 on that answer", [&] { return chunk(2); }, 0},
  };
  for (const auto& st : steps) {
    const std::size_t before = approvals();
    auto a = st.act();
    EXPECT_EQ(a.status, 200) << st.what << ": " << a.body;
    EXPECT_EQ(approvals() - before, st.asked) << st.what << " asked:" << asked_since(before);
  }
}

}  // namespace
