// `j8 voice` against a real daemon (desk-b, reached through a fake
// tailscale at 127.0.0.1) with a private PulseAudio of the test's own: its
// default output is a null sink, whose monitor the host sends; what the
// client sends lands in the host's virtual microphone "j8_mic". sox,
// parecord and b3sum are the other programs; a Python front with a UDP
// relay drops, duplicates and swaps datagrams.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tests/e2e/support/daemon.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A file that is missing or cannot be opened gives an empty string, the same as an empty file, so
// callers check what they read rather than whether the read worked.
std::string read_all(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The last JSON object line of `out`.
boost::json::object last_json(const std::string& out) {
  // Each line that opens with a brace replaces the one before, so log lines and earlier objects
  // are passed over. With no such line, the parse of an empty string fails and the result is an
  // empty object, for which number() gives -1.
  std::istringstream in(out);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '{') last = line;
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(last, ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}

// A missing key or a value that is not a number gives -1. A counter that was never printed
// therefore fails both a "greater than" check and an "equals 0" check, instead of passing as zero.
double number(const boost::json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  if (!v) return -1;
  // Boost.JSON picks the kind from the text: 440.0 parses as a double, 440 as int64, and uint64 is
  // used only for values too large for int64. Reading just one kind would turn valid numbers into
  // -1.
  if (v->is_double()) return v->as_double();
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  return -1;
}

// sox's "Rough   frequency:" of 3 s of a file from 1.5 s on, past the
// start of the session and of the player, on its first channel (stat reads
// a stereo file's samples as one run).
double sox_frequency(const stdfs::path& wav) {
  // trim takes a start and a length, so this measures 1.5 s to 4.5 s and the recording has to last
  // at least that long. The stat effect prints its report on stderr, which is why the search below
  // reads r.err.
  auto r = j8::e2e::run({"sox", wav.string(), "-n", "trim", "1.5", "3", "remix", "1", "stat"});
  std::smatch m;
  static const std::regex re(R"(Rough\s+frequency:\s+(-?\d+))");
  // -1 stands for "no estimate found" and lies outside the tolerance of the callers' EXPECT_NEAR
  // checks.
  if (!std::regex_search(r.err, m, re)) return -1;
  return std::stod(m[1]);
}

// SetUp gives each test a private home directory, PulseAudio server and port number. The test
// itself then calls start_daemon(), with start_shim() after it where datagrams are to be
// disturbed, because the shim is handed the daemon's port. TearDown kills whatever was started, so
// a test may stop at a failed assertion without cleaning up.
class VoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // share the path, so it is emptied before use.
    home_ = stdfs::path(::testing::TempDir()) / ("voice_e2e_" + std::to_string(::getpid()));
    stdfs::remove_all(home_);
    stdfs::create_directories(home_ / "pulse");
    // This pkcheck succeeds whatever it is asked. start_daemon() puts its directory first on the
    // daemon's PATH, ahead of a system one.
    j8::e2e::write_script(home_ / "bin", "pkcheck", "exit 0");
    j8::e2e::write_script(home_ / "ts", "tailscale", R"sh(case "$1" in
ip) echo 127.0.0.1 ;;
status) cat <<'J'
{"BackendState":"Running",
 "Self":{"HostName":"desk-a","DNSName":"desk-a.tail.ts.net.","TailscaleIPs":["127.0.0.1"],"UserID":7,"Online":true},
 "Peer":{"b":{"HostName":"desk-b","DNSName":"desk-b.tail.ts.net.","TailscaleIPs":["127.0.0.1"],"UserID":7,"Online":true,"CurAddr":"10.0.0.2:41641"}}}
J
;;
*) exit 0 ;;
esac)sh");
    pulse_ = "unix:" + (home_ / "pulse" / "native").string();
    j8::process::SpawnOptions o;
    // -n skips PulseAudio's default startup script, so the only modules loaded are the two named
    // here and "speakers", as the only sink, becomes the default output. The negative idle time
    // keeps the server up while no client is connected, and auth-anonymous admits clients that do
    // not share its cookie.
    o.argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
              "-L", "module-native-protocol-unix socket=" + (home_ / "pulse" / "native").string() + " auth-anonymous=1",
              "-L", "module-null-sink sink_name=speakers rate=48000"};
    // A home and runtime directory of its own keep this server away from the configuration and
    // sockets of the person running the tests.
    o.env_changes = {{"HOME", (home_ / "pulse").string()}, {"XDG_RUNTIME_DIR", (home_ / "pulse").string()}};
    o.err = j8::process::Stdio::Null;
    pulseaudio_ = std::make_unique<j8::process::Child>(j8::process::spawn(o));
    // The socket appears some time after the spawn, so ask until the server answers, with up to
    // 100 pauses of 100 ms, 10 s in all.
    for (int i = 0; i < 100 && pactl({"info"}).status.code != 0; ++i) std::this_thread::sleep_for(100ms);
    // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, which is why
    // TearDown checks each pointer before using it.
    ASSERT_EQ(pactl({"info"}).status.code, 0) << "the test's PulseAudio did not start";
    port_ = j8::e2e::free_port();
  }

  void TearDown() override {
    // The player and the shim go before the daemon and PulseAudio, which they use. Each kill is
    // followed by a wait that reaps the process, and the directory is removed last, when none of
    // them needs it any more.
    for (auto* c : {&player_, &shim_}) {
      if (*c) {
        (*c)->kill_group(SIGKILL);
        (*c)->wait();
      }
    }
    if (daemon_) daemon_->stop(SIGKILL);
    if (pulseaudio_) {
      pulseaudio_->kill_group(SIGKILL);
      pulseaudio_->wait();
    }
    stdfs::remove_all(home_);
  }

  j8::process::CaptureResult pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    return j8::e2e::run(with_pulse(args), 10s);
  }
  // Prefixes the command with env so that it talks to the test's server and not to the one of the
  // desktop session.
  std::vector<std::string> with_pulse(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "PULSE_SERVER=" + pulse_});
    return argv;
  }

  // The entries of env are applied after the defaults, so a test can replace any of them as well
  // as add its own knobs.
  void start_daemon(std::map<std::string, std::string> env = {}) {
    daemon_ = std::make_unique<j8::e2e::Daemon>(home_, std::to_string(port_));
    // A UTS namespace lets the daemon run under the name desk-b without renaming the machine;
    // creating one needs the privilege to do so. After sh -c the first argument is $0, here the
    // program's path, and exec puts the daemon in the shell's place, so no shell stays between it
    // and the signals sent to it.
    daemon_->argv = {"unshare", "--uts", "sh", "-c", "hostname desk-b && exec \"$0\" daemon", J8_PROGRAM};
    daemon_->env["HOME"] = home_.string();
    daemon_->env["PATH"] = (home_ / "bin").string() + ":/usr/bin:/bin";
    daemon_->env["PULSE_SERVER"] = pulse_;
    for (const auto& [k, v] : env) daemon_->env[k] = v;
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("voice service: ready")) << daemon_->log();
    // Tests start with control allowed, so opening a session needs no approval. Those that are
    // about approval switch to "ask" later.
    set_control("allow");
  }

  // The mode goes into the JSON as it is, so it must be a plain word such as allow or ask. The
  // answer has to echo it, which shows that the policy is in force before the test goes on.
  void set_control(const std::string& mode) {
    auto r = j8::e2e::run({"curl", "-s", "-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                           R"({"default":{"observe":"allow","control":")" + mode + R"("}})",
                           "http://127.0.0.1:" + std::to_string(port_) + "/v1/policy"});
    ASSERT_NE(r.out.find("\"control\":\"" + mode + "\""), std::string::npos) << r.out;
  }

  j8::e2e::CurlAnswer curl(std::vector<std::string> args, const std::string& path) {
    // The -w format puts the status code on a line of its own after the body, for curl_answer() to
    // separate. The caller's args come later than -m 20, and curl takes the last value given, so a
    // test can shorten the limit with its own -m 5.
    std::vector<std::string> argv{"curl", "-s", "-m", "20", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    return j8::e2e::curl_answer(j8::e2e::run(argv, 30s).out);
  }

  // The port is what selects the route: port_ reaches the daemon directly, the value from
  // start_shim() goes through the front and its relay. Entries in env override the defaults set
  // here.
  j8::process::SpawnOptions voice_options(std::vector<std::string> args, std::uint16_t port,
                                          std::map<std::string, std::string> env = {}) {
    j8::process::SpawnOptions o;
    o.argv = {J8_PROGRAM, "voice", "desk-b"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_changes = {{"HOME", home_.string()},
                     {"XDG_CONFIG_HOME", home_.string()},
                     {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                     {"J8_DAEMON_PORT", std::to_string(port)},
                     {"PULSE_SERVER", pulse_},
                     {"PATH", (home_ / "ts").string() + ":/usr/bin:/bin"}};
    for (const auto& [k, v] : env) o.env_changes[k] = v;
    return o;
  }
  j8::process::CaptureResult voice(std::vector<std::string> args, std::uint16_t port,
                                   std::map<std::string, std::string> env = {}) {
    auto o = voice_options(std::move(args), port, std::move(env));
    std::vector<std::string> argv{"env"};
    // The environment is passed as arguments to env because run() is given only a command line. An
    // entry without a value becomes an empty string here, not an unset variable.
    for (const auto& [k, v] : o.env_changes) argv.push_back(k + "=" + v.value_or(""));
    argv.insert(argv.end(), o.argv.begin(), o.argv.end());
    return j8::e2e::run(argv, 90s);
  }
  boost::json::object analyze(const stdfs::path& wav) {
    auto r = j8::e2e::run({J8_PROGRAM, "voice-analyze", wav.string()});
    // This does not stop the test: after a failed analysis the checks go on with whatever JSON
    // came out, and absent values read as -1.
    EXPECT_EQ(r.status.code, 0) << r.err;
    return last_json(r.out);
  }

  // The front and relay of voice_shim.py, with its arguments.
  std::uint16_t start_shim(std::vector<std::string> args) {
    stdfs::create_directories(home_ / "shim");
    j8::process::SpawnOptions o;
    o.argv = {"/usr/bin/python3", (stdfs::path(J8_SOURCE_DIR) / "tests/e2e/support/voice_shim.py").string(),
              "--daemon", std::to_string(port_), "--dir", (home_ / "shim").string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    shim_ = std::make_unique<j8::process::Child>(j8::process::spawn(o));
    // The shim tells its port through this file, so wait up to 10 s for it to appear. If it never
    // does, stoi gets an empty string and throws, which gtest reports as a failure of the test.
    for (int i = 0; i < 100 && !stdfs::exists(home_ / "shim" / "port"); ++i) std::this_thread::sleep_for(100ms);
    return static_cast<std::uint16_t>(std::stoi(read_all(home_ / "shim" / "port")));
  }

  stdfs::path home_;
  std::string pulse_;
  std::uint16_t port_ = 0;
  std::unique_ptr<j8::process::Child> pulseaudio_, player_, shim_;
  std::unique_ptr<j8::e2e::Daemon> daemon_;
};

// The two directions carry different tones, 440 Hz from host to client and 1000 Hz from client to
// host, so a signal that came back to its own side would show up as the wrong frequency.
TEST_F(VoiceTest, DuplexTonesReachTheWavSinkAndTheVirtualMicrophone) {
  start_daemon();
  auto tone = home_ / "tone440.wav";
  // 30 s of tone outlast the 8 s session together with the time it takes to start, so the host has
  // something to capture throughout.
  ASSERT_EQ(j8::e2e::run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone.string(), "synth", "30", "sine",
                          "440", "vol", "0.5"})
                .status.code,
            0);
  j8::process::SpawnOptions play;
  play.argv = with_pulse({"paplay", "--device=speakers", tone.string()});
  player_ = std::make_unique<j8::process::Child>(j8::process::spawn(play));

  auto o = voice_options({"--mode", "duplex", "--source", "tone:1000", "--sink", "file:" + (home_ / "out.wav").string(),
                          "--seconds", "8", "--stats-json"},
                         port_);
  o.out = j8::process::Stdio::Pipe;
  o.err = j8::process::Stdio::Pipe;
  // The client is spawned rather than run through voice(), because the recorder has to work while
  // the session is open.
  auto client = j8::process::spawn(o);
  // The virtual microphone exists once the host opened its sink.
  for (int i = 0; i < 100 && pactl({"list", "short", "sources"}).out.find("j8_mic") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  j8::process::SpawnOptions rec;
  rec.argv = with_pulse({"parecord", "--device=j8_mic", "--rate=48000", "--channels=1", "--format=s16le",
                         "--file-format=wav", (home_ / "mic.wav").string()});
  auto recorder = j8::process::spawn(rec);
  auto status = client.wait();
  ::kill(recorder.pid(), SIGINT);
  // Interrupted rather than killed, parecord can finish its WAV file. The wait ensures that it has
  // done so before analyze() reads the file.
  recorder.wait();
  std::string out, err;
  // The pipes are drained only now, after the client has exited, so its whole output has to fit in
  // the pipe buffers. Reading ends at end of file (0) or at an error (-1).
  for (auto [fd, into] : {std::pair{client.stdout_fd(), &out}, std::pair{client.stderr_fd(), &err}}) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) into->append(buf, std::size_t(n));
  }
  ASSERT_EQ(status.code, 0) << err << daemon_->log();
  EXPECT_NE(err.find("voice session "), std::string::npos) << err;
  EXPECT_NE(err.find("ended: stopped. tx "), std::string::npos) << err;
  auto stats = last_json(out);
  // With frames of 10 or 20 ms, 8 s of audio make 800 or 400 packets each way, so 200 leaves room
  // for a slow start and still proves a steady flow.
  EXPECT_GT(number(stats, "packets_rx"), 200) << out;
  EXPECT_GT(number(stats, "packets_tx"), 200) << out;
  EXPECT_EQ(number(stats, "bad_packets"), 0) << out;

  // What this machine played reached the client's file.
  auto heard = analyze(home_ / "out.wav");
  EXPECT_NEAR(number(heard, "peak_hz"), 440.0, 3.0) << boost::json::serialize(heard);
  // The peak alone would also be found in a very faint signal; the level shows that the tone
  // arrived with real strength.
  EXPECT_GT(number(heard, "rms"), 2000) << boost::json::serialize(heard);
  // sox gives a second opinion independent of voice-analyze. Its estimate is rough, hence 25 Hz of
  // tolerance instead of 3.
  EXPECT_NEAR(sox_frequency(home_ / "out.wav"), 440, 25);
  // What the client sent reached the virtual microphone's recording end.
  auto said = analyze(home_ / "mic.wav");
  EXPECT_NEAR(number(said, "peak_hz"), 1000.0, 3.0) << boost::json::serialize(said);
  EXPECT_NEAR(sox_frequency(home_ / "mic.wav"), 1000, 40);

  auto status_answer = curl({}, "/v1/voice");
  EXPECT_EQ(status_answer.status, 200);
  // The client has already left, so this also shows that the virtual microphone stays ready after
  // the session. The text is compared as it stands, so the order of the keys matters.
  EXPECT_NE(status_answer.body.find(R"({"available":true,"backend":"pulse","virtual_mic":{"state":"ready")"),
            std::string::npos)
      << status_answer.body;
}

TEST_F(VoiceTest, LossDuplicatesAndSwapsAreRepairedAndEveryTagChecksWithB3sum) {
  // The host sends a generated tone in place of captured sound, so no player is needed here.
  start_daemon({{"J8_VOICE_HOST_SOURCE", "tone:440"}});
  auto front = start_shim({"--drop", "7", "--dup", "5", "--swap", "11"});
  auto r = voice({"--mode", "speaker", "--sink", "file:" + (home_ / "out.wav").string(), "--seconds", "6",
                  "--stats-json"},
                 front);
  ASSERT_EQ(r.status.code, 0) << r.err << daemon_->log();
  auto stats = last_json(r.out);
  // Both counters must have moved, or the relay disturbed nothing and the test proves nothing.
  // Repeated datagrams count as duplicates and not as bad packets, which must stay at 0.
  EXPECT_GT(number(stats, "fec_recovered"), 10) << r.out;
  EXPECT_GT(number(stats, "duplicates"), 10) << r.out;
  EXPECT_EQ(number(stats, "bad_packets"), 0) << r.out;
  auto heard = analyze(home_ / "out.wav");
  EXPECT_NEAR(number(heard, "peak_hz"), 440.0, 3.0) << boost::json::serialize(heard);

  // Each kept datagram's last 8 bytes are the start of the keyed BLAKE3 of
  // the rest, keyed with the session token.
  std::vector<std::string> argv{"sh", "-c", "exec b3sum --keyed --no-names \"$@\" < \"$0\"",
                                (home_ / "shim" / "1-token").string()};
  std::vector<std::string> tags;
  int audio = 0;
  for (const auto& e : stdfs::directory_iterator(home_ / "shim")) {
    auto name = e.path().filename().string();
    // The directory also holds the port and token files; only names with a direction in them are
    // datagrams.
    if (name.find("-up-") == std::string::npos && name.find("-down-") == std::string::npos) continue;
    std::string d = read_all(e.path());
    // 22 bytes are the 8 of the tag and at least 14 before it. The check also keeps the
    // subtraction of 8 below from wrapping round.
    ASSERT_GE(d.size(), 22u);
    if (static_cast<unsigned char>(d[0]) == 0x13) ++audio;
    // The body goes into home_ and not into the shim directory, since its name still contains
    // "-up-" or "-down-" and the running iteration could pick it up as another datagram.
    auto body = home_ / ("body-" + name);
    std::ofstream(body, std::ios::binary) << d.substr(0, d.size() - 8);
    argv.push_back(body.string());
    std::string hex;
    // unsigned char keeps bytes from 0x80 up from printing as negative numbers, and the padding
    // gives two digits each: 8 bytes become 16 characters.
    for (unsigned char c : d.substr(d.size() - 8)) hex += fmt::format("{:02x}", c);
    tags.push_back(hex);
  }
  // Makes sure that the tag comparison below covers a fair number of these datagrams and does not
  // pass on an almost empty directory.
  EXPECT_GT(audio, 10);
  auto sums = j8::e2e::run(argv);
  ASSERT_EQ(sums.status.code, 0) << sums.err;
  std::istringstream lines(sums.out);
  std::string line;
  std::size_t i = 0;
  // argv and tags were filled in the same pass, so line i belongs to tag i. The first 16 hex
  // digits of the hash are its first 8 bytes.
  for (; std::getline(lines, line) && i < tags.size(); ++i) EXPECT_EQ(line.substr(0, 16), tags[i]) << i;
  // Fewer hashes than datagrams would end the loop early without a mismatch; this catches it.
  EXPECT_EQ(i, tags.size());
}

TEST_F(VoiceTest, HelloAndSilenceBoundsShortenedByTestKnobs) {
  start_daemon({{"J8_VOICE_HOST_SOURCE", "tone:440"},
                {"J8_TEST_VOICE_CONNECT_TIMEOUT_MS", "2000"},
                {"J8_TEST_VOICE_IDLE_TIMEOUT_MS", "2000"}});
  // Nobody says hello: the session goes at the connect bound.
  auto opened = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", R"({"mode":"speaker"})"},
                     "/v1/voice/session");
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto answer = boost::json::parse(opened.body).as_object();
  std::string id(answer.at("session_id").as_string());
  // The shortened bound of 2000 ms is what the caller is told, as 2 s.
  EXPECT_EQ(answer.at("expires_in_s").as_int64(), 2);
  // Until the bound passes, the session can be queried although no client has connected;
  // afterwards the same request gives 404.
  EXPECT_EQ(curl({}, "/v1/voice/session/" + id).status, 200);
  ASSERT_TRUE(daemon_->wait_for("voice session " + id + " ended after 2s: the other side never connected",
                                std::chrono::seconds(10)))
      << daemon_->log();
  auto gone = curl({}, "/v1/voice/session/" + id);
  EXPECT_EQ(gone.status, 404);
  // The body is JSON, so the quotes around the id arrive with a backslash before each, which the
  // C++ literal has to escape once more.
  EXPECT_NE(gone.body.find("no voice session \\\"" + id + "\\\""), std::string::npos) << gone.body;

  // Traffic that stops: both ends end at the silence bound; the client,
  // told not to reconnect, says so and fails. The client's bound is the
  // longer one: a client that gave up first would end the daemon's session
  // itself ("stopped") before the daemon's own bound came.
  auto front = start_shim({"--silence-after", "2"});
  // With a reconnect timeout of 0 the first loss is final, so the command ends by itself without
  // --seconds.
  auto r = voice({"--mode", "speaker", "--sink", "null", "--reconnect-timeout", "0", "--stats-json"}, front,
                 {{"J8_TEST_VOICE_IDLE_TIMEOUT_MS", "3000"}});
  EXPECT_EQ(r.status.code, 1) << r.err;
  EXPECT_NE(r.err.find("voice: connection lost (no packets for too long); reconnecting..."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ended: gave up reconnecting after 0 s"), std::string::npos) << r.err;
  // The whole output is compared, so a run that gives up prints this one object and no packet
  // counters.
  EXPECT_EQ(r.out, "{\"reason\":\"gave up reconnecting after 0 s\",\"reconnects\":0}\n");
  ASSERT_TRUE(daemon_->wait_for(": no packets for too long", std::chrono::seconds(10))) << daemon_->log();

  // A session lost to silence may be opened again once without asking.
  set_control("ask");
  auto again = curl({"-X", "POST", "-m", "5", "-H", "Content-Type: application/json", "--data-binary",
                     R"({"mode":"speaker"})"},
                    "/v1/voice/session");
  EXPECT_EQ(again.status, 200) << again.body;
  // Status 200 alone would not say why the request passed. The audit record does: allow:resume,
  // and not an ordinary allow.
  EXPECT_NE(read_all(daemon_->audit_path()).find(R"("endpoint":"/v1/voice/session","scope":"control","decision":"allow:resume")"),
            std::string::npos);
}

TEST_F(VoiceTest, ItsOwnerEndsASessionWithoutBeingAsked) {
  start_daemon({{"J8_VOICE_HOST_SOURCE", "silence"}});
  auto opened = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", R"({"mode":"speaker"})"},
                     "/v1/voice/session");
  ASSERT_EQ(opened.status, 200) << opened.body;
  std::string id(boost::json::parse(opened.body).as_object().at("session_id").as_string());
  // From now on opening one would need the person's approval; ending one's
  // own does not.
  set_control("ask");
  auto ended = curl({"-X", "DELETE", "-m", "5"}, "/v1/voice/session/" + id);
  EXPECT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(ended.body, R"({"ok":true})");
  auto audit = read_all(daemon_->audit_path());
  // The decision allow:owner shows that ownership let the request through, and not the policy.
  EXPECT_NE(audit.find(R"("method":"DELETE","endpoint":"/v1/voice/session/)" + id +
                       R"(","scope":"control","decision":"allow:owner")"),
            std::string::npos)
      << audit;
  EXPECT_TRUE(daemon_->wait_for("voice session " + id + " ended after", std::chrono::seconds(10)));
}

TEST_F(VoiceTest, OpeningChecksItsBodyAndHoldsAtMostFourSessions) {
  start_daemon({{"J8_VOICE_HOST_SOURCE", "silence"}});
  auto post = [&](const std::string& body) {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body}, "/v1/voice/session");
  };
  // The messages are raw strings that keep the backslashes of the JSON body, as in \"Mic\". The
  // bitrates 15999 and 128001 lie one step outside the range, whose ends 16000 and 128000 are
  // accepted further down.
  struct Case {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {R"({"mode":"Mic"})", 400, R"(mode must be mic, speaker or duplex, not \"Mic\")"},
      {R"({"mode":"speaker","frame_ms":40})", 400, "frame_ms must be 10 or 20"},
      {R"({"mode":"speaker","bitrate":15999})", 400, "bitrate must be 16000..128000"},
      {R"({"mode":"speaker","bitrate":128001})", 400, "bitrate must be 16000..128000"},
      {R"({"frame_ms":20})", 400, "missing field `mode`"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << c.body << " " << r.body;
  }
  std::vector<std::string> ids;
  // Four sessions must still fit after the five refused requests, so a refused one may not take a
  // slot. No client connects to these, so they have to outlive the steps below within the daemon's
  // connect bound, which is not shortened here.
  for (const char* body : {R"({"mode":"speaker","bitrate":16000,"frame_ms":10})",
                           R"({"mode":"speaker","bitrate":128000,"fec":null})", R"({"mode":"speaker","fec":false})",
                           R"({"mode":"speaker"})"}) {
    auto r = post(body);
    ASSERT_EQ(r.status, 200) << body << " " << r.body;
    auto o = boost::json::parse(r.body).as_object();
    ids.emplace_back(o.at("session_id").as_string());
    // 44 characters are the length of 32 bytes in padded base64, and 32 bytes is the size of a
    // BLAKE3 key.
    EXPECT_EQ(o.at("token").as_string().size(), 44u);
  }
  auto busy = post(R"({"mode":"speaker"})");
  EXPECT_EQ(busy.status, 429) << busy.body;
  EXPECT_NE(busy.body.find("4 voice sessions are already open"), std::string::npos) << busy.body;
  // A session of the caller's own that the new one replaces frees its slot.
  auto replacing = post(R"({"mode":"speaker","replaces":")" + ids[0] + R"("})");
  EXPECT_EQ(replacing.status, 200) << replacing.body;
  auto listed = boost::json::parse(curl({}, "/v1/voice").body).as_object();
  // Four and not five: the replaced session has left the list, and the new one has taken its
  // place.
  EXPECT_EQ(listed.at("sessions").as_array().size(), 4u);
  // Ids match whatever the case of their letters, but only as a whole: the same id without its
  // first character is unknown.
  std::string upper = ids[1];
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(curl({}, "/v1/voice/session/" + upper).status, 200);
  EXPECT_EQ(curl({}, "/v1/voice/session/" + ids[1].substr(1)).status, 404);

  // The kill switch ends every session.
  auto kill = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", R"({"engaged":true})"},
                   "/v1/kill");
  ASSERT_EQ(kill.status, 200) << kill.body;
  EXPECT_TRUE(daemon_->wait_for("kill switch engaged: ending all voice sessions", std::chrono::seconds(10)));
  // The log line announces the ending, and the sessions may take a moment to go, so the list is
  // polled for up to 10 s before the final check.
  for (int i = 0; i < 100; ++i) {
    listed = boost::json::parse(curl({}, "/v1/voice").body).as_object();
    if (listed.at("sessions").as_array().empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(listed.at("sessions").as_array().empty()) << boost::json::serialize(listed);
}

// /dev/full opens normally and then fails each write with "No space left on device", so this
// covers an error during writing, not one at opening. The command must exit with 1 even though the
// session itself could run.
TEST_F(VoiceTest, AWavSinkThatCannotBeWrittenFailsTheCommandWithPathAndCause) {
  start_daemon({{"J8_VOICE_HOST_SOURCE", "tone:440"}});
  auto r = voice({"--mode", "speaker", "--sink", "file:/dev/full", "--seconds", "2", "--stats-json"}, port_);
  EXPECT_EQ(r.status.code, 1) << r.err;
  EXPECT_NE(r.err.find("Error: could not write /dev/full: No space left on device"), std::string::npos) << r.err;
}

}  // namespace
