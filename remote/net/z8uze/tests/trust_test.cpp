/*
 * Checks how rosters, revocations and signed roster statements are judged, using real keys and
 * signatures from RosterFixture. Each test builds a valid roster, spoils chosen records, and then
 * runs the verifier over a snapshot taken with devices(). Spoiling has to come before the
 * snapshot, since later edits do not reach it. Pins start empty unless a test seeds them, and they
 * carry revocations and key sequence numbers from one call to the next, so the order of calls on
 * the same Pins matters.
 */
#include <gtest/gtest.h>

#include "remote/net/z8uze/tests/roster_fixture.hpp"
#include "remote/net/z8uze/trust.hpp"

namespace j8::z8uze {
namespace {

using testing::RosterFixture;

// Folds both result lists into one string, so a test can tell a rejected device from one missing
// from the result altogether. Rejections are searched first and would win if an id were in both
// lists.
std::string reason_for(const DeviceListCheck& c, const std::string& id) {
  for (const auto& [rid, reason] : c.rejected) {
    if (rid == id) return reason;
  }
  for (const auto& d : c.accepted) {
    if (d.id == id) return "accepted";
  }
  return "absent";
}

TEST(DeviceList, ChainsOfEightAreTheLimit) {
  RosterFixture f;
  std::size_t prev = 0;
  std::vector<std::size_t> chain;
  for (int i = 0; i < 9; ++i) {
    // Each device is approved by the one before it, so d0 hangs from the root and d8 sits nine
    // certificates below it.
    prev = f.approve("d" + std::to_string(i), prev);
    chain.push_back(prev);
  }
  Pins pins;
  auto check = verify_device_list(f.account, f.root_id(), f.devices(), pins);
  EXPECT_EQ(reason_for(check, f.root_id()), "accepted");
  // chain[7] holds 8 certificates to the root; chain[8] would need a ninth.
  EXPECT_EQ(reason_for(check, f.member(chain[7]).device.id), "accepted");
  // Starting from d8 at depth 0, the walk reaches d0 at depth 8 and stops there. The caller one
  // level down, d1, adds d0's short id, and the levels below pass that text on unchanged, so the
  // message names chain[0].
  EXPECT_EQ(reason_for(check, f.member(chain[8]).device.id),
            "approver " + f.member(chain[0]).device.id.substr(0, 8) + ": approval chain too deep");
}

TEST(DeviceList, ChainFailures) {
  RosterFixture f;
  auto a = f.approve("a");
  auto b = f.approve("b", a);
  auto self = f.approve("self");
  // Replaces the root's certificate with one the device signed for itself. The signature is
  // genuine, so the refusal comes from comparing the two ids.
  f.sign_cert(f.member(self).device, f.member(self));
  auto under_self = f.approve("under", self);
  auto nocert = f.approve("nocert");
  f.member(nocert).device.cert.reset();
  auto badbind = f.approve("badbind");
  // The binding signature was made over the sequence number held by the keys, so altering the
  // record alone breaks it.
  f.member(badbind).device.x_seq = 2;
  auto renamed = f.approve("old name");
  // The certificate was signed over the old name, so a rename needs a new approval.
  f.member(renamed).device.name = "new name";
  auto pend = f.pending("p");
  // U+202E is the right-to-left override. The certificate covers this very name and would verify,
  // so only the name check can refuse it.
  auto bidi = f.approve("evil\u202e");
  auto fake_revoked = f.approve("fake");
  // Only the status changes and no revocation is attached, so nothing is pinned as revoked and the
  // separate reason for an unsigned mark applies.
  f.member(fake_revoked).device.status = "revoked";
  Pins pins;
  auto check = verify_device_list(f.account, f.root_id(), f.devices(), pins);
  EXPECT_EQ(reason_for(check, f.member(b).device.id), "accepted");
  EXPECT_EQ(reason_for(check, f.member(self).device.id), "self-approval");
  EXPECT_EQ(reason_for(check, f.member(under_self).device.id),
            "approver " + f.member(self).device.id.substr(0, 8) + ": self-approval");
  EXPECT_EQ(reason_for(check, f.member(nocert).device.id), "no approval certificate");
  EXPECT_EQ(reason_for(check, f.member(badbind).device.id), "x25519 key is not bound by the device's identity key");
  EXPECT_EQ(reason_for(check, f.member(renamed).device.id), "approval certificate does not verify");
  EXPECT_EQ(reason_for(check, f.member(pend).device.id), "not approved");
  EXPECT_EQ(reason_for(check, f.member(bidi).device.id), "invalid device name (control/bidi characters)");
  EXPECT_EQ(reason_for(check, f.member(fake_revoked).device.id), "marked revoked without a valid signed revocation");
  // The pins began empty and only accepted devices are recorded, so both sizes are 3: the root, a
  // and b.
  EXPECT_EQ(pins.x_seq.size(), check.accepted.size());


  RosterFixture g;
  auto ga = g.approve("a");
  auto gb = g.approve("b", ga);
  auto without_root = g.devices();
  // The root is the fixture's first member, so erasing the first record leaves approvals that lead
  // to an id the list does not hold.
  without_root.erase(without_root.begin());
  Pins p2;
  auto c2 = verify_device_list(g.account, g.root_id(), without_root, p2);
  EXPECT_TRUE(c2.accepted.empty());
  EXPECT_EQ(reason_for(c2, g.member(ga).device.id), "approver " + g.root_id().substr(0, 8) + ": unknown approver");
  // A message that already names an approver is passed up unchanged.
  EXPECT_EQ(reason_for(c2, g.member(gb).device.id), "approver " + g.root_id().substr(0, 8) + ": unknown approver");
}

TEST(DeviceList, RevocationsAndRollback) {
  RosterFixture f;
  auto a = f.approve("a");
  auto b = f.approve("b", a);
  auto c = f.approve("c", a);
  auto stranger = f.approve("stranger");
  auto victim = f.approve("victim");
  f.revoke(a, 0);         // by the root
  // The stranger's own chain is valid and so is its signature, but it is neither the root, the
  // victim, nor an approver above the victim.
  f.revoke(victim, stranger);  // by an unrelated device: ignored
  // revoke() also set the status to "revoked", which alone would cause a rejection. Restoring it
  // shows that the attached revocation has no effect.
  f.member(victim).device.status = "approved";
  Pins pins;
  auto check = verify_device_list(f.account, f.root_id(), f.devices(), pins);
  EXPECT_EQ(reason_for(check, f.member(a).device.id), "revoked");
  EXPECT_EQ(reason_for(check, f.member(b).device.id), "approver is revoked; re-approve this device");
  EXPECT_EQ(reason_for(check, f.member(c).device.id), "approver is revoked; re-approve this device");
  EXPECT_EQ(reason_for(check, f.member(victim).device.id), "accepted");
  EXPECT_TRUE(pins.revoked.contains(f.member(a).device.id));
  EXPECT_FALSE(pins.revoked.contains(f.member(victim).device.id));

  // Self-revocation and revocation by an approver on the chain apply.
  RosterFixture g;
  auto x = g.approve("x");
  auto y = g.approve("y", x);
  // A device may always revoke itself, provided its own chain verifies without regard to
  // revocations.
  g.revoke(x, x);
  g.revoke(y, x);
  Pins p;
  apply_revocations(g.account, g.root_id(), g.devices(), p);
  EXPECT_TRUE(p.revoked.contains(g.member(x).device.id));

  // Rollback: a pinned higher x_seq rejects, an equal one passes.
  RosterFixture h;
  auto d = h.approve("d");
  Pins rp;
  // Seeds the pin as if a key with sequence number 5 had been accepted earlier, which is above the
  // one the fixture's record carries.
  rp.x_seq[h.member(d).device.id] = 5;
  auto rc = verify_device_list(h.account, h.root_id(), h.devices(), rp);
  EXPECT_EQ(reason_for(rc, h.member(d).device.id), "key rollback (x_seq lower than previously seen)");
  // A rejected device must leave its pin alone; lowering it here would let the same old key pass
  // on the next call.
  EXPECT_EQ(rp.x_seq[h.member(d).device.id], 5u);
  rp.x_seq[h.member(d).device.id] = 1;
  EXPECT_EQ(reason_for(verify_device_list(h.account, h.root_id(), h.devices(), rp), h.member(d).device.id),
            "accepted");

  // The root revoked: every other approved device fails.
  RosterFixture r;
  auto m = r.approve("m");
  Pins rootp;
  // Seeds the pin directly, with no signed revocation in the list, which shows that pinned
  // revocations count on their own.
  rootp.revoked.insert(r.root_id());
  auto rr = verify_device_list(r.account, r.root_id(), r.devices(), rootp);
  EXPECT_EQ(reason_for(rr, r.root_id()), "revoked");
  // The walk from m meets the revoked root and returns a text starting with "account root", which
  // is passed up without an approver prefix.
  EXPECT_EQ(reason_for(rr, r.member(m).device.id), "account root is revoked (root rotation is not implemented)");
}

TEST(RosterStatementList, RootAndDelegatedSigners) {
  RosterFixture f;
  auto del = f.approve("delegate");
  auto gone = f.approve("gone");
  f.revoke(gone, 0);
  auto devices = f.devices();
  std::vector<std::pair<std::string, std::string>> entries;
  // The hash is taken over id and status pairs in list order, built the same way as in the
  // verifier.
  for (const auto& d : devices) entries.emplace_back(d.id, d.status);
  auto hash = *roster_list_hash(entries);
  auto by_root = *sign_roster_statement(f.root_keys().identity(), 5, hash, 1);
  Pins pins;
  EXPECT_EQ(verify_roster_statement_list(by_root, f.root_id(), 4, {}, devices, pins), std::nullopt);
  // The statement's epoch is 5, so it passes when 4 is held and is refused when 5 is. The error
  // carries the held epoch.
  EXPECT_EQ(verify_roster_statement_list(by_root, f.root_id(), 5, {}, devices, pins),
            (RosterError{RosterErrorKind::NotNewer, 5}));

  const auto& dk = f.member(del).keys;
  auto delegation = *sign_delegation(f.root_keys().identity(), dk.device_id());
  RosterStatement by_delegate = by_root;
  // The signer is set before signing, so the signature covers the statement in the form the
  // verifier will rebuild it from.
  by_delegate.by = dk.device_id();
  by_delegate.sig = dk.sign_b64(roster_signing_text(by_delegate));
  EXPECT_EQ(verify_roster_statement_list(by_delegate, f.root_id(), 4, {delegation}, devices, pins), std::nullopt);
  // The signature is still good here; without a matching delegation the check ends before it gets
  // that far.
  EXPECT_EQ(verify_roster_statement_list(by_delegate, f.root_id(), 4, {}, devices, pins)->kind,
            RosterErrorKind::NoDelegation);
  // A delegate's list that shows the revoked device as approved undoes the revocation.
  auto undone = devices;
  for (auto& d : undone) {
    if (d.id == f.member(gone).device.id) d.status = "approved";
  }
  std::vector<std::pair<std::string, std::string>> e2;
  for (const auto& d : undone) e2.emplace_back(d.id, d.status);
  // The list hash is recomputed and signed again, so hash and signature both match the altered
  // list and only the revocation rule can refuse it.
  auto s2 = by_delegate;
  s2.list_hash = *roster_list_hash(e2);
  s2.sig = dk.sign_b64(roster_signing_text(s2));
  EXPECT_EQ(verify_roster_statement_list(s2, f.root_id(), 4, {delegation}, undone, pins)->kind,
            RosterErrorKind::UndoesRevocation);
  // The same altered list passes when the root signs it, because the comparison with pinned
  // revocations applies to delegates only.
  auto r2 = *sign_roster_statement(f.root_keys().identity(), 5, s2.list_hash, 1);
  EXPECT_EQ(verify_roster_statement_list(r2, f.root_id(), 4, {delegation}, undone, pins), std::nullopt);
  auto mismatch = by_root;
  mismatch.list_hash = std::string(64, '0');
  // The root signs the wrong hash properly and the epoch is newer than 4, so the comparison with
  // the list is what fails.
  mismatch = *sign_roster_statement(f.root_keys().identity(), 5, mismatch.list_hash, 1);
  EXPECT_EQ(verify_roster_statement_list(mismatch, f.root_id(), 4, {}, devices, pins)->kind,
            RosterErrorKind::ListMismatch);
}

}  // namespace
}  // namespace j8::z8uze
