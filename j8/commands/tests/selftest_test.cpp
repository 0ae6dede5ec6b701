#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cmath>
#include <numbers>
#include <filesystem>

#include "base/error/error.hpp"
#include "base/json/reader.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/commands/selftest_report.hpp"
#include "j8/commands/selftest_run.hpp"

namespace {

namespace st = j8::commands::selftest;
namespace stdfs = std::filesystem;
namespace bj = boost::json;
using st::CheckStatus;

st::SelftestCheck check(std::string id, CheckStatus s, std::string detail, std::uint64_t ms = 5,
                        std::optional<std::string> fix = std::nullopt) {
  return st::SelftestCheck{id, id, s, std::move(detail), ms, std::move(fix), nullptr};
}

st::SelftestReport report(std::vector<st::SelftestCheck> checks) {
  return st::SelftestReport{{"peer", "linux", "0.1.10-beta"}, {"here", "linux", "0.1.10-beta"}, "quick",
                            "2026-01-01T00:00:00Z", std::move(checks), 1250};
}

TEST(SelftestReport, Durations) {
  struct Case {
    std::uint64_t ms;
    const char* text;
  } cases[] = {{0, "0 ms"}, {999, "999 ms"}, {1000, "1.0 s"}, {1050, "1.1 s"}, {1250, "1.2 s"}, {61234, "61.2 s"}};
  for (const auto& c : cases) EXPECT_EQ(st::format_check_duration(c.ms), c.text) << c.ms;
}

TEST(SelftestReport, EmptyRunAndColumns) {
  auto r = report({});
  EXPECT_EQ(st::print_selftest_report(r),
            "J8 selftest: here -> peer (linux, j8 0.1.10-beta), profile quick\n\n"
            "  RESULT   CHECK      TIME  DETAIL\n\n"
            "0 pass, 0 warn, 0 fail, 0 blocked, 0 skipped in 1.2 s -> OK\n");
  auto j = st::selftest_report_json(r);
  EXPECT_EQ(j.at("schema"), 1);
  EXPECT_EQ(j.at("ok"), true);
  EXPECT_EQ(j.at("exit_code"), 0);
  EXPECT_TRUE(j.at("checks").as_array().empty());

  r.checks = {check("screenshot", CheckStatus::pass, "a  b\nc", 999),
              check("run", CheckStatus::fail, "", 1000, "a\r\nb\n")};
  EXPECT_EQ(st::print_selftest_report(r),
            "J8 selftest: here -> peer (linux, j8 0.1.10-beta), profile quick\n\n"
            "  RESULT   CHECK           TIME  DETAIL\n"
            "  PASS     screenshot    999 ms  a b c\n"
            "  FAIL     run            1.0 s  \n"
            "                                 fix: a\n"
            "                                      b\n\n"
            "1 pass, 0 warn, 1 fail, 0 blocked, 0 skipped in 1.2 s -> FAILED (1 failing)\n");
  EXPECT_EQ(st::progress_line(r.checks[0]), "PASS     screenshot  a b c");
}

TEST(SelftestReport, VerdictsAndJson) {
  struct Case {
    std::vector<st::SelftestCheck> checks;
    const char* verdict;
    bool ok;
  } cases[] = {
      {{check("a", CheckStatus::blocked, ""), check("b", CheckStatus::blocked, ""), check("c", CheckStatus::warn, "")},
       "OK, 2 check(s) blocked until a person allows them", true},
      {{check("a", CheckStatus::warn, ""), check("b", CheckStatus::skip, "")}, "OK, with 1 warning(s)", true},
      {{check("a", CheckStatus::skip, "")}, "OK", true},
      {{check("a", CheckStatus::fail, ""), check("b", CheckStatus::blocked, "")}, "FAILED (1 failing)", false},
  };
  for (const auto& c : cases) {
    auto r = report(c.checks);
    EXPECT_EQ(st::report_verdict(r.checks), c.verdict);
    auto j = st::selftest_report_json(r);
    EXPECT_EQ(j.at("ok").as_bool(), c.ok);
    EXPECT_EQ(j.at("exit_code"), c.ok ? 0 : 1);
  }
  // A pass check keeps its fix in the JSON but prints no fix line.
  auto r = report({check("info", CheckStatus::pass, "x  y", 3, "do this"), check("doctor", CheckStatus::warn, "w", 1, "")});
  auto text = st::print_selftest_report(r);
  EXPECT_EQ(text.find("fix:"), std::string::npos);
  auto j = st::selftest_report_json(r);
  EXPECT_EQ(j.at("checks").at(0).at("fix"), "do this");
  EXPECT_EQ(j.at("checks").at(0).at("detail"), "x  y");
  EXPECT_FALSE(j.at("checks").at(0).as_object().contains("data"));
}

TEST(SelftestReport, Redaction) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/home/someuser/x", "/home/~/x"},
      {"C:\\Users\\OtherUser\\AppData", "C:\\Users\\~\\AppData"},
      {"C:\\USERS\\OtherUser", "C:\\USERS\\OtherUser"},
      {"/Users/:x", "/Users/:x"},
      {"/Users/", "/Users/"},
      {"/home/a.b@c.d\nnext", "/home/~\nnext"},
      {"at 100.64.0.7:7313", "at <ip>:7313"},
      {"v1.2.3.4 and 1.2.3.4.5 and 1.2.3.256 and 1..2.3", "v1.2.3.4 and 1.2.3.4.5 and 1.2.3.256 and 1..2.3"},
      {"ip 10.0.0.1.", "ip <ip>."},
      {"mail bob.smith+x@example.com.", "mail <email>."},
      {"user@localhost", "user@localhost"},
      {"@example.com", "@example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(st::redact(c.in), c.out) << c.in;
}

// A peer whose answers are full of its home folder, host names, addresses
// and e-mail addresses: the shareable summary keeps none of them.
TEST(SelftestReport, SummaryHidesWhatIdentifiesThePeople) {
  auto r = report({check("doctor", CheckStatus::warn,
                         "Desk-B.example: /home/alice/.j8 and C:\\Users\\Alice\\x for alice@example.org at "
                         "100.64.1.2:7313 seen by here"),
                   check("files", CheckStatus::fail, "peer said /Users/bob/x; peer-2 stays"),
                   check("run", CheckStatus::blocked, "a person on peer (bob.b@mail.peer.net) denied")});
  r.peer.name = "desk-b";
  r.local.name = "here";
  r.checks[0].detail.replace(0, 6, "Desk-B");
  auto s = st::redact_home_paths(r);
  for (const char* gone : {"alice", "Alice", "bob", "100.64", "example.org", "desk-b", "Desk-B", " here"}) {
    EXPECT_EQ(s.find(gone), std::string::npos) << gone << "\n" << s;
  }
  EXPECT_EQ(s.substr(0, s.find('\n')),
            "J8 selftest <this machine> -> <peer> (linux, j8 0.1.10-beta) [quick]: 0 pass, 1 warn, 1 fail, 1 blocked, "
            "0 skipped in 1.2 s -> FAILED (1 failing)");
  EXPECT_NE(s.find("<peer>.example: /home/~/.j8 and C:\\Users\\~\\x for <email> at <ip>:7313 seen by <this machine>"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("peer-2 stays"), std::string::npos) << s;
}

TEST(SelftestPlan, IncludeNames) {
  struct Case {
    std::vector<std::string> include;
    bool full;
    std::vector<std::string> plan;
  } cases[] = {
      {{"RUN, Screen"}, false, {"info", "doctor", "files", "screenshot", "run"}},
      {{"kill"}, false, {"info", "doctor", "files", "screenshot", "kill", "run"}},
      {{"clip"}, false, {"info", "doctor", "files", "screenshot", "clip", "run"}},
      {{","}, false, {"info", "doctor", "files", "screenshot", "run"}},
      {{"  "}, false, {"info", "doctor", "files", "screenshot", "run"}},
      {{}, true, {"info", "doctor", "files", "screenshot", "clip", "voice", "stream", "kill", "run"}},
  };
  for (const auto& c : cases) EXPECT_EQ(st::plan_checks(c.include, c.full), c.plan);
  try {
    st::plan_checks({"files, Kil"}, false);
    FAIL();
  } catch (const j8::Error& e) {
    EXPECT_STREQ(e.what(),
                 "unknown check \" Kil\"; the checks are: info, doctor, files, screenshot, clip, voice, stream, kill, run");
  }
}

TEST(SelftestPlan, Forecast) {
  auto policy = bj::parse(R"({"callers":{"Desk-A":{"files_write":"allow"}},"default":{"files":"deny","control":"ask"}})");
  auto f = st::forecast_approvals(policy, "desk-a", {"files", "clip", "voice", "run"}, "linux");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].scope, "files_write");
  EXPECT_EQ(f[0].mode, "deny");
  EXPECT_EQ(f[1].scope, "control");
  EXPECT_EQ(f[1].count, 4u);
  EXPECT_EQ(f[1].checks, (std::vector<std::string>{"clip", "voice"}));
  EXPECT_EQ(f[2].scope, "run");
  EXPECT_EQ(f[2].mode, "ask");
  EXPECT_EQ(f[2].checks, (std::vector<std::string>{"voice", "run"}));
}

TEST(SelftestPlan, RefusalHints) {
  struct Case {
    std::string code;
    unsigned status;
    CheckStatus want;
    const char* detail;
  } cases[] = {
      {"locked", 423, CheckStatus::blocked, "run: the kill switch is engaged on p"},
      {"approval_denied", 403, CheckStatus::blocked, "run: a person on p denied the request"},
      {"approval_timeout", 408, CheckStatus::blocked, "run: nobody on p approved in time"},
      {"forbidden", 403, CheckStatus::blocked, "run: p's access policy refuses this (m)"},
      {"not_found", 501, CheckStatus::skip, "run: not supported on p (m)"},
      {"not_found", 404, CheckStatus::fail, "run: m (HTTP 404)"},
  };
  for (const auto& c : cases) {
    j8::client::ApiFailure f("u", c.code, "m", std::nullopt, c.status);
    auto o = st::selftest_approval_hint(f, "p", "run");
    EXPECT_EQ(o.status, c.want) << c.code;
    EXPECT_EQ(o.detail, c.detail);
  }
  auto o = st::selftest_approval_hint(j8::Error("boom"), "p", "upload");
  EXPECT_EQ(o.status, CheckStatus::fail);
  EXPECT_EQ(o.detail, "upload: boom");
}

TEST(SelftestPayload, Deterministic) {
  auto payload = [](std::size_t n, std::string_view seed) {
    std::string out(n, '\0');
    st::SelftestPayload(seed).fill(out);
    return out;
  };
  auto a = payload(16, "ab12cd34");
  EXPECT_EQ(a, payload(16, "ab12cd34"));
  EXPECT_EQ(payload(13, "ab12cd34"), a.substr(0, 13));
  EXPECT_NE(payload(16, "ab12cd35"), a);
  EXPECT_TRUE(payload(0, "x").empty());
  // An empty seed starts from the constant itself: the first word of xorshift64*.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  std::uint64_t v = x * 0x2545f4914f6cdd1dULL;
  auto e = payload(8, "");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<unsigned char>(e[i]), (v >> (8 * i)) & 0xff);
}

TEST(SelftestCleanup, CommandsPerSystem) {
  auto sh = st::selftest_cleanup_command("linux", "0a1b2c3d", "j8-selftest-0a1b2c3d");
  EXPECT_EQ(sh.program, "sh");
  EXPECT_EQ(sh.args, (std::vector<std::string>{"-c", "rm -rf \"$HOME\"/.j8-selftest-0a1b2c3d*; echo j8-selftest-0a1b2c3d"}));
  EXPECT_EQ(st::selftest_cleanup_command("Windows", "0a1b2c3d", "m").program, "sh");
  auto ps = st::selftest_cleanup_command("windows", "0a1b2c3d", "m");
  EXPECT_EQ(ps.program, "powershell");
  ASSERT_EQ(ps.args.size(), 4u);
  EXPECT_NE(ps.args[3].find("'.j8-selftest-0a1b2c3d*'"), std::string::npos);
  EXPECT_NE(ps.args[3].find("Write-Output 'm'"), std::string::npos);
}

// A tag or marker that would widen the removal or run something else is
// refused before any script is made.
TEST(SelftestCleanup, RefusesTagsAndMarkersThatChangeTheScript) {
  const char* tags[] = {"", "*", "0a1b2c3", "0a1b2c3d4", "0A1B2C3D", "0a1b2c3;", "../../x", "0a1b 2c3", "0a1b'2c3"};
  for (const char* t : tags) {
    EXPECT_THROW(st::selftest_cleanup_command("linux", t, "ok"), j8::Error) << t;
    EXPECT_THROW(st::selftest_cleanup_command("windows", t, "ok"), j8::Error) << t;
  }
  const char* markers[] = {"", "a; rm -rf /", "$(id)", "a'b", "a b", "`x`", "a\nb"};
  for (const char* m : markers) {
    EXPECT_THROW(st::selftest_cleanup_command("linux", "0a1b2c3d", m), j8::Error) << m;
    EXPECT_THROW(st::selftest_cleanup_command("windows", "0a1b2c3d", m), j8::Error) << m;
  }
}

class SelftestFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::path(::testing::TempDir()) / ("selftest_folder_" + std::to_string(::getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  stdfs::path dir_;
};

// Someone who planted the folder or a link under the first id gets
// nothing: the run takes the next id, and its folder is new and 0700.
TEST_F(SelftestFolder, PlantedNamesAreNeverUsed) {
  stdfs::create_directories(dir_ / "elsewhere");
  stdfs::create_directory_symlink(dir_ / "elsewhere", dir_ / "j8-selftest-aaaaaaaa");
  stdfs::create_directories(dir_ / "j8-selftest-bbbbbbbb");
  std::vector<std::string> ids{"aaaaaaaa", "bbbbbbbb", "cccccccc"};
  std::size_t next = 0;
  auto f = st::make_run_folder(dir_, [&] { return ids[next++]; });
  EXPECT_EQ(f.run_id, "cccccccc");
  EXPECT_EQ(f.path, dir_ / "j8-selftest-cccccccc");
  struct stat s{};
  ASSERT_EQ(::lstat(f.path.c_str(), &s), 0);
  EXPECT_TRUE(S_ISDIR(s.st_mode));
  EXPECT_EQ(s.st_mode & 0777, 0700u);
}

TEST_F(SelftestFolder, AFailureStopsTheRun) {
  EXPECT_THROW(st::make_run_folder(dir_ / "missing", [] { return std::string("aaaaaaaa"); }), j8::Error);
  // A per-user folder that another account may write to is refused.
  auto shared = dir_ / ("j8-" + std::to_string(::getuid()));
  stdfs::create_directories(shared);
  stdfs::permissions(shared, stdfs::perms::all);
  auto made = st::selftest_user_folder(dir_);
  struct stat s{};
  ASSERT_EQ(::lstat(made.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  stdfs::remove_all(shared);
  stdfs::create_directory_symlink(dir_, shared);
  EXPECT_THROW(st::selftest_user_folder(dir_), j8::Error);
}

TEST(SelftestRunId, EightLowercaseHexDigits) {
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(st::valid_run_tag(st::new_run_id()));
}

// Raw 48 kHz s16le bytes: `hz` at `amplitude` for each span of seconds in turn.
std::vector<std::uint8_t> tone_bytes(std::vector<std::pair<double, double>> spans, double seconds_each) {
  std::vector<std::uint8_t> raw;
  std::size_t i = 0;
  for (auto [hz, amplitude] : spans) {
    for (std::size_t k = 0; k < static_cast<std::size_t>(seconds_each * 48000); ++k, ++i) {
      auto v = static_cast<std::int16_t>(
          std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000)));
      raw.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xff));
      raw.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
    }
  }
  return raw;
}

TEST(SelftestTone, Measurements) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> raw;
    double hz, rms, seconds, spread_hz;
    unsigned windows;
  } cases[] = {
      // three windows fit in 1 s (at 0, 0.25 s and 0.5 s)
      {"one second", tone_bytes({{440, 8000}}, 1), 440, 5657, 1, 0, 3},
      // 19 loud windows in 5 s: seven evenly spaced are measured
      {"five seconds", tone_bytes({{440, 8000}}, 5), 440, 5657, 5, 0, 7},
      // the quiet second's windows are not measured
      {"loud then quiet", tone_bytes({{440, 8000}, {1000, 100}}, 1), 440, 5657, 2, 0, 4},
      // a partial frame at the end is ignored
      {"odd byte", [] { auto r = tone_bytes({{440, 8000}}, 1); r.push_back(0x7f); return r; }(), 440, 5657, 1, 0, 3},
      // silence: every window is as loud as the loudest, at level 0
      {"silence", std::vector<std::uint8_t>(96000, 0), 0, 0, 1, 0, 3},
      // 11 windows, the picked ones at 0, 0.25, 0.75, 1.25, 1.5, 2 and 2.5 s:
      // the median is 660 Hz, the spread from 440 Hz
      {"two tones", tone_bytes({{440, 8000}, {660, 8000}, {660, 8000}}, 1), 660, 5657, 3, 220, 7},
  };
  for (const auto& c : cases) {
    auto m = st::analyze_tone_recording(c.raw);
    ASSERT_TRUE(m) << c.name;
    EXPECT_NEAR(m->hz, c.hz, 0.5) << c.name;
    EXPECT_EQ(m->hz, std::round(m->hz * 10) / 10) << c.name;
    EXPECT_NEAR(m->rms, c.rms, 1) << c.name;
    EXPECT_EQ(m->rms, std::round(m->rms)) << c.name;
    EXPECT_DOUBLE_EQ(m->seconds, c.seconds) << c.name;
    EXPECT_NEAR(m->spread_hz, c.spread_hz, 1) << c.name;
    EXPECT_EQ(m->windows, c.windows) << c.name;
  }
}

TEST(SelftestTone, TooShortHasNoMeasurement) {
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{47998}, std::size_t{47999}}) {
    EXPECT_FALSE(st::analyze_tone_recording(std::vector<std::uint8_t>(bytes, 1))) << bytes;
  }
  EXPECT_TRUE(st::analyze_tone_recording(std::vector<std::uint8_t>(48000, 1)));
}

TEST(SelftestTone, NumbersInTheirShortestForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{440, "440"}, {439.9, "439.9"}, {1234, "1234"}, {0, "0"}, {5657, "5657"}};
  for (const auto& c : cases) EXPECT_EQ(st::shortest_number(c.v), c.text) << c.v;
}

TEST(SelftestTone, VoiceLoopVerdicts) {
  auto tone = [](double hz, double rms) { return std::optional<st::ToneMeasurement>(st::ToneMeasurement{hz, rms, 5, 0, 7}); };
  struct Case {
    std::optional<st::ToneMeasurement> tone;
    bool closed;
    CheckStatus status;
    std::string detail;
  } cases[] = {
      {tone(440, 5657), true, CheckStatus::pass,
       "a 440 Hz tone reached desk's virtual mic: measured 440 Hz at level 5657; 30+ packets; session closed"},
      {tone(435, 200), true, CheckStatus::pass,
       "a 440 Hz tone reached desk's virtual mic: measured 435 Hz at level 200; 30+ packets; session closed"},
      {tone(445, 200), true, CheckStatus::pass,
       "a 440 Hz tone reached desk's virtual mic: measured 445 Hz at level 200; 30+ packets; session closed"},
      {tone(445.1, 9000), true, CheckStatus::fail,
       "the tone on desk's virtual mic is wrong: measured 445.1 Hz at level 9000 (expected 440 Hz, level above 200)"},
      {tone(440, 199), true, CheckStatus::fail,
       "the tone on desk's virtual mic is wrong: measured 440 Hz at level 199 (expected 440 Hz, level above 200)"},
      {tone(std::nan(""), 900), true, CheckStatus::fail,
       "the tone on desk's virtual mic is wrong: measured nan Hz at level 900 (expected 440 Hz, level above 200)"},
      {std::nullopt, true, CheckStatus::warn,
       "audio flows (30+ packets reached desk, session closed) but the tone was not measured: why"},
      // an open session outweighs a good tone
      {tone(440, 5657), false, CheckStatus::fail, "the voice session was still open on desk 16 s after stopping"},
  };
  for (const auto& c : cases) {
    auto o = st::voice_loop_outcome("desk", 30, c.tone, "why", c.closed, bj::object{{"host_packets_rx", 30}});
    EXPECT_EQ(o.status, c.status) << c.detail;
    EXPECT_EQ(o.detail, c.detail);
    EXPECT_FALSE(o.fix);
    EXPECT_EQ(bj::serialize(o.data), R"({"host_packets_rx":30})");
  }
}

}  // namespace
