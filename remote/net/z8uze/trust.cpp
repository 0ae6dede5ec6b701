/*
 * Decides which devices of a roster count as approved and whether a signed roster statement may
 * replace the one held. Both entry points, verify_device_list and verify_roster_statement_list,
 * first run apply_revocations, so the chain checks that follow see revocations from the same list.
 * Chains are walked recursively from a device towards the root over a DeviceMap of pointers into
 * the caller's vector. Pins are the only state that outlives a call: revocations are added and not
 * removed here, and sequence numbers are stored for accepted devices.
 */
#include "remote/net/z8uze/trust.hpp"

#include "remote/net/z8uze/codes.hpp"

namespace j8::z8uze {

namespace {

// The device id doubles as its Ed25519 public key, so the device itself vouches for its X25519 key
// and sequence number.
bool key_bound(const Device& d) {
  return verify_ed25519_b64(d.id, d.x_sig, x25519_binding_text(d.x_seq, d.x_pub));
}

// Dereferences the approver and certificate, so callers must have checked that both are present.
bool cert_verifies(std::string_view account, const Device& d) {
  return verify_ed25519_b64(*d.approver, *d.cert, approval_text(account, d.id, d.name, *d.approver));
}

}  // namespace

// The map points into `devices`, so the vector must outlive it and must not be resized while the
// map is in use.
DeviceMap device_map(const std::vector<Device>& devices) {
  DeviceMap map;
  for (const auto& d : devices) map[d.id] = &d;
  return map;
}

std::optional<std::string> verify_device_chain(std::string_view account, std::string_view root,
                                               std::string_view device, const DeviceMap& map, std::size_t depth,
                                               const std::set<std::string>* revoked) {
  auto it = map.find(std::string(device));
  if (it == map.end()) return "unknown approver";
  const Device& d = *it->second;
  if (!key_bound(d)) return "x25519 key is not bound by the device's identity key";
  // Tested before the root succeeds, so a revoked root fails every chain that reaches it. A null
  // `revoked` skips the test.
  if (revoked && revoked->contains(d.id)) {
    return d.id == root ? "account root is revoked (root rotation is not implemented)"
                        : "approver is revoked; re-approve this device";
  }
  if (d.id == root) return std::nullopt;
  // The root has already returned by now, so a chain of exactly 8 certificates passes, with the
  // root at depth 8. Any other device at depth 8 fails, which also ends approval loops.
  if (depth >= kChainDepthLimit) return "approval chain too deep";
  if (!d.approver || !d.cert) return "no approval certificate";
  if (*d.approver == d.id) return "self-approval";
  if (!cert_verifies(account, d)) return "approval certificate does not verify";
  auto up = verify_device_chain(account, root, *d.approver, map, depth + 1, revoked);
  if (!up) return std::nullopt;
  // A text that already names an approver or the root is kept, so the final message holds one
  // prefix, for the failing approver closest to the root.
  if (up->starts_with("approver ") || up->starts_with("account root")) return up;
  return "approver " + d.approver->substr(0, 8) + ": " + *up;
}

bool may_revoke(std::string_view account, std::string_view root, std::string_view revoked, std::string_view by,
                const DeviceMap& map) {
  // Revocations are left out of this check, so a revoker that is itself revoked still counts and
  // the result does not depend on the order of the list.
  if (verify_device_chain(account, root, by, map, 0, nullptr)) return false;
  if (by == root || by == revoked) return true;
  std::string current(revoked);
  // Climbs from the revoked device and verifies each certificate before trusting the approver it
  // names. With root, x and y in a chain, x may revoke y at the first link, while y may not revoke
  // x.
  for (std::size_t link = 0; link < kChainDepthLimit; ++link) {
    auto it = map.find(current);
    if (it == map.end()) return false;
    const Device& d = *it->second;
    if (!d.approver || !d.cert || *d.approver == d.id) return false;
    if (!cert_verifies(account, d)) return false;
    if (*d.approver == by) return true;
    current = *d.approver;
  }
  return false;
}

bool may_revoke_in_list(std::string_view account, std::string_view root, std::string_view revoked,
                        std::string_view by, const std::vector<Device>& devices) {
  return may_revoke(account, root, revoked, by, device_map(devices));
}

void apply_revocations(std::string_view account, std::string_view root, const std::vector<Device>& devices,
                       Pins& pins) {
  auto map = device_map(devices);
  for (const auto& d : devices) {
    if (!d.revocation) continue;
    const auto& r = *d.revocation;
    // Authority and signature are both required; a revocation failing either is skipped without an
    // error.
    if (may_revoke(account, root, d.id, r.by, map) &&
        verify_ed25519_b64(r.by, r.sig, revocation_text(account, d.id, r.ts, r.by))) {
      pins.revoked.insert(d.id);
    }
  }
}

DeviceListCheck verify_device_list(std::string_view account, std::string_view root,
                                   const std::vector<Device>& devices, Pins& pins) {
  auto map = device_map(devices);
  apply_revocations(account, root, devices, pins);
  DeviceListCheck out;
  for (const auto& d : devices) {
    // The pin is tested before the status, so a device once revoked stays rejected even if a later
    // list calls it approved or drops the revocation.
    if (pins.revoked.contains(d.id)) {
      out.rejected.emplace_back(d.id, "revoked");
    } else if (d.status == "revoked") {
      out.rejected.emplace_back(d.id, "marked revoked without a valid signed revocation");
    } else if (d.status == "approved") {
      if (!valid_device_name(d.name)) {
        out.rejected.emplace_back(d.id, "invalid device name (control/bidi characters)");
      } else if (auto m = verify_device_chain(account, root, d.id, map, 0, &pins.revoked)) {
        out.rejected.emplace_back(d.id, *m);
      } else if (auto pin = pins.x_seq.find(d.id); pin != pins.x_seq.end() && pin->second > d.x_seq) {
        out.rejected.emplace_back(d.id, "key rollback (x_seq lower than previously seen)");
      } else {
        // Reached only after every check has passed, so a rejected record cannot move the pin. An
        // equal sequence number is accepted again.
        pins.x_seq[d.id] = d.x_seq;
        out.accepted.push_back(d);
      }
    } else {
      out.rejected.emplace_back(d.id, "not approved");
    }
  }
  return out;
}

RosterCheck verify_roster_statement_list(const RosterStatement& s, std::string_view root, std::uint64_t held_epoch,
                                         const std::vector<Delegation>& delegations,
                                         const std::vector<Device>& devices, Pins& pins) {
  // The account is derived from the root id rather than taken from the statement, which may claim
  // another.
  auto account = key_id(root);
  if (!account) return RosterError{RosterErrorKind::Malformed};
  // Runs before the statement is judged, so revocations found in this list stay pinned even when
  // the statement is refused.
  apply_revocations(*account, root, devices, pins);
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(devices.size());
  for (const auto& d : devices) entries.emplace_back(d.id, d.status);
  if (!s.by || *s.by == root) {
    if (auto e = verify_roster_statement(s, root)) return e;
  } else {
    const std::string& by = *s.by;
    if (s.account != *account) return RosterError{RosterErrorKind::OtherAccount};
    const Delegation* found = nullptr;
    for (const auto& d : delegations) {
      if (d.delegate == by && d.account == *account) {
        found = &d;
        break;
      }
    }
    // A delegate needs a delegation for this account that verifies against the root, and must also
    // be an approved, unrevoked device in this same list.
    if (!found) return RosterError{RosterErrorKind::NoDelegation};
    if (auto e = verify_delegation(*found, root)) return e;
    auto map = device_map(devices);
    auto signer = map.find(by);
    if (signer == map.end() || signer->second->status != "approved" ||
        verify_device_chain(*account, root, by, map, 0, &pins.revoked))
      return RosterError{RosterErrorKind::UntrustedSigner};
    if (!is_well_formed(s)) return RosterError{RosterErrorKind::Malformed};
    if (!verify_ed25519_b64(by, s.sig, roster_signing_text(s))) return RosterError{RosterErrorKind::BadSignature};
    // A delegate's list must show every pinned revocation as revoked. Leaving the device out
    // counts as undoing it, just like listing it as approved.
    for (const auto& id : pins.revoked) {
      bool listed_revoked = false;
      for (const auto& [eid, status] : entries) {
        if (eid == id && status == "revoked") listed_revoked = true;
      }
      if (!listed_revoked) return RosterError{RosterErrorKind::UndoesRevocation};
    }
  }
  auto hash = roster_list_hash(entries);
  // Ties the statement to this list. It applies to root and delegate alike, and a list that cannot
  // be hashed is refused too.
  if (!hash || *hash != s.list_hash) return RosterError{RosterErrorKind::ListMismatch};
  // The epoch must strictly rise, so replaying the held statement is refused: with 5 held, 5 fails
  // and 6 passes.
  if (s.epoch <= held_epoch) return RosterError{RosterErrorKind::NotNewer, held_epoch};
  return std::nullopt;
}

}  // namespace j8::z8uze
