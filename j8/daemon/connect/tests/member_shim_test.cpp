// A member's shim in front of a recording home-network road: what leaves
// this computer for the owner's, and how the owner's answers and the road's
// failures come back to the account client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/device_records/client_state.hpp"
#include "base/fs/state_file.hpp"
#include "j8/daemon/connect/shim.hpp"
#include "base/json/record.hpp"
#include "remote/net/z8uze/account_jobs.hpp"
#include "remote/net/z8uze/client.hpp"
#include "remote/net/z8uze/tests/roster_fixture.hpp"

namespace j8::daemon::connect {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace stdfs = std::filesystem;

// A copy of one request as it reached the road, with its headers in the order they were sent and
// the target it was addressed to.
struct Seen {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  LanTarget to;
};

// Gives the same preset answer to whatever it is sent. A request is recorded before the answer is
// returned, so the size of seen is the number of attempts that got as far as the road.
class RecordingLinks : public LanLinks {
 public:
  http::Response answer;
  std::vector<Seen> seen;
  asio::awaitable<http::Response> exchange(const LanTarget& target, http::Request& request,
                                           std::chrono::milliseconds) override {
    auto body = co_await request.read_body(1 << 20);
    seen.push_back({request.method_name, request.target, std::string(body), request.headers.fields(), target});
    co_return answer;
  }
};

// Sets no headers, so a content type found on the shim's answer was put there by the shim.
http::Response answer(unsigned status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A member that has already joined: the data directory holds an approved session and the owner's
// bootstrap, and the shim's road is the recording one. No network is used.
class MemberShimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("J8_ACCOUNT_KEYS", "file", 1);
    // The process id keeps test processes that run side by side apart. What an earlier run may
    // have left under the same id is removed, since a cached device list would change the answers.
    dir_ = stdfs::temp_directory_path() / ("j8-member-shim-" + std::to_string(::getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    // This replaces the mode that came from the umask with 0700, so group and others have no
    // access.
    stdfs::permissions(dir_, stdfs::perms::owner_all);
    // The new client supplies a complete state with a device identity. Only the session is filled
    // in by hand, which spares the test a login.
    auto fresh = z8uze::Client::create("http://127.0.0.1:7315", "laptop");
    auto state = fresh->state();
    state.session = device_records::Session{"acct1", "tok", 0, "ref", 0, "approved", std::nullopt};
    j8::fs::write_state_file(dir_ / z8uze::kStateFileName, device_records::state_json(state));
    owner_ = z8uze::DeviceKeys::generate();
    // Both files are written before the shim is built, so it finds a joined and approved member
    // whenever it reads them.
    write_direct_bootstrap(dir_, Bootstrap{owner_->device_id(), owner_->x_pub_b64(), {"192.168.1.2:7317"}});
    links_ = std::make_shared<RecordingLinks>();
    MemberShim::Options o;
    o.data_dir = dir_;
    // The shim and the test share one links object, so a test can change the answer between calls
    // and read what was seen afterwards.
    o.links = [l = links_] { return l; };
    shim_ = std::make_unique<MemberShim>(std::move(o));
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  http::Response serve(std::string method, std::string target, http::Headers headers = {}, std::string body = {}) {
    http::Request r;
    r.method = http::method_from_text(method);
    r.method_name = method;
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.set_body(std::move(body));
    // Each call gets a runtime of its own. What carries over from one call to the next is
    // therefore held by the shim or its directory, not by the runtime.
    async::Runtime rt;
    return rt.block_on(shim_->serve(r));
  }

  stdfs::path dir_;
  std::optional<z8uze::DeviceKeys> owner_;
  std::shared_ptr<RecordingLinks> links_;
  std::unique_ptr<MemberShim> shim_;
};

TEST_F(MemberShimTest, OnlyTheSignedFieldsLeaveThisComputer) {
  links_->answer = answer(200, R"({"ok":true})");
  http::Headers h;
  // authorization is given twice to show that the first value is the one passed on and the second
  // is dropped.
  for (auto [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
           {"host", "127.0.0.1:7315"}, {"authorization", "Bearer one"}, {"authorization", "Bearer two"},
           {"cookie", "session=1"},    {"user-agent", "curl"},          {"x-j8-device", "dev"},
           {"x-j8-ts", "1"},           {"x-j8-sig", "sig"},             {"content-type", "application/json"},
           {"x-forwarded-for", "10.0.0.9"}}) {
    h.add(k, v);
  }
  auto r = serve("POST", "/v1/devices/self/wg?x=1", h, R"({"k":1})");
  EXPECT_EQ(r.status, 200u);
  ASSERT_EQ(links_->seen.size(), 1u);
  const auto& s = links_->seen[0];
  EXPECT_EQ(s.method, "POST");
  // The prefix goes in front of the whole target, and the query string stays attached.
  EXPECT_EQ(s.target, "/v1/direct/home/v1/devices/self/wg?x=1");
  EXPECT_EQ(s.body, R"({"k":1})");
  using H = std::vector<std::pair<std::string, std::string>>;
  // The comparison is exact, so it fails on a header too many as well as on one missing or out of
  // order. host, cookie, user-agent and x-forwarded-for must all be gone.
  EXPECT_EQ(s.headers, (H{{"authorization", "Bearer one"},
                          {"x-j8-device", "dev"},
                          {"x-j8-ts", "1"},
                          {"x-j8-sig", "sig"},
                          {"content-type", "application/json"}}));
  // The owner from the join, at its session port rather than its join port.
  EXPECT_EQ(s.to.device_id, owner_->device_id());
  EXPECT_EQ(s.to.x_public, owner_->x_public());
  ASSERT_EQ(s.to.addresses.size(), 1u);
  EXPECT_EQ(s.to.addresses[0].first.to_string(), "192.168.1.2");
  EXPECT_EQ(s.to.addresses[0].second, kDefaultDirectPort);
}

TEST_F(MemberShimTest, AnswersAndFailuresOfTheRoad) {
  // The owner's own 404 and 401 pass through with their bodies unchanged. A 503 from the road
  // depends on the call: logout turns it into a 502 that quotes the road's message, while the
  // device list, with nothing cached, gives a 503 with a text of its own.
  struct Case {
    std::string method, path;
    http::Response road;
    unsigned status;
    std::string body;  // exact, or the `message` when `error` is set
    std::string error;
  } cases[] = {
      {"GET", "/v1/devices/self", answer(404, R"({"error":"no_such_device"})"), 404, R"({"error":"no_such_device"})", ""},
      {"POST", "/v1/auth/logout", answer(401, R"({"error":"stale_timestamp"})"), 401, R"({"error":"stale_timestamp"})",
       ""},
      {"POST", "/v1/auth/logout", answer(503, R"({"error":"unavailable","message":"AbCdEfGh: timed out"})"), 502,
       "the owner's computer did not answer: AbCdEfGh: timed out", "bad_gateway"},
      {"GET", "/v1/devices", answer(503, R"({"error":"unavailable","message":"AbCdEfGh: timed out"})"), 503,
       "the owner's computer is not reachable and no device list is cached yet", "home_unreachable"},
  };
  for (const auto& c : cases) {
    // Each case needs a new shim and an empty directory, because an unanswered call makes the shim
    // hold back later list requests. The framework also runs SetUp and TearDown around the whole
    // test; that is harmless, since SetUp clears the directory first and removing a missing one
    // does nothing.
    SetUp();
    links_->answer = c.road;
    auto r = serve(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    auto type = r.headers.get("content-type");
    EXPECT_EQ(type.value_or(""), "application/json");
    if (c.error.empty()) {
      EXPECT_EQ(r.body, c.body);
    } else {
      auto v = bj::parse(r.body).as_object();
      EXPECT_EQ(v.at("error"), c.error.c_str());
      EXPECT_EQ(v.at("message"), c.body.c_str());
    }
    TearDown();
  }
}

// After the owner did not answer, device lists come from the cache without
// another attempt for a while; other calls still try.
TEST_F(MemberShimTest, AfterNoAnswerTheListWaitsOtherCallsTry) {
  links_->answer = answer(503, R"({"error":"unavailable","message":"no session"})");
  EXPECT_EQ(serve("GET", "/v1/devices").status, 503u);
  EXPECT_EQ(serve("GET", "/v1/devices").status, 503u);
  // The first list request reached the road and the second did not. Both got 503 because there is
  // no cached list to give instead.
  EXPECT_EQ(links_->seen.size(), 1u);
  // A call that is not a list request goes to the road even during the wait, and its failure comes
  // back as 502.
  EXPECT_EQ(serve("POST", "/v1/auth/refresh").status, 502u);
  EXPECT_EQ(links_->seen.size(), 2u);
}

// The member's shim and the held roster's gossip write one record: each
// takes a list only when it verifies and is newer than the one held, so
// direct-roster.json ends with the newest list whichever writer came last,
// and the shim's cache answers show what gossip brought.
TEST(MemberShimHeldRoster, TheShimAndTheGossipKeepOneRecord) {
  ::setenv("J8_ACCOUNT_KEYS", "file", 1);
  const auto dir = stdfs::temp_directory_path() / ("j8-member-held-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  stdfs::permissions(dir, stdfs::perms::owner_all);
  // This account's root plays the owner: its keys sign the statements that are meant to verify.
  z8uze::testing::RosterFixture account;
  account.approve("desk");
  auto fresh = z8uze::Client::create("http://127.0.0.1:7315", "laptop");
  auto state = fresh->state();
  state.session = device_records::Session{account.account, "tok", 0, "ref", 0, "approved", std::nullopt};
  state.root = account.root_id();
  j8::fs::write_state_file(dir / z8uze::kStateFileName, device_records::state_json(state));
  write_direct_bootstrap(dir, Bootstrap{account.root_id(), account.root_keys().x_pub_b64(), {"192.168.1.2:7317"}});
  // Gossip is checked with this client, which is loaded from the same directory the shim works on.
  auto client = z8uze::account::account_client(dir).first;
  ASSERT_NE(client, nullptr);

  // One list serves all the epochs. Only the epoch and the signer vary between steps, so these
  // alone decide whether a list is taken.
  device_records::DeviceList devices;
  devices.account = account.account;
  devices.root = account.root_id();
  devices.devices = account.devices();
  const bj::value list = j8::json::to_value(devices);
  // Signs a hash over the id and status of each device. The time grows with the epoch, so epoch 5
  // is stamped 1'700'000'000'005 and a higher epoch is later by both measures.
  auto statement = [&](std::uint64_t epoch, const z8uze::DeviceKeys& signer) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& d : devices.devices) entries.emplace_back(d.id, d.status);
    auto s = z8uze::sign_roster_statement(signer.identity(), epoch, *z8uze::roster_list_hash(entries),
                                          1'700'000'000'000 + static_cast<std::int64_t>(epoch));
    return *s;
  };
  // Builds the owner's answer to a list request: the shared list, this device's id as self, and
  // the signed statement.
  auto owner_answers = [&](std::uint64_t epoch, const z8uze::DeviceKeys& signer) {
    auto body = list.as_object();
    body["self"] = fresh->device_id();
    body["roster_statement"] = device_records::roster_statement_value(statement(epoch, signer));
    return answer(200, bj::serialize(body));
  };
  // Reads the record afresh from the file at each call. A file that cannot be read gives an empty
  // record without a statement, which the check in the loop below reports.
  auto on_disk = [&] {
    auto text = j8::fs::read_state_file(dir / direct::kRosterCacheFile, j8::fs::Links::refuse, 1 << 20);
    return text ? direct::read_held(*text) : direct::Held{};
  };

  // Both writers go through this one object: the shim gets it in its options, and the gossip
  // lambda calls it directly.
  auto held = std::make_shared<HeldRoster>(std::make_shared<direct::OwnerDeviceListCache>(dir), nullptr);
  auto links = std::make_shared<RecordingLinks>();
  MemberShim::Options o;
  o.data_dir = dir;
  o.held = held;
  o.links = [links] { return links; };
  MemberShim shim(std::move(o));
  auto get_list = [&] {
    http::Request r;
    r.method = http::Method::get;
    r.method_name = "GET";
    r.target = "/v1/devices";
    async::Runtime rt;
    return rt.block_on(shim.serve(r));
  };
  auto gossip = [&](std::uint64_t epoch) { return held->accept(*client, list, statement(epoch, account.root_keys())); };
  const auto stranger = z8uze::DeviceKeys::generate();

  struct Step {
    const char* name;
    std::function<void()> act;
    std::uint64_t epoch;  // held, in memory and on disk, afterwards
  };
  // The steps share one record, so their order matters and each expected epoch rests on the steps
  // before it. Epoch 3 is refused because 5 is held, and epoch 6 because 7 is.
  const Step steps[] = {
      {"gossip brings epoch 5", [&] { ASSERT_EQ(std::get<Accepted>(gossip(5)), Accepted::replaced); }, 5},
      {"the owner answers with an older list: it does not undo the newer one",
       [&] {
         links->answer = owner_answers(3, account.root_keys());
         EXPECT_EQ(get_list().status, 200u);
       },
       5},
      {"the owner answers with epoch 7", [&] {
         links->answer = owner_answers(7, account.root_keys());
         EXPECT_EQ(get_list().status, 200u);
       },
       7},
      {"gossip offers epoch 6 afterwards", [&] { EXPECT_EQ(std::get<Accepted>(gossip(6)), Accepted::unchanged); }, 7},
      {"an answer signed by another key", [&] {
         // Epoch 9 is newer than the 7 held, so the signature is the only ground for refusing it.
         // The request is still answered with 200.
         links->answer = owner_answers(9, stranger);
         EXPECT_EQ(get_list().status, 200u);
       },
       7},
  };
  std::int64_t live = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    // Memory and file are checked separately, so a list taken in one but not the other is noticed.
    EXPECT_EQ(held->epoch(), step.epoch);
    auto file = on_disk();
    ASSERT_TRUE(file.statement.has_value());
    EXPECT_EQ(file.statement->epoch, step.epoch);
    // Equality is allowed because a step need not move the live time. The check after the loop
    // then asks that it moved at least once.
    EXPECT_GE(file.live_ms, live) << "the owner's last word never goes back";
    live = file.live_ms;
  }
  EXPECT_GT(live, 0) << "the owner's answers moved the live time";

  // The owner away: the shim answers with what the record holds.
  links->answer = answer(503, R"({"error":"unavailable","message":"no session"})");
  auto cached = get_list();
  EXPECT_EQ(cached.status, 200u) << cached.body;
  // This header tells a list from the record apart from one the owner has just sent.
  EXPECT_EQ(cached.headers.get("x-j8-roster-source").value_or(""), "cache");
  auto body = bj::parse(cached.body).as_object();
  // Epoch 7 is the last one that was both verified and newer, so neither the late gossip nor the
  // stranger's answer left a trace.
  EXPECT_EQ(body.at("roster_statement").at("epoch"), 7);
  EXPECT_EQ(body.at("self"), fresh->device_id().c_str());
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace j8::daemon::connect
