/*
 * Tests the direct home against a real account store in a temporary folder, along with its merge
 * file and the small response helpers. HomeFolder creates the account, opens the home on the same
 * store and lets a test plant a store epoch or a merge record. The tests then check the resulting
 * list, epoch or file. The rate limit and statement cache are driven by given times, so no test
 * waits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <boost/json.hpp>

#include "base/fs/state_file.hpp"
#include "base/json/writer.hpp"
#include "remote/net/j8home/direct/home.hpp"
#include "remote/net/j8home/direct/merge.hpp"
#include "remote/net/j8home/direct/responses.hpp"
#include "base/sqlite/sqlite.hpp"
#include "remote/net/j8home/tests/home_fixture.hpp"
#include "remote/net/z8uze/trust.hpp"

namespace j8::home::direct {
namespace {

using home::testing::Account;
using home::testing::TempDir;
using home::testing::TestDevice;
namespace json = boost::json;

OwnerKeys keys_of(const TestDevice& d) { return {d.ed, {}, 1}; }

// A data folder whose home store has an account owned by `owner`.
struct HomeFolder {
  // Declaration order matters: members are destroyed in reverse, so the home and the account let
  // go of the store before the folder object ends.
  TempDir dir;
  Account account;
  std::shared_ptr<DirectHome> home;

  explicit HomeFolder(bool open_home = true) {
    account.create(dir.path() / "home");
    if (open_home) reopen();
  }
  void reopen() {
    // Both holders must drop the store before it is opened again, because a second opener is
    // refused while the first is alive.
    home.reset();
    account.store.reset();
    home = open_direct_home(dir.path(), keys_of(account.owner));
    // The fixture's calls and the home now share one store, so a join or approval made through the
    // account shows in the home's next list.
    account.store = home ? home->store_ptr() : nullptr;
  }
  void set_store_epoch(std::uint64_t e) {
    // Writes the stored epoch directly, which lets a test pick a value without making that many
    // roster changes.
    account.store->transact(0, "", [&](Txn& t) { meta_set(t.db(), "roster_epoch", std::to_string(e)); });
  }
  void write_merge(const Merge& m) {
    // Goes through the file rather than setting fields, so each use also covers writing, the
    // privacy check and loading. The load sets the path later saves go to.
    fs::write_state_file(dir.path() / kCloudMergeFile, j8::json::to_json(m));
    home->load_cloud_merge(dir.path());
  }
};

TEST(DirectHome, OpensOnlyAnExistingStoreOwnedByThisComputer) {
  TempDir empty;
  // The folder exists but home.db does not, so the missing file alone must give nullptr.
  std::filesystem::create_directories(empty.path() / "home");
  EXPECT_EQ(open_direct_home(empty.path(), keys_of(TestDevice())), nullptr);
  EXPECT_FALSE(std::filesystem::exists(empty.path() / "home" / "home.db")) << "nothing is created";

  HomeFolder f(false);
  // Frees the store the fixture still holds; otherwise the open would throw instead of reporting a
  // foreign root.
  f.account.store.reset();
  EXPECT_EQ(open_direct_home(f.dir.path(), keys_of(TestDevice())), nullptr) << "another device is the root";
  // Works only because the refused home above released its store when home_account returned
  // nullptr.
  auto home = open_direct_home(f.dir.path(), keys_of(f.account.owner));
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->account(), f.account.id);
  EXPECT_EQ(home->merge(), Merge{}) << "no merge file: the defaults";
  // While it is open, a second opener is refused with the store's reason.
  try {
    open_direct_home(f.dir.path(), keys_of(f.account.owner));
    ADD_FAILURE();
  } catch (const j8::Error& e) {
    EXPECT_STREQ(e.what(), "cannot open the home store: the account store is already in use by another process");
  }
}

TEST(DirectHome, SignedListVerifiesWithTheAccountClientsChecks) {
  HomeFolder f;
  // The devices end in three states: the phone approved, the second revoked, and a third still
  // waiting, which must not disturb the hash.
  TestDevice phone("Phone"), gone("Gone");
  ASSERT_EQ(f.account.join(phone).status, 201);
  ASSERT_EQ(f.account.approve(phone).status, 200);
  ASSERT_EQ(f.account.join(gone).status, 201);
  ASSERT_EQ(f.account.approve(gone).status, 200);
  ASSERT_EQ(f.account
                .call(f.account.owner, "POST", "/v1/devices/" + gone.id + "/revoke",
                      home::testing::revoke_body(f.account.owner, gone.id, f.account.id, unix_millis_now()))
                .status,
            200);
  TestDevice waiting("Waiting");
  ASSERT_EQ(f.account.join(waiting).status, 201);

  auto pair = f.home->device_list(phone.id);
  ASSERT_TRUE(pair);
  auto& [statement, list] = *pair;
  EXPECT_EQ(statement.account, f.account.id);
  // Nothing was learned from the service and no epoch was signed before, so the store's epoch is
  // used as it is.
  EXPECT_EQ(statement.epoch, f.account.store->roster_epoch());
  auto dl = device_records::read_device_list(list);
  std::vector<device_records::Device> counted;
  for (const auto& d : dl.devices) {
    // The same two states that list_hash_of counts; including the waiting device would give
    // another hash than the signed one.
    if (d.status == "approved" || d.status == "revoked") counted.push_back(d);
  }
  records::Pins pins;
  // The result holds an error, so an empty one means the statement and list agree.
  auto check = z8uze::verify_roster_statement_list(statement, f.account.owner.id, 0, dl.delegations, counted, pins);
  EXPECT_FALSE(check) << check->message();
  auto trust = z8uze::verify_device_list(f.account.id, f.account.owner.id, dl.devices, pins);
  EXPECT_EQ(trust.accepted.size(), 2u) << "the owner and the phone";
  EXPECT_TRUE(pins.revoked.count(gone.id));
}

TEST(DirectHome, StatementIsReusedUntilSixHoursAndEpochsFollowTheMergeRules) {
  HomeFolder f;
  std::int64_t now = 1'700'000'000'000;
  f.home->set_clock([&] { return now; });
  auto s1 = *f.home->sign_device_list();
  auto s2 = *f.home->sign_device_list();
  EXPECT_EQ(s1, s2) << "same ts and sig while nothing changed";
  // Exactly six hours, one millisecond past the longest age the cache accepts.
  now += 21'600'000;
  auto s3 = *f.home->sign_device_list();
  EXPECT_NE(s3.ts, s1.ts);
  // A fresh signature alone does not raise the epoch, since the hash still equals last_hash.
  EXPECT_EQ(s3.epoch, s1.epoch);

  // s is the store's epoch, j the last signed, a the service's and b the highest seen. For the
  // merged rows with a new hash, the highest of a, s and j is 100: b=0 gives 100 + 16 = 116, and
  // b=20,000 is cut to 10,100, giving 10,116. With the same hash only a + 1 = 101 is needed.
  struct Case {
    const char* what;
    std::uint64_t s, j, a, b;
    bool same_hash;
    std::uint64_t want;
  } cases[] = {
      {"not merged, new hash", 7, 0, 0, 0, false, 7},
      {"not merged, behind the last epoch", 7, 9, 0, 0, false, 10},
      {"merged, new hash", 7, 50, 100, 0, false, 116},
      {"merged, seen far ahead", 7, 50, 100, 20'000, false, 10'116},
      {"merged, same hash", 7, 50, 100, 0, true, 101},
  };
  for (const auto& c : cases) {
    f.set_store_epoch(c.s);
    Merge m;
    m.cloud_epoch = c.a;
    m.seen_epoch = c.b;
    m.last_epoch = c.j;
    // s1's hash stays valid through the loop because the cases change the stored epoch and not the
    // devices.
    m.last_hash = c.same_hash ? s1.list_hash : "0000";
    f.write_merge(m);
    auto s = f.home->sign_device_list();
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->epoch, c.want) << c.what;
    EXPECT_EQ(f.home->merge().last_epoch, c.want) << c.what;
  }
  // The saved file follows the record.
  std::ifstream in(f.dir.path() / kCloudMergeFile);
  // The last case moved last_epoch from 50 to 101 with the hash unchanged, so this also shows that
  // a raised epoch alone triggers a save.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(j8::json::from_json<Merge>(text).last_epoch, 101u);
}

TEST(DirectHome, ServiceExtrasJoinTheListAndOnlyAllowedRevocationsReplace) {
  HomeFolder f;
  TestDevice phone("Phone");
  ASSERT_EQ(f.account.join(phone).status, 201);
  ASSERT_EQ(f.account.approve(phone).status, 200);
  // Never joins the store, so it can reach the list only as an extra.
  TestDevice laptop("Laptop");
  auto extra = [&](const TestDevice& d, const char* status, std::optional<std::string> by) {
    json::object x;
    x["id"] = d.id;
    x["ed_pub"] = d.id;
    x["name"] = d.name;
    x["os"] = "linux";
    x["x_pub"] = d.x_pub;
    x["x_seq"] = 1;
    x["x_sig"] = d.x_sig;
    x["status"] = status;
    // As the service lists it: approved by the owner, with the certificate.
    x["approver"] = f.account.owner.id;
    x["cert"] = sign_b64(f.account.owner.ed, approval_text(f.account.id, d.id, d.name, f.account.owner.id));
    x["created"] = 1;
    if (by) {
      std::int64_t ts = 5;
      // Only the owner's and the device's own keys are at hand: a revocation naming a stranger is
      // signed with the device's key.
      const TestDevice& signer = *by == f.account.owner.id ? f.account.owner : d;
      json::object rev;
      rev["by"] = *by;
      rev["ts"] = ts;
      rev["sig"] = sign_b64(signer.ed, revocation_text(f.account.id, d.id, ts, *by));
      x["revocation"] = rev;
    } else {
      x["revocation"] = nullptr;
    }
    return json::value(x);
  };
  auto status_in = [&](const json::object& list, const std::string& id) -> std::string {
    for (const auto& d : list.at("devices").as_array()) {
      if (d.at("id").as_string() == id) return std::string(d.at("status").as_string());
    }
    return "absent";
  };
  // An id that is not a string cannot be matched to a row, so the merge has to skip this entry.
  json::object bad_id;
  bad_id["id"] = 5;
  // The extras as the merge record keeps them.
  auto keep = [&](std::vector<json::value> extras) {
    // Replaces the whole record, so extras from an earlier call do not linger.
    Merge m;
    m.extras = std::move(extras);
    m.cloud_epoch = 3;
    m.last_hash = "h";
    f.write_merge(m);
  };
  // One extra for each outcome: appended, refused for its revoker, skipped for its id, and refused
  // because it names the owner.
  keep({extra(laptop, "approved", std::nullopt), extra(phone, "revoked", TestDevice().id), json::value(bad_id),
        extra(f.account.owner, "revoked", f.account.owner.id)});
  auto list = *f.home->device_list_json(f.account.owner.id);
  EXPECT_EQ(status_in(list, laptop.id), "approved") << "a service-only device is appended";
  EXPECT_EQ(status_in(list, phone.id), "approved") << "a revocation by a stranger is ignored";
  EXPECT_EQ(status_in(list, f.account.owner.id), "approved") << "the owner is never revoked from the service";
  // Owner, phone and laptop; the entry with the numeric id added nothing.
  EXPECT_EQ(list.at("devices").as_array().size(), 3u);

  // Here the revoker is the phone itself, so the extra replaces the store's approved row.
  keep({extra(phone, "revoked", phone.id)});
  list = *f.home->device_list_json(f.account.owner.id);
  EXPECT_EQ(status_in(list, phone.id), "revoked") << "a device may revoke itself";
  EXPECT_EQ(f.home->merge().cloud_epoch, 3u);
}

TEST(CloudMerge, FileFormsCapsAndPrivacy) {
  HomeFolder f;
  auto write_raw = [&](const std::string& text, mode_t mode = 0600) {
    auto p = f.dir.path() / kCloudMergeFile;
    // Starting from no file keeps the mode and content of the previous call out of this one.
    std::filesystem::remove(p);
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    // A new home begins with default values, so a rejected file shows as Merge{} and not as the
    // record loaded before it.
    f.home = std::make_shared<DirectHome>(f.account.id, f.account.store, keys_of(f.account.owner));
    f.home->load_cloud_merge(f.dir.path());
    return f.home->merge();
  };
  EXPECT_EQ(write_raw(R"({"extras":[],"cloud_epoch":5,"last_epoch":7,"last_hash":"h","x":1})").cloud_epoch, 5u)
      << "seen_epoch may be absent; unknown members are skipped";
  // Array elements follow the member order of the record, which makes 2 the seen_epoch.
  EXPECT_EQ(write_raw(R"([[],1,2,3,"h"])").seen_epoch, 2u) << "the array form";
  EXPECT_EQ(write_raw(R"({"extras":[],"cloud_epoch":5,"last_epoch":7})"), Merge{}) << "last_hash is required";
  // A repeated member, and in the next check text after the closing brace, reject the whole file
  // rather than keeping the part already read.
  EXPECT_EQ(write_raw(R"({"extras":[],"cloud_epoch":5,"cloud_epoch":6,"last_epoch":7,"last_hash":""})"), Merge{});
  EXPECT_EQ(write_raw(R"({"extras":[],"cloud_epoch":5,"last_epoch":7,"last_hash":"h"} x)"), Merge{});
  EXPECT_EQ(write_raw(R"({"extras":[],"cloud_epoch":5,"last_epoch":7,"last_hash":"h"})", 0666), Merge{})
      << "a file others may write is ignored";

  write_raw(R"({"extras":[],"cloud_epoch":5,"last_epoch":7,"last_hash":"h"})");
  // The cap is the larger of 5 and 7 plus 10,000, hence 10,007.
  f.home->note_cloud_epoch_seen(1'000'000);
  EXPECT_EQ(f.home->merge().seen_epoch, 10'007u);
  // With the file gone, any later save would show by bringing it back.
  std::filesystem::remove(f.dir.path() / kCloudMergeFile);
  f.home->note_cloud_epoch_seen(1'000'000);
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / kCloudMergeFile)) << "nothing to change, nothing written";
  // One above the cap is cut to 10,007, which equals the stored value and so changes nothing.
  f.home->note_cloud_epoch_seen(10'008);
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / kCloudMergeFile)) << "capped at 10,007";

  DirectHome unloaded(f.account.id, f.account.store, keys_of(f.account.owner));
  // The record in memory does change here, but without a load there is no path to save it to.
  unloaded.note_cloud_epoch_seen(3);
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / kCloudMergeFile)) << "no save before a load";
}

TEST(DirectResponses, StatusesHostsAddressesAndTheRateLimit) {
  EXPECT_EQ(error_json_response(1000, "x", "y").status, 500u);
  EXPECT_EQ(error_json_response(404, "not_found", "gone").body, R"({"error":"not_found","message":"gone"})");
  EXPECT_EQ(json_response_no_store(42, "{}").status, 502u);
  EXPECT_EQ(*json_response_no_store(200, "{}").headers.get("cache-control"), "no-store");

  // The listener's port is 7315. Port 7314 is loopback too and still refused, letter case and
  // outer spaces do not matter, and a bare name passes. No Host at all passes, while a second
  // foreign Host fails the request.
  struct Case {
    std::vector<std::string> hosts;
    bool ok;
  } cases[] = {
      {{"127.0.0.1:7315"}, true}, {{"127.0.0.1:7314"}, false}, {{"LOCALHOST:7315"}, true}, {{"[::1]:7315"}, true},
      {{"127.0.0.1:7315\x01"}, false}, {{" 127.0.0.1:7315 "}, true},
      {{"localhost"}, true},      {{}, true},                 {{"127.0.0.1:"}, false},
      {{"127.0.0.1:123456"}, false}, {{"127.0.0.1:12a"}, false}, {{"evil.example:7315"}, false},
      {{"127.0.0.1:7315", "10.0.0.2:7315"}, false},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& v : c.hosts) h.add("Host", v);
    EXPECT_EQ(loopback_host_ok(h, 7315), c.ok) << (c.hosts.empty() ? "(none)" : c.hosts.front());
  }

  auto a = direct_peer_address("device-a");
  EXPECT_EQ(a, direct_peer_address("device-a"));
  // Both prefixes are allowed because the second octet depends on the parity of a hash byte.
  EXPECT_TRUE(a.rfind("198.18.", 0) == 0 || a.rfind("198.19.", 0) == 0) << a;

  DirectRateLimit limit;
  auto t0 = DirectRateLimit::Clock::now();
  for (int i = 1; i <= 30; ++i) EXPECT_TRUE(limit.check_at(t0)) << i;
  // The 31st request, still inside the window. One second later, at exactly 60 s, a new window
  // opens and the count starts again at one.
  EXPECT_FALSE(limit.check_at(t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(limit.check_at(t0 + std::chrono::seconds(60)));
}

}  // namespace
}  // namespace j8::home::direct
