// The files API answering another device: the real `j8 daemon` in tailnet
// mode inside a network namespace (as tailnet_test.cpp builds it), a fake
// `tailscale` naming 100.64.0.2 "laptop" of the same owner. Protected places,
// links into them, ".." and another device's upload are refused with their
// exact messages, one audit record each. Needs root and iproute2.
#include <gtest/gtest.h>
#include "tests/e2e/audit_lines.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/tailnet.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/process/process.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using j8::e2e::kFakeTailscale;
using j8::e2e::kTailnetIp;
using j8::e2e::Namespace;
constexpr std::string_view kPort = j8::e2e::kTailnetPort;


struct Answer {
  int status = 0;
  boost::json::value body;
  std::string message() const {
    if (!body.is_object()) return {};
    const auto* m = body.as_object().if_contains("message");
    return m && m->is_string() ? std::string(m->as_string()) : std::string();
  }
};

using j8::e2e::audit_records;
using j8::e2e::str;

std::string q(const stdfs::path& p) {
  std::string out;
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class FilesRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = j8::e2e::namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ns_ = std::make_unique<Namespace>("j8-files-" + std::to_string(::getpid()));
    if (!ns_->error().empty()) GTEST_SKIP() << "cannot make a network namespace: " << ns_->error();
    home_ = stdfs::temp_directory_path() / ("j8-e2e-files-remote-" + std::to_string(::getpid()));
    stdfs::remove_all(home_);
    j8::e2e::write_script(home_ / "bin", "tailscale", kFakeTailscale);
    j8::e2e::write_script(home_ / "bin", "pkcheck", "exit 0");
    home_ = stdfs::canonical(home_);
  }
  void TearDown() override {
    daemon_.reset();
    ns_.reset();
    if (!home_.empty()) stdfs::remove_all(home_);
  }

  void start_daemon() {
    daemon_ = std::make_unique<j8::e2e::Daemon>(home_, std::string(kPort));
    daemon_->argv = ns_->in_ns(daemon_->argv);
    daemon_->env["HOME"] = home_.string();
    daemon_->env["PATH"] = (home_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
  }
  const std::string& log() const { return daemon_->log(); }

  Answer call(std::string_view source, std::vector<std::string> args, const std::string& path) {
    std::vector<std::string> argv{"curl", "-s", "-m", "30", "--interface", std::string(source), "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://" + std::string(kTailnetIp) + ":" + std::string(kPort) + path);
    auto r = ns_->exec(argv);
    Answer a;
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(r.out.c_str() + nl + 1);
    boost::system::error_code ec;
    a.body = boost::json::parse(r.out.substr(0, nl), ec);
    return a;
  }
  Answer post(std::string_view source, const std::string& path, const std::string& json) {
    return call(source, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", json}, path);
  }

  std::unique_ptr<Namespace> ns_;
  stdfs::path home_;
  std::unique_ptr<j8::e2e::Daemon> daemon_;
};

constexpr std::string_view kLaptop = "100.64.0.2";
constexpr std::string_view kSelf = "100.64.0.1";

TEST_F(FilesRemoteTest, RefusesProtectedPlacesLinksDotDotAndOtherDevicesUploads) {
  stdfs::create_directories(home_ / ".ssh");
  std::ofstream(home_ / ".ssh" / "id_ed25519") << "secret";
  stdfs::create_directories(home_ / "share");
  std::ofstream(home_ / "share" / "ok.txt") << "fine";
  stdfs::create_directory_symlink(home_ / ".ssh", home_ / "share" / "keys");
  start_daemon();

  // The person at this machine lets the laptop read and write files.
  Answer policy = call(kSelf, {"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                               R"({"default":{"files":"allow","files_write":"allow"}})"},
                       "/v1/policy");
  ASSERT_EQ(policy.status, 200) << boost::json::serialize(policy.body) << log();

  Answer ok = call(kLaptop, {}, "/v1/files/get?path=" + q(home_ / "share/ok.txt"));
  EXPECT_EQ(ok.status, 200);
  Answer list = call(kLaptop, {}, "/v1/files/list?path=" + q(home_ / "share"));
  ASSERT_EQ(list.status, 200) << boost::json::serialize(list.body);
  ASSERT_EQ(list.body.as_array().size(), 1u);  // the link into .ssh is hidden
  EXPECT_EQ(list.body.as_array()[0].as_object().at("name").as_string(), "ok.txt");

  // A session the person at this machine started.
  Answer mine = post(kSelf, "/v1/files/upload", R"({"path":")" + (home_ / "share/mine.bin").string() + R"(","size":5})");
  ASSERT_EQ(mine.status, 200) << boost::json::serialize(mine.body);
  std::string mine_id(mine.body.as_object().at("id").as_string());

  const std::string read_suffix = "; other devices may not read it, whatever the policy says";
  struct Case {
    std::string what;
    Answer answer;
    int status;
    std::string prefix;
    std::string suffix;
  } cases[] = {
      {"protected file", call(kLaptop, {}, "/v1/files/get?path=" + q(home_ / ".ssh/id_ed25519")), 403,
       "protected path: this is ", read_suffix},
      {"through a link", call(kLaptop, {}, "/v1/files/get?path=" + q(home_ / "share/keys/id_ed25519")), 403,
       "protected path: this is ", read_suffix},
      {"stat through a link", call(kLaptop, {}, "/v1/files/stat?path=" + q(home_ / "share/keys")), 403,
       "protected path: this is ", read_suffix},
      {"write into J8's own files",
       post(kLaptop, "/v1/files/upload", R"({"path":")" + (home_ / "J8/policy.json").string() + R"(","size":3})"),
       403, "this would write ", "other devices may not change it with a file transfer, whatever the policy says "
                                 "(change it on this machine itself)"},
      {"dot dot",
       post(kLaptop, "/v1/files/upload", R"({"path":")" + (home_ / "share/../x").string() + R"(","size":3})"), 400,
       "path must not contain . or .. components", ""},
      {"another device's upload",
       call(kLaptop, {"-X", "PUT", "--data-binary", "12345"}, "/v1/files/upload/" + mine_id + "/0"), 403,
       "this upload session belongs to another device", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.what << ": " << boost::json::serialize(c.answer.body);
    std::string m = c.answer.message();
    EXPECT_TRUE(m.starts_with(c.prefix) && m.ends_with(c.suffix)) << c.what << ": " << m;
  }
  std::ifstream key_file(home_ / ".ssh" / "id_ed25519");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(key_file)), {}), "secret");
  EXPECT_FALSE(stdfs::exists(home_ / "J8" / "policy.json.j8part"));

  // One audit record per files request, each with its status and message.
  std::vector<boost::json::object> files_records;
  for (auto& r : audit_records(home_ / "J8" / "audit.log")) {
    if (str(r, "endpoint").starts_with("/v1/files")) files_records.push_back(r);
  }
  ASSERT_EQ(files_records.size(), 3 + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& r = files_records[3 + i];
    EXPECT_EQ(r.at("status").as_int64(), cases[i].status) << cases[i].what;
    EXPECT_NE(str(r, "result").find(cases[i].prefix), std::string::npos) << str(r, "result");
    EXPECT_EQ(str(r, "caller_node"), "laptop");
  }
}

}  // namespace
