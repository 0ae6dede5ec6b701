// Screen recordings and the captures API of the real daemon on a display of
// the test's own: real ffmpeg (x11grab) checked by ffprobe, the kill switch
// mid-recording, fake recorders that hang, fail or lack libx264, the three
// capture headers, the trim at 500 captures and at 2 GiB, and metadata that
// names a file the store never made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/e2e/clipboard_display.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// One HTTP response as curl saw it. The fields start out empty, with status 0, and curl() fills
// them together, so a test can check the code first and print the body when the check fails.
struct Answer {
  int status = 0;
  std::string body;
  std::string headers;
  // Gives an empty object when the body is not JSON or is some other JSON type, such as the array
  // /v1/captures returns. Looking up a key then finds nothing, and a test fails at its own
  // expectation instead of on an exception here.
  boost::json::object json() const {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    return !ec && v.is_object() ? v.as_object() : boost::json::object();
  }
};

// Takes the pointer that if_contains returns, which is null for a missing key. A missing key, a
// value of another type and an empty string all read as "", so a comparison with "" cannot tell
// them apart.
std::string str(const boost::json::value* v) { return v && v->is_string() ? std::string(v->as_string()) : ""; }

using j8::e2e::read_file;

// Gives each test a display and an empty home of its own. SetUp leaves the daemon unstarted, so a
// test can first lay out monitors or craft captures and then call start().
class CapturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ready()) << "Xvfb did not start";
    // The pid keeps test processes running side by side apart. Tests within one process share the
    // path, so whatever an earlier one left is removed first.
    home_ = stdfs::path(::testing::TempDir()) / ("captures_e2e_" + std::to_string(::getpid()));
    stdfs::remove_all(home_);
    stdfs::create_directories(home_ / "bin");
    stdfs::permissions(home_, stdfs::perms(0755));
    j8::e2e::write_script(home_ / "bin", "pkcheck", "exit 0");
  }
  void TearDown() override {
    // The daemon has to be gone before its home is deleted, or it could still write files there
    // during the removal.
    if (daemon_) daemon_->stop(SIGKILL);
    stdfs::remove_all(home_);
  }

  // `fake_dir`, when given, comes first on the daemon's PATH; `grace_s`
  // shortens the time a recorder has past its length.
  void start(const std::string& fake_dir = "", const std::string& grace_s = "") {
    // A second start() in one test replaces the daemon but keeps the home, so captures and scripts
    // stay in place. The new daemon gets a fresh port and only the environment set below.
    if (daemon_) daemon_->stop(SIGKILL);
    port_ = j8::e2e::free_port();
    daemon_ = std::make_unique<j8::e2e::Daemon>(home_, std::to_string(port_));
    if (!grace_s.empty()) daemon_->env["J8_TEST_RECORDER_GRACE_S"] = grace_s;
    daemon_->env["HOME"] = home_.string();
    daemon_->env["DISPLAY"] = x_.name();
    // With a fake folder F and home H this gives F:H/bin:/usr/bin:/bin. Without one the colon is
    // left out too, since an empty PATH entry means the current directory.
    daemon_->env["PATH"] = (fake_dir.empty() ? "" : fake_dir + ":") + (home_ / "bin").string() + ":/usr/bin:/bin";
    daemon_->start();
    // A failed ASSERT returns from start() only, not from the test that called it; the test then
    // goes on and fails at its first request.
    ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
    auto p = post("/v1/policy", R"({"default":{"observe":"allow","control":"allow"}})", "PUT");
    ASSERT_EQ(p.status, 200) << p.body;
  }

  stdfs::path captures() const { return home_ / "J8" / "captures"; }

  // Runs one request to the end. The -w option prints a newline and the status after the body,
  // which curl_answer splits apart again. The process limit of 150 s lies above curl's own 120 s,
  // so curl gives up first and still reports.
  Answer curl(std::vector<std::string> args, const std::string& path) {
    // Each call writes to a header file of its own, so a request that got no response cannot pick
    // up the headers of the one before.
    stdfs::path hdr = home_ / ("headers" + std::to_string(++calls_) + ".txt");
    std::vector<std::string> argv{"curl", "-s", "-m", "120", "-D", hdr.string(), "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    auto c = j8::e2e::curl_answer(j8::e2e::run(argv, 150s).out);
    return {c.status, c.body, read_file(hdr)};
  }
  Answer post(const std::string& path, const std::string& body, const std::string& method = "POST") {
    return curl({"-X", method, "-H", "Content-Type: application/json", "--data-binary", body}, path);
  }
  // Blocks until the daemon answers, which for a successful recording is after its full length. A
  // test that must act during a recording needs a curl process of its own instead.
  Answer record(unsigned seconds) { return post("/v1/record", R"({"seconds":)" + std::to_string(seconds) + "}"); }

  // Counts everything that is not metadata, so a recording still being written shows up as well.
  // Before the captures folder exists the error code takes the failure and the list is empty.
  std::vector<std::string> media_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(captures(), ec)) {
      if (e.path().extension() != ".json") out.push_back(e.path().filename().string());
    }
    return out;
  }

  // A metadata file (and its media, unless `file` is empty) made by hand.
  void craft(const std::string& id, const std::string& file, std::uint64_t bytes, const std::string& kind = "screenshot") {
    // Tests craft captures before the daemon has ever run, so the folder may not exist yet.
    stdfs::create_directories(captures());
    boost::json::object m{{"id", id},       {"kind", kind},     {"created_at", "2020-01-01T00:00:00.000Z"},
                          {"mime", "image/png"}, {"bytes", bytes}, {"width", nullptr}, {"height", nullptr},
                          {"display", nullptr}, {"window", nullptr}, {"seconds", nullptr}, {"caller", "hand"},
                          {"note", nullptr},    {"file", file}};
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the next step. `bytes` is only what the metadata claims; the media written below is
    // four bytes long whatever it says.
    std::ofstream(captures() / (id + ".json")) << boost::json::serialize(m);
    // Names such as "", "." and ".." get no media: they are no file names, and the length test
    // drops them. A name with a slash is dropped too, so nothing is written outside the captures
    // folder.
    if (file.size() > 4 && file.find('/') == std::string::npos) std::ofstream(captures() / file) << "png!";
  }

  // Declared before daemon_, so it is destroyed after it: the display outlives the daemon that
  // uses it.
  j8::e2e::XDisplay x_;
  stdfs::path home_;
  std::uint16_t port_ = 0;
  int calls_ = 0;
  std::unique_ptr<j8::e2e::Daemon> daemon_;
};

TEST_F(CapturesTest, RecordingIsAVideoServedWithItsHeaders) {
  start();
  Answer r = record(2);
  ASSERT_EQ(r.status, 200) << r.body;
  auto meta = r.json();
  std::string id = str(meta.if_contains("id"));
  EXPECT_EQ(str(meta.if_contains("kind")), "recording");
  EXPECT_EQ(str(meta.if_contains("mime")), "video/mp4");
  EXPECT_EQ(meta["seconds"], 2);
  // The stored metadata has a "file" key, as craft() writes it, but the answer must not pass that
  // name on.
  EXPECT_FALSE(meta.contains("file"));
  EXPECT_TRUE(str(meta.if_contains("note")).starts_with("recorded in ")) << r.body;
  struct stat st {};
  ASSERT_EQ(::stat((captures() / (id + ".mp4")).c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Answer list = curl({}, "/v1/captures");
  ASSERT_EQ(list.status, 200);
  auto arr = boost::json::parse(list.body).as_array();
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(str(arr[0].as_object().if_contains("id")), id);

  // With one capture in the store, "latest" and the id must lead to the same video, so both go
  // through the same checks.
  for (const std::string& path : {std::string("/v1/captures/latest"), "/v1/captures/" + id}) {
    // The -o option puts the video into a file for ffprobe, and only the status from -w is left on
    // curl's output.
    Answer f = curl({"-o", (home_ / "got.mp4").string()}, path);
    ASSERT_EQ(f.status, 200) << path;
    EXPECT_NE(f.headers.find("content-type: video/mp4"), std::string::npos) << f.headers;
    EXPECT_NE(f.headers.find("cache-control: no-store"), std::string::npos) << f.headers;
    EXPECT_NE(f.headers.find("x-j8-capture-id: " + id), std::string::npos) << f.headers;
    EXPECT_NE(f.headers.find("x-j8-capture-kind: recording"), std::string::npos) << f.headers;
    EXPECT_NE(f.headers.find("x-j8-created: " + str(meta.if_contains("created_at"))), std::string::npos);
    auto probe = j8::e2e::run({"ffprobe", "-v", "error", "-show_entries",
                               "stream=codec_name,pix_fmt,width,height:format=duration", "-of", "json",
                               (home_ / "got.mp4").string()});
    ASSERT_TRUE(probe.status.success()) << probe.err;
    auto p = boost::json::parse(probe.out).as_object();
    auto s = p["streams"].as_array()[0].as_object();
    EXPECT_EQ(str(s.if_contains("codec_name")), "h264");
    EXPECT_EQ(str(s.if_contains("pix_fmt")), "yuv420p");
    // yuv420p stores colour at half the width and height, so H.264 in this format needs even
    // sizes.
    EXPECT_EQ(s["width"].as_int64() % 2, 0);
    EXPECT_EQ(s["height"].as_int64() % 2, 0);
    double duration = std::stod(str(p["format"].as_object().if_contains("duration")));
    EXPECT_NEAR(duration, 2.0, 0.5);
  }
  // The only capture is a recording, so the filter leaves nothing to serve.
  EXPECT_EQ(curl({}, "/v1/captures/latest?kind=screenshot").status, 404);

  // `j8 captures` prints the daemon's list as it is, pretty.
  auto j8 = [&](std::vector<std::string> args) {
    // Home, runtime folder and port all point the command at this test's daemon rather than one
    // the user may be running.
    std::vector<std::string> argv{"env", "HOME=" + home_.string(), "XDG_CONFIG_HOME=" + home_.string(),
                                  "XDG_RUNTIME_DIR=" + (home_ / "run").string(), "J8_DAEMON_PORT=" + std::to_string(port_),
                                  "PATH=/usr/bin:/bin", J8_PROGRAM, "captures"};
    argv.insert(argv.end(), args.begin(), args.end());
    return j8::e2e::run(argv, 60s);
  };
  auto listed = j8({});
  EXPECT_TRUE(listed.status.success()) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("[\n  {\n    \"id\": \"" + id + "\",\n")) << listed.out;
  EXPECT_TRUE(listed.out.ends_with("}\n]\n")) << listed.out;
  auto refused = j8({"--limit", "0"});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_NE(refused.err.find("limit must be 1..=200"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
}

// Two RandR monitors side by side, the root painted red on the left and
// blue on the right: a recording of the right display by the id that
// /v1/displays gives is that display alone, at its size.
TEST_F(CapturesTest, RecordingOfOneDisplayIsThatDisplay) {
  // The geometry is width/mm x height/mm + x + y, so the right monitor covers columns 640 to 1279.
  // Only the left one takes the output "screen"; "none" makes a monitor without an output.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"xrandr", "--setmonitor", "left", "640/169x720/190+0+0", "screen"},
           {"xrandr", "--setmonitor", "right", "640/169x720/190+640+0", "none"},
           {"convert", "-size", "640x720", "xc:red", "-size", "640x720", "xc:blue", "+append",
            (home_ / "root.png").string()}}) {
    auto r = x_.run(argv);
    ASSERT_TRUE(r.status.success()) << argv[0] << ": " << r.err;
  }
  // display sets the root's background and ends (with status 1 when it
  // has no window to show).
  x_.run({"display", "-window", "root", (home_ / "root.png").string()});
  start();
  Answer displays = curl({}, "/v1/displays");
  ASSERT_EQ(displays.status, 200) << displays.body;
  std::optional<std::int64_t> right;
  // Kept in a variable because the loop below walks an array inside it; a temporary could be
  // destroyed before the first pass.
  boost::json::value listed = boost::json::parse(displays.body);
  for (const auto& d : listed.as_array()) {
    // The id is the daemon's choice, so the monitor is recognised by the x offset given to xrandr.
    if (d.as_object().at("x").to_number<std::int64_t>() == 640) right = d.as_object().at("id").to_number<std::int64_t>();
  }
  ASSERT_TRUE(right) << displays.body;
  Answer r = post("/v1/record", R"({"seconds":2,"display":)" + std::to_string(*right) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto meta = r.json();
  EXPECT_EQ(meta["display"], *right);
  EXPECT_EQ(meta["width"], 640);
  EXPECT_EQ(meta["height"], 720);
  stdfs::path video = captures() / (str(meta.if_contains("id")) + ".mp4");
  auto probe = j8::e2e::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,pix_fmt,width,height",
                             "-of", "json", video.string()});
  ASSERT_TRUE(probe.status.success()) << probe.err;
  auto s = boost::json::parse(probe.out).as_object()["streams"].as_array()[0].as_object();
  EXPECT_EQ(str(s.if_contains("codec_name")), "h264");
  EXPECT_EQ(str(s.if_contains("pix_fmt")), "yuv420p");
  EXPECT_EQ(s["width"], 640);
  EXPECT_EQ(s["height"], 720);
  // The first frame's middle pixel, decoded by ffmpeg: blue.
  auto frame = j8::e2e::run({"ffmpeg", "-loglevel", "error", "-i", video.string(), "-frames:v", "1", "-f", "rawvideo",
                             "-pix_fmt", "rgb24", (home_ / "frame.rgb").string()});
  ASSERT_TRUE(frame.status.success()) << frame.err;
  std::string rgb = read_file(home_ / "frame.rgb");
  // Exactly one frame of three bytes a pixel, 1382400 bytes, which also keeps the index below in
  // range.
  ASSERT_EQ(rgb.size(), std::size_t(640) * 720 * 3);
  // Row 360, column 320: (360 * 640 + 320) * 3 = 692160, the red byte of the middle pixel, with
  // green and blue after it.
  std::size_t at = (std::size_t(360) * 640 + 320) * 3;
  // The limits are loose because lossy coding and the colour conversion shift pure blue a little.
  // The cast matters where char is signed: 255 would read as -1.
  EXPECT_LT(std::uint8_t(rgb[at]), 40);
  EXPECT_LT(std::uint8_t(rgb[at + 1]), 40);
  EXPECT_GT(std::uint8_t(rgb[at + 2]), 200);
}

TEST_F(CapturesTest, RefusedRequests) {
  start();
  struct Case {
    std::string path, body;
    int status;
    std::string message;  // the start of it
  };
  // The numbers lie just outside their ranges: 0 and 121 seconds, limits 0 and 201. The limit of
  // 201 comes with a bad kind as well, and the answer must be about the limit.
  std::vector<Case> cases = {
      {"/v1/record", R"({"seconds":0})", 400, "seconds must be 1..=120"},
      {"/v1/record", R"({"seconds":121})", 400, "seconds must be 1..=120"},
      {"/v1/record", R"({})", 400, "invalid JSON body: "},
      {"/v1/record", R"({"seconds":1,"display":7})", 400, "no display with id 7 (see `displays` in /v1/info)"},
      {"/v1/captures?limit=0", "", 400, "limit must be 1..=200"},
      {"/v1/captures?limit=201&kind=video", "", 400, "limit must be 1..=200"},
      {"/v1/captures?limit=x", "", 400, "invalid query string: "},
      {"/v1/captures?kind=Screenshot", "", 400, "kind must be screenshot or recording"},
      {"/v1/captures/latest", "", 404, "no captures yet; POST /v1/captures first"},
      {"/v1/captures/nothing-here", "", 404, "no capture nothing-here"},
      {"/v1/captures/a.b", "", 404, "no capture a.b"},
  };
  for (const auto& c : cases) {
    // An empty body marks a GET; the other cases are posted.
    Answer a = c.body.empty() ? curl({}, c.path) : post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << ": " << a.body;
    EXPECT_TRUE(str(a.json().if_contains("message")).starts_with(c.message)) << c.path << ": " << a.body;
  }
  // The top limit of 200 is accepted, an unknown parameter is ignored, and an empty store lists as
  // an empty array.
  EXPECT_EQ(curl({}, "/v1/captures?limit=200&other=1").body, "[]");
  EXPECT_TRUE(media_files().empty());
}

// Metadata naming a file the store never gives a capture is not served,
// whatever it points at; a media file deleted by hand reads as missing.
TEST_F(CapturesTest, OnlyTheStoresOwnMediaNamesAreServed) {
  // The first three name no media at all, 0004 names the file of 0005, 0005 is in order, and 0006
  // has the right name but loses its file below.
  craft("20200101T000000000-0001", "..", 4);
  craft("20200101T000000000-0002", "", 4);
  craft("20200101T000000000-0003", ".", 4);
  craft("20200101T000000000-0004", "20200101T000000000-0005.png", 4);
  craft("20200101T000000000-0005", "20200101T000000000-0005.png", 4);
  craft("20200101T000000000-0006", "20200101T000000000-0006.png", 4);
  stdfs::remove(captures() / "20200101T000000000-0006.png");
  start();
  for (const char* id : {"0001", "0002", "0003", "0004"}) {
    std::string full = std::string("20200101T000000000-") + id;
    Answer a = curl({}, "/v1/captures/" + full);
    EXPECT_EQ(a.status, 404) << id << ": " << a.body;
    EXPECT_EQ(str(a.json().if_contains("message")), "no capture " + full);
  }
  Answer ok = curl({}, "/v1/captures/20200101T000000000-0005");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "png!");
  // The record of 0006 is acceptable and only its file is missing, so the message starts with
  // "capture file: " and not with "no capture".
  Answer gone = curl({}, "/v1/captures/20200101T000000000-0006");
  EXPECT_EQ(gone.status, 404);
  EXPECT_TRUE(str(gone.json().if_contains("message")).starts_with("capture file: ")) << gone.body;
  auto list = boost::json::parse(curl({}, "/v1/captures").body).as_array();
  for (const auto& m : list) EXPECT_NE(str(m.as_object().if_contains("id")), "20200101T000000000-0002");
}

// The latest capture is the newest one whose media can be served: a record
// naming "..", ".", another capture's file, a link or a file that is gone
// is passed over for the one before it.
TEST_F(CapturesTest, LatestPassesOverBadRecords) {
  // craft() gives both the same created_at, so only the id, with 0002 after 0001, makes the bad
  // record the newer one.
  const std::string good = "20200101T000000000-0001", bad = "20200101T000000000-0002";
  craft(good, good + ".png", 4);
  // Started once, before the loop: the records change under a running daemon, and each request
  // must reflect what is on disk by then.
  start();
  struct Case {
    std::string name;
    std::string file;                   // what the newer record names
    std::function<void()> media = [] {};  // then done to its own media name
  };
  const stdfs::path own = captures() / (bad + ".png");
  for (const auto& c : std::vector<Case>{
           {"the parent folder", ".."},
           {"the folder", "."},
           {"another capture's file", good + ".png"},
           {"a link", bad + ".png",
            [&] {
              // craft() has just written a regular file here, and create_symlink fails on an
              // existing path. The link leads to the good capture's media, so following it would
              // give the same "png!"; only the id header would show the mistake.
              stdfs::remove(own);
              stdfs::create_symlink(good + ".png", own);
            }},
           {"a file that is gone", bad + ".png", [&] { stdfs::remove(own); }},
       }) {
    craft(bad, c.file, 4);
    c.media();
    for (const std::string query : {"", "?kind=screenshot"}) {
      Answer a = curl({}, "/v1/captures/latest" + query);
      EXPECT_EQ(a.status, 200) << c.name << query << ": " << a.body;
      EXPECT_EQ(a.body, "png!") << c.name;
      std::string headers = a.headers, want = "x-j8-capture-id: " + good;
      // Header names are case-insensitive, so both sides are lowered before the search. The wanted
      // text needs it too, since the id holds a "T".
      for (std::string* t : {&headers, &want}) {
        for (auto& ch : *t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      EXPECT_NE(headers.find(want), std::string::npos) << c.name << "\n" << a.headers;
    }
    // Clears the bad record for the next case. Its media may already be gone, and for the link
    // only the link is removed, not the good file.
    stdfs::remove(captures() / (bad + ".json"));
    std::error_code ec;
    stdfs::remove(own, ec);
  }
}

TEST_F(CapturesTest, TrimKeepsFiveHundredAndTwoGibibytes) {
  // 500 old captures, the oldest of them claiming nearly 2 GiB.
  for (int i = 0; i < 500; ++i) {
    char id[32];
    // The index fills the milliseconds, so the ids sort by i: 20200101T000000000-0000 is the
    // oldest and 20200101T000000499-0000 the newest.
    std::snprintf(id, sizeof id, "20200101T000000%03d-0000", i);
    // The second oldest carries the big claim. Once the oldest is dropped for the count, the
    // claims still add up to 2147483638 + 498 = 2147484136, which is 488 over 2 GiB before the new
    // recording is added.
    craft(id, std::string(id) + ".png", i == 1 ? 2147483648ull - 10 : 1);
  }
  // A recording cut off before its metadata was written goes at start-up.
  std::ofstream(captures() / "20190101T000000000-dead.mp4") << "cut off";
  start();
  EXPECT_FALSE(stdfs::exists(captures() / "20190101T000000000-dead.mp4"));
  ASSERT_EQ(record(1).status, 200);
  std::size_t metas = 0;
  for (const auto& e : stdfs::directory_iterator(captures())) metas += e.path().extension() == ".json";
  // The 501st went, and then the one whose bytes took the total over 2 GiB.
  EXPECT_EQ(metas, 499u);
  // Trimming takes metadata and media together, oldest first, and stops once both limits hold:
  // 0002 stays, and 498 crafted captures plus the recording make 499.
  EXPECT_FALSE(stdfs::exists(captures() / "20200101T000000000-0000.json"));
  EXPECT_FALSE(stdfs::exists(captures() / "20200101T000000000-0000.png"));
  EXPECT_FALSE(stdfs::exists(captures() / "20200101T000000001-0000.json"));
  EXPECT_TRUE(stdfs::exists(captures() / "20200101T000000002-0000.json"));
}

TEST_F(CapturesTest, KillSwitchMidRecordingLeavesNoFile) {
  start();
  j8::process::SpawnOptions o;
  // A separate process, because curl() would block until the recording ends. The body goes to
  // rec.txt while the status goes to the pipe, so the file can be compared whole.
  o.argv = {"curl", "-s", "-m", "120", "-o", (home_ / "rec.txt").string(), "-w", "%{http_code}", "-X", "POST",
            "-H", "Content-Type: application/json", "--data-binary", R"({"seconds":60})",
            "http://127.0.0.1:" + std::to_string(port_) + "/v1/record"};
  o.out = j8::process::Stdio::Pipe;
  auto child = j8::process::spawn(o);
  // Polls for up to 10 s (200 times 50 ms) until the media file appears, so that the kill switch
  // hits a recording that is really running.
  for (int i = 0; i < 200 && media_files().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(media_files().empty()) << "the recording did not start";
  // One at a time.
  Answer second = record(1);
  EXPECT_EQ(second.status, 429) << second.body;
  EXPECT_EQ(str(second.json().if_contains("message")), "a recording is already running on this machine");
  ASSERT_EQ(post("/v1/kill", R"({"engaged":true})").status, 200);
  // curl exits once it has its answer, long before the 60 s are over, and only then is rec.txt
  // complete.
  child.wait();
  EXPECT_EQ(read_file(home_ / "rec.txt"),
            R"({"error":"locked","message":"the kill switch was engaged; the recording was stopped"})");
  EXPECT_TRUE(media_files().empty());
  // Releasing the switch must be enough to record again, which also shows that the stopped
  // recording no longer counts as running.
  ASSERT_EQ(post("/v1/kill", R"({"engaged":false})").status, 200);
  EXPECT_EQ(record(1).status, 200);
}

// Recorders of the test's own on PATH: one that writes and then hangs, one
// that fails loudly, one that writes nothing, one without libx264.
TEST_F(CapturesTest, FailingRecordersLeaveNoFile) {
  stdfs::path fake = home_ / "fake";
  // Swaps the script under a running daemon. The folder is set to 0755 each time, because a
  // recorder in a folder others can write to is not run.
  auto use = [&](const std::string& script) {
    stdfs::remove_all(fake);
    j8::e2e::write_script(fake, "ffmpeg", script);
    stdfs::permissions(fake, stdfs::perms(0755));
  };
  // The loop leaves the last argument, the output path, in `out`. With exec the sleep replaces the
  // shell, so ending the recorder's process ends the sleep itself.
  use(R"(for a; do out="$a"; done; echo partial > "$out"; exec sleep 1000)");
  // A daemon of its own that gives the hung recorder 2 s past its length.
  start(fake.string(), "2");
  Answer hung = record(1);
  EXPECT_EQ(hung.status, 500);
  EXPECT_EQ(str(hung.json().if_contains("message")), "the recorder did not finish in time");
  EXPECT_TRUE(media_files().empty());

  // Without the grace value the new daemon runs on its default; the fake folder stays first on
  // PATH.
  start(fake.string());
  // printf repeats its format for each argument and prints each at zero width, giving 1000 times
  // "x". The message keeps 300 of them and adds "...".
  use(R"(printf 'x%.0s' $(seq 1 1000) >&2; exit 1)");
  Answer loud = record(1);
  EXPECT_EQ(loud.status, 500);
  EXPECT_EQ(str(loud.json().if_contains("message")), "the recorder failed: " + std::string(300, 'x') + "...");

  // Exit status 0 with an empty file still counts as a failure. Nothing came on stderr, so the
  // message ends after its colon.
  use(R"(for a; do out="$a"; done; : > "$out"; exit 0)");
  Answer empty = record(1);
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(str(empty.json().if_contains("message")), "the recorder failed: ");
  EXPECT_TRUE(media_files().empty());

  // Fails whenever libx264 is among the arguments and otherwise writes a file. A status of 200
  // therefore needs a second run with another encoder.
  use(R"(case "$*" in *libx264*) echo "Unknown encoder 'libx264'" >&2; exit 1;; esac
for a; do out="$a"; done; echo mpeg4 > "$out")");
  Answer retried = record(1);
  ASSERT_EQ(retried.status, 200) << retried.body;
  std::string id = str(retried.json().if_contains("id"));
  EXPECT_EQ(read_file(captures() / (id + ".mp4")), "mpeg4\n");
  // The one file is that of the second run: neither the failed first try nor the recorders before
  // it left anything.
  EXPECT_EQ(media_files().size(), 1u);

  // A recorder in a folder others may write to is never the one run: the
  // real ffmpeg records instead.
  use("exit 1");
  // Has to follow use(), which sets the folder back to 0755. The script there exits with 1, so a
  // status of 200 shows that the ffmpeg further along PATH did the recording.
  stdfs::permissions(fake, stdfs::perms(0777));
  Answer real = record(1);
  EXPECT_EQ(real.status, 200) << real.body;
}

}  // namespace
