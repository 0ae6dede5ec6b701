// Two computers of one Z8 Idadar account dial each other on the home
// network: two real daemons, each in its own network namespace with its own
// data folder, joined by a veth pair. A request to the loopback dial
// endpoint on one reaches the other's router as the calling device (its
// audit log says so); the kill switch on the target refuses it; mDNS finds
// the target again after its address changed; turning connect off ends the
// sessions and the endpoint. Presence is a fake `pkcheck`; JSON goes
// through jq.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/process/process.hpp"
#include "remote/shared/j8-connect/tests/support/stand_in_relay.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/home_network.hpp"
#include "tests/e2e/support/tailnet.hpp"

namespace {

namespace fs = std::filesystem;
using namespace j8::e2e::home;
using j8::process::CaptureResult;
using namespace std::chrono_literals;

namespace asio = boost::asio;
using asio::ip::tcp;

// A socket listening on 127.0.0.1:<port> inside the network namespace `ns`
// (made on a thread of its own, which alone enters the namespace), or -1
// with why in `why`.
int listen_in_namespace(const std::string& ns, std::uint16_t port, std::string& why) {
  int fd = -1;
  std::thread([&] {
    int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
      why = "cannot enter " + ns + ": " + std::strerror(errno);
      if (nsfd >= 0) ::close(nsfd);
      return;
    }
    ::close(nsfd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      why = std::string("cannot listen in ") + ns + ": " + std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

asio::awaitable<void> copy_bytes(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16384> buf;
  boost::system::error_code ec;
  for (;;) {
    auto n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  from->close(ec);
  to->close(ec);
}

// Every connection accepted inside a namespace goes on to the same port on
// this process's own 127.0.0.1 (the runtime's threads never left it).
asio::awaitable<void> carry_to_loopback(std::shared_ptr<tcp::acceptor> acceptor, std::uint16_t port) {
  for (;;) {
    boost::system::error_code ec;
    auto in = std::make_shared<tcp::socket>(acceptor->get_executor());
    co_await acceptor->async_accept(*in, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto out = std::make_shared<tcp::socket>(acceptor->get_executor());
    co_await out->async_connect({asio::ip::address_v4::loopback(), port}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    asio::co_spawn(acceptor->get_executor(), copy_bytes(in, out), asio::detached);
    asio::co_spawn(acceptor->get_executor(), copy_bytes(out, in), asio::detached);
  }
}

class DirectLan : public JoinedHomeNetworkTest {
 protected:
  DirectLan() : JoinedHomeNetworkTest("lan") {}
};

TEST_F(DirectLan, DialsKillSwitchAddressChangeAndStopping) {
  two_computers();
  if (HasFatalFailure()) return;

  // Each side listens on its home-network address and reaches the other.
  EXPECT_EQ(jq(owner_->connect_json(), ".direct.listening | join(\",\")"), "192.168.77.1:7316");
  struct Case {
    Computer* from;
    Computer* to;
    std::string target;
    std::string caller;
  } dials[] = {
      {member_.get(), owner_.get(), "owner", member_id_},
      {owner_.get(), member_.get(), "laptop", owner_id_},
  };
  for (const auto& c : dials) {
    auto a = c.from->dial_until(c.target, "/v1/info", "200");
    ASSERT_EQ(a.status, "200") << a.body << c.from->log() << c.to->log();
    EXPECT_EQ(jq(a.body, ".caller"), device_node(c.caller)) << a.body;
    EXPECT_EQ(audited(*c.to, device_node(c.caller), "/v1/info"), std::vector<std::string>{R"("direct","allow",200)"});
  }
  // The member may hold a second session of its own (its account shim's
  // link to the owner), so at least one.
  EXPECT_TRUE(owner_->wait_connect(".direct.sessions >= 1", "true")) << owner_->connect_json();
  auto text = owner_->j8({"connect"}).out;
  EXPECT_NE(text.find("\n  home network up  sessions "), std::string::npos) << text;
  EXPECT_EQ(text.find("  home network up  sessions 0 "), std::string::npos) << text;

  // The kill switch on the target: its guarded routes are not served over
  // the road any more.
  ASSERT_EQ(member_->j8({"kill", "on"}).status.code, 0);
  auto refused = owner_->dial_until("laptop", "/v1/info", "503");
  EXPECT_EQ(refused.status, "503") << refused.body;
  ASSERT_EQ(member_->j8({"kill", "off"}).status.code, 0);
  EXPECT_EQ(owner_->dial_until("laptop", "/v1/info", "200").status, "200") << member_->log();

  // The target moves to another address: mDNS tells the owner, and the dial
  // goes on there.
  ASSERT_TRUE(member_ns_->exec({"ip", "addr", "del", "192.168.77.2/24", "dev", "home1"}).status.success());
  ASSERT_TRUE(member_ns_->exec({"ip", "addr", "add", "192.168.77.3/24", "dev", "home1"}).status.success());
  EXPECT_TRUE(member_->wait_connect(".direct.listening | join(\",\")", "192.168.77.3:7316")) << member_->connect_json();
  auto moved = owner_->dial_until("laptop", "/v1/info", "200");
  EXPECT_EQ(moved.status, "200") << moved.body << owner_->log() << member_->log();
  EXPECT_EQ(jq(owner_->curl(kDial, "GET", "/v1/connect/devices").body, ".devices[0].lan_address"), "192.168.77.3");

  // Off on the owner: its endpoint closes and the member's road has no
  // session from it any more.
  ASSERT_EQ(owner_->j8({"connect", "disable"}).status.code, 0);
  EXPECT_TRUE(owner_->wait_connect(".state", "off")) << owner_->connect_json();
  EXPECT_EQ(owner_->dial("laptop", "/v1/info").status, "000");
  // The owner's SessionClose ends its live session at once; one whose link
  // died with the member's old address ends when its silence (35 s) and
  // then its resume window (120 s) have passed.
  bool ended = false;
  for (int i = 0; i < 4 && !ended; ++i) ended = member_->wait_connect(".direct.sessions // 0", "0");
  EXPECT_TRUE(ended) << member_->connect_json() << member_->log();
  // The text form says so too, beside the relay's own count.
  auto member_text = member_->j8({"connect"}).out;
  EXPECT_NE(member_text.find("\n  home network up  sessions 0  listening 192.168.77.3:7316\n"), std::string::npos)
      << member_text;
}

// The home-network listener takes only the home network's address among
// what a developer's machine carries: a default-route interface, a
// container bridge, a corporate /8 and a /32 host route.
class LanInterfaces : public HomeNetworkTest {
 protected:
  LanInterfaces() : HomeNetworkTest("lanif", false) {}
};

TEST_F(LanInterfaces, TheListenerTakesOnlyTheHomeNetworkAddress) {
  for (const auto& [name, cidr] : std::vector<std::pair<std::string, std::string>>{
           {"eth0", "192.168.1.20/24"}, {"docker0", "172.17.0.1/16"}, {"corp0", "10.1.2.3/8"},
           {"lan32", "192.168.9.5/32"}}) {
    // Each a veth pair whose other end, without an address, stays beside it.
    for (std::vector<std::string> cmd :
         {std::vector<std::string>{"ip", "link", "add", name, "type", "veth", "peer", "name", name + "-p"},
          {"ip", "addr", "add", cidr, "dev", name}, {"ip", "link", "set", name + "-p", "up"},
          {"ip", "link", "set", name, "up"}}) {
      auto r = owner_ns_->exec(cmd);
      ASSERT_TRUE(r.status.success()) << r.err;
    }
  }
  auto route = owner_ns_->exec({"ip", "route", "add", "default", "dev", "eth0"});
  ASSERT_TRUE(route.status.success()) << route.err;
  {
    std::ofstream c(owner_->data() / "connect.json");
    c << R"({"mode":"direct"})";
  }
  fs::permissions(owner_->data() / "connect.json", fs::perms::owner_read | fs::perms::owner_write);
  owner_->start();
  auto init = owner_->j8({"direct", "init", "--name", "owner"});
  ASSERT_EQ(init.status.code, 0) << init.out << init.err << owner_->log();
  EXPECT_TRUE(owner_->wait_connect(".direct.listening | join(\",\")", "192.168.1.20:7316"))
      << owner_->connect_json() << owner_->log();
  // What the kernel says is listening on the direct port.
  auto ss = owner_ns_->exec({"ss", "-Hltn", "sport", "= :7316"});
  ASSERT_TRUE(ss.status.success()) << ss.err;
  std::vector<std::string> local;
  std::istringstream lines(ss.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string state, recv, send, address;
    if (words >> state >> recv >> send >> address) local.push_back(address);
  }
  EXPECT_EQ(local, std::vector<std::string>{"192.168.1.20:7316"}) << ss.out;
}

// A folder walk asked for over the home network stops once the caller on the
// dialling computer gives up: its stream is dropped, and the owner's walk
// finds that out as it goes instead of listing the folder for nobody.
TEST_F(DirectLan, AWalkWhoseCallerGaveUpStops) {
  two_computers();
  if (HasFatalFailure()) return;
  ASSERT_EQ(owner_->j8({"policy", "set", "files", "allow"}).status.code, 0);
  const fs::path tree = owner_->data().parent_path() / "tree";
  constexpr int kFolders = 200, kFilesEach = 1000;
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = tree / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesEach; ++f) std::ofstream(dir / ("f" + std::to_string(f)));
  }
  const std::string path = "/v1/files/tree?path=" + tree.string();
  // Read to the end, the walk is whole.
  auto whole = member_->dial_until("owner", path, "200");
  ASSERT_EQ(whole.status, "200") << whole.body.substr(0, 300) << owner_->log();
  EXPECT_EQ(jq(whole.body, ".entries | length"), std::to_string(kFolders * (kFilesEach + 1)));

  const auto start = std::chrono::steady_clock::now();
  auto walked = member_->dial("owner", path);
  const auto walk_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(walked.status, "200");
  std::printf("a walk of %d entries over the home network: %lld ms\n", kFolders * (kFilesEach + 1),
              static_cast<long long>(walk_ms));
  // Callers that leave a tenth of the way in.
  const std::string give_up = std::to_string(std::max<long>(50, walk_ms / 10) / 1000.0);
  for (int i = 0; i < 3; ++i) {
    auto r = member_ns_->exec({"curl", "-s", "-o", "/dev/null", "-m", give_up,
                               "http://127.0.0.1:" + std::string(kDial) + "/v1/connect/dial/owner" + path});
    EXPECT_NE(r.status.code, 0) << "the caller was to give up after " << give_up << " s of a " << walk_ms << " ms walk";
  }
  // Each stopped walk is audited as such; none was sent whole.
  std::vector<std::string> stopped;
  int sent = 0;
  for (int i = 0; i < 60 && stopped.size() < 3; ++i) {
    std::this_thread::sleep_for(500ms);
    stopped.clear();
    sent = 0;
    std::istringstream lines(slurp(owner_->data() / "audit.log"));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] != '{' || jq(line, ".endpoint") != "/v1/files/tree") continue;
      if (jq(line, ".caller_node") != device_node(member_id_)) continue;
      if (jq(line, ".status") == "200") ++sent;
      else stopped.push_back(jq(line, "[.status, .result] | @csv"));
    }
  }
  // A caller may give up before its request left this computer; then the
  // owner has nothing to record for it.
  EXPECT_EQ(sent, 2) << "the two walks read to the end, and none of those given up";
  ASSERT_GE(stopped.size(), 1u) << owner_->log();
  for (const auto& s : stopped) EXPECT_NE(s.find("the client went away"), std::string::npos) << s;
}

// A file many times the size of a stream's buffer comes through the dial
// endpoint whole and in order (its digest as sha256sum computes it), as a
// whole answer and as a range that starts and ends inside buffers.
TEST_F(DirectLan, ALargeFileComesThroughWhole) {
  two_computers();
  if (HasFatalFailure()) return;
  ASSERT_EQ(owner_->j8({"policy", "set", "files", "allow"}).status.code, 0);
  const fs::path file = owner_->data().parent_path() / "big.bin";
  const fs::path got = member_->data().parent_path() / "got.bin";
  auto made = owner_ns_->exec({"sh", "-c", "head -c 25165843 /dev/urandom > '" + file.string() + "'"});
  ASSERT_TRUE(made.status.success()) << made.err;
  const std::string path = "/v1/files/get?path=" + file.string();
  ASSERT_EQ(member_->dial_until("owner", "/v1/info", "200").status, "200") << owner_->log();
  const auto digest = [](const j8::e2e::Namespace& ns, const std::string& shell) {
    auto r = ns.exec({"sh", "-c", shell + " | sha256sum"});
    EXPECT_TRUE(r.status.success()) << r.err;
    return r.out.substr(0, 64);
  };
  struct Case {
    std::string range;  // curl's --range, empty for the whole file
    std::string owner_side;  // the same bytes on the owner's computer
  } cases[] = {
      {"", "cat '" + file.string() + "'"},
      {"1000001-23999998", "tail -c +1000002 '" + file.string() + "' | head -c 22999998"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.empty() ? "whole" : c.range);
    std::vector<std::string> argv = {"curl", "-s", "-o", got.string(), "-w", "%{http_code}"};
    if (!c.range.empty()) argv.insert(argv.end(), {"--range", c.range});
    argv.push_back("http://127.0.0.1:" + std::string(kDial) + "/v1/connect/dial/owner" + path);
    auto r = member_ns_->exec(argv);
    ASSERT_TRUE(r.status.success()) << r.err;
    EXPECT_EQ(r.out, c.range.empty() ? "200" : "206") << owner_->log();
    EXPECT_EQ(digest(*member_ns_, "cat '" + got.string() + "'"), digest(*owner_ns_, c.owner_side));
  }
}

// Before the connect layer runs (here it is off), the member's account shim
// finds the owner's computer by itself after the owner moved: through its
// own mDNS browse, and with mDNS off at the address remembered in
// direct-addrs.json. The bootstrap's address is stale both times.
TEST_F(DirectLan, TheShimFindsTheMovedOwnerWithoutTheLayer) {
  two_computers();
  if (HasFatalFailure()) return;
  ASSERT_EQ(member_->j8({"connect", "disable"}).status.code, 0);
  ASSERT_TRUE(member_->wait_connect(".state", "off")) << member_->connect_json();
  const std::string owner = jq(slurp(member_->data() / "direct-bootstrap.json"), ".mac_ed");
  const auto remembered = [&] {
    return jq(slurp(member_->data() / "direct-addrs.json"), ".devices[\"" + owner + "\"] | map(.addr) | join(\",\")");
  };
  const auto write_private = [](const fs::path& path, const std::string& text) {
    {
      std::ofstream f(path);
      f << text;
    }
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  };

  struct Step {
    std::string from, to;
    bool mdns;
    std::string remembered;  // what direct-addrs.json holds for the owner
  } steps[] = {
      {"192.168.77.1", "192.168.77.4", true, "192.168.77.1:7316"},
      {"192.168.77.4", "192.168.77.5", false, "192.168.77.5:7316"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.to);
    ASSERT_TRUE(owner_ns_->exec({"ip", "addr", "del", step.from + "/24", "dev", "home0"}).status.success());
    ASSERT_TRUE(owner_ns_->exec({"ip", "addr", "add", step.to + "/24", "dev", "home0"}).status.success());
    EXPECT_TRUE(owner_->wait_connect(".direct.listening | join(\",\")", step.to + ":7316")) << owner_->connect_json();
    write_private(member_->data() / "direct-addrs.json",
                  R"({"v":1,"devices":{")" + owner + R"(":[{"addr":")" + step.remembered + R"(","seen":1}]}})");
    // The shim makes a new road when the mDNS switch changes.
    write_private(member_->data() / "connect.json",
                  std::string(R"({"enabled":false,"mode":"direct","direct_interfaces":["home1"],"mdns":)") +
                      (step.mdns ? "true" : "false") + "}");
    // Unsigned, the owner's computer refuses the call; any answer of its
    // own shows the road reached it.
    Answer a;
    for (int i = 0; i < 30; ++i) {
      a = member_->shim("GET", "/v1/devices/self");
      if (a.status != "502" && a.status != "503") break;
      std::this_thread::sleep_for(2s);
    }
    EXPECT_NE(a.status, "502") << a.body << member_->log();
    EXPECT_NE(a.status, "503") << a.body << member_->log();
    EXPECT_EQ(remembered(), step.to + ":7316" + (step.mdns ? "," + step.remembered : std::string()));
  }
}

// Mode both: the owner's computer is known on the home network (its
// bootstrap, mDNS), but its LAN port stops answering; a dial still reaches
// it, through the relay, within the dial's own time. The stand-in relay
// runs in this process; each namespace reaches it at 127.0.0.1 through a
// listener this process holds there.
TEST_F(DirectLan, ModeBothFallsBackToTheRelay) {
  j8::async::Runtime rt;
  j8::connect::support::StandInRelay relay(rt.executor());
  std::vector<std::shared_ptr<tcp::acceptor>> doors;
  for (const j8::e2e::Namespace* ns : {owner_ns_.get(), member_ns_.get()}) {
    std::string why;
    int fd = listen_in_namespace(ns->name(), relay.port(), why);
    ASSERT_GE(fd, 0) << why;
    auto acceptor = std::make_shared<tcp::acceptor>(rt.executor());
    acceptor->assign(tcp::v4(), fd);
    asio::co_spawn(rt.executor(), carry_to_loopback(acceptor, relay.port()), asio::detached);
    doors.push_back(acceptor);
  }

  two_computers();
  if (HasFatalFailure()) return;

  // The owner's computer takes no more home-network sessions.
  for (const auto& rule : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "j8test"},
           {"nft", "add", "chain", "inet", "j8test", "input", "{ type filter hook input priority 0 ; }"},
           {"nft", "add", "rule", "inet", "j8test", "input", "tcp", "dport", "7316", "drop"}}) {
    auto r = owner_ns_->exec(rule);
    ASSERT_TRUE(r.status.success()) << r.err;
  }
  const std::pair<Computer*, const char*> computers[] = {{owner_.get(), "home0"}, {member_.get(), "home1"}};
  for (const auto& [c, interface] : computers) {
    const auto path = c->data() / "connect.json";
    {
      std::ofstream f(path);
      f << R"({"mode":"both","direct_interfaces":[")" << interface << R"("],"relay":")" << relay.url("") << R"("})";
    }
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  for (const auto& [c, interface] : computers) {
    ASSERT_TRUE(c->wait_connect("[.mode, .state] | @csv", R"("both","up")")) << c->connect_json() << c->log();
  }

  auto a = member_->dial("owner", "/v1/info");
  ASSERT_EQ(a.status, "200") << a.body << member_->log() << owner_->log();
  EXPECT_EQ(jq(a.body, ".caller"), device_node(member_id_)) << a.body;
  EXPECT_EQ(audited(*owner_, device_node(member_id_), "/v1/info"), std::vector<std::string>{R"("connect","allow",200)"});
}

// A flood of tests/e2e/data/lan_floods.py inside a namespace; it runs until
// stop() closes its input (or four minutes pass).
class LanFlood {
 public:
  LanFlood(const j8::e2e::Namespace& ns, std::vector<std::string> args) {
    j8::process::SpawnOptions o;
    o.argv = {"/usr/bin/python3", std::string(J8_SOURCE_DIR) + "/tests/e2e/data/lan_floods.py"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.argv = ns.in_ns(o.argv);
    o.in = j8::process::Stdio::Pipe;
    o.out = j8::process::Stdio::Pipe;
    child_ = j8::process::spawn(o);
  }
  ~LanFlood() {
    if (!child_.reaped()) {
      child_.kill_group(SIGKILL);
      child_.wait();
    }
  }
  // One line of its output, or empty after `limit`.
  std::string line(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      auto n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Stops the flood; its closing line ("connections N").
  std::string stop() {
    child_.close_stdin();
    auto last = line(30s);
    child_.wait();
    return last;
  }

 private:
  j8::process::Child child_;
  std::string buf_;
};

std::string tail(const std::string& log) { return log.size() > 6000 ? log.substr(log.size() - 6000) : log; }

// CPU seconds the process `pid` has used, user and system.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields;  // from the third, the state
  for (std::string v; rest >> v;) fields.push_back(v);
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Attackers on the home network, in a namespace of their own: its veth end
// "flood1" holds 192.168.77.128 to .227, which the owner's end "flood0"
// routes. Empty when made, else why not.
std::string attackers_on_home_network(const j8::e2e::Namespace& owner, const j8::e2e::Namespace& attackers,
                                      const fs::path& batch, std::vector<std::string>& addresses) {
  attackers.exec({"ip", "link", "del", "tn0"});
  auto made = owner.exec({"ip", "link", "add", "flood0", "type", "veth", "peer", "name", "flood1", "netns",
                          attackers.name()});
  if (!made.status.success()) return "ip link add: " + made.err;
  {
    std::ofstream b(batch);
    b << "link set flood1 up\n";
    for (int i = 128; i < 228; ++i) {
      addresses.push_back("192.168.77." + std::to_string(i));
      b << "addr add " << addresses.back() << "/32 dev flood1\n";
    }
    b << "route add " << kOwnerIp << "/32 dev flood1\n";
  }
  for (auto [ns, cmd] : {std::pair{&owner, std::vector<std::string>{"ip", "link", "set", "flood0", "up"}},
                         {&owner, {"ip", "route", "add", "192.168.77.128/25", "dev", "flood0"}},
                         {&attackers, {"ip", "-batch", batch.string()}}}) {
    auto c = ns->exec(cmd);
    if (!c.status.success()) return cmd[1] + " " + cmd[2] + ": " + c.err;
  }
  return {};
}

// Floods on the owner's LAN port from attacker addresses in a namespace of
// their own, each on a freshly started owner, while the member, restarted
// at an address the owner has never seen (a new device, or one whose DHCP
// lease changed), dials the owner: its handshake gets through within the
// row's bound, timed from its first dial (the first request its dial
// endpoint answers).
TEST_F(DirectLan, ANewAddressGetsThroughFloods) {
  two_computers();
  if (HasFatalFailure()) return;
  // The machine's public key, from which the mac1 key follows, is in every
  // join code; the member keeps it.
  const std::string owner_x = jq(slurp(member_->data() / "direct-bootstrap.json"), ".mac_x");
  ASSERT_FALSE(owner_x.empty());
  j8::e2e::Namespace attackers("j8-lan-attackers-" + std::to_string(::getpid()));
  ASSERT_EQ(attackers.error(), "");
  std::vector<std::string> sources;  // the attackers' addresses
  ASSERT_EQ(attackers_on_home_network(*owner_ns_, attackers, root_ / "attackers.batch", sources), "");
  const std::string owner_ip(kOwnerIp);
  struct Row {
    std::string name;
    std::string member_ip;  // never seen by the owner
    std::vector<std::string> flood;  // before the sources
    std::size_t addresses;
  } rows[] = {
      {"mac1 drain with FIN from 1 address", "192.168.77.3", {"drain", owner_ip, "7316", owner_x}, 1},
      {"quick-close squatting from 8 addresses", "192.168.77.4", {"squat", owner_ip, "7316"}, 8},
      {"silent holders from 100 addresses", "192.168.77.5", {"hold", owner_ip, "7316"}, 100},
      {"quick-close squatting from 100 addresses", "192.168.77.6", {"squat", owner_ip, "7316"}, 100},
      {"mac1 drain with FIN from 100 addresses", "192.168.77.7", {"drain", owner_ip, "7316", owner_x}, 100},
  };
  constexpr auto kStartBound = 30s;  // from the member's start, its own start-up included
  constexpr auto kDialBound = 3s;    // from its first dial
  constexpr auto kFloodTime = 10s;  // for the owner's CPU time
  std::string member_ip = "192.168.77.2";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    member_.reset();
    // A fresh owner: the rows' attackers are not blocked from the start.
    ASSERT_TRUE(owner_->terminate().has_value());
    owner_->start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(member_ns_->exec({"ip", "addr", "del", member_ip + "/24", "dev", "home1"}).status.success());
    ASSERT_TRUE(member_ns_->exec({"ip", "addr", "add", row.member_ip + "/24", "dev", "home1"}).status.success());
    member_ip = row.member_ip;
    auto args = row.flood;
    args.insert(args.end(), sources.begin(), sources.begin() + static_cast<std::ptrdiff_t>(row.addresses));
    LanFlood flood(attackers, args);
    ASSERT_EQ(flood.line(60s), "started");
    const auto flood_began = std::chrono::steady_clock::now();
    const double cpu_began = cpu_seconds(owner_->pid());
    std::this_thread::sleep_for(2s);  // the flood takes hold first

    const auto owner_logged = owner_->log().size();
    const auto began = std::chrono::steady_clock::now();
    member_ = std::make_unique<Computer>(*member_ns_, root_ / "member", "home1");
    member_->start();
    if (HasFatalFailure()) return;
    Answer a;
    std::optional<std::chrono::steady_clock::time_point> first_dial;
    while (std::chrono::steady_clock::now() - began < kStartBound &&
           (!first_dial || std::chrono::steady_clock::now() - *first_dial < kDialBound)) {
      const auto asked = std::chrono::steady_clock::now();
      a = member_->dial("owner", "/v1/info");
      if (a.status != "000" && !first_dial) first_dial = asked;
      if (a.status == "200") break;
      owner_->log();  // keeps the owner's log pipe from filling
      std::this_thread::sleep_for(100ms);
    }
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
    const auto ended = std::chrono::steady_clock::now();
    const auto took = ms(ended - began), dialled = ms(ended - first_dial.value_or(ended));
    while (std::chrono::steady_clock::now() - flood_began < kFloodTime) {
      owner_->log();
      std::this_thread::sleep_for(200ms);
    }
    const double cpu = (cpu_seconds(owner_->pid()) - cpu_began) /
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_began).count();
    const auto made = flood.stop();
    EXPECT_EQ(a.status, "200") << a.body << "\nmember:\n" << tail(member_->log()) << "\nowner:\n" << tail(owner_->log());
    EXPECT_LE(took, kStartBound) << "the member's start and dial took " << took.count() << " ms";
    EXPECT_LE(dialled, kDialBound) << "the member's dial took " << dialled.count() << " ms";
    EXPECT_TRUE(made.starts_with("connections ")) << made;
    const auto lines = std::ranges::count(owner_->log().substr(owner_logged), '\n');
    std::cout << row.name << ": the member's dial took " << dialled.count() << " ms (" << took.count()
              << " ms from its start); the flood made " << made
              << "; the owner used " << cpu << " CPU-s per second and logged " << lines << " lines meanwhile\n";
  }
}

}  // namespace
