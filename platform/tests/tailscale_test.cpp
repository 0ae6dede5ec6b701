// The Tailscale module against a fake `tailscale` script first on PATH, and
// its pure readers and rules.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "platform/tailscale.hpp"

namespace j8::platform {
namespace {

using device_records::PeerStatus;
using fs::test::EnvVar;
using fs::test::TempDir;

template <class T>
T run(boost::asio::awaitable<T> a) {
  async::Runtime rt;
  return rt.block_on(std::move(a));
}

// Puts a fake tailscale that runs `body` (sh) first on PATH for the test.
class FakeTailscale {
 public:
  explicit FakeTailscale(const std::string& body)
      : path_("PATH", (dir_.path().string() + ":" + std::getenv("PATH")).c_str()) {
    fs::test::write_file(dir_.path() / "tailscale", "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(dir_.path() / "tailscale", std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  EnvVar path_;
};

template <class T>
std::string failure(boost::asio::awaitable<T> a) {
  try {
    run(std::move(a));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Tailscale, RunFailures) {
  {
    FakeTailscale f("echo '  boom  ' >&2; exit 1");
    EXPECT_EQ(failure(tailscale_status()), "tailscale status --json failed: boom");
  }
  {
    FakeTailscale f("exit 1");
    EXPECT_EQ(failure(tailscale_status()), "tailscale status --json failed: ");
  }
  {
    FakeTailscale f(R"sh(echo $$ > "$(dirname "$0")/pid"; exec sleep 30)sh");
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> args{"status", "--json"};
    EXPECT_EQ(failure(run_tailscale_command(args, std::chrono::milliseconds(300))), "tailscale status --json timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    auto pid = std::stoi(fs::test::read_file(f.dir() / "pid"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(::kill(pid, 0), 0);  // the program is gone
  }
  {
    FakeTailscale f("printf ''");
    EXPECT_TRUE(failure(tailscale_status()).starts_with("could not parse tailscale output: "));
  }
  {
    FakeTailscale f(R"(echo '{"Peer":{},"Peer":{}}')");
    auto t = failure(tailscale_status());
    EXPECT_TRUE(t.starts_with("could not parse tailscale output: duplicate field `Peer`")) << t;
  }
  EnvVar no_path("PATH", "/nonexistent");
  EXPECT_FALSE(tailscale_installed());
  auto t = failure(tailscale_status());
  EXPECT_TRUE(t.starts_with("could not run the tailscale CLI (")) << t;
  EXPECT_TRUE(t.ends_with("); is Tailscale installed and on PATH?")) << t;
}

TEST(Tailscale, StatusReadsNullsAsDefaults) {
  FakeTailscale f(R"(echo '{"BackendState":"Running","Self":null,"Peer":null,"Extra":{"x":[1]}}')");
  auto s = run(tailscale_status());
  EXPECT_EQ(s.BackendState, "Running");
  EXPECT_FALSE(s.Self);
  EXPECT_TRUE(s.Peer.empty());
  auto n = PeerStatus::from_json(R"({"Online":null,"UserID":null,"TailscaleIPs":null,"KeyExpiry":null})");
  EXPECT_FALSE(n.Online);
  EXPECT_EQ(n.UserID, 0);
  EXPECT_TRUE(n.TailscaleIPs.empty());
  EXPECT_TRUE(n.KeyExpiry.empty());
  EXPECT_EQ(PeerStatus::from_json(R"({"KeyExpiry":"2027-01-02T03:04:05Z"})").KeyExpiry, "2027-01-02T03:04:05Z");
}

TEST(Tailscale, WhoisAsksForTheAddress) {
  FakeTailscale f(R"sh(echo "$@" > "$(dirname "$0")/args"
echo '{"Node":{"Name":"desk.tail.ts.net.","ComputedName":"","StableID":"n1","Tags":null},"UserProfile":{"ID":5,"LoginName":"Ann@x"}}')sh");
  auto w = run(tailscale_whois("100.64.0.9"));
  EXPECT_EQ(fs::test::read_file(f.dir() / "args"), "whois --json 100.64.0.9\n");
  EXPECT_EQ(w.node_name(), "desk.tail.ts.net");
  EXPECT_EQ(w.login(), "Ann@x");
  EXPECT_EQ(w.stable_id(), "n1");
}

TEST(Tailscale, Ip4Output) {
  struct Case {
    std::string out, want;
  } cases[] = {
      {"fd7a::1\n100.101.102.103\n", "100.101.102.103"},
      {"junk\n 100.101.102.103 \n", "100.101.102.103"},
      {"10.0.0.5\n100.64.0.1\n", "could not parse tailscale output: 10.0.0.5 is not in the tailnet range 100.64.0.0/10"},
      {"", "this machine has no tailnet IPv4 address (is Tailscale up?)"},
      {"fd7a::1\n", "this machine has no tailnet IPv4 address (is Tailscale up?)"},
      {"100.64.0.0", "100.64.0.0"},
      {" 100.127.255.255 \r\n", "100.127.255.255"},
      {"100.63.255.255", "could not parse tailscale output: 100.63.255.255 is not in the tailnet range 100.64.0.0/10"},
      {"100.128.0.0", "could not parse tailscale output: 100.128.0.0 is not in the tailnet range 100.64.0.0/10"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = parse_tailnet_ipv4(c.out);
    } catch (const TailscaleError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.out;
  }
  FakeTailscale f("echo 100.64.9.9");
  EXPECT_EQ(run(tailscale_ipv4()), "100.64.9.9");
}

TEST(Tailscale, ConnectionTo) {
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
               {"fd7a::4", TailnetConnection::peer_relay},    {"fd7a:0::4", TailnetConnection::peer_relay},
               {"100.64.0.5", TailnetConnection::relay},      {"100.64.0.6", TailnetConnection::unknown},
               {"100.64.0.9", std::nullopt},                  {"::ffff:100.64.0.3", std::nullopt},
               {"junk", std::nullopt}};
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
  EXPECT_EQ(run(tailscale_peer_warm("100.64.0.3")), TailnetConnection::peer_relay);
  EXPECT_FALSE(std::filesystem::exists(f.dir() / "pinged"));
  EXPECT_EQ(run(tailscale_peer_warm("100.64.0.2")), TailnetConnection::direct);
  EXPECT_TRUE(std::filesystem::exists(f.dir() / "pinged"));
}

TEST(Tailscale, CallerOwnerRules) {
  struct Case {
    NodeOwner owner;
    std::string whois;
    std::optional<std::string> want;
  } cases[] = {
      {{"Me@Example.com", 42}, R"({})", "caller has no user profile"},
      {{"Me@Example.com", 42}, R"({"UserProfile":{"LoginName":""}})", "caller has no owning user"},
      {{"Me@Example.com", 42}, R"({"UserProfile":{"LoginName":"tagged-devices"}})", "caller is a tag-owned node"},
      {{"Me@Example.com", 42}, R"({"Node":{"Tags":["tag:x"]},"UserProfile":{"LoginName":"me@example.com","ID":42}})",
       "caller is a tag-owned node"},
      {{"Me@Example.com", 42}, R"({"UserProfile":{"LoginName":"ME@example.COM","ID":42}})", std::nullopt},
      {{"Me@Example.com", 42}, R"({"UserProfile":{"LoginName":"me@example.com","ID":7}})",
       "caller user id differs from this node's owner"},
      {{"Me@Example.com", 42}, R"({"UserProfile":{"LoginName":"me@example.com","ID":0}})", std::nullopt},
      {{"Me@Example.com", 0}, R"({"UserProfile":{"LoginName":"me@example.com","ID":7}})", std::nullopt},
      {{"Me@Example.com", 42}, R"({"UserProfile":{"LoginName":"eve@x","ID":42}})",
       "caller belongs to a different user (eve@x)"},
      {{"ann@x", 5}, R"({"Node":{"Name":"desk.","Tags":null},"UserProfile":{"ID":5,"LoginName":"Ann@x"}})",
       std::nullopt},
      {{"bob@x", 5}, R"({"UserProfile":{"ID":5,"LoginName":"Ann@x"}})", "caller belongs to a different user (Ann@x)"},
      {{"a", 1}, R"({"Node":{"Tags":["tag:a"]},"UserProfile":{"ID":1,"LoginName":"a"}})",
       "caller is a tag-owned node"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_caller_user(c.owner, parse_whois(c.whois)), c.want) << c.whois;
}

TEST(Tailscale, NodeOwner) {
  struct Case {
    std::string whois, want;
  } cases[] = {
      {R"({"UserProfile":{"ID":5,"LoginName":"Ann@x"}})", "Ann@x 5"},
      {R"({})", "whois returned no UserProfile for this node"},
      {R"({"UserProfile":{"ID":5}})", "this node has no owning user login"},
      {R"({"UserProfile":{"ID":5,"LoginName":"tagged-devices"}})",
       "this node is tag-owned; j8d needs a user-owned node to compare callers against"},
      {R"({"Node":{"Tags":["tag:a"]},"UserProfile":{"ID":5,"LoginName":"a"}})",
       "this node is tag-owned; j8d needs a user-owned node to compare callers against"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      auto o = whois_node_owner(parse_whois(c.whois));
      got = o.login + " " + std::to_string(o.id);
    } catch (const j8::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.whois;
  }
}

TEST(Tailscale, SelfWhoisIsItsOwnOwner) {
  auto w = self_whois("desk", "local:ann", 0);
  EXPECT_EQ(w.node_name(), "desk");
  EXPECT_EQ(w.Node->Name, "desk.");
  EXPECT_EQ(w.stable_id(), "local-loopback");
  auto owner = whois_node_owner(w);
  EXPECT_EQ(owner.login, "local:ann");
  EXPECT_EQ(check_caller_user(owner, w), std::nullopt);
}

}  // namespace
}  // namespace j8::platform
