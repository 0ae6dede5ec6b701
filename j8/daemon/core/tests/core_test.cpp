/*
 * Tests the daemon core: start settings, the request origin check, the network watch, the guard's
 * file paths and the info answer. The early tests feed plain values to single functions. The
 * guard, files and info tests build a DaemonState by hand and run the coroutines to their end with
 * block_on, without a server; services a test doesn't set stay null. Some tests change environment
 * variables of the whole process, so they depend on not running beside others in the same process.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>

#include "base/async/async.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/json/record.hpp"
#include "j8/daemon/core/boot.hpp"
#include "j8/daemon/approvals/describe.hpp"
#include "j8/daemon/core/files_wiring.hpp"
#include "j8/daemon/road/gate.hpp"
#include "j8/daemon/core/guard_steps.hpp"
#include "j8/daemon/road/guard.hpp"
#include "j8/daemon/core/info.hpp"
#include "j8/daemon/core/netwatch.hpp"
#include "j8/daemon/road/origin.hpp"
#include "j8/daemon/core/run.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/files/paths.hpp"
#include "j8/daemon/security/protected_paths.hpp"

namespace j8::daemon::core {
namespace {

using namespace std::chrono_literals;

// One leading plus sign and leading zeros are accepted ("0080" is 80), while spaces are not
// trimmed. Zero, values above 65535 and text that is no number give the default 7313, as does an
// unset variable, which the null pointer stands for.
TEST(DaemonPort, Values) {
  struct Case {
    const char* value;
    std::uint16_t port;
  } cases[] = {{nullptr, 7313}, {"+7400", 7400}, {"7400", 7400}, {"0", 7313},     {"-1", 7313},
               {"65536", 7313}, {"abc", 7313},   {"", 7313},      {"+", 7313},     {"65535", 65535},
               {"1", 1},        {" 80", 7313},   {"80 ", 7313},   {"0080", 80},    {"99999999999", 7313}};
  for (const auto& c : cases) EXPECT_EQ(parse_daemon_port(c.value), c.port) << (c.value ? c.value : "(unset)");
}

// The order is the command-line flag, then the variable, then config.json; the first line sets all
// three and expects the flag's reason.
TEST(ConnectOnlyReason, FirstMatchWins) {
  EXPECT_EQ(connect_only_reason(true, std::string("yes"), true), "started with --connect-only");
  // The variable's value is trimmed and its case ignored.
  EXPECT_EQ(connect_only_reason(false, std::string("  TRUE "), false), "J8_CONNECT_ONLY is set");
  // These values count as not set, so the config member alone decides: its reason when true, no
  // reason when false.
  for (const char* v : {"0", "false", ""}) {
    EXPECT_EQ(connect_only_reason(false, std::string(v), true), "\"connect_only\" is set in config.json") << v;
    EXPECT_EQ(connect_only_reason(false, std::string(v), false), std::nullopt) << v;
  }
}

TEST(LocalIdentity, NodeAndLogin) {
  // The two bytes of the UTF-8 letter become a single dash, the text from the first dot on is
  // dropped and the rest is lower-cased, which gives "b-ro-pc".
  setenv("COMPUTERNAME", "B\xC3\xBCro-PC.Firma", 1);
  // 70 characters go in and 64 are expected back: the login is cut, not refused.
  setenv("USER", std::string(70, 'x').c_str(), 1);
  auto id = local_identity_label();
  EXPECT_EQ(id.node_name, "b-ro-pc");
  EXPECT_EQ(id.login, "local:" + std::string(64, 'x'));
  // Dots alone leave no usable name, so the fixed "this-machine" is expected.
  setenv("COMPUTERNAME", "...", 1);
  unsetenv("USER");
  // The other two user name variables are cleared along with USER, so that none of the three can
  // supply a login and the fallback "owner" shows.
  unsetenv("USERNAME");
  unsetenv("LOGNAME");
  id = local_identity_label();
  EXPECT_EQ(id.node_name, "this-machine");
  EXPECT_EQ(id.login, "local:owner");
  unsetenv("COMPUTERNAME");
}

http::Headers headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
  http::Headers h;
  for (auto [n, v] : fields) h.add(n, v);
  return h;
}

// The table runs as a tailnet node, where the address and the node name are accepted with or
// without a port, in either case and with a trailing dot. A port that is empty or not a number is
// refused as malformed, before the name matters: "desk:" fails although "desk" is accepted.
TEST(Origin, HostAndBrowserChecks) {
  std::vector<std::string> tailnet_hosts = {"100.64.0.7", "desk"};
  auto tailnet = Ipv4::parse("100.64.0.7");
  struct Case {
    const char* host;
    std::optional<std::string> reason;
  } cases[] = {
      {"100.64.0.7:7313", std::nullopt},
      {"DESK.", std::nullopt},
      {"desk", std::nullopt},
      {"desk.example:7313", "the request is addressed to desk.example, not to this machine (DNS rebinding?)"},
      {"desk:abc", "unexpected Host header desk:abc"},
      {"desk:", "unexpected Host header desk:"},
      {"de\x01sk", "the Host header is not text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_request_origin(headers({{"Host", c.host}}), tailnet_hosts, tailnet), c.reason) << c.host;
  }
  auto local_hosts = allowed_local_hosts("Desk");
  // Covers a bracketed IPv6 host, whose own colons must not be taken for the port's, and a header
  // name in lower case.
  EXPECT_EQ(check_request_origin(headers({{"host", "[::1]:7313"}}), local_hosts, std::nullopt), std::nullopt);
  // No Host is sent here, so the reason shows that the browser headers are judged ahead of it.
  EXPECT_EQ(check_request_origin(headers({{"Sec-Fetch-Mode", "cors"}}), local_hosts, std::nullopt),
            "requests made by web browsers are refused (sec-fetch-mode header present)");
  // Both headers are bad; the expected reason is that of Origin, which fixes the order of the
  // checks.
  EXPECT_EQ(check_request_origin(headers({{"Origin", "x"}, {"Host", "evil"}}), local_hosts, std::nullopt),
            "requests made by web pages are refused (Origin header present)");
  // The name is caller-supplied text, so the reason repeats just its first 80 characters and marks
  // the cut with dots.
  std::string long_host(100, 'a');
  auto r = check_request_origin(headers({{"Host", long_host.c_str()}}), local_hosts, std::nullopt);
  EXPECT_EQ(r, "the request is addressed to " + std::string(80, 'a') + "..., not to this machine (DNS rebinding?)");
}

// Ticks share the one watch, so their order matters: each result depends on the time the earlier
// ticks added up.
TEST(NetWatch, Ticks) {
  NetWatch w;
  w.expected = *Ipv4::parse("100.64.0.7");
  EXPECT_TRUE(std::holds_alternative<WatchNothing>(w.tick(w.expected, 10s)));
  EXPECT_TRUE(std::holds_alternative<WatchNothing>(w.tick(w.expected, 10s)));
  // The third tick brings the time with the right address to 30 seconds, and a probe is asked for.
  EXPECT_TRUE(std::holds_alternative<WatchProbeListener>(w.tick(w.expected, 10s)));
  // A long gap, as after a sleep, leads to a probe and not to a restart.
  EXPECT_TRUE(std::holds_alternative<WatchProbeListener>(w.tick(w.expected, 2700s)));
  // A missing address is not taken for a changed one: no restart follows, and the next tick with
  // the right address asks for a probe.
  EXPECT_TRUE(std::holds_alternative<WatchNothing>(w.tick(std::nullopt, 10s)));
  EXPECT_TRUE(std::holds_alternative<WatchProbeListener>(w.tick(w.expected, 10s)));
  // A different address restarts at once, with both addresses in the reason.
  auto r = w.tick(*Ipv4::parse("100.64.0.8"), 10s);
  ASSERT_TRUE(std::holds_alternative<WatchRestart>(r));
  EXPECT_EQ(std::get<WatchRestart>(r).reason, "the tailnet address changed from 100.64.0.7 to 100.64.0.8");
}

// A probe that never connected restarts only when every attempt found
// nothing listening; time-outs and failures on our side are a busy listener.
TEST(NetWatch, ProbeResults) {
  // The numbers read as attempts that connected, attempts that found nothing listening, and
  // attempts made. One connection outweighs two refusals; 3 of 3 refused is dead; with 2 of 3 the
  // remaining attempt failed in some other way, so the listener counts as busy.
  EXPECT_EQ(probe_result(1, 2, 3), ListenerHealth::alive);
  EXPECT_EQ(probe_result(0, 3, 3), ListenerHealth::dead);
  EXPECT_EQ(probe_result(0, 2, 3), ListenerHealth::busy);
  EXPECT_EQ(probe_result(0, 0, 3), ListenerHealth::busy);
}

// Over the whole table, with the daemon's own handlers bound: the file path
// a row has the guard resolve and check is the one its handler reads (the
// query or body member of the handler's own record), or no handler serves
// the route in this build and it answers so.
TEST(Guard, EveryCheckedPathIsTheOneItsHandlerReads) {
  auto st = state::DaemonState::create("owner", 1, "node", std::nullopt, nullptr, nullptr, nullptr);
  security::ProtectedPathsEnv env;
  env.home = "/nonexistent-home";
  // The file services go on the state before build_app, which binds the handlers from it. The
  // folders don't exist; no request is run, just the bound adapters are asked.
  st->files_api = make_files_services(
      st, std::make_shared<const security::ProtectedPaths>(security::ProtectedPaths::build("/nonexistent/J8", env)));
  auto app = build_app(st);
  int checked = 0;
  for (const auto& e : http::route_table()) {
    SCOPED_TRACE(std::string(e.name));
    if (e.file.from == http::PathFrom::none) continue;
    // A route without a handler must carry a text to answer with.
    if (!app->bound(e.id)) {
      EXPECT_FALSE(e.unavailable.empty());
      continue;
    }
    // Stops the test here if the adapter has no such function, since calling an empty one would
    // throw.
    ASSERT_TRUE(app->adapter(e.id).reads_file_path);
    EXPECT_TRUE(app->adapter(e.id).reads_file_path(e.file));
    // Another member is not taken for it.
    http::FilePath other = e.file;
    // Without this opposite case an adapter that says yes to whatever it is asked would pass.
    other.member = "no_such_member";
    EXPECT_FALSE(app->adapter(e.id).reads_file_path(other));
    ++checked;
  }
  // Keeps the test from passing on a table in which no bound route names a file path.
  EXPECT_GT(checked, 0);
}

// Each files route reads its path once, as its handler resolves it: the
// path shown, the grant and the protected-path check come from that one
// reading, and a text the handler would refuse leaves neither grant nor
// refusal, only its error for the handler.
TEST(Guard, OneReadingOfAFilesPath) {
  j8::fs::test::TempDir temp;
  // The temporary folder may itself lie behind a symlink; the guard gives resolved paths, so the
  // expected ones must start from the resolved folder.
  std::filesystem::path home = std::filesystem::canonical(temp.path());
  std::filesystem::create_directories(home / "share");
  std::filesystem::create_directories(home / ".ssh");
  std::filesystem::create_directories(home / "dotfiles");
  for (const char* f : {"share/x.txt", ".ssh/id_ed25519", "dotfiles/.profile"}) std::ofstream(home / f) << "x";
  std::filesystem::create_symlink(home / "share/x.txt", home / "share/xlink");
  // A link whose own place is protected but whose target is an ordinary file: the put row for
  // ~/.profile must be refused for the link's place.
  std::filesystem::create_symlink(home / "dotfiles/.profile", home / ".profile");
  const char* old_home = std::getenv("HOME");
  // The text is copied because setenv may invalidate what getenv returned; old_home itself is
  // later tested for null and not read.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  security::ProtectedPathsEnv env;
  env.home = home;
  auto list = std::make_shared<security::ProtectedPaths>(security::ProtectedPaths::build(home / "J8", env));
  const std::string h = home.string();
  // The guard resolves /proc/self to the folder of this process's id, so the expected path is
  // built from getpid.
  const std::string own_fd = "/proc/" + std::to_string(::getpid()) + "/fd/1";
  // The rows differ in how the last symlink is treated. files_get on share/xlink shows and grants
  // share/x.txt, what is really read; files_put stays on share/xlink itself; files_stat with
  // for=upload shows the target but carries the link's path as its grant. A doubled slash after
  // the tilde is folded, while a path that starts with two slashes is an error. Listing and
  // partial rows resolve a path without a grant.
  struct Case {
    std::string route, query, body;
    std::string shown;                 // the path described and handed to the handler
    std::optional<std::string> grant;  // the grant target's text
    std::uint8_t refusal;
    std::string error;  // the start of the handler's error, when the text cannot be resolved
  } cases[] = {
      {"files_get", "path=~//share/x.txt", "", h + "/share/x.txt", h + "/share/x.txt", 0, ""},
      {"files_get", "path=~/share/xlink", "", h + "/share/x.txt", h + "/share/x.txt", 0, ""},
      {"files_get", "path=~//.ssh/id_ed25519", "", h + "/.ssh/id_ed25519", h + "/.ssh/id_ed25519", 3, ""},
      {"files_get", "path=//share/x.txt", "", "//share/x.txt", std::nullopt, 0, "network paths"},
      {"files_list", "path=~", "", h, std::nullopt, 0, ""},
      {"files_stat", "path=~/share/xlink&for=upload", "", h + "/share/x.txt", h + "/share/xlink", 0, ""},
      {"files_partial", "path=~/share/new", "", h + "/share/new", std::nullopt, 0, ""},
      {"files_put", "path=~/share/xlink", "", h + "/share/xlink", h + "/share/xlink", 0, ""},
      {"files_put", "path=~/.profile", "", h + "/.profile", h + "/.profile", 1, ""},
      {"files_put", "path=~/share/../x", "", "~/share/../x", std::nullopt, 0, "path must not contain"},
      {"files_put", "path=/proc/self/fd/1", "", own_fd, own_fd, 2, ""},
      {"files_upload", "", R"({"path":"~//share/up.bin","size":1})", h + "/share/up.bin", h + "/share/up.bin", 0, ""},
      {"files_untar", "path=~/share/xlink", "", h + "/share/xlink", h + "/share/xlink", 0, ""},
      {"files_bundle", "", R"({"root":"~/share","files":["x.txt"]})", h + "/share", h + "/share", 0, ""},
      {"info", "", "", "", std::nullopt, 0, ""},
  };
  async::Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.query + c.body);
    // The guard takes a pointer to the body, so a route without one gets null rather than an empty
    // JSON value.
    std::optional<boost::json::value> body;
    if (!c.body.empty()) body = boost::json::parse(c.body);
    const http::RouteEntry& route = *http::route_by_name(c.route);
    GuardedPath g = rt.block_on(guard_path(list, false, route, c.query, body ? &*body : nullptr));
    // info has no file path, so the guard must resolve nothing, and the checks below would have
    // nothing to read.
    if (c.route == "info") {
      EXPECT_FALSE(g.resolved);
      continue;
    }
    ASSERT_TRUE(g.resolved);
    if (!c.shown.empty()) EXPECT_EQ(g.resolved->shown(), c.shown);
    // The grant is compared as an optional, so a row without one also fails when a grant turns up.
    EXPECT_EQ(g.grant ? std::optional(g.grant->text) : std::nullopt, c.grant);
    EXPECT_EQ(g.refusal.kind, c.refusal) << g.refusal.reason;
    EXPECT_EQ(g.resolved->error ? g.resolved->error->display().substr(0, c.error.size()) : std::string(), c.error);
    // The description names the same path.
    auto d = describe_request(*http::route_by_name(c.route), "/v1/files", c.query, body ? &*body : nullptr,
                              g.resolved->shown());
    // What a person is shown for approval must contain the same path the guard judged, not the
    // text as it was sent.
    EXPECT_NE(d.summary.find(g.resolved->shown()), std::string::npos) << d.summary;
  }
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  std::filesystem::remove_all(home);
}

// The files routes judge paths by the gate's own table of protected places,
// not by a second one built at start.
TEST(Files, RoutesJudgeByTheGatesTable) {
  auto st = state::DaemonState::create("owner", 1, "node", std::nullopt, nullptr, nullptr, nullptr);
  security::ProtectedPathsEnv env;
  env.home = "/nonexistent-home";
  // The table is put on the state before open_files runs, so that there is one to take over.
  st->protected_paths =
      std::make_shared<const security::ProtectedPaths>(security::ProtectedPaths::build("/nonexistent/J8", env));
  async::Runtime rt;
  rt.block_on(open_files(st, "/nonexistent/J8"));
  ASSERT_TRUE(st->files_api);
  // Compares the pointers: a second table built from the same folders would hold equal entries and
  // hide the difference.
  EXPECT_EQ(st->files_api->protected_paths.get(), st->protected_paths.get());
}

// Requests that come while the first probe runs (the one the start takes,
// or another request's) wait for it and answer with it: a burst of first
// requests takes one probe, not one each.
TEST(Info, RequestsDuringTheFirstProbeTakeNoneOfTheirOwn) {
  using namespace boost::asio::experimental::awaitable_operators;
  async::Runtime rt;
  auto st = state::DaemonState::create("owner", 1, "desk", std::nullopt, nullptr, nullptr, nullptr);
  st->kill_switch_engaged = [] { return false; };
  // The coroutine reads st from this lambda object, not from a copy of its own, so ask must
  // outlive the calls; it does, as block_on finishes within this function.
  auto ask = [st]() -> boost::asio::awaitable<std::string> {
    http::Response r = co_await info_handler(st, state::Caller::local("laptop", "local:ann", {}, ""));
    EXPECT_EQ(r.status, 200u);
    co_return std::string(r.body_bytes());
  };
  struct Row {
    const char* name;
    bool started_first;  // the start's own probe began before the requests
  } rows[] = {{"the start's probe running", true}, {"requests alone", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Past the second for which a probe (this thread's copy too) is reused.
    std::this_thread::sleep_for(1100ms);
    // The counter runs on for the whole process, so the test looks at the difference.
    const std::uint64_t before = detail::info_probes_taken();
    auto burst = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> bodies;
      if (row.started_first) {
        // The && operator runs the coroutines side by side and waits for them all. The probe
        // yields no value, so just the four answers are unpacked; it stands first so that it has
        // begun when the requests arrive.
        auto [a, b, c, d] = co_await (take_first_info_probe(nullptr) && ask() && ask() && ask() && ask());
        bodies = {a, b, c, d};
      } else {
        auto [a, b, c, d] = co_await (ask() && ask() && ask() && ask());
        bodies = {a, b, c, d};
      }
      co_return bodies;
    };
    std::vector<std::string> bodies = rt.block_on(burst());
    // Five coroutines in the first row and four in the second must still add up to one probe.
    EXPECT_EQ(detail::info_probes_taken() - before, 1u);
    // Compares the lan member, not whole bodies, because uptime_s may move on between two answers.
    for (const auto& b : bodies) EXPECT_EQ(boost::json::parse(b).at("lan"), boost::json::parse(bodies[0]).at("lan"));
  }
}

TEST(Info, VirtualInterfaces) {
  // The capital letter shows that case is ignored.
  EXPECT_TRUE(is_virtual_interface("Docker0"));
  EXPECT_TRUE(is_virtual_interface("tailscale0"));
  EXPECT_FALSE(is_virtual_interface("eth0"));
  // Fixes the size of the list: adding or removing a capability means changing this number too.
  EXPECT_EQ(capability_list().size(), 39u);
  // Reads the real interfaces of the machine running the test; what it finds varies, and an empty
  // list passes.
  for (const auto& e : lan_interfaces()) {
    EXPECT_FALSE(is_virtual_interface(e.iface));
    EXPECT_FALSE(Ipv4::parse(e.ip)->in_tailnet_range());
  }
}

// The answer's bytes: member order, null for what is unknown, a whole
// battery percentage still written as a number with a fraction.
TEST(Info, ReplyText) {
  InfoReply r;
  r.hostname = "vm";
  r.os = "linux";
  r.arch = "x86_64";
  r.version = "0.1.10-beta";
  r.mode = "connect_only";
  r.approval_target = "connect:vm";
  r.owner = "local:owner";
  r.caller = "vm";
  r.capabilities = {"info", "run"};
  // The whole text is compared, so a new, renamed or moved member fails here. Members not set
  // above show their defaults, such as an empty lan and a null battery.
  EXPECT_EQ(j8::json::to_json(r),
            R"({"hostname":"vm","os":"linux","arch":"x86_64","version":"0.1.10-beta","tailnet_ip":null,)"
            R"("mode":"connect_only","approval_target":"connect:vm","owner":"local:owner","caller":"vm","lan":[],)"
            R"("capabilities":["info","run"],"computer_use":{"available":false,"permission":"n/a",)"
            R"("screen_recording":"n/a","agent_cursor":false,"cursor_color":null},)"
            R"("awake":{"enabled":false,"method":"none"},"battery":null,"kill_switch":false,"displays":[],)"
            R"("uptime_s":0})");
  r.tailnet_ip = "100.64.0.1";
  r.mode = "tailnet";
  // One entry lacks a hardware address and must be written with null, not left out.
  r.lan = {LanEntry{"192.168.1.5", std::nullopt, "wlan0", 24}, LanEntry{"10.0.0.2", "02:FC:00:00:00:01", "eth0", 8}};
  // The whole number 80 is expected back as 80.0.
  r.battery = Battery{80, true};
  r.kill_switch = true;
  r.uptime_s = 93;
  std::string text = j8::json::to_json(r);
  EXPECT_NE(text.find(R"("tailnet_ip":"100.64.0.1","mode":"tailnet")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("lan":[{"ip":"192.168.1.5","mac":null,"iface":"wlan0","prefix":24},)"
                      R"({"ip":"10.0.0.2","mac":"02:FC:00:00:00:01","iface":"eth0","prefix":8}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("battery":{"percent":80.0,"charging":true},"kill_switch":true,"displays":[],"uptime_s":93})"),
            std::string::npos)
      << text;
}

// The answer is built once and reused: each row changes one thing the
// answer shows, and the next answer (asked twice) shows the change.
TEST(Info, ReusedAnswerFollowsWhatItShows) {
  async::Runtime rt;
  // The states below capture this flag by reference, so a row can flip it without touching the
  // state object.
  bool engaged = false;
  // Skips create, so just the members this test needs are filled in and no tailnet address is set.
  auto make_state = [&](std::string name) {
    auto st = std::make_shared<state::DaemonState>();
    st->node_name = std::move(name);
    st->owner_login = "local:ann";
    st->started_at = std::chrono::steady_clock::now();
    st->kill_switch_engaged = [&engaged] { return engaged; };
    return st;
  };
  auto st = make_state("desk");
  std::string caller = "laptop";
  struct Row {
    const char* name;
    std::function<void()> change;
    const char* member;
    // Null marks the capabilities row, which looks for one entry in a list instead of comparing a
    // value.
    boost::json::value want;
  };
  const Row rows[] = {
      {"first answer", [] {}, "caller", "laptop"},
      {"kill switch engaged", [&] { engaged = true; }, "kill_switch", true},
      {"another caller", [&] { caller = "phone"; }, "caller", "phone"},
      {"the first caller again", [&] { caller = "laptop"; }, "kill_switch", true},
      {"kill switch released", [&] { engaged = false; }, "kill_switch", false},
      {"an hour later", [&] { st->started_at -= std::chrono::hours(1); }, "uptime_s", 3600},
      {"another state of another name", [&] { st = make_state("attic"); }, "hostname", "attic"},
      {"with the computer-use helper", [&] { st->has_computer_helper = true; }, "capabilities", nullptr},
      {"a tailnet address", [&] { st->tailnet_address = Ipv4{0x64400001}; }, "approval_target", "100.64.0.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    std::string bodies[2];
    // Asks twice with nothing changed in between, so that the second answer can be the reused one
    // and must equal the first.
    for (auto& body : bodies) {
      http::Response res = rt.block_on(info_handler(st, state::Caller::local(caller, "local:ann", {}, "")));
      ASSERT_EQ(res.status, 200u);
      body = std::string(res.body_bytes());
    }
    EXPECT_EQ(bodies[0], bodies[1]);
    boost::json::object got = boost::json::parse(bodies[0]).as_object();
    // These three are checked in each row against the current values, so a change from an earlier
    // row can't be lost when a later one renews the answer.
    EXPECT_EQ(got.at("caller"), boost::json::value(caller)) << bodies[0];
    EXPECT_EQ(got.at("hostname"), boost::json::value(st->node_name)) << bodies[0];
    EXPECT_EQ(got.at("kill_switch"), boost::json::value(engaged)) << bodies[0];
    if (row.want.is_null()) {
      const auto& caps = got.at("capabilities").as_array();
      EXPECT_NE(std::find(caps.begin(), caps.end(), boost::json::value("labeled_screenshot")), caps.end())
          << bodies[0];
    } else if (row.want.is_int64()) {
      // The second may tick between the change and the answer.
      std::int64_t v = got.at(row.member).to_number<std::int64_t>();
      // An hour is 3600 seconds; up to 3605 is accepted, which leaves room for a slow machine.
      EXPECT_TRUE(v >= row.want.as_int64() && v <= row.want.as_int64() + 5) << bodies[0];
    } else {
      EXPECT_EQ(got.at(row.member), row.want) << bodies[0];
    }
  }
}

}  // namespace
}  // namespace j8::daemon::core
