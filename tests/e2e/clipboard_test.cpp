// The clipboard routes of the real daemon on a display of the test's own
// (Xvfb), with xclip as the other program on the clipboard: text, Unicode
// and PNG both ways, a 4000x4000 picture (INCR both ways), an owner that
// never answers, and the refusals of bad content.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/crypto/encoding.hpp"
#include "tests/e2e/clipboard_display.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using j8::e2e::CurlAnswer;

using j8::e2e::png_tool;
using j8::e2e::read_file;
using j8::e2e::write_file;

// A missing key reads as null through the object's `operator[]`, so it comes out here as an empty
// string: the comparison fails with a readable message instead of an exception.
std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

// Exited and not yet reaped (a zombie) counts as exited.
bool exited(pid_t pid) {
  // The file is gone once the process has been reaped; the open then fails and so does the
  // `getline` below, which counts as exited.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself hold spaces or `)`, so the last `)` is
  // the one to count from. In `1234 (xclip) S 1` it is at index 11 and the state letter at 13,
  // hence `close + 2`.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

std::string b64(const std::string& bytes) { return j8::crypto::base64_encode(j8::crypto::as_bytes(bytes)); }
std::string unb64(const std::string& text) {
  // Text that does not decode gives an empty string, the same as encoded nothing; the callers
  // notice it when the picture written from it does not compare equal.
  auto d = j8::crypto::base64_decode(text);
  return d ? std::string(d->begin(), d->end()) : std::string();
}

// Gives each test a display, a home directory and a running daemon of its own, and talks to the
// daemon's HTTP routes through curl. `start` sets `port_`, which `curl` builds its URLs from, so
// it has to run before `get`, `put` or `put_png`.
class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ready()) << "Xvfb did not start";
    // The pid keeps test processes running side by side apart. Tests within one process share the
    // name, so the directory is cleared before use as well as after.
    home_ = stdfs::path(::testing::TempDir()) / ("clipboard_e2e_" + std::to_string(::getpid()));
    stdfs::remove_all(home_);
    stdfs::create_directories(home_);
    start(x_.name());
  }
  void TearDown() override {
    // `daemon_` is still null when `SetUp` gave up on the display: googletest skips the test body
    // then but runs `TearDown` all the same.
    if (daemon_) daemon_->stop(SIGKILL);
    stdfs::remove_all(home_);
  }

  // `display` goes into the daemon's environment as it is; `std::nullopt` stands for a daemon
  // without a display. Each call picks a new port and replaces `daemon_`, so a daemon already
  // running has to be stopped first.
  void start(std::optional<std::string> display) {
    port_ = j8::e2e::free_port();
    daemon_ = std::make_unique<j8::e2e::Daemon>(home_, std::to_string(port_));
    daemon_->env["HOME"] = home_.string();
    daemon_->env["DISPLAY"] = display;
    // A `pkcheck` that succeeds at once, found ahead of the system's polkit tool because its
    // directory comes first in `PATH`. Both have to be in place before the daemon starts.
    j8::e2e::write_script(home_ / "bin", "pkcheck", "exit 0");
    daemon_->env["PATH"] = (home_ / "bin").string() + ":/usr/bin:/bin";
    daemon_->start();
    // The log line is the sign that the daemon is up; the policy request below needs it to be
    // listening.
    ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
    auto p = curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                   R"({"default":{"observe":"allow","control":"allow"}})"},
                  "/v1/policy");
    ASSERT_EQ(p.status, 200) << p.body;
  }

  CurlAnswer curl(std::vector<std::string> args, const std::string& path) {
    // `-w` puts the status on a line of its own after the body, as in `{"ok":true}`, newline,
    // `200`, for `curl_answer` to take apart. curl's own limit of 60 s is below the 90 s given to
    // the process, so a stuck request ends with curl's answer rather than a killed curl.
    std::vector<std::string> argv{"curl", "-s", "-m", "60", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    return j8::e2e::curl_answer(j8::e2e::run(argv, 90s).out);
  }
  boost::json::object get() {
    auto a = curl({}, "/v1/clipboard");
    // `EXPECT` rather than `ASSERT`, which needs a function returning void. An answer that is JSON
    // but not an object becomes an empty object, so the callers' field checks fail in turn.
    EXPECT_EQ(a.status, 200) << a.body;
    auto v = boost::json::parse(a.body);
    return v.is_object() ? v.as_object() : boost::json::object();
  }
  CurlAnswer put(const std::string& body) {
    // The body goes through a file because some tests send several megabytes, more than Linux
    // takes as one command-line argument. `--data-binary` sends it unchanged, and each call
    // overwrites the file.
    stdfs::path f = home_ / "put.json";
    write_file(f, body);
    return curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", "@" + f.string()},
                "/v1/clipboard");
  }
  CurlAnswer put_png(const std::string& png) {
    boost::json::object o;
    o["image_png_b64"] = b64(png);
    return put(boost::json::serialize(o));
  }

  // Declared first and so destroyed last: the display outlives the `Daemon` object that was
  // pointed at it.
  j8::e2e::XDisplay x_;
  stdfs::path home_;
  std::uint16_t port_ = 0;
  std::unique_ptr<j8::e2e::Daemon> daemon_;
};

TEST_F(ClipboardTest, TextBothWaysWithXclip) {
  // Has to come before any copy: nobody owns the clipboard on a fresh display.
  EXPECT_EQ(boost::json::serialize(get()), R"({"kind":"empty"})");

  // Characters of one, two, three and four UTF-8 bytes (`h`, `é`, `✓`, `🎉`) and a line break, so a
  // slip in any of these lengths shows.
  const std::string text = "héllo wörld ✓ 世界 🎉\nsecond line";
  write_file(home_ / "t.txt", text);
  x_.xclip_in(home_ / "t.txt");
  auto got = get();
  EXPECT_EQ(str(got["kind"]), "text");
  EXPECT_EQ(str(got["text"]), text);

  boost::json::object o;
  o["text"] = "from the daemon — ✓ ü";
  auto p = put(boost::json::serialize(o));
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.body, R"({"ok":true})");
  auto out = x_.xclip_out();
  ASSERT_TRUE(out.status.success()) << out.err;
  EXPECT_EQ(out.out, "from the daemon — ✓ ü");
  // STRING carries Latin-1 only: what it cannot hold becomes '?'.
  auto latin = x_.xclip_out("STRING");
  // One `?` for each character, not for each byte: the dash and the check mark take three bytes
  // each in UTF-8 and give one `?` each, while `ü` is U+00FC and becomes the single byte 0xFC.
  EXPECT_EQ(latin.out, "from the daemon ? ? \xfc");
  auto targets = x_.xclip_out("TARGETS");
  EXPECT_NE(targets.out.find("UTF8_STRING"), std::string::npos) << targets.out;
  // A PUT of text must not leave an image on offer beside it.
  EXPECT_EQ(targets.out.find("image/png"), std::string::npos) << targets.out;
  // An empty text is written too.
  EXPECT_EQ(put(R"({"text":""})").status, 200);
  EXPECT_EQ(x_.xclip_out().out, "");
}

TEST_F(ClipboardTest, PngBothWaysWithXclip) {
  png_tool({"make", "300", "200", (home_ / "a.png").string()});
  // Pictures are compared by the tool's `pixels` answer, not by file bytes, so a PNG encoded anew
  // with the same pixels still matches.
  const std::string want = png_tool({"pixels", (home_ / "a.png").string()});
  x_.xclip_in(home_ / "a.png", "image/png");
  auto got = get();
  // Has to stop the test here: without the image field, `as_string` below would throw.
  ASSERT_EQ(str(got["kind"]), "image") << boost::json::serialize(got);
  write_file(home_ / "got.png", unb64(std::string(got["image_png_b64"].as_string())));
  EXPECT_EQ(png_tool({"pixels", (home_ / "got.png").string()}), want);

  // Another size than the first picture, so that one left over on the clipboard cannot pass for
  // this one.
  png_tool({"make", "64", "48", (home_ / "b.png").string()});
  auto p = put_png(read_file(home_ / "b.png"));
  ASSERT_EQ(p.status, 200) << p.body;
  auto targets = x_.xclip_out("TARGETS");
  EXPECT_NE(targets.out.find("image/png"), std::string::npos) << targets.out;
  auto out = x_.xclip_out("image/png");
  ASSERT_TRUE(out.status.success()) << out.err;
  write_file(home_ / "out.png", out.out);
  EXPECT_EQ(png_tool({"pixels", (home_ / "out.png").string()}), png_tool({"pixels", (home_ / "b.png").string()}));
  // An image offers no text.
  EXPECT_EQ(str(get()["kind"]), "image");
}

TEST_F(ClipboardTest, LargeImageBothWaysWithXclip) {
  png_tool({"make", "4000", "4000", (home_ / "big.png").string(), "20"});
  const std::string png = read_file(home_ / "big.png");
  ASSERT_GT(png.size(), 4u << 20);  // large enough to go in pieces
  x_.xclip_in(home_ / "big.png", "image/png");
  auto got = get();
  ASSERT_EQ(str(got["kind"]), "image");
  write_file(home_ / "got.png", unb64(std::string(got["image_png_b64"].as_string())));
  EXPECT_EQ(png_tool({"header", (home_ / "got.png").string()}), "4000 4000 64004000");

  // The file is over 4 MiB and base64 adds a third, so this body is beyond 5.5 million characters:
  // the 4194304-byte limit on text does not apply to images.
  auto p = put_png(png);
  ASSERT_EQ(p.status, 200) << p.body;
  auto out = x_.xclip_out("image/png");
  ASSERT_TRUE(out.status.success()) << out.err;
  write_file(home_ / "out.png", out.out);
  EXPECT_EQ(png_tool({"header", (home_ / "out.png").string()}), "4000 4000 64004000");
}

TEST_F(ClipboardTest, SilentOwnerIsBusyInTime) {
  write_file(home_ / "t.txt", "held");
  // `xclip_in` returns after waiting for xclip to answer with the file's bytes, so the process
  // stopped next is the clipboard's owner. A stopped process keeps its window and the selection
  // but answers no request.
  pid_t owner = x_.xclip_in(home_ / "t.txt");
  ASSERT_EQ(::kill(owner, SIGSTOP), 0);
  auto a = curl({}, "/v1/clipboard");
  ::kill(owner, SIGCONT);
  // Busy, not the route's own time-out: the read gave up on the owner first.
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(a.body, R"({"error":"conflict","message":"the clipboard is busy; try again"})");
  // Its late answer to the read given up on lands on a window that is still
  // there: xclip exits on the error a gone window gives.
  for (int i = 0; i < 10; ++i) {
    // Watches for a second in steps of 100 ms, as the exit would come some time after SIGCONT. The
    // process is not reaped until `x_` is destroyed, so its pid cannot pass to another one
    // meanwhile.
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(exited(owner)) << "the owner exited on its late answer";
  }
  // Once it answers again, so does the clipboard.
  EXPECT_EQ(str(get()["text"]), "held");
}

// The clipboard taken back and forth between xclip and the daemon: each
// PUT holds, also when the daemon's notice that xclip took it last time is
// handled only after the daemon took it again.
TEST_F(ClipboardTest, TakenBackAndForthEachPutHolds) {
  write_file(home_ / "x.txt", "xclip's");
  // Which notice is handled first depends on timing, so one round would prove little. The round's
  // number in the daemon's text tells a stale answer from an earlier round apart.
  for (int round = 0; round < 25; ++round) {
    x_.xclip_in(home_ / "x.txt");
    std::string mine = "the daemon's, round " + std::to_string(round);
    auto put_answer = put(R"({"text":")" + mine + R"("})");
    ASSERT_EQ(put_answer.status, 200) << put_answer.body;
    auto got = get();
    ASSERT_EQ(str(got["text"]), mine) << boost::json::serialize(got);
    // Asks from outside as well: `get` shows what the daemon believes, xclip what other programs
    // on the display receive.
    ASSERT_EQ(x_.xclip_out().out, mine);
  }
}

TEST_F(ClipboardTest, RefusesBadContentWithoutTouchingTheClipboard) {
  write_file(home_ / "t.txt", "kept");
  x_.xclip_in(home_ / "t.txt");
  // 36 million pixels, against the 16 million of the 4000x4000 picture that
  // `LargeImageBothWaysWithXclip` expects to be accepted.
  png_tool({"bomb", "6000", "6000", (home_ / "bomb.png").string()});
  png_tool({"make", "4", "4", (home_ / "small.png").string()});
  // A PNG's signature and header chunk take 8 + 25 = 33 bytes, so 40 bytes keep both whole and
  // break off inside the next chunk. The refusal has to come from reading on, not from the first
  // bytes.
  std::string truncated_png = read_file(home_ / "small.png").substr(0, 40);
  struct Case {
    std::string body;
    // Empty where the decoder's own wording follows a fixed prefix; the loop then checks the
    // prefix alone.
    std::string message;
  };
  // The first case pairs a text with `b`, which is not valid base64, and still expects the "not
  // both" message: that check comes before decoding. The long text is 4194305 bytes, one over the
  // limit.
  std::vector<Case> cases = {
      {R"({"text":"a","image_png_b64":"b"})", "send either text or image_png_b64, not both"},
      {R"({})", "send text or image_png_b64"},
      {R"({"text":")" + std::string(4'194'305, 'x') + R"("})", "text is too large (max 4194304 bytes)"},
      {R"({"image_png_b64":"not base64!"})",
       "image_png_b64 is not valid base64: invalid characters, length or padding"},
      {R"({"image_png_b64":")" + b64("GIF89a not a png at all") + R"("})", ""},
      {R"({"image_png_b64":")" + b64(read_file(home_ / "bomb.png")) + R"("})", "image has too many pixels"},
      {R"({"image_png_b64":")" + b64(truncated_png) + R"("})", ""},
  };
  for (const auto& c : cases) {
    auto a = put(c.body);
    // The body is cut to 80 characters in the message, as one case is over 4 MiB long.
    EXPECT_EQ(a.status, 400) << c.body.substr(0, 80) << ": " << a.body;
    auto v = boost::json::parse(a.body).as_object();
    if (c.message.empty()) {
      EXPECT_TRUE(std::string(v["message"].as_string()).starts_with("image_png_b64 is not a valid PNG: ")) << a.body;
    } else {
      EXPECT_EQ(str(v["message"]), c.message);
    }
  }
  // xclip still answers with its text after all the refusals, so none of them put other content in
  // its place.
  EXPECT_EQ(x_.xclip_out().out, "kept");
}

TEST_F(ClipboardTest, NoDisplayIsNotAvailable) {
  // The daemon from `SetUp` has a display; it is stopped here because `start` replaces `daemon_`
  // and `port_`.
  daemon_->stop(SIGKILL);
  start(std::nullopt);
  auto a = curl({}, "/v1/clipboard");
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(a.body, R"({"error":"unsupported","message":"the clipboard is not available here"})");
  EXPECT_EQ(put(R"({"text":"x"})").status, 501);
}

TEST_F(ClipboardTest, KillSwitchRefusesPutNotGet) {
  // The switch stays engaged for the rest of the test; the next test starts a daemon of its own in
  // a cleared home.
  auto k = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", R"({"engaged":true})"},
                "/v1/kill");
  ASSERT_EQ(k.status, 200) << k.body;
  // The same body that would be written otherwise is refused with 423, while reading goes on as
  // before.
  EXPECT_EQ(put(R"({"text":"x"})").status, 423);
  EXPECT_EQ(curl({}, "/v1/clipboard").status, 200);
}

}  // namespace

namespace {

// The sync WebSocket against peers of the test's own (Python's websockets):
// echo suppression and requests, hostile clips, replacement by the same
// node's second connection, the kill switch, and the session's audit record.
class ClipSyncServerTest : public ClipboardTest {
 protected:
  // Runs one scenario of the peer script to its end and returns what it printed. The script gets
  // the sync address, the display's name, the scenario and then any PNG paths, in that order;
  // `input` is its standard input.
  j8::process::CaptureResult peer(const std::string& scenario, const std::string& input = "",
                                  const std::vector<std::string>& pngs = {}) {
    j8::process::CaptureOptions o;
    o.timeout = 120s;
    o.stdin_data = input;
    std::vector<std::string> argv{"/usr/bin/python3", std::string(J8_SOURCE_DIR) + "/tests/e2e/data/clip_sync_peer.py",
                                  "ws://127.0.0.1:" + std::to_string(port_) + "/v1/clipboard/sync", x_.name(), scenario};
    argv.insert(argv.end(), pngs.begin(), pngs.end());
    return j8::process::run_capture(argv, o);
  }
};

TEST_F(ClipSyncServerTest, PeersOfTheirOwn) {
  // The scenarios run one after another against the same daemon, so the audit file read below
  // holds the sessions of all three.
  for (const char* scenario : {"echo", "hostile", "replace"}) {
    auto r = peer(scenario);
    EXPECT_TRUE(r.status.success()) << scenario << "\n" << r.out << r.err << daemon_->drain();
    // Checked besides the exit status, so a failure the script printed counts even if it ended
    // with success.
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << scenario << "\n" << r.out;
  }
  std::string audit = read_file(daemon_->audit_path());
  // Matched as raw text, so the order and spacing of these fields in the record matter too.
  EXPECT_NE(audit.find(R"("method":"WS","endpoint":"/v1/clipboard/sync","scope":"control","decision":"session-end")"),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find(R"("result":"bye: done here")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("result":"replaced by a newer connection from the same device")"), std::string::npos);
}

// Images put through the API are held as their PNG alone; a sync peer
// still sees each change, also between two pictures of one size (the
// change is noticed on their pixels), and gets each PNG as it was put.
TEST_F(ClipSyncServerTest, ImagesPutAreWhatAPeerGets) {
  // Same width and height for both, so nothing but the content tells the second picture from the
  // first.
  png_tool({"make", "640", "480", (home_ / "p1.png").string(), "16"});
  png_tool({"make", "640", "480", (home_ / "p2.png").string(), "8"});
  auto r = peer("image", "", {(home_ / "p1.png").string(), (home_ / "p2.png").string()});
  EXPECT_TRUE(r.status.success()) << r.out << r.err;
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
  // Makes sure that the scenario got as far as its second picture; a script that ended early
  // without a `FAIL` would pass the two checks above.
  EXPECT_NE(r.out.find("ok request answered with the second"), std::string::npos) << r.out;
}

TEST_F(ClipSyncServerTest, KillSwitchClosesTheSession) {
  // Spawned rather than run through `peer`, because the test has to engage the kill switch while
  // the session is open. Standard output tells the test when to act, and closing standard input
  // tells the script that it has.
  j8::process::SpawnOptions o;
  o.argv = {"/usr/bin/python3", std::string(J8_SOURCE_DIR) + "/tests/e2e/data/clip_sync_peer.py",
            "ws://127.0.0.1:" + std::to_string(port_) + "/v1/clipboard/sync", x_.name(), "kill"};
  o.in = j8::process::Stdio::Pipe;
  o.out = j8::process::Stdio::Pipe;
  auto child = j8::process::spawn(o);
  std::string out;
  char buf[256];
  // Searches all the output so far, since one read may end in the middle of the word. End of
  // output leaves the loop too, and the check after it then fails.
  while (out.find("connected") == std::string::npos) {
    ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  ASSERT_NE(out.find("connected"), std::string::npos) << out;
  auto k = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", R"({"engaged":true})"},
                "/v1/kill");
  ASSERT_EQ(k.status, 200) << k.body;
  // Has to follow the kill request's answer: the end of its input is the script's sign that the
  // switch is engaged.
  child.close_stdin();
  // Reads to the end before `wait`: a child blocked on a full pipe would never exit.
  while (true) {
    ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  EXPECT_TRUE(child.wait().success()) << out;
  EXPECT_NE(out.find("ok kill switch closes"), std::string::npos) << out;
  EXPECT_NE(out.find("ok refused while engaged"), std::string::npos) << out;
}

}  // namespace
