// The owner's import flows: the documents built from the home's signed list
// (checked against their own statements), the account service's refusals
// as the daemon's errors, and the check of the service's approver keys,
// against the stand-in service on 127.0.0.1.
#include <cstdlib>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/crypto/encoding.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/json/record.hpp"
#include "j8/daemon/account/account_service.hpp"
#include "j8/daemon/account/import_document.hpp"
#include "remote/net/z8uze/codes.hpp"
#include "remote/net/z8uze/statements.hpp"
#include "remote/net/z8uze/tests/api_error.hpp"
#include "remote/net/z8uze/tests/standin.hpp"

namespace j8::daemon::account {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using z8uze::DeviceKeys;

using j8::testing::api_error;

TEST(ResolveRpId, SettingElseTheServersHost) {
  j8::fs::test::TempDir temp;
  const fs::path& dir = temp.path();
  // The fallback is the server's host without user, port, path, query or IPv6 brackets, in lower
  // case. A setting with visible text is returned exactly as written, blanks and capitals
  // included; a blank one, a number or a broken file leads to the fallback.
  struct Case {
    const char* config;  // nullptr: no connect.json
    const char* server;
    const char* want;
  } cases[] = {
      {nullptr, "https://User@Account.Example.NET:8443/x", "account.example.net"},
      {nullptr, "http://[::1]:7315/", "::1"},
      {nullptr, "account.example.net?x", "account.example.net"},
      {nullptr, "https://user@", ""},
      {R"({"account_rp_id":"  Mixed.Example  "})", "https://a.example", "  Mixed.Example  "},
      {R"({"account_rp_id":"   "})", "https://a.example", "a.example"},
      {R"({"account_rp_id":7})", "https://a.example", "a.example"},
      {"{broken", "https://a.example", "a.example"},
  };
  for (const auto& c : cases) {
    // Keeps the rows independent: without it a row with no config would read the file of the row
    // before. Removing a file that does not exist is no error here.
    fs::remove(dir / "connect.json");
    if (c.config) std::ofstream(dir / "connect.json") << c.config;
    EXPECT_EQ(resolve_account_rp_id(dir, c.server), c.want) << c.server << " " << (c.config ? c.config : "-");
  }
}

TEST(CheckedBootstrap, TrimmedOneTo1024Bytes) {
  EXPECT_EQ(checked_bootstrap("  s3cret \n"), "s3cret");
  EXPECT_EQ(checked_bootstrap(std::string(1024, 'b')).size(), 1024u);
  // Blanks are trimmed before the length is judged, so a secret of blanks fails like an empty one.
  // 1024 bytes pass and 1025 do not, and the message never repeats the secret.
  for (const std::string& bad : {std::string(" \t\n"), std::string(1025, 'b'), std::string()}) {
    EXPECT_STREQ(api_error([&] { checked_bootstrap(bad); }).what(), "the owner bootstrap secret is missing");
  }
}

// Each test gets its own service object, so an answer prepared in one test cannot reach another.
class ServiceTest : public ::testing::Test {
 protected:
  // Prepares the service's answer to the next request for `path`. Despite the name it also serves
  // status 200, which the tests use for empty or malformed bodies.
  void fail_next(const std::string& path, unsigned status, bj::value body) {
    service.control("/test/fail", bj::object{{"path", path}, {"status", status}, {"body", body}});
  }
  z8uze::testing::Standin service;
};

TEST_F(ServiceTest, PostRefusalsBecomeTheDaemonsErrors) {
  const std::string path = "/v1/account/import";
  // Status and `error` decide together: a 403 is Forbidden only with "bootstrap_required", and any
  // other 403 becomes Unavailable with the code in the message. The rows with a null body show
  // which statuses have a message of their own without a code.
  struct Case {
    unsigned status;
    bj::value body;
    ApiErrorKind kind;
    std::string message;
  } cases[] = {
      {403, bj::object{{"error", "bootstrap_required"}}, ApiErrorKind::Forbidden,
       "the owner bootstrap secret was refused by the account service"},
      {403, bj::object{{"error", "other"}}, ApiErrorKind::Unavailable,
       "the account service refused the request (other); nothing was changed on this computer"},
      {404, nullptr, ApiErrorKind::Unavailable, "the account service is not in single-owner mode (it has no import)"},
      {409, bj::object{{"error", "email_in_use"}}, ApiErrorKind::Conflict,
       "that address already belongs to another account on the account service"},
      {409, bj::object{{"error", "cloud_revoked"}}, ApiErrorKind::Conflict,
       "V8 Edizu was revoked on this account and cannot be added again"},
      {409, bj::object{{"error", "already_imported"}}, ApiErrorKind::Conflict,
       "the account service already has an imported account. Nothing was changed on this computer"},
      {409, bj::object{{"error", "bad_document"}}, ApiErrorKind::Unavailable,
       "the account service refused the request (bad_document); nothing was changed on this computer"},
      {429, nullptr, ApiErrorKind::Busy, "the account service is limiting requests; try again in a few minutes"},
      {503, bj::object{{"error", "cloud_not_configured"}}, ApiErrorKind::Unavailable,
       "the account service has no V8 Edizu approver set up"},
      {503, nullptr, ApiErrorKind::Unavailable, "the account service has no owner bootstrap secret set up yet"},
      {500, "oops", ApiErrorKind::Unavailable,
       "the account service refused the request (unknown); nothing was changed on this computer"},
  };
  for (const auto& c : cases) {
    fail_next(path, c.status, c.body);
    // The base address ends in three slashes and the path begins with one, so the call reaches the
    // prepared path only if the trailing slashes are dropped.
    auto e = api_error([&] { account_service_post(service.url + "///", path, bj::object{}); });
    EXPECT_EQ(e.kind(), c.kind) << c.status;
    EXPECT_EQ(std::string(e.what()), c.message) << c.status;
  }
  fail_next(path, 200, nullptr);
  EXPECT_TRUE(account_service_post(service.url + "/", path, bj::object{}).is_null()) << "an empty 200 body is null";
  // Relies on nothing listening on port 1 of this machine, so the connection itself fails and no
  // HTTP status is involved.
  EXPECT_STREQ(api_error([] { account_service_post("http://127.0.0.1:1", "/v1/account/import", nullptr); }).what(),
               "cannot reach the account service");
}

TEST_F(ServiceTest, CloudApproverKeysAreCheckedBeforeUse) {
  auto keys = fetch_cloud_approver_keys(service.url + "//", "owner-secret");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->name, "V8 Edizu");
  // The verify functions return something that tests true when the check fails, so EXPECT_FALSE
  // means that the binding holds.
  EXPECT_FALSE(verify_x25519_binding(*keys));

  const std::string path = "/v1/account/cloud-approver";
  // Each variant starts from the good keys and changes one member, so that its refusal can have
  // only one cause. This one differs in letter case alone, which shows that the name is compared
  // exactly.
  bj::object renamed = j8::json::to_value(*keys).as_object();
  renamed["name"] = "v8 edizu";
  bj::object seq0 = j8::json::to_value(*keys).as_object();
  seq0["x_seq"] = 0;
  // The new x_pub has the right form but is not the key that x_sig was made for, so it passes the
  // form check and fails at the binding.
  bj::object forged = j8::json::to_value(*keys).as_object();
  forged["x_pub"] = z8uze::b64(crypto::Key32{});
  // The standard alphabet and padding are not the keys' form, whatever the
  // signature says.
  bj::object padded = j8::json::to_value(*keys).as_object();
  padded["ed_pub"] = keys->ed_pub + "=";
  bj::object standard = j8::json::to_value(*keys).as_object();
  // 0xfb is 11111011 in binary. Its first six bits, 111110, are 62, which is '+' in the standard
  // alphabet and '-' in the URL-safe one, so the encoded text shows which alphabet was used.
  const crypto::Bytes fb(32, 0xfb);
  standard["x_pub"] = crypto::base64_encode(fb, crypto::Base64Alphabet::Standard, crypto::Base64Padding::Unpadded);
  // Guards the case itself: without a '+' the text could be valid in both alphabets and the row
  // would prove nothing.
  ASSERT_NE(standard["x_pub"].as_string().find('+'), bj::string::npos);
  // Only a 503 with "cloud_not_configured" means that there is no approver; a 503 with another
  // code or none is an error. The 302 row shows that a redirect is reported as a refusal.
  struct Case {
    unsigned status;
    bj::value body;
    std::string message;  // empty: no approver
  } cases[] = {
      {503, bj::object{{"error", "cloud_not_configured"}}, ""},
      {503, bj::object{{"error", "down"}}, "the account service refused the request (down)"},
      {503, nullptr, "the account service refused the request ()"},
      {302, nullptr, "the account service refused the request ()"},
      {403, nullptr, "the owner bootstrap secret was refused by the account service"},
      {404, nullptr, "the account service is not in single-owner mode"},
      {429, nullptr, "the account service is limiting requests; try again in a few minutes"},
      {200, "not keys", "the account service sent an unreadable V8 Edizu description"},
      {200, renamed, "the account service's approver is not named V8 Edizu"},
      {200, seq0, "the account service sent malformed V8 Edizu keys"},
      {200, forged, "the V8 Edizu key binding does not verify"},
      {200, padded, "the account service sent malformed V8 Edizu keys"},
      {200, standard, "the account service sent malformed V8 Edizu keys"},
  };
  for (const auto& c : cases) {
    fail_next(path, c.status, c.body);
    // Having no approver is a normal result, an empty return value without an exception, so these
    // rows must not go through api_error.
    if (c.message.empty()) {
      EXPECT_FALSE(fetch_cloud_approver_keys(service.url, "owner-secret")) << c.status;
      continue;
    }
    EXPECT_EQ(std::string(api_error([&] { fetch_cloud_approver_keys(service.url, "owner-secret"); }).what()), c.message)
        << c.status;
  }
  // No answer is prepared here: the service itself refuses the secret, whereas "owner-secret" was
  // accepted above.
  EXPECT_EQ(api_error([&] { fetch_cloud_approver_keys(service.url, "wrong"); }).kind(), ApiErrorKind::Forbidden);
  // A secret that cannot be a header value is never sent, nor echoed.
  auto e = api_error([&] { fetch_cloud_approver_keys(service.url, "line\nfeed"); });
  EXPECT_STREQ(e.what(), "cannot reach the account service");
}

// ---- the documents ---------------------------------------------------------------

bj::object device(const std::string& id, const std::string& status) {
  // The key and signature members are short fixed strings. Documents are built from them all the
  // same, so these tests do not show that a computer's own key binding is checked.
  return bj::object{{"id", id},         {"name", "n-" + id.substr(0, 4)}, {"os", "linux"}, {"x_pub", "xp"},
                    {"x_seq", 1},       {"x_sig", "xs"},                  {"status", status},
                    {"approver", nullptr}, {"cert", nullptr},             {"created", 5}};
}

// An account whose owner key is also its first approved computer. Copies keep the same owner key,
// so a test can change the list of a copy and still sign for the same account.
struct Home {
  // Has to stay above `devices`, whose initial entry uses the id of this key.
  DeviceKeys owner = DeviceKeys::generate();
  bj::array devices{device(owner.device_id(), "approved")};
  std::uint64_t epoch = 3;

  // The list with a statement signed for exactly its approved and revoked entries.
  std::pair<bj::object, device_records::RosterStatement> signed_list() const {
    // Hashed and signed anew at each call, so a list changed beforehand still gets a matching
    // statement. To get a mismatch, a test has to pair the list with a statement from another call
    // or alter the statement.
    std::vector<std::pair<std::string, std::string>> hashed;
    for (const auto& d : devices) {
      std::string status(d.at("status").as_string());
      if (status == "approved" || status == "revoked") hashed.emplace_back(d.at("id").as_string(), status);
    }
    auto st = z8uze::sign_roster_statement(owner.identity(), epoch, *z8uze::roster_list_hash(hashed), 77);
    return {bj::object{{"devices", devices}}, *st};
  }
};

// The signature is a real one made with the same key, so the binding verifies. The default
// argument is evaluated at each call, so two calls without an argument give two different
// approvers.
device_records::CloudKeys cloud_keys(const DeviceKeys& k = DeviceKeys::generate()) {
  device_records::CloudKeys c;
  c.ed_pub = k.device_id();
  c.x_pub = k.x_pub_b64();
  c.x_seq = 1;
  c.x_sig = z8uze::sign_x25519_binding(k);
  c.name = "V8 Edizu";
  c.os = "cloud";
  return c;
}

// The fixed values are the server's name, the bootstrap secret and the time 1000. The name and the
// time come back in the signed text that the first document test rebuilds.
ImportInput input(std::optional<std::string> email = std::nullopt) {
  return ImportInput{std::move(email), "account.example", "boot", 1000};
}

TEST(ImportDocument, OnlyTheOwnerSignsTheListItHolds) {
  Home h;
  auto [list, st] = h.signed_list();
  // std::get throws when the variant holds a refusal text, so an unexpected refusal fails the test
  // at this line.
  auto doc = std::get<bj::object>(import_account_to_service(list, st, h.owner, input()));
  EXPECT_EQ(doc.at("devices").as_array().size(), 1u);
  EXPECT_FALSE(doc.contains("email"));
  const std::string account = std::string(doc.at("account").as_string());
  // Put together by hand so that a change in the order or separators of the signed lines breaks
  // the check. The 3 is Home's epoch; 1000 and account.example come from input().
  const std::string text = "j8-import-v1\n" + account + "\n3\n" + st.list_hash + "\n1000\naccount.example\n";
  EXPECT_TRUE(z8uze::verify_ed25519_b64(h.owner.device_id(), doc.at("import_sig").as_string(), text))
      << "signed over the statement ending in an empty e-mail line";
  // Boost.JSON objects iterate in insertion order, so this fixes the order of the members as well
  // as their names.
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bootstrap", "account", "root", "epoch", "ts", "statement", "devices",
                                            "import_sig"}));
  EXPECT_FALSE(doc.at("statement").as_object().contains("by"));
  // The address is trimmed and put in lower case before it goes into the document.
  auto with_email = std::get<bj::object>(import_account_to_service(list, st, h.owner, input(" Me@Example.com ")));
  EXPECT_EQ(with_email.at("email"), "me@example.com");
}

TEST(ImportDocument, EntriesAndRefusals) {
  Home h;
  auto member = DeviceKeys::generate().device_id();
  auto gone = DeviceKeys::generate().device_id();
  h.devices.push_back(device(DeviceKeys::generate().device_id(), "pending"));
  h.devices.push_back(device(member, "approved"));
  // A `confirm` that is not an object does not stop the import; it becomes null in the entry.
  h.devices.back().as_object()["confirm"] = "not an object";
  h.devices.push_back(device(gone, "revoked"));
  // `reason` is an extra member: the comparison below expects an entry with `by`, `ts` and `sig`
  // alone.
  h.devices.back().as_object()["revocation"] = bj::object{{"by", "b"}, {"ts", 1}, {"sig", "s"}, {"reason", 4}};
  auto [list, st] = h.signed_list();
  auto doc = std::get<bj::object>(import_account_to_service(list, st, h.owner, input()));
  const auto& entries = doc.at("devices").as_array();
  // Of the four computers the owner, the member and the revoked one remain. Leaving out the
  // pending one moves the member from index 2 of the list to index 1 of the entries.
  ASSERT_EQ(entries.size(), 3u) << "the pending computer is left out";
  EXPECT_EQ(entries[1].at("confirm"), nullptr);
  EXPECT_EQ(entries[1].at("revocation"), nullptr);
  EXPECT_EQ(entries[2].at("revocation"), (bj::object{{"by", "b"}, {"ts", 1}, {"sig", "s"}}));

  // Signs the home's current list and, when `statement` is given, uses that one in place of the
  // fresh one. The text "(a document)" turns an unexpected success into a readable mismatch.
  auto refusal = [&](const Home& home, const device_records::RosterStatement* statement, const ImportInput& in) {
    auto [l, s] = home.signed_list();
    auto r = import_account_to_service(l, statement ? *statement : s, home.owner, in);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("(a document)");
  };
  Home epoch0 = h;
  auto zero = epoch0.signed_list().second;
  zero.epoch = 0;
  // Keeps h's list but holds another key, and its row passes the statement signed by h's owner, so
  // key and statement belong to different accounts.
  Home other = h;
  other.owner = DeviceKeys::generate();
  // Home starts with the owner's own entry, so 100 more make 101, one above the limit.
  Home many;
  for (int i = 0; i < 100; ++i) many.devices.push_back(device(DeviceKeys::generate().device_id(), "approved"));
  // The last entry is the revoked computer, so this takes away its signed revocation while its
  // status stays "revoked".
  Home unsigned_revocation = h;
  unsigned_revocation.devices.back().as_object()["revocation"] = nullptr;
  // The owner signs a list that does not contain its own entry: the statement matches the list,
  // and the refusal comes from the missing computer.
  Home not_listed;
  not_listed.devices = {device(member, "approved")};
  // Only the hash is changed, which is how it looks when the list and its statement were read at
  // different moments.
  auto stale = h.signed_list().second;
  stale.list_hash = std::string(64, '0');
  struct Case {
    const Home* home;
    const device_records::RosterStatement* statement;
    ImportInput in;
    std::string want;
  } cases[] = {
      {&epoch0, &zero, input(), "the device list has no signed epoch yet"},
      {&other, &st, input(), "the device list is for another account than this computer's key"},
      {&many, nullptr, input(), "the roster has 101 computers to import (1 to 100 are allowed)"},
      {&unsigned_revocation, nullptr, input(),
       "the revoked computer " + z8uze::fingerprint(gone) + " has no signed revocation"},
      {&not_listed, nullptr, input(), "this computer is not an approved device of its own roster"},
      {&h, &stale, input(), "the device list changed while it was being read; try again"},
      {&h, nullptr, input("no-at-sign"), "that does not look like an email address"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(*c.home, c.statement, c.in), c.want) << c.want;
}

TEST(ImportRoster, TheApproverIsCertifiedAndTheEpochMovesOn) {
  Home h;
  auto [list, st] = h.signed_list();
  const auto cloud = cloud_keys();
  // The result holds the extended list, a new statement for it and a delegation; the checks below
  // take them in turn.
  auto done = std::get<RosterImport>(import_account_roster(list, st, h.owner, cloud, 1000));
  // Home signs at epoch 3, so the new statement carries 4.
  EXPECT_EQ(done.statement.epoch, st.epoch + 1);
  EXPECT_FALSE(z8uze::verify_roster_statement(done.statement, h.owner.device_id()));
  EXPECT_FALSE(z8uze::verify_delegation(done.delegation, h.owner.device_id()));
  // The approver is appended, so it is the last entry of the new list.
  const auto& entry = done.list.at("devices").as_array().back().as_object();
  EXPECT_EQ(entry.at("name"), "V8 Edizu");
  EXPECT_EQ(entry.at("approver"), bj::value(h.owner.device_id()));
  // The certificate covers the account id derived from the owner's key, the approver's key, its
  // name and the certifying computer, so the text is rebuilt here from those four.
  const std::string account = *z8uze::key_id(h.owner.device_id());
  EXPECT_TRUE(z8uze::verify_ed25519_b64(h.owner.device_id(), entry.at("cert").as_string(),
                                        z8uze::approval_text(account, cloud.ed_pub, "V8 Edizu", h.owner.device_id())));
  // Feeds the result into the other import function, which refuses a list that does not match the
  // hash in its statement.
  auto doc = import_account_to_service(done.list, done.statement, h.owner, input());
  // The message after `<<` is evaluated only when the assertion fails, so std::get does not throw
  // when `doc` holds a document.
  ASSERT_TRUE(std::holds_alternative<bj::object>(doc)) << std::get<std::string>(doc);
  EXPECT_EQ(std::get<bj::object>(doc).at("devices").as_array().size(), 2u) << "the list hash covers the approver";

  auto own = cloud_keys(h.owner);
  // A copy of h that already lists the approver's key, so adding it again would give two entries
  // with the same id.
  auto twice = h;
  twice.devices.push_back(device(cloud.ed_pub, "approved"));
  auto bad_name = cloud;
  bad_name.name = "V8 EDIZU";
  struct Case {
    const Home* home;
    device_records::CloudKeys keys;
    std::string want;
  } cases[] = {
      {&h, own, "V8 Edizu cannot be the owner's own key"},
      {&twice, cloud, "V8 Edizu is already in the device list"},
      {&h, bad_name, "the account service's approver is not named V8 Edizu"},
  };
  for (const auto& c : cases) {
    // Each home is signed afresh, so the list and its statement match and the refusal comes from
    // the keys under test.
    auto [l, s] = c.home->signed_list();
    auto r = import_account_roster(l, s, c.home->owner, c.keys, 1000);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.want;
    EXPECT_EQ(std::get<std::string>(r), c.want);
  }
}

}  // namespace
}  // namespace j8::daemon::account
