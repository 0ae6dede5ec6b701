// R8 Aririre and Z8 Idadar in the real daemon: `j8 connect` before and
// after the owner's set-up, the account shim serving the home store, the
// dial endpoint's gate with one audit record per refusal, and connect
// switched off and stopped by the kill switch.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "tests/e2e/audit_lines.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using j8::e2e::str;

struct CurlAnswer {
  int status = 0;  // 0: no answer (connection refused, ...)
  std::string body;
};

// curl to 127.0.0.1:<port><path>; `prefix` runs curl under another program
// (setpriv for another account).
CurlAnswer curl_at(std::uint16_t port, std::string path, std::vector<std::string> extra = {},
                   std::vector<std::string> prefix = {}) {
  std::vector<std::string> argv = prefix;
  for (std::string a : {"curl", "-s", "-m", "20", "-w", "\n%{http_code}"}) argv.push_back(a);
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  auto r = j8::e2e::run(argv);
  CurlAnswer a;
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = r.out.substr(0, nl);
  a.status = std::atoi(r.out.c_str() + nl + 1);
  return a;
}

std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ConnectE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = stdfs::temp_directory_path() / ("j8-e2e-connect-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(home_);
    stdfs::create_directories(home_ / "J8");
    stdfs::permissions(home_ / "J8", stdfs::perms::owner_all);
    dial_port_ = j8::e2e::free_port();
    shim_port_ = j8::e2e::free_port();
    // A member another version wrote stays through every rewrite. No mDNS:
    // this daemon is not in a namespace of its own.
    write_config(R"({"account_server":"https://a.example","mdns":false,"local_port":)" + std::to_string(dial_port_) +
                 R"(,"home_port":)" + std::to_string(shim_port_) + "}");
    d_ = std::make_unique<j8::e2e::Daemon>(home_, std::to_string(j8::e2e::free_port()));
    // polkit's check, as if the person confirmed the set-up at the screen.
    j8::e2e::write_script(home_ / "bin", "pkcheck", "exit 0");
    d_->env["PATH"] = (home_ / "bin").string() + ":/usr/bin:/bin";
    d_->start();
    ASSERT_TRUE(d_->wait_for("listening on http://")) << d_->log();
  }
  void TearDown() override {
    d_.reset();
    stdfs::remove_all(home_);
  }

  void write_config(const std::string& text) {
    auto p = home_ / "J8" / "connect.json";
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0600);
  }

  // The j8 command line against this daemon.
  j8::process::CaptureResult cli(std::vector<std::string> args) {
    d_->drain();  // a full standard-error pipe would stall the daemon's logging
    std::vector<std::string> argv{J8_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    j8::process::CaptureOptions o;
    o.timeout = std::chrono::seconds(180);
    o.env_changes = {{"XDG_CONFIG_HOME", home_.string()}, {"J8_DAEMON_PORT", d_->port()},
                     {"XDG_RUNTIME_DIR", d_->runtime_dir().string()}, {"PATH", "/usr/bin:/bin"},
                     {"J8_NO_NOTIFY", "1"}, {"J8_LOG", std::nullopt}, {"J8_CONNECT_ONLY", std::nullopt}};
    return j8::process::run_capture(argv, o);
  }

  json::object status() {
    auto r = cli({"connect", "--json"});
    EXPECT_EQ(r.status.code, 0) << r.err << d_->drain();
    return json::parse(r.out).as_object();
  }

  // Waits until `j8 connect` shows `state` (the supervisor looks every 3 s,
  // and first once the daemon's first answer is out: until then "not
  // started").
  json::object wait_state(const std::string& state) {
    json::object s;
    for (int i = 0; i < 60; ++i) {
      s = status();
      if (str(s, "state") == state && str(s, "detail") != "not started") break;
      std::this_thread::sleep_for(1s);
    }
    return s;
  }

  stdfs::path home_;
  std::uint16_t dial_port_ = 0, shim_port_ = 0;
  std::unique_ptr<j8::e2e::Daemon> d_;
};

TEST_F(ConnectE2E, OwnerSetUpDialGateAndStopping) {
  EXPECT_FALSE(d_->log().find("connect: not available in this build") != std::string::npos) << d_->log();
  auto s = wait_state("off");
  EXPECT_EQ(str(s, "detail"), "this device is not enrolled in an J8 account");
  EXPECT_EQ(str(s, "mode"), "direct");
  auto r = cli({"connect"});
  EXPECT_TRUE(r.out.starts_with("R8 Aririre on ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(": off (this device is not enrolled in an J8 account)\n")) << r.out;
  EXPECT_EQ(curl_at(dial_port_, "/v1/connect/status").status, 0) << "no dial endpoint before the set-up";

  // The owner's set-up through the running daemon.
  EXPECT_EQ(cli({"direct", "init", "--name", std::string(65, 'x')}).err,
            "Error: --name: 1 to 64 characters, no control characters\n");
  r = cli({"direct", "init", "--name", "owner"});
  ASSERT_EQ(r.status.code, 0) << r.err << d_->log();
  EXPECT_NE(r.out.find("This computer  owner ("), std::string::npos) << r.out;
  r = cli({"direct", "init", "--name", "owner"});
  EXPECT_NE(r.err.find("this computer already has an J8 account (see `j8 account status`)"), std::string::npos) << r.err;

  s = wait_state("up");
  ASSERT_EQ(str(s, "state"), "up") << d_->log();
  EXPECT_EQ(str(s, "mode"), "direct");
  EXPECT_EQ(str(s, "local_endpoint"), "127.0.0.1:" + std::to_string(dial_port_));
  // The roster came from the home store, served by this daemon's shim.
  EXPECT_EQ(s.at("trusted_devices").to_number<int>(), 1);
  EXPECT_EQ(str(s, "trust"), "ok");
  auto devices = cli({"connect", "devices", "--json"});
  ASSERT_EQ(devices.status.code, 0) << devices.err;
  auto dv = json::parse(devices.out).as_object();
  EXPECT_EQ(dv.at("self").at("name"), "owner");
  EXPECT_TRUE(dv.at("devices").as_array().empty());

  // The shim answers the account client's calls from the home store, and
  // takes a Host only at its own port.
  EXPECT_EQ(curl_at(shim_port_, "/healthz").status, 200);
  EXPECT_EQ(curl_at(shim_port_, "/healthz", {"-H", "Host: 127.0.0.1:" + std::to_string(dial_port_)}).status, 403);

  // The dial gate: each refusal is one audit record; the local answers none.
  auto before = j8::e2e::audit_records(d_->audit_path()).size();
  struct Case {
    std::vector<std::string> curl_args;
    std::vector<std::string> prefix;
    std::string path;
    int status;
    std::string decision;  // "" when no record is written
  } cases[] = {
      {{"-H", "Origin: http://evil.example"}, {}, "/v1/connect/dial/owner/v1/info", 403, "deny:browser"},
      {{"-H", "Host: evil.example:" + std::to_string(dial_port_)}, {}, "/v1/connect/status", 403, "deny:host"},
      {{"-H", "Host: 127.0.0.1:1"}, {}, "/v1/connect/status", 403, "deny:host"},
      {{}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, "/v1/connect/devices", 403, "deny:peer"},
      {{}, {}, "/v1/connect/dial/owner/v1/info", 400, ""},
      {{}, {}, "/v1/connect/dial/nobody-here/v1/info", 404, ""},
      {{}, {}, "/v1/connect/network-changed", 404, ""},
      {{"-X", "POST"}, {}, "/v1/connect/network-changed", 200, ""},
  };
  std::vector<std::string> decisions;
  for (const auto& c : cases) {
    if (!c.prefix.empty() && ::geteuid() != 0) continue;  // another account needs root to switch to
    auto a = curl_at(dial_port_, c.path, c.curl_args, c.prefix);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    if (!c.decision.empty()) decisions.push_back(c.decision);
  }
  auto records = j8::e2e::audit_records(d_->audit_path());
  std::vector<std::string> written;
  for (auto i = before; i < records.size(); ++i) {
    if (str(records[i], "route") == "connect-dial") written.push_back(str(records[i], "decision"));
  }
  EXPECT_EQ(written, decisions);
  EXPECT_EQ(status().at("network_changes").to_number<int>(), 1);

  // A burst of network-change notices (one curl, four requests): those
  // within 2 s of a restart are folded into one restart at the 2-second
  // mark, which does come.
  auto burst_url = "http://127.0.0.1:" + std::to_string(dial_port_) + "/v1/connect/network-changed";
  auto burst = j8::e2e::run({"curl", "-s", "-m", "20", "-X", "POST", "-w", "\n", burst_url, burst_url, burst_url,
                             burst_url});
  int at_once = 0, folded = 0;
  std::istringstream lines(burst.out);
  for (std::string line; std::getline(lines, line);) {
    auto answer = json::parse(line).as_object();
    EXPECT_EQ(answer.at("ok"), true) << line;
    (answer.at("coalesced").as_bool() ? folded : at_once)++;
  }
  ASSERT_EQ(at_once + folded, 4) << burst.out << burst.err;
  EXPECT_GT(folded, 0) << "four notices within milliseconds: " << burst.out;
  const int served = 1 + at_once + (folded > 0 ? 1 : 0);
  int changes = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;;) {
    changes = status().at("network_changes").to_number<int>();
    if (changes >= served || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(changes, served) << "the folded notices were never served: " << burst.out << d_->drain();
  EXPECT_LT(changes, 1 + 4) << "each notice restarted the links: " << burst.out;

  // Off: the dial endpoint closes, the other members of connect.json stay.
  r = cli({"connect", "disable"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  s = wait_state("off");
  EXPECT_EQ(str(s, "detail"), "turned off (connect.json; `j8 connect enable` turns it on)");
  EXPECT_EQ(curl_at(dial_port_, "/v1/connect/status").status, 0);
  auto config = json::parse(read_text(home_ / "J8" / "connect.json")).as_object();
  EXPECT_EQ(config.at("account_server"), "https://a.example");
  EXPECT_EQ(config.at("enabled"), false);
  r = cli({"connect", "devices"});
  EXPECT_EQ(r.err, "Error: R8 Aririre is not running on this machine (see `j8 connect`)\n");

  // On again, then the kill switch stops it with its own reason.
  EXPECT_EQ(cli({"connect", "enable"}).status.code, 0);
  EXPECT_EQ(str(wait_state("up"), "state"), "up");
  EXPECT_EQ(cli({"kill", "on"}).status.code, 0);
  s = wait_state("off");
  EXPECT_EQ(str(s, "detail"), "the kill switch is engaged (the home socket is closed until it is released)");
  EXPECT_EQ(s.at("enabled"), true);
  EXPECT_EQ(curl_at(dial_port_, "/v1/connect/status").status, 0);
}

}  // namespace
