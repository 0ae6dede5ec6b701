// The streaming commands through the command table, against real processes:
// the stand-in viewer and `j8` (tests/stream_view_standin.py, fake_j8.py),
// the real `j8 daemon`, Debian's wakeonlan, and sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/core/command.hpp"
#include "app/stream/host_link.hpp"
#include "app/stream/stream_setup.hpp"
#include "app/stream/streaming.hpp"
#include "base/async/runtime.hpp"
#include "base/process/process.hpp"
#include "app/bridge/link.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace j8::app::stream {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
// The command table is built with this origin and each dispatch below names it as the caller's, so
// the two agree.
constexpr const char* kOrigin = "j8remote-app://localhost";

// Stands in for the app's page. Events may be emitted from another thread than the test's, so the
// list is touched under `mutex`, and `cv` wakes a test that waits for more.
struct EventPage : Page {
  std::mutex mutex;
  std::condition_variable cv;
  // In order of arrival and never cleared: a count given to wait() runs from the start of the
  // test, not from the previous wait.
  std::vector<std::pair<std::string, json::value>> events;
  void emit(std::string_view event, json::value payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(payload));
    cv.notify_all();
  }
  void channel_message(std::uint64_t, std::uint64_t, json::value) override {}
  // The events named `name`, once `count` of them have come (or the time ran out).
  std::vector<json::value> wait(std::string_view name, std::size_t count, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex);
    std::vector<json::value> out;
    cv.wait_for(lock, limit, [&] {
      // The predicate runs again on each wake-up and scans the whole list, so the matches of the
      // previous scan must go first or they would be counted twice.
      out.clear();
      for (auto& [n, v] : events) {
        if (n == name) out.push_back(v);
      }
      return out.size() >= count;
    });
    return out;
  }
  // The names alone, in order of arrival, for checks on which of two events came first.
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [n, v] : events) out.push_back(n);
    return out;
  }
};

// Answers a confirmation at once, with yes unless a test changes `answer`, so no command hangs on
// a user.
struct AnsweringDialogs : Dialogs {
  bool answer = true;
  boost::asio::awaitable<bool> confirm(Confirmation) override { co_return answer; }
};

std::vector<json::value> read_records(const fs::path& p) {
  std::vector<json::value> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

// Signal 0 delivers nothing and just tests for existence; the negative id addresses the whole
// process group. Other errors do not count as gone: EPERM, for one, means that a process is still
// there.
bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

class StreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run side by side apart. Tests within one process
    // share the path, so leftovers are removed before the directory is filled.
    dir_ = fs::path(::testing::TempDir()) / ("app_stream_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "res/j8-stream");
    // This place below the resource directory is where Streaming looks for its viewer first;
    // stream_env lists it at the head of its search.
    fs::copy_file(fs::path(J8_SOURCE_DIR) / "app/stream/tests/stream_view_standin.py", dir_ / "res/j8-stream/j8-stream-view");
    fs::copy_file(fs::path(J8_SOURCE_DIR) / "app/stream/tests/fake_j8.py", dir_ / "j8");
    ::setenv("J8_STREAM_VIEW_SCENARIO", (dir_ / "viewer.json").c_str(), 1);
    ::setenv("J8_STREAM_VIEW_RECORD", (dir_ / "viewer.log").c_str(), 1);
    ::setenv("J8_FAKE_SCENARIO", (dir_ / "j8.json").c_str(), 1);
    ::setenv("J8_FAKE_RECORD", (dir_ / "j8.log").c_str(), 1);
    // Empty scenarios, so that both files exist whatever the test does; a test's own call replaces
    // them.
    viewer({});
    j8({});
    app_ = AppContext{&runtime_, &page_, &dialogs_};
  }
  // Streaming goes first, while the runtime, page and dialogs it reaches through `app_` still
  // exist, and before the files its children use are deleted.
  void TearDown() override {
    streaming_.reset();
    fs::remove_all(dir_);
  }

  // Kept out of SetUp so that a test can prepare its scenarios and host links first. Commands are
  // unknown to the table until this has run.
  void start(HostLink links = {}) {
    StreamingOptions o;
    o.resource_dir = dir_ / "res";
    o.config_dir = dir_ / "config";
    fs::path j8 = dir_ / "j8";
    // The lambda holds its own copy of the path, because the local variable ends with start()
    // while Streaming keeps the function.
    o.j8_program = [j8] { return std::optional<fs::path>(j8); };
    o.links = std::move(links);
    streaming_ = std::make_unique<Streaming>(app_, std::move(o));
    streaming_->register_commands(table_);
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the
  // scenario is complete on disk before the next command can start a child. Runs started later
  // follow the new text.
  void viewer(json::object scenario) { std::ofstream(dir_ / "viewer.json") << json::serialize(scenario); }
  void j8(json::object scenario) { std::ofstream(dir_ / "j8.json") << json::serialize(scenario); }

  // Turns the asynchronous dispatch into a blocking call: the reply fulfils the promise and the
  // test thread waits on its future. A command that answers only after some later step of the test
  // must be dispatched directly instead.
  Outcome call(std::string_view name, json::object args) {
    std::promise<Outcome> done;
    table_.dispatch({"main", kOrigin, true}, name, std::move(args), app_,
                    [&](Outcome o) { done.set_value(std::move(o)); });
    auto f = done.get_future();
    // The limit turns a missing reply into an ordinary failed outcome, so the test reports it
    // instead of hanging.
    if (f.wait_for(60s) != std::future_status::ready) return Outcome{false, nullptr, "no answer in 60 s"};
    return f.get();
  }
  // For commands that must succeed. A refusal is recorded with its text but does not stop the
  // test, so the caller still gets a value to compare.
  json::value ok(std::string_view name, json::object args) {
    Outcome o = call(name, std::move(args));
    EXPECT_TRUE(o.ok) << name << ": " << o.error;
    return o.value;
  }
  // Control lines the stand-in viewer received, once `count` have come.
  std::vector<std::string> control_lines(std::size_t count) {
    std::vector<std::string> out;
    // Looks up to 200 times, 50 ms apart, so about ten seconds. The log is read anew each time,
    // and with a count of 0 the first look is returned at once.
    for (int i = 0; i < 200; ++i) {
      out.clear();
      for (const auto& r : read_records(dir_ / "viewer.log")) {
        // The log also holds records of the viewer's runs, with their arguments; those have no
        // `control` key.
        if (r.as_object().contains("control")) out.emplace_back(r.at("control").as_string());
      }
      if (out.size() >= count) break;
      std::this_thread::sleep_for(50ms);
    }
    return out;
  }

  fs::path dir_;
  async::Runtime runtime_;
  EventPage page_;
  AnsweringDialogs dialogs_;
  // Holds pointers to the three members above, filled in by SetUp.
  AppContext app_;
  CommandTable table_{kOrigin};
  // Null until start(), and reset in TearDown.
  std::unique_ptr<Streaming> streaming_;
};

TEST_F(StreamingTest, AStreamStartsIsControlledAndReportsItsEnd) {
  json::array stderr_lines;
  // Each line is 12 + 400 = 412 characters long, more than the end message may carry, and there
  // are several, so the check below shows which one is used and where it is cut.
  for (int i = 1; i <= 8; ++i) stderr_lines.emplace_back("diagnostic " + std::to_string(i) + std::string(400, 'x'));
  // Of the four lines sent, three become events: `hello` is not JSON and is dropped, while the
  // bare number 42 is valid JSON and is passed on. The exit code 3 must come back in stream-ended.
  viewer({{"session",
           {{"stderr", stderr_lines},
            {"send", json::array{R"({"event":"hello"})", "hello", "42", R"({"event":"mic_toggled","enabled":true})"}},
            {"exit", 3}}}});
  j8({{"voice", {{"out", json::array{"voice session 7 to pc1 (direct), mode mic; Ctrl-C to stop"}}, {"sleep", 60}}}});
  start();
  // The name contains a two-byte UTF-8 letter, to show what becomes of it in the viewer's window
  // label.
  json::value pid = ok("stream_start", {{"ip", "100.64.0.7"}, {"preset", "1080p60"}, {"device", "pc1"}, {"name", "B\xC3\xBCro PC"}});
  ASSERT_TRUE(pid.is_number());
  auto events = page_.wait("stream-event", 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], json::parse(R"({"pid":)" + json::serialize(pid) + R"(,"device":"pc1","event":{"event":"hello"}})"));
  EXPECT_EQ(events[1].at("event"), json::value(42));
  EXPECT_EQ(events[2].at("event").at("event"), "mic_toggled");
  // The microphone's switch started a voice helper, whose state the viewer hears.
  auto started = page_.wait("helper-started", 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], json::parse(R"({"id":1,"kind":"voice","device":"pc1","mode":"mic","no_images":false})"));
  // The extra key `x` is not part of this command. The line the viewer gets, compared below, lacks
  // it.
  EXPECT_EQ(ok("stream_command", {{"pid", pid}, {"command", json::parse(R"({"cmd":"set_quality","width":1920,"height":1080,"fps":60,"bitrate_kbps":20000,"x":1})")}}),
            json::value(nullptr));
  // The helper's states and the command, each in its own order.
  auto lines = control_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  // The command may land before, between or after the two microphone states, so it is removed by
  // its exact text. As three lines came and two must remain, this also proves that it arrived once
  // and in this form.
  std::erase(lines, R"({"bitrate_kbps":20000,"cmd":"set_quality","fps":60,"height":1080,"width":1920})");
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"cmd":"set_features","mic":"starting","mic_note":""})",
                                             R"({"cmd":"set_features","mic":"live","mic_note":""})"}));
  EXPECT_EQ(ok("stream_stop", {{"pid", pid}}), json::value(true));
  auto ended = page_.wait("stream-ended", 1);
  ASSERT_EQ(ended.size(), 1u);
  // The message is the last diagnostic line cut to 300 characters: the 12 of `diagnostic 8` and
  // 288 of its 400 x's.
  EXPECT_EQ(ended[0], (json::object{{"pid", pid}, {"device", "pc1"}, {"code", 3},
                                    {"message", "diagnostic 8" + std::string(288, 'x')}}));
  auto names = page_.names();
  auto exit_at = std::find(names.begin(), names.end(), "stream-exit");
  ASSERT_NE(exit_at, names.end());
  // Both events are in the list by now, since stream-ended was waited for above. The page must
  // hear stream-exit first.
  EXPECT_LT(exit_at - names.begin(), std::find(names.begin(), names.end(), "stream-ended") - names.begin());
  EXPECT_EQ(page_.wait("stream-exit", 1)[0], pid);
  // The end of the stream stopped the device's helpers.
  EXPECT_EQ(page_.wait("helper-exit", 1).size(), 1u);
  // The viewer's command line.
  auto runs = read_records(dir_ / "viewer.log");
  json::array argv = runs.at(0).at("argv").as_array();
  std::string own = std::to_string(::getpid());
  std::string socket;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    // The socket's path is chosen at run time, so it is taken from the arguments themselves and
    // put back into the expected list; just its ending is checked.
    if (argv[i] == "--control-socket") socket = argv[i + 1].as_string();
  }
  EXPECT_TRUE(socket.ends_with(".sock")) << socket;
  // The preset 1080p60 became width, height, frame rate and a bitrate of 20000. The label lost
  // both bytes of its non-ASCII letter. Both process ids are the test's own, because Streaming
  // runs inside this process.
  json::array expected{"--parent-pid", own, "--host", "100.64.0.7", "--app", "Desktop", "--width", "1920", "--height", "1080",
                       "--fps", "60", "--bitrate", "20000", "--codec", "auto", "--window", "--config-dir",
                       (dir_ / "config/stream-view").string(), "--control-socket", socket, "--label", "Bro PC",
                       "--control-peer-pid", own};
  EXPECT_EQ(argv, expected);
  auto voice = read_records(dir_ / "j8.log").at(0).at("argv");
  EXPECT_EQ(voice, json::parse(R"(["voice","pc1","--mode","mic","--stats-json"])"));
  // Once a stream has ended its pid is no longer known, so a late command is an error and not
  // silently dropped.
  EXPECT_EQ(call("stream_command", {{"pid", pid}, {"command", json::parse(R"({"cmd":"get_state"})")}}).error,
            "not_found: that stream is not running");
}

TEST_F(StreamingTest, AControlSocketServedByAnotherProcessIsRefused) {
  // A child of the viewer serves the socket here, so the process at the other end is not the one
  // that was started. Its event must not reach the page.
  viewer({{"session", {{"serve", "child"}, {"send", json::array{R"({"event":"spoofed"})"}}}}});
  start();
  json::value pid = ok("stream_start", {{"ip", "100.64.0.7"}, {"preset", "4k60"}, {"device", "pc1"}});
  std::string error;
  // The refusal comes at an unknown moment after the start, and commands sent before it may still
  // be accepted into the queue. So the command is repeated, up to 100 times, until one fails.
  for (int i = 0; i < 100 && error.empty(); ++i) {
    Outcome o = call("stream_command", {{"pid", pid}, {"command", json::parse(R"({"cmd":"get_state"})")}});
    if (!o.ok) error = o.error;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(error, "not_found: the stream's control channel is closed");
  // Nothing marks the absence of an event, so one second of silence has to do.
  EXPECT_TRUE(page_.wait("stream-event", 1, 1s).empty());
  EXPECT_TRUE(control_lines(0).empty());
  // Without a control channel the stop ends the viewer at once.
  EXPECT_EQ(ok("stream_stop", {{"pid", pid}}), json::value(true));
  auto ended = page_.wait("stream-ended", 1);
  ASSERT_EQ(ended.size(), 1u);
  // Code 1 is reported here for a viewer that was ended and did not exit by itself.
  EXPECT_EQ(ended[0].at("code"), json::value(1));
}

TEST_F(StreamingTest, LinesQueuedBeforeTheViewerServesAreWrittenInOrder) {
  // The delay holds back the viewer's socket, so the commands below are sent before there is a
  // connection to write them to.
  viewer({{"session", {{"delay", 1}}}});
  start();
  json::value pid = ok("stream_start", {{"ip", "100.64.0.7"}, {"preset", "1080p60"}, {"device", "pc1"}});
  const char* commands[] = {R"({"cmd":"show_menu","visible":true})", R"({"cmd":"set_display","display":"default"})",
                            R"({"cmd":"get_state"})"};
  // The null reply means that the line was accepted, not that the viewer has read it;
  // control_lines() checks that afterwards.
  for (const char* c : commands) EXPECT_EQ(ok("stream_command", {{"pid", pid}, {"command", json::parse(c)}}), json::value(nullptr));
  EXPECT_EQ(control_lines(3), (std::vector<std::string>{R"({"cmd":"show_menu","visible":true})",
                                                        R"({"cmd":"set_display","display":"default"})",
                                                        R"({"cmd":"get_state"})"}));
  EXPECT_EQ(ok("stream_stop", {{"pid", pid}}), json::value(true));
  EXPECT_EQ(page_.wait("stream-ended", 1).size(), 1u);
}

TEST_F(StreamingTest, AViewerThatStaysIsEndedSixSecondsAfterTheStop) {
  // With `stay` the viewer reads the disconnect command but does not exit, so the stop has to fall
  // back on ending it.
  viewer({{"session", {{"stay", true}}}});
  start();
  json::value pid = ok("stream_start", {{"ip", "100.64.0.7"}, {"preset", "1440p120"}, {"device", "pc1"}});
  ASSERT_EQ(control_lines(0).size(), 0u);
  EXPECT_EQ(ok("stream_stop", {{"pid", pid}}), json::value(true));
  EXPECT_EQ(control_lines(1), std::vector<std::string>{R"({"cmd":"disconnect"})"});
  // The clock starts after the disconnect line was seen, thus a little later than the stop itself.
  // The checks leave room for that: no end within 3 s, then an end within 10 s more.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(page_.wait("stream-ended", 1, 3s).empty()) << "ended before its six seconds";
  auto ended = page_.wait("stream-ended", 1, 10s);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].at("code"), json::value(1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  // The stream is gone, so a second stop finds nothing and says false instead of failing.
  EXPECT_EQ(ok("stream_stop", {{"pid", pid}}), json::value(false));
}

TEST_F(StreamingTest, ProgramsOnTheStreamingPortsAreNamedButNotTheHostItself) {
  // A copy of the interpreter under the host's name: the process that runs from it looks like the
  // host to the port listing.
  fs::copy_file("/usr/bin/python3", dir_ / "j8-stream-host");
  fs::permissions(dir_ / "j8-stream-host", fs::perms::owner_exec, fs::perm_options::add);
  // Tries to bind 900 times, 0.1 s apart, and exits with 1 if that never works. It prints `up`
  // after listen(), so whoever has read that word knows the port is held.
  const char* listen = "import socket,sys,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                       "for _ in range(900):\n  try:\n    s.bind(('0.0.0.0',int(sys.argv[1])))\n    break\n  except OSError:\n    time.sleep(0.1)\nelse:\n  sys.exit(1)\n"
                       "s.listen()\nprint('up',flush=True)\ntime.sleep(60)\n";
  // Other tests' stand-ins hold these ports for moments, and both lie in
  // the kernel's ephemeral range, so another test's closed connection may
  // hold one in TIME_WAIT for a minute: a taken one is waited for (90 s),
  // and one never freed fails here.
  auto listener = [&](const std::string& program, const char* port) {
    process::SpawnOptions o;
    o.argv = {program, "-c", listen, port};
    o.out = process::Stdio::Pipe;
    process::Child c = process::spawn(o);
    // Reads byte by byte up to the three characters of `up` and its newline. If the script exits
    // early the pipe closes, read() returns 0 and the comparison below fails instead of blocking.
    std::string said;
    char ch = 0;
    while (said.size() < 3 && ::read(c.stdout_fd(), &ch, 1) == 1) said += ch;
    EXPECT_EQ(said, "up\n") << program << " could not listen on " << port << " (another program holds it?)";
    return c;
  };
  process::Child other = listener("/usr/bin/python3", "47984");
  process::Child host = listener((dir_ / "j8-stream-host").string(), "47989");
  // Taken while both listeners are alive; they are killed and reaped only afterwards.
  std::vector<Holder> holders = list_port_holders();
  other.kill_group(SIGKILL);
  host.kill_group(SIGKILL);
  other.wait();
  host.wait();
  // Programs of other tests may hold a port too; ours must be named, the host never.
  EXPECT_NE(std::find(holders.begin(), holders.end(), Holder{47984, "python3"}), holders.end());
  for (const Holder& h : holders) EXPECT_NE(h.process, "j8-stream-host");
}

TEST_F(StreamingTest, StartRefusalsComeBeforeAnyViewer) {
  start();
  struct Case {
    json::object args;
    const char* error;
  };
  // The cases also fix the order of the checks. In the second one both the address and the machine
  // name are bad, and the address is what gets reported. A home-network address needs an account
  // computer it is verified for, a display or machine name may not begin with a dash, and presets
  // are case-sensitive.
  const Case cases[] = {
      {{{"ip", "192.168.1.20"}, {"preset", "1080p60"}, {"device", "pc"}}, "bad_request: 192.168.1.20 is not a tailnet address"},
      {{{"ip", "192.168.1.20"}, {"preset", "1080p60"}, {"device", "-pc"}, {"connectId", ""}},
       "bad_request: 192.168.1.20 is not a tailnet address"},
      {{{"ip", "8.8.8.8"}, {"preset", "1080p60"}, {"device", "pc"}, {"connectId", "dev-1"}},
       "forbidden: That is not the verified home-network address of that computer. Open J8 on this computer and try again."},
      {{{"ip", "100.64.0.7"}, {"preset", "1080p60"}, {"device", "pc"}, {"display", "-x"}}, "bad_request: that is not a display id"},
      {{{"ip", "100.64.0.7"}, {"preset", "1080p60"}, {"device", "-pc"}}, "bad_request: that is not a machine name"},
      {{{"ip", "100.64.0.7"}, {"preset", "1080P60"}, {"device", "pc"}}, "bad_request: unknown quality preset"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("stream_start", c.args).error, c.error) << json::serialize(c.args);
  // No log means that no refusal above got as far as running the viewer.
  EXPECT_TRUE(read_records(dir_ / "viewer.log").empty());
  json::value report = json::parse(streaming_->self_check());
  EXPECT_EQ(report.at("viewer"), json::value((dir_ / "res/j8-stream/j8-stream-view").string()));
  EXPECT_EQ(report.at("j8"), json::value((dir_ / "j8").string()));
  EXPECT_EQ(report.at("os"), "linux");
  // The file disappears while Streaming is already running, and the next start must notice: the
  // viewer is looked for again and not remembered.
  fs::remove(dir_ / "res/j8-stream/j8-stream-view");
  EXPECT_EQ(call("stream_start", {{"ip", "100.64.0.7"}, {"preset", "1080p60"}, {"device", "pc"}}).error,
            "not_installed: The stream viewer is not part of this build yet.");
  json::value env = ok("stream_env", {});
  EXPECT_EQ(env.at("installed"), false);
  EXPECT_EQ(env.at("path"), nullptr);
  EXPECT_EQ(env.at("searched").at(0), json::value((dir_ / "res/j8-stream/j8-stream-view").string()));
  EXPECT_EQ(env.at("searched").as_array().size(), 7u);
  EXPECT_EQ(call("stream_set_client", {{"path", ""}}).error,
            "forbidden: this build always uses the J8 Remote viewer that comes with it");
}

TEST_F(StreamingTest, HelpersReportTheirLinesAndLeaveNoGroupAfterShutdown) {
  // The error line has 1000 characters, to show the cut to 600 below. The voice helper fails at
  // once, so one helper is still running while the other ends.
  j8({{"clip-sync", {{"sleeper", true}, {"out", json::array{"connected to pc2"}}, {"err", json::array{std::string(1000, 'e')}}, {"sleep", 60}}},
      {"voice", {{"err", json::array{"no such device"}}, {"exit", 1}}}});
  start();
  struct Refusal {
    json::object spec;
    const char* error;
  };
  const Refusal refusals[] = {
      {{{"kind", "clip"}, {"device", "-pc"}}, "bad_request: that is not a machine name"},
      {{{"kind", "clip"}, {"device", "pc"}, {"connect_id", std::string(65, 'a')}}, "bad_request: that is not an account computer id"},
      {{{"kind", "tv"}, {"device", "pc"}}, "bad_request: unknown helper"},
      {{{"kind", "voice"}, {"device", "pc"}, {"mode", "loud"}}, "bad_request: voice mode must be mic, speaker or duplex"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(call("helper_start", {{"spec", r.spec}}).error, r.error);
  std::string bad_type = call("helper_start", {{"spec", {{"kind", 5}, {"device", "pc"}}}}).error;
  // Just the beginning is compared, as the rest of the message gives details of the type error.
  EXPECT_EQ(bad_type.rfind("bad_request: invalid args `spec` for command `helper_start`", 0), 0u) << bad_type;
  // An account id takes the machine name's place on the command line. It may begin with a dash,
  // unlike a machine name, because it is passed after `--` and so cannot be read as an option.
  json::value id = ok("helper_start", {{"spec", {{"kind", "clip"}, {"device", "pc2"}, {"connect_id", "-dev"}}}});
  EXPECT_EQ(id, json::value(1));
  auto lines = page_.wait("helper-line", 2);
  ASSERT_EQ(lines.size(), 2u);
  // One line comes from standard output and one from standard error. They travel through separate
  // pipes, so their order is not fixed and each is recognised by its `stream`.
  for (const auto& l : lines) {
    if (l.at("stream") == "err") {
      EXPECT_EQ(l.at("line").as_string().size(), 600u);
    }
  }
  // A voice helper that fails ends with its code.
  ok("helper_start", {{"spec", {{"kind", "voice"}, {"device", "pc3"}, {"mode", "speaker"}}}});
  auto exits = page_.wait("helper-exit", 1);
  ASSERT_EQ(exits.size(), 1u);
  // Id 2, since the clipboard helper took 1 and the refused starts used up none.
  EXPECT_EQ(exits[0], json::parse(R"({"id":2,"code":1,"signal":false})"));
  auto records = read_records(dir_ / "j8.log");
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].at("argv"), json::parse(R"(["clip-sync","--","-dev"])"));
  pid_t group = static_cast<pid_t>(records[0].at("pgid").as_int64());
  // The group must be alive here, or its absence after the shutdown would prove nothing.
  EXPECT_FALSE(group_gone(group));
  // A tailnet pairing still waiting when the app ends.
  j8({{"stream pair", {{"sleep", 60}}}});
  std::promise<Outcome> pairing;
  // Dispatched directly because the reply comes only with the shutdown; call() would block before
  // the test got there.
  table_.dispatch({"main", kOrigin, true}, "stream_pair", {{"device", "pc5"}, {"ip", "100.64.0.9"}}, app_,
                  [&](Outcome o) { pairing.set_value(std::move(o)); });
  pid_t pair_child = 0;
  for (int i = 0; i < 100 && pair_child == 0; ++i) {
    auto r = read_records(dir_ / "j8.log");
    // The log already has the helpers' records, so back() is valid. The newest record is the
    // pairing's as soon as its first argument is `stream`.
    if (r.back().at("argv").at(0) == "stream") pair_child = static_cast<pid_t>(r.back().at("pid").as_int64());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(pair_child, 0);
  streaming_->shutdown();
  auto paired = pairing.get_future();
  ASSERT_EQ(paired.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(paired.get().value.at("error"), "cancelled");
  EXPECT_TRUE(j8::e2e::ends_within(pair_child, 5s));
  bool gone = false;
  // The processes need a moment to die after shutdown() returns, so this looks for up to three
  // seconds.
  for (int i = 0; i < 60 && !gone; ++i) {
    gone = group_gone(group);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the helper's process group outlived the app";
  EXPECT_EQ(call("helper_stop", {{"id", 1}}).error, "unavailable: the app is closing");
}

TEST_F(StreamingTest, HelperStopEndsItOnceAndTheTableHoldsSix) {
  j8({{"clip-sync", {{"sleep", 60}}}, {"voice", {{"sleep", 60}}}});
  start();
  for (int i = 0; i < 6; ++i) ok("helper_start", {{"spec", {{"kind", "clip"}, {"device", "pc" + std::to_string(i)}}}});
  // The limit counts both kinds together: six clipboard helpers leave no room for a voice helper.
  EXPECT_EQ(call("helper_start", {{"spec", {{"kind", "voice"}, {"device", "pc9"}}}}).error,
            "busy: too many voice or clipboard sessions are already running");
  // Replacing one of the six is accepted.
  EXPECT_EQ(ok("helper_start", {{"spec", {{"kind", "clip"}, {"device", "pc0"}}}}), json::value(7));
  EXPECT_EQ(ok("helper_stop", {{"id", 2}}), json::value(true));
  EXPECT_EQ(ok("helper_stop", {{"id", 2}}), json::value(false));
  EXPECT_EQ(ok("helper_stop", {{"id", 99}}), json::value(false));
  // Two exits: the replaced helper and the stopped one. The repeated stop and the unknown id add
  // none.
  auto exits = page_.wait("helper-exit", 2);
  ASSERT_EQ(exits.size(), 2u);
}

TEST_F(StreamingTest, CommandLinePairingRepliesAndItsCancel) {
  start();
  struct Case {
    const char* j8;
    const char* reply;
  };
  // How a run becomes a reply: a JSON line on output supplies the fields, even when the exit code
  // is 1. Without one, exit 0 is plain success and another code is `failed`, with the last
  // non-blank error line as the message, its trailing spaces kept, or fixed words if there is
  // none.
  const Case cases[] = {
      {R"({"stream pair":{"out":["pairing...","{\"ok\":true,\"device\":\"pc\",\"already_paired\":false,\"name\":\"lab\"}"]}})",
       R"({"ok":true,"error":null,"message":null,"already_paired":false,"removed":null,"name":"lab"})"},
      {R"({"stream pair":{"exit":0}})", R"({"ok":true,"error":null,"message":null,"already_paired":null,"removed":null,"name":null})"},
      {R"({"stream pair":{"err":[""," ","boom  "],"exit":1}})",
       R"({"ok":false,"error":"failed","message":"boom  ","already_paired":null,"removed":null,"name":null})"},
      {R"({"stream pair":{"exit":1}})",
       R"({"ok":false,"error":"failed","message":"j8 stopped without saying why","already_paired":null,"removed":null,"name":null})"},
      {R"({"stream pair":{"out":["{\"ok\":false,\"error\":\"unreachable\",\"message\":\"no route\"}"],"exit":1}})",
       R"({"ok":false,"error":"unreachable","message":"no route","already_paired":null,"removed":null,"name":null})"},
  };
  for (const Case& c : cases) {
    j8(json::parse(c.j8).as_object());
    EXPECT_EQ(ok("stream_pair", {{"device", "pc"}, {"ip", "100.64.0.9"}, {"force", true}}), json::parse(c.reply)) << c.j8;
  }
  auto runs = read_records(dir_ / "j8.log");
  // `force` becomes a flag, and j8 is given the viewer's own configuration directory, so both work
  // on the same identity. The address is not passed on.
  EXPECT_EQ(runs.at(0).at("argv"), (json::array{"stream", "pair", "pc", "--config-dir", (dir_ / "config/stream-view").string(),
                                                "--json", "--force"}));
  EXPECT_EQ(runs.at(0).at("viewer"), json::value((dir_ / "res/j8-stream/j8-stream-view").string()));
  // A run still waiting is cancelled, and its child ended.
  j8({{"stream unpair", {{"sleep", 60}}}});
  std::promise<Outcome> done;
  table_.dispatch({"main", kOrigin, true}, "stream_unpair", {{"device", "pc"}, {"ip", "100.64.0.9"}}, app_,
                  [&](Outcome o) { done.set_value(std::move(o)); });
  pid_t child = 0;
  for (int i = 0; i < 100 && child == 0; ++i) {
    auto r = read_records(dir_ / "j8.log");
    // More records than before means that the new run has started. Cancelling earlier could miss
    // the child whose end is checked below.
    if (r.size() > runs.size()) child = static_cast<pid_t>(r.back().at("pid").as_int64());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(child, 0);
  // Another device's name finds no waiting run and leaves this one alone.
  EXPECT_EQ(ok("stream_pair_cancel", {{"device", "-pc"}}), json::value(false));
  EXPECT_EQ(ok("stream_pair_cancel", {{"device", "pc"}}), json::value(true));
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get().value, json::parse(R"({"ok":false,"error":"cancelled","message":"Cancelled.","already_paired":null,"removed":null,"name":null})"));
  EXPECT_TRUE(j8::e2e::ends_within(child, 5s));
  EXPECT_EQ(ok("stream_pair_cancel", {{"device", "pc"}}), json::value(false));
}

// A host on the home network that the daemon link reaches: it records what
// it is sent and hands the PIN to the viewer's side of the scenario.
struct FakeHost {
  // dial runs on the runtime, away from the test thread, so `pins` and `wrong_first` are changed
  // under this lock.
  std::mutex mutex;
  std::vector<json::value> pins;
  fs::path pin_file;
  // How many pairing requests get a wrong PIN. With 1, the first request sees 1 > 0 and is
  // altered; the second sees 0 and passes unchanged.
  int wrong_first = 1;
  HostLink links() {
    HostLink l;
    // The same computer is listed with two addresses; the status answer below names the one the
    // stream host is bound to.
    l.connect_devices = []() -> boost::asio::awaitable<std::optional<json::value>> {
      co_return json::parse(R"({"devices":[{"id":"dev-1","lan_address":"192.168.1.21"},{"id":"dev-1","lan_address":"192.168.1.20"}]})");
    };
    l.dial = [this](std::string id, std::string method, std::string path, std::optional<json::value> body,
                    std::chrono::seconds) -> boost::asio::awaitable<json::value> {
      EXPECT_EQ(id, "dev-1");
      if (path == "/v1/stream/status") co_return json::parse(R"({"bind_mode":"direct","bind_address":"192.168.1.20"})");
      if (method == "POST" && path == "/v1/stream/pair") {
        std::string pin(body->at("pin").as_string());
        {
          std::lock_guard lock(mutex);
          pins.push_back(*body);
          // The replacement must differ from the real PIN whatever that is: 1234 becomes 0000, and
          // 0000 becomes 1111.
          if (wrong_first-- > 0) pin = pin == "0000" ? "1111" : "0000";
        }
        std::ofstream(pin_file) << pin;
      }
      co_return json::object{};
    };
    return l;
  }
};

TEST_F(StreamingTest, AWrongPinThenTheRightOne) {
  FakeHost host;
  host.pin_file = dir_ / "host_pin";
  viewer({{"identity", {{"answer", {{"exists", true}, {"name", "lab J8"}, {"fingerprint", "0123456789abcdef"}, {"pair_attempt_id", true}}}}},
          {"host_pin_file", host.pin_file.string()}});
  start(host.links());
  // Used for all three attempts; the differing results come from the host's PIN and from what the
  // earlier attempts left behind.
  json::object args{{"device", "pc1"}, {"ip", "192.168.1.20"}, {"connectId", "dev-1"}};
  EXPECT_EQ(ok("stream_pair", args),
            json::parse(R"({"ok":false,"error":"wrong_pin","message":"The other computer got a different pairing code than the viewer. Try again.","already_paired":null,"removed":null,"name":null})"));
  EXPECT_EQ(ok("stream_pair", args),
            json::parse(R"({"ok":true,"error":null,"message":null,"already_paired":false,"removed":null,"name":"lab J8"})"));
  EXPECT_EQ(ok("stream_pair", args),
            json::parse(R"({"ok":true,"error":null,"message":null,"already_paired":true,"removed":null,"name":"lab J8"})"));
  // The PIN and the attempt id the host got are the viewer's.
  std::vector<std::string> stdins;
  for (const auto& r : read_records(dir_ / "viewer.log")) {
    if (r.at("argv").at(0) == "pair") stdins.emplace_back(r.at("stdin").as_string());
  }
  // Three successful-looking calls but two pairing runs: the third found the pairing in place and
  // did not run the viewer's `pair` again.
  ASSERT_EQ(stdins.size(), 2u);
  ASSERT_EQ(host.pins.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    std::string pin(host.pins[i].at("pin").as_string()), attempt(host.pins[i].at("client_id").as_string());
    EXPECT_EQ(pin.size(), 4u);
    EXPECT_EQ(attempt.size(), 32u);
    // The viewer reads the PIN and the attempt id from standard input, one per line, and the host
    // must have received the same two values.
    EXPECT_EQ(stdins[i], pin + "\n" + attempt + "\n");
    EXPECT_EQ(host.pins[i].at("name"), "lab J8");
  }
  // The address is in the account's list, but under dev-1. An address counts only for the computer
  // it belongs to.
  EXPECT_EQ(call("stream_pair", {{"device", "pc1"}, {"ip", "192.168.1.21"}, {"connectId", "dev-2"}}).error,
            "forbidden: That is not the verified home-network address of that computer. Open J8 on this computer and try again.");
}

TEST_F(StreamingTest, TheRealDaemonsRefusalsReachTheReply) {
  fs::path home = dir_ / "daemon";
  std::uint16_t port = j8::e2e::free_port();
  j8::e2e::Daemon daemon(home, std::to_string(port));
  // Found first on the daemon's PATH, this script replaces the system's pkcheck and approves each
  // request, so no authorization prompt can stop the test.
  j8::e2e::write_script(home / "bin", "pkcheck", "exit 0");
  daemon.env["HOME"] = home.string();
  daemon.env["PATH"] = (home / "bin").string() + ":/usr/bin:/bin";
  daemon.start();
  ASSERT_TRUE(daemon.wait_for("listening on http://")) << daemon.log();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto policy = j8::e2e::run({"curl", "-s", "-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                              R"({"default":{"control":"allow","admin":"allow"}})", base + "/v1/policy"});
  ASSERT_NE(policy.out.find("\"control\":\"allow\""), std::string::npos) << policy.out << daemon.log();
  // The host's daemon is the real one, asked as the dial endpoint relays it.
  auto ask = [base](std::string method, std::string path) -> boost::asio::awaitable<json::value> {
    auto asking = bridge::local_json_request(method, base + path, std::chrono::seconds(20), std::nullopt);
    bridge::JsonAnswer a = co_await std::move(asking);
    try {
      co_return bridge::checked_dial_answer(std::move(a)).json;
    } catch (const CommandError& e) {
      not_available_there(e);
    }
  };
  FakeHost host;
  HostLink links = host.links();
  links.dial = [ask](std::string, std::string method, std::string path, std::optional<json::value>,
                     std::chrono::seconds) { return ask(method, path); };
  viewer({{"identity", {{"answer", {{"exists", true}, {"name", "lab J8"}}}}}});
  start(links);
  // A daemon without a stream host set up refuses the client list; the
  // reply carries its words, and nothing is forgotten locally.
  auto clients = j8::e2e::curl_get(port, "/v1/stream/clients", 20s);
  ASSERT_GE(clients.status, 400) << clients.body;
  // The expected words are taken from the daemon's own answer, so this test does not depend on how
  // they are phrased.
  std::string words(json::parse(clients.body).at("message").as_string());
  json::value reply = ok("stream_unpair", {{"device", "pc1"}, {"ip", "192.168.1.20"}, {"connectId", "dev-1"}});
  EXPECT_EQ(reply.at("ok"), false);
  EXPECT_NE(reply.at("message").as_string().find(words), std::string::npos) << reply << " " << words;
  // `forget` is the viewer command that would drop the local pairing. It must not run when the
  // other side refused.
  for (const auto& r : read_records(dir_ / "viewer.log")) EXPECT_NE(r.at("argv").at(0), "forget");
  // What this daemon does not have (501) reads "not available on that computer".
  try {
    // block_on() runs the coroutine to its end and lets its exception out on this thread, where it
    // can be caught.
    runtime_.block_on(ask("GET", "/v1/fs/workspaces"));
    ADD_FAILURE() << "the daemon served a route it does not have";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.text(), "unsupported: not available on that computer (J8 FS is not available on this operating system yet)");
  }
}

TEST_F(StreamingTest, PairedCheckAndStatusFromTheViewer) {
  viewer({{"identity", {{"answer", {{"exists", true}, {"name", "lab"}, {"fingerprint", "0123456789abcdef"}}}, {"exit", 0}}},
          {"status", {{"reachable", true}, {"detail", std::string(250, 'd')}}},
          {"list_apps_exit", 0}});
  start();
  json::object host{{"ip", "100.64.0.7"}};
  EXPECT_EQ(ok("stream_is_paired", host), json::value(false));
  fs::create_directories(dir_ / "config/stream-view/hosts");
  // A pairing needs two files, the host's certificate and the client's own. With just the first
  // the answer is still no.
  std::ofstream(dir_ / "config/stream-view/hosts/100.64.0.7.pem") << "x";
  EXPECT_EQ(ok("stream_is_paired", host), json::value(false));
  std::ofstream(dir_ / "config/stream-view/client.pem") << "x";
  EXPECT_EQ(ok("stream_is_paired", host), json::value(true));
  // One viewer run for three questions: the first two were settled by the missing files, and only
  // the third had to ask the viewer.
  EXPECT_EQ(read_records(dir_ / "viewer.log").size(), 1u);
  // Both files are still there, so this no comes from the viewer: a host that does not list its
  // apps does not count as paired.
  viewer({{"list_apps_exit", 1}});
  EXPECT_EQ(ok("stream_is_paired", host), json::value(false));
  viewer({{"identity", {{"answer", {{"exists", true}, {"name", "lab"}, {"fingerprint", "0123456789abcdef"}}}}},
          {"status", {{"reachable", true}, {"detail", std::string(250, 'd')}}}});
  // The fingerprint is cut from 16 to 12 characters and the detail from 250 to 200.
  EXPECT_EQ(ok("stream_pair_status", host),
            (json::object{{"identity", true}, {"name", "lab"}, {"fingerprint", "0123456789ab"}, {"reachable", true},
                          {"paired", false}, {"detail", std::string(200, 'd')}}));
  // The answer is found behind other output and is used although the exit code is 3. Without an
  // identity the remaining fields are null or false.
  viewer({{"identity", {{"log", json::array{"noise"}}, {"answer", {{"exists", false}}}, {"exit", 3}}}});
  EXPECT_EQ(ok("stream_pair_status", host), json::parse(R"({"identity":false,"name":null,"fingerprint":null,"reachable":false,"paired":false,"detail":null})"));
  viewer({{"identity", {{"log", json::array{"nothing readable"}}}}});
  EXPECT_EQ(call("stream_pair_status", host).error, "failed: the stream viewer printed nothing readable");
}

TEST_F(StreamingTest, SetupAnswersUnsupportedWithoutAKit) {
  start();
  const char* status = R"({"os":"linux","state":"unsupported","address":null,"holders":[],"message":"This copy of J8 Remote does not include streaming setup. Install the latest J8 Remote."})";
  // Enabling returns the same status and repeats its message, so the page can show the reason from
  // either command.
  EXPECT_EQ(ok("stream_setup_status", {}), json::parse(status));
  EXPECT_EQ(ok("stream_setup_enable", {}),
            (json::object{{"ok", false}, {"status", json::parse(status)},
                          {"message", "This copy of J8 Remote does not include streaming setup. Install the latest J8 Remote."},
                          {"note", nullptr}}));
}

TEST_F(StreamingTest, OursAndDebiansWakeOnLanPacketsAreEqual) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  // Port 9 is below 1024, so on a usual Linux system this bind needs the right to use privileged
  // ports.
  at.sin_port = htons(9);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  // Five seconds at most per packet. If none comes, receive() returns an empty buffer and the size
  // check fails instead of the test hanging.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto receive = [&] {
    std::vector<std::uint8_t> buf(512);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
  };
  start();
  EXPECT_EQ(ok("wol_send", {{"mac", "01:02:03:04:05:06"}, {"broadcast", "127.0.0.1"}}), json::value(nullptr));
  // Our packet is read before wakeonlan runs, so the two cannot be confused on the shared socket.
  auto ours = receive();
  auto debian = j8::e2e::run({"wakeonlan", "-i", "127.0.0.1", "-p", "9", "01:02:03:04:05:06"});
  ASSERT_EQ(debian.status.code, 0) << debian.err;
  auto theirs = receive();
  ::close(fd);
  // A magic packet is six bytes of 0xFF and the address 16 times: 6 + 16 * 6 = 102.
  EXPECT_EQ(ours.size(), 102u);
  EXPECT_EQ(ours, theirs);
  // Too few parts, a part too many, and the all-zero address, which is well formed but refused
  // too.
  for (const char* bad : {"AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF:zz", "00:00:00:00:00:00"}) {
    EXPECT_EQ(call("wol_send", {{"mac", bad}}).error, "bad_request: invalid MAC address") << bad;
  }
  // The `.invalid` domain is reserved and never resolves, so this reaches the error for a
  // broadcast name without an address.
  EXPECT_EQ(call("wol_send", {{"mac", "01:02:03:04:05:06"}, {"broadcast", "no-such-host.invalid"}}).error,
            "error: no addresses to send data to");
}

}  // namespace
}  // namespace j8::app::stream
