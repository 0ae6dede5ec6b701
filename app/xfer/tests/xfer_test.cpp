/*
 * Checks the transfer code through its public functions and commands, with no daemon running. The
 * first tests are tables of inputs and expected results for settings, error reading, retry
 * decisions, event JSON, rate measurement and the refusal of local paths. The command tests then
 * build a real runtime, command table and transfer registry, send a command through a blocking
 * helper, and read what a recording page received. Process environment variables are shared state
 * here, so tests that depend on them set them through a guard that puts the old values back. The
 * last test covers file extensions and the cleaning of name parts.
 */
#include <stdlib.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/core/command.hpp"
#include "app/xfer/files.hpp"
#include "app/xfer/xfer.hpp"
#include "base/async/runtime.hpp"

namespace j8::app::xfer {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
// Builds the command table and is also the caller's origin in call(), so the two match.
constexpr const char* kOrigin = "j8remote-app://localhost";

// Builds an error straight from its kind, without a daemon answer. With code and message left
// empty, any text that code_and_message() returns has to come from the kind itself.
TransferError of_kind(ErrorKind k, std::string code = {}, std::string message = {}) {
  TransferError e;
  e.kind = k;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

// Sets one environment variable, or unsets it when value is null, and restores the earlier state
// on destruction. A variable that was absent before is removed again, not left as an empty string;
// that is why old is optional.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may stop being valid once the variable changes.
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

TEST(TransferSettings, EachVariableIsReadAtTheStartOfATransfer) {
  struct Case {
    const char* name;
    const char* value;
    std::size_t streams;
    std::uint64_t chunk;
    bool compress;
    long wait_s;
  };
  // Each row changes one variable and expects the defaults for the rest: 6 streams, 4 MiB chunks
  // (4u << 20 = 4,194,304), compression on, 150 s wait. Numbers out of range are clamped, text
  // that doesn't parse gives the default: streams "33" becomes 32 and "0" becomes 1, but "-1" and
  // "six" give 6. Chunk size "0" becomes 262,144 bytes and "100" becomes 16 MiB; a wait of 5
  // becomes 10 and 5000 becomes 1000. Compression is turned off by "0" and by "off" in the casings
  // listed, while "false", "no", "00" and an empty value leave it on.
  const Case cases[] = {
      {"J8_STREAMS", "0", 1, 4u << 20, true, 150},       {"J8_STREAMS", "33", 32, 4u << 20, true, 150},
      {"J8_STREAMS", "+4", 4, 4u << 20, true, 150},      {"J8_STREAMS", "-1", 6, 4u << 20, true, 150},
      {"J8_STREAMS", " 6", 6, 4u << 20, true, 150},      {"J8_STREAMS", "six", 6, 4u << 20, true, 150},
      {"J8_CHUNK_MB", "0", 6, 262'144, true, 150},       {"J8_CHUNK_MB", "1", 6, 1'048'576, true, 150},
      {"J8_CHUNK_MB", "100", 6, 16'777'216, true, 150},  {"J8_CHUNK_MB", "abc", 6, 4'194'304, true, 150},
      {"J8_COMPRESS", "OFF", 6, 4u << 20, false, 150},   {"J8_COMPRESS", "Off", 6, 4u << 20, false, 150},
      {"J8_COMPRESS", "0", 6, 4u << 20, false, 150},     {"J8_COMPRESS", "false", 6, 4u << 20, true, 150},
      {"J8_COMPRESS", "no", 6, 4u << 20, true, 150},     {"J8_COMPRESS", "00", 6, 4u << 20, true, 150},
      {"J8_COMPRESS", "", 6, 4u << 20, true, 150},       {"J8_CLIENT_APPROVAL_WAIT_S", "5", 6, 4u << 20, true, 10},
      {"J8_CLIENT_APPROVAL_WAIT_S", "5000", 6, 4u << 20, true, 1000},
      {"J8_CLIENT_APPROVAL_WAIT_S", nullptr, 6, 4u << 20, true, 150},
  };
  // All four start unset so that the developer's own environment can't change a row. The guard
  // inside the loop then returns its variable to unset before the next row.
  ScopedEnv a("J8_STREAMS", nullptr), b("J8_CHUNK_MB", nullptr), c("J8_COMPRESS", nullptr),
      d("J8_CLIENT_APPROVAL_WAIT_S", nullptr);
  for (const Case& k : cases) {
    ScopedEnv set(k.name, k.value);
    TransferSettings s = transfer_settings();
    std::string what = std::string(k.name) + "=" + (k.value ? k.value : "(unset)");
    EXPECT_EQ(s.tuning.streams, k.streams) << what;
    EXPECT_EQ(s.tuning.chunk_size, k.chunk) << what;
    EXPECT_EQ(s.tuning.compress, k.compress) << what;
    EXPECT_EQ(s.approval_wait.count(), k.wait_s) << what;
    EXPECT_EQ(s.retry_base_ms, 300u);
  }
}

TEST(TransferErrors, DaemonAnswersReadAsTheAppShowsThem) {
  struct Case {
    unsigned status;
    std::string body;
    std::string code, message;
    bool retryable;
    bool integrity;
  };
  // 313 characters long, so the 503 row shows that a body that isn't JSON is cut to its first 200
  // characters when it becomes the message. A body that is empty or only whitespace gives the "j8d
  // answered 500" text instead.
  const std::string html = "<html>" + std::string(300, 'x') + "</html>";
  const Case cases[] = {
      {404, R"({"error":"not_found","message":"M"})", "not_found", "M", false, false},
      {503, html, "http_503", html.substr(0, 200), true, false},
      {500, "", "http_500", "j8d answered 500", true, false},
      {500, "  \n", "http_500", "j8d answered 500", true, false},
      {429, R"({"error":"busy","message":"wait"})", "busy", "wait", true, false},
      {409, R"({"error":"conflict","message":"no"})", "conflict", "no", false, false},
      {409, R"({"error":"bad","message":"hash","integrity_failed":true})", "checksum_mismatch", "hash", false, true},
  };
  // The 409 rows show that the status alone doesn't settle the result: a plain conflict keeps its
  // own code, while integrity_failed replaces "bad" with checksum_mismatch and marks an integrity
  // failure. Neither is retryable, unlike the 429, 500 and 503 rows.
  for (const Case& c : cases) {
    TransferError e = answered_error(c.status, c.body);
    auto cm = e.code_and_message();
    ASSERT_TRUE(cm) << c.status;
    EXPECT_EQ(cm->first, c.code) << c.body;
    EXPECT_EQ(cm->second, c.message) << c.body;
    EXPECT_EQ(is_retryable(e), c.retryable) << c.body;
    EXPECT_EQ(is_integrity_failure(e), c.integrity) << c.body;
  }
  // A lost upload session is recognised in two shapes: a 404 whose message speaks of no upload
  // session, and a 409 that carries a list of missing pieces.
  EXPECT_TRUE(is_upload_session_missing(answered_error(404, R"({"error":"not_found","message":"no upload session x"})")));
  EXPECT_TRUE(is_upload_session_missing(answered_error(409, R"({"error":"gap","message":"m","missing":[1]})")));
  EXPECT_TRUE(is_relay_only(answered_error(409, R"({"error":"relay_only","message":"daemon words"})")));
  EXPECT_EQ(of_kind(ErrorKind::changed).code_and_message()->second,
            "the file changed on the other machine while it was being transferred; run it again");
}

// One row: the failures of the attempts in order, and what the loop does
// after each (the last row's verdict ends it).
TEST(TransferRetryPolicy, FailuresDecideTheNextAttempt) {
  const TransferError conn = TransferError::connection("unreachable", "could not connect");
  const TransferError relay = answered_error(409, R"({"error":"relay_only","message":"daemon words"})");
  const TransferError mismatch = of_kind(ErrorKind::checksum_mismatch, "checksum_mismatch", "m");
  const TransferError changed = of_kind(ErrorKind::changed);
  const TransferError session = answered_error(404, R"({"error":"not_found","message":"no upload session"})");
  const TransferError denied = answered_error(403, R"({"error":"approval_denied","message":"no"})");
  const TransferError cancelled = of_kind(ErrorKind::cancelled);
  // fresh_after is the expected fresh_start in the shared state once this failure is handled. The
  // flag stays set: after a mismatch it is still true on the step that ends in fail.
  struct Step {
    TransferError error;
    Verdict verdict;
    bool fresh_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string final_code, final_message;
  };
  // An empty final_code means the last decision's error isn't checked, as in the rows that end
  // with another attempt or with a cancel. In the relay-only row the final message is
  // kRelayOnlyText, not the daemon's own words.
  const Case cases[] = {
      {"four connection failures end with the fourth",
       {{conn, Verdict::again, false}, {conn, Verdict::again, false}, {conn, Verdict::again, false},
        {conn, Verdict::fail, false}},
       "unreachable", "could not connect"},
      {"relay-only probes once, then ends with the fixed words",
       {{relay, Verdict::probe_then_again, false}, {relay, Verdict::fail, false}},
       "relay_only", std::string(kRelayOnlyText)},
      {"a mismatch starts afresh once",
       {{mismatch, Verdict::again, true}, {mismatch, Verdict::fail, true}}, "checksum_mismatch", "m"},
      {"a change starts afresh once", {{changed, Verdict::again, true}, {changed, Verdict::fail, true}}, "changed",
       "the file changed on the other machine while it was being transferred; run it again"},
      {"a lost session starts afresh from its second time",
       {{session, Verdict::again, false}, {session, Verdict::again, true}}, "", ""},
      {"a refusal is final", {{denied, Verdict::fail, false}}, "approval_denied", "no"},
      {"cancelled", {{conn, Verdict::again, false}, {cancelled, Verdict::cancelled, false}}, "", ""},
  };
  for (const Case& c : cases) {
    // One state lives through all steps of a row, since the verdict depends on what came before:
    // the same relay-only error gives probe_then_again first and fail the second time.
    RetryState s;
    Decision d;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // Attempts count from 1, so the fourth connection failure arrives with attempt 4 and ends
      // the row.
      s.attempt = static_cast<unsigned>(i + 1);
      d = after_failure(s, c.steps[i].error, false);
      EXPECT_EQ(d.verdict, c.steps[i].verdict) << c.name << " step " << i;
      EXPECT_EQ(s.fresh_start, c.steps[i].fresh_after) << c.name << " step " << i;
    }
    if (!c.final_code.empty()) {
      auto cm = d.error.code_and_message();
      ASSERT_TRUE(cm) << c.name;
      EXPECT_EQ(cm->first, c.final_code) << c.name;
      EXPECT_EQ(cm->second, c.final_message) << c.name;
    }
  }
  RetryState s;
  s.attempt = 1;
  // With the last argument true the verdict is cancelled, although the same connection error on
  // attempt 1 would otherwise be tried again.
  EXPECT_EQ(after_failure(s, conn, true).verdict, Verdict::cancelled);
  // The wait before the second attempt is three times the base (3 × 300 = 900 ms) and doubles for
  // each attempt after that.
  EXPECT_EQ(wait_before_attempt(2, 300), 900ms);
  EXPECT_EQ(wait_before_attempt(3, 300), 1800ms);
  EXPECT_EQ(wait_before_attempt(4, 300), 3600ms);
}

TEST(TransferEvents, JsonFormsAndTheRateWindow) {
  struct Case {
    json::object event;
    const char* text;
  };
  // The serialized text is compared as a whole, so key order and number form count too. Boost.JSON
  // writes the double 256.0 as 2.56E2.
  const Case cases[] = {
      {progress_event(512, 1024, 256.0, 0),
       R"({"type":"progress","done":512,"total":1024,"bps":2.56E2,"resumed_from":0})"},
      {hashing_event(), R"({"type":"hashing"})"},
      {done_event(3, "ab", 1), R"({"type":"done","size":3,"blake3":"ab","verified":"ok","resumed_from":1})"},
      {error_event("changed", "m"), R"({"type":"error","code":"changed","message":"m"})"},
      {cancelled_event(), R"({"type":"cancelled"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::serialize(c.event), c.text);
  // A rate of zero must still be stored as a double, so that the field keeps one number type
  // whatever the speed.
  EXPECT_TRUE(progress_event(0, 0, 0.0, 0).at("bps").is_double());

  using Clock = RateWindow::Clock;
  const Clock::time_point t0{};
  struct Tick {
    std::chrono::milliseconds at;
    std::uint64_t done;
    double bps;
  };
  // The rate is bytes gained since the oldest kept sample divided by the time since it. At 1000 ms
  // that is (1100 - 100) / 1 s = 1000. At 4000 ms the samples older than three seconds are gone
  // and the one from 1000 ms is the base: (3100 - 1100) / 3 s, about 666.7.
  const Tick ticks[] = {
      {0ms, 100, 0.0},           // the first tick
      {40ms, 200, 0.0},          // under 50 ms since the oldest sample
      {1000ms, 1100, 1000.0},    // since the start
      {3000ms, 3100, 1000.0},
      {4000ms, 3100, 2000.0 / 3.0},  // the oldest dropped: the last three seconds
  };
  // One window takes all ticks in order; each expected rate depends on the samples added before
  // it.
  RateWindow w;
  for (const Tick& t : ticks) EXPECT_NEAR(w.add(t0 + t.at, t.done), t.bps, 1e-6) << t.at.count();
}

TEST(LocalTransferPath, ProtectedPlacesAreRefused) {
  // The daemon's places are built once per process, from these.
  ScopedEnv xdg("XDG_CONFIG_HOME", "/home/u1/.cfg"), home("HOME", "/home/u1");
  struct Case {
    const char* path;
    bool writing;
    bool refused;
  };
  // Matching goes by whole path components: notes.ssh and J8x are allowed although they contain or
  // begin with a protected name. It ignores case for .ssh, as the .SSH row shows. A .bashrc is
  // refused as the file itself but not as a folder on the way to another file. Git's config is
  // refused for writing only, and .git/objects may be written.
  const Case cases[] = {
      {"/home/u1/.ssh/id_ed25519", false, true},
      {"/home/u1/.SSH", false, true},
      {"/home/u1/notes.ssh", false, false},
      {"/home/u1/.config/J8/x", true, true},
      {"/home/u1/AppData/Roaming/ded.i8.stream/x.json", false, true},
      {"/home/u1/AppData/Roaming/other/x.json", false, false},
      {"/work/.bashrc", false, true},
      {"/work/.bashrc/readme.txt", false, false},
      {"/repo/.git/config", true, true},
      {"/repo/.git/config", false, false},
      {"/repo/.git/hooks/pre-commit", true, true},
      {"/repo/.git/objects/ab/cd", true, false},
      {"/", true, false},
      // The app's own additions: J8's home and the desktop entries.
      {"/home/u1/.j8/bin/j8", true, true},
      {"/home/u1/.local/share/applications/evil.desktop", true, true},
      {"/home/u1/.local/share/other/a", true, false},
      // The daemon's data folder, wherever XDG_CONFIG_HOME puts it.
      {"/home/u1/.cfg/J8/policy.json", true, true},
      {"/home/u1/.cfg/J8", false, true},
      {"/home/u1/.cfg/J8x/a", false, false},
      // And the daemon's other places of J8 and its companions.
      {"/home/u1/.config/j8-stream-host/apps.json", true, true},
      {"/home/u1/.local/share/j8code/x", true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_local_transfer_path(c.path, c.writing), c.refused) << c.path << " writing=" << c.writing;
}

// Keeps channel messages for the test to inspect and ignores emitted events. The mutex is there
// because messages may be delivered from a runtime thread while the test thread waits.
struct RecordingPage : Page {
  std::mutex mutex;
  std::vector<json::value> messages;
  void emit(std::string_view, json::value) override {}
  void channel_message(std::uint64_t, std::uint64_t, json::value m) override {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(m));
  }
};

// Turns the callback-style dispatch into a blocking call. The lambda holds the local promise by
// reference, which works because get() waits here for the outcome. A command that never answers
// would hang the test, and a second answer would make set_value throw.
Outcome call(const CommandTable& table, AppContext& app, std::string_view name, json::object args) {
  std::promise<Outcome> done;
  table.dispatch({"main", kOrigin, true}, name, std::move(args), app, [&](Outcome o) { done.set_value(std::move(o)); });
  return done.get_future().get();
}

TEST(FileCommands, ARefusedTransferSendsOneErrorAndAnswersNull) {
  async::Runtime runtime;
  RecordingPage page;
  AppContext app{&runtime, &page, nullptr};
  CommandTable table(kOrigin);
  Transfers transfers(app);
  transfers.register_commands(table);
  // The co_return is never reached, but it makes the lambda a coroutine. Without it the lambda
  // would be an ordinary function that throws when called, instead of when its result is awaited.
  transfers.set_reachable([]() -> boost::asio::awaitable<void> {
    throw CommandError("unreachable", "R8 Aririre is off on this computer");
    co_return;
  });
  struct Case {
    const char* command;
    json::object args;
    const char* code;
    const char* message;
  };
  const std::string tmp = ::testing::TempDir();
  const Case cases[] = {
      {"files_download", {{"ip", "local"}, {"remotePath", "/x"}, {"localDir", tmp}, {"name", "a/b"}}, "bad_request",
       "invalid file name"},
      {"files_download", {{"ip", "local"}, {"remotePath", "/x"}, {"localDir", tmp}, {"name", ".."}}, "bad_request",
       "invalid file name"},
      {"files_download", {{"ip", "connect:bad id"}, {"remotePath", "/x"}, {"localDir", tmp}, {"name", "a"}},
       "bad_request", "that is not an account computer id"},
      {"files_download", {{"ip", "8.8.8.8"}, {"remotePath", "/x"}, {"localDir", tmp}, {"name", "a"}}, "bad_request",
       "8.8.8.8 is not a tailnet address"},
      {"files_download", {{"ip", "connect:pc-2"}, {"remotePath", "/x"}, {"localDir", tmp}, {"name", "a"}},
       "unreachable", "unreachable: R8 Aririre is off on this computer"},
      {"files_upload", {{"ip", "connect:pc-2"}, {"localPath", "/etc/hostname"}, {"remotePath", "/x"}}, "unreachable",
       "unreachable: R8 Aririre is off on this computer"},
      {"files_download", {{"ip", "local"}, {"remotePath", "/x"}, {"localDir", "/nonexistent-j8"}, {"name", "a"}},
       "forbidden", "local_io: No such file or directory"},
      {"files_download", {{"ip", "local"}, {"remotePath", "/x"}, {"localDir", "/etc/hostname"}, {"name", "a"}},
       "forbidden", "local_io: not a folder"},
      {"files_download", {{"ip", "local"}, {"remotePath", "/x"}, {"localDir", tmp}, {"name", ".bashrc"}}, "forbidden",
       "J8 Remote does not save downloads into that place"},
      {"files_upload", {{"ip", "local"}, {"localPath", "/nonexistent-j8"}, {"remotePath", "/x"}}, "local_io",
       "local_io: No such file or directory"},
  };
  for (const Case& c : cases) {
    // Cleared for each row so that the count of exactly one message below belongs to this command
    // alone.
    page.messages.clear();
    json::object args = c.args;
    args["id"] = "t1";
    args["onEvent"] = json::object{{"channel", 1}};
    Outcome out = call(table, app, c.command, args);
    // A refused transfer still counts as a successful command with a null value; the failure
    // travels only as an error event on the channel. That event must be recorded before the
    // outcome arrives, because the messages are read straight after call() returns.
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_TRUE(out.value.is_null());
    ASSERT_EQ(page.messages.size(), 1u) << c.message;
    EXPECT_EQ(json::serialize(page.messages[0]), json::serialize(error_event(c.code, c.message)));
  }
  // An id that is not running: nothing happens.
  Outcome out = call(table, app, "transfer_cancel", {{"id", "never"}});
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(out.value.is_null());
}

// Registering an id again replaces its table entry without cancelling the earlier token, so a
// cancel by id reaches only the newest transfer. No page is needed because nothing here sends an
// event.
TEST(FileCommands, TransferTableReplacesAndCancelsById) {
  async::Runtime runtime;
  AppContext app{&runtime, nullptr, nullptr};
  Transfers transfers(app);
  CancelToken first = transfers.register_transfer("a");
  CancelToken second = transfers.register_transfer("a");
  transfers.cancel("a");
  EXPECT_FALSE(first.cancelled());
  EXPECT_TRUE(second.cancelled());
  int ran = 0;
  // This callback must stay silent through the next cancel by id: the first token is no longer in
  // the table, and the id has been unregistered by then. Only cancelling the token directly runs
  // it.
  first.on_cancel([&] { ++ran; });
  transfers.unregister_transfer("a");
  transfers.cancel("a");
  EXPECT_EQ(ran, 0);
  first.cancel();
  // The second cancel does nothing more; a callback runs once per token, so ran stays at 1.
  first.cancel();
  EXPECT_EQ(ran, 1);
  second.on_cancel([&] { ++ran; });  // already cancelled: at once
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace j8::app::xfer

namespace j8::app::xfer {
namespace {

TEST(CaptureNames, ContentTypesAndNameParts) {
  struct Type {
    const char* type;
    const char* ext;
  };
  // Parameters after the semicolon and surrounding spaces are dropped before the lookup. The
  // lookup is case-sensitive, so IMAGE/PNG gets the fallback "bin", as do empty and unlisted
  // types.
  const Type types[] = {
      {"image/png", "png"},       {"image/png; charset=x", "png"}, {"  image/jpeg  ", "jpg"},
      {"image/gif", "gif"},       {"image/webp", "webp"},          {"video/mp4", "mp4"},
      {"video/quicktime", "mov"}, {"IMAGE/PNG", "bin"},            {"", "bin"},
      {"text/plain", "bin"},
  };
  for (const Type& t : types) EXPECT_EQ(extension_for_mime(t.type), t.ext) << t.type;
  struct Part {
    const char* in;
    const char* out;
  };
  // Letters, digits, hyphen and underscore stay, and other characters become one underscore each:
  // the space and both brackets of "My PC (2)" give My_PC__2_. The ü in Büro also gives a single
  // underscore although it takes two bytes in UTF-8, so replacement goes by character, not byte.
  // Dots are replaced too, so a name part can't bring its own extension.
  const Part parts[] = {
      {"My PC (2)", "My_PC__2_"}, {"cap-01_A", "cap-01_A"}, {"a.b", "a_b"}, {"Büro", "B_ro"}, {"", ""},
  };
  for (const Part& p : parts) EXPECT_EQ(sanitize_name_part(p.in), p.out) << p.in;
}

}  // namespace
}  // namespace j8::app::xfer
