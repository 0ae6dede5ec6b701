// The readiness check's account steps against the stand-in service: the
// root pin attempt is throttled per folder, and the device that approved this
// computer becomes an approver here only when the verified list shows it.
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/device_records/client_state.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/json/record.hpp"
#include "j8/daemon/account/roster_pin.hpp"
#include "j8/daemon/security/approver_keys.hpp"
#include "j8/daemon/security/integrity.hpp"
#include "remote/net/z8uze/account_jobs.hpp"
#include "remote/net/z8uze/statements.hpp"
#include "remote/net/z8uze/tests/roster_fixture.hpp"
#include "remote/net/z8uze/tests/standin.hpp"

namespace j8::daemon::account {
namespace {

namespace fs = std::filesystem;
namespace jobs = z8uze::account;

class RosterPin : public ::testing::Test {
 protected:
  // The client goes out of scope at the end, so its device keys are kept in `me` for building list
  // entries later.
  void SetUp() override {
    ::setenv("J8_ACCOUNT_KEYS", "file", 1);
    service.config({{"account", f.account}});
    auto c = z8uze::Client::open_with_vault(dir / "z8uze-state.json", service.url, "desk", nullptr);
    c->begin_sign_in("signin", std::nullopt);
    c->poll_sign_in("req-1");
    me = c->device_keys();
  }
  void TearDown() override {
    jobs::forget_account_state(dir);
  }
  // The account's list with this computer in it, approved by member `by`.
  void serve_list(std::size_t by) {
    device_records::Device d;
    d.id = me->device_id();
    d.name = "desk";
    d.os = "linux";
    d.x_pub = me->x_pub_b64();
    d.x_seq = me->x_seq();
    // This computer signs its own x25519 binding, while the certificate below is signed by member
    // `by`. It comes last because it receives the filled-in record.
    d.x_sig = z8uze::sign_x25519_binding(*me);
    d.status = "approved";
    f.sign_cert(d, f.member(by));
    device_records::DeviceList l;
    l.account = f.account;
    l.root = f.root_id();
    l.devices = f.devices();
    // The entry goes into the list being served and not into the fixture, so a second call does
    // not carry the first call's entry.
    l.devices.push_back(d);
    service.config({{"roster", j8::json::to_value(l)}});
  }
  // Rewrites one field of the saved state and keeps the rest. The state is dereferenced unchecked,
  // so a sign-in must have written it first.
  void set_owner_approver(const std::string& id) {
    auto st = *jobs::read_account_state(dir);
    st.owner_approver = id;
    device_records::save_state(dir / "z8uze-state.json", st);
  }

  z8uze::testing::RosterFixture f;
  j8::fs::test::TempDir temp;
  // Initialised from `temp`, so it has to stay declared after it.
  const fs::path dir = temp.path();
  z8uze::testing::Standin service;
  std::optional<z8uze::DeviceKeys> me;
};

TEST_F(RosterPin, AttemptsAreThrottledPerFolder) {
  serve_list(0);
  // Reading the log also empties it, so this discards the requests made by the sign-in.
  service.log();
  EXPECT_FALSE(pin_root_from_roster(dir)) << "no confirmation in the list: nothing to pin";
  EXPECT_FALSE(service.log().empty());
  EXPECT_FALSE(pin_root_from_roster(dir));
  EXPECT_TRUE(service.log().empty()) << "a second attempt within 4 s sends nothing";
}

TEST_F(RosterPin, TheApprovingDeviceBecomesAnApproverOnce) {
  const auto helper = f.approve("laptop");
  // The root is pinned by hand here because the served list carries no confirmation to pin from.
  jobs::account_client(dir).first->pin_root(f.root_id());
  auto key = std::make_shared<security::StateIntegrity>();
  key->created = true;
  key->key.fill(7);
  auto keys = security::ApproverKeys::open(dir / "approvers.json", key);

  // `approved_by` is the index of the member that signs, `owner_approver` the id written into the
  // state. Both cases share one key store and the same helper id, so the case that registers
  // nothing must run first.
  struct Case {
    const char* what;
    std::size_t approved_by;
    std::string owner_approver;
    bool registered;
    bool mark_stays;
  } cases[] = {
      {"the state names another device than the one that signed", 0, f.member(helper).device.id, false, false},
      {"the approving device is in the verified list", helper, f.member(helper).device.id, true, false},
  };
  for (const auto& c : cases) {
    serve_list(c.approved_by);
    set_owner_approver(c.owner_approver);
    register_owner_approver(dir, *keys);
    EXPECT_EQ(keys->find(c.owner_approver).has_value(), c.registered) << c.what;
    // The mark is gone after both outcomes, which is why the loop sets it again for each case.
    EXPECT_EQ(jobs::account_client(dir).first->owner_approver().has_value(), c.mark_stays) << c.what;
  }
}

}  // namespace
}  // namespace j8::daemon::account
