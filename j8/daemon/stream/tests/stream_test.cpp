// The broker client against a fake broker on a real Unix socket (Python,
// run as root as the service is, or as nobody to be refused), and the bind
// address rules.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/process/process.hpp"
#include "j8/daemon/stream/bind_rules.hpp"
#include "j8/daemon/stream/broker_client.hpp"
#include "j8/daemon/http/labels.hpp"
#include "j8/daemon/stream/host.hpp"
#include "j8/daemon/stream/routes.hpp"
#include "stream-host-svc/policy.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace j8::daemon::stream;

// A file that cannot be opened reads as an empty string, so a caller's comparison or search fails
// instead of an exception being thrown.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The fake broker in a folder of its own, run as `user` (root by default).
struct FakeBroker {
  fs::path dir, socket, answers, log;
  j8::process::Child child;
  // Lays out the folder, starts the child and waits for its socket. The constructor returns
  // normally even if the socket never appears, which is why tests that need the server assert that
  // the socket exists first.
  explicit FakeBroker(std::optional<std::string> user = std::nullopt) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/var/tmp/j8-stream-broker-XXXXXX";
    dir = ::mkdtemp(tmpl);
    socket = dir / "broker.sock";
    answers = dir / "answers.json";
    log = dir / "requests.log";
    set("{}");
    // Creates an empty log before the child starts, so that the chown below has a file to act on
    // and a server without root's rights can still append to it.
    std::ofstream(log).flush();
    std::vector<std::string> argv{"/usr/bin/python3", (fs::path(J8_SOURCE_DIR) / "j8/daemon/stream/tests/fake_broker.py").string(),
                                  socket.string(), answers.string(), log.string()};
    if (user) {
      passwd* pw = ::getpwnam(user->c_str());
      EXPECT_NE(pw, nullptr);
      // The server must own the folder to create its socket there. The answers file keeps the
      // test's ownership and is merely readable to others, so the test goes on writing it while
      // the server reads it.
      EXPECT_EQ(::chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
      EXPECT_EQ(::chown(log.c_str(), pw->pw_uid, pw->pw_gid), 0);
      fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      fs::permissions(answers, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
      // Put in front of the Python command, so setpriv changes user and group, drops root's
      // supplementary groups and then executes the interpreter in the same process.
      argv.insert(argv.begin(), {"setpriv", "--reuid=" + *user, "--regid=" + std::to_string(pw->pw_gid), "--clear-groups", "--"});
    }
    j8::process::SpawnOptions o;
    o.argv = argv;
    child = j8::process::spawn(o);
    // Polls for at most 100 times 50 ms, about five seconds, and stops as soon as the socket file
    // is there.
    for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
  }
  ~FakeBroker() {
    // The child is killed and reaped before the folder is removed, so it can no longer use or
    // create files there during the removal.
    child.kill_group(SIGKILL);
    child.wait();
    fs::remove_all(dir);
  }
  // Truncates and rewrites the whole file. The temporary stream closes at the end of the
  // statement, so the new answers are on disk before the test sends its next request.
  void set(const std::string& answers_json) { std::ofstream(answers) << answers_json; }
  // Replaces the earlier answers, leaving one operation answered. The raw reply is stored as a
  // JSON string, which lets a test hand over text that is itself not valid JSON, or that lacks the
  // final newline.
  void answer(std::string_view op, std::string_view raw) { set(bj::serialize(bj::object{{op, raw}})); }
};

// Either the status and body are set or the error fields are. A status still at -1 means the call
// threw an ApiError.
struct Outcome {
  int status = -1;
  std::string body;
  std::string error_code, error_text;
};

// Runs one broker call to its end on a runtime of its own and turns an ApiError into plain fields
// to compare. Any other exception passes through and fails the test.
Outcome call(const fs::path& socket, bj::value request, std::chrono::milliseconds limit = 5s) {
  j8::async::Runtime rt;
  Outcome o;
  try {
    auto a = rt.block_on(stream_broker_call(socket, std::move(request), limit));
    o.status = a.status;
    // Serialized so that cases can compare text; an answer without a body shows up as "null".
    o.body = bj::serialize(a.body);
  } catch (const j8::ApiError& e) {
    o.error_code = std::string(e.code());
    o.error_text = e.what();
  }
  return o;
}

// Fixes how one raw reply line is read. A status that is absent, negative, below 100, too large or
// not an integer becomes 502 while the body is kept, whereas 503, 429 and unreadable text become
// errors. Text after the first newline is ignored, and a reply that ends without a newline is
// still accepted.
TEST(StreamBroker, AnswersReadAsTheServiceSentThem) {
  FakeBroker broker;
  ASSERT_TRUE(fs::exists(broker.socket));
  const std::string not_running(kNotRunning);
  // The status and body expected on success, or the code and text expected on failure. Failing
  // cases keep -1 and an empty body, matching the defaults of Outcome.
  struct Case {
    std::string raw;
    int status;
    std::string body, code, text;
  } cases[] = {
      {"{\"status\":200}\n", 200, "null", "", ""},
      {"{\"body\":{\"a\":1}}\n", 502, "{\"a\":1}", "", ""},
      // 65736 is 200 in 16 bits: no status at all, not a success.
      {"{\"status\":65736,\"body\":1}\n", 502, "1", "", ""},
      {"{\"status\":18446744073709551615}\n", 502, "null", "", ""},
      {"{\"status\":-1}\n", 502, "null", "", ""},
      {"{\"status\":99}\n", 502, "null", "", ""},
      {"{\"status\":200.0}\n", 502, "null", "", ""},
      {"{\"status\":404,\"body\":\"x\"}", 404, "\"x\"", "", ""},
      {"{\"status\":201}\nmore", 201, "null", "", ""},
      {"", -1, "", "unavailable", not_running},
      {"not json\n", -1, "", "unavailable", not_running},
      {"{\"status\":503,\"body\":{\"error\":\"x\"}}\n", -1, "", "unavailable", "the V8 Edavid Ariz service refused: x"},
      {"{\"status\":503,\"body\":{\"error\":5}}\n", -1, "", "unavailable",
       "the V8 Edavid Ariz service refused: the host is not reachable"},
      {"{\"status\":429}\n", -1, "", "conflict", "too many pairing or unpair requests; wait a few minutes"},
      {std::string(3'000'001, ' '), -1, "", "unavailable", not_running},
  };
  // One server process serves all the cases; just its answers file changes between calls.
  for (const auto& c : cases) {
    broker.answer("status", c.raw);
    auto o = call(broker.socket, bj::object{{"op", "status"}});
    // Cut to 60 characters because the last case is a reply of over three million spaces, which
    // would flood a failure message.
    SCOPED_TRACE(c.raw.substr(0, 60));
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.body, c.body);
    EXPECT_EQ(o.error_code, c.code);
    EXPECT_EQ(o.error_text, c.text);
  }
  // One compact line per request, members in the order given.
  auto log = read_file(broker.log);
  EXPECT_NE(log.find("{\"op\":\"status\"}\n"), std::string::npos) << log;
}

// A service that accepts the request but stays silent must give the same text as one that is not
// there, so callers need no separate timeout case.
TEST(StreamBroker, ASilentServiceTimesOutAsNotRunning) {
  FakeBroker broker;
  broker.answer("status", "<hang>");
  auto start = std::chrono::steady_clock::now();
  auto o = call(broker.socket, bj::object{{"op", "status"}}, 400ms);
  EXPECT_EQ(o.error_text, kNotRunning);
  // The bound equals the default limit of call, so a client that ignored the 400 ms passed in and
  // waited the default five seconds would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Connecting to a path that does not exist must come back as an ApiError with the same code and
// text as a dead service, not as a raw system error.
TEST(StreamBroker, NoSocketIsNotRunning) {
  auto o = call("/run/j8-stream-host-absent/broker.sock", bj::object{{"op", "status"}});
  EXPECT_EQ(o.error_code, "unavailable");
  EXPECT_EQ(o.error_text, kNotRunning);
}

// A server that is not root gets no byte of the request (it carries the PIN).
TEST(StreamBroker, ANonRootServerIsRefusedBeforeAnyByte) {
  // Giving files to nobody and starting a process under that user both need root, so the test
  // stops here when run otherwise.
  ASSERT_EQ(::geteuid(), 0u) << "the test plays root's daemon against nobody's server";
  FakeBroker broker("nobody");
  ASSERT_TRUE(fs::exists(broker.socket)) << "nobody could not serve the socket";
  // A successful answer is prepared on purpose: if the client did talk to this server, the call
  // would succeed, so the error below can come only from the check of who serves the socket.
  broker.answer("pair_finish", "{\"status\":200,\"body\":{\"status\":true}}\n");
  auto o = call(broker.socket, bj::object{{"op", "pair_finish"}, {"token", "t"}, {"pin", "1234"}});
  EXPECT_EQ(o.error_code, "unavailable");
  EXPECT_EQ(o.error_text, kNotServed);
  // Gives the server time to write down anything it received. Without the pause, a log read too
  // early could look empty although the PIN had arrived.
  std::this_thread::sleep_for(200ms);
  auto log = read_file(broker.log);
  EXPECT_EQ(log.find("1234"), std::string::npos) << log;
}

// ---- the host requests through the broker ----

TEST(StreamHostRequests, PairingRunsBothStepsAndClearsThePrompt) {
  // No process or socket is used in this test. The broker member is replaced by a function, so
  // what is checked is how one POST to /api/pin becomes a pair_begin and a pair_finish request.
  auto s = std::make_shared<StreamServices>();
  std::vector<std::string> sent;
  std::optional<PairPrompt> seen;
  int finish_status = 200;
  // The lambda is a coroutine, so its captures live in the closure that s->broker holds. That
  // closure must not be replaced while a request is running; the test assigns a new one after
  // block_on has returned.
  s->broker = [&](bj::value req, std::chrono::milliseconds) -> boost::asio::awaitable<StreamHostAnswer> {
    sent.push_back(bj::serialize(req));
    std::string op(req.at("op").as_string());
    if (op == "pair_begin") co_return StreamHostAnswer{200, bj::parse(R"({"token":"tk","name":"Lab","uniqueid":"u1"})")};
    // The prompt is copied here, in the middle of the second step, because the slot is empty again
    // by the time stream_host_request returns.
    seen = s->prompt.get();
    co_return StreamHostAnswer{std::uint16_t(finish_status), bj::parse(R"({"status":true})")};
  };
  j8::async::Runtime rt;
  auto api = stream_host_api(10s, 0x64400001);
  // The first request expected for a given body. The silent fields are passed on for the boolean
  // true but not for the string "true", and then an absent client_id is sent as null. An absent
  // name is sent as null too.
  struct Case {
    std::string body;
    int finish;
    std::string begin, error;
  } cases[] = {
      {R"({"pairing_id":"p","pin":"0042","name":"n"})", 200, R"({"op":"pair_begin","pairing_id":"p","name":"n"})", ""},
      {R"({"pairing_id":"p","pin":"0042","name":"n","silent":"true"})", 200,
       R"({"op":"pair_begin","pairing_id":"p","name":"n"})", ""},
      {R"({"pairing_id":"p","pin":"0042","name":"n","silent":true,"account_id":"a"})", 200,
       R"({"op":"pair_begin","pairing_id":"p","name":"n","silent":true,"account_id":"a","client_id":null})", ""},
      {R"({"pairing_id":"p","pin":"0042"})", 403, R"({"op":"pair_begin","pairing_id":"p","name":null})",
       "the pairing was not confirmed in the dialog on the PC; nothing was paired"},
  };
  for (const auto& c : cases) {
    sent.clear();
    seen.reset();
    // The broker function reads this variable by reference, so setting it here decides how the
    // second step of this case ends.
    finish_status = c.finish;
    std::string error;
    try {
      rt.block_on(stream_host_request(*s, api, "POST", "/api/pin", bj::parse(c.body)));
    } catch (const j8::ApiError& e) {
      error = e.what();
    }
    // Must stop the test on failure, since the next lines index both entries.
    ASSERT_EQ(sent.size(), 2u) << c.body;
    EXPECT_EQ(sent[0], c.begin);
    // The token comes from the pair_begin answer and the PIN from the caller. The PIN stays a
    // string throughout, or "0042" would lose its leading zeros.
    EXPECT_EQ(sent[1], R"({"op":"pair_finish","token":"tk","pin":"0042"})");
    ASSERT_TRUE(seen) << "the prompt was shown while pair_finish waited";
    // The pair_begin answer above carries no code, so the prompt shows a question mark. The name
    // is "Lab" from that answer, not the "n" the caller sent.
    EXPECT_EQ(seen->code, "?");
    EXPECT_EQ(seen->name, "Lab");
    EXPECT_EQ(error, c.error);
    // Holds for the 403 case as well as for success, so a refused pairing leaves no stale prompt
    // behind.
    EXPECT_FALSE(s->prompt.get());
  }
  // A broker that fails while the prompt is shown still leaves the slot empty.
  s->broker = [&](bj::value req, std::chrono::milliseconds) -> boost::asio::awaitable<StreamHostAnswer> {
    std::string op(req.at("op").as_string());
    if (op == "pair_begin") co_return StreamHostAnswer{200, bj::parse(R"({"token":"tk","code":"7","name":"Lab"})")};
    seen = s->prompt.get();
    // Not an ApiError on purpose: the prompt has to be cleared for any exception type, and the
    // exception must reach the caller unchanged.
    throw std::runtime_error("the broker went away");
  };
  seen.reset();
  EXPECT_THROW(rt.block_on(stream_host_request(*s, api, "POST", "/api/pin", bj::parse(R"({"pin":"1"})"))),
               std::runtime_error);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->code, "7");
  EXPECT_FALSE(s->prompt.get());
  // Not offered, and the direct transport fails closed.
  for (auto [method, path] : {std::pair{"GET", "/api/pin?x=1"}, {"PUT", "/api/pin"}, {"GET", "/api/apps/close"}}) {
    // The broker set above throws std::runtime_error for anything but pair_begin, so an ApiError
    // here points to a refusal made before the broker was asked.
    EXPECT_THROW(rt.block_on(stream_host_request(*s, api, method, path, std::nullopt)), j8::ApiError);
  }
  auto direct = api;
  direct.via_broker = false;
  sent.clear();
  EXPECT_THROW(rt.block_on(stream_host_request(*s, direct, "GET", "/api/clients/list", std::nullopt)), j8::ApiError);
  EXPECT_TRUE(sent.empty());
}

// Fractions are cut off, not rounded, so 10.999 s gives 10. Times before 1970 give 0 instead of a
// negative number.
TEST(StreamAllow, UnixSeconds) {
  using std::chrono::system_clock;
  struct Case {
    system_clock::duration since_1970;
    std::int64_t secs;
  } cases[] = {
      {10s, 10},
      {10s + 999ms, 10},
      {0s, 0},
      {-1s, 0},
      {-500ms, 0},
      {-std::chrono::hours(24 * 365), 0},
      {std::chrono::seconds(1'798'329'600), 1'798'329'600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unix_secs_at(system_clock::time_point(c.since_1970)), c.secs) << c.since_1970.count();
  }
  // The clock is read twice and may pass a second boundary in between, hence the tolerance of one.
  EXPECT_NEAR(static_cast<double>(unix_now_secs()), static_cast<double>(unix_secs_at(system_clock::now())), 1);
}

// ---- bind address rules ----

std::string bind_text(const std::variant<StreamBind, StreamBindError>& r) {
  if (auto* e = std::get_if<StreamBindError>(&r)) return e->text();
  auto b = std::get<StreamBind>(r);
  return std::string(b.kind == BindKind::tailnet ? "tailnet " : "lan ") + j8::streamhost::format_ipv4(b.address);
}

// For valid literals only, as the parse result is dereferenced without a check.
Ipv4 ip(std::string_view t) { return *j8::streamhost::parse_ipv4(t); }

TEST(StreamBindRules, ConfiguredAddress) {
  struct Case {
    std::optional<std::string> configured;
    // This machine's own tailnet address, if known. A configured tailnet address must then equal
    // it; if it is unknown, the configured one is accepted as it stands.
    std::optional<std::string> tailnet;
    std::string want;
  } cases[] = {
      {" 192.168.1.20 ", {}, "lan 192.168.1.20"},
      {"", "100.101.102.103", "tailnet 100.101.102.103"},
      {"  ", {}, "J8 Dirure needs the same network: the stream host is not set up for this network"},
      {{}, {}, "J8 Dirure needs the same network: the stream host is not set up for this network"},
      {"0.0.0.0", {}, "0.0.0.0 cannot be the stream bind address: 0.0.0.0 would listen on every interface"},
      {"127.0.0.1", {}, "127.0.0.1 cannot be the stream bind address: loopback is not reachable by other devices"},
      {"169.254.3.4", {}, "169.254.3.4 cannot be the stream bind address: link-local addresses are not used"},
      {"224.0.0.1", {}, "224.0.0.1 cannot be the stream bind address: multicast and broadcast addresses cannot be bound"},
      {"255.255.255.255", {}, "255.255.255.255 cannot be the stream bind address: multicast and broadcast addresses cannot be bound"},
      {"100.64.0.1", "100.100.1.1", "bind_address 100.64.0.1 is not this machine's tailnet address 100.100.1.1"},
      {"100.64.0.1", {}, "tailnet 100.64.0.1"},
      {"100.128.0.1", {}, "100.128.0.1 cannot be the stream bind address: public addresses are never bound"},
      {"172.32.0.1", {}, "172.32.0.1 cannot be the stream bind address: public addresses are never bound"},
      {"192.169.0.1", {}, "192.169.0.1 cannot be the stream bind address: public addresses are never bound"},
      {"host.local", {}, "bind_address host.local is not an IPv4 address"},
      {"192.168.1", {}, "bind_address 192.168.1 is not an IPv4 address"},
      {"192.168.001.1", {}, "bind_address 192.168.001.1 is not an IPv4 address"},
      {"", "10.0.0.1", "10.0.0.1 cannot be the stream bind address: a LAN address is not a tailnet address"},
  };
  for (const auto& c : cases) {
    auto tailnet = c.tailnet ? std::optional<Ipv4>(ip(*c.tailnet)) : std::nullopt;
    // The view points into the case's own string, which outlives the call.
    auto configured = c.configured ? std::optional<std::string_view>(*c.configured) : std::nullopt;
    EXPECT_EQ(bind_text(check_stream_bind_address(configured, tailnet)), c.want) << c.configured.value_or("(none)");
  }
}

// The route with the lowest number picks the interface, so wlan0 at 50 wins over eth0 at 100; on a
// tie the route listed first wins, whatever the order of the addresses. That interface must then
// have exactly one private address, and a public address on it rules it out even beside a private
// one.
TEST(StreamBindRules, LanAddressOfTheActiveInterface) {
  auto text = [](const std::variant<LanBind, StreamBindError>& r) {
    if (auto* e = std::get_if<StreamBindError>(&r)) return e->text();
    auto b = std::get<LanBind>(r);
    return b.interface + " " + j8::streamhost::format_ipv4(b.address) + "/" + std::to_string(b.prefix);
  };
  struct Case {
    std::vector<DefaultRoute> routes;
    std::vector<LanInterfaceAddress> addresses;
    std::string want;
  } cases[] = {
      {{}, {{"eth0", ip("10.0.0.5"), 24}}, "no default route, so no active network interface to bind the stream host to"},
      {{{"eth0", 100}, {"wlan0", 50}}, {{"eth0", ip("10.0.0.5"), 24}, {"wlan0", ip("192.168.1.5"), 24}}, "wlan0 192.168.1.5/24"},
      {{{"a", 10}, {"b", 10}}, {{"b", ip("10.0.0.6"), 24}, {"a", ip("10.0.0.5"), 24}}, "a 10.0.0.5/24"},
      {{{"eth0", 1}}, {{"eth0", ip("10.0.0.5"), 24}, {"eth0", ip("203.0.113.9"), 24}},
       "the active interface eth0 has the public address 203.0.113.9; the stream host is not started on it"},
      {{{"eth0", 1}}, {{"eth0", ip("10.0.0.5"), 4}}, "the active interface eth0 has no private (RFC1918) IPv4 address"},
      {{{"eth0", 1}}, {{"eth0", ip("10.0.0.5"), 24}, {"eth0", ip("192.168.1.5"), 24}},
       "the active interface eth0 has several private addresses (10.0.0.5, 192.168.1.5); refusing to guess"},
      {{{"eth0", 1}}, {{"eth1", ip("10.0.0.5"), 24}, {"eth0", ip("127.0.0.1"), 8}, {"eth0", ip("100.64.0.1"), 10}},
       "the active interface eth0 has no private (RFC1918) IPv4 address"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(choose_lan_bind_address(c.routes, c.addresses)), c.want);
}

TEST(StreamHostSockets, ListeningLinesOfTheHostsInodes) {
  std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 1401A8C0:BB75 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0\n"
      "   1: 00000000:BB76 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1 0\n"
      "   2: 0100007F:BB77 0100007F:1000 01 00000000:00000000 00:00000000 00000000     0        0 111 1 0\n";
  // Just the first row passes both tests. The second is listening (state 0A) but has inode 222,
  // and the third has the right inode but is an established connection (state 01).
  auto lines = socket_lines_of(tcp, false, [](std::uint64_t inode, std::uint32_t) { return inode == 111; });
  EXPECT_EQ(lines, "tcp LISTEN 0 0 192.168.1.20:47989 0.0.0.0:*\n");
  std::string udp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "  5: 1401A8C0:BB7E 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 333 2 0 0\n";
  // The flag selects UDP, where the unconnected state 07 is the one kept. Here the predicate goes
  // by the owner's uid, not by the inode.
  EXPECT_EQ(socket_lines_of(udp, true, [](std::uint64_t, std::uint32_t uid) { return uid == 0; }), "udp UNCONN 0 0 192.168.1.20:47998 0.0.0.0:*\n");
}

}  // namespace

namespace {

// ---- the LAN firewall's allowed sources ----

struct FirewallCase {
  std::string name;
  // Starts the case from a saved state file saying that addresses were learned in an earlier run
  // and the last scope was "sources".
  bool ever_file = false;
  std::vector<std::pair<std::string, std::int64_t>> noted;  // address, seconds before now
  std::string bind_address;
  std::string answer;  // the broker's firewall_allow answer
  std::string sent;    // the firewall_allow request, or "" for none
  bool applied = false;
  // The scope stored after the sync; empty means that nothing was stored because no rule was
  // applied.
  std::string note, scope_after;
};

TEST(StreamFirewall, SyncSendsTheAllowedSources) {
  const std::int64_t kDay = 86'400;
  FirewallCase cases[] = {
      {"nothing learned", false, {}, "192.168.1.20", "", "", false,
       "no roster device address has been learned yet; the firewall rule stays at the local subnet", ""},
      {"ascending", false, {{"192.168.1.30", 10}, {"192.168.1.4", 20}, {"8.8.8.8", 0}}, "192.168.1.20",
       R"({"status":200,"body":{"note":"2 sources"}})", R"({"op":"firewall_allow","sources":["192.168.1.4","192.168.1.30"]})",
       true, "2 sources", "sources"},
      {"every address aged out", false, {{"10.0.0.5", 31 * kDay}}, "192.168.1.20", R"({"status":200})",
       R"({"op":"firewall_allow","sources":["10.255.255.255"]})", true, "", "nobody"},
      {"exactly 30 days", false, {{"10.0.0.5", 30 * kDay}}, "192.168.1.20", R"({"status":200})",
       R"({"op":"firewall_allow","sources":["10.0.0.5"]})", true, "", "sources"},
      {"tailnet host", false, {{"10.0.0.5", 1}}, "100.64.0.1", "", "", false,
       "the stream host is on the tailnet; no LAN firewall rule is managed", ""},
      {"no bind address", true, {}, "", "", "", false,
       "firewall not changed: J8 Dirure needs the same network: the stream host is not set up for this network", ""},
      {"refused", false, {{"10.0.0.5", 1}}, "192.168.1.20", R"({"status":500})",
       R"({"op":"firewall_allow","sources":["10.0.0.5"]})", false, "the V8 Edavid Ariz service did not change the firewall", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/var/tmp/j8-stream-allow-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    if (c.ever_file) std::ofstream(dir / "stream-allow-state.json") << R"({"ever":true,"last_scope":"sources"})";
    auto s = std::make_shared<StreamServices>();
    // The same path also serves for saving: the file compared after the sync is created by the
    // state object, not by the test.
    s->allow->load(dir / "stream-allow-state.json");
    auto now = unix_now_secs();
    for (const auto& [a, age] : c.noted) s->allow->note_lan_peer(ip(a), now - age);
    std::string sent;
    s->broker = [&](bj::value req, std::chrono::milliseconds) -> boost::asio::awaitable<StreamHostAnswer> {
      std::string op(req.at("op").as_string());
      // The bind address is asked for first and answered without being recorded, so sent holds the
      // firewall request alone and stays empty when none is made.
      if (op == "conf") co_return StreamHostAnswer{200, bj::object{{"bind_address", c.bind_address}}};
      sent = bj::serialize(req);
      // Cases with an empty answer expect no request; if one came, parsing the empty text would
      // throw and fail the test.
      auto a = bj::parse(c.answer).as_object();
      co_return StreamHostAnswer{answer_status(a), a.contains("body") ? a.at("body") : bj::value()};
    };
    j8::async::Runtime rt;
    auto out = rt.block_on(sync_stream_firewall(*s));
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(out.applied, c.applied);
    EXPECT_EQ(out.note.value_or(""), c.note);
    // Where a state file was preloaded, the sync stops before changing a rule, so the loaded scope
    // must survive.
    EXPECT_EQ(s->allow->last_scope(), c.ever_file ? "sources" : c.scope_after);
    if (!c.scope_after.empty())
      EXPECT_EQ(read_file(dir / "stream-allow-state.json"), R"({"ever":true,"last_scope":")" + c.scope_after + "\"}");
    fs::remove_all(dir);
  }
}

TEST(StreamFirewall, NotedPeersAndTheStartCheck) {
  StreamAllowState st;
  const std::int64_t now = 10'000'000;
  // The steps run in order against one state, so each result depends on those before it. The
  // return value tells whether the set of addresses changed; a newer time for a known address does
  // not count.
  struct Step {
    std::string op, address;
    std::int64_t at;
    bool changed;
  } steps[] = {
      {"note", "127.0.0.1", now, false},     // not a LAN address
      {"note", "192.168.1.9", now, true},    // new
      {"note", "192.168.1.9", now + 5, false},  // refreshed only
      {"forget", "192.168.1.8", now, false},
      {"forget", "192.168.1.9", now, true},
  };
  for (const auto& s : steps) {
    bool changed = s.op == "note" ? st.note_lan_peer(ip(s.address), s.at) : st.forget_lan_peer(ip(s.address));
    EXPECT_EQ(changed, s.changed) << s.op << " " << s.address;
  }
  // Stays true although the last address was just forgotten: it records that one was learned at
  // some time, not that one is held now.
  EXPECT_TRUE(st.ever());
  // No source is left while the last scope is not yet "nobody", so the rule still has to be
  // closed. Storing "nobody" settles that, and the next check is false.
  EXPECT_TRUE(st.must_close(now));
  st.set_last_scope("nobody");
  EXPECT_FALSE(st.must_close(now));
  // At most 64: the oldest goes.
  StreamAllowState many;
  for (int i = 0; i < 65; ++i) many.note_lan_peer(ip("10.0.0." + std::to_string(i + 1)), now + (i == 7 ? -1 : i));
  auto left = many.sources(now + 100);
  EXPECT_EQ(left.size(), 64u);
  EXPECT_EQ(std::find(left.begin(), left.end(), ip("10.0.0.8")), left.end());
}

}  // namespace

namespace {

// ---- a revoked device's stream clients ----

TEST(StreamRevokedDevice, ClientsEndingWithItsTagAreUnpaired) {
  const std::string device = "dev-123";
  // The tag is derived from the bytes of the device id by the daemon's own function, so the client
  // names below match whatever form it gives the tag.
  const std::string tag = j8::daemon::http::device_tag(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(device.data()), device.size()));
  // The unpaired list holds the uuids that reached the broker, in order, including one the host
  // then refused. An id with an underscore is rejected before any unpair request, so its list is
  // empty.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> clients;  // name, uuid
    std::string unpair_answer;
    std::size_t removed;
    std::string error;
    std::vector<std::string> unpaired;
  } cases[] = {
      {"two of its clients", {{"Lab " + tag, "u-1"}, {"Other (00000000)", "u-2"}, {"Desk " + tag, "u-3"}}, R"({"status":true})",
       2, "", {"u-1", "u-3"}},
      {"the tag not at the end", {{"Lab " + tag + " x", "u-1"}}, R"({"status":true})", 0, "", {}},
      {"a client id with an underscore", {{"Lab " + tag, "u_1"}}, R"({"status":true})", 0, "invalid client id", {}},
      {"the host refuses", {{"Lab " + tag, "u-1"}}, R"({"status":false})", 0,
       "the V8 Edavid ariz did not remove the client (HTTP 200)", {"u-1"}},
  };
  j8::async::Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<StreamServices>();
    std::vector<std::string> unpaired;
    s->broker = [&](bj::value req, std::chrono::milliseconds) -> boost::asio::awaitable<StreamHostAnswer> {
      std::string op(req.at("op").as_string());
      if (op == "conf") co_return StreamHostAnswer{200, bj::object{{"bind_address", "192.168.1.20"}}};
      if (op == "clients_list") {
        bj::array certs;
        for (const auto& [n, u] : c.clients) certs.push_back(bj::object{{"name", n}, {"uuid", u}});
        co_return StreamHostAnswer{200, bj::object{{"named_certs", certs}}};
      }
      // Recorded before answering, so an attempt that the host refuses is still seen. An HTTP 200
      // whose body says false counts as a failure.
      unpaired.emplace_back(req.at("uuid").as_string());
      co_return StreamHostAnswer{200, bj::parse(c.unpair_answer)};
    };
    // Stays 0 when the call throws, since the assignment is then not reached; the count of clients
    // removed before a failure is not reported.
    std::size_t removed = 0;
    std::string error;
    try {
      removed = rt.block_on(unpair_clients_of_device(s, device));
    } catch (const j8::ApiError& e) {
      error = e.what();
    }
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(unpaired, c.unpaired);
  }
}

}  // namespace
