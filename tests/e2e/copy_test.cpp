// `j8 cp` and `j8 fs` as a person runs them: the real j8 program, devices
// named through a fake `tailscale` first on PATH. The device is either a
// files API stand-in that fails on cue (the retry rules), or real daemons,
// each with its own data folder, on tailnet addresses inside a network
// namespace made for the test (needs root and iproute2).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/process/process.hpp"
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
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ns_ = "j8-copy-" + std::to_string(::getpid());
    run({"ip", "netns", "del", ns_});
    if (run({"ip", "netns", "add", ns_}).code != 0) GTEST_SKIP() << "cannot make a network namespace";
    made_ = true;
    for (auto cmd : {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
                     {"ip", "addr", "add", "100.64.0.1/32", "dev", "lo"},
                     {"ip", "addr", "add", "100.64.0.2/32", "dev", "lo"}})
      ASSERT_EQ(run(in_ns(cmd)).code, 0);
    port_ = "7313";
    install_tailscale(home_ / "bin", fake_tailscale("100.64.0.1", {{"beta", "100.64.0.2"}}));
    start("alpha", "100.64.0.1", {{"beta", "100.64.0.2"}});
    start("beta", "100.64.0.2", {{"alpha", "100.64.0.1"}});
  }
  void TearDown() override {
    CopyE2e::TearDown();
    if (made_) run({"ip", "netns", "del", ns_});
  }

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
  write_random(big, 200u << 20, 7);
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
  r = cli({"cp", "beta:" + (home_ / "beta" / "tree").string() + "/", (home_ / "here" / "back").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(run({"diff", "-r", tree.string(), (home_ / "here" / "back").string()}).code, 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(b3sum(home_ / "here" / "back" / ("large" + std::to_string(i))), b3sum(tree / ("large" + std::to_string(i))));
}

TEST_F(TwoDaemons, AKilledDownloadResumesFromItsPartialFile) {
  ASSERT_TRUE(files_api());
  const auto src = home_ / "beta" / "kill.bin";
  stdfs::create_directories(src.parent_path());
  // Large enough that the download is still going when its first record is
  // on disk, now that each chunk's request no longer waits on the owner lookup.
  write_random(src, 1024u << 20, 9);
  const auto dst = home_ / "here" / "kill.bin";
  j8::process::SpawnOptions o;
  o.argv = {"ip", "netns", "exec", ns_, J8_PROGRAM, "cp", "--streams", "1", "--chunk-mb", "1", "beta:" + src.string(),
            dst.string()};
  o.env_changes["XDG_CONFIG_HOME"] = (home_ / "cfg").string();
  o.env_changes["PATH"] = (home_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
  o.env_changes["J8_DAEMON_PORT"] = "7313";
  o.out = j8::process::Stdio::Null;
  o.err = j8::process::Stdio::Null;
  auto child = j8::process::spawn(o);
  // Kill it once a good part of the file is on disk and in the record.
  bool recorded = false;
  for (int i = 0; i < 12000 && !recorded && !child.try_wait(); ++i) {
    auto rec = slurp(stdfs::path(dst.string() + ".j8part.json"));
    recorded = rec.find("\"done\":[[0,") != std::string::npos;
    if (!recorded) std::this_thread::sleep_for(5ms);
  }
  child.kill_group(SIGKILL);
  child.wait();
  if (!recorded) GTEST_SKIP() << "the download ended before it could be interrupted";
  ASSERT_TRUE(stdfs::exists(dst.string() + ".j8part"));
  auto r = cli({"cp", "--json", "beta:" + src.string(), dst.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("\"resumed_from\": 0,"), std::string::npos) << r.out;
  EXPECT_EQ(b3sum(dst), b3sum(src));
}

}  // namespace
