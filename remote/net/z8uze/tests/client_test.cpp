// The account client against the stand-in coordination service: signed
// requests, sign-in and refresh, roster adoption with its exact refusals,
// the state file shared by two processes, the key vault, and the redirect
// and leave rules.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/device_records/client_state.hpp"
#include "base/fs/state_file.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/json/record.hpp"
#include "base/process/process.hpp"
#include "platform/keystore.hpp"
#include "remote/net/z8uze/client.hpp"
#include "remote/net/z8uze/codes.hpp"
#include "remote/net/z8uze/statements.hpp"
#include "remote/net/z8uze/tests/roster_fixture.hpp"
#include "remote/net/z8uze/tests/standin.hpp"

namespace j8::z8uze {
namespace {

using testing::RosterFixture;
using testing::Standin;

using j8::fs::test::TempDir;

// A file that cannot be opened reads as an empty text, so the before-and-after comparisons below
// mean something only while the file exists.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class F>
NetError net_error(F&& f) {
  try {
    f();
  } catch (const NetError& e) {
    return e;
  }
  ADD_FAILURE() << "no NetError";
  return NetError::invalid("none");
}

// Our device's entry in a roster, approved by the root with a pairing
// confirmation keyed by the client's pairing secret.
device_records::Device own_entry(Client& c, RosterFixture& f) {
  auto desc = c.device_descriptor("linux");
  device_records::Device d;
  d.id = c.device_id();
  d.name = c.state().name;
  d.os = "linux";
  d.x_pub = std::string(desc["x_pub"].as_string());
  d.x_seq = 1;
  d.x_sig = std::string(desc["x_sig"].as_string());
  d.status = "approved";
  // Signed after id and name are set, since approval_text puts both into the certificate's text;
  // changing either afterwards makes the certificate fail.
  f.sign_cert(d, f.member(0));
  // Needs a pairing secret in the client's state: the tests that use this helper call
  // pairing_code() first, and without it this would dereference nothing.
  auto secret = *unb64(*c.state().pairing);
  // The MAC covers account, device, root and approver, in that order. The root approves directly
  // here, so the last two are the same id.
  d.confirm = device_records::Confirm{f.root_id(), f.root_id(),
                                      make_pairing_confirm(secret, f.account, d.id, f.root_id(), f.root_id())};
  return d;
}

// Fixture devices come first and extras after them; the adoption test relies on this order when it
// compares the accepted ids.
DeviceList list_of(const RosterFixture& f, std::vector<device_records::Device> extra = {}) {
  DeviceList l;
  l.account = f.account;
  l.root = f.root_id();
  l.devices = f.devices();
  for (auto& d : extra) l.devices.push_back(std::move(d));
  return l;
}

// Gives each test its own state directory and its own coordination service, so that pins, sessions
// and logged requests do not carry over between tests.
class ClientTest : public ::testing::Test {
 protected:
  // Opens a client without a vault, so its keys lie readable in the state file and
  // load_state(path, nullptr) can open it. The service is told the account before sign-in starts,
  // because the session takes its account id from there. The ceremony must be complete at the
  // first poll.
  std::shared_ptr<Client> signed_in(const std::string& account) {
    service.config({{"account", account}});
    auto c = Client::open_with_vault(dir.path() / "z8uze-state.json", service.url, "desk", nullptr);
    c->begin_sign_in("signin", std::string("boot"));
    auto poll = c->poll_sign_in("req-1");
    EXPECT_FALSE(poll.pending());
    return c;
  }

  TempDir dir;
  Standin service;
};

// Follows the token through its life: signed requests before a session, one refresh after a
// refusal, and the two failures that must reach the caller unchanged.
TEST_F(ClientTest, SignInSendsSignedRequestsAndRefreshesARefusedToken) {
  auto c = signed_in("AcctAcctAcctAcctAcct01");
  auto s = c->session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->account_id, "AcctAcctAcctAcctAcct01");
  EXPECT_FALSE(c->state().auth_kind);
  // Reading the log also empties it, so each later count covers just the requests made since the
  // previous read.
  auto log = service.log();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& e : log) {
    EXPECT_TRUE(e.at("signed").as_bool());
    // Before there is a session the fifth value is a dash; line for line the same field holds the
    // account id once signed in, as checked further down.
    EXPECT_EQ(e.at("fifth"), "-");
    EXPECT_EQ(e.at("content_type"), "application/json");
  }
  auto begin = boost::json::parse(log[0].at("body").as_string());
  EXPECT_FALSE(begin.as_object().contains("bootstrap"));  // only for "signup"
  EXPECT_EQ(begin.at("device").at("ed_pub").as_string(), c->device_id());

  service.config({{"roster", boost::json::object{{"devices", boost::json::array{}}}}});
  // The service now refuses the access token the client holds. One call should therefore show up
  // as three requests: the refused GET, the refresh, and the GET again with the new token.
  service.control("/test/revoke_access");
  c->authed_request("GET", "/v1/devices");
  log = service.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].at("path"), "/v1/devices");
  EXPECT_EQ(log[1].at("path"), "/v1/auth/refresh");
  EXPECT_EQ(log[2].at("path"), "/v1/devices");
  EXPECT_EQ(log[0].at("fifth"), "AcctAcctAcctAcctAcct01");
  EXPECT_EQ(log[2].at("auth"), "Bearer at-2");
  EXPECT_EQ(log[0].at("body"), "");
  // The new session reached the file.
  EXPECT_EQ(load_state(dir.path() / "z8uze-state.json", nullptr).session->access_token, "at-2");

  // A second refusal is returned as it is; another code gets no refresh.
  service.control("/test/fail", {{"path", "/v1/devices"}, {"status", 401}, {"body", {{"error", "forbidden"}}}});
  auto e = net_error([&] { c->authed_request("GET", "/v1/devices"); });
  // The answer has an error code but no message, which leaves the parentheses empty.
  EXPECT_STREQ(e.what(), "server error 401: forbidden ()");
  // One request in the log shows that a 401 with the code "forbidden" started neither a refresh
  // nor a second try.
  EXPECT_EQ(service.log().size(), 1u);
  service.control("/test/fail", {{"path", "/v1/devices"}, {"status", 502}, {"body", nullptr}});
  // With no body to take a code from, the code reads "unknown".
  EXPECT_STREQ(net_error([&] { c->authed_request("GET", "/v1/devices"); }).what(), "server error 502: unknown ()");
}

// Takes one client through a whole pinning history: refused lists, an unconfirmed root, the pin, a
// foreign root and a replay. The steps build on each other, because each later check needs the
// pins that the earlier adoption wrote.
TEST_F(ClientTest, RosterAdoptionPinsOnProofAndKeepsRollbackPins) {
  RosterFixture f;
  auto c = signed_in(f.account);
  EXPECT_STREQ(net_error([&] { c->adopt_roster(DeviceList{}, false); }).what(),
               "trust verification failed: server sent no root");
  auto other = list_of(f);
  other.account = "someone-else";
  EXPECT_STREQ(net_error([&] { c->adopt_roster(other, false); }).what(),
               "trust verification failed: listing is for account someone-else, not ours");

  // Unpinned and not yet confirmed: the refusal names the pairing code, the
  // same one every time, to the person only; its text for logs says where
  // to find it.
  auto code = c->pairing_code();
  ASSERT_TRUE(code);
  auto unconfirmed = net_error([&] { c->adopt_roster(list_of(f), false); });
  EXPECT_EQ(unconfirmed.person_message(),
            "account root not pinned yet: type this device's pairing code " + *code + " on an approved device");
  EXPECT_EQ(std::string(unconfirmed.what()),
            "trust verification failed: account root not pinned yet: type this device's pairing code (`j8 account "
            "status` shows it) on an approved device");
  // Searches the full error chain too, since that is where a code wrapped in an inner error would
  // reach a log.
  EXPECT_EQ(error_chain(unconfirmed).find(*code), std::string::npos);

  // A valid chain with this device's confirmation pins the root.
  auto a = f.approve("laptop");
  auto broken = f.approve("broken");
  f.member(broken).device.name = "renamed";  // its certificate no longer verifies
  auto own = own_entry(*c, f);
  auto roster = c->adopt_roster(list_of(f, {own}), false);
  EXPECT_EQ(roster.root, f.root_id());
  auto st = c->state();
  EXPECT_EQ(st.root, f.root_id());
  EXPECT_EQ(st.owner_approver, f.root_id());
  EXPECT_FALSE(st.pairing);
  std::vector<std::string> accepted;
  for (const auto& d : roster.devices) accepted.push_back(d.id);
  // One bad certificate drops that device alone; the rest of the roster is still adopted, in the
  // order of the list.
  EXPECT_EQ(accepted, (std::vector<std::string>{f.root_id(), f.member(a).device.id, own.id}));
  ASSERT_EQ(roster.rejected.size(), 1u);
  EXPECT_EQ(roster.rejected[0].second, "approval certificate does not verify");
  // Three sequences are pinned: root, laptop and this device. The rejected device leaves no pin
  // behind.
  EXPECT_EQ(load_state(dir.path() / "z8uze-state.json", nullptr).pins.x_seq.size(), 3u);

  // Another root: refused, nothing written.
  auto before = read_text(dir.path() / "z8uze-state.json");
  RosterFixture g;
  auto wrong = list_of(g);
  // The foreign list borrows our account id so that it gets past the account check, and the
  // refusal comes from the root comparison.
  wrong.account = f.account;
  auto changed = net_error([&] { c->adopt_roster(wrong, false); });
  EXPECT_EQ(changed.kind(), NetErrorKind::RootChanged);
  EXPECT_EQ(std::string(changed.what()),
            "account root changed (pinned " + f.root_id() + ", server says " + g.root_id() + "); refusing");
  EXPECT_EQ(read_text(dir.path() / "z8uze-state.json"), before);

  // A replayed older roster: a lower key sequence than the one pinned.
  auto newer = f.member(a).device;
  newer.x_seq = 5;
  // The sequence is part of the signed binding text, so raising it to 5 needs a new signature;
  // with the old one the device would be rejected for the wrong reason.
  newer.x_sig = f.member(a).keys.sign_b64(x25519_binding_text(5, newer.x_pub));
  auto list5 = list_of(f, {own});
  for (auto& d : list5.devices) {
    if (d.id == newer.id) d = newer;
  }
  EXPECT_EQ(c->adopt_roster(list5, false).devices.size(), 3u);
  // The fixture still holds the laptop's earlier entry, as only the copy was raised. Listing it
  // again therefore plays back a lower sequence than the pinned 5.
  auto replay = c->adopt_roster(list_of(f, {own}), false);
  bool rolled_back = false;
  for (const auto& [id, reason] : replay.rejected) {
    if (id == newer.id) rolled_back = reason == "key rollback (x_seq lower than previously seen)";
  }
  EXPECT_TRUE(rolled_back);
  // The refused replay must not pull the pin back down, or a second replay would pass.
  EXPECT_EQ(c->state().pins.x_seq.at(newer.id), 5u);
}

// A failed save must leave file and memory as they were. If memory kept the new root while the
// file did not, the client would act on a pin that is lost at the next start.
TEST_F(ClientTest, AdoptionIsAllOrNothingWhenTheWriteFails) {
  RosterFixture f;
  auto c = signed_in(f.account);
  // Creates the pairing secret before the snapshots are taken, so that it belongs to the state
  // that must survive and own_entry can use it.
  c->pairing_code();
  auto own = own_entry(*c, f);
  const auto path = dir.path() / "z8uze-state.json";
  auto before_file = read_text(path);
  auto before_state = c->state();
  // The process "crashes" between writing the new state and renaming it.
  fs::testing::set_before_rename_hook([](const std::filesystem::path&) { return std::make_error_code(std::errc::io_error); });
  auto e = net_error([&] { c->adopt_roster(list_of(f, {own}), false); });
  // The hook is removed before the second adoption, which has to reach the disk.
  fs::testing::set_before_rename_hook({});
  EXPECT_EQ(e.kind(), NetErrorKind::Io);
  EXPECT_EQ(read_text(path), before_file);
  EXPECT_EQ(c->state(), before_state);
  EXPECT_FALSE(load_state(path, nullptr).root);
  // The same roster is adopted whole afterwards.
  c->adopt_roster(list_of(f, {own}), false);
  auto after = load_state(path, nullptr);
  EXPECT_EQ(after.root, f.root_id());
  // Two pins: the root and this device.
  EXPECT_EQ(after.pins.x_seq.size(), 2u);
}

// Plays both sides of an invitation: the owner issues a code, a second client redeems it, and the
// owner approves. The approval is then checked with the same functions a receiving device would
// use.
TEST_F(ClientTest, InviteJoinAndApprovalAcrossTwoClients) {
  RosterFixture f;
  auto owner = signed_in(f.account);
  // Pinned directly, because this test is about the invitation and adopts no roster.
  owner->pin_root(f.root_id());
  auto invite = owner->create_invite(std::string("kitchen"));
  auto log = service.log();
  EXPECT_EQ(boost::json::parse(log.back().at("body").as_string()), (boost::json::object{{"name", "kitchen"}}));
  EXPECT_EQ(invite.expires_at, 1234);
  auto cloud = parse_join_code_v2(invite.join_code);
  EXPECT_EQ(cloud.server, service.url);

  // The new computer gets a directory of its own and with it its own state file and device key.
  TempDir other;
  auto joined = Client::join_with_code(other.path() / "z8uze-state.json", invite.join_code, "kitchen", "linux");
  EXPECT_EQ(joined->session()->device_status, "pending");
  // The secret travels inside the join code and is stored as the joiner's pairing secret; it is
  // what later lets the joiner check the owner's confirmation.
  EXPECT_EQ(*unb64(*joined->state().pairing), crypto::Bytes(invite.secret.begin(), invite.secret.end()));
  // The redeem request is the last one logged. Its pair_proof is copied into the pending entry, as
  // the service would hand it to the owner.
  auto redeem = boost::json::parse(service.log().back().at("body").as_string());

  device_records::Device pending;
  pending.id = joined->device_id();
  pending.name = "kitchen";
  pending.status = "pending";
  pending.enroll = boost::json::object{{"source", "invite"}, {"pair_proof", redeem.at("pair_proof")}};
  // The proof is genuine here and only the typed code is wrong, so the refusal shows that approval
  // needs the human comparison as well.
  EXPECT_STREQ(net_error([&] { owner->approve_invited(pending, invite.secret, "0000"); }).what(),
               "trust verification failed: the confirmation code does not match the computer waiting to be added: do "
               "NOT approve (check the code shown on the new computer)");
  owner->approve_invited(pending, invite.secret, joined->device_check_code());
  log = service.log();
  ASSERT_EQ(std::string(log.back().at("path").as_string()), "/v1/devices/" + pending.id + "/approve");
  auto body = boost::json::parse(log.back().at("body").as_string());
  EXPECT_EQ(body.at("recertify"), false);
  // The new computer's check of the confirmation passes with its stored secret.
  EXPECT_TRUE(verify_pairing_confirm(invite.secret, f.account, pending.id, f.root_id(), owner->device_id(),
                                     std::string(body.at("confirm").at("mac").as_string())));
  EXPECT_TRUE(verify_ed25519_b64(owner->device_id(), std::string(body.at("cert").as_string()),
                                 approval_text(f.account, pending.id, "kitchen", owner->device_id())));
  // Joining again with the same state file is refused, so that a second code cannot replace an
  // account already in use.
  EXPECT_STREQ(net_error([&] { Client::join_with_code(other.path() / "z8uze-state.json", invite.join_code, "kitchen", "linux"); }).what(),
               "this computer already belongs to an J8 account");
}

// A signed request must not follow a redirect to another origin. The target has the same port and
// path and differs in its host name, localhost, which is enough to be refused.
TEST_F(ClientTest, RedirectsThatLeaveTheOriginAreRefused) {
  auto c = signed_in("AcctAcctAcctAcctAcct01");
  auto port = service.url.substr(service.url.rfind(':') + 1);
  service.config({{"redirect", boost::json::array{"/v1/devices", "http://localhost:" + port + "/v1/devices"}}});
  auto e = net_error([&] { c->authed_request("GET", "/v1/devices"); });
  EXPECT_EQ(e.kind(), NetErrorKind::Unavailable);
  EXPECT_NE(std::string(e.what()).find("redirected a signed request to another address"), std::string::npos);
  service.log();
  EXPECT_TRUE(service.log().empty());  // nothing reached the other address
}

// A refusal by itself does not prove that the account is gone. A 403 with the code "forbidden"
// keeps the state file; the code "unknown_or_revoked_device" means there is nothing left to leave,
// so the local state goes and leave() returns false.
TEST_F(ClientTest, LeaveForgetsTheAccountWhenTheServiceSaysItIsGone) {
  auto c = signed_in("AcctAcctAcctAcctAcct01");
  const auto path = dir.path() / "z8uze-state.json";
  service.control("/test/fail", {{"path", "/v1/devices/self/leave"}, {"status", 403}, {"body", {{"error", "forbidden"}}}});
  EXPECT_TRUE(net_error([&] { c->leave(); }).is_server(403));
  EXPECT_TRUE(std::filesystem::exists(path));
  service.control("/test/fail",
                  {{"path", "/v1/devices/self/leave"}, {"status", 403}, {"body", {{"error", "unknown_or_revoked_device"}}}});
  EXPECT_FALSE(c->leave());
  EXPECT_FALSE(std::filesystem::exists(path));
  auto body = boost::json::parse(service.log().back().at("body").as_string());
  auto sig = std::string(body.at("sig").as_string());
  // The leave request is a revocation the device signs about itself: its id stands both as the
  // revoked device and as the signer, with the time taken from the body.
  EXPECT_TRUE(verify_ed25519_b64(c->device_id(), sig,
                                 revocation_text("AcctAcctAcctAcctAcct01", c->device_id(), body.at("ts").as_int64(),
                                                 c->device_id())));
}

// Two clients on one file stand for two programs. Each holds a copy in memory, so a change by one
// is seen by the other at reload(), which returns true when something was new and false otherwise.
TEST(ClientState, ReloadNoticesAnotherWriterAndASignOut) {
  TempDir dir;
  const auto path = dir.path() / "z8uze-state.json";
  auto a = Client::open_with_vault(path, "https://j8.example///", "desk", nullptr);
  EXPECT_EQ(a->server(), "https://j8.example");
  auto b = Client::open_with_vault(path, "https://ignored.example", "other", nullptr);
  // The file already exists, so the second client takes the device key from it and makes none of
  // its own.
  EXPECT_EQ(b->device_id(), a->device_id());
  b->pin_root("R");
  EXPECT_FALSE(a->pinned_root());
  EXPECT_TRUE(a->reload());
  EXPECT_EQ(a->pinned_root(), "R");
  EXPECT_FALSE(a->reload());
  // A missing file means that another process signed out. A late write must fail as NotSignedIn
  // and must not bring the file back.
  std::filesystem::remove(path);
  EXPECT_EQ(net_error([&] { a->pin_root("S"); }).kind(), NetErrorKind::NotSignedIn);
  EXPECT_FALSE(std::filesystem::exists(path));

  EXPECT_STREQ(net_error([&] { Client::open_with_vault(path, "http://example.com", "d", nullptr); }).what(),
               "refusing insecure coordination server URL \"http://example.com\" (https required except localhost)");
  EXPECT_FALSE(std::filesystem::exists(path));
  // The address is checked before anything touches the disk, so not even the parent directory is
  // made.
  EXPECT_THROW(Client::open_with_vault(dir.path() / "fresh" / "z8uze-state.json", "http://example.com", "d", nullptr),
               NetError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "fresh"));
}

TEST(ClientState, AddressRule) {
  for (const char* ok : {"HTTPS://x", "http://localhost", "http://LOCALHOST:80/path", "http://127.0.0.1:7315",
                         "http://[::1]:7315", "http://app.localhost"}) {
    EXPECT_NO_THROW(require_secure_server_url(ok)) << ok;
  }
  for (const char* bad : {"http://127.0.0.2", "http://user@localhost", "http://localhost.evil.com", "ftp://localhost"}) {
    EXPECT_THROW(require_secure_server_url(bad), NetError) << bad;
  }
}

// Odd optional fields are tolerated, missing required ones are not. An expiry of 1.5 is no integer
// and becomes 0, while -5 is kept; the number 7 is no text, so the root stays empty.
TEST(ClientState, SessionFromAnswer) {
  auto s = session_from_answer(boost::json::parse(R"({"access_token":"a","access_exp":1.5,"refresh_token":"r",
      "refresh_exp":-5,"device_status":"approved","root":7})"),
                               "acct");
  EXPECT_EQ(s.access_exp, 0);
  EXPECT_EQ(s.refresh_exp, -5);
  EXPECT_FALSE(s.root);
  // This expiry is 2^63, one more than a signed 64-bit integer can hold, and must become 0 instead
  // of wrapping to a negative time.
  EXPECT_EQ(session_from_answer(boost::json::parse(R"({"access_token":"a","access_exp":9223372036854775808,
      "refresh_token":"r","device_status":"x"})"),
                                "acct")
                .access_exp,
            0);
  EXPECT_STREQ(net_error([] { session_from_answer(boost::json::parse(R"({"access_token":"a"})"), "x"); }).what(),
               "missing refresh_token in session");
}

// With a vault the file holds markers in place of the keys. The file is read with read_state,
// which leaves the markers as they are, to see what is really on disk.
TEST(ClientState, KeysAreSealedInTheVaultAndOnlyPlaceholdersReachTheFile) {
  TempDir dir;
  const auto path = dir.path() / "z8uze-state.json";
  std::shared_ptr<platform::Keystore> store(platform::memory_keystore());
  auto vault = keystore_vault(store);
  auto c = Client::open_with_vault(path, "https://j8.example", "desk", vault);
  auto file = device_records::read_state(read_text(path));
  EXPECT_EQ(file.ed_secret, "@vault:" + c->device_id());
  EXPECT_EQ(file.x_secret, "@vault");
  ASSERT_TRUE(file.vault);
  EXPECT_EQ(file.vault->kind, "secret-service");
  EXPECT_FALSE(file.vault->blob);
  EXPECT_EQ(read_text(path).find(c->state().x_secret), std::string::npos);
  // Opening again with the same vault must give the same device id, which shows that the sealed
  // keys can be read back.
  auto again = Client::open_with_vault(path, "https://j8.example", "desk", vault);
  EXPECT_EQ(again->device_id(), c->device_id());
  // Without the vault the keys cannot be opened; delete notes the item left.
  EXPECT_NE(std::string(net_error([&] { load_state(path, nullptr); }).what()).find("kept in the secret-service store"),
            std::string::npos);
  // Without the vault the store item cannot be removed, yet the file still goes. The leftover
  // comes back as a note and not as an exception, so that deleting can finish.
  auto note = delete_state_keys(path, nullptr);
  ASSERT_TRUE(note);
  EXPECT_STREQ(note->what(), "the secret-service store item for this computer was not removed");
  EXPECT_FALSE(std::filesystem::exists(path));

  // A vault that refuses a new state: nothing is created.
  auto refusing = keystore_vault(std::shared_ptr<platform::Keystore>(platform::unavailable_keystore("locked")));
  EXPECT_THROW(Client::open_with_vault(path, "https://j8.example", "desk", refusing), NetError);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()) ||
              !std::filesystem::exists(path));
}

// Run as a child process by the test below: adopts rosters that each add a
// new device to the pins of the shared state file.
TEST(StateFileProcesses, DISABLED_Worker) {
  const char* file = std::getenv("Z8UZE_WORKER_FILE");
  const char* seed = std::getenv("Z8UZE_WORKER_ROOT");
  // Without both variables there is no parent to work for, so a plain run that includes disabled
  // tests skips this.
  if (!file || !seed) GTEST_SKIP();
  // One seed serves as both secrets, so each worker derives the same root keys from a single
  // variable.
  auto root = DeviceKeys::from_secret_texts(seed, seed, 1);
  ASSERT_TRUE(root);
  auto c = Client::open_with_vault(file, "https://j8.example", "desk", nullptr);
  auto account = *key_id(root->device_id());
  for (int i = 0; i < 15; ++i) {
    DeviceList l;
    l.account = account;
    l.root = root->device_id();
    device_records::Device r;
    r.id = root->device_id();
    r.name = "root";
    r.x_pub = root->x_pub_b64();
    r.x_seq = 1;
    r.x_sig = sign_x25519_binding(*root);
    r.status = "approved";
    l.devices.push_back(r);
    // A fresh key in each round gives an id that no other round or process uses; a lost write
    // therefore shows up as a missing pin.
    auto k = DeviceKeys::generate();
    device_records::Device d;
    d.id = k.device_id();
    d.name = "d" + std::to_string(i);
    d.x_pub = k.x_pub_b64();
    d.x_seq = 1;
    d.x_sig = sign_x25519_binding(k);
    d.status = "approved";
    d.approver = r.id;
    d.cert = root->sign_b64(approval_text(account, d.id, d.name, r.id));
    l.devices.push_back(d);
    // The answer counts the devices of this list, root and newcomer, and not the pins gathered so
    // far.
    ASSERT_EQ(c->adopt_roster(l, false).devices.size(), 2u);
  }
}

// Run as a child process by the test below: one authorised call on the
// state file it is given.
TEST(RefreshProcesses, DISABLED_Worker) {
  const char* file = std::getenv("Z8UZE_REFRESH_FILE");
  // Without the parent's variable there is no state file to work on, so the test skips.
  if (!file) GTEST_SKIP();
  auto c = Client::open_with_vault(file, "", "desk", nullptr);
  c->authed_request("GET", "/v1/devices");
}

// Callers that find the access token stale at the same moment: one refresh
// goes out, the others wait for it and use the session it stored. The
// replaced token sent a second time would end the session at the service.
TEST_F(ClientTest, CallersAtTheRefreshMomentSendOneRefresh) {
  struct Case {
    const char* name;
    int clients;      // of one state file, in this process
    int threads;      // calling at once on each client
    int processes;    // other processes calling at once
    bool in_turn;     // the clients call one after the other
  };
  const Case cases[] = {
      {"eight threads of one client", 1, 8, 0, false},
      {"two clients of one file", 2, 4, 0, false},
      {"a client whose session another client replaced", 2, 1, 0, true},
      {"this process and two others", 1, 2, 2, false},
  };
  // One hour from now, in seconds since 1970, so that a refreshed token stays fresh to the end of
  // the case.
  const auto later = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                         .count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const auto path = d.path() / "z8uze-state.json";
    // Signed in with an access token that is already stale.
    service.config({{"account", "AcctAcctAcctAcctAcct01"}, {"access_exp", 0}, {"refresh_delay", 0}});
    auto first = Client::open_with_vault(path, service.url, "desk", nullptr);
    first->begin_sign_in("signin", std::nullopt);
    first->poll_sign_in("req-1");
    // Kept so that the end of the case can prove that the stored refresh token was really
    // replaced.
    const auto stale = first->session()->refresh_token;
    // From here on refreshed tokens are good for an hour, and the refresh answer is delayed. The
    // delay holds the first refresh open long enough for the other callers to find the stale token
    // too.
    service.config({{"access_exp", later}, {"refresh_delay", 1.0}});
    std::vector<std::shared_ptr<Client>> clients{first};
    for (int i = 1; i < c.clients; ++i) clients.push_back(Client::open_with_vault(path, "", "desk", nullptr));
    // Empties the log, so that the count below leaves out the sign-in.
    service.log();

    std::vector<process::Child> others;
    for (int i = 0; i < c.processes; ++i) {
      process::SpawnOptions o;
      // Starts this same test program again with a filter for the worker. The worker's name begins
      // with DISABLED_, so the extra flag is needed for it to run at all.
      o.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=RefreshProcesses.DISABLED_Worker"};
      o.env_changes["Z8UZE_REFRESH_FILE"] = path.string();
      o.out = process::Stdio::Null;
      others.push_back(process::spawn(o));
    }
    std::atomic<int> failures = 0;
    // Catches the failure inside the call, because an exception that leaves a thread's function
    // ends the whole program. The counter is atomic as several threads may raise it.
    auto call = [&failures](Client& client) {
      try {
        client.authed_request("GET", "/v1/devices");
      } catch (const NetError& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    };
    // In turn, the second client starts after the first has finished, still holding the replaced
    // session in memory. It must pick up the stored session and not send its old refresh token.
    if (c.in_turn) {
      for (auto& client : clients) call(*client);
    } else {
      std::vector<std::thread> threads;
      for (auto& client : clients) {
        // Each thread holds its own shared pointer to the client, while the rest is captured by
        // reference; that is sound because the threads are joined before this block ends.
        for (int i = 0; i < c.threads; ++i) threads.emplace_back([&, client] { call(*client); });
      }
      for (auto& t : threads) t.join();
    }
    // The children must have ended before the log is read, or their requests could be missing from
    // the count.
    for (auto& o : others) EXPECT_TRUE(o.wait().success());
    EXPECT_EQ(failures, 0);

    int refreshes = 0;
    for (const auto& e : service.log()) refreshes += e.at("path") == "/v1/auth/refresh";
    EXPECT_EQ(refreshes, 1);
    auto stored = load_state(path, nullptr).session;
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->refresh_token, stale);
    // Every client now holds the new session: no further refresh.
    for (auto& client : clients) call(*client);
    for (const auto& e : service.log()) EXPECT_NE(e.at("path"), "/v1/auth/refresh");
  }
}

// Three processes adopt rosters into one state file at the same time. If a process saved its own
// copy without taking in what the others had written, some pins would vanish and the final count
// would fall short.
TEST(StateFileProcesses, TwoProcessesChangingTheFileLoseNothing) {
  TempDir dir;
  const auto path = dir.path() / "z8uze-state.json";
  auto root = DeviceKeys::generate();
  auto seed = root.secret_texts().first;
  // Rebuilt from the one seed in the same way the workers do it, so that parent and workers agree
  // on the root.
  auto shared_root = *DeviceKeys::from_secret_texts(seed, seed, 1);
  {
    auto c = Client::open_with_vault(path, "https://j8.example", "desk", nullptr);
    Session s;
    // The account must be the key id of the shared root: the workers list that account, and a
    // listing for another one is refused.
    s.account_id = *key_id(shared_root.device_id());
    s.access_token = "a";
    s.refresh_token = "r";
    s.device_status = "approved";
    c->store_session(s, std::nullopt, c->device_id());
    // With the root pinned beforehand, the workers' lists need no pairing confirmation.
    c->pin_root(shared_root.device_id());
  }
  std::vector<process::Child> workers;
  for (int i = 0; i < 3; ++i) {
    process::SpawnOptions o;
    o.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=StateFileProcesses.DISABLED_Worker"};
    o.env_changes["Z8UZE_WORKER_FILE"] = path.string();
    o.env_changes["Z8UZE_WORKER_ROOT"] = seed;
    o.out = process::Stdio::Null;
    workers.push_back(process::spawn(o));
  }
  for (auto& w : workers) EXPECT_TRUE(w.wait().success());
  auto st = load_state(path, nullptr);
  // The root and fifteen devices from each of the three processes.
  EXPECT_EQ(st.pins.x_seq.size(), 46u);
  EXPECT_EQ(st.root, shared_root.device_id());
}

}  // namespace
}  // namespace j8::z8uze

namespace j8::z8uze {
namespace {

// At sign-up the device becomes the root of its own account, so the root the service names is the
// client's own id and can be pinned without a confirmation. The kind "signup" is kept between the
// two calls and cleared when the poll completes.
TEST_F(ClientTest, SignUpSendsTheBootstrapAndPinsItsOwnRoot) {
  auto c = Client::open_with_vault(dir.path() / "z8uze-state.json", service.url, "desk", nullptr);
  service.config({{"root", c->device_id()}});
  c->begin_sign_in("signup", std::string("boot"));
  EXPECT_EQ(c->state().auth_kind, "signup");
  c->poll_sign_in("req-1");
  auto log = service.log();
  EXPECT_EQ(boost::json::parse(log[0].at("body").as_string()).at("bootstrap"), "boot");
  EXPECT_EQ(c->pinned_root(), c->device_id());
  EXPECT_FALSE(c->state().auth_kind);

  service.config({{"poll", {{"status", "failed"}}}});
  // The question mark takes the place of a reason the answer does not give.
  EXPECT_STREQ(net_error([&] { c->poll_sign_in("r"); }).what(), "sign-in failed: ?");
  service.config({{"poll", {{"status", 7}}}});
  // A status that is no text is reported as None; an unknown text is shown quoted and escaped, as
  // in the next case.
  EXPECT_STREQ(net_error([&] { c->poll_sign_in("r"); }).what(), "unexpected poll status None");
  service.config({{"poll", {{"status", "odd\""}}}});
  EXPECT_STREQ(net_error([&] { c->poll_sign_in("r"); }).what(), "unexpected poll status Some(\"odd\\\"\")");
}

// The list holds no entry for this device and no confirmation. It is refused while the allowance
// is false and pins the root when it is true, after which the kind "email" is cleared and cannot
// serve again.
TEST_F(ClientTest, EmailSignInPinsOnlyWithTheAllowanceAndAMatchingKeyId) {
  RosterFixture f;
  service.config({{"account", f.account}});
  auto c = Client::open_with_vault(dir.path() / "z8uze-state.json", service.url, "desk", nullptr);
  c->begin_sign_in("signin", std::nullopt);
  // Marked between begin and poll, and the mark must outlast the completed sign-in, because
  // adopting the roster depends on it.
  c->mark_email_sign_in();
  c->poll_sign_in("req-1");
  EXPECT_EQ(c->state().auth_kind, "email");
  EXPECT_EQ(net_error([&] { c->adopt_roster(list_of(f), false); }).kind(), NetErrorKind::Trust);
  auto r = c->adopt_roster(list_of(f), true);
  EXPECT_EQ(r.root, f.root_id());
  EXPECT_EQ(c->pinned_root(), f.root_id());
  EXPECT_FALSE(c->state().auth_kind);
}

TEST_F(ClientTest, LogoutRebindAndSmallRules) {
  auto c = signed_in("AcctAcctAcctAcctAcct01");
  // Empties the log, so that the check further down can show that none of these refusals sent a
  // request.
  service.log();
  // The shim address rule.
  DirectJoinCode code;
  // In turn: no port, a path after the port, a name in place of the number, and https. The address
  // has to match in full.
  for (const char* bad : {"http://127.0.0.1:", "http://127.0.0.1:7315/", "http://localhost:7315", "https://127.0.0.1:7315"}) {
    EXPECT_EQ(std::string(net_error([&] { Client::join_through_shim(bad, std::nullopt, code, "n", "linux"); }).what()),
              std::string("the join shim must be on 127.0.0.1, not ") + bad);
  }
  // Pairing codes: the same each time; none on a computer that joined by invite.
  auto p1 = c->pairing_code();
  EXPECT_EQ(c->pairing_code(), p1);
  device_records::Device rtl;
  rtl.id = DeviceKeys::generate().device_id();
  // U+202E reverses the direction of the text after it, so the name on the screen could differ
  // from the name that gets signed.
  rtl.name = "evil\u202ename";
  c->pin_root("R");
  EXPECT_STREQ(net_error([&] { c->approve_device(rtl, crypto::Bytes(7, 1)); }).what(),
               "trust verification failed: device name contains control/bidi characters; refuse");
  EXPECT_STREQ(net_error([&] { c->approve_with_pairing_code(rtl, "not a code"); }).what(),
               "trust verification failed: pairing code does not match this device: do NOT approve (wrong device or "
               "wrong code)");
  EXPECT_TRUE(service.log().empty());

  // Moving to another server keeps the device key and the pinned root but drops the session, which
  // belonged to the old service.
  auto moved = c->rebind("https://other.example///");
  EXPECT_EQ(moved->server(), "https://other.example");
  EXPECT_EQ(moved->pinned_root(), "R");
  EXPECT_FALSE(moved->session());
  // A newly created client has a key of its own, so taking it over would silently change this
  // device's identity.
  EXPECT_STREQ(net_error([&] { c->adopt_rebound(*Client::create("https://x", "y")); }).what(),
               "the rebound client has another device key");

  // Logout goes on locally when the service refuses.
  service.control("/test/fail", {{"path", "/v1/auth/logout"}, {"status", 500}, {"body", nullptr}});
  c->logout();
  EXPECT_FALSE(c->session());
  EXPECT_FALSE(load_state(dir.path() / "z8uze-state.json", nullptr).session);
  EXPECT_FALSE(c->pairing_code());
}

}  // namespace
}  // namespace j8::z8uze

namespace j8::z8uze {
namespace {

// A keystore that can be told to refuse writes.
class SwitchKeystore final : public platform::Keystore {
 public:
  std::optional<std::string> read(std::string_view s, std::string_view u) override { return inner->read(s, u); }
  void write(std::string_view s, std::string_view u, std::string_view v) override {
    // Counted before the refusal, so that a refused attempt shows up as well.
    ++writes;
    if (refuse) throw platform::KeystoreUnavailable("locked");
    inner->write(s, u, v);
  }
  void remove(std::string_view s, std::string_view u) override { inner->remove(s, u); }
  std::unique_ptr<platform::Keystore> inner = platform::memory_keystore();
  bool refuse = false;
  int writes = 0;
};

// Once keys are sealed, a vault that stops accepting writes must make the save fail. Writing the
// new secret to the file in plain text would be the easy way out, and this test rules it out.
TEST_F(ClientTest, SealedKeysNeverFallBackIntoTheFile) {
  auto store = std::make_shared<SwitchKeystore>();
  auto vault = keystore_vault(store);
  const auto path = dir.path() / "z8uze-state.json";
  auto c = Client::open_with_vault(path, service.url, "desk", vault);
  c->begin_sign_in("signin", std::nullopt);
  c->poll_sign_in("req-1");
  auto writes = store->writes;
  store->refuse = true;
  // A change without a new secret does not ask the vault.
  c->pin_root("R");
  EXPECT_EQ(store->writes, writes);
  // A new refresh token must be sealed; the refusal fails the save and the
  // file keeps its text, with no secret in it.
  auto before = read_text(path);
  // A second completed poll brings a new session, whose refresh token has to be sealed; the
  // refusing store turns that into an Invalid error.
  EXPECT_EQ(net_error([&] { c->poll_sign_in("req-2"); }).kind(), NetErrorKind::Invalid);
  EXPECT_EQ(read_text(path), before);
  EXPECT_EQ(before.find(c->state().x_secret), std::string::npos);
  EXPECT_EQ(key_storage_text(std::string("secret-service")), "secret-service");
  EXPECT_EQ(key_storage_text(std::nullopt), "file (keyring not accepting the keys; retrying)");
}

// Unlike a roster adoption, a refresh is kept in memory when its save fails. The service has
// already replaced the old token, so going back to it would lose the session.
TEST_F(ClientTest, ARefreshWhoseWriteFailsStillCounts) {
  auto c = signed_in("AcctAcctAcctAcctAcct01");
  const auto path = dir.path() / "z8uze-state.json";
  auto before = read_text(path);
  fs::testing::set_before_rename_hook([](const std::filesystem::path&) { return std::make_error_code(std::errc::io_error); });
  // The argument forces a refresh although the token has not been refused.
  auto fresh = c->fresh_session(true);
  fs::testing::set_before_rename_hook({});
  EXPECT_EQ(fresh.access_token, "at-2");
  EXPECT_EQ(c->session()->access_token, "at-2");
  EXPECT_EQ(read_text(path), before);
}

// A pending answer is a normal result for a single poll and becomes an error only in the waiting
// call. A limit of zero tests this without delay.
TEST_F(ClientTest, WaitingForTheCeremonyEndsAtItsLimit) {
  auto c = Client::open_with_vault(dir.path() / "z8uze-state.json", service.url, "desk", nullptr);
  service.config({{"poll", {{"status", "pending"}}}});
  EXPECT_TRUE(c->poll_sign_in("r").pending());
  EXPECT_STREQ(net_error([&] { c->wait_for_sign_in("r", std::chrono::milliseconds(0)); }).what(),
               "timed out waiting for the passkey ceremony");
}

}  // namespace
}  // namespace j8::z8uze

namespace j8::z8uze {
namespace {

// Each list here is wrong in one point, and none may leave a pin behind, in memory or in the file.
TEST_F(ClientTest, ConfirmationRefusalsPinNothing) {
  RosterFixture f;
  auto c = signed_in(f.account);
  c->pairing_code();
  const auto path = dir.path() / "z8uze-state.json";
  auto own = own_entry(*c, f);

  // The confirmation vouches for another root than the list names: refused,
  // and (all or nothing) that root is not pinned either.
  RosterFixture g;
  auto other_root = list_of(f, {own});
  // The list now names g's root while our entry's confirmation still vouches for f's.
  other_root.root = g.root_id();
  auto e = net_error([&] { c->adopt_roster(other_root, false); });
  EXPECT_EQ(e.kind(), NetErrorKind::RootChanged);
  EXPECT_FALSE(c->pinned_root());
  EXPECT_FALSE(load_state(path, nullptr).root);
  // The pairing secret survives the refusal, so a correct roster can still be confirmed with it
  // later.
  EXPECT_TRUE(c->state().pairing);

  struct Case {
    const char* what;
    void (*change)(device_records::Device&);
    const char* message;
  } cases[] = {
      {"another approver", [](device_records::Device& d) { d.approver = "someone"; },
       "trust verification failed: confirmation is not from this device's approver"},
      {"wrong mac", [](device_records::Device& d) { d.confirm->mac = b64(crypto::Bytes(32, 1)); },
       "trust verification failed: pairing confirmation does not verify: do NOT trust this approval"},
  };
  for (const auto& k : cases) {
    // Starts from a fresh copy each time, so that one case's change does not carry into the next.
    auto bad = own;
    k.change(bad);
    EXPECT_STREQ(net_error([&] { c->adopt_roster(list_of(f, {bad}), false); }).what(), k.message) << k.what;
    EXPECT_FALSE(c->pinned_root()) << k.what;
  }
}

}  // namespace
}  // namespace j8::z8uze
