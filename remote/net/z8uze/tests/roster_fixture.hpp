// Builds signed account rosters for the tests: a root device and devices
// approved along chains, with valid key bindings and certificates.
#pragma once

#include <string>
#include <vector>

#include "base/device_records/device.hpp"
#include "remote/net/z8uze/device_keys.hpp"
#include "remote/net/z8uze/statements.hpp"

namespace j8::z8uze::testing {

// Each default-constructed Member generates its own key pair, so no two fixture devices share an
// identity unless one is copied from the other.
struct Member {
  DeviceKeys keys = DeviceKeys::generate();
  device_records::Device device;
};

class RosterFixture {
 public:
  // The status is set before the push, so the copy at index 0 is an approved root. The root gets
  // no approver or certificate, because chain checks stop on reaching its id.
  RosterFixture() {
    root_ = add_unapproved("root");
    account = *key_id(root_.device.id);
    root_.device.status = "approved";
    members_.push_back(root_);
  }

  const std::string& root_id() const { return members_[0].device.id; }
  const DeviceKeys& root_keys() const { return members_[0].keys; }

  // A device approved by `approver` (an index into the members); its index.
  std::size_t approve(const std::string& name, std::size_t approver = 0) {
    // The new member is signed while still outside the vector, so `approver` must index an earlier
    // member. Appending may reallocate, so a reference from member() must not be kept across
    // approve() or pending().
    Member m = add_unapproved(name);
    m.device.status = "approved";
    sign_cert(m.device, members_[approver]);
    members_.push_back(std::move(m));
    return members_.size() - 1;
  }

  std::size_t pending(const std::string& name) {
    Member m = add_unapproved(name);
    m.device.status = "pending";
    members_.push_back(std::move(m));
    return members_.size() - 1;
  }

  // The signature covers the device's name and both ids, so changing any of them afterwards
  // invalidates the certificate until this is called again.
  void sign_cert(device_records::Device& d, const Member& approver) {
    d.approver = approver.device.id;
    d.cert = approver.keys.sign_b64(approval_text(account, d.id, d.name, approver.device.id));
  }

  // A signed revocation of member `who` by member `by`.
  void revoke(std::size_t who, std::size_t by, std::int64_t ts = 1000) {
    // The signature is valid whatever the relation between the two members, which lets tests use a
    // revoker without authority. The approver and certificate stay in place, since may_revoke
    // walks them.
    auto& d = members_[who].device;
    device_records::Revocation r;
    r.by = members_[by].device.id;
    r.ts = ts;
    r.sig = members_[by].keys.sign_b64(revocation_text(account, d.id, ts, r.by));
    d.revocation = r;
    d.status = "revoked";
  }

  Member& member(std::size_t i) { return members_[i]; }
  std::vector<device_records::Device> devices() const {
    std::vector<device_records::Device> out;
    for (const auto& m : members_) out.push_back(m.device);
    return out;
  }

  std::string account;

 private:
  // Only builds the member; the caller sets a status and appends it. The binding is signed from
  // the keys, so editing x_seq or x_pub in the record later breaks it.
  static Member add_unapproved(const std::string& name) {
    Member m;
    m.device.id = m.keys.device_id();
    m.device.name = name;
    m.device.os = "linux";
    m.device.x_pub = m.keys.x_pub_b64();
    m.device.x_seq = m.keys.x_seq();
    m.device.x_sig = sign_x25519_binding(m.keys);
    return m;
  }

  Member root_;
  std::vector<Member> members_;
};

}  // namespace j8::z8uze::testing
