// Signed reads of the device list answered from memory: the same answers and
// refusals as the transaction gives, a change seen by the very next read,
// and replay records that hold across many requests and a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <thread>

#include <unistd.h>

#include <boost/json.hpp>

#include "base/process/process.hpp"
#include "remote/net/j8home/ops.hpp"
#include "remote/net/j8home/tests/home_fixture.hpp"
#include "remote/net/j8home/tests/home_host.hpp"

namespace j8::home {
namespace {

using testing::Account;
using testing::code_of;
using testing::TempDir;
using testing::TestDevice;
namespace json = boost::json;

struct Read {
  HomeResponse answer;
  bool from_memory = false;
};

// What the HTTP front does with a request: from memory when the store can,
// once its replay record is committed; through the transaction otherwise.
Read read(HomeStore& store, const HomeRequest& r) {
  const AuthPrecheck pre = store.precheck(r);
  std::promise<bool> recorded;
  auto committed = recorded.get_future();
  auto now = store.answer_from_memory(r, pre, [&recorded](bool ok) { recorded.set_value(ok); });
  Read out;
  if (now) {
    if (committed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) store.write_waiting_seen();
    EXPECT_TRUE(committed.get()) << "the replay record was not committed";
    out.answer = std::move(*now);
    out.from_memory = true;
  } else {
    out.answer = store.handle_request(r, &pre);
  }
  if (out.answer.written) out.answer.body = json::parse(*out.answer.written).as_object();
  return out;
}

Read list(Account& a, const TestDevice& d) { return read(*a.store, d.sign("GET", "/v1/devices", "", a.id)); }

// The status of `id` in a device list answer; empty when it is not listed.
std::string status_in(const HomeResponse& r, const std::string& id) {
  auto* devices = r.body.if_contains("devices");
  if (!devices || !devices->is_array()) return {};
  for (const auto& d : devices->as_array())
    if (d.as_object().at("id").as_string() == id) return std::string(d.as_object().at("status").as_string());
  return {};
}

TEST(HomeMemoryRead, ReplayRecordsInMemoryAreKeptUntilTheirTime) {
  struct Step {
    char op;  // 'a' add, 'f' forget, 's' sweep
    const char* sig;
    std::int64_t at;  // kept from, or the sweep's cutoff
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<const char*, bool>> after;
  };
  const std::vector<Case> cases = {
      {"a sweep drops what came before its cutoff", {{'a', "x", 10}, {'a', "y", 20}, {'s', "", 15}},
       {{"x", false}, {"y", true}}},
      {"the cutoff itself is kept", {{'a', "x", 10}, {'s', "", 10}}, {{"x", true}}},
      {"a record added again later outlives its first time",
       {{'a', "x", 10}, {'f', "x", 0}, {'a', "x", 30}, {'s', "", 20}}, {{"x", true}}},
      {"a forgotten record is gone", {{'a', "x", 10}, {'f', "x", 0}}, {{"x", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeenSignatures seen;
    for (const auto& s : c.steps) {
      if (s.op == 'a') EXPECT_TRUE(seen.add(s.sig, s.at));
      if (s.op == 'f') seen.forget(s.sig);
      if (s.op == 's') seen.sweep(s.at);
    }
    for (const auto& [sig, kept] : c.after) EXPECT_EQ(seen.contains(sig), kept) << sig;
  }
  SeenSignatures seen;
  EXPECT_TRUE(seen.add("x", 1));
  EXPECT_FALSE(seen.add("x", 2)) << "a record is added once";
}

// Many records, so that forgets and sweeps reach into runs of records that
// share a slot's neighbourhood, and the table grows and shrinks: each
// answer against a plain map of the same steps.
TEST(HomeMemoryRead, ReplayRecordsHoldThroughGrowthForgetsAndSweeps) {
  struct Case {
    const char* name;
    std::function<void(SeenSignatures&, std::map<std::string, std::int64_t>&)> steps;
  };
  constexpr int n = 20'000;
  auto sig = [](int i) { return "sig-" + std::to_string(i); };
  auto add_all = [&](SeenSignatures& s, std::map<std::string, std::int64_t>& m) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(s.add(sig(i), i));
      m[sig(i)] = i;
    }
  };
  const std::vector<Case> cases = {
      {"every third forgotten",
       [&](auto& s, auto& m) {
         add_all(s, m);
         for (int i = 0; i < n; i += 3) {
           s.forget(sig(i));
           m.erase(sig(i));
         }
       }},
      {"the older half swept, the rest forgotten and added again",
       [&](auto& s, auto& m) {
         add_all(s, m);
         s.sweep(n / 2);
         std::erase_if(m, [&](const auto& kv) { return kv.second < n / 2; });
         for (int i = n / 2; i < n; i += 2) {
           s.forget(sig(i));
           ASSERT_TRUE(s.add(sig(i), n + i));
           m[sig(i)] = n + i;
         }
       }},
      {"all but a few swept: the room shrinks, the rest stay",
       [&](auto& s, auto& m) {
         add_all(s, m);
         s.sweep(n - 10);
         std::erase_if(m, [&](const auto& kv) { return kv.second < n - 10; });
         for (int i = 0; i < 100; ++i) {
           ASSERT_TRUE(s.add(sig(n + i), n + i));
           m[sig(n + i)] = n + i;
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeenSignatures seen;
    std::map<std::string, std::int64_t> model;
    c.steps(seen, model);
    EXPECT_EQ(seen.size(), model.size());
    std::size_t wrong = 0;
    for (int i = 0; i < n + 100; ++i) wrong += seen.contains(sig(i)) != model.count(sig(i)) > 0;
    EXPECT_EQ(wrong, 0u) << "records found where none is, or missed";
    for (const auto& [s, at] : model) EXPECT_FALSE(seen.add(s, at)) << "a record kept was added again: " << s;
  }
}

// A full replay log is set aside, not copied into `seen`: it keeps its
// records through a restart, and goes once they are past the sweep's
// cutoff (three skew periods).
TEST(HomeMemoryRead, ASetAsideReplayLogCountsUntilItsRecordsAgeOut) {
  TempDir dir;
  Account a;
  HomeOptions o;
  o.clock_skew_ms = 1'000;
  o.failures_per_ip = 100'000;
  o.device_requests_per_min = 100'000;
  a.create(dir.path(), o);
  const auto old_log = dir.path() / (std::string(HomeStore::kReplayLog) + ".old");
  std::vector<HomeRequest> last;
  for (std::size_t i = 0; i < HomeStore::kReplayLogMove + 10; ++i) {
    // Reads within one millisecond differ by their query alone.
    auto r = a.owner.sign("GET", "/v1/devices?n=" + std::to_string(i), "", a.id, unix_millis_now());
    auto answer = read(*a.store, r).answer;
    ASSERT_EQ(answer.status, 200) << "read " << i << " " << code_of(answer);
    if (i + 20 >= HomeStore::kReplayLogMove) last.push_back(std::move(r));
  }
  // A request through the transaction sets the full log aside.
  ASSERT_EQ(a.store->handle_request(a.owner.sign("GET", "/v1/devices/self", "", a.id)).status, 200);
  ASSERT_TRUE(std::filesystem::exists(old_log)) << "the full log was not set aside";
  a.store.reset();
  a.store = HomeStore::open(dir.path(), o);
  for (const auto& r : last) ASSERT_EQ(code_of(read(*a.store, r).answer), "replay");
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * o.clock_skew_ms + 200));
  ASSERT_EQ(a.store->handle_request(a.owner.sign("GET", "/v1/devices/self", "", a.id)).status, 200);
  EXPECT_FALSE(std::filesystem::exists(old_log)) << "a set-aside log outlived its records";
}

TEST(HomeMemoryRead, AChangeIsSeenByTheNextSignedRead) {
  struct Case {
    const char* name;
    HomeOptions options;
    // Which device reads: the owner, or the phone (approved first).
    bool phone_reads;
    std::function<void(Account&, TestDevice& phone, TestDevice& other)> change;
    std::function<void(const HomeResponse&, const TestDevice& phone, const TestDevice& other)> check;
  };
  HomeOptions short_pending;
  short_pending.pending_ttl_ms = 300;
  const std::vector<Case> cases = {
      {"a device joins", {}, false,
       [](Account& a, TestDevice&, TestDevice& other) { ASSERT_EQ(a.join(other).status, 201); },
       [](const HomeResponse& r, const TestDevice&, const TestDevice& other) {
         EXPECT_EQ(status_in(r, other.id), "pending");
       }},
      {"a pending device is approved", {}, false,
       [](Account& a, TestDevice&, TestDevice& other) {
         ASSERT_EQ(a.join(other).status, 201);
         ASSERT_EQ(a.approve(other).status, 200);
       },
       [](const HomeResponse& r, const TestDevice&, const TestDevice& other) {
         EXPECT_EQ(status_in(r, other.id), "approved");
       }},
      {"the reader is revoked", {}, true,
       [](Account& a, TestDevice& phone, TestDevice&) {
         auto r = a.call(a.owner, "POST", "/v1/devices/" + phone.id + "/revoke",
                         testing::revoke_body(a.owner, phone.id, a.id, unix_millis_now()));
         ASSERT_EQ(r.status, 200);
       },
       [](const HomeResponse& r, const TestDevice&, const TestDevice&) {
         EXPECT_EQ(r.status, 403);
         EXPECT_EQ(code_of(r), "unknown_or_revoked_device");
       }},
      {"the reader signs out", {}, true,
       [](Account& a, TestDevice& phone, TestDevice&) {
         ASSERT_EQ(a.call(phone, "POST", "/v1/auth/logout").status, 200);
       },
       [](const HomeResponse& r, const TestDevice&, const TestDevice&) {
         EXPECT_EQ(r.status, 401);
         EXPECT_EQ(code_of(r), "session_revoked");
       }},
      {"a pending device's time runs out", short_pending, false,
       [](Account& a, TestDevice&, TestDevice& other) {
         ASSERT_EQ(a.join(other).status, 201);
         // Read once more so that the view holds the pending device.
         ASSERT_EQ(list(a, a.owner).answer.status, 200);
         ASSERT_EQ(list(a, a.owner).answer.status, 200);
         std::this_thread::sleep_for(std::chrono::milliseconds(400));
       },
       [](const HomeResponse& r, const TestDevice&, const TestDevice& other) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(status_in(r, other.id), "") << "an expired pending device is still listed";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Account a;
    a.create(dir.path(), c.options);
    TestDevice phone("Phone"), other("Other");
    ASSERT_EQ(a.join(phone).status, 201);
    ASSERT_EQ(a.approve(phone).status, 200);
    const TestDevice& reader = c.phone_reads ? phone : a.owner;
    // The first read makes the view; the next ones are answered from it.
    ASSERT_EQ(list(a, reader).answer.status, 200);
    auto warm = list(a, reader);
    ASSERT_EQ(warm.answer.status, 200);
    ASSERT_TRUE(warm.from_memory) << "a repeated read was not answered from memory";
    c.change(a, phone, other);
    c.check(list(a, reader).answer, phone, other);
  }
}

TEST(HomeMemoryRead, ReplaysOfReadsAnsweredFromMemoryAreRefusedAlsoAfterARestart) {
  TempDir dir;
  Account a;
  // Each replay counts towards the lock-out.
  HomeOptions o;
  o.failures_per_ip = 1'000;
  a.create(dir.path(), o);
  ASSERT_EQ(list(a, a.owner).answer.status, 200);
  std::vector<HomeRequest> answered;
  for (int i = 0; i < 200; ++i) {
    auto r = a.owner.sign("GET", "/v1/devices", "", a.id);
    auto first = read(*a.store, r);
    ASSERT_EQ(first.answer.status, 200);
    ASSERT_TRUE(first.from_memory) << "request " << i;
    auto again = read(*a.store, r);
    ASSERT_EQ(again.answer.status, 401) << "request " << i;
    ASSERT_EQ(code_of(again.answer), "replay");
    answered.push_back(std::move(r));
  }
  a.store.reset();
  a.store = HomeStore::open(dir.path(), o);
  ASSERT_EQ(list(a, a.owner).answer.status, 200);
  for (const auto& r : answered) {
    auto again = read(*a.store, r);
    ASSERT_EQ(code_of(again.answer), "replay") << "a replay record of a read answered from memory was lost";
  }
}

// A replay log that a killed process left with an unfinished or a damaged
// line: the records written after the store opens again are kept whole.
TEST(HomeMemoryRead, ALogLeftWithAnUnfinishedLineKeepsTheRecordsAfterIt) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"an unfinished last line", "1766000000000 AAAA"},
      {"a line end alone", "\n"},
      {"a line without a time", "AAAA\n1766000000000"},
      {"a time that is not a number", "17x6 AAAA\n17 B"},
  };
  for (const auto& [name, left] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    Account a;
    a.create(dir.path());
    auto before = a.owner.sign("GET", "/v1/devices", "", a.id);
    ASSERT_EQ(list(a, a.owner).answer.status, 200);
    ASSERT_TRUE(read(*a.store, before).from_memory);
    a.store.reset();
    {
      std::ofstream log(dir.path() / HomeStore::kReplayLog, std::ios::app | std::ios::binary);
      log << left;
    }
    a.store = HomeStore::open(dir.path());
    ASSERT_EQ(list(a, a.owner).answer.status, 200);
    auto after = a.owner.sign("GET", "/v1/devices", "", a.id);
    ASSERT_TRUE(read(*a.store, after).from_memory);
    a.store.reset();
    a.store = HomeStore::open(dir.path());
    for (const auto* r : {&before, &after})
      EXPECT_EQ(code_of(read(*a.store, *r).answer), "replay") << "a replay record was lost";
  }
}

// What a kept file holds, from its start.
std::string file_text(const j8::fs::Fd& fd) {
  std::string out(1 << 20, '\0');
  const ssize_t n = ::pread(fd.get(), out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// A long device list is kept in a sealed file beside its text, whichever
// way the read is answered, and goes out from there over HTTP: curl, on one
// connection, gets the very bytes of the list for every read. A short list
// stays in memory alone.
TEST(HomeMemoryRead, ALongListGoesOutFromItsKeptFileWithTheSameBytes) {
  TempDir dir;
  HomeOptions opt;
  opt.max_devices = opt.max_pending = opt.max_live_invites = opt.max_invites_per_hour = opt.redeems_per_ip = 100;
  Account a;
  a.create(dir.path(), opt);
  struct Case {
    const char* name;
    std::size_t devices;  // besides the owner
    bool file;
  };
  const Case cases[] = {{"the owner alone", 0, false}, {"a list of 24 more devices", 24, true}};
  std::vector<TestDevice> devices;
  devices.reserve(24);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    while (devices.size() < c.devices) {
      devices.emplace_back("Device " + std::to_string(devices.size()));
      ASSERT_EQ(a.join(devices.back()).status, 201);
      ASSERT_EQ(a.approve(devices.back()).status, 200);
    }
    const Read first = list(a, a.owner);  // through the transaction: it makes the view
    const Read second = list(a, a.owner);
    ASSERT_EQ(first.answer.status, 200);
    ASSERT_TRUE(second.from_memory);
    ASSERT_TRUE(first.answer.written);
    const std::string& text = *first.answer.written;
    EXPECT_EQ(first.answer.written_file != nullptr, c.file) << text.size() << " bytes";
    EXPECT_EQ(second.answer.written_file, first.answer.written_file);
    if (first.answer.written_file) EXPECT_EQ(file_text(*first.answer.written_file), text);

    testing::HomeHost host(a.store);
    const std::string url = "http://127.0.0.1:" + std::to_string(host.port()) + "/v1/devices";
    std::vector<std::string> args = {"curl", "-sS", "--fail"};
    for (int k = 0; k < 3; ++k) {
      if (k > 0) args.push_back("--next");
      const HomeRequest r = a.owner.sign("GET", "/v1/devices", "", a.id);
      for (auto header : {std::pair{"authorization", r.authorization}, std::pair{"x-j8-device", r.device},
                          std::pair{"x-j8-ts", r.timestamp}, std::pair{"x-j8-sig", r.signature}}) {
        args.push_back("-H");
        args.push_back(std::string(header.first) + ": " + *header.second);
      }
      args.push_back("-s");
      args.push_back(url);
    }
    auto got = process::run_capture(args);
    ASSERT_TRUE(got.status.success()) << got.err;
    EXPECT_EQ(got.out, text + text + text);
  }
}

TEST(HomeMemoryRead, ReadsFromMemoryCountInTheSameRateLimit) {
  TempDir dir;
  Account a;
  HomeOptions o;
  o.device_requests_per_min = 6;
  a.create(dir.path(), o);
  std::vector<int> statuses;
  bool any_from_memory = false;
  for (int i = 0; i < 9; ++i) {
    auto r = list(a, a.owner);
    statuses.push_back(r.answer.status);
    any_from_memory = any_from_memory || r.from_memory;
  }
  EXPECT_TRUE(any_from_memory);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 200, 200, 429, 429, 429}));
}

}  // namespace
}  // namespace j8::home
