/*
 * Exercises the home account store end to end: opening its SQLite file, enrolling devices, signed
 * requests, sessions, invites, the audit trail and the event hub. Most tests create an account in
 * a temporary folder, sign requests with a test device's key, pass them to the store in-process
 * and compare status and error code. What the answers don't show is read back through a store
 * transaction or by draining event and socket queues. A store holds its file locked while open, so
 * tests that restart it or edit the database directly first destroy the store object. Many cases
 * depend on earlier ones in the same test, because rate counters, live invites, the roster epoch
 * and audit ids build up.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <boost/json.hpp>

#include "base/json/writer.hpp"
#include "remote/net/j8home/hub.hpp"
#include "remote/net/j8home/ops.hpp"
#include "base/sqlite/sqlite.hpp"
#include "remote/net/j8home/tests/home_fixture.hpp"

namespace j8::home {
namespace {

using testing::Account;
using testing::code_of;
using testing::TempDir;
using testing::TestDevice;
namespace json = boost::json;

// Reads a value straight from home.db through a second connection; only
// possible after the store has let go of the file.
std::int64_t count_rows(sql::Db& db, const std::string& sql) {
  auto q = db.query(sql);
  return q.step() ? q.int64(0) : -1;
}

// Lists the audit kinds in the order they were written, so back() is the newest row. It reads
// through a store transaction because the open store keeps other connections out of the file.
std::vector<std::string> audit_kinds(HomeStore& store) {
  std::vector<std::string> kinds;
  store.transact(unix_millis_now(), "", [&](Txn& t) {
    auto q = t.db().query("SELECT kind FROM audit ORDER BY id");
    while (q.step()) kinds.push_back(q.text(0));
  });
  return kinds;
}

// ---- open and meta ------------------------------------------------------

TEST(HomeStoreOpen, CreatesSchemaKeepsSecretAndRefusesNewerOrBusyFiles) {
  TempDir dir;
  // Two levels that don't exist yet, so open has to create the parent folder as well.
  auto folder = dir.path() / "a" / "home";
  std::string secret;
  {
    auto store = HomeStore::open(folder);
    EXPECT_FALSE(store->account_id());
    store->transact(0, "", [&](Txn& t) {
      secret = *meta_get(t.db(), "token_secret");
      EXPECT_EQ(count_rows(t.db(), "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
                                   "('meta','devices','sessions','seen','audit','invites')"),
                6);
      EXPECT_EQ(count_rows(t.db(), "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                                   "('sessions_device','seen_ts')"),
                2);
      EXPECT_EQ(count_rows(t.db(), "PRAGMA user_version"), 1);
    });
    EXPECT_EQ(secret.size(), 43u);
    // The file stays locked while the store is open.
    try {
      // ADD_FAILURE doesn't throw, so a second open that succeeded is reported by the next line
      // and can't be caught below as the expected HomeError.
      HomeStore::open(folder);
      ADD_FAILURE() << "a second open succeeded";
    } catch (const HomeError& e) {
      EXPECT_EQ(e.kind(), HomeError::Kind::in_use);
      EXPECT_STREQ(e.what(), "the account store is already in use by another process");
    }
  }
  {
    // The first store went out of scope with its block, which released the lock. Finding the same
    // secret shows that open creates one only when needed; a new one at each start would
    // invalidate the tokens already handed out.
    auto store = HomeStore::open(folder);
    store->transact(0, "", [&](Txn& t) { EXPECT_EQ(*meta_get(t.db(), "token_secret"), secret); });
  }
  {
    // This direct connection raises the schema number from 1 to 2. Its own block closes it before
    // the store tries the file again, so the refusal comes from the version and not from a lock.
    auto db = sql::Db::open(folder / "home.db");
    db->exec("PRAGMA user_version=2");
  }
  try {
    HomeStore::open(folder);
    ADD_FAILURE() << "a newer schema was opened";
  } catch (const HomeError& e) {
    EXPECT_STREQ(e.what(), "this account store is from a newer version of J8 (schema 2)");
  }
}

// The files hold the token secret: owner-only under a umask that lets
// others read, and files an older version left readable are narrowed.
TEST(HomeStoreOpen, FilesAreOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  const auto folder = dir.path() / "home";
  // Gives the permission bits including setuid, setgid and sticky, or -1 for a missing path. As -1
  // equals no mode, a plain comparison also proves that the file exists.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  // With mask 022 a default creation gives 0755 for a folder (0777 less 022) and 0644 for a file,
  // so 0700 and 0600 below can't come from the umask. The mask belongs to the whole process and
  // has to be put back at the end.
  const mode_t old_mask = ::umask(022);
  {
    auto store = HomeStore::open(folder);
    // Commits a write first, so that the WAL file exists when its mode is checked.
    store->transact(0, "", [&](Txn& t) { t.db().exec("INSERT INTO meta(k,v) VALUES('x','y')"); });
    EXPECT_EQ(mode(folder), 0700);
    // Exclusive locking keeps the WAL index in memory: there may be no -shm.
    for (const char* name : {"home.db", "home.db-wal"}) EXPECT_EQ(mode(folder / name), 0600) << name;
    if (std::filesystem::exists(folder / "home.db-shm")) EXPECT_EQ(mode(folder / "home.db-shm"), 0600);
  }
  // SQLite may remove the side files when the last connection closes, so only those still there
  // are loosened.
  for (const char* name : {"home.db", "home.db-wal", "home.db-shm"}) {
    if (std::filesystem::exists(folder / name)) std::filesystem::permissions(folder / name, std::filesystem::perms(0644));
  }
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  {
    auto store = HomeStore::open(folder);
    EXPECT_EQ(mode(folder), 0700);
    for (const char* name : {"home.db", "home.db-wal", "home.db-shm"}) {
      if (std::filesystem::exists(folder / name)) EXPECT_EQ(mode(folder / name), 0600) << name;
    }
  }
  ::umask(old_mask);
}

// Damages the stored secret behind the store's back and checks that the next open replaces it,
// records that as the newest audit row and thereby invalidates the access token issued earlier.
TEST(HomeStoreOpen, MalformedTokenSecretIsReplacedAndAudited) {
  TempDir dir;
  std::string access;
  Account acct;
  acct.create(dir.path());
  access = acct.owner.access;
  // Releases the file lock; the direct connection below and the later open both need the file
  // free.
  acct.store.reset();
  {
    auto db = sql::Db::open(dir.path() / "home.db");
    db->exec("UPDATE meta SET v='AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=' WHERE k='token_secret'");
  }
  acct.store = HomeStore::open(dir.path());
  std::string secret;
  acct.store->transact(0, "", [&](Txn& t) { secret = *meta_get(t.db(), "token_secret"); });
  EXPECT_EQ(secret.size(), 43u);
  auto kinds = audit_kinds(*acct.store);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "token_secret_replaced");
  // Tokens made under the old secret no longer pass.
  EXPECT_EQ(code_of(acct.call(acct.owner, "GET", "/v1/devices")), "bad_token");
}

// Follows one key through a window of 1000 with a limit of 2, using made-up clock values: two hits
// pass, further ones are refused, and the window ends exactly at start plus length.
TEST(RateTable, FixedWindowsCountRefusalsAndPruneEndedKeys) {
  RateTable t;
  EXPECT_TRUE(t.hit("k", 2, 1000, 0));
  EXPECT_TRUE(t.hit("k", 2, 1000, 10));
  EXPECT_FALSE(t.hit("k", 2, 1000, 20));
  EXPECT_FALSE(t.hit("k", 2, 1000, 30));
  // The refused hits at 20 and 30 raised the count to 4. Had they not been counted it would be 2,
  // and 2 is not over a limit of 2, because the comparison is strict.
  EXPECT_TRUE(t.over("k", 2, 999));
  // The window that began at 0 is finished at 1000, not at 1001, so this hit opens a new one with
  // a count of 1. That is why the key is not over a limit of 1 on the next line.
  EXPECT_TRUE(t.hit("k", 2, 1000, 1000));
  EXPECT_FALSE(t.over("k", 1, 1000));

  RateTable big;
  // Each key keeps the window length it was hit with: 300 keys end at 100 and 200 keys at 100000.
  // Ended keys take up space until a later hit clears them.
  for (int i = 0; i < 300; ++i) big.hit("old" + std::to_string(i), 5, 100, 0);
  for (int i = 0; i < 200; ++i) big.hit("live" + std::to_string(i), 5, 100'000, 0);
  ASSERT_EQ(big.size(), 500u);
  big.hit("new", 5, 100, 500);
  // At time 500 the 300 short windows are over and dropped, which leaves 200 live keys plus the
  // new one.
  EXPECT_EQ(big.size(), 201u);
}

// ---- device rows ----------------------------------------------------------

TEST(Enrolment, ChecksInOrderWithTheirCodes) {
  TestDevice d;
  auto base = d.enrolment_object();
  // Copies the valid enrolment and changes one member without signing again, so each case differs
  // from a passing one in a single place and cases can't affect each other.
  auto with = [&](const char* key, auto v) {
    auto o = base;
    o[key] = json::value_from(v);
    return json::value(o);
  };
  auto without = [&](const char* key) {
    auto o = base;
    o.erase(key);
    return json::value(o);
  };
  std::string zero_key = crypto::base64url_encode(crypto::Bytes(32, 0));
  crypto::Bytes one(32, 0);
  // X25519 ignores the top bit of the last byte, so these bytes stand for the coordinate 1, a
  // low-order point that gives no usable shared secret. It is refused although the bytes differ
  // from a plain 1.
  one[0] = 1;
  one[31] = 0x80;
  // A genuine signature by the right key, but over a text with the public key before the sequence
  // number. It shows that the order of the signed fields matters.
  std::string swapped_sig = sign_b64(d.ed, "j8-x25519-v1\n" + d.x_pub + "\n1");
  struct Case {
    const char* what;
    json::value v;
    const char* code;  // "" passes
  } cases[] = {
      {"valid", json::value(base), ""},
      {"os null", with("os", json::value(nullptr)), ""},
      {"os absent", without("os"), ""},
      {"not an object", json::value(json::array()), "missing_device"},
      {"os a number", with("os", 7), "bad_name"},
      {"os with slash", with("os", "linux/x"), "bad_name"},
      {"os of 33 letters", with("os", std::string(33, 'a')), "bad_name"},
      {"os letters digits spaces", with("os", "Debian 13 x86_64"), ""},
      {"name of 257 bytes", with("name", std::string(257, 'a')), "bad_name"},
      {"name with control", with("name", "a\x01" "b"), "bad_name"},
      {"name padded", with("name", " a"), "bad_name"},
      {"ed_pub padded", with("ed_pub", d.id + "="), "bad_key"},
      {"x_pub zero", with("x_pub", zero_key), "bad_key"},
      {"x_pub one with top bit", with("x_pub", crypto::base64url_encode(one)), "bad_key"},
      {"x_seq 0", with("x_seq", 0), "bad_x_seq"},
      {"x_seq too big", with("x_seq", 1'000'000'001), "bad_x_seq"},
      {"x_seq 1.5", with("x_seq", 1.5), "bad_x_seq"},
      {"x_seq 5.0", with("x_seq", 5.0), "bad_x_seq"},
      {"binding over swapped values", with("x_sig", swapped_sig), "bad_key_binding_signature"},
      {"x_seq changed", with("x_seq", 2), "bad_key_binding_signature"},
  };
  // check_enrolment returns either the parsed request or an error code as a string. The range
  // cases for x_seq expect bad_x_seq although their signature no longer fits either, which pins
  // the range check before the signature check. A JSON double is refused even when whole, as with
  // 5.0.
  for (const auto& c : cases) {
    auto r = check_enrolment(c.v);
    if (*c.code == 0) {
      // The std::get in the message runs only when the expectation fails, and then the variant
      // does hold the string.
      EXPECT_TRUE(std::holds_alternative<EnrolmentRequest>(r)) << c.what << ": " << std::get<std::string>(r);
    } else {
      // ASSERT and not EXPECT, because std::get on the next line would throw if the enrolment had
      // passed.
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.what;
      EXPECT_EQ(std::get<std::string>(r), c.code) << c.what;
    }
  }
  TestDevice big;
  // The largest sequence number still allowed; one more is refused above. The binding signature
  // covers the number, so it has to be made again or the case would fail on the signature.
  big.x_seq = 1'000'000'000;
  big.x_sig = sign_b64(big.ed, x25519_binding_text(1'000'000'000u, big.x_pub));
  EXPECT_TRUE(std::holds_alternative<EnrolmentRequest>(check_enrolment(big.enrolment_object())));
}

TEST(DeviceRows, RosterEpochTextAndCandidates) {
  struct {
    const char* text;
    // Text that is not wholly a decimal number in range gives 0 rather than an error. A leading
    // plus is accepted, a minus is not, and 18446744073709551616 is one more than 64 bits can
    // hold.
    std::uint64_t want;
  } epochs[] = {{"+7", 7}, {"-1", 0}, {"7a", 0}, {"", 0}, {"+", 0}, {"18446744073709551616", 0}, {"42", 42}};
  for (const auto& e : epochs) EXPECT_EQ(parse_roster_epoch(e.text), e.want) << e.text;

  auto cands = [](const char* kind, const char* addr) {
    json::array a;
    json::object o;
    o["kind"] = kind;
    o["addr"] = addr;
    // An unknown member must not cause a refusal, and it must not come out again either: the exact
    // text compared below has only kind and addr.
    o["extra"] = 1;
    a.push_back(o);
    return a;
  };
  // Kinds are matched in lower case, and relay is not accepted from a device. The port must be
  // present and 123456 is too long for one; brackets need an address inside, which may carry a
  // zone such as %eth0.
  struct {
    const char* kind;
    const char* addr;
    bool ok;
  } cases[] = {
      {"host", "192.168.1.20:7316", true},   {"srflx", "[fe80::1%eth0]:7316", true},
      {"relay", "relay.example:7316", false}, {"host", "192.168.1.20:", false},
      {"host", "192.168.1.20:123456", false}, {"HOST", "192.168.1.20:1", false},
      {"host", "[]:1", false},
  };
  for (const auto& c : cases) {
    auto r = check_candidates(cands(c.kind, c.addr));
    EXPECT_EQ(r.has_value(), c.ok) << c.kind << " " << c.addr;
    if (r) EXPECT_EQ(j8::json::write_compact(candidate_to_json(r->front())), std::string(R"({"kind":")") + c.kind + R"(","addr":")" + c.addr + "\"}");
  }
}

// ---- account, sign-in, sessions --------------------------------------------

TEST(HomeAccount, CreationWritesOwnerRowEpochAuditAndSession) {
  TempDir dir;
  Account a;
  a.create(dir.path());
  EXPECT_EQ(a.id.size(), 22u);
  EXPECT_EQ(*a.store->root_device(), a.owner.id);
  EXPECT_EQ(a.store->roster_epoch(), 1u);
  // Creating the account also signs its first device in, so one call leaves three rows, in this
  // order.
  EXPECT_EQ(audit_kinds(*a.store), (std::vector<std::string>{"account_created", "signin", "session_issued"}));
  auto list = a.call(a.owner, "GET", "/v1/devices");
  ASSERT_EQ(list.status, 200) << code_of(list);
  const auto& dev = list.body.at("devices").as_array().at(0).as_object();
  EXPECT_EQ(dev.at("status"), "approved");
  EXPECT_EQ(json::serialize(dev.at("enroll")), R"({"source":"owner"})");
  // A store holds a single account; a second creation is refused even for a different device with
  // a valid enrolment.
  try {
    a.store->create_account(TestDevice().enrolment(), "127.0.0.1");
    ADD_FAILURE();
  } catch (const HomeError& e) {
    EXPECT_STREQ(e.what(), "the account is already set up on this computer");
  }
  auto bad = TestDevice().enrolment();
  // Set directly on the struct, so the value doesn't pass through the JSON check. create_account
  // has to validate for itself.
  bad.x_seq = 0;
  TempDir other;
  auto fresh = HomeStore::open(other.path());
  try {
    fresh->create_account(bad, "127.0.0.1");
    ADD_FAILURE();
  } catch (const HomeError& e) {
    EXPECT_STREQ(e.what(), "invalid device: bad_x_seq");
  }
  // The refused creation left no account behind, so the store can still be set up.
  EXPECT_FALSE(fresh->account_id());
}

// Starts from a correctly signed request and spoils one part at a time, which shows which check
// answers first and with which code. The accepted requests at the end cover clock skew, the
// timestamp's text form and replay.
TEST(HomeAuth, RefusalsInOrderWithTheirCodes) {
  TempDir dir;
  Account a;
  a.create(dir.path());
  auto good = a.owner.sign("GET", "/v1/devices", "", a.id);
  // Signs a fresh request for each case and changes it afterwards without signing again.
  auto with = [&](auto change) {
    HomeRequest r = a.owner.sign("GET", "/v1/devices", "", a.id);
    change(r);
    return a.store->handle_request(r);
  };
  // substr(7) cuts off "Bearer " so that only the case of the scheme changes. The scheme must
  // match exactly: a lower-case one counts as no token at all, while "Bearer x" is a token that
  // fails its own check.
  EXPECT_EQ(code_of(with([](HomeRequest& r) { r.authorization = "bearer " + r.authorization->substr(7); })),
            "missing_token");
  EXPECT_EQ(code_of(with([](HomeRequest& r) { r.authorization = "Bearer"; })), "missing_token");
  EXPECT_EQ(code_of(with([](HomeRequest& r) { r.authorization = "Bearer x"; })), "bad_token");
  EXPECT_EQ(code_of(with([](HomeRequest& r) { r.signature.reset(); })), "unsigned");
  EXPECT_EQ(code_of(with([](HomeRequest& r) { r.device = TestDevice().id; })), "token_not_bound_to_device");
  // The signature covers the target with its query string, so adding a parameter after signing
  // breaks it.
  EXPECT_EQ(code_of(with([](HomeRequest& r) { r.target = "/v1/devices?x=1"; })), "bad_signature");

  // The skew bound is inclusive; a fraction is signed exactly as sent.
  std::int64_t now = unix_millis_now();
  auto at = [&](std::int64_t ts) { return a.store->handle_request(a.owner.sign("GET", "/v1/devices", "", a.id, ts)); };
  // Signed 70 s ago is too old and 50 s ago passes. Both keep a distance from the limit between
  // them, so the time the test takes doesn't change the result.
  EXPECT_EQ(code_of(at(now - 70'000)), "stale_timestamp");
  EXPECT_EQ(at(now - 50'000).status, 200);
  HomeRequest frac = a.owner.sign("GET", "/v1/devices", "", a.id);
  // The statement contains the timestamp as text. A server that parsed the number and printed it
  // again could lose the ".25" and check the signature against a different statement.
  frac.timestamp = std::to_string(unix_millis_now()) + ".25";
  frac.signature = sign_b64(a.owner.ed, format_signed_statement("GET", "/v1/devices", *frac.timestamp,
                                                                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", a.id));
  EXPECT_EQ(a.store->handle_request(frac).status, 200);

  // Replay: the same request twice.
  EXPECT_EQ(a.store->handle_request(good).status, 200);
  // Signature and timestamp are still good here; only the record of the first use makes the store
  // refuse.
  auto again = a.store->handle_request(good);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(code_of(again), "replay");
}

// Checks what survives a restart: used requests stay used, unused ones still work, and approval
// persists. Then it revokes the phone and shows that its next signed call is turned away.
TEST(HomeAuth, ReplayIsRefusedAfterRestartAndRevokedDevicesAreRefused) {
  TempDir dir;
  Account a;
  a.create(dir.path());
  TestDevice phone("Phone");
  ASSERT_EQ(a.join(phone).status, 201);
  ASSERT_EQ(a.approve(phone).status, 200);
  auto req = a.owner.sign("GET", "/v1/devices", "", a.id);
  EXPECT_EQ(a.store->handle_request(req).status, 200);
  // Signed before the restart but sent after it. That it passes shows the replay refusal concerns
  // the used request and not everything signed earlier.
  auto phone_req = phone.sign("GET", "/v1/sessions", "", a.id);
  // Assigning alone wouldn't do: the right-hand side runs first, so the new open would meet the
  // lock of the old store.
  a.store.reset();
  a.store = HomeStore::open(dir.path());
  EXPECT_EQ(code_of(a.store->handle_request(req)), "replay") << "a replay record survives a restart";
  EXPECT_EQ(a.store->handle_request(phone_req).status, 200);

  auto revoked = a.call(a.owner, "POST", "/v1/devices/" + phone.id + "/revoke",
                        testing::revoke_body(a.owner, phone.id, a.id, unix_millis_now()));
  ASSERT_EQ(revoked.status, 200) << code_of(revoked);
  auto refused = a.call(phone, "GET", "/v1/devices/self");
  // 403 and not 401: the device is refused for its standing, not for a faulty signature.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(code_of(refused), "unknown_or_revoked_device");
}

// Sends bad signatures from one address until it is locked out, then checks that the audit trail
// kept only a few of the failures and that other addresses still get through.
TEST(HomeAuth, LockOutAfterThirtyFailuresAndAuditThrottle) {
  TempDir dir;
  Account a;
  a.create(dir.path());
  auto bad = [&] {
    HomeRequest r = a.owner.sign("GET", "/v1/devices", "", a.id);
    // The token is valid and the key is the right one, but the signed text is not the request's
    // statement. The separate peer address keeps these failures apart from the owner's normal
    // calls.
    r.signature = sign_b64(a.owner.ed, "something else " + *r.timestamp);
    r.peer = "10.1.1.1";
    return a.store->handle_request(r);
  };
  // A limit of 30 is exceeded only once 31 failures are counted, so 31 requests still get their
  // own error and the 32nd gets 429.
  for (int i = 0; i < 31; ++i) EXPECT_EQ(code_of(bad()), "bad_signature") << i;
  auto locked = bad();
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(code_of(locked), "too_many_failures");
  auto kinds = audit_kinds(*a.store);
  // 31 failures leave 6 rows. Without this throttle, anyone able to send requests could fill the
  // trail and push older rows out.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "auth_failed"), 6);
  // Another address is not locked out.
  EXPECT_EQ(a.call(a.owner, "GET", "/v1/devices").status, 200);
}

// The owner's daemon reaches its home from 127.0.0.1, as does every other
// program of this computer: junk from there is counted for the address and
// refused once over the limit, while requests the owner's device signed
// count for the device and go on. The device's own failures still lock it
// out.
TEST(HomeAuth, JunkFromASharedAddressDoesNotLockOutTheDevicesSignedCalls) {
  struct Case {
    const char* name;
    int junk;
    const char* refused;
  } cases[] = {{"a stolen token with bad signatures", 31, "too_many_failures"},
               {"unsigned refreshes", 120, "rate_limited"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Account a;
    a.create(dir.path());
    auto refresh_body = [&](const std::string& token) {
      json::object b;
      b["refresh_token"] = token;
      return json::serialize(b);
    };
    const bool refreshes = std::string_view(c.name) == "unsigned refreshes";
    // Neither kind carries a valid signature of the owner's device: the refresh has none, and the
    // other is signed by a newly made key while showing the owner's token. So both count for the
    // address and not for the device.
    auto junk = [&] {
      HomeRequest r;
      if (refreshes) {
        r.method = "POST";
        r.target = "/v1/auth/refresh";
        r.body = refresh_body("j8r1." + a.id + ".guessed.secret");
      } else {
        r = a.owner.sign("GET", "/v1/devices", "", a.id);
        r.signature = sign_b64(TestDevice().ed, "junk " + *r.timestamp);
      }
      return a.store->handle_request(r);
    };
    for (int i = 0; i < c.junk; ++i) EXPECT_NE(junk().status, 429) << i;
    auto refused = junk();
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(code_of(refused), c.refused);
    // The owner's own signed calls from the same address.
    HomeRequest own = refreshes ? a.owner.sign("POST", "/v1/auth/refresh", refresh_body(a.owner.refresh), a.id)
                                : a.owner.sign("GET", "/v1/devices", "", a.id);
    // A refresh is made when the access token may have expired, so the device's signature and the
    // refresh token have to suffice without it.
    if (refreshes) own.authorization.reset();
    auto answered = a.store->handle_request(own);
    EXPECT_EQ(answered.status, 200) << code_of(answered);
  }

  // Failures the device signed itself count for the device.
  TempDir dir;
  Account a;
  a.create(dir.path());
  TestDevice phone("Phone");
  ASSERT_EQ(a.join(phone).status, 201);
  ASSERT_EQ(a.approve(phone).status, 200);
  // Two minutes back is well past the allowed skew. Adding i below gives each request its own
  // timestamp, at most 30 ms later and therefore still stale.
  const std::int64_t stale = unix_millis_now() - 120'000;
  for (int i = 0; i < 31; ++i) {
    EXPECT_EQ(code_of(a.store->handle_request(a.owner.sign("GET", "/v1/devices", "", a.id, stale + i))),
              "stale_timestamp");
  }
  EXPECT_EQ(code_of(a.call(a.owner, "GET", "/v1/devices")), "too_many_failures");
  EXPECT_EQ(a.call(phone, "GET", "/v1/devices").status, 200) << "the address itself is not locked out";
}

// Trades a refresh token twice, then presents a spent one. Reuse means two parties may hold the
// token, so the whole session ends, including its newest token.
TEST(HomeSessions, RefreshRotatesAndReuseKillsTheSession) {
  TempDir dir;
  Account a;
  a.create(dir.path());
  auto refresh = [&](const std::string& token) {
    json::object b;
    b["refresh_token"] = token;
    HomeRequest r = a.owner.sign("POST", "/v1/auth/refresh", json::serialize(b), a.id);
    r.authorization.reset();
    return a.store->handle_request(r);
  };
  std::string first = a.owner.refresh;
  auto r1 = refresh(first);
  ASSERT_EQ(r1.status, 200) << code_of(r1);
  std::string second(r1.body.at("refresh_token").as_string());
  EXPECT_EQ(r1.body.at("device_status"), "approved");
  auto r2 = refresh(second);
  ASSERT_EQ(r2.status, 200);
  std::string third(r2.body.at("refresh_token").as_string());
  // The second token was already exchanged for the third, so this is a reuse, and the next line
  // shows that the unused third token died with it.
  auto reuse = refresh(second);
  EXPECT_EQ(code_of(reuse), "refresh_reuse_detected");
  EXPECT_EQ(code_of(refresh(third)), "session_revoked");
  // A token in proper form but for a different account id is answered differently from text that
  // is no refresh token at all.
  EXPECT_EQ(code_of(refresh("j8r1.other." + std::string(16, 'A') + ".x")), "not_found");
  EXPECT_EQ(code_of(refresh("nope")), "bad_refresh");
}

// Refreshes with an unknown session id 20 times. Each one is answered bad_refresh, but only 6 of
// them reach the audit trail.
TEST(HomeSessions, RefreshFailuresAreThrottledInTheTrail) {
  TempDir dir;
  Account a;
  a.create(dir.path());
  for (int i = 0; i < 20; ++i) {
    json::object b;
    b["refresh_token"] = "j8r1." + a.id + ".unknownsid.secret";
    HomeRequest r = a.owner.sign("POST", "/v1/auth/refresh", json::serialize(b), a.id);
    EXPECT_EQ(code_of(a.store->handle_request(r)), "bad_refresh");
  }
  auto kinds = audit_kinds(*a.store);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "refresh_failed"), 6);
}

// ---- invites, approval, revocation ------------------------------------------

TEST(HomeInvites, LifetimesLimitsAndTokenForms) {
  TempDir dir;
  HomeOptions o;
  Account a;
  a.create(dir.path(), o);
  auto make = [&](const char* body) { return a.call(a.owner, "POST", "/v1/devices/invite", body); };
  auto r = make("");
  ASSERT_EQ(r.status, 201) << code_of(r);
  EXPECT_EQ(r.body.at("expires_in").as_int64(), 600);
  // The lifetime can be shortened but not raised above 600 s: 601 gives 600. Zero, negative and
  // fractional values also end at 600 instead of failing the request, and a null name is taken as
  // none.
  struct {
    const char* body;
    std::int64_t in;
  } ttls[] = {{R"({"ttl_s":60})", 60}, {R"({"ttl_s":601})", 600}, {R"({"ttl_s":0})", 600},
              {R"({"ttl_s":-5})", 600}, {R"({"ttl_s":60.5})", 600}, {R"({"name":null})", 600}};
  for (const auto& t : ttls) {
    auto x = make(t.body);
    ASSERT_EQ(x.status, 201) << t.body << code_of(x);
    EXPECT_EQ(x.body.at("expires_in").as_int64(), t.in) << t.body;
  }
  // The raw string holds the JSON escape, so the control character appears only after parsing; the
  // name check has to look at the decoded text.
  EXPECT_EQ(code_of(make(R"({"name":"a\u0001"})")), "bad_name");
  EXPECT_EQ(code_of(make("{")), "bad_json");
  // These bring the live invites to 9: one from the first call and six from the lifetime table, as
  // refused requests create none. The next call makes the tenth, and the one after it is refused.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(make("").status, 201);
  auto last = make("");
  ASSERT_EQ(last.status, 201);
  EXPECT_EQ(code_of(make("")), "too_many_live_invites");
  // An invite withdrawn (its code never went out) no longer counts; one
  // that is not there, or no longer, is not withdrawn.
  const std::string token(last.body.at("token").as_string());
  EXPECT_TRUE(a.store->withdraw_invite(token));
  EXPECT_FALSE(a.store->withdraw_invite(token));
  // Well formed and for this account, but never issued, so there is nothing to withdraw.
  EXPECT_FALSE(a.store->withdraw_invite("j8i1." + a.id + "." + std::string(32, 'A')));
  // Withdrawing freed exactly one place: this call fills it and the next is refused again.
  EXPECT_EQ(make("").status, 201);
  EXPECT_EQ(code_of(make("")), "too_many_live_invites");

  for (const char* token : {"j8i1.abc.short", "j8i2.abc.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                            "j8i1.abc.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.x"})
    EXPECT_FALSE(parse_invite_token(token)) << token;
  // On success the parser returns the middle part, the account id. It checks form only; whether
  // such an invite exists is a question for the store.
  EXPECT_EQ(*parse_invite_token("j8i1.abc.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), "abc");
}

TEST(HomeInvites, RedeemApproveRevokeRoundWithEpochsEventsAndAudit) {
  TempDir dir;
  Account a;
  a.create(dir.path());
  // Subscribed before the phone joins, so that its first event is not missed.
  auto events = a.store->subscribe_events();
  TestDevice phone("Phone");
  std::string token = a.invite();
  HomeRequest redeem;
  redeem.method = "POST";
  redeem.target = "/v1/join/redeem";
  redeem.body = testing::redeem_body(phone, token, unix_millis_now());
  auto joined = a.store->handle_request(redeem);
  ASSERT_EQ(joined.status, 201) << code_of(joined);
  EXPECT_EQ(joined.body.at("device_status"), "pending");
  EXPECT_EQ(std::string(joined.body.at("account_id").as_string()), a.id);
  phone.take_session(joined.body);
  // try_receive doesn't wait, so the event must already be queued when handle_request returns.
  auto pending = events->try_receive();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->at("t"), "device_pending");
  // The same token a second time.
  redeem.body = testing::redeem_body(phone, token, unix_millis_now());
  // The body was built anew for the same token, so the refusal is due to the spent invite.
  EXPECT_EQ(code_of(a.store->handle_request(redeem)), "invite_invalid");

  // A pending device may see itself and log out, but not list devices.
  EXPECT_EQ(a.call(phone, "GET", "/v1/devices/self").status, 200);
  EXPECT_EQ(code_of(a.call(phone, "GET", "/v1/devices")), "device_not_approved");
  // A pending device is not yet part of the roster, so joining leaves the epoch at 1. Approval
  // below raises it to 2 and revocation to 3.
  EXPECT_EQ(a.store->roster_epoch(), 1u);
  // Takes a copy, since the snapshot's hash is compared with that of a later one after the
  // approval.
  auto snap1 = *a.store->roster_snapshot();

  EXPECT_EQ(code_of(a.call(a.owner, "POST", "/v1/devices/" + a.owner.id + "/approve", "{}")),
            "self_approval_forbidden");
  auto approved = a.approve(phone);
  ASSERT_EQ(approved.status, 200) << code_of(approved);
  EXPECT_EQ(a.store->roster_epoch(), 2u);
  EXPECT_NE(a.store->roster_snapshot()->list_hash, snap1.list_hash);
  EXPECT_EQ(code_of(a.approve(phone)), "not_pending");
  auto ev = events->try_receive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("t"), "device_approved");
  EXPECT_FALSE(ev->at("device").as_object().contains("confirm"));

  // Non-root devices may not invite or decide.
  EXPECT_EQ(code_of(a.call(phone, "POST", "/v1/devices/invite", "{}")), "root_only");
  // The phone is approved by now, so the refusal shows that approval alone doesn't give the right
  // to decide about devices.
  EXPECT_EQ(code_of(a.call(phone, "POST", "/v1/devices/" + a.owner.id + "/revoke", "{}")), "root_only");
  EXPECT_EQ(a.call(phone, "GET", "/v1/devices").status, 200);
  // %G1 is not a valid percent escape. It ends as an unknown device and not as a server failure.
  EXPECT_EQ(code_of(a.call(a.owner, "POST", "/v1/devices/%G1/revoke", "{}")), "no_such_device");
  EXPECT_EQ(code_of(a.call(a.owner, "PUT", "/v1/devices")), "not_found");
  EXPECT_EQ(code_of(a.call(a.owner, "GET", "/v1/turn")), "turn_not_provisioned");

  // Revocation: the time window is inclusive at 300 s.
  std::int64_t now = unix_millis_now();
  // 310 s back lies outside the window. This and the next refusal must leave the phone approved,
  // or the proper revocation after them wouldn't raise the epoch to 3.
  EXPECT_EQ(code_of(a.call(a.owner, "POST", "/v1/devices/" + phone.id + "/revoke",
                           testing::revoke_body(a.owner, phone.id, a.id, now - 310'000))),
            "bad_revocation_ts");
  // The signed text names the account, so a revocation made for one account can't be used in
  // another.
  EXPECT_EQ(code_of(a.call(a.owner, "POST", "/v1/devices/" + phone.id + "/revoke",
                           testing::revoke_body(a.owner, phone.id, "other", now))),
            "bad_revocation_signature");
  auto revoked = a.call(a.owner, "POST", "/v1/devices/" + phone.id + "/revoke",
                        testing::revoke_body(a.owner, phone.id, a.id, now));
  ASSERT_EQ(revoked.status, 200) << code_of(revoked);
  EXPECT_EQ(a.store->roster_epoch(), 3u);
  auto twice = a.call(a.owner, "POST", "/v1/devices/" + phone.id + "/revoke", "");
  EXPECT_EQ(twice.status, 200) << "already revoked answers at once";
  EXPECT_EQ(code_of(a.call(a.owner, "POST", "/v1/devices/" + a.owner.id + "/revoke", "{}")), "cannot_revoke_self");
  auto kinds = audit_kinds(*a.store);
  for (const char* k : {"invite_created", "device_pending", "invite_redeemed", "device_approved", "device_revoked"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << k;
}

// ---- audit ---------------------------------------------------------------------

TEST(HomeAudit, TrimKeepsTheBudgetAndQueriesFilterAndPage) {
  TempDir dir;
  auto store = HomeStore::open(dir.path());
  store->transact(1, "", [&](Txn& t) {
    // Ids start at 1 in the new store, so id is i + 1: i = 0 writes device_revoked with id 1, i =
    // 1 writes device_approved with id 2. Revoked rows therefore have odd ids.
    for (int i = 0; i < 5040; ++i)
      audit_append(t, i % 2 ? "device_approved" : "device_revoked", std::nullopt, std::nullopt, json::object());
  });
  std::vector<std::int64_t> ids;
  // Returns the number of rows and leaves their ids, newest first, in the shared vector. Checks on
  // ids therefore refer to the latest query.
  auto query = [&](const std::string& target) {
    HomeResponse r;
    store->transact(1, "", [&](Txn& t) { r = query_audit(t, target); });
    ids.clear();
    for (const auto& e : r.body.at("events").as_array()) ids.push_back(e.at("id").as_int64());
    return ids.size();
  };
  // before is exclusive, so only ids up to 25 could match. A single row means 25 is the oldest
  // left, and 25 to 5040 makes 5016 rows kept.
  EXPECT_EQ(query("/v1/audit?limit=500&before=26"), 1u) << "ids up to 24 were trimmed";
  EXPECT_EQ(ids.front(), 25);
  EXPECT_EQ(query("/v1/audit"), 100u);
  EXPECT_EQ(ids.front(), 5040);
  // Zero and text that is no finite number fall back to 100. Other values are cut to a whole
  // number and held between 1 and 500, so -3 gives 1 and not the default.
  struct {
    const char* q;
    std::size_t n;
  } limits[] = {{"limit=0", 100}, {"limit=x", 100}, {"limit=inf", 100}, {"limit=10000", 500},
                {"limit=2.9", 2},  {"limit=-3", 1}};
  for (const auto& l : limits) EXPECT_EQ(query(std::string("/v1/audit?") + l.q), l.n) << l.q;
  query("/v1/audit?limit=3");
  std::int64_t smallest = ids.back();
  query("/v1/audit?limit=3&before=" + std::to_string(smallest));
  // Paging by the smallest id seen neither repeats nor skips a row: the first page is 5040 to
  // 5038, and before=5038 starts the next at 5037.
  EXPECT_EQ(ids.front(), smallest - 1);
  // %5F is an escaped underscore, so the filter works only if the value is decoded before it is
  // compared.
  query("/v1/audit?kind=device%5Frevoked&limit=5");
  for (auto id : ids) EXPECT_EQ(id % 2, 1) << "revoked rows have odd ids";
  EXPECT_EQ(query("/v1/audit?kind=device_*&limit=500"), 500u);
  EXPECT_EQ(query("/v1/audit?kind=Device_Revoked&limit=4"), 4u);
  // No stored kind matches this broken escape, so four rows show that the filter is dropped rather
  // than matching nothing.
  EXPECT_EQ(query("/v1/audit?kind=%G1&limit=4"), 4u);
}

// ---- the hub: nothing leaves before COMMIT ---------------------------------------

TEST(HomeHub, RolledBackTransactionsSendNothingAndCommittedOnesReachEverySocket) {
  TempDir dir;
  Account a;
  a.create(dir.path());
  TestDevice phone("Phone");
  ASSERT_EQ(a.join(phone).status, 201);
  ASSERT_EQ(a.approve(phone).status, 200);
  // open_socket gives a registration on success and an HTTP-style answer on refusal. The
  // registration is moved out because it stands for the open socket and is held by the caller.
  auto open = [&](TestDevice& d) {
    auto r = a.store->open_socket(d.sign("GET", "/v1/ws", "", a.id), true, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<SocketRegistration>(r)) << code_of(std::get<HomeResponse>(r));
    return std::move(std::get<SocketRegistration>(r));
  };
  auto owner_sock = open(a.owner);
  auto phone_sock = open(phone);
  // Empties the queue without waiting and writes a close as "close:" plus its code, so messages
  // and closes can be compared in one list.
  auto drain = [](SocketRegistration& s) {
    std::vector<std::string> out;
    while (auto m = s.queue().try_receive()) out.push_back(m->close ? "close:" + std::to_string(m->code) : m->text);
    return out;
  };
  // Discards what opening the sockets queued, so that the exact comparisons below see only the
  // test event.
  drain(owner_sock);
  drain(phone_sock);
  json::object ev;
  ev["t"] = "test";
  // The event is handed over before the exception, so it would go out if notify sent at once. The
  // exception must undo it and still reach the caller.
  EXPECT_THROW(a.store->transact(unix_millis_now(), "", [&](Txn& t) {
    t.notify_approved(ev);
    throw HomeError::database("injected");
  }),
               HomeError);
  EXPECT_TRUE(drain(owner_sock).empty());
  EXPECT_TRUE(drain(phone_sock).empty());
  a.store->transact(unix_millis_now(), "", [&](Txn& t) { t.notify_approved(ev); });
  EXPECT_EQ(drain(owner_sock), std::vector<std::string>{R"({"t":"test"})"});
  EXPECT_EQ(drain(phone_sock), std::vector<std::string>{R"({"t":"test"})"});

  // A second socket of the same device replaces the first.
  auto phone_again = open(phone);
  // The old socket learns of its replacement through its own queue, so its registration has to
  // stay alive to be read.
  EXPECT_EQ(drain(phone_sock), std::vector<std::string>{"close:4000"});
  auto hello = drain(phone_again);
  ASSERT_FALSE(hello.empty());
  EXPECT_NE(hello.front().find(R"("t":"hello","status":"approved")"), std::string::npos);
  // Socket messages: ping, and the rate limit of 60 per 10 s.
  a.store->handle_socket_message(phone_again.id(), R"({"t":"ping"})");
  EXPECT_EQ(drain(phone_again), std::vector<std::string>{R"({"t":"pong"})"});
  // The ping above already counts, so the last of these 60 messages is the 61st and exceeds the
  // limit. The others get no answer, which leaves the close as the only entry.
  for (int i = 0; i < 60; ++i) a.store->handle_socket_message(phone_again.id(), "x");
  EXPECT_EQ(drain(phone_again), std::vector<std::string>{"close:4429"});
}

TEST(HomeHub, PendingHelloOfflineEventsAndThrottledConnectRows) {
  TempDir dir;
  Account a;
  a.create(dir.path());
  TestDevice tablet("Tablet");
  ASSERT_EQ(a.join(tablet).status, 201);
  auto open = [&](TestDevice& d) {
    auto r = a.store->open_socket(d.sign("GET", "/v1/ws", "", a.id), true, std::nullopt);
    return std::move(std::get<SocketRegistration>(r));
  };
  auto owner_sock = std::make_unique<SocketRegistration>(open(a.owner));
  // Clears the owner's own opening messages, so that whatever comes next is about the tablet.
  while (owner_sock->queue().try_receive()) {
  }
  {
    // The registration lives only in this block; its destruction closes the socket and causes the
    // offline event read afterwards.
    auto pending = open(tablet);
    auto hello = pending.queue().try_receive();
    ASSERT_TRUE(hello);
    auto v = json::parse(hello->text).as_object();
    EXPECT_EQ(v.size(), 4u) << hello->text;
    EXPECT_EQ(v.at("status"), "pending");
    EXPECT_FALSE(owner_sock->queue().try_receive()) << "no online event for a pending device";
  }
  auto off = owner_sock->queue().try_receive();
  ASSERT_TRUE(off) << "the pending device's last socket closed";
  EXPECT_EQ(off->text, std::string(R"({"t":"offline","id":")") + tablet.id + R"("})");
  // Refusals: an origin, no upgrade header.
  auto refused = a.store->open_socket(tablet.sign("GET", "/v1/ws", "", a.id), true, std::string("http://x"));
  // A request with an Origin header is refused even though it is properly signed and asks for an
  // upgrade.
  EXPECT_EQ(code_of(std::get<HomeResponse>(refused)), "bad_origin");
  auto plain = a.store->open_socket(tablet.sign("GET", "/v1/ws", "", a.id), false, std::nullopt);
  EXPECT_EQ(code_of(std::get<HomeResponse>(plain)), "expected_websocket");
  // A device reopening its socket again and again writes at most six
  // connect rows a minute.
  for (int i = 0; i < 20; ++i) open(tablet);
  auto kinds = audit_kinds(*a.store);
  // The tablet opened 21 sockets, one in the block above and 20 in the loop. The first one counts
  // towards its six rows, and the other 15 write none.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "ws_connect"), 7) << "one for the owner, six for the tablet";
}

// The device object of the list, member by member: null for what the row
// lacks, the members of a pending device, a revoked one and the viewer's own.
TEST(HomeDeviceObject, MembersInTheListOrder) {
  LocalHub hub(std::make_shared<EventChannel>());
  HomeOptions o;
  // Together with created = 5 this gives the expires_at of 105 in the first text below.
  o.pending_ttl_ms = 100;
  DeviceRow row;
  row.id = "ID";
  row.name = "pc";
  row.os = "linux";
  row.x_pub = "X";
  row.x_seq = 2;
  row.x_sig = "S";
  row.status = "pending";
  row.created = 5;
  // Stored text that doesn't parse must not break the list: bad candidates come out as an empty
  // array, and a bad enroll or confirm further down as null.
  row.cands = "not json";
  row.enroll = R"({"source":"owner"})";
  row.confirm = "{}";
  const std::string head = R"({"id":"ID","ed_pub":"ID","name":"pc","os":"linux","x_pub":"X","x_seq":2,"x_sig":"S",)";
  // No viewer is given here, and confirm is missing from the output although the row has one. The
  // strings are compared whole, so the order of the members is checked too.
  EXPECT_EQ(j8::json::write_compact(device_json(hub, o, row, std::nullopt)),
            head + R"("status":"pending","approver":null,"cert":null,"created":5,"last_seen":null,"online":false,)"
                   R"("candidates":[],"candidates_ts":null,"candidates_sig":null,"revocation":null,)"
                   R"("enroll":{"source":"owner"},"expires_at":105})");
  row.status = "revoked";
  row.revoked_by = "R";
  row.revoke_reason = "lost";
  row.enroll = "oops";
  row.confirm = "oops";
  // The viewer is the device itself, so confirm appears. Being revoked, the row loses expires_at
  // and gains a revocation object, in which the missing time and signature are null instead of
  // left out.
  EXPECT_EQ(j8::json::write_compact(device_json(hub, o, row, std::string_view("ID"))),
            head + R"("status":"revoked","approver":null,"cert":null,"created":5,"last_seen":null,"online":false,)"
                   R"("candidates":[],"candidates_ts":null,"candidates_sig":null,)"
                   R"("revocation":{"by":"R","ts":null,"sig":null,"reason":"lost"},"enroll":null,"confirm":null})");
}

}  // namespace
}  // namespace j8::home
