// The Files tab's commands, dispatched as the page calls them, against the
// real `j8 daemon` on 127.0.0.1: b3sum judges the copies, find the local
// listing, kill -9 the resume record's writer.
#include <gtest/gtest.h>

#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "app/core/command.hpp"
#include "app/xfer/xfer.hpp"
#include "base/async/runtime.hpp"
#include "base/device_records/transfer.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/copy/transfer.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/support/test_files.hpp"

namespace j8::app::xfer {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_files::b3sum;
using test_files::slurp;
using test_files::write_random;
// The command table is built with this origin and every dispatch here presents the same one.
constexpr const char* kOrigin = "j8remote-app://localhost";

// Plays the page: keeps what each channel received, in order of arrival. `mutex` guards
// `messages`, which the transfer fills from another thread while a test may read it. `watch` has
// no guard, so it is set and cleared only while no transfer runs.
struct Page final : app::Page {
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<json::value>> messages;
  // Called for every channel message, outside the lock, on the sender's thread.
  std::function<void(std::uint64_t, const json::object&)> watch;
  void emit(std::string_view, json::value) override {}
  void channel_message(std::uint64_t id, std::uint64_t, json::value m) override {
    {
      std::lock_guard lock(mutex);
      messages[id].push_back(m);
    }
    // Runs after the lock is released, so that a watcher may call of() or cancel a transfer
    // without locking the same mutex twice.
    if (watch && m.is_object()) watch(id, m.as_object());
  }
  // Returns a copy, which later messages do not change. A channel that received nothing gives an
  // empty list.
  std::vector<json::value> of(std::uint64_t id) {
    std::lock_guard lock(mutex);
    return messages[id];
  }
};

std::string type_of(const json::value& e) { return std::string(e.at("type").as_string()); }

// Runs a shell line and returns its output. A failure is recorded with its error text, but the
// test goes on.
std::string sh(const std::string& line) {
  auto r = e2e::run({"/bin/sh", "-c", line}, 120s);
  EXPECT_TRUE(r.status.success()) << line << ": " << r.err;
  return r.out;
}

// Gives each test a daemon of its own in a temporary folder. `work_` plays the other computer and
// `here_` this one; both lie on the same disk, so a test can prepare and compare either side
// directly.
class XferE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(base_ / "work");
    stdfs::create_directories(base_ / "here");
    // The tests compare paths as text, so links in the temporary folder's own path are resolved
    // once here. The folders must already exist for canonical() to succeed.
    work_ = stdfs::canonical(base_ / "work");
    here_ = stdfs::canonical(base_ / "here");
    port_ = e2e::free_port();
    daemon_ = std::make_unique<e2e::Daemon>(base_, std::to_string(port_));
    daemon_->env["HOME"] = base_.string();
    // A pkcheck that exits 0 means "authorized"; it comes first on the daemon's PATH, so a
    // question asked through it needs no person.
    e2e::write_script(base_ / "bin", "pkcheck", "exit 0");
    daemon_->env["PATH"] = (base_ / "bin").string() + ":/usr/bin:/bin";
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
    // File transfers without asking each time: the policy comes first.
    auto r = e2e::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                       "Content-Type: application/json", "--data-binary",
                       R"({"default":{"files":"allow","files_write":"allow"}})",
                       "http://127.0.0.1:" + std::to_string(port_) + "/v1/policy"});
    ASSERT_EQ(r.out, "200") << r.err;
    transfers_.register_commands(table_);
    // Copied into a local so that the lambda holds the number and not the fixture.
    const std::uint16_t port = port_;
    // Whatever address a command names, it gets a client for this daemon's port, so the "ip" in
    // the arguments below picks nothing.
    transfers_.set_client_of([port](std::string) -> boost::asio::awaitable<client::DaemonClient> {
      co_return client::DaemonClient{"here", client::ViaLocal{}, "127.0.0.1", port, std::nullopt};
    });
  }
  // The transfers stop while the daemon still runs, and only then is it killed. The pointer is
  // null when SetUp failed before creating it.
  void TearDown() override {
    transfers_.shutdown();
    if (daemon_) daemon_->stop(SIGKILL);
  }

  // Dispatches one command and blocks until it answers. `done` can be captured by reference
  // because get() keeps this frame alive until the value is set.
  Outcome call(std::string_view name, json::object args) {
    std::promise<Outcome> done;
    table_.dispatch({"main", kOrigin, true}, name, std::move(args), app_,
                    [&](Outcome o) { done.set_value(std::move(o)); });
    return done.get_future().get();
  }
  // One transfer to its end; its events.
  std::vector<json::value> download(const std::string& id, std::uint64_t channel, const stdfs::path& remote,
                                    const std::string& name) {
    Outcome o = call("files_download", {{"id", id},
                                        {"ip", "local"},
                                        {"remotePath", remote.string()},
                                        {"localDir", here_.string()},
                                        {"name", name},
                                        {"onEvent", {{"channel", channel}}}});
    // The command answers null even when the transfer fails or is cancelled; the outcome is in the
    // last event. That is why tests which expect a failure can use this helper too.
    EXPECT_TRUE(o.ok && o.value.is_null()) << o.error;
    return page_.of(channel);
  }
  std::vector<json::value> upload(const std::string& id, std::uint64_t channel, const stdfs::path& local,
                                  const stdfs::path& remote) {
    Outcome o = call("files_upload", {{"id", id},
                                      {"ip", "local"},
                                      {"localPath", local.string()},
                                      {"remotePath", remote.string()},
                                      {"onEvent", {{"channel", channel}}}});
    EXPECT_TRUE(o.ok && o.value.is_null()) << o.error;
    return page_.of(channel);
  }

  // The rules every transfer's events keep: progress first, progress never
  // past the size, "hashing" before the one terminal event, which is last.
  static void expect_well_formed(const std::vector<json::value>& events, const char* terminal) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(type_of(events.front()), "progress");
    EXPECT_EQ(type_of(events.back()), terminal);
    bool hashing = false;
    // Stops one short of the end, so a second terminal event earlier in the list fails the type
    // check below.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      const auto& e = events[i].as_object();
      std::string t = type_of(events[i]);
      if (t == "hashing") hashing = true;
      ASSERT_TRUE(t == "progress" || t == "hashing") << json::serialize(events[i]);
      if (t == "progress") {
        EXPECT_LE(e.at("done").as_uint64(), e.at("total").as_uint64());
        EXPECT_TRUE(e.at("bps").is_double());
      }
    }
    // Only a finished transfer must have hashed; one that was cancelled or failed may end before
    // that step.
    if (std::string(terminal) == "done") {
      EXPECT_TRUE(hashing);
    }
  }

  // The order of these members matters. `base_` is made from `temp_`, and `app_` holds pointers to
  // `runtime_` and `page_`. Destruction runs backwards, so `transfers_` goes first, while all that
  // it uses still exists.
  fs::test::TempDir temp_;
  const stdfs::path base_ = temp_.path();
  stdfs::path work_, here_;
  std::uint16_t port_ = 0;
  std::unique_ptr<e2e::Daemon> daemon_;
  async::Runtime runtime_;
  Page page_;
  AppContext app_{&runtime_, &page_, nullptr};
  CommandTable table_{kOrigin};
  Transfers transfers_{app_};
};

// Sets variables for one scope. They are unset at its end, whatever value they had before, so a
// test declares this ahead of the transfers that should see them.
struct EnvFor {
  std::vector<std::string> names;
  explicit EnvFor(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [n, v] : vars) {
      ::setenv(n.c_str(), v.c_str(), 1);
      names.push_back(n);
    }
  }
  ~EnvFor() {
    for (auto& n : names) ::unsetenv(n.c_str());
  }
};

// Runs with no stream or chunk settings of its own, unlike the tests below. The digest is checked
// three ways: as the done event reports it, as b3sum finds it on the source, and as b3sum finds it
// on the copy.
TEST_F(XferE2e, AQuarterGibibyteGoesBothWaysAndB3sumAgrees) {
  // 256 shifted by 20 is 268,435,456 bytes.
  const std::uint64_t size = 256ull << 20;
  write_random(work_ / "big.bin", size, 11);
  const std::string theirs = b3sum(work_ / "big.bin");

  auto events = download("d1", 1, work_ / "big.bin", "big.bin");
  expect_well_formed(events, "done");
  const auto& done = events.back().as_object();
  EXPECT_EQ(done.at("size").as_uint64(), size);
  EXPECT_EQ(done.at("blake3").as_string(), theirs);
  EXPECT_EQ(done.at("verified").as_string(), "ok");
  EXPECT_EQ(done.at("resumed_from").as_uint64(), 0u);
  EXPECT_EQ(b3sum(here_ / "big.bin"), theirs);
  // A finished download leaves neither the partial file nor its resume record beside the copy.
  EXPECT_FALSE(stdfs::exists(here_ / "big.bin.j8part"));
  EXPECT_FALSE(stdfs::exists(here_ / "big.bin.j8part.json"));

  write_random(here_ / "up.bin", size, 12);
  events = upload("u1", 2, here_ / "up.bin", work_ / "up.bin");
  expect_well_formed(events, "done");
  EXPECT_EQ(events.back().at("blake3").as_string(), b3sum(here_ / "up.bin"));
  EXPECT_EQ(b3sum(work_ / "up.bin"), b3sum(here_ / "up.bin"));

  // An empty file: progress of 0, hashing, done of size 0.
  std::ofstream(work_ / "empty.bin").close();
  events = download("d2", 3, work_ / "empty.bin", "empty.bin");
  expect_well_formed(events, "done");
  EXPECT_EQ(events.back().at("size").as_uint64(), 0u);
  EXPECT_EQ(events.back().at("blake3").as_string(), b3sum(work_ / "empty.bin"));
}

TEST_F(XferE2e, ADownloadStoppedHalfWayResumesFromItsRecord) {
  // One stream and chunks of 1 MiB cut the 128 MiB file into 128 small steps, which leaves time to
  // stop it part way.
  EnvFor env({{"J8_STREAMS", "1"}, {"J8_CHUNK_MB", "1"}});
  const std::uint64_t size = 128ull << 20;
  write_random(work_ / "half.bin", size, 13);
  // Stopped once some chunks are in: loopback moves the rest before the
  // stop is seen when it waits for half.
  page_.watch = [this](std::uint64_t channel, const json::object& e) {
    // Cancelling goes by the transfer's id, not its channel. It may be called again for each
    // progress event that arrives before the transfer ends.
    if (channel == 1 && e.at("type") == "progress" && e.at("done").as_uint64() > 0) transfers_.cancel("r1");
  };
  auto events = download("r1", 1, work_ / "half.bin", "half.bin");
  // Cleared once the command has answered, so nothing calls it any more and the second download
  // runs undisturbed.
  page_.watch = nullptr;
  expect_well_formed(events, "cancelled");
  ASSERT_TRUE(stdfs::exists(here_ / "half.bin.j8part"));
  auto record = device_records::usable_resume_state(slurp(here_ / "half.bin.j8part.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->remote, (work_ / "half.bin").string());
  EXPECT_EQ(record->size, size);
  EXPECT_EQ(record->chunk, 1u << 20);
  std::uint64_t kept = 0;
  // `done` holds ranges of chunk numbers with the end left out, so {0, 5} stands for 5 chunks, or
  // 5,242,880 bytes. The end is capped at 128, the number of chunks in the file.
  for (auto [s, e] : record->done) kept += (std::min<std::uint64_t>(e, 128) - s) << 20;
  // Both bounds matter: with nothing kept there would be no resume to test, and with everything
  // kept nothing would be left to move.
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, size);

  // The new id and channel show that the record is found by the destination file and not by the
  // transfer that wrote it.
  events = download("r2", 2, work_ / "half.bin", "half.bin");
  expect_well_formed(events, "done");
  // The first event already counts what the record kept; only the rest moved.
  EXPECT_EQ(events.front().at("resumed_from").as_uint64(), kept);
  EXPECT_EQ(events.front().at("done").as_uint64(), kept);
  EXPECT_EQ(events.back().at("resumed_from").as_uint64(), kept);
  EXPECT_EQ(b3sum(here_ / "half.bin"), b3sum(work_ / "half.bin"));
  EXPECT_FALSE(stdfs::exists(here_ / "half.bin.j8part.json"));
}

TEST_F(XferE2e, AFileThatChangesOnEachAttemptEndsAsChanged) {
  EnvFor env({{"J8_STREAMS", "1"}, {"J8_CHUNK_MB", "1"}});
  // Each rewrite keeps this size, so the length alone cannot give the change away.
  const std::uint64_t size = 16ull << 20;
  write_random(work_ / "moving.bin", size, 14);
  unsigned seed = 100;
  // Each attempt's first event comes after its stat, before any range.
  page_.watch = [&](std::uint64_t, const json::object& e) {
    // A `done` of 0 marks the start of an attempt. The file is rewritten on the sender's own
    // thread, so the new bytes are in place before that thread goes on; the growing seed makes
    // them differ each time.
    if (e.at("type") == "progress" && e.at("done").as_uint64() == 0) write_random(work_ / "moving.bin", size, ++seed);
  };
  auto events = download("c1", 1, work_ / "moving.bin", "moving.bin");
  page_.watch = nullptr;
  expect_well_formed(events, "error");
  // Compares the whole event as text, so an extra or missing member fails as well as a wrong code.
  EXPECT_EQ(json::serialize(events.back()),
            json::serialize(error_event(
                "changed", "the file changed on the other machine while it was being transferred; run it again")));
  // Nothing may stay behind, because pieces of different versions of the file must not be resumed
  // into one copy.
  EXPECT_FALSE(stdfs::exists(here_ / "moving.bin"));
  EXPECT_FALSE(stdfs::exists(here_ / "moving.bin.j8part"));
  EXPECT_FALSE(stdfs::exists(here_ / "moving.bin.j8part.json"));

  // Once it holds still, the next download takes it whole.
  events = download("c2", 2, work_ / "moving.bin", "moving.bin");
  expect_well_formed(events, "done");
  EXPECT_EQ(b3sum(here_ / "moving.bin"), b3sum(work_ / "moving.bin"));
}

TEST_F(XferE2e, ACorruptedRangeFailsTheDigestAndTheDownloadStartsOver) {
  EnvFor env({{"J8_STREAMS", "2"}, {"J8_CHUNK_MB", "1"}});
  const std::uint64_t size = 32ull << 20;
  write_random(work_ / "bad.bin", size, 15);
  page_.watch = [this, size](std::uint64_t channel, const json::object& e) {
    // Cancels from 16 MiB of the 32 onwards, so that finished chunks are on disk to damage and the
    // record has to be used again.
    if (channel == 1 && e.at("type") == "progress" && e.at("done").as_uint64() >= size / 2) transfers_.cancel("k1");
  };
  auto events = download("k1", 1, work_ / "bad.bin", "bad.bin");
  page_.watch = nullptr;
  ASSERT_EQ(type_of(events.back()), "cancelled");
  auto record = device_records::usable_resume_state(slurp(here_ / "bad.bin.j8part.json"));
  // Without a finished range there would be no chunk to damage below.
  ASSERT_TRUE(record && !record->done.empty());
  // Flip bytes inside a chunk the record calls done.
  {
    // Opened for reading and writing together, which keeps the contents; output alone would empty
    // the file.
    std::fstream f(here_ / "bad.bin.j8part", std::ios::in | std::ios::out | std::ios::binary);
    // Turns a chunk number into a byte offset and goes 1000 bytes in. For chunk 3 that is
    // 3,145,728 + 1000 = 3,146,728, well inside the chunk, and the file's length does not change.
    f.seekp(static_cast<std::streamoff>(record->done.front().first << 20) + 1000);
    f.write("corrupted!", 10);
  }
  events = download("k2", 2, work_ / "bad.bin", "bad.bin");
  expect_well_formed(events, "done");
  // The resumed attempt's digest did not match: the second started from zero.
  EXPECT_GT(events.front().at("resumed_from").as_uint64(), 0u);
  EXPECT_EQ(events.back().at("resumed_from").as_uint64(), 0u);
  bool fresh_attempt = false;
  // The last event alone would not show the restart being announced; a progress event that counts
  // from zero must have been sent too.
  for (const auto& e : events)
    if (type_of(e) == "progress" && e.at("resumed_from").as_uint64() == 0) fresh_attempt = true;
  EXPECT_TRUE(fresh_attempt);
  EXPECT_EQ(b3sum(here_ / "bad.bin"), b3sum(work_ / "bad.bin"));
}

TEST_F(XferE2e, ALinkPlantedAtThePartialFileIsRefusedAndItsTargetKept) {
  write_random(work_ / "src.bin", 3 << 20, 16);
  const stdfs::path victim = base_ / "victim.txt";
  // One way to plant a link and the words the refusal must contain. The first wording is the
  // system's text for ELOOP, which opening a symbolic link without following it gives.
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> plant;
    const char* words;
  };
  const Case cases[] = {
      {"symbolic link", [&](const stdfs::path& p) { stdfs::create_symlink(victim, p); }, "Too many levels of symbolic links"},
      {"hard link", [&](const stdfs::path& p) { stdfs::create_hard_link(victim, p); }, "it has another name"},
  };
  std::uint64_t channel = 10;
  for (const Case& c : cases) {
    // Written anew for each case, so the check at the end judges that case alone. It must exist
    // before planting, since a hard link needs a file to point to.
    std::ofstream(victim, std::ios::trunc) << "keep me";
    const stdfs::path part = here_ / "src.bin.j8part";
    // Takes away the link left by the case before, not the file it leads to. In the first round
    // there is nothing to remove, which is no error.
    stdfs::remove(part);
    c.plant(part);
    // The id is used again but the channel is new, so the events of the two cases do not mix.
    auto events = download("p", ++channel, work_ / "src.bin", "src.bin");
    ASSERT_FALSE(events.empty()) << c.name;
    const auto& last = events.back().as_object();
    EXPECT_EQ(last.at("type"), "error") << c.name;
    EXPECT_EQ(last.at("code"), "local_io") << c.name;
    EXPECT_NE(std::string(last.at("message").as_string()).find(c.words), std::string::npos)
        << c.name << ": " << json::serialize(last);
    // The refusal must come before a byte goes through the link; an error reported after writing
    // would still fail here.
    EXPECT_EQ(slurp(victim), "keep me") << c.name;
    EXPECT_FALSE(stdfs::exists(here_ / "src.bin")) << c.name;
  }
}

TEST_F(XferE2e, FoldersAreRefusedOnceTheDaemonDescribedThem) {
  stdfs::create_directories(work_ / "sub");
  write_random(work_ / "f.bin", 1000, 18);
  const std::string folder_text = "that is a folder; J8 sends and fetches single files here";
  struct Case {
    const char* what;
    std::function<std::vector<json::value>(std::uint64_t)> run;
    std::string code, message;
  };
  const Case cases[] = {
      {"a remote folder", [&](std::uint64_t ch) { return download("f1", ch, work_ / "sub", "sub"); }, "bad_request",
       folder_text},
      {"an empty name", [&](std::uint64_t ch) { return download("f2", ch, work_ / "f.bin", ""); }, "local_io",
       (here_ / "").string() + " is a folder"},
      {"a local folder", [&](std::uint64_t ch) { return upload("f3", ch, here_, work_ / "x"); }, "bad_request",
       folder_text},
  };
  std::uint64_t channel = 20;
  for (const Case& c : cases) {
    auto events = c.run(++channel);
    // A single event means that the refusal came before any progress was reported.
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(json::serialize(events[0]), json::serialize(error_event(c.code, c.message))) << c.what;
  }
  // An empty file goes up too: progress of 0 bytes, hashing, done.
  std::ofstream(here_ / "empty").close();
  auto events = upload("f4", ++channel, here_ / "empty", work_ / "empty");
  expect_well_formed(events, "done");
  EXPECT_EQ(events.back().at("size").as_uint64(), 0u);
  EXPECT_EQ(stdfs::file_size(work_ / "empty"), 0u);
}

// Fills a folder with awkward entries, lists it through the command and checks each field against
// what find prints for the same entries. The order is checked apart from that, since find promises
// none.
TEST_F(XferE2e, LocalListAgreesWithFind) {
  const stdfs::path dir = base_ / "list";
  stdfs::create_directories(dir / "b");
  stdfs::create_directories(dir / "Zeta");
  std::ofstream(dir / "a.txt") << "12345";
  std::ofstream(dir / "Readme") << "r";
  std::ofstream(dir / ".hidden") << "h";
  stdfs::create_directories(dir / ".git");
  // One link leads to a folder and the next to nothing. Both must be listed as links and sorted
  // among the files.
  stdfs::create_symlink(dir / "b", dir / "to-b");
  stdfs::create_symlink("missing", dir / "dangling");
  std::ofstream(dir / "old.bin") << "o";
  // A time before 1970, which the listing has to give as null.
  sh("touch -d '1969-07-20 20:17:40 UTC' '" + (dir / "old.bin").string() + "'");
  // The byte FF never occurs in UTF-8, so the listing must show U+FFFD in its place.
  const std::string invalid = std::string("bad-\xff-name");
  std::ofstream(dir / invalid) << "x";

  Outcome out = call("local_list", {{"path", dir.string()}});
  ASSERT_TRUE(out.ok) << out.error;
  const json::array& got = out.value.as_array();

  // -mindepth 1 leaves out the folder itself, and the name test leaves out hidden entries as the
  // listing does. TZ=UTC makes the printed times comparable. For a link, find reports the size of
  // the link itself, which is also what lstat gives.
  auto r = e2e::run({"/usr/bin/env", "TZ=UTC", "find", dir.string(), "-mindepth", "1", "-maxdepth", "1", "-not",
                     "-name", ".*", "-printf", "%f\\t%y\\t%s\\t%TY-%Tm-%TdT%TH:%TM:%TS\\n"});
  ASSERT_TRUE(r.status.success()) << r.err;
  struct Row {
    std::string name, kind, size, modified;
  };
  std::map<std::string, Row> expected;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::size_t at = 0;
    // Cuts off name, type and size at their tabs; what follows the third tab is the time.
    for (int i = 0; i < 3; ++i) {
      auto tab = line.find('\t', at);
      f.push_back(line.substr(at, tab - at));
      at = tab + 1;
    }
    std::string when = line.substr(at);
    // find prints fractions of a second, so "2024-05-01T10:20:30.5000000000" becomes
    // "2024-05-01T10:20:30Z".
    when = when.substr(0, when.find('.')) + "Z";
    // Comparing text is enough, as the year comes first: "1969-07-20T20:17:40Z" sorts before
    // "1970".
    if (when < "1970") when = "null";
    std::string kind = f[1] == "d" ? "dir" : f[1] == "l" ? "symlink" : "file";
    // The row is filed under the name as the listing shows it, or the lookup below would not find
    // it.
    std::string name = f[0] == invalid ? "bad-\xEF\xBF\xBD-name" : f[0];
    expected[name] = {name, kind, f[2], when};
  }
  // Together with the lookup of each name below, equal counts show that no entry is missing.
  ASSERT_EQ(got.size(), expected.size());
  std::vector<std::string> order;
  for (const auto& v : got) {
    const auto& e = v.as_object();
    std::string name(e.at("name").as_string());
    order.push_back(name);
    ASSERT_TRUE(expected.contains(name)) << name;
    const Row& want = expected[name];
    EXPECT_EQ(e.at("kind").as_string(), want.kind) << name;
    EXPECT_EQ(std::to_string(e.at("size").as_uint64()), want.size) << name;
    EXPECT_EQ(e.at("modified").is_null() ? std::string("null") : std::string(e.at("modified").as_string()),
              want.modified)
        << name;
    EXPECT_EQ(e.at("path").as_string(), dir.string() + "/" + name) << name;
  }
  // Folders first, then by lower-case name.
  const std::vector<std::string> want_order = {"b", "Zeta", "a.txt", "bad-\xEF\xBF\xBD-name", "dangling",
                                               "old.bin", "Readme", "to-b"};
  EXPECT_EQ(order, want_order);

  struct Refusal {
    std::string path;
    std::string text;
  };
  const Refusal refusals[] = {
      {(dir / "a.txt").string(), (dir / "a.txt").string() + ": Not a directory"},
      {(dir / "nope").string(), (dir / "nope").string() + ": No such file or directory"},
  };
  for (const Refusal& f : refusals) {
    Outcome o = call("local_list", {{"path", f.path}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, f.text);
  }
  // An empty folder is a success with an empty array, not an error.
  Outcome empty = call("local_list", {{"path", (dir / "b").string()}});
  EXPECT_TRUE(empty.ok && empty.value.as_array().empty());
}

// Something of another account listening where the daemon should be gets
// no request and no file byte; the transfer says why and does not retry.
TEST(OtherAccount, AListenerOfAnotherAccountGetsNothing) {
  // Only root may switch to another account, so the test fails at once without it instead of
  // failing later for an unclear reason.
  ASSERT_EQ(::geteuid(), 0u) << "the listener runs as another account through setpriv";
  fs::test::TempDir temp;
  const std::uint16_t port = e2e::free_port();
  // It says on standard output what it received.
  const std::string listener = R"py(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(2)
    try:
        d = c.recv(65536)
    except Exception:
        d = b""
    print("got", len(d), flush=True)
    c.close()
)py";
  process::SpawnOptions o;
  o.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", listener,
            std::to_string(port)};
  o.out = process::Stdio::Pipe;
  process::Child child = process::spawn(o);
  std::string said;
  // Collects what the listener prints. With a positive wait it returns as soon as "ready" has
  // arrived; with 0 it takes what is already in the pipe and does not wait.
  auto read_more = [&](int wait_ms) {
    pollfd p{child.stdout_fd(), POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, wait_ms) > 0) {
      ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
      // At end of file poll() keeps reporting the pipe as ready, so without this the loop would
      // never end.
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
      if (said.find("ready\n") != std::string::npos && wait_ms > 0) break;
    }
  };
  read_more(5000);
  ASSERT_NE(said.find("ready"), std::string::npos);

  async::Runtime runtime;
  Page page;
  AppContext app{&runtime, &page, nullptr};
  CommandTable table(kOrigin);
  Transfers transfers(app);
  transfers.register_commands(table);
  // The client is pointed at the listener's port, where a daemon would normally answer.
  transfers.set_client_of([port](std::string) -> boost::asio::awaitable<client::DaemonClient> {
    co_return client::DaemonClient{"here", client::ViaLocal{}, "127.0.0.1", port, std::nullopt};
  });
  // A real file, so that the upload has bytes it could send.
  write_random(temp.path() / "secret.bin", 1 << 20, 17);
  struct Case {
    const char* command;
    json::object args;
  };
  const Case cases[] = {
      {"files_download", {{"remotePath", "/x/y.bin"}, {"localDir", temp.path().string()}, {"name", "y.bin"}}},
      {"files_upload", {{"localPath", (temp.path() / "secret.bin").string()}, {"remotePath", "/x/z.bin"}}},
  };
  std::uint64_t channel = 0;
  for (const Case& c : cases) {
    json::object args = c.args;
    args["id"] = "o";
    args["ip"] = "local";
    args["onEvent"] = json::object{{"channel", ++channel}};
    std::promise<Outcome> done;
    auto started = std::chrono::steady_clock::now();
    table.dispatch({"main", kOrigin, true}, c.command, args, app, [&](Outcome out) { done.set_value(std::move(out)); });
    Outcome out = done.get_future().get();
    // The command itself succeeds; the refusal arrives as the last event on the channel.
    EXPECT_TRUE(out.ok) << out.error;
    auto events = page.of(channel);
    ASSERT_FALSE(events.empty()) << c.command;
    EXPECT_EQ(events.back().at("type"), "error") << c.command;
    EXPECT_EQ(events.back().at("code"), "j8d_down") << json::serialize(events.back());
    // The time limit is how a retry would show, since the events checked here do not count
    // attempts.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "refused at once, not retried";
  }
  // Kill, wait, then drain: once the listener is gone it can print nothing more, so the last read
  // gets its whole output.
  child.kill_group(SIGKILL);
  child.wait();
  read_more(0);
  // The gate may connect to learn who listens, but sends no byte.
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("got ")) EXPECT_EQ(line, "got 0") << said;
}

// A saved capture against a stand-in of the captures route (Python's
// http.server): named from its computer, id and type; a short body retried
// to the end; a refusal not retried.
TEST(CaptureDownload, SavesRetriesAndRefuses) {
  fs::test::TempDir temp;
  const std::string server = R"py(
import http.server, json, os, sys
count = {}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        cid = self.path.rsplit("/", 1)[-1]
        count[cid] = count.get(cid, 0) + 1
        with open(sys.argv[1] + "/count.json", "w") as f: json.dump(count, f)
        if cid == "cap-01_A":
            body = bytes(range(256)) * 12
            self.send_response(200)
            self.send_header("Content-Type", "image/png; q=1")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif cid == "short":
            self.send_response(200)
            self.send_header("Content-Type", "video/mp4")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 600)
            self.wfile.flush()
            self.close_connection = True
        else:
            body = json.dumps({"error": "not_found", "message": "no such capture"}).encode()
            self.send_response(404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
# Written whole under another name and renamed: the test reads the file as
# soon as it exists, and a read between its creation and its write found it
# empty (or a prefix of the port, some other listener's).
with open(sys.argv[1] + "/port.part", "w") as f: f.write(str(s.server_address[1]))
os.replace(sys.argv[1] + "/port.part", sys.argv[1] + "/port")
s.serve_forever()
)py";
  process::SpawnOptions o;
  o.argv = {"/usr/bin/python3", "-c", server, temp.path().string()};
  // A test killed at its time-out takes the stand-in with it: left behind,
  // it held the test's output open and ctest waited on it.
  o.end_with_us = true;
  process::Child child = process::spawn(o);
  // Waits for the port file for up to 100 times 50 ms, or 5 seconds. The system picks the port, so
  // the file is the only way to learn it.
  for (int i = 0; i < 100 && !stdfs::exists(temp.path() / "port"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(stdfs::exists(temp.path() / "port"));
  const auto port = static_cast<std::uint16_t>(std::stoi(slurp(temp.path() / "port")));

  // The empty "dest" below sends the capture to a folder under HOME, which this turns into the
  // temporary one. It is declared before the runtime and so outlives it: HOME stays set until the
  // transfers are gone.
  EnvFor env({{"HOME", temp.path().string()}});
  async::Runtime runtime;
  Page page;
  AppContext app{&runtime, &page, nullptr};
  CommandTable table(kOrigin);
  Transfers transfers(app);
  transfers.register_commands(table);
  transfers.set_client_of([port](std::string) -> boost::asio::awaitable<client::DaemonClient> {
    co_return client::DaemonClient{"box", client::ViaLocal{}, "127.0.0.1", port, std::nullopt};
  });
  auto capture = [&](const char* id) {
    std::promise<Outcome> done;
    table.dispatch({"main", kOrigin, true}, "capture_download",
                   {{"ip", "local"}, {"device", "My PC (2)"}, {"id", id}, {"dest", ""}, {"then", ""}}, app,
                   [&](Outcome out) { done.set_value(std::move(out)); });
    return done.get_future().get();
  };
  const stdfs::path folder = temp.path() / "Downloads" / "J8 Remote";

  Outcome saved = capture("cap-01_A");
  ASSERT_TRUE(saved.ok) << saved.error;
  // The space and the brackets of "My PC (2)" each become "_", giving "My_PC__2_"; then come "-",
  // the id, and an ending that follows from image/png.
  EXPECT_EQ(saved.value.at("path").as_string(), (folder / "My_PC__2_-cap-01_A.png").string());
  // The server's body is 256 bytes repeated 12 times, which is 3072.
  EXPECT_EQ(saved.value.at("bytes").as_uint64(), 3072u);
  // The type is returned as it was sent, parameter included, though the file's ending does not
  // depend on the parameter.
  EXPECT_EQ(saved.value.at("mime").as_string(), "image/png; q=1");
  EXPECT_EQ(stdfs::file_size(folder / "My_PC__2_-cap-01_A.png"), 3072u);

  struct Refusal {
    const char* id;
    std::string starts;
    unsigned requests;
  };
  const Refusal refusals[] = {
      {"short", "unreachable: ", 4},
      {"gone", "not_found: no such capture", 1},
      {"a/b", "bad_request: bad capture id", 0},
  };
  for (const Refusal& r : refusals) {
    Outcome out = capture(r.id);
    EXPECT_FALSE(out.ok) << r.id;
    EXPECT_TRUE(out.error.starts_with(r.starts)) << r.id << ": " << out.error;
    // The server writes its counts before it answers, so they are up to date once the command has
    // returned. The successful capture above has already created the file.
    auto counts = json::parse(slurp(temp.path() / "count.json")).as_object();
    const json::value* n = counts.if_contains(r.id);
    EXPECT_EQ(n ? n->as_int64() : 0, r.requests) << r.id;
    EXPECT_FALSE(stdfs::exists(folder / (std::string("My_PC__2_-") + r.id + ".download.j8part"))) << r.id;
  }
  child.kill_group(SIGKILL);
  child.wait();
}

// A writer killed at any moment leaves the record it replaced or the new
// one, never a torn one.
TEST(ResumeRecord, KillDuringASaveLeavesTheOldOrTheNewRecord) {
  fs::test::TempDir temp;
  const stdfs::path record = temp.path() / "f.bin.j8part.json";
  // The parts of the record that stay the same; only the flags of finished chunks differ between
  // the two versions.
  device_records::PartState fixed;
  fixed.remote = "/remote/f.bin";
  fixed.etag = "123-456";
  fixed.chunk = 262'144;
  const std::size_t chunks = 200'000;
  // 200,000 chunks of 262,144 bytes make 52,428,800,000. It is only a number in the record; no
  // file of that size is made.
  fixed.size = chunks * fixed.chunk;
  // Two large records (every other chunk done, or every third).
  std::vector<std::uint8_t> a(chunks), b(chunks);
  // Scattered chunks cannot join into long ranges: `a` has 100,000 separate ones and `b` 66,667.
  // That makes the records large and a save slow enough for a kill to land inside it.
  for (std::size_t i = 0; i < chunks; ++i) {
    a[i] = i % 2 == 0;
    b[i] = i % 3 == 0;
  }
  // Saves `a`, `b` and `a` again to learn the exact text of both and to start the rounds from the
  // first. The comparison below needs the same flags to give the same text every time.
  copy::save_part_state(fixed, a, record, -1);
  const std::string old_text = slurp(record);
  copy::save_part_state(fixed, b, record, -1);
  const std::string new_text = slurp(record);
  copy::save_part_state(fixed, a, record, -1);
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop and ends only by SIGKILL, so it never runs the
      // destructors that would delete the temporary folder under the parent.
      for (;;) {
        copy::save_part_state(fixed, b, record, -1);
        copy::save_part_state(fixed, a, record, -1);
      }
    }
    // The wait grows from 30 ms in the first round to 217 ms in the last, so the kill lands at
    // different points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 17 * round));
    ::kill(pid, SIGKILL);
    // The child is reaped before the record is read, so nothing is writing to it any more.
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = slurp(record);
    EXPECT_TRUE(now == old_text || now == new_text) << "round " << round << ": " << now.size() << " bytes";
    // Beyond matching one of the two texts, the record must also be accepted by the loader that a
    // resumed transfer relies on.
    EXPECT_TRUE(copy::load_part_state(record)) << round;
  }
}

}  // namespace
}  // namespace j8::app::xfer
