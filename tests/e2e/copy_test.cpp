// `j8 cp` and `j8 fs` as a person runs them: the real j8 program, devices
// named through a fake `tailscale` first on PATH. The device is either a
// files API stand-in that fails on cue (the retry rules), or real daemons,
// each with its own data folder, on tailnet addresses inside a network
// namespace made for the test (needs root and iproute2).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <boost/json.hpp>

#include "base/process/process.hpp"
#include "tests/e2e/audit_lines.hpp"
#include "tests/e2e/support/pty_driver.hpp"
#include "tests/support/test_files.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using j8::test_files::b3sum;
using j8::test_files::slurp;
using j8::test_files::write_random;

// A `tailscale` whose status names the peers given as "name ip" pairs, all of
// this machine's owner.
std::string fake_tailscale(const std::string& self_ip, const std::vector<std::pair<std::string, std::string>>& peers) {
  std::string status = R"({"BackendState":"Running","Self":{"HostName":"pc","DNSName":"pc.tail.ts.net.","TailscaleIPs":[")" +
                       self_ip + R"("],"Online":true,"UserID":7},"Peer":{)";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i) status += ",";
    status += "\"p" + std::to_string(i) + R"(":{"HostName":")" + peers[i].first + R"(","DNSName":")" + peers[i].first +
              R"(.tail.ts.net.","TailscaleIPs":[")" + peers[i].second +
              R"("],"Online":true,"UserID":7,"CurAddr":"10.0.0.2:41641"})";
  }
  status += R"(},"User":{"7":{"ID":7,"LoginName":"me@example.com"}}})";
  return "#!/bin/sh\ncase \"$1\" in\nip) echo " + self_ip +
         " ;;\nwhois) printf '{\"Node\":{\"Name\":\"pc.tail.ts.net.\",\"ComputedName\":\"pc\",\"StableID\":\"n\"},"
         "\"UserProfile\":{\"ID\":7,\"LoginName\":\"me@example.com\"}}\\n' ;;\nstatus) cat <<'J'\n" +
         status + "\nJ\n;;\n*) exit 0 ;;\nesac\n";
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

class CopyE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = stdfs::temp_directory_path() / ("j8-e2e-copy-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(home_);
    stdfs::create_directories(home_ / "bin");
    stdfs::create_directories(home_ / "here");
  }
  void TearDown() override {
    for (auto& c : children_)
      if (c.pid() > 0 && !c.reaped()) {
        c.kill_group(SIGKILL);
        c.wait();
      }
    stdfs::remove_all(home_);
  }

  void install_tailscale(const stdfs::path& bin, const std::string& script) {
    stdfs::create_directories(bin);
    std::ofstream(bin / "tailscale") << script;
    stdfs::permissions(bin / "tailscale", stdfs::perms::owner_all);
  }

  // `j8 <args>` with this test's data folder, PATH and port.
  Outcome j8(std::vector<std::string> args, const std::vector<std::string>& prefix = {}, const std::string& port = "",
         const stdfs::path& bin = {}) {
    j8::process::CaptureOptions o;
    o.timeout = 600s;
    o.env_changes["XDG_CONFIG_HOME"] = (home_ / "cfg").string();
    o.env_changes["HOME"] = home_.string();
    o.env_changes["PATH"] = (bin.empty() ? home_ / "bin" : bin).string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    o.env_changes["J8_DAEMON_PORT"] = port.empty() ? port_ : port;
    o.env_changes["J8_CONNECT_ONLY"] = std::nullopt;
    o.env_changes["J8_CLIENT_APPROVAL_WAIT_S"] = "20";
    std::vector<std::string> argv = prefix;
    argv.push_back(J8_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = j8::process::run_capture(argv, o);
    return {r.status.code.value_or(-1), r.out, r.err};
  }

  stdfs::path home_;
  std::string port_;
  std::vector<j8::process::Child> children_;
};

// ---- the stand-in: retry rules through the real program ----

class StandInCopy : public CopyE2e {
 protected:
  void SetUp() override {
    CopyE2e::SetUp();
    stdfs::create_directories(home_ / "remote");
    j8::process::SpawnOptions o;
    o.argv = {"/usr/bin/python3", std::string(J8_SOURCE_DIR) + "/j8/copy/tests/files_standin.py",
              (home_ / "remote").string(), (home_ / "port").string(), (home_ / "cue.json").string()};
    o.out = j8::process::Stdio::Null;
    o.err = j8::process::Stdio::Null;
    children_.push_back(j8::process::spawn(o));
    for (int i = 0; i < 200 && !stdfs::exists(home_ / "port"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(stdfs::exists(home_ / "port"));
    port_ = slurp(home_ / "port");
    install_tailscale(home_ / "bin", fake_tailscale("100.64.0.1", {{"box", "127.0.0.1"}}));
  }
  void cue(const std::string& json) { std::ofstream(home_ / "cue.json") << json; }
};

TEST_F(StandInCopy, BusyIsRetriedIntegrityStartsOverOnceAndAChangedSourceEndsTheCopy) {
  write_random(home_ / "here" / "up.bin", 3'000'000, 1);
  cue(R"({"chunk": ["busy", "503", "busy"]})");
  auto r = j8({"cp", "--streams", "2", "--chunk-mb", "1", (home_ / "here" / "up.bin").string(), "box:/up.bin"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(b3sum(home_ / "remote" / "up.bin"), b3sum(home_ / "here" / "up.bin"));
  EXPECT_TRUE(r.out.starts_with("Copied 3.0 MB in ")) << r.out;
  EXPECT_NE(r.out.find("; BLAKE3 " + b3sum(home_ / "here" / "up.bin").substr(0, 16) + " verified on both ends.\n"),
            std::string::npos)
      << r.out;

  // The device refuses the result twice: one start over, then the failure.
  cue(R"({"finish": ["integrity", "integrity"]})");
  r = j8({"cp", (home_ / "here" / "up.bin").string(), "box:/again.bin"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("integrity check failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("starting over"), std::string::npos) << r.err;

  // The source changes under every attempt: the exact sentence after the one
  // restart, and no partial file left behind.
  write_random(home_ / "remote" / "down.bin", 3'000'000, 2);
  cue(R"({"get": ["ok", "whole", "ok", "whole"]})");
  r = j8({"cp", "--streams", "1", "--chunk-mb", "1", "box:/down.bin", (home_ / "here" / "down.bin").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: the file changed on the other machine while it was being transferred\n"), std::string::npos)
      << r.err;
  EXPECT_FALSE(stdfs::exists(home_ / "here" / "down.bin.j8part"));

  // And a JSON report for a download that went through.
  cue("{}");
  r = j8({"cp", "--json", "box:/down.bin", (home_ / "here" / "down.bin").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(b3sum(home_ / "here" / "down.bin"), b3sum(home_ / "remote" / "down.bin"));
  EXPECT_NE(r.out.find("\"verified\": true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"streams\": 6"), std::string::npos) << r.out;
}

// ---- real daemons ----

// A namespace with 100.64.0.1 and 100.64.0.2 on its loopback: daemon A and
// daemon B, each on port 7313 of its own tailnet address, each with its own
// data folder and a fake `tailscale` that names it.
class TwoDaemons : public CopyE2e {
 protected:
  void SetUp() override {
    CopyE2e::SetUp();
    // CI runs as root: a machine that cannot make the namespace fails these
    // tests rather than reporting them as passed.
    ASSERT_EQ(::geteuid(), 0u) << "network namespaces need root";
    ns_ = "j8-copy-" + std::to_string(::getpid());
    run({"ip", "netns", "del", ns_});
    ASSERT_EQ(run({"ip", "netns", "add", ns_}).code, 0) << "cannot make a network namespace";
    made_ = true;
    for (auto cmd : {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
                     {"ip", "addr", "add", "100.64.0.1/32", "dev", "lo"},
                     {"ip", "addr", "add", "100.64.0.2/32", "dev", "lo"},
                     {"ip", "addr", "add", "100.64.0.3/32", "dev", "lo"}})
      ASSERT_EQ(run(in_ns(cmd)).code, 0);
    port_ = "7313";
    // "old" (100.64.0.3) is where a test may put a daemon of an older
    // release: beta behind a proxy that hides the newer routes.
    install_tailscale(home_ / "bin", fake_tailscale("100.64.0.1", {{"beta", "100.64.0.2"}, {"old", "100.64.0.3"}}));
    start("alpha", "100.64.0.1", {{"beta", "100.64.0.2"}, {"old", "100.64.0.3"}});
    start("beta", "100.64.0.2", {{"alpha", "100.64.0.1"}, {"old", "100.64.0.3"}});
  }
  void TearDown() override {
    CopyE2e::TearDown();
    if (made_) run({"ip", "netns", "del", ns_});
  }

  // Holds the namespace's loopback to 100 Mbit/s, so a copy of a few tens
  // of MiB lasts seconds on any machine without filling a small disk.
  void hold_loopback() {
    auto slowed = run(in_ns({"tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "100mbit", "burst", "256kb",
                             "latency", "100ms"}));
    ASSERT_EQ(slowed.code, 0) << "cannot hold the namespace's loopback to a slower rate: " << slowed.err;
  }
  void release_loopback() { ASSERT_EQ(run(in_ns({"tc", "qdisc", "del", "dev", "lo", "root"})).code, 0); }

  std::vector<std::string> in_ns(std::vector<std::string> cmd) const {
    cmd.insert(cmd.begin(), {"ip", "netns", "exec", ns_});
    return cmd;
  }
  Outcome run(std::vector<std::string> argv) {
    j8::process::CaptureOptions o;
    o.timeout = 60s;
    try {
      auto r = j8::process::run_capture(argv, o);
      return {r.status.code.value_or(-1), r.out, r.err};
    } catch (const std::exception& e) {
      return {127, "", e.what()};
    }
  }
  void start(const std::string& name, const std::string& ip, std::vector<std::pair<std::string, std::string>> peers) {
    auto dir = home_ / name;
    install_tailscale(dir / "bin", fake_tailscale(ip, peers));
    j8::process::SpawnOptions o;
    o.argv = in_ns({J8_PROGRAM, "daemon"});
    o.env_changes["XDG_CONFIG_HOME"] = (dir / "cfg").string();
    o.env_changes["HOME"] = dir.string();
    o.env_changes["J8_DAEMON_PORT"] = "7313";
    o.env_changes["PATH"] = (dir / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    o.env_changes["J8_CONNECT_ONLY"] = std::nullopt;
    o.env_changes["J8_NO_NOTIFY"] = "1";
    o.out = j8::process::Stdio::Null;
    o.err = j8::process::Stdio::Null;
    children_.push_back(j8::process::spawn(o));
    for (int i = 0; i < 300; ++i) {
      if (run(in_ns({"curl", "-s", "-o", "/dev/null", "http://" + ip + ":7313/v1/info"})).code == 0) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "daemon " << name << " did not come up";
  }
  // Runs `j8 <args>` inside the namespace as this machine (alpha's view).
  Outcome cli(std::vector<std::string> args) { return j8(args, {"ip", "netns", "exec", ns_}, "7313", home_ / "bin"); }
  // The peer's stat of "/" names its kind; an answer without one is a broken
  // stat, which fails the case.
  ::testing::AssertionResult files_api() {
    auto r = run(in_ns({"curl", "-s", "http://100.64.0.2:7313/v1/files/stat?path=/"}));
    if (r.out.find("\"kind\"") != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "GET /v1/files/stat?path=/ answered without a kind: " << r.out << r.err;
  }

  std::string ns_;
  bool made_ = false;
};

TEST_F(TwoDaemons, WorkspaceCommandsReportThatJ8FsIsNotAvailableHere) {
  auto r = cli({"fs", "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("refused (unsupported): J8 FS is not available on this operating system yet (HTTP 501)"),
            std::string::npos)
      << r.err;
  r = cli({"fs", "--device", "beta", "status", "my ws"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("J8 FS is not available on this operating system yet"), std::string::npos) << r.err;
}

TEST_F(TwoDaemons, FilesUpDownAndBetweenDevicesMatchB3sum) {
  ASSERT_TRUE(files_api());
  const auto big = home_ / "here" / "big.bin";
  write_random(big, 64u << 20, 7);
  auto r = cli({"cp", "--streams", "6", big.string(), "beta:" + (home_ / "beta" / "big.bin").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(b3sum(home_ / "beta" / "big.bin"), b3sum(big));
  r = cli({"cp", "--streams", "6", "beta:" + (home_ / "beta" / "big.bin").string(), (home_ / "here" / "back.bin").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(b3sum(home_ / "here" / "back.bin"), b3sum(big));
  // Device to device through this machine ("pc" is this machine's own node).
  r = cli({"cp", "beta:" + (home_ / "beta" / "big.bin").string(), "pc:" + (home_ / "alpha" / "d2d.bin").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(b3sum(home_ / "alpha" / "d2d.bin"), b3sum(big));
}

TEST_F(TwoDaemons, FoldersBothWays) {
  ASSERT_TRUE(files_api());
  const auto tree = home_ / "here" / "tree";
  for (int i = 0; i < 10000; ++i) {
    auto d = tree / ("d" + std::to_string(i % 50));
    stdfs::create_directories(d);
    std::ofstream(d / ("f" + std::to_string(i))) << "file " << i << "\n";
  }
  for (int i = 0; i < 3; ++i) write_random(tree / ("large" + std::to_string(i)), (12u + i) << 20, 100 + i);
  // Empty folders travel in their own archive, beside the bundles that make
  // the folders their files lie in.
  stdfs::create_directories(tree / "empty" / "deeper");
  stdfs::create_directories(tree / "d3" / "nothing");
  auto r = cli({"cp", tree.string(), "beta:" + (home_ / "beta").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Copied 10003 files ")) << r.out;
  EXPECT_EQ(run({"diff", "-r", tree.string(), (home_ / "beta" / "tree").string()}).code, 0);
  {
    // Received files take one rule: the mode the sender gave (bundle members
    // carry 0644) or 0666, less the receiver's umask. Under 002 a chunked
    // download was 0644 while the daemon's own writes were 0664.
    const mode_t old = ::umask(002);
    r = cli({"cp", "beta:" + (home_ / "beta" / "tree").string() + "/", (home_ / "here" / "back").string()});
    ::umask(old);
  }
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(run({"diff", "-r", tree.string(), (home_ / "here" / "back").string()}).code, 0);
  auto mode_of = [](const stdfs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  EXPECT_EQ(mode_of(home_ / "here" / "back" / "d0" / "f0"), 0644u);
  EXPECT_EQ(mode_of(home_ / "here" / "back" / "large0"), 0664u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(b3sum(home_ / "here" / "back" / ("large" + std::to_string(i))), b3sum(tree / ("large" + std::to_string(i))));
}

TEST_F(TwoDaemons, AKilledDownloadResumesFromItsPartialFile) {
  ASSERT_TRUE(files_api());
  const auto src = home_ / "beta" / "kill.bin";
  stdfs::create_directories(src.parent_path());
  write_random(src, 256u << 20, 9);
  const auto dst = home_ / "here" / "kill.bin";
  // The download is still going (some 20 s from its end) when its record
  // first holds a done range, however fast this machine is.
  ASSERT_NO_FATAL_FAILURE(hold_loopback());
  j8::process::SpawnOptions o;
  o.argv = {"ip", "netns", "exec", ns_, J8_PROGRAM, "cp", "--streams", "1", "--chunk-mb", "1", "beta:" + src.string(),
            dst.string()};
  o.env_changes["XDG_CONFIG_HOME"] = (home_ / "cfg").string();
  o.env_changes["PATH"] = (home_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
  o.env_changes["J8_DAEMON_PORT"] = "7313";
  o.out = j8::process::Stdio::Null;
  o.err = j8::process::Stdio::Null;
  auto child = j8::process::spawn(o);
  // Kill it once part of the file is on disk and in the record.
  bool recorded = false;
  bool ended = false;
  for (int i = 0; i < 24000 && !recorded && !ended; ++i) {
    auto rec = slurp(stdfs::path(dst.string() + ".j8part.json"));
    recorded = rec.find("\"done\":[[0,") != std::string::npos;
    if (!recorded) std::this_thread::sleep_for(5ms);
    ended = child.try_wait().has_value();
  }
  child.kill_group(SIGKILL);
  child.wait();
  ASSERT_NO_FATAL_FAILURE(release_loopback());
  ASSERT_TRUE(recorded) << "no done range was recorded while the download ran";
  ASSERT_FALSE(ended) << "the download ended before it could be interrupted";
  ASSERT_TRUE(stdfs::exists(dst.string() + ".j8part"));
  auto r = cli({"cp", "--json", "beta:" + src.string(), dst.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("\"resumed_from\": 0,"), std::string::npos) << r.out;
  EXPECT_EQ(b3sum(dst), b3sum(src));
}

// A link or hard link left where `j8 cp` puts its partial file is refused
// before a byte of the file it names is cut or written.
TEST_F(TwoDaemons, APlantedPartialFileIsRefusedAndWhatItNamesIsKept) {
  ASSERT_TRUE(files_api());
  const auto src = home_ / "beta" / "planted.bin";
  stdfs::create_directories(src.parent_path());
  write_random(src, 3u << 20, 10);
  const auto dst = home_ / "here" / "planted.bin";
  const auto victim = home_ / "victim.txt";
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> plant;
    const char* words;
  };
  const Case cases[] = {
      {"symbolic link", [&](const stdfs::path& p) { stdfs::create_symlink(victim, p); }, "symbolic links"},
      {"hard link", [&](const stdfs::path& p) { stdfs::create_hard_link(victim, p); }, "it has another name"},
  };
  for (const Case& c : cases) {
    std::ofstream(victim, std::ios::trunc) << "keep me";
    const stdfs::path part = dst.string() + ".j8part";
    stdfs::remove(part);
    c.plant(part);
    auto r = cli({"cp", "beta:" + src.string(), dst.string()});
    EXPECT_NE(r.code, 0) << c.name;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(slurp(victim), "keep me") << c.name;
    EXPECT_FALSE(stdfs::exists(dst)) << c.name;
  }
}

std::uint64_t mtime_ns(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

void set_mtime_ns(const stdfs::path& p, std::uint64_t ns) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000ull);
  ts[1].tv_nsec = static_cast<long>(ns % 1'000'000'000ull);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

std::uint64_t member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_number() ? v->to_number<std::uint64_t>() : ~0ull;
}

boost::json::object report_of(const Outcome& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.out, ec);
  EXPECT_FALSE(ec || !v.is_object()) << r.out << r.err;
  return ec || !v.is_object() ? boost::json::object() : v.as_object();
}

// Requests to `endpoint` in an audit log.
std::size_t audited(const stdfs::path& log, std::string_view endpoint) {
  std::size_t n = 0;
  for (const auto& r : j8::e2e::audit_records(log))
    if (j8::e2e::str(r, "endpoint") == endpoint) ++n;
  return n;
}

// A folder re-run compares the two listings alone: a file whose size and
// modification time (within 2 s) match is left alone whatever its bytes, so
// an unchanged tree costs no stat, hash or transfer of any file.
TEST_F(TwoDaemons, AFolderReRunComparesSizeAndTimeAloneBothWays) {
  ASSERT_TRUE(files_api());
  const stdfs::path beta_log = home_ / "beta" / "cfg" / "J8" / "audit.log";
  struct Direction {
    std::string what;
    stdfs::path src;      // on disk
    std::string src_arg;  // as typed
    stdfs::path dst;      // on disk
    std::string dst_arg;
  } directions[] = {  // contents into the destination folder, every run
      {"up", home_ / "here" / "up", (home_ / "here" / "up").string() + "/", home_ / "beta" / "up",
       "beta:" + (home_ / "beta" / "up").string()},
      {"down", home_ / "beta" / "down", "beta:" + (home_ / "beta" / "down").string() + "/", home_ / "here" / "down",
       (home_ / "here" / "down").string()},
  };
  // What is done to one source file after the first copy; `dst` is the
  // copy's modification time.
  struct Edit {
    std::string what;
    bool copied;
    std::function<void(const stdfs::path& src, std::uint64_t dst)> apply;
  } edits[] = {
      {"other bytes, same size and time", false,
       [](const stdfs::path& f, std::uint64_t) {
         auto t = mtime_ns(f);
         write_random(f, 1000, 77);
         set_mtime_ns(f, t);
       }},
      {"1.5 s after the copy's time", false, [](const stdfs::path& f, std::uint64_t d) { set_mtime_ns(f, d + 1'500'000'000ull); }},
      {"2 s after the copy's time", true, [](const stdfs::path& f, std::uint64_t d) { set_mtime_ns(f, d + 2'000'000'000ull); }},
      {"3 s before the copy's time", true, [](const stdfs::path& f, std::uint64_t d) { set_mtime_ns(f, d - 3'000'000'000ull); }},
      {"one byte longer", true,
       [](const stdfs::path& f, std::uint64_t d) {
         std::ofstream(f, std::ios::app) << "x";
         set_mtime_ns(f, d);
       }},
  };
  const std::size_t kSmall = 300;
  const std::size_t total = kSmall + 1 + std::size(edits);
  for (const auto& dir : directions) {
    SCOPED_TRACE(dir.what);
    for (std::size_t i = 0; i < kSmall; ++i) {
      stdfs::create_directories(dir.src / ("d" + std::to_string(i % 10)));
      std::ofstream(dir.src / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i))) << "file " << i << "\n";
    }
    write_random(dir.src / "large.bin", 3u << 20, 5);  // above 2 chunks of 1 MiB: copied alone
    for (std::size_t i = 0; i < std::size(edits); ++i) write_random(dir.src / ("e" + std::to_string(i)), 1000, 10 + i);

    auto r = cli({"cp", "--json", "--chunk-mb", "1", dir.src_arg, dir.dst_arg});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(member(report_of(r), "files"), total) << r.out;

    std::vector<std::string> before;
    for (std::size_t i = 0; i < std::size(edits); ++i) {
      auto f = "e" + std::to_string(i);
      before.push_back(slurp(dir.dst / f));
      edits[i].apply(dir.src / f, mtime_ns(dir.dst / f));
    }
    r = cli({"cp", "--json", "--chunk-mb", "1", dir.src_arg, dir.dst_arg});
    ASSERT_EQ(r.code, 0) << r.err;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < std::size(edits); ++i) {
      auto f = "e" + std::to_string(i);
      copied += edits[i].copied;
      EXPECT_EQ(slurp(dir.dst / f), edits[i].copied ? slurp(dir.src / f) : before[i]) << edits[i].what;
    }
    auto rep = report_of(r);
    EXPECT_EQ(member(rep, "files"), copied) << r.out;
    EXPECT_EQ(member(rep, "skipped_unchanged"), total - copied) << r.out;

    // Nothing changed: no file is looked at one by one on either end.
    const std::size_t trees = audited(beta_log, "/v1/files/tree");
    const std::size_t stats = audited(beta_log, "/v1/files/stat");
    const std::size_t untars = audited(beta_log, "/v1/files/untar");
    // The end on this machine is walked once, while the device is asked,
    // not again when the copy lists it: each of its folders is opened once.
    const stdfs::path opens = home_ / ("opens-" + dir.what);
    r = j8({"cp", "--json", "--chunk-mb", "1", dir.src_arg, dir.dst_arg},
           // The leak check at exit cannot run under a tracer.
           {"ip", "netns", "exec", ns_, "env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-e",
            "trace=openat", "-o", opens.string()},
           "7313",
           home_ / "bin");
    ASSERT_EQ(r.code, 0) << r.err;
    {
      std::map<std::string, int> opened;
      std::ifstream in(opens);
      static const std::regex folder_open(R"re(openat\([0-9]+, "(d[0-9])", [^)]*O_DIRECTORY)re");
      for (std::string line; std::getline(in, line);)
        if (std::smatch m; std::regex_search(line, m, folder_open)) ++opened[m[1]];
      EXPECT_EQ(opened.size(), 10u) << slurp(opens);
      for (const auto& [folder, n] : opened) EXPECT_EQ(n, 1) << folder;
    }
    rep = report_of(r);
    EXPECT_EQ(member(rep, "files"), 0u) << r.out;
    EXPECT_EQ(member(rep, "skipped_unchanged"), total) << r.out;
    EXPECT_EQ(member(rep, "bundles"), 0u) << r.out;
    EXPECT_EQ(member(rep, "large_files"), 0u) << r.out;
    for (int i = 0; i < 100 && audited(beta_log, "/v1/files/tree") == trees; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(audited(beta_log, "/v1/files/tree"), trees + 1);
    // One look at the device's end, never one per file: the source's stat
    // answer serves the copy as well.
    EXPECT_EQ(audited(beta_log, "/v1/files/stat"), stats + 1);
    // Nor is an empty folder archive sent to a folder that is there.
    EXPECT_EQ(audited(beta_log, "/v1/files/untar"), untars);
  }
}

// A daemon of an older release without the stat and chunked upload routes:
// `j8 cp` moves a whole file in one request each way, and a body cut off
// midway resumes from what arrived, both ways.
TEST_F(TwoDaemons, AnOlderDaemonGetsAndSendsWholeFilesThatResume) {
  ASSERT_TRUE(files_api());
  constexpr std::uint64_t kSize = 16u << 20, kHalf = 8u << 20;
  // What lies beside a download's target before it starts.
  enum class Left { nothing, whole_with_tag, half_with_tag, half_without_tag, half_with_stale_tag };
  enum class From { start, middle, half, end };  // where the transfer that finished began
  struct Case {
    std::string what;
    bool down;
    std::string cut_get, cut_put;  // body bytes before the proxy cuts the first transfer
    Left left;
    From from;
    std::string warning;
  } cases[] = {
      {"download", true, "0", "0", Left::nothing, From::start, ""},
      {"download cut midway", true, std::to_string(5u << 20), "0", Left::nothing, From::middle,
       "download interrupted (attempt 1)"},
      {"download of a partial file with its tag", true, "0", "0", Left::half_with_tag, From::half, ""},
      {"download of a whole partial file with its tag", true, "0", "0", Left::whole_with_tag, From::end, ""},
      {"download of a partial file without a tag", true, "0", "0", Left::half_without_tag, From::start, ""},
      {"download of a partial file of another version", true, "0", "0", Left::half_with_stale_tag, From::start, ""},
      {"upload", false, "0", "0", Left::nothing, From::start, ""},
      {"upload cut midway", false, "0", std::to_string(5u << 20), Left::nothing, From::middle,
       "upload interrupted (attempt 1)"},
  };
  auto etag_of = [&](const stdfs::path& p) {
    auto r = run(in_ns({"curl", "-s", "--interface", "100.64.0.2",
                        "http://100.64.0.2:7313/v1/files/stat?path=" + p.string()}));
    return j8::e2e::str(boost::json::parse(r.out).as_object(), "etag");
  };
  // Whole-file reads are allowed on beta without asking: its owner sets
  // that at its screen (a `pkcheck` that says yes).
  {
    std::ofstream(home_ / "beta" / "bin" / "pkcheck") << "#!/bin/sh\nexit 0\n";
    stdfs::permissions(home_ / "beta" / "bin" / "pkcheck", stdfs::perms::owner_all);
  }
  auto set = run(in_ns({"curl", "-s", "--interface", "100.64.0.2", "-X", "PUT", "-H", "Content-Type: application/json",
                        "--data-binary", R"({"default":{"files":"allow","files_write":"allow"}})",
                        "http://100.64.0.2:7313/v1/policy"}));
  ASSERT_EQ(set.code, 0) << set.err;
  ASSERT_EQ(set.out.find("\"error\""), std::string::npos) << set.out;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    j8::process::SpawnOptions o;
    o.argv = in_ns({"/usr/bin/python3", std::string(J8_SOURCE_DIR) + "/j8/copy/tests/older_daemon.py", "100.64.0.3",
                    "7313", "100.64.0.2", "7313", "/v1/files/stat,/v1/files/upload,/v1/files/upload/", c.cut_get,
                    c.cut_put, "100.64.0.1"});
    o.out = j8::process::Stdio::Null;
    o.err = j8::process::Stdio::Null;
    auto proxy = j8::process::spawn(o);
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      up = run(in_ns({"curl", "-s", "-o", "/dev/null", "http://100.64.0.3:7313/v1/info"})).code == 0;
      if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up);
    ++n;
    const stdfs::path there = home_ / "beta" / ("old" + std::to_string(n) + ".bin");
    const stdfs::path here = home_ / "here" / ("old" + std::to_string(n) + ".bin");
    write_random(c.down ? there : here, kSize, 40 + n);
    const std::string part = here.string() + ".j8part", tag = here.string() + ".j8part.etag";
    if (c.left != Left::nothing) {
      std::string bytes = slurp(there);
      if (c.left != Left::whole_with_tag) bytes.resize(kHalf);
      std::ofstream(part, std::ios::binary) << bytes;
      if (c.left == Left::half_with_stale_tag) std::ofstream(tag) << "\"0-0\"\n";
      else if (c.left != Left::half_without_tag) std::ofstream(tag) << etag_of(there) << "\n";
    }
    auto r = c.down ? cli({"cp", "--json", "old:" + there.string(), here.string()})
                    : cli({"cp", "--json", here.string(), "old:" + there.string()});
    proxy.kill_group(SIGKILL);
    proxy.wait();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(b3sum(here), b3sum(there));
    auto rep = report_of(r);
    const std::uint64_t from = member(rep, "resumed_from");
    switch (c.from) {
      case From::start: EXPECT_EQ(from, 0u) << r.out; break;
      case From::middle: EXPECT_TRUE(from > 0 && from < kSize) << r.out; break;
      case From::half: EXPECT_EQ(from, kHalf) << r.out; break;
      case From::end:
        EXPECT_EQ(from, kSize) << r.out;
        EXPECT_NE(r.out.find("\"note\": \"already complete\""), std::string::npos) << r.out;
        break;
    }
    if (!c.down) EXPECT_NE(r.out.find("\"verified\": true"), std::string::npos) << r.out;
    if (!c.warning.empty()) EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    EXPECT_FALSE(stdfs::exists(part));
    EXPECT_FALSE(stdfs::exists(tag));
  }
}

// A destination whose disk fills ends the copy at its first refusal, with
// what to do, instead of eight attempts that cannot succeed.
TEST_F(TwoDaemons, AFullDiskEndsTheCopyAtOnceAndSaysWhatToDo) {
  ASSERT_TRUE(files_api());
  const stdfs::path small = home_ / "beta" / "small";
  stdfs::create_directories(small);
  // A 4 MiB disk where beta sees it (its mount namespace ends with it).
  const std::string beta_pid = std::to_string(children_.at(1).pid());
  auto m = run({"nsenter", "-t", beta_pid, "-m", "mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", small.string()});
  ASSERT_EQ(m.code, 0) << m.err;
  write_random(home_ / "here" / "big.bin", 16u << 20, 3);
  stdfs::create_directories(home_ / "here" / "many");
  for (int i = 0; i < 8; ++i) write_random(home_ / "here" / "many" / ("f" + std::to_string(i)), 1u << 20, 60 + i);
  struct Case {
    std::string what;
    std::vector<std::string> args;
  } cases[] = {
      {"a large file", {"cp", "--chunk-mb", "1", (home_ / "here" / "big.bin").string(), "beta:" + small.string()}},
      {"a folder of bundles", {"cp", (home_ / "here" / "many").string(), "beta:" + small.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = cli(c.args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("has no room for the copy; free some space there and run the same command again to resume"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("interrupted (attempt"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("starting over"), std::string::npos) << r.err;
  }
}

// Ctrl-C during a download ends the progress line, says how to go on, and
// the same command then resumes where the first one stopped.
TEST_F(TwoDaemons, CtrlCEndsTheProgressLineAndTheSameCommandResumes) {
  ASSERT_TRUE(files_api());
  const auto src = home_ / "beta" / "ctrlc.bin";
  write_random(src, 64u << 20, 11);
  const auto dst = home_ / "here" / "ctrlc.bin";
  const std::vector<std::string> copy = {"cp", "--streams", "1", "--chunk-mb", "1", "beta:" + src.string(), dst.string()};
  // Types Ctrl-C once the partial file's record holds a done range.
  const boost::json::array plan = {
      {{"file", dst.string() + ".j8part.json"}, {"has", "\"done\":[[0,"}, {"within", 300}, {"as", "recorded"}},
      {{"type", "\x03"}, {"as", "typed"}},
      {{"exit_within", 60}},
  };
  std::vector<std::string> program = {"ip", "netns", "exec", ns_, J8_PROGRAM};
  program.insert(program.end(), copy.begin(), copy.end());
  j8::process::CaptureOptions o;
  o.timeout = 600s;
  o.env_changes["XDG_CONFIG_HOME"] = (home_ / "cfg").string();
  o.env_changes["HOME"] = home_.string();
  o.env_changes["PATH"] = (home_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
  o.env_changes["J8_DAEMON_PORT"] = "7313";
  o.env_changes["J8_CONNECT_ONLY"] = std::nullopt;
  ASSERT_NO_FATAL_FAILURE(hold_loopback());
  auto run_ = j8::process::run_capture(j8::e2e::pty_argv(plan, program), o);
  ASSERT_NO_FATAL_FAILURE(release_loopback());
  ASSERT_TRUE(run_.status.success()) << run_.err;
  auto res = boost::json::parse(run_.out).as_object();
  ASSERT_TRUE(res.at("typed").as_bool()) << "the copy ended before Ctrl-C: " << run_.out;
  const std::string shown(res.at("out").as_string());
  EXPECT_EQ(res.at("exit").as_int64(), 1) << shown;
  // The progress line was drawn and ended before the sentence.
  EXPECT_NE(shown.find("\r\x1b[2K"), std::string::npos) << shown;
  const auto said = shown.find("Error: the copy was interrupted; run the same command again and it resumes where it stopped");
  ASSERT_NE(said, std::string::npos) << shown;
  ASSERT_GT(said, 0u);
  EXPECT_EQ(shown[said - 1], '\n') << shown;
  ASSERT_TRUE(stdfs::exists(dst.string() + ".j8part"));

  std::vector<std::string> again = copy;
  again.insert(again.begin() + 1, "--json");
  auto r = cli(again);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_GT(member(report_of(r), "resumed_from"), 0u) << r.out;
  EXPECT_EQ(b3sum(dst), b3sum(src));
}

// Which storage a workspace uses is checked by the command, with one text
// for every wrong combination, before anything is asked or sent.
TEST_F(CopyE2e, WorkspaceStorageMustBeAFolderOrAnEndpointWithABucket) {
  const std::vector<std::vector<std::string>> storages = {
      {"--local", "/srv/ws", "--endpoint", "https://s3.example"},
      {"--local", "/srv/ws", "--bucket", "b"},
      {"--local", "/srv/ws", "--endpoint", "https://s3.example", "--bucket", "b"},
      {"--endpoint", "https://s3.example"},
      {"--bucket", "b"},
      {},
  };
  for (const auto& storage : storages) {
    std::vector<std::string> args = {"fs", "create", "ws", (home_ / "here").string()};
    args.insert(args.end(), storage.begin(), storage.end());
    auto r = j8(args);
    std::string line;
    for (const auto& a : storage) line += a + " ";
    EXPECT_EQ(r.code, 1) << line << r.err;
    EXPECT_EQ(r.err, "Error: give either --local <folder> or --endpoint <url> --bucket <name>\n") << line;
  }
}

}  // namespace
