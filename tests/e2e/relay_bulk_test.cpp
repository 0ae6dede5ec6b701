// Bulk data and Tailscale's cloud relay: the real daemon in tailnet mode
// (a network namespace, a fake `tailscale` that reaches the laptop at
// 100.64.0.2 only through the relay). A file larger than 1 MB does not get
// through in pieces of 1 MiB, read by ranges or written at offsets; small
// whole files still pass as often as asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/tailnet.hpp"
#include "tests/e2e/support/tailnet_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using j8::e2e::kTailnetIp;
using j8::e2e::kTailnetPort;

// The fake of support/tailnet.cpp, with the laptop behind the relay.
constexpr std::string_view kRelayTailscale = R"sh(#!/bin/sh
node() {
  printf '{"Node":{"Name":"%s.tail.ts.net.","ComputedName":"%s","StableID":"%s"},' "$1" "$1" "$2"
  printf '"UserProfile":{"ID":%s,"LoginName":"%s"}}\n' "$3" "$4"
}
case "$1" in
ip) echo 100.64.0.1 ;;
whois)
  case "$3" in
  100.64.0.1) node pc nSELF 7 me@example.com ;;
  100.64.0.2) node laptop nLAPTOP 7 me@example.com ;;
  *) echo "no match for IP:port" >&2; exit 1 ;;
  esac ;;
status) cat <<'J'
{"BackendState":"Running",
 "Self":{"HostName":"pc","DNSName":"pc.tail.ts.net.","TailscaleIPs":["100.64.0.1"],"Online":true},
 "Peer":{"l":{"HostName":"laptop","DNSName":"laptop.tail.ts.net.","TailscaleIPs":["100.64.0.2"],"Online":true,"Relay":"fra"}}}
J
;;
*) exit 0 ;;
esac
)sh";

constexpr std::string_view kLaptop = "100.64.0.2";
constexpr std::string_view kSelf = "100.64.0.1";
constexpr std::size_t MiB = 1 << 20;

class RelayBulkTest : public j8::e2e::TailnetFixture {
 protected:
  RelayBulkTest() : TailnetFixture("relaybulk") {}
  void SetUp() override {
    TailnetFixture::SetUp();
    if (IsSkipped()) return;
    j8::e2e::write_script(home_ / "bin", "tailscale", kRelayTailscale);
    j8::e2e::write_script(home_ / "bin", "pkcheck", "exit 0");
    home_ = stdfs::canonical(home_);
  }

  // curl from `source`: the status code.
  std::string call(std::string_view source, std::vector<std::string> args, const std::string& path) {
    std::vector<std::string> argv{"curl", "-s", "-m", "60", "--interface", std::string(source),
                                  "-o",   "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://" + std::string(kTailnetIp) + ":" + std::string(kTailnetPort) + path);
    return ns_->exec(argv).out;
  }
};

TEST_F(RelayBulkTest, PiecesOfALargeFileDoNotGetThroughTheRelay) {
  std::string big(3 * MiB, 'b');
  std::ofstream(home_ / "big.bin", std::ios::binary) << big;
  std::ofstream(home_ / "small.txt") << std::string(200 * 1024, 's');
  std::ofstream(home_ / "piece.bin", std::ios::binary) << std::string(MiB, 'p');
  start_daemon(home_, "computer use: helper");
  ASSERT_EQ(call(kSelf, {"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                         R"({"default":{"files":"allow","files_write":"allow"}})"},
                 "/v1/policy"),
            "200")
      << log();

  auto range = [](std::size_t first, std::size_t last) {
    return std::vector<std::string>{"-H", "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last)};
  };
  const std::string big_path = "/v1/files/get?path=" + (home_ / "big.bin").string();
  const std::string small_path = "/v1/files/get?path=" + (home_ / "small.txt").string();
  const std::string put_path = "/v1/files/put?path=" + (home_ / "written.bin").string();
  const std::string piece = "@" + (home_ / "piece.bin").string();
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

}  // namespace
