// The daemon's account jobs and connect steps against the stand-in service.
#include <cstdlib>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/crypto/encoding.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "remote/net/z8uze/account_jobs.hpp"
#include "remote/net/z8uze/connect_support.hpp"
#include "remote/net/z8uze/statements.hpp"
#include "remote/net/z8uze/tests/roster_fixture.hpp"
#include "remote/net/z8uze/tests/api_error.hpp"
#include "remote/net/z8uze/tests/standin.hpp"

namespace j8::z8uze {
namespace {

using testing::RosterFixture;
using testing::Standin;

using j8::fs::test::TempDir;

using j8::testing::api_error;

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("J8_ACCOUNT_KEYS", "file", 1);
    service.config({{"account", f.account}});
    auto c = Client::open_with_vault(dir.path() / "z8uze-state.json", service.url, "desk", nullptr);
    // These three steps run in order: the sign-in is begun, then polled to its end, and only then
    // is the root key pinned for the account it led to.
    c->begin_sign_in("signin", std::nullopt);
    c->poll_sign_in("req-1");
    c->pin_root(f.root_id());
    service.log();
  }
  RosterFixture f;
  TempDir dir;
  Standin service;
};

// The job signs with the computer's own device key, the same key that signs requests and device
// approvals. It must therefore look at the text first, or a caller could get a valid signature on
// any other statement.
TEST_F(JobsTest, SignApprovalSignsOnlyApprovalDecisions) {
  const std::string text = "j8-approval-v3|dev|id|ck|run|approve|false|7|99|dg";
  auto sig = account::sign_approval_job(dir.path(), text);
  // An Ed25519 signature is 64 bytes, which padded base64 writes as 22 groups of four characters:
  // 88 in all. The last group holds a single byte, hence the two padding signs.
  EXPECT_EQ(sig.size(), 88u);
  EXPECT_TRUE(sig.ends_with("=="));
  auto raw = crypto::base64_decode(sig);
  ASSERT_TRUE(raw);
  // The verifier takes only the unpadded URL-safe form, so the signature is decoded and written
  // again with b64 before it is checked against this computer's id.
  EXPECT_TRUE(verify_ed25519_b64(account::own_device_id_job(dir.path()), b64(*raw), text));
  // In turn: a request to revoke a device, a device approval, a later version of the approval
  // text, an earlier one without its separator, and no text. Each gets BadRequest, so the prefix
  // has to match in full, version included.
  for (const std::string& other : {std::string("J8REQ1\nPOST\n/v1/devices/x/revoke\n1\nd\nacct"),
                                   std::string("j8-approve-v1\nacct\ndev\nname\nme"), std::string("j8-approval-v4|x"),
                                   std::string("j8-approval-v2"), std::string("")}) {
    EXPECT_EQ(api_error([&] { account::sign_approval_job(dir.path(), other); }).kind(), ApiErrorKind::BadRequest)
        << other;
  }
  TempDir empty;
  // The text is one that was signed above, so the refusal comes from the directory having no
  // account and not from the text.
  auto e = api_error([&] { account::sign_approval_job(empty.path(), text); });
  EXPECT_EQ(e.kind(), ApiErrorKind::Conflict);
  EXPECT_STREQ(e.what(), "this computer is not signed in to an J8 account");
}

TEST_F(JobsTest, RevokeLookupRefusals) {
  // The id comes from the stored keys. It is not among the devices listed below, yet asking to
  // revoke it is still refused as this computer.
  auto own = account::own_device_id_job(dir.path());
  EXPECT_STREQ(api_error([&] { account::revoke_lookup_job(dir.path(), "x", true); }).what(),
               "only the owner's computer (your Mac) can remove a computer from the J8 account");
  EXPECT_STREQ(api_error([&] { account::revoke_lookup_job(dir.path(), own, false); }).what(),
               "that is this computer: use sign out instead");
  // The list holds the root device alone, since this test approves no others through the fixture.
  // That is why one entry is expected from devices_job.
  DeviceList l;
  l.account = f.account;
  l.root = f.root_id();
  l.devices = f.devices();
  service.config({{"roster", json::to_value(l)}});
  // With a roster in place an unknown id is NotFound, while a listed one comes back as the device
  // itself. The lookup only finds the device: the root is still listed by the next call.
  EXPECT_EQ(api_error([&] { account::revoke_lookup_job(dir.path(), "nobody", false); }).kind(), ApiErrorKind::NotFound);
  EXPECT_EQ(account::revoke_lookup_job(dir.path(), f.root_id(), false).id, f.root_id());
  auto devices = account::devices_job(dir.path());
  ASSERT_EQ(devices.entries.size(), 1u);
  EXPECT_EQ(devices.entries[0].at("is_owner"), true);
  EXPECT_EQ(devices.entries[0].at("trusted"), true);
  // A device without a known time keeps the last_seen key with a null value, so a reader of the
  // entry can count on the key being there.
  EXPECT_EQ(devices.entries[0].at("last_seen"), nullptr);
  EXPECT_EQ(devices.account_id, f.account);
}

// Follows one stored invite from creation to a match, then tries approvals that must fail, and
// ends with sign-out, which has to come last because it removes the state the other steps read.
TEST_F(JobsTest, InviteMatchApproveAndSignOut) {
  auto stored = account::invite_create_job(dir.path(), std::string("kitchen"));
  EXPECT_EQ(stored.hint, "kitchen");
  // The check gives back the secret and the token as a pair, or nothing. The secret is what the
  // waiting computer needs for its proof.
  auto code = account::check_stored_invite(stored);
  ASSERT_TRUE(code);
  device_records::Device waiting;
  // The proof covers the secret, the account and the new computer's own id, so the id has to be
  // set before the proof is made. The match rests on this proof; the equal name and hint are not
  // enough.
  waiting.id = DeviceKeys::generate().device_id();
  waiting.name = "kitchen";
  waiting.status = "pending";
  waiting.enroll = boost::json::object{
      {"source", "invite"}, {"pair_proof", make_pairing_confirm(code->first, f.account, waiting.id, "join", "join")}};
  auto matched = account::match_pending_to_invite(dir.path(), f.account, waiting, 0);
  ASSERT_TRUE(matched);
  EXPECT_EQ(*matched, stored);
  // The invite was already matched just above, and still the answer is nothing once the time
  // reaches expires_at. The expiry moment itself counts as expired.
  EXPECT_FALSE(account::match_pending_to_invite(dir.path(), f.account, waiting, stored.expires_at));  // expired
  // The first invite was used up by its match, so a second one is made for the damaged copy. Only
  // its secret is replaced, by one of the same length, so it no longer belongs with the other
  // fields.
  auto again = account::invite_create_job(dir.path(), std::nullopt);
  auto damaged = again;
  damaged.secret = b64(crypto::Bytes(16, 0));
  // An approval needs either a stored invite or a pairing code. The three calls give a bad invite,
  // neither of the two, and a code that does not fit the device, and each fails with its own text.
  EXPECT_STREQ(api_error([&] { account::approve_job(dir.path(), waiting, damaged, "x", std::nullopt); }).what(),
               "the stored invite is damaged");
  EXPECT_STREQ(api_error([&] { account::approve_job(dir.path(), waiting, std::nullopt, "x", std::nullopt); }).what(),
               "no approval path");
  EXPECT_EQ(api_error([&] { account::approve_job(dir.path(), waiting, std::nullopt, "", std::string("0000-0000-0000-0000")); })
                .display(),
            "pairing code does not match this device: do NOT approve (wrong device or wrong code)");

  // Sign-out removes both the client state and the stored invites. Afterwards the directory is
  // like one that never had an account, and the jobs answer Conflict.
  account::signout_job(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "z8uze-state.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "account-invites.json"));
  EXPECT_EQ(api_error([&] { account::own_device_id_job(dir.path()); }).kind(), ApiErrorKind::Conflict);
}

// A direct invite is held in memory; an invite serves once: a match moves it
// out of the file and the held list into the matched table, which answers a
// second look until the computer is decided, and forgetting the account
// drops all of them.
TEST(InviteTables, HeldInvitesAndMatchesServeOnce) {
  ::setenv("J8_ACCOUNT_KEYS", "file", 1);
  TempDir dir;
  // Twenty-two characters, the length of a key id, which is the form an account has.
  const std::string account = "AcctAcctAcctAcctAcct01";
  auto owner = DeviceKeys::generate();
  // One letter fills both the 32-character token part and the secret, so each letter gives a
  // distinct invite. With 'a' the token ends in 32 letters a and every secret byte is 97.
  auto invite_for = [&](char fill, std::int64_t expires) {
    NewInvite n;
    n.token = "j8i1." + account + "." + std::string(32, fill);
    n.secret.fill(static_cast<std::uint8_t>(fill));
    n.join_code = write_join_code_v3(make_direct_join_code(n.token, n.secret, owner, {{{192, 168, 1, 2}, 7316}}));
    n.expires_at = expires;
    return n;
  };
  // Each call generates a new device id and makes the proof for it. Two calls with the same invite
  // therefore stand for two computers that both know its secret.
  auto waiting = [&](const NewInvite& n, std::string_view source) {
    device_records::Device d;
    d.id = DeviceKeys::generate().device_id();
    d.status = "pending";
    d.enroll = boost::json::object{{"source", source},
                                   {"pair_proof", make_pairing_confirm(n.secret, account, d.id, "join", "join")}};
    return d;
  };
  std::vector<NewInvite> made;
  // Makes the eleven invites 'a' to 'k', at indexes 0 to 10. Only 'd', at index 3, expires at 500;
  // the others expire at 1000.
  for (char c = 'a'; c < 'a' + 11; ++c) made.push_back(invite_for(c, c == 'd' ? 500 : 1000));
  std::vector<account::StoredInvite> held;
  // They are held in the order they were made, so the eleventh pushes out made[0], which the first
  // case below relies on.
  for (const auto& n : made) held.push_back(account::hold_direct_invite(dir.path(), n, std::nullopt, 10));
  // The short id is the first 16 characters of the token's hash, so it can be worked out from the
  // token without showing it.
  EXPECT_EQ(held[0].id, held[0].token_hash.substr(0, 16));
  ASSERT_TRUE(account::check_stored_invite(held[1]));
  EXPECT_EQ(account::check_stored_invite(held[1])->second, made[1].token);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "account-invites.json")) << "direct invites stay in memory";

  // The time is part of each case because the matching takes the current time as an argument,
  // which lets expiry be tested without waiting.
  struct Case {
    const char* what;
    device_records::Device device;
    std::int64_t now;
    bool matches;
  } cases[] = {
      {"the eleventh invite pushed out the oldest", waiting(made[0], "invite"), 10, false},
      {"not through an invite", waiting(made[2], "passkey"), 10, false},
      {"a held invite", waiting(made[4], "invite"), 10, true},
      {"expired at its expiry", waiting(made[3], "invite"), 500, false},
  };
  // The order matters to what follows: the third case takes made[4] out of the held invites and
  // ties it to that case's device. The passkey case carries a correct proof, so only its source
  // keeps it from matching.
  for (const auto& c : cases) {
    EXPECT_EQ(account::match_pending_to_invite(dir.path(), account, c.device, c.now).has_value(), c.matches) << c.what;
  }
  // Refers to the very device that matched, since another call of waiting would give a new id and
  // so another computer.
  const auto& matched = cases[2].device;
  ASSERT_TRUE(account::match_pending_to_invite(dir.path(), account, matched, 20)) << "answered from the matches";
  // Another computer that proves the matched invite's secret is not given it.
  auto copy = waiting(made[4], "invite");
  // The copy's proof is valid for its own id, but the invite now belongs to the first computer and
  // is no longer held.
  EXPECT_FALSE(account::match_pending_to_invite(dir.path(), account, copy, 20));

  // Takes the device's id, not the invite's. Dropping the match does not put the invite back among
  // the held ones, so even the computer that had it finds nothing.
  account::forget_inflight_entry(dir.path(), matched.id);
  EXPECT_FALSE(account::match_pending_to_invite(dir.path(), account, matched, 20)) << "decided: the invite is gone";
  // The letter 'z' is outside 'a' to 'k', so this invite shares neither token nor secret with the
  // earlier ones.
  auto fresh = invite_for('z', 5000);
  account::hold_direct_invite(dir.path(), fresh, std::string("den"), 10);
  auto den = waiting(fresh, "invite");
  // The match has to succeed first. Otherwise the last check would also pass for an invite that
  // never matched, and would show nothing about forgetting.
  ASSERT_TRUE(account::match_pending_to_invite(dir.path(), account, den, 20));
  account::forget_account_state(dir.path());
  EXPECT_FALSE(account::match_pending_to_invite(dir.path(), account, den, 20));
}

// Maps each kind of client error to the kind and text a user sees. Server errors are told apart by
// their code, as with root_only, or by status 429 whatever the code. Any other code is named in
// brackets and the server's own message is left out: "boom" with message "m" shows only boom.
TEST(AccountErrors, MapToTheDaemonsErrors) {
  struct Case {
    NetError error;
    ApiErrorKind kind;
    std::string text;
    std::string audit = "";  // when it differs from "<code>: <text>"
  } cases[] = {
      {NetError::server(403, "root_only", ""), ApiErrorKind::Forbidden,
       "only the owner's computer (the Mac that set up this J8 account) can do this"},
      {NetError::server(404, "invite_invalid", ""), ApiErrorKind::NotFound, "that invite is no longer valid"},
      {NetError::server(429, "x", ""), ApiErrorKind::Busy,
       "the J8 account service is limiting requests; try again in a minute"},
      {NetError::server(500, "boom", "m"), ApiErrorKind::Unavailable,
       "the J8 account service refused the request (boom)"},
      {NetError::network("x"), ApiErrorKind::Unavailable, "cannot reach the J8 account service"},
      {NetError::not_signed_in(), ApiErrorKind::Conflict, "this computer is not signed in to an J8 account"},
      {NetError::trust("do NOT"), ApiErrorKind::Forbidden, "do NOT"},
      // A secret for the person is in the answer, not in the audit record.
      {NetError::trust_with_secret("type the code", "type 1234"), ApiErrorKind::Forbidden, "type 1234",
       "forbidden: type the code"},
      {NetError::root_changed("a", "b"), ApiErrorKind::Forbidden, "account root changed (pinned a, server says b); refusing"},
      {NetError::invalid("bad"), ApiErrorKind::BadRequest, "bad"},
      {NetError::io("disk"), ApiErrorKind::Internal, "io: disk"},
  };
  // Without an audit text of its own, a case expects the error's code, a colon and the shown text.
  // The case with a secret sets one, so the test fails if "type 1234" gets into the audit record.
  for (const auto& c : cases) {
    auto e = account::account_service_error(c.error);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.display(), c.text);
    EXPECT_EQ(e.audit_text(), c.audit.empty() ? std::string(e.code()) + ": " + c.text : c.audit);
  }
}

// Failure is returned as text in the second half of the pair and not thrown, unlike in the jobs
// above, so the caller must look at the first half before using the invite.
TEST_F(JobsTest, CreateAccountInvite) {
  auto [invite, failure] = create_account_invite(dir.path(), std::nullopt);
  ASSERT_TRUE(invite) << failure;
  EXPECT_EQ(invite->second, 1234);
  // With nothing passed as the second argument the request still carries a JSON body, an empty
  // object.
  EXPECT_EQ(service.log().back().at("body"), "{}");
  TempDir empty;
  EXPECT_EQ(create_account_invite(empty.path(), std::nullopt).second, "this computer is not signed in to an J8 account");
}

// The result of replace tells the caller whether the change matters: a peer that appears, goes
// away or gets another key does, a new name alone does not.
TEST(ConnectSupport, PeersReplaceReportsWhatMatters) {
  ConnectPeers peers;
  auto now = std::chrono::system_clock::now();
  ConnectPeer a{"a", "l", {}, "n"};
  // A time in the past is kept exactly as given, here one hour ago.
  EXPECT_TRUE(peers.replace({a}, now - std::chrono::hours(1)));
  EXPECT_EQ(peers.refreshed_at(), now - std::chrono::hours(1));
  a.name = "renamed";
  // The given time lies ten seconds ahead. It must be stored as no later than the present, or the
  // peers would seem fresh for longer than they are.
  EXPECT_FALSE(peers.replace({a}, now + std::chrono::seconds(10)));
  EXPECT_LE(*peers.refreshed_at(), std::chrono::system_clock::now());
  a.x_pub[0] = 1;
  EXPECT_TRUE(peers.replace({a}, now));
  EXPECT_TRUE(peers.replace({}, now));
}

// Entries are good for 600 seconds after the last replace. Times are passed in, so the test steps
// to 601 seconds without sleeping.
TEST(ConnectSupport, RosterLookupsAnswerNothingWhenStale) {
  AccountRoster r(std::chrono::seconds(600));
  crypto::Key32 k{};
  k[0] = 7;
  auto t0 = std::chrono::steady_clock::now();
  r.replace({{"Dev", "n", "", k}}, t0);
  EXPECT_EQ(r.key_for("Dev", t0), k);
  // Ids are compared with their case, as they are base64 texts in which "Dev" and "dev" are
  // different values.
  EXPECT_FALSE(r.key_for("dev", t0));
  auto late = t0 + std::chrono::seconds(601);
  EXPECT_FALSE(r.key_for("Dev", late));
  // The same entry with a newer time answers again, so age alone had silenced it.
  r.replace({{"Dev", "n", "", k}}, late);
  EXPECT_EQ(r.key_for("Dev", late), k);
}

// Method and path must both match a listed pair exactly. A trailing slash, HEAD in place of GET,
// or POST on a path listed for GET is enough to be refused.
TEST(ConnectSupport, OpenHomeRequests) {
  for (auto [m, p] : std::vector<std::pair<const char*, const char*>>{{"GET", "/healthz"},
                                                                      {"GET", "/v1/devices"},
                                                                      {"GET", "/v1/devices/self"},
                                                                      {"POST", "/v1/auth/logout"},
                                                                      {"POST", "/v1/auth/refresh"},
                                                                      {"POST", "/v1/devices/self/wg"},
                                                                      {"POST", "/v1/devices/self/leave"}}) {
    EXPECT_TRUE(is_open_home_request(m, p)) << m << p;
  }
  EXPECT_FALSE(is_open_home_request("GET", "/v1/devices/"));
  EXPECT_FALSE(is_open_home_request("HEAD", "/healthz"));
  EXPECT_FALSE(is_open_home_request("POST", "/v1/devices/self"));
}

// The function returns an error text, or nothing when it succeeded, so EXPECT_FALSE here means
// success.
TEST(ConnectSupport, SetConnectModeBoth) {
  TempDir dir;
  const auto path = dir.path() / "connect.json";
  auto read = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // There is no file yet; one is created that holds the mode alone.
  EXPECT_FALSE(set_connect_mode_both(dir.path()));
  EXPECT_EQ(read(), "{\n  \"mode\": \"both\"\n}");
  // The unnamed stream closes at the end of the statement, so the text is on disk before the call
  // reads it. Only the mode may change: the other keys keep their values and their places.
  std::ofstream(path) << R"({"relay":"r","mode":"direct","local_port":7314})";
  EXPECT_FALSE(set_connect_mode_both(dir.path()));
  EXPECT_EQ(read(), "{\n  \"relay\": \"r\",\n  \"mode\": \"both\",\n  \"local_port\": 7314\n}");
  std::ofstream(path) << "[1]";
  EXPECT_EQ(set_connect_mode_both(dir.path()), "connect.json is not an object");
  std::filesystem::remove(path);
  // A directory under the file's name makes reading fail. Only the start of the message is
  // compared, since the rest depends on the system.
  std::filesystem::create_directory(path);
  EXPECT_TRUE(set_connect_mode_both(dir.path())->starts_with("cannot read connect.json: "));
}

}  // namespace
}  // namespace j8::z8uze
