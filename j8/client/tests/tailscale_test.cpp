// The Tailscale wrappers against a fake `tailscale` script first on PATH.
#include <gtest/gtest.h>

#include <cstdlib>

#include "j8/client/tailscale.hpp"
#include "j8/client/tests/standin.hpp"

namespace j8::client {
namespace {

using testing::run;

// Puts a fake tailscale that runs `body` (sh) first on PATH for the test.
class FakeTailscale {
 public:
  // The fake directory goes in front of the old PATH and does not replace it, because the scripts
  // still need touch, dirname and sleep. PATH belongs to the whole process, so code that looks up
  // programs at the same time sees the change too.
  explicit FakeTailscale(const std::string& body) : dir_(testing::temp_dir("ts")), old_(std::getenv("PATH")) {
    std::ofstream(dir_ / "tailscale") << "#!/bin/sh\n" << body << "\n";
    // Without the execute bit the script could not be run. The stream above is a temporary, so the
    // file is already closed and complete by now.
    std::filesystem::permissions(dir_ / "tailscale", std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.string() + ":" + old_).c_str(), 1);
  }
  // Puts back the PATH found at construction, so two of these must nest and end in reverse order.
  ~FakeTailscale() {
    ::setenv("PATH", old_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string old_;
};

// Returns the message of the exception, or an empty string if the call succeeded, which matches
// none of the texts expected below.
std::string failure(auto a) {
  try {
    run(std::move(a));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Tailscale, RunFailures) {
  {
    // The spaces around boom are trimmed from what the program wrote to stderr.
    FakeTailscale f("echo '  boom  ' >&2; exit 1");
    EXPECT_EQ(failure(tailscale_status_read()), "tailscale status --json failed: boom");
  }
  {
    FakeTailscale f("exit 1");
    EXPECT_EQ(failure(tailscale_status_read()), "tailscale status --json failed: ");
  }
  {
    // $$ is the shell's process id, and exec lets sleep take over that same process, so the pid
    // file names the program that must be stopped.
    FakeTailscale f(R"sh(echo $$ > "$(dirname "$0")/pid"; exec sleep 30)sh");
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> args{"status", "--json"};
    EXPECT_EQ(failure(tailscale_command_timeout(args, std::chrono::milliseconds(300))), "tailscale status --json timed out");
    // The program would sleep for 30 seconds, so returning within 5 shows that the 300 ms limit
    // ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    auto pid = std::stoi(testing::slurp(f.dir_ / "pid"));
    // Leaves time for the killed program to be reaped: signal 0 only asks whether the process
    // exists, and a zombie still counts as existing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(::kill(pid, 0), 0);  // the program is gone
  }
  {
    // The program exits with 0 but prints nothing, so the failure comes from parsing and not from
    // the run.
    FakeTailscale f("printf ''");
    EXPECT_TRUE(failure(tailscale_status_read()).starts_with("could not parse tailscale output: ")) ;
  }
  {
    // A repeated key is refused; the last one does not silently win.
    FakeTailscale f(R"(echo '{"Peer":{},"Peer":{}}')");
    auto t = failure(tailscale_status_read());
    EXPECT_TRUE(t.starts_with("could not parse tailscale output: duplicate field `Peer`")) << t;
  }
  // Copied into a string, because the setenv below may invalidate the pointer that getenv
  // returned.
  std::string old = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(tailscale_installed());
  // The message is kept and checked only after PATH is restored.
  auto t = failure(tailscale_status_read());
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(t.starts_with("could not run the tailscale CLI (")) << t;
  EXPECT_TRUE(t.ends_with("); is Tailscale installed and on PATH?")) << t;
}

TEST(Tailscale, StatusReadsNullsAsDefaults) {
  FakeTailscale f(R"(echo '{"BackendState":"Running","Self":null,"Peer":null,"Extra":{"x":[1]}}')");
  auto s = run(tailscale_status_read());
  EXPECT_EQ(s.BackendState, "Running");
  EXPECT_FALSE(s.Self);
  EXPECT_TRUE(s.Peer.empty());
  // For a single peer too, null reads like an absent field: false, 0 and an empty list.
  auto n = PeerStatus::from_json(R"({"Online":null,"UserID":null,"TailscaleIPs":null})");
  EXPECT_FALSE(n.Online);
  EXPECT_EQ(n.UserID, 0);
  EXPECT_TRUE(n.TailscaleIPs.empty());
}

TEST(Tailscale, Ip4Output) {
  struct Case {
    std::string out, want;
  } cases[] = {
      {"fd7a::1\n100.101.102.103\n", "100.101.102.103"},
      {"10.0.0.5\n100.64.0.1\n", "could not parse tailscale output: 10.0.0.5 is not in the tailnet range 100.64.0.0/10"},
      {"", "this machine has no tailnet IPv4 address (is Tailscale up?)"},
      {"100.64.0.0", "100.64.0.0"},
      {" 100.127.255.255 \r\n", "100.127.255.255"},
      {"100.63.255.255", "could not parse tailscale output: 100.63.255.255 is not in the tailnet range 100.64.0.0/10"},
      {"100.128.0.0", "could not parse tailscale output: 100.128.0.0 is not in the tailnet range 100.64.0.0/10"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = ip4_from_output(c.out);
    } catch (const TailscaleError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.out;
  }
  FakeTailscale f("echo 100.64.9.9");
  EXPECT_EQ(run(tailscale_ip4()), "100.64.9.9");
}

TEST(Tailscale, ConnectionTo) {
  // The peers fix the precedence. Self is local even when not online, offline beats a current
  // address, a current address beats a relay, and a peer relay beats the cloud relay.
  auto s = parse_status(R"({"Self":{"TailscaleIPs":["100.64.0.1"],"Online":false},"Peer":{
    "a":{"TailscaleIPs":["100.64.0.2"],"Online":false,"CurAddr":"1.2.3.4:5"},
    "b":{"TailscaleIPs":["100.64.0.3"],"Online":true,"CurAddr":"1.2.3.4:5","Relay":"fra"},
    "c":{"TailscaleIPs":["100.64.0.4","fd7a::4"],"Online":true,"PeerRelay":"p","Relay":"fra"},
    "d":{"TailscaleIPs":["100.64.0.5"],"Online":true,"Relay":"fra"},
    "e":{"TailscaleIPs":["100.64.0.6","junk"],"Online":true}}})");
  struct Case {
    std::string addr;
    std::optional<TailnetConnection> want;
  } cases[] = {{"100.64.0.1", TailnetConnection::local},      {"100.64.0.2", TailnetConnection::offline},
               {"100.64.0.3", TailnetConnection::direct},     {"100.64.0.4", TailnetConnection::peer_relay},
               {"fd7a::4", TailnetConnection::peer_relay},    {"100.64.0.5", TailnetConnection::relay},
               {"100.64.0.6", TailnetConnection::unknown},    {"100.64.0.9", std::nullopt},
               {"::ffff:100.64.0.3", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(connection_to(s, c.addr), c.want) << c.addr;
}

TEST(Tailscale, PeerWarmPingsOnlyARelayedPeer) {
  // The status says relay until a ping has run, then direct.
  FakeTailscale f(R"sh(d="$(dirname "$0")"
case "$1" in
ping) touch "$d/pinged"; exit 0;;
status) if [ -e "$d/pinged" ]; then c='"CurAddr":"1.2.3.4:5"'; else c='"Relay":"fra"'; fi
  echo "{\"Peer\":{\"a\":{\"TailscaleIPs\":[\"100.64.0.2\"],\"Online\":true,$c},\"b\":{\"TailscaleIPs\":[\"100.64.0.3\"],\"Online\":true,\"PeerRelay\":\"x\"}}}";;
esac)sh");
  // Must come before the relayed peer: the file pinged is the only trace of a ping, and once made
  // it stays.
  EXPECT_EQ(run(tailscale_peer_warm("100.64.0.3")), TailnetConnection::peer_relay);
  EXPECT_FALSE(std::filesystem::exists(f.dir_ / "pinged"));
  // The first status shows a relay, the ping creates the file, and a status read after that shows
  // a current address, so the answer is direct.
  EXPECT_EQ(run(tailscale_peer_warm("100.64.0.2")), TailnetConnection::direct);
  EXPECT_TRUE(std::filesystem::exists(f.dir_ / "pinged"));
}

}  // namespace
}  // namespace j8::client
