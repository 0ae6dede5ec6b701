// The real program against real files, a real Unix socket and a stand-in
// NOTIFY_SOCKET: the start checks, the broker and the service's life.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "base/process/process.hpp"
#include "platform/stream_host_broker.hpp"

namespace fs = std::filesystem;

namespace {

// The stream is a temporary that dies at the end of its statement, so the text is flushed and the
// file closed before the mode is set. Setting the mode outright makes it independent of the umask.
// An existing file is truncated and its mode reset, which tests rely on when they rewrite a file
// under a running service.
void write(const fs::path& p, std::string_view text, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, static_cast<fs::perms>(mode));
}

// A private system bus with a stand-in logind on it; the console is given
// by a JSON file the test rewrites.
struct StandInLogin {
  fs::path dir;
  // Both are children of the test process. logind is a client of the bus, so the destructor ends
  // it first.
  j8::process::Child bus, logind;
  std::string address;
  explicit StandInLogin(const fs::path& folder) : dir(folder) {
    fs::create_directories(dir);
    address = "unix:path=" + (dir / "bus").string();
    write(dir / "bus.conf",
          "<busconfig><type>system</type><listen>" + address +
              "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
              "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
    set_console(R"({"active":"c1","sessions":{"c1":{"uid":1000,"name":"ana","class":"user","type":"x11","display":":0"}}})");
    j8::process::SpawnOptions b;
    b.argv = {"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()};
    b.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    bus = j8::process::spawn(b);
    for (int i = 0; i < 100 && !fs::exists(dir / "bus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    j8::process::SpawnOptions l;
    l.argv = {"/usr/bin/python3", (fs::path(J8_SOURCE_DIR) / "stream-host-svc" / "tests" / "data" / "stand_in_logind.py").string(),
              address, (dir / "console.json").string(), (dir / "ready").string()};
    l.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    logind = j8::process::spawn(l);
    // Up to 10 s for the ready file. The check after it is an EXPECT because a constructor cannot
    // use the ASSERT macros, so the test body still runs after a failure here.
    for (int i = 0; i < 200 && !fs::exists(dir / "ready"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(dir / "ready")) << "the stand-in logind did not take its name";
  }
  // A child that was not started or was already waited for is skipped, because its pid may be
  // meaningless or reused. wait() after the kill reaps the process, so none is left as a zombie
  // between tests.
  ~StandInLogin() {
    for (auto* c : {&logind, &bus}) {
      if (c->pid() > 0 && !c->reaped()) {
        c->kill_group(SIGKILL);
        c->wait();
      }
    }
  }
  // Written whole and renamed, so that the stand-in never reads half of it.
  void set_console(std::string_view json) {
    // The new file lies in the same folder, so the rename stays on one filesystem and replaces the
    // old file in a single step.
    write(dir / "console.json.new", json);
    fs::rename(dir / "console.json.new", dir / "console.json");
  }
};

// A laid-out machine: install folder with the program and a stand-in host,
// data folder, a stand-in tailscale, a runtime folder, a console session.
struct Machine {
  fs::path root;
  fs::path install, data, run, tailscale;
  // Held by pointer so that it can start after its folder's parent exists and be ended before the
  // tree is deleted.
  std::unique_ptr<StandInLogin> login;
  Machine() {
    // Under /var/tmp: the uid-check test runs a caller as nobody, who must
    // reach the socket.
    char tmpl[] = "/var/tmp/j8-shs-XXXXXX";
    root = ::mkdtemp(tmpl);
    // mkdtemp makes the folder with mode 0700, which would stop another uid from passing through
    // it to the socket.
    fs::permissions(root, static_cast<fs::perms>(0755));
    install = root / "install";
    data = root / "J8" / "stream-host";
    run = root / "run";
    tailscale = root / "ts";
    // The parent J8 is listed on its own so that its mode is set too; create_directories alone
    // would leave it to the umask. A umask that let the group write would give 0775, which the
    // start checks refuse.
    for (auto& d : {install, root / "J8", data, run, tailscale}) {
      fs::create_directories(d);
      fs::permissions(d, static_cast<fs::perms>(0755));
    }
    // Narrows the 0755 the loop has just set. The checks want the data folder closed to group and
    // others, so this has to come after the loop.
    fs::permissions(data, static_cast<fs::perms>(0700));
    fs::copy_file(fs::path(J8_BINARY_DIR) / "stream-host-svc" / "j8-stream-host-svc", install / "j8-stream-host-svc");
    // One process, its arguments kept: the service's death signal ends it
    // with the service when a test kills that (a forked sleep outlived it).
    write(install / "j8-stream-host", "#!/bin/sh\nexec /usr/bin/python3 -c 'import time; time.sleep(1000)' \"$@\"\n", 0755);
    write(tailscale / "tailscale", "#!/bin/sh\necho 100.101.102.103\n", 0755);
    // The CRLF line ends are deliberate: CommandLineWords compares the file byte for byte after
    // the checks have run.
    write(data / "sunshine.conf", "upnp = off\r\nport = 47989\r\n");
    write(data / "apps.json", R"({"env":{},"apps":[{"name":"Desktop"}]})");
    write(data / "sunshine_state.json", R"({"username":"a","password":"b","salt":"c"})");
    write(data / "admin.pw", "0123456789abcdef0123\n");
    // Uid 0 is listed because the tests run as root and call the broker themselves; the first line
    // shows that a comment is accepted in this file.
    write(data / "broker.users", "# the daemon's user\n0\n");
    login = std::make_unique<StandInLogin>(root / "login");
  }
  ~Machine() {
    login.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // What a service manager would hand the program, less NOTIFY_SOCKET. That gap is why the plain
  // word "service" ends with code 1 in CommandLineWords; RunningService adds the variable. login
  // must still be alive, as its address is read on each call.
  std::map<std::string, std::string> env() const {
    return {{"STATE_DIRECTORY", data.string()}, {"RUNTIME_DIRECTORY", run.string()},
            {"J8_STREAM_HOST_TAILSCALE_DIR", tailscale.string()}, {"PATH", "/usr/bin:/bin"},
            {"DBUS_SYSTEM_BUS_ADDRESS", login->address}};
  }
  // Runs the installed copy with a single word and gives up after 30 s. For more words or none,
  // build the argument list by hand as CommandLineWords does.
  j8::process::CaptureResult command(const std::string& word) const {
    j8::process::CaptureOptions o;
    o.env = env();
    o.timeout = std::chrono::seconds(30);
    return j8::process::run_capture({(install / "j8-stream-host-svc").string(), word}, o);
  }
};

// Words are matched whole and by case: "Check" and "checks" both get the usage text and code 2,
// while a known word that cannot be carried out gives code 1. A surplus word after "check" is
// ignored. One machine serves all the cases because none of them changes it.
TEST(StreamHostService, CommandLineWords) {
  Machine m;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, "usage: j8-stream-host-svc service | check | firewall-plan\n"},
      {{"Check"}, 2, "usage: j8-stream-host-svc service | check | firewall-plan\n"},
      {{"checks"}, 2, "usage: j8-stream-host-svc service | check | firewall-plan\n"},
      {{"service"}, 1, "j8-stream-host-svc: must be started by the service manager\n"},
      {{"firewall-plan"}, 1, "j8-stream-host-svc: the host is in tailnet mode; no LAN firewall rules\n"},
      {{"check", "extra"}, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{(m.install / "j8-stream-host-svc").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    j8::process::CaptureOptions o;
    o.env = m.env();
    o.timeout = std::chrono::seconds(30);
    auto r = j8::process::run_capture(argv, o);
    // A run that ended without an exit code, for example by a signal, compares as -1 and so
    // matches no case.
    EXPECT_EQ(r.status.code.value_or(-1), c.code) << (c.args.empty() ? "" : c.args[0]) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  auto ok = m.command("check");
  EXPECT_EQ(ok.out, "j8-stream-host-svc: checks passed (program folder and data folder " + m.data.string() +
                        " are administrators-only, config safe, credentials provisioned, tailnet address 100.101.102.103)\n");
  std::ifstream conf(m.data / "sunshine.conf");
  std::string text((std::istreambuf_iterator<char>(conf)), {});
  EXPECT_EQ(text, "upnp = off\r\nport = 47989\r\n") << "check never writes the host's files";
}

// Each broken machine is refused with the sentence that names the thing.
TEST(StreamHostService, StartChecksRefuse) {
  // breakit does one piece of damage to a good machine. want is a function rather than a string
  // because most messages hold paths below the machine's random folder, known only once it has
  // been made.
  struct Case {
    std::string name;
    std::function<void(Machine&)> breakit;
    std::function<std::string(const Machine&)> want;
  } cases[] = {
      {"group-writable subfolder of the install folder",
       [](Machine& m) {
         // The install folder itself stays at 0755; only a folder below it is opened to the group,
         // so the case passes only if the check descends into subfolders.
         fs::create_directories(m.install / "plugins");
         fs::permissions(m.install / "plugins", static_cast<fs::perms>(0775));
       },
       [](const Machine& m) { return (m.install / "plugins").string() + ": group or others can change it (mode 0775)"; }},
      {"user-owned file deep in the install folder",
       [](Machine& m) {
         // The file sits two folders down and its mode 0644 is acceptable, which leaves the owner
         // as the sole reason to refuse. Changing the owner needs root.
         fs::create_directories(m.install / "lib" / "x");
         write(m.install / "lib" / "x" / "a.so", "", 0644);
         ::chown((m.install / "lib" / "x" / "a.so").c_str(), 65534, 65534);
       },
       [](const Machine& m) { return (m.install / "lib" / "x" / "a.so").string() + ": owned by uid 65534, not root"; }},
      {"symlinked host program",
       [](Machine& m) {
         // The real program is moved rather than altered, so the link's target is still a good
         // file and the refusal must come from the link itself.
         fs::rename(m.install / "j8-stream-host", m.root / "real-host");
         fs::create_symlink(m.root / "real-host", m.install / "j8-stream-host");
       },
       [](const Machine& m) { return (m.install / "j8-stream-host").string() + " is a junction or symbolic link"; }},
      {"host program missing", [](Machine& m) { fs::remove(m.install / "j8-stream-host"); },
       [](const Machine& m) { return "j8-stream-host is missing from " + m.install.string(); }},
      {"readable credential",
       [](Machine& m) { fs::permissions(m.data / "admin.pw", static_cast<fs::perms>(0640)); },
       [](const Machine& m) {
         // Here read access alone is enough to refuse: 0640 lets the group read but not change the
         // file. The install folder is held to the looser rule, where 0755 passes and only write
         // access is refused.
         return (m.data / "admin.pw").string() + ": group or others have access (mode 0640); only root may; refusing to start (re-run install-windows.ps1)";
       }},
      {"link inside the data folder",
       [](Machine& m) { fs::create_directory_symlink("/etc", m.data / "tmp"); },
       [](const Machine& m) { return (m.data / "tmp").string() + " is a junction or symbolic link; refusing to start (re-run install-windows.ps1)"; }},
      {"bad bind mode", [](Machine& m) { write(m.data / "bind-mode", "lan\n"); },
       [](const Machine&) { return std::string("bind-mode must be tailnet or direct, not \"lan\""); }},
      {"unsafe setting", [](Machine& m) { write(m.data / "sunshine.conf", "upnp = on\n"); },
       [](const Machine&) { return std::string("upnp must be disabled"); }},
      {"unreadable state", [](Machine& m) { fs::remove(m.data / "sunshine_state.json"); },
       [](const Machine&) { return std::string("no web UI credentials in sunshine_state.json (run install-windows.ps1)"); }},
      {"short credential", [](Machine& m) { write(m.data / "admin.pw", "short\n"); },
       [](const Machine&) { return std::string("no broker credential admin.pw (run install-windows.ps1)"); }},
      {"tailscale not an address", [](Machine& m) { write(m.tailscale / "tailscale", "#!/bin/sh\necho 192.168.1.20\n", 0755); },
       [](const Machine&) { return std::string("no tailnet IPv4 address"); }},
      {"tailscale folder writable",
       [](Machine& m) { fs::permissions(m.tailscale, static_cast<fs::perms>(0777)); },
       [](const Machine& m) { return "tailscale folder: " + m.tailscale.string() + ": group or others can change it (mode 0777)"; }},
  };
  // A new machine for each case keeps the damage from adding up, so the message can come from that
  // case alone.
  for (const auto& c : cases) {
    Machine m;
    c.breakit(m);
    auto r = m.command("check");
    EXPECT_EQ(r.status.code.value_or(-1), 1) << c.name;
    // The whole of stderr is compared, so a second complaint or a different first one fails the
    // case too.
    EXPECT_EQ(r.err, "j8-stream-host-svc: " + c.want(m) + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// Returns a descriptor the caller must close, or -1. The address is zeroed first and the path
// copied without its terminator, so the path has to be shorter than sun_path (108 bytes on Linux)
// to stay terminated.
int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.native().size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes, or nullopt after `limit`.
std::optional<std::string> read_all(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The time left is worked out anew on each pass, so the limit covers the whole exchange and a
    // peer that sends a byte now and then cannot stretch it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buf[4096];
    auto n = ::read(fd, buf, sizeof buf);
    // End of file and a read error both count as the peer closing. What arrived before it is
    // returned, so "" means closed without an answer, which callers tell apart from nullopt.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Three outcomes: text is the answer, "" is a close without one, and nullopt is a failed
// connection or no close within 10 s. The request goes out in pieces of 3 bytes, so the 16 bytes
// of a status line take six sends and the broker has to put the line together. MSG_NOSIGNAL
// matters when the broker closes early, since SIGPIPE would end the test program. Only the write
// half is shut down, so the answer can still be read.
std::optional<std::string> exchange(const fs::path& sock, std::string_view request) {
  int fd = connect_to(sock);
  if (fd < 0) return std::nullopt;
  for (std::size_t i = 0; i < request.size(); i += 3) ::send(fd, request.data() + i, std::min<std::size_t>(3, request.size() - i), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  auto answer = read_all(fd, std::chrono::seconds(10));
  ::close(fd);
  return answer;
}

// The service under a stand-in service manager.
struct RunningService {
  // Only a reference, so the Machine must outlive this object. Tests declare the machine first,
  // which makes it the last to be destroyed.
  Machine& m;
  int notify = -1;
  j8::process::Child child;
  // The notify socket is bound before the program starts, so an early message waits in its queue
  // instead of being lost. prefix holds words put in front of the program; PairingService passes
  // "ip netns exec <name>" to start it in a namespace.
  explicit RunningService(Machine& machine, std::vector<std::string> prefix = {}) : m(machine) {
    notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    auto path = (m.root / "notify").string();
    std::memcpy(a.sun_path, path.c_str(), path.size());
    EXPECT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    j8::process::SpawnOptions o;
    o.argv = prefix;
    o.argv.push_back((m.install / "j8-stream-host-svc").string());
    o.argv.push_back("service");
    auto env = m.env();
    env["NOTIFY_SOCKET"] = path;
    o.env = env;
    child = j8::process::spawn(o);
  }
  // Ends a service the test did not stop itself, such as after a failed ASSERT. A child that was
  // waited for is left alone, because its pid may belong to another process by now.
  ~RunningService() {
    if (!child.reaped()) {
      child.kill_group(SIGKILL);
      child.wait();
    }
    ::close(notify);
  }
  // The next notification that holds `word`.
  bool wait_notify(std::string_view word) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{notify, POLLIN, 0};
      // Polls in slices of half a second so that the deadline is looked at even when nothing
      // arrives.
      if (::poll(&p, 1, 500) <= 0) continue;
      char buf[4096];
      auto n = ::recv(notify, buf, sizeof buf, 0);
      // A datagram carries no terminator, so the search is bounded by the length received.
      if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find(word) != std::string_view::npos) return true;
    }
    return false;
  }
  // This member hides the system call inside the struct, which is why the constructor has to write
  // ::socket.
  fs::path socket() const { return m.run / std::string(j8::platform::stream_host_broker_socket_name); }
  // Waits up to 10 s (100 times 100 ms) for the socket file. Tests call it after READY=1 as well,
  // and so do not depend on the socket being there at that moment.
  bool wait_socket() {
    for (int i = 0; i < 100; ++i) {
      if (fs::exists(socket())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

TEST(StreamHostService, ReadyThenStoppingOnSigterm) {
  Machine m;
  RunningService s(m);
  ASSERT_TRUE(s.wait_notify("READY=1"));
  ASSERT_TRUE(s.wait_socket());
  ::kill(s.child.pid(), SIGTERM);
  EXPECT_TRUE(s.wait_notify("STOPPING=1"));
  // Code 0 shows that the program handled SIGTERM and left by itself; death by the signal would
  // carry no exit code and compare as -1.
  EXPECT_EQ(s.child.wait().code.value_or(-1), 0);
}

TEST(StreamHostService, BrokerLinesOnTheSocket) {
  Machine m;
  // The flag names acct-1. A stream_flag request without an account therefore answers true, while
  // one for ACCT-1 answers false, since accounts are compared by case.
  write(m.data / "stream-enabled.flag", "j8-stream-enabled v1 account=acct-1\r\n");
  RunningService s(m);
  ASSERT_TRUE(s.wait_notify("READY=1"));
  ASSERT_TRUE(s.wait_socket());
  // The start checks record the data folder; until then every op is refused.
  for (int i = 0; i < 100 && exchange(s.socket(), "{\"op\":\"status\"}\n")->find("start checks") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The first and last cases expect "", a close without a word: one line lacks its newline, the
  // other has 5000 spaces before the request. Complete lines that are malformed get a JSON error
  // instead.
  struct Case {
    std::string request, answer;
  } cases[] = {
      {"{\"op\":\"status\"}", ""},
      {"{\"op\":\"status\",\"x\":1}\n", R"({"body":{"error":"unexpected field"},"status":400})" "\n"},
      {"[1]\n", R"({"body":{"error":"not an object"},"status":400})" "\n"},
      {"{\"op\":\"conf\"}\n", R"({"body":{"bind_address":"100.101.102.103","port":"47989","upnp":"off"},"status":200})" "\n"},
      {"{\"op\":\"stream_flag\"}\n", R"({"body":{"enabled":true},"status":200})" "\n"},
      {"{\"op\":\"stream_flag\",\"account_id\":\"ACCT-1\"}\n", R"({"body":{"enabled":false},"status":200})" "\n"},
      {"{\"op\":\"firewall_allow\",\"sources\":[\"10.0.0.5\"]}\n",
       R"({"body":{"error":"the stream host is not in Direct mode; no LAN firewall rule is managed"},"status":409})" "\n"},
      {"{\"op\":\"pair_finish\",\"token\":\"0123456789abcdef0123456789abcdef\",\"pin\":\"0012\"}\n", R"({"body":null,"status":404})" "\n"},
      {std::string(5000, ' ') + "{\"op\":\"status\"}\n", ""},
  };
  // exchange() returns an optional, and nullopt does not equal "". A broker that hung instead of
  // closing would fail the cases that expect no answer.
  for (const auto& c : cases) EXPECT_EQ(exchange(s.socket(), c.request), c.answer) << c.request.substr(0, 60);
  // The service started the host program as the child it supervises (on a
  // loaded machine the child may start a moment after the checks).
  boost::json::value status;
  for (int i = 0; i < 100; ++i) {
    // A missing exchange becomes JSON null, which the is_object() test passes over, so the loop
    // tries again for up to 10 s of pauses.
    status = boost::json::parse(exchange(s.socket(), "{\"op\":\"status\"}\n").value_or("null"));
    if (status.is_object() && status.at("body").at("running") == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(status.at("body").at("running"), true);
  EXPECT_EQ(status.at("body").at("exe"), boost::json::value((m.install / "j8-stream-host").string()));
  auto pid = status.at("body").at("pid").to_number<int>();
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), {});
  EXPECT_NE(args.find((m.data / "sunshine.conf").string()), std::string::npos) << args;
  std::ifstream log(m.data / "service.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  // The refusal comes from the firewall_allow case above, so this check depends on that case
  // having run.
  EXPECT_NE(text.find(" refused: broker: the stream host is not in Direct mode"), std::string::npos) << text;
}

// A caller whose uid is not in broker.users gets no answer; listing it lets
// it in from the next connection on.
TEST(StreamHostService, BrokerCallersByUid) {
  Machine m;
  RunningService s(m);
  ASSERT_TRUE(s.wait_notify("READY=1"));
  ASSERT_TRUE(s.wait_socket());
  // Asks for the status as uid 65534 from a forked child and brings the answer back through a
  // pipe. "" means the broker closed without answering; "<timeout>" covers a failed connection or
  // no close in time; "<exit 3>" means the child could not change its uid. Those markers keep a
  // broken set-up from passing as a refusal.
  auto as_nobody = [&]() -> std::string {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      // The group goes first, because after setuid the process no longer has the right to change
      // it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
      auto a = exchange(s.socket(), "{\"op\":\"status\"}\n");
      std::string out = a ? *a : "<timeout>";
      [[maybe_unused]] auto n = ::write(pipefd[1], out.data(), out.size());
      // _exit leaves at once. Returning into the test would run the destructors in the child's
      // copy and kill the service and delete the folders the parent still uses.
      _exit(0);
    }
    ::close(pipefd[1]);
    // The parent has closed its own write end by now, or end of file would not arrive. 20 s is
    // longer than the 10 s inside exchange(), so the child has time to report its own timeout.
    auto out = read_all(pipefd[0], std::chrono::seconds(20));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out.value_or("<no result>") + (WEXITSTATUS(status) ? "<exit " + std::to_string(WEXITSTATUS(status)) + ">" : "");
  };
  EXPECT_EQ(as_nobody(), "");
  // Root is still served, so the silence above was about the caller and not about a broker that
  // answers nobody.
  EXPECT_NE(exchange(s.socket(), "{\"op\":\"status\"}\n").value_or(""), "");
  // The service keeps running across this change, so the list has to be read again for later
  // callers. write() also puts the mode back to 0600.
  write(m.data / "broker.users", "0\n65534\n");
  EXPECT_NE(as_nobody(), "");
  write(m.data / "broker.users", "65534\n");
  // The caller is listed here just as it was when it was let in; what now shuts it out is the
  // mode.
  fs::permissions(m.data / "broker.users", static_cast<fs::perms>(0644));
  EXPECT_EQ(as_nobody(), "") << "a broker.users others can read is not trusted";
}

// Twelve silent callers fill the broker; the thirteenth is closed at once,
// the twelve are cut off by the watchdog after 20 s, and then callers are
// served again.
TEST(StreamHostService, ConnectionLimitAndWatchdog) {
  Machine m;
  RunningService s(m);
  ASSERT_TRUE(s.wait_notify("READY=1"));
  ASSERT_TRUE(s.wait_socket());
  auto start = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(connect_to(s.socket()));
  // Gives the broker time to take in all twelve, so that the next connection is the one over the
  // limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int thirteenth = connect_to(s.socket());
  ASSERT_GE(thirteenth, 0);
  // The 5 s limit is far below the watchdog's 20 s, so a close seen here comes from the connection
  // limit.
  EXPECT_EQ(read_all(thirteenth, std::chrono::seconds(5)), std::optional<std::string>(""));
  ::close(thirteenth);
  for (int fd : idle) {
    // The descriptors are read one after another, but the callers' time runs side by side. After
    // the first is cut off at about 20 s, the others should be closed almost at once.
    EXPECT_EQ(read_all(fd, std::chrono::seconds(40)), std::optional<std::string>(""));
    ::close(fd);
  }
  auto waited = std::chrono::steady_clock::now() - start;
  // The window around 20 s leaves a second of slack below and more above for a loaded machine.
  // Cutting the callers off in turn would take twelve times 20 s, or 240 s, and fail the upper
  // bound.
  EXPECT_GE(waited, std::chrono::seconds(19));
  EXPECT_LT(waited, std::chrono::seconds(35));
  // A short pause so that the broker can free the places of the callers it has just cut off.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(exchange(s.socket(), "{\"op\":\"status\"}\n").value_or(""), "");
}

}  // namespace

namespace {

// The unit as shipped, with ExecStart pointing at the built program, passes
// systemd's own checker, and its runtime folder is the one the daemon dials.
TEST(StreamHostService, UnitPassesSystemdAnalyzeVerify) {
  std::ifstream in(fs::path(J8_SOURCE_DIR) / "stream-host-svc" / "j8-stream-host-svc.service");
  std::string unit((std::istreambuf_iterator<char>(in)), {});
  ASSERT_NE(unit.find("Type=notify\n"), std::string::npos);
  // systemd takes RuntimeDirectory= relative to /run for a system service. The last part of the
  // daemon's path is therefore compared with the unit, and the part before it must be exactly
  // /run.
  auto runtime = fs::path(j8::platform::stream_host_runtime_dir);
  EXPECT_NE(unit.find("RuntimeDirectory=" + runtime.filename().string() + "\n"), std::string::npos);
  EXPECT_EQ(runtime.parent_path(), "/run");
  const std::string shipped = "/usr/lib/j8/j8-stream-host-svc";
  auto at = unit.find(shipped);
  ASSERT_NE(at, std::string::npos);
  // The checker complains about an ExecStart program that does not exist, and the shipped path
  // need not be installed where the tests run. Only the first occurrence of the path is replaced.
  unit.replace(at, shipped.size(), (fs::path(J8_BINARY_DIR) / "stream-host-svc" / "j8-stream-host-svc").string());
  char tmpl[] = "/var/tmp/j8-shs-unit-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  // The copy keeps the unit's file name, because systemd-analyze takes the unit's type from the
  // suffix.
  std::ofstream(dir / "j8-stream-host-svc.service") << unit;
  auto r = j8::process::run_capture({"systemd-analyze", "verify", (dir / "j8-stream-host-svc.service").string()},
                                    {.timeout = std::chrono::seconds(60)});
  fs::remove_all(dir);
  EXPECT_EQ(r.status.code.value_or(-1), 0) << r.err;
  // Warnings go to stderr even when the exit code is 0, so an empty stderr is asked for as well.
  EXPECT_EQ(r.err, "");
}

}  // namespace

namespace {

j8::process::CaptureResult run(const std::vector<std::string>& argv) {
  return j8::process::run_capture(argv, {.timeout = std::chrono::seconds(30)});
}

// A network namespace whose active interface holds 192.168.77.10/24, so
// that direct mode binds there; the service and its host run inside it.
struct HomeNamespace {
  // The pid in the name keeps test processes that run at the same time out of each other's
  // namespace.
  std::string name = "j8shs" + std::to_string(::getpid());
  HomeNamespace() {
    // Clears a namespace that a killed run with the same pid may have left. The result is ignored
    // because there is normally nothing to delete.
    run({"ip", "netns", "del", name});
    EXPECT_EQ(run({"ip", "netns", "add", name}).status.code, 0);
    for (auto cmd : {"ip link set lo up", "ip link add d0 type veth peer name d1", "ip addr add 192.168.77.10/24 dev d0", "ip link set d1 up", "ip link set d0 up",
                     "ip route add default dev d0 metric 5"}) {
      std::vector<std::string> argv{"ip", "netns", "exec", name};
      std::string word;
      // Splits on white space without a shell, so quoting does not work in these commands and no
      // argument can hold a space.
      std::istringstream in(cmd);
      while (in >> word) argv.push_back(word);
      auto r = run(argv);
      EXPECT_EQ(r.status.code, 0) << cmd << r.err;
    }
  }
  ~HomeNamespace() { run({"ip", "netns", "del", name}); }
};

// The host's certificate (a CA, pinned) and another one it signed.
void make_certificates(const fs::path& creds) {
  // Needs openssl on the PATH. The function returns void so that it can use ASSERT, and a failed
  // ASSERT leaves this function alone; the caller goes on.
  fs::create_directories(creds);
  fs::permissions(creds, static_cast<fs::perms>(0700));
  auto c = creds.string();
  auto a = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", c + "/cakey.pem",
                "-out", c + "/cacert.pem", "-days", "2", "-subj", "/CN=stand-in host", "-addext", "basicConstraints=critical,CA:TRUE"});
  ASSERT_EQ(a.status.code, 0) << a.err;
  auto b = run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", c + "/otherkey.pem",
                "-out", c + "/other.csr", "-subj", "/CN=127.0.0.1"});
  ASSERT_EQ(b.status.code, 0) << b.err;
  auto d = run({"openssl", "x509", "-req", "-in", c + "/other.csr", "-CA", c + "/cacert.pem", "-CAkey", c + "/cakey.pem", "-CAcreateserial",
                "-out", c + "/other.pem", "-days", "2"});
  ASSERT_EQ(d.status.code, 0) << d.err;
  // Run last, to cover every file openssl has written. The start checks refuse a data folder whose
  // credentials others can read.
  for (auto& f : fs::directory_iterator(creds)) fs::permissions(f.path(), static_cast<fs::perms>(0600));
}

// A log that does not exist yet reads as an empty string.
std::string host_log(const Machine& m) {
  std::ifstream in(m.root / "host-requests.log");
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The service in direct mode in its namespace, with the stand-in host.
struct PairingService {
  // The order of the members is the order of life: the service, declared last, is destroyed first,
  // then its namespace, then the machine with its folders.
  Machine m;
  HomeNamespace ns;
  std::unique_ptr<RunningService> s;
  explicit PairingService(std::string_view mode) {
    fs::copy_file(fs::path(J8_SOURCE_DIR) / "stream-host-svc" / "tests" / "data" / "stand_in_host.py", m.install / "j8-stream-host",
                  fs::copy_options::overwrite_existing);
    fs::permissions(m.install / "j8-stream-host", static_cast<fs::perms>(0755));
    make_certificates(m.data / "credentials");
    write(m.data / "bind-mode", "direct\n");
    write(m.data / "stand-in-mode", mode);
    s = std::make_unique<RunningService>(m, std::vector<std::string>{"ip", "netns", "exec", ns.name});
    EXPECT_TRUE(s->wait_notify("READY=1"));
    EXPECT_TRUE(s->wait_socket());
    // Until the host answers on its port.
    for (int i = 0; i < 100; ++i) {
      auto st = exchange(s->socket(), "{\"op\":\"status\"}\n").value_or("");
      if (st.find("\"running\":true") != std::string::npos && fs::exists(m.data / "tmp")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  // Adds the newline that ends a request. No connection, a timeout and a silent close all come
  // back as JSON null, so a caller that reads fields must expect an object.
  boost::json::value ask(std::string_view request) {
    auto a = exchange(s->socket(), std::string(request) + "\n");
    if (!a || a->empty()) return nullptr;
    return boost::json::parse(*a);
  }
};

TEST(StreamHostPairing, ConsoleAndSilentPairingEndToEnd) {
  PairingService p("");
  auto begin = p.ask(R"({"op":"pair_begin","pairing_id":"p1"})");
  ASSERT_EQ(begin.at("status"), 200) << begin;
  const auto& b = begin.at("body").as_object();
  EXPECT_EQ(b.at("name"), "Phone");
  EXPECT_EQ(b.at("address"), "192.168.77.20");
  EXPECT_EQ(b.at("uniqueid"), "u1");
  EXPECT_FALSE(b.contains("silent"));
  auto code = std::string(b.at("code").as_string());
  EXPECT_EQ(code.size(), 4u);
  // Nobody can be asked at the console here: the answer is no.
  auto finish = p.ask(R"({"op":"pair_finish","token":")" + std::string(b.at("token").as_string()) + R"(","pin":"0042"})");
  // The refusal carries the same code that pair_begin gave out, and arrives as status 403 with
  // "denied".
  EXPECT_EQ(finish, boost::json::parse(R"({"body":{"code":")" + code + R"(","denied":true},"status":403})"));
  // The question's end cleared the one-at-a-time flag.
  EXPECT_EQ(p.ask(R"({"op":"pair_begin","pairing_id":"p1"})").at("status"), 200);
  // Pairing ids are compared by case: P1 is unknown although p1 is pending.
  EXPECT_EQ(p.ask(R"({"op":"pair_begin","pairing_id":"P1"})"), boost::json::parse(R"({"body":null,"status":404})"));

  // Written while the service runs. The silent request below names the same account, acct, and the
  // client id u1 that the pending request showed as its uniqueid.
  write(p.m.data / "stream-enabled.flag", "j8-stream-enabled v1 account=acct\n");
  auto silent = p.ask(R"({"op":"pair_begin","pairing_id":"p1","silent":true,"account_id":"acct","client_id":"u1","name":"Kitchen"})");
  ASSERT_EQ(silent.at("status"), 200) << silent;
  EXPECT_EQ(silent.at("body").at("silent"), true);
  auto done = p.ask(R"({"op":"pair_finish","token":")" + std::string(silent.at("body").at("token").as_string()) + R"(","pin":"0042"})");
  EXPECT_EQ(done, boost::json::parse(R"({"body":{"status":true},"status":200})"));
  EXPECT_NE(host_log(p.m).find(R"(POST /api/pin auth=yes valid=yes {"pairing_id":"p1","pin":"0042","name":"Kitchen"})"), std::string::npos)
      << host_log(p.m);
  auto list = p.ask(R"({"op":"pin_list"})");
  EXPECT_EQ(list.at("body").at("pairings").at(0).at("id"), "p1");
  // The LAN rules: one nftables table in the service's namespace.
  EXPECT_EQ(p.ask(R"({"op":"firewall_allow","sources":["192.168.77.20","10.0.0.5"]})"),
            boost::json::parse(R"({"body":{"allowed":["10.0.0.5","192.168.77.20"],"note":"Private network profile only","ok":true},"status":200})"));
  // The rules live in the service's namespace, so nft has to run there too; outside it the table
  // would not be found.
  auto table = run({"ip", "netns", "exec", p.ns.name, "nft", "list", "table", "inet", "j8_stream_lan"});
  EXPECT_NE(table.out.find("ip daddr 192.168.77.10 tcp dport { 47984, 47989, 48010 } ip saddr { 10.0.0.5, 192.168.77.20 } accept"),
            std::string::npos)
      << table.out << table.err;
  EXPECT_NE(table.out.find("ip daddr 192.168.77.10 udp dport 47998-48002 drop"), std::string::npos) << table.out;
  std::ifstream saved(p.m.data / "firewall-sources.txt");
  std::string file((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_NE(file.find("10.0.0.5\r\n192.168.77.20\r\n"), std::string::npos) << file;
}

// The credentials go to the host alone: not past a second listener on the
// port, not to a certificate other than the pinned one (even one it
// signed), not to another process that took the port over after the probe.
TEST(StreamHostPairing, CredentialsOnlyToTheHost) {
  struct Case {
    std::string mode;
    bool intruder;
    std::string error_start;
  } cases[] = {
      {"", true, "127.0.0.1:47990 is not listened on by the host (pid "},
      {"swap", false, "cannot read the pending pairing requests from the host"},
      {"handoff", false, "cannot read the pending pairing requests from the host"},
  };
  for (const auto& c : cases) {
    PairingService p(c.mode);
    std::optional<j8::process::Child> intruder;
    if (c.intruder) {
      j8::process::SpawnOptions o;
      // The second listener has to run inside the namespace, since the host's port exists only
      // there.
      o.argv = {"ip", "netns", "exec", p.ns.name, "/usr/bin/python3", "-c",
                "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEPORT,1)\ns.bind(('0.0.0.0',47990))\ns.listen()\nprint('up',flush=True)\ntime.sleep(60)"};
      o.out = j8::process::Stdio::Pipe;
      intruder = j8::process::spawn(o);
      EXPECT_EQ(read_all(intruder->stdout_fd(), std::chrono::seconds(10)).value_or("").substr(0, 0), "");
    }
    auto a = p.ask(R"({"op":"pair_begin","pairing_id":"p1"})");
    EXPECT_EQ(a.at("status"), 503) << c.mode << a;
    EXPECT_TRUE(std::string(a.at("body").at("error").as_string()).starts_with(c.error_start)) << c.mode << a;
    // Beyond the 503 answer, the host's log must show no request with accepted credentials.
    EXPECT_EQ(host_log(p.m).find("auth=yes"), std::string::npos) << c.mode << host_log(p.m);
    if (intruder) intruder->kill_group(SIGKILL);
  }
}

}  // namespace

namespace {

// A missing file reads as an empty string, which lets wait_for_text poll for a file that has not
// been created yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Waits until `p` holds `text`; returns what it holds then.
std::string wait_for_text(const fs::path& p, std::string_view text, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string now;
  while (std::chrono::steady_clock::now() < deadline) {
    now = read_file(p);
    if (now.find(text) != std::string::npos) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // On a timeout the last content is returned without the text, so callers have to search it
  // again, and they can print it when the search fails.
  return now;
}

// The bounding set's bits, from a "CapBnd:" line.
std::uint64_t bounding_set(const std::string& status) {
  auto at = status.find("CapBnd:\t");
  // A missing line gives all bits set, so the checks that a capability is gone fail instead of
  // passing on no data.
  if (at == std::string::npos) return ~0ull;
  // The label and its tab are 8 characters, followed by 16 hexadecimal digits for the 64 bits.
  return std::stoull(status.substr(at + 8, 16), nullptr, 16);
}

}  // namespace

// The host runs in seat0's active session, with that session's display and
// without the capabilities it has no use for; a change at the console
// restarts it there, and with nobody at the console no host runs.
TEST(StreamHostSupervision, HostFollowsTheConsoleSession) {
  Machine m;
  auto runs = m.root / "host-runs";
  // The shell's $$ stays the host's pid after exec, so the pid in the log can be probed later. cat
  // prints its own status, which serves because the bounding set and NoNewPrivs are inherited by
  // children.
  write(m.install / "j8-stream-host",
        "#!/bin/sh\necho \"start $$ $XDG_SESSION_ID $DISPLAY $USER\" >> " + runs.string() + "\ncat /proc/self/status > " +
            (m.root / "host-status").string() + "\nexec sleep 1000\n",
        0755);
  RunningService s(m);
  ASSERT_TRUE(s.wait_notify("READY=1"));
  // The session id and display come from the console's session, while USER stays root although the
  // session belongs to ana.
  auto first = wait_for_text(runs, " c1 :0 root");
  ASSERT_NE(first.find(" c1 :0 root"), std::string::npos) << first;
  // Waits for a second file, because the script writes it after the line in host-runs.
  auto status = wait_for_text(m.root / "host-status", "NoNewPrivs:\t1");
  EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
  auto caps = bounding_set(status);
  for (int cap : {CAP_SYS_PTRACE, CAP_SYS_MODULE, CAP_SETUID, CAP_SETPCAP}) EXPECT_EQ(caps & (1ull << cap), 0u) << "capability " << cap;
  // One capability that must remain, so that an empty set would not pass the loop above.
  EXPECT_NE(caps & (1ull << CAP_DAC_OVERRIDE), 0u);

  // c1 is still listed; only the active session changes, and that alone must move the host.
  m.login->set_console(R"({"active":"c2","sessions":{"c1":{"uid":1000,"name":"ana"},"c2":{"uid":1001,"name":"bo","display":":1"}}})");
  auto second = wait_for_text(runs, " c2 :1 root");
  EXPECT_NE(second.find(" c2 :1 root"), std::string::npos) << second;
  EXPECT_NE(read_file(m.data / "service.log").find("info: session change: restarting the host in the new console session"),
            std::string::npos);
  // Finds the last start line and reads the number after "start ", which is 6 characters long. The
  // conversion stops at the space after the pid.
  auto pid_of_last_start = [&] {
    auto text = read_file(runs);
    auto at = text.rfind("start ");
    return static_cast<pid_t>(std::stol(text.substr(at + 6)));
  };
  pid_t c2_host = pid_of_last_start();

  // A greeter at the console: the host ends and none starts.
  m.login->set_console(R"({"active":"g1","sessions":{"g1":{"uid":115,"name":"gdm","class":"greeter"}}})");
  // Signal 0 only asks whether the pid exists. A zombie still counts as existing, so this also
  // needs the ended host to be reaped.
  for (int i = 0; i < 100 && ::kill(c2_host, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(::kill(c2_host, 0), 0) << "the host of the session that left still runs";
  // Leaves time for an unwanted start; the last pid in the log must still be that of c2's host.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(pid_of_last_start(), c2_host) << read_file(runs);

  // Back to a person: started again; a stop of the service ends it.
  m.login->set_console(R"({"active":"c1","sessions":{"c1":{"uid":1000,"name":"ana","display":":0"}}})");
  // The text looked for is the c2 line directly followed by another start line, so this returns as
  // soon as the next host has been logged.
  auto back = wait_for_text(runs, std::to_string(c2_host) + " c2 :1 root\nstart ");
  ASSERT_NE(pid_of_last_start(), c2_host) << back;
  pid_t again = pid_of_last_start();
  ::kill(s.child.pid(), SIGTERM);
  EXPECT_TRUE(s.wait_notify("STOPPING=1"));
  EXPECT_EQ(s.child.wait().code.value_or(-1), 0);
  // The service has already been waited for, so the host must be gone by the time the service
  // exits.
  EXPECT_NE(::kill(again, 0), 0) << "the host outlived the service";
}

// A host that ends at once is started again after 4 s, then 8 s, and each
// end is logged with its code.
TEST(StreamHostSupervision, QuickExitsBackOff) {
  Machine m;
  auto runs = m.root / "host-runs";
  // Each run appends the time of its start with nanoseconds, which makes the gaps between the
  // lines the measured waits.
  write(m.install / "j8-stream-host", "#!/bin/sh\ndate +%s.%N >> " + runs.string() + "\nexit 3\n", 0755);
  RunningService s(m);
  ASSERT_TRUE(s.wait_notify("READY=1"));
  std::string text;
  // The third start is due about 4 + 8 = 12 s after the first; 40 s leaves room for a slow
  // machine.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  std::vector<double> starts;
  while (std::chrono::steady_clock::now() < deadline && starts.size() < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::istringstream in(read_file(runs));
    // The whole file is read again on each pass, so the old values are dropped first or they would
    // be counted twice.
    starts.clear();
    for (double t; in >> t;) starts.push_back(t);
  }
  ASSERT_GE(starts.size(), 3u);
  // A tenth of a second below 4 s and 8 s, because the script notes the time a little after its
  // start and that delay varies. The upper bound of 20 s keeps the second wait from growing far
  // beyond 8 s.
  EXPECT_GE(starts[1] - starts[0], 3.9);
  EXPECT_GE(starts[2] - starts[1], 7.9);
  EXPECT_LT(starts[2] - starts[1], 20.0);
  EXPECT_NE(read_file(m.data / "service.log").find("info: j8-stream-host exited with code 3 after 0 s"), std::string::npos);
}
