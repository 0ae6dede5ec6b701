// Stay-awake and Wake-on-LAN through the real daemon and `j8`: the hold is a
// `systemd-inhibit` child (a recording stand-in that runs what it is given),
// and the magic packet is caught by a UDP listener in a second network
// namespace across a veth pair.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/tailnet.hpp"
#include "tests/support/test_files.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using j8::test_files::slurp;

constexpr std::string_view kRecordingInhibit = R"(#!/bin/sh
echo "$@" >> "$(dirname "$0")/inhibit.args"
while [ "${1#--}" != "$1" ]; do shift; done
exec "$@"
)";

struct Machine {
  j8::fs::test::TempDir temp;
  stdfs::path bin = temp.path() / "bin";
  std::uint16_t port = j8::e2e::free_port();
  std::unique_ptr<j8::e2e::Daemon> daemon;
  const j8::e2e::Namespace* ns = nullptr;

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_CONFIG_HOME", temp.path().string()},
            {"XDG_RUNTIME_DIR", (temp.path() / "run").string()},
            {"J8_DAEMON_PORT", std::to_string(port)},
            {"J8_CONNECT_ONLY", std::nullopt},
            {"J8_LOG", std::nullopt},
            {"J8_NO_NOTIFY", "1"},
            {"ASAN_OPTIONS", "detect_leaks=0"},
            {"J8_CLIENT_APPROVAL_WAIT_S", "5"},
            {"PATH", bin.string() + ":/usr/sbin:/usr/bin:/bin"}};
  }
  void start() {
    // polkit's check, as if the person confirmed the policy change at the screen.
    j8::e2e::write_script(bin, "pkcheck", "exit 0");
    daemon = std::make_unique<j8::e2e::Daemon>(temp.path(), std::to_string(port));
    if (ns) daemon->argv = ns->in_ns(daemon->argv);
    for (const auto& [k, v] : env()) daemon->env[k] = v;
    daemon->start();
    ASSERT_TRUE(daemon->wait_for("computer use: helper")) << daemon->log();
    // Control requests from this machine run without a person's approval.
    ASSERT_EQ(curl("PUT", "/v1/policy", R"({"default":{"control":"allow"}})").status, 200);
  }
  std::vector<std::string> wrap(std::vector<std::string> argv) const { return ns ? ns->in_ns(argv) : argv; }
  j8::e2e::CurlAnswer curl(const std::string& method, const std::string& path, const std::string& body = {}) {
    std::vector<std::string> a = {"curl", "-s", "-m", "30", "-w", "\n%{http_code}", "-X", method};
    if (!body.empty()) a.insert(a.end(), {"-H", "Content-Type: application/json", "-d", body});
    a.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    return j8::e2e::curl_answer(j8::e2e::run(wrap(a)).out);
  }
  j8::process::CaptureResult j8(std::vector<std::string> args) {
    if (daemon) daemon->drain();
    args.insert(args.begin(), J8_PROGRAM);
    j8::process::CaptureOptions o;
    o.env_changes = env();
    o.timeout = 60s;
    return j8::process::run_capture(wrap(args), o);
  }
};

bj::value parse(const std::string& s) {
  try {
    return bj::parse(s);
  } catch (...) {
    ADD_FAILURE() << "not JSON: " << s;
    return {};
  }
}

TEST(MachineAwake, TheDaemonHoldsALogindInhibitorAndTheRoutesAndCommandSwitchIt) {
  Machine m;
  j8::e2e::write_script(m.bin, "systemd-inhibit", kRecordingInhibit);
  m.start();
  ASSERT_TRUE(m.daemon->wait_for("stay awake: inhibitor taken")) << m.daemon->log();
  EXPECT_EQ(slurp(m.bin / "inhibit.args"),
            "--what=sleep:idle --who=J8 Daemon --why=keeps this computer reachable from your other computers "
            "--mode=block cat\n");
  EXPECT_EQ(slurp(m.temp.path() / "J8" / "awake.json"),
            "{\n  \"enabled\": true,\n  \"until\": null,\n  \"battery_floor\": 20\n}");
  auto got = m.curl("GET", "/v1/awake");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(parse(got.body).at("active"), true);
  EXPECT_EQ(parse(got.body).at("lid_closed"), "needs_privilege");

  auto on = m.j8({"awake", "on", "--minutes", "30", "--floor", "25"});
  ASSERT_EQ(on.status.code, 0) << on.err;
  EXPECT_NE(on.out.find("  enabled:        true\n  holding now:    true\n"), std::string::npos) << on.out;
  EXPECT_NE(on.out.find("  until:          "), std::string::npos) << on.out;
  EXPECT_NE(on.out.find("  battery floor:  25%\n"), std::string::npos) << on.out;

  auto off = m.j8({"awake", "off"});
  ASSERT_EQ(off.status.code, 0) << off.err;
  EXPECT_NE(off.out.find("  enabled:        false\n  holding now:    false\n"), std::string::npos) << off.out;
  EXPECT_EQ(off.out.find("until"), std::string::npos) << off.out;
  EXPECT_TRUE(m.daemon->wait_for("stay awake: inhibitor released (Disabled)")) << m.daemon->log();
  // The stand-in's `cat` ended with the hold.
  EXPECT_NE(j8::e2e::run({"pgrep", "-f", "--", "--what=sleep:idle"}).status.code, 0);

  struct Refusal {
    std::string body;
    std::string message;
  };
  for (const auto& r : std::vector<Refusal>{{R"({"enabled":true,"minutes":10081})", "minutes must be 1..=10080"},
                                            {R"({"enabled":true,"minutes":0,"battery_floor":4})", "minutes must be 1..=10080"},
                                            {R"({"enabled":true,"battery_floor":4})", "battery_floor must be 5..=50"},
                                            {R"({"minutes":5})", "invalid JSON body: "}}) {
    auto a = m.curl("PUT", "/v1/awake", r.body);
    EXPECT_EQ(a.status, 400) << r.body;
    EXPECT_NE(parse(a.body).at("message").as_string().find(r.message), std::string::npos) << a.body;
  }
  EXPECT_EQ(parse(m.curl("GET", "/v1/awake").body).at("enabled"), false) << "refusals change nothing";

  auto bad = m.j8({"awake", "On"});
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_NE(bad.err.find("expected `on` or `off`, got On"), std::string::npos) << bad.err;
}

TEST(MachineAwake, WithoutLogindTheHoldFailsVisiblyAndTheDaemonRuns) {
  Machine m;
  j8::e2e::write_script(m.bin, "systemd-inhibit", "echo 'Failed to connect to bus: No such file or directory' >&2\nexit 1");
  m.start();
  ASSERT_TRUE(m.daemon->wait_for("stay awake: could not take the inhibitor: ")) << m.daemon->log();
  auto s = parse(m.curl("GET", "/v1/awake").body);
  EXPECT_EQ(s.at("active"), false);
  EXPECT_EQ(s.at("last_error").as_string(),
            "`systemd-inhibit --what=sleep:idle --who=J8 Daemon --why=keeps this computer reachable from your other "
            "computers --mode=block cat` failed: Failed to connect to bus: No such file or directory");
  auto shown = m.j8({"awake"});
  EXPECT_NE(shown.out.find("  last error:     `systemd-inhibit"), std::string::npos) << shown.out;
}

// The hold stands only once systemd-inhibit runs its command: a refusal that
// comes late is no hold, and a hold lost later shows as lost, with
// systemd-inhibit's own words, not as a silent false.
TEST(MachineAwake, TheHoldIsReportedAsItIsWithItsError) {
  const std::string command =
      "`systemd-inhibit --what=sleep:idle --who=J8 Daemon --why=keeps this computer reachable from your other "
      "computers --mode=block cat` failed: ";
  {
    Machine m;
    j8::e2e::write_script(m.bin, "systemd-inhibit", "sleep 0.6\necho 'Access denied' >&2\nexit 1");
    m.start();
    ASSERT_TRUE(m.daemon->wait_for("stay awake: could not take the inhibitor: " + command + "Access denied"))
        << m.daemon->log();
    auto shown = m.j8({"awake"});
    EXPECT_NE(shown.out.find("  holding now:    false\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("  last error:     " + command + "Access denied"), std::string::npos) << shown.out;
  }
  {
    Machine m;
    j8::e2e::write_script(m.bin, "systemd-inhibit",
                          "while [ \"${1#--}\" != \"$1\" ]; do shift; done\nexec 3<&0\n\"$@\" <&3 &\n"
                          "echo $! > \"$(dirname \"$0\")/cat.pid\"\nwait $!\n"
                          "echo 'the inhibitor lock was lost' >&2\nexit 1");
    m.start();
    ASSERT_TRUE(m.daemon->wait_for("stay awake: inhibitor taken")) << m.daemon->log();
    EXPECT_EQ(parse(m.curl("GET", "/v1/awake").body).at("active"), true);
    pid_t cat = 0;
    std::ifstream(m.bin / "cat.pid") >> cat;
    ASSERT_GT(cat, 0);
    ::kill(cat, SIGTERM);
    bj::value s;
    for (int i = 0; i < 50; ++i) {
      s = parse(m.curl("GET", "/v1/awake").body);
      if (s.at("active") == false) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(s.at("active"), false) << s;
    ASSERT_TRUE(s.at("last_error").is_string()) << s;
    const std::string error(s.at("last_error").as_string());
    EXPECT_TRUE(error.starts_with(command) && error.ends_with("the inhibitor lock was lost")) << error;
  }
}

// A command whose request waits for a person says so at once on standard
// error, naming the device and how to answer; bad arguments are refused
// before anyone is asked.
TEST(MachineAwake, ACommandThatWaitsForAnApprovalSaysSoAtOnce) {
  Machine m;
  j8::e2e::write_script(m.bin, "systemd-inhibit", kRecordingInhibit);
  m.start();
  ASSERT_EQ(m.curl("PUT", "/v1/policy", R"({"default":{"control":"ask","agents":"ask"}})").status, 200);
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"awake", "on", "--minutes", "0"}, "Error: minutes must be 1..=10080\n"},
      {{"awake", "on", "--floor", "60"}, "Error: battery_floor must be 5..=50\n"},
      {{"accounts", "add", "--tool", "claude", "--label", std::string(65, 'x')},
       "Error: label must be 1 to 64 characters without control characters\n"},
  };
  for (const auto& b : bad) {
    auto r = m.j8(b.args);
    EXPECT_EQ(r.status.code, 1) << b.args[0];
    EXPECT_EQ(r.err, b.err);
    EXPECT_EQ(m.curl("GET", "/v1/approvals").body, "[]") << "nothing was asked for " << b.args[0];
  }

  j8::process::SpawnOptions o;
  o.argv = {J8_PROGRAM, "awake", "off"};
  o.env_changes = m.env();
  o.err = j8::process::Stdio::Pipe;
  o.out = j8::process::Stdio::Null;
  auto waiting = j8::process::spawn(o);
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (err.find("(to refuse: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{waiting.stderr_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(waiting.stderr_fd(), buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<std::size_t>(n));
  }
  auto list = parse(m.curl("GET", "/v1/approvals").body);
  ASSERT_EQ(list.as_array().size(), 1u) << list;
  const auto& pending = list.as_array()[0].as_object();
  const std::string id(pending.at("id").as_string()), node(pending.at("caller").as_string());
  const std::string device = bj::value_to<std::string>(parse(m.curl("GET", "/v1/info").body).at("hostname"));
  EXPECT_EQ(err, "  waiting: " + device + " is asking a person to approve: " +
                     std::string(pending.at("summary").as_string()) + " [control]\n           on " + device +
                     ", run:  j8 approvals approve " + id + "     (to refuse: j8 approvals deny " + id + ")\n")
      << node;
  auto deny = m.j8({"approvals", "deny", id});
  EXPECT_EQ(deny.status.code, 0) << deny.err;
  waiting.wait();
}

// The listener prints each datagram as "<length> <hex>" on a line.
constexpr std::string_view kListener = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("0.0.0.0", 9))
print("ready", flush=True)
s.settimeout(60)
for _ in range(int(sys.argv[1])):
    data, addr = s.recvfrom(2048)
    print(len(data), data.hex(), addr[0], flush=True)
)";

TEST(MachineWake, TheMagicPacketReachesAListenerOnTheOtherSideOfTheLan) {
  ASSERT_EQ(j8::e2e::namespace_unavailable(), "");
  // Names of this run's own: two runs of the suite at once share the host.
  const std::string run = std::to_string(::getpid());
  j8::e2e::Namespace here("j8m-wake-a" + run), there("j8m-wake-b" + run);
  ASSERT_EQ(here.error(), "");
  ASSERT_EQ(there.error(), "");
  ASSERT_EQ(j8::e2e::join_home_network(here, there, "192.168.88.1/24", "192.168.88.2/24"), "");

  j8::process::SpawnOptions o;
  o.argv = there.in_ns({"/usr/bin/python3", "-c", std::string(kListener), "3"});
  o.out = j8::process::Stdio::Pipe;
  auto listener = j8::process::spawn(o);
  std::string heard;
  auto read_line = [&] {
    char c;
    std::string line;
    while (::read(listener.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  ASSERT_EQ(read_line(), "ready");

  Machine m;
  m.ns = &here;
  j8::e2e::write_script(m.bin, "systemd-inhibit", kRecordingInhibit);
  m.start();
  std::string mac_hex = "aabbccddeeff";
  std::string packet = "ffffffffffff";
  for (int i = 0; i < 16; ++i) packet += mac_hex;

  auto a = m.curl("POST", "/v1/wake", R"({"mac":" AA:BB:CC:DD:EE:FF "})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            R"({"ok":true,"mac":"aa:bb:cc:dd:ee:ff","sent":[{"iface":"home0","from":"192.168.88.1","to":"192.168.88.255"}],"failed":[]})");
  EXPECT_EQ(read_line(), "102 " + packet + " 192.168.88.1");

  auto given = m.curl("POST", "/v1/wake", R"({"mac":"aabb.ccdd.eeff","broadcast":"255.255.255.255"})");
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_NE(given.body.find(R"("to":"255.255.255.255")"), std::string::npos) << given.body;
  EXPECT_EQ(read_line(), "102 " + packet + " 192.168.88.1");

  // The command sends from its own machine when it knows nothing of the
  // sleeping one's networks.
  auto cmd = m.j8({"wake", "sleeper", "--mac", "aa-bb-cc-dd-ee-ff"});
  ASSERT_EQ(cmd.status.code, 0) << cmd.err;
  EXPECT_EQ(cmd.out, "Sent the Wake-on-LAN packet for aa-bb-cc-dd-ee-ff from this machine (1 interface(s)).\n");
  EXPECT_EQ(read_line(), "102 " + packet + " 192.168.88.1");

  struct Refusal {
    std::string body;
    int status;
    std::string message;
  };
  for (const auto& r : std::vector<Refusal>{
           {R"({"mac":"aa:bb:cc:dd:ee"})", 400, R"("aa:bb:cc:dd:ee" is not a MAC address (expected 6 hex bytes like aa:bb:cc:dd:ee:ff))"},
           {R"({"mac":"00:00:00:00:00:00"})", 400, "that MAC address (all zeros or all ones) cannot be woken"},
           {R"({"mac":"aa:bb:cc:dd:ee:ff","broadcast":"8.8.8.8"})", 400, "broadcast must be a private-range address or 255.255.255.255"},
           {R"({"broadcast":"8.8.8.8"})", 400, "invalid JSON body: "}}) {
    auto x = m.curl("POST", "/v1/wake", r.body);
    EXPECT_EQ(x.status, r.status) << r.body;
    EXPECT_NE(parse(x.body).at("message").as_string().find(r.message), std::string::npos) << x.body;
  }
  auto bad = m.j8({"wake", "sleeper", "--mac", "nope"});
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_NE(bad.err.find(R"("nope" is not a MAC address)"), std::string::npos) << bad.err;
  auto unknown = m.j8({"wake", "sleeper"});
  EXPECT_NE(unknown.err.find("no cached network details for sleeper"), std::string::npos) << unknown.err;
  listener.kill_group(SIGKILL);
  listener.wait();
}

}  // namespace
