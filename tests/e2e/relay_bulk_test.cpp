// Bulk data and Tailscale's cloud relay: the real daemon in tailnet mode
// (a network namespace, a fake `tailscale` that reaches the laptop at
// 100.64.0.2 only through the relay). A file larger than 1 MB does not get
// through in pieces of 1 MiB, read by ranges or written at offsets; small
// whole files still pass as often as asked. `j8 cp` itself refuses to move
// such a file, whatever its chunk size, before any of it goes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/tailnet.hpp"
#include "tests/e2e/support/tailnet_fixture.hpp"
#include "tests/support/test_files.hpp"

namespace {

namespace stdfs = std::filesystem;
using j8::e2e::kTailnetIp;
using j8::e2e::kTailnetPort;

// The fake of support/tailnet.cpp, with the laptop behind the relay.
const std::string kRelayTailscale = j8::e2e::fake_tailscale(R"("Relay":"fra")");

// Address the laptop's requests come from. The daemon tells callers apart by source address, so
// passing this or kSelf to call() decides whether a request counts as relayed or local.
constexpr std::string_view kLaptop = "100.64.0.2";
constexpr std::string_view kSelf = "100.64.0.1";
// 1048576 bytes, the same number written out as the offset in the second write step below.
constexpr std::size_t MiB = 1 << 20;

class RelayBulkTest : public j8::e2e::TailnetFixture {
 protected:
  RelayBulkTest() : TailnetFixture("relaybulk") {}
  void SetUp() override {
    TailnetFixture::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so without this
    // check the lines below would go on with a half-made fixture.
    if (HasFatalFailure()) return;
    j8::e2e::write_script(home_ / "bin", "tailscale", kRelayTailscale);
    // A pkcheck that exits 0 reports the caller as authorized, so a change that needs a person's
    // confirmation goes through with nobody at the machine.
    j8::e2e::write_script(home_ / "bin", "pkcheck", "exit 0");
    home_ = stdfs::canonical(home_);
  }

  // curl from `source`: the status code.
  std::string call(std::string_view source, std::vector<std::string> args, const std::string& path) {
    // The body is thrown away and only the status code reaches stdout. When no answer arrives
    // within 60 seconds curl prints 000, which matches no expected status and so shows up as a
    // failed step.
    std::vector<std::string> argv{"curl", "-s", "-m", "60", "--interface", std::string(source),
                                  "-o",   "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://" + std::string(kTailnetIp) + ":" + std::string(kTailnetPort) + path);
    return ns_->exec(argv).out;
  }
};

TEST_F(RelayBulkTest, PiecesOfALargeFileDoNotGetThroughTheRelay) {
  // Three MiB leaves data beyond the second piece, so the steps can also ask for a single byte at
  // offset 2097152.
  std::string big(3 * MiB, 'b');
  std::ofstream(home_ / "big.bin", std::ios::binary) << big;
  std::ofstream(home_ / "small.txt") << std::string(200 * 1024, 's');
  std::ofstream(home_ / "piece.bin", std::ios::binary) << std::string(MiB, 'p');
  start_daemon(home_, "computer use: helper");
  // Reading and writing files are allowed for callers by default before the steps run, so a 409
  // below comes from the relay limit and not from a policy refusal.
  ASSERT_EQ(call(kSelf, {"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                         R"({"default":{"files":"allow","files_write":"allow"}})"},
                 "/v1/policy"),
            "200")
      << log();

  // Both ends of an HTTP byte range are inclusive: range(0, MiB - 1) gives bytes=0-1048575,
  // exactly one MiB, and range(2 * MiB, 2 * MiB) asks for one byte.
  auto range = [](std::size_t first, std::size_t last) {
    return std::vector<std::string>{"-H", "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last)};
  };
  const std::string big_path = "/v1/files/get?path=" + (home_ / "big.bin").string();
  const std::string small_path = "/v1/files/get?path=" + (home_ / "small.txt").string();
  const std::string put_path = "/v1/files/put?path=" + (home_ / "written.bin").string();
  // The leading @ makes curl read the request body from the file.
  const std::string piece = "@" + (home_ / "piece.bin").string();
  // The order matters, because all steps run against one daemon that remembers what went before.
  // The first MiB passes with 206, and after it even one more byte of the same file gets 409. The
  // refused whole read ahead of it does not use up that first piece. The last step shows that the
  // limit is tied to the relayed caller and not to the file.
  struct Step {
    std::string what;
    std::string_view from;
    std::vector<std::string> args;
    std::string path;
    std::string status;
  } steps[] = {
      {"whole large file", kLaptop, {}, big_path, "409"},
      {"its first MiB", kLaptop, range(0, MiB - 1), big_path, "206"},
      {"its second MiB", kLaptop, range(MiB, 2 * MiB - 1), big_path, "409"},
      {"one more byte", kLaptop, range(2 * MiB, 2 * MiB), big_path, "409"},
      {"a small file", kLaptop, {}, small_path, "200"},
      {"the small file again", kLaptop, {}, small_path, "200"},
      {"and again", kLaptop, {}, small_path, "200"},
      {"a write of the first MiB", kLaptop, {"-X", "PUT", "--data-binary", piece}, put_path, "200"},
      {"the next MiB at its offset", kLaptop, {"-X", "PUT", "--data-binary", piece}, put_path + "&offset=1048576",
       "409"},
      {"this machine reads it all", kSelf, {}, big_path, "200"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(call(s.from, s.args, s.path), s.status) << s.what << "\n" << log();
  }
}

// `j8 cp` against the files API stand-in of the copy tests, "box" at
// 127.0.0.1, which this machine reaches only through the relay.
constexpr std::string_view kBoxBehindRelay = R"sh(#!/bin/sh
case "$1" in
ip) echo 100.64.0.1 ;;
whois) printf '{"Node":{"Name":"pc.tail.ts.net.","ComputedName":"pc","StableID":"n"},"UserProfile":{"ID":7,"LoginName":"me@example.com"}}\n' ;;
status) cat <<'J'
{"BackendState":"Running","Self":{"HostName":"pc","DNSName":"pc.tail.ts.net.","TailscaleIPs":["100.64.0.1"],"Online":true,"UserID":7},
 "Peer":{"p0":{"HostName":"box","DNSName":"box.tail.ts.net.","TailscaleIPs":["127.0.0.1"],"Online":true,"UserID":7,"Relay":"fra"}},
 "User":{"7":{"ID":7,"LoginName":"me@example.com"}}}
J
;;
*) exit 0 ;;
esac
)sh";

TEST(RelayBulkCopy, RefusesALargeFileWhateverTheChunkSize) {
  const stdfs::path home = stdfs::temp_directory_path() / ("j8-e2e-relaycp-" + std::to_string(::getpid()));
  stdfs::remove_all(home);
  stdfs::create_directories(home / "bin");
  stdfs::create_directories(home / "remote");
  j8::e2e::write_script(home / "bin", "tailscale", kBoxBehindRelay);
  std::ofstream(home / "big.bin", std::ios::binary) << std::string(3 * MiB, 'c');
  // Exactly 1048576 bytes, the largest size expected to pass. It is more than 1,000,000, so the "1
  // MB" in the refusal text has to mean one MiB.
  std::ofstream(home / "small.bin", std::ios::binary) << std::string(MiB, 's');

  j8::process::SpawnOptions o;
  o.argv = {"/usr/bin/python3", std::string(J8_SOURCE_DIR) + "/j8/copy/tests/files_standin.py",
            (home / "remote").string(), (home / "port").string(), (home / "cue.json").string()};
  o.out = j8::process::Stdio::Null;
  o.err = j8::process::Stdio::Null;
  auto box = j8::process::spawn(o);
  // The port file doubles as the ready signal and as the source of J8_DAEMON_PORT below. The wait
  // ends after at most 200 x 50 ms, about 10 seconds.
  for (int i = 0; i < 200 && !stdfs::exists(home / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(stdfs::exists(home / "port"));
  auto cp = [&](std::string chunk, const std::string& file) {
    j8::process::CaptureOptions c;
    // The fake tailscale's folder comes first in PATH so that it is found ahead of an installed
    // one.
    c.env_changes = {{"PATH", (home / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                     {"HOME", home.string()},
                     {"XDG_CONFIG_HOME", (home / "cfg").string()},
                     {"J8_DAEMON_PORT", j8::test_files::slurp(home / "port")},
                     {"J8_CONNECT_ONLY", std::nullopt},
                     {"J8_CLIENT_APPROVAL_WAIT_S", "20"},
                     {"ASAN_OPTIONS", "detect_leaks=0"}};
    c.timeout = std::chrono::seconds(120);
    return j8::process::run_capture(
        {J8_PROGRAM, "cp", "--chunk-mb", chunk, (home / file).string(), "box:/" + file}, c);
  };
  // With 1 the 3 MiB file would go as three pieces that each fit the limit, with 4 as a single
  // piece; both must be refused on the size of the whole file.
  for (std::string chunk : {"1", "4"}) {
    SCOPED_TRACE("--chunk-mb " + chunk);
    auto refused = cp(chunk, "big.bin");
    EXPECT_EQ(refused.status.code, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(home.string() + "/big.bin is larger than 1 MB and the only path to box is Tailscale's "
                                               "cloud relay"),
              std::string::npos)
        << refused.err;
  }
  // Looked at after both attempts, this shows that neither left even a partial file on the other
  // side.
  EXPECT_FALSE(stdfs::exists(home / "remote" / "big.bin"));
  // A file of 1 MB still goes.
  auto small = cp("1", "small.bin");
  EXPECT_EQ(small.status.code, 0) << small.out << small.err;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a MiB each.
  EXPECT_TRUE(j8::test_files::slurp(home / "remote" / "small.bin") == std::string(MiB, 's'));
  box.kill_group(SIGKILL);
  box.wait();
  stdfs::remove_all(home);
}

}  // namespace
