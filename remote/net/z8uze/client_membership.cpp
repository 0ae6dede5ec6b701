// Leaving, revoking and approving devices, and this device's descriptor.
#include <fmt/format.h>

#include "base/text/quote.hpp"
#include "remote/net/z8uze/client.hpp"
#include "remote/net/z8uze/codes.hpp"
#include "remote/net/z8uze/statements.hpp"

namespace j8::z8uze {

namespace {

// The code counts as well as the status: a 401 with "device_revoked" means gone, a 401 with
// "bad_token" does not, and leave() then throws and keeps the keys.
bool already_gone(const NetError& e) {
  if (e.kind() != NetErrorKind::Server || (e.status() != 401 && e.status() != 403)) return false;
  const auto& c = e.code();
  return c == "revoked" || c == "device_revoked" || c == "session_revoked" || c == "unknown_or_revoked_device";
}

// Ids go into request paths: only a device key's text may.
void require_device_id(const std::string& id) {
  if (!unb64_key(id)) throw NetError::invalid(fmt::format("{} is not a device id", text::debug_quoted(id)));
}

// `ts` must be the very number in the signed revocation text, as the signature covers it.
boost::json::value revocation_body(std::int64_t ts, const std::string& sig) {
  boost::json::object body;
  body["ts"] = ts;
  body["sig"] = sig;
  return body;
}

}  // namespace

// The service is told first. An error other than "already gone" is thrown before anything local
// changes, so the keys and the file are still there for another try.
std::optional<NetError> Client::leave() {
  auto account = account_id();
  if (!account) throw NetError::not_signed_in();
  auto keys = device_keys();
  auto ts = static_cast<std::int64_t>(now_ms());
  auto id = keys.device_id();
  // This device is both the one revoked and the one revoking, hence its id twice; revoke_device()
  // puts the target first and itself last.
  auto sig = keys.sign_b64(revocation_text(*account, id, ts, id));
  try {
    authed_request("POST", "/v1/devices/self/leave", revocation_body(ts, sig));
  } catch (const NetError& e) {
    if (!already_gone(e)) throw;
  }
  std::optional<std::filesystem::path> path;
  std::shared_ptr<KeyVault> vault;
  {
    std::lock_guard lock(mu_);
    // The path is taken out under the lock, so if two threads get this far only one of them
    // deletes the file.
    path = std::exchange(path_, std::nullopt);
    vault = vault_;
    state_.session.reset();
  }
  if (!path) return std::nullopt;
  return delete_state_keys(*path, vault);
}

std::optional<NetError> Client::leave_within(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    // The new agent stays in place after leave(). Requests already running hold their own pointer
    // to the old one.
    agent_ = std::make_shared<HttpAgent>(limit);
  }
  return leave();
}

void Client::revoke_device(const std::string& device) {
  auto account = account_id();
  if (!account) throw NetError::not_signed_in();
  auto keys = device_keys();
  auto ts = static_cast<std::int64_t>(now_ms());
  require_device_id(device);
  auto sig = keys.sign_b64(revocation_text(*account, device, ts, keys.device_id()));
  authed_request("POST", "/v1/devices/" + device + "/revoke", revocation_body(ts, sig));
}

void Client::approve_with_pairing_code(const device_records::Device& device, std::string_view code) {
  auto account = account_id();
  if (!account) throw NetError::not_signed_in();
  // The code is checked here against the account and this device's id, before anything is sent.
  // The secret it yields then keys the confirmation that approve_device() makes.
  auto secret = check_pairing_code(*account, device.id, code);
  if (!secret) {
    throw NetError::trust("pairing code does not match this device: do NOT approve (wrong device or wrong code)");
  }
  approve_device(device, *secret);
  wipe(secret->data(), secret->size());
}

// Sends two proofs: `cert`, this device's signature over the new device's id and name, and
// `confirm`, a MAC under the shared secret with which the new device can check the root in
// confirmed_root(). A device without a pinned root has no root to vouch for and cannot approve.
void Client::approve_device(const device_records::Device& device, crypto::ByteView secret) {
  auto account = account_id();
  if (!account) throw NetError::not_signed_in();
  auto root = pinned_root();
  if (!root) throw NetError::trust("this device has no pinned root");
  require_device_id(device.id);
  if (!valid_device_name(device.name)) throw NetError::trust("device name contains control/bidi characters; refuse");
  auto keys = device_keys();
  auto me = keys.device_id();
  boost::json::object confirm;
  confirm["root"] = *root;
  confirm["by"] = me;
  confirm["mac"] = make_pairing_confirm(secret, *account, device.id, *root, me);
  boost::json::object body;
  body["cert"] = keys.sign_b64(approval_text(*account, device.id, device.name, me));
  body["confirm"] = std::move(confirm);
  // True when the device is approved already and this only signs it anew.
  body["recertify"] = device.status == "approved";
  authed_request("POST", "/v1/devices/" + device.id + "/approve", boost::json::value(std::move(body)));
}

boost::json::object Client::device_descriptor(const std::string& os) const {
  // The fields are read directly below because the accessors take mu_ themselves, and it is not
  // recursive.
  std::lock_guard lock(mu_);
  boost::json::object d;
  d["name"] = state_.name;
  d["os"] = os;
  d["ed_pub"] = keys_.device_id();
  d["x_pub"] = keys_.x_pub_b64();
  d["x_seq"] = keys_.x_seq();
  d["x_sig"] = sign_x25519_binding(keys_);
  return d;
}

void Client::adopt_rebound(const Client& other) {
  if (other.device_id() != device_id()) throw NetError::invalid("the rebound client has another device key");
  // Copied before change() so that the two clients' locks are never held together.
  State copy = other.state();
  change([&](State& s) {
    // Everything but the vault field comes from the other client.
    auto vault = s.vault;
    s = copy;
    s.vault = vault;
  });
}

}  // namespace j8::z8uze
