// Roster adoption: the one gate through which a roster from the service
// becomes usable. The root is pinned only on proof; devices are trusted only
// through approval chains to it; the rollback pins only grow.
#include <fmt/format.h>

#include "remote/net/z8uze/client.hpp"
#include "remote/net/z8uze/codes.hpp"
#include "remote/net/z8uze/statements.hpp"
#include "remote/net/z8uze/trust.hpp"

namespace j8::z8uze {

namespace {

// How the first adoption pins the root; written with the pins in one go.
enum class PinBy { none, confirm, email };

}  // namespace

VerifiedRoster Client::adopt_roster(DeviceList list, bool allow_email_pin) {
  if (!list.root) throw NetError::trust("server sent no root");
  auto account = account_id();
  if (!account) throw NetError::not_signed_in();
  if (list.account && *list.account != *account) {
    throw NetError::trust(fmt::format("listing is for account {}, not ours", *list.account));
  }
  const std::string& listed_root = *list.root;
  std::string trusted;
  PinBy pin_by = PinBy::none;
  std::string approver;
  if (auto pinned = pinned_root()) {
    if (*pinned != listed_root) throw NetError::root_changed(*pinned, listed_root);
    trusted = *pinned;
  } else {
    const auto me = device_id();
    const device_records::Device* own = nullptr;
    for (const auto& d : list.devices) {
      if (d.id == me && d.status == "approved" && d.confirm) {
        own = &d;
        break;
      }
    }
    if (own) {
      auto confirmed = confirmed_root(*own);
      if (confirmed != listed_root) throw NetError::root_changed(confirmed, listed_root);
      trusted = confirmed;
      pin_by = PinBy::confirm;
      approver = own->confirm->by;
    } else {
      auto kind = state().auth_kind;
      auto id = key_id(listed_root);
      if (allow_email_pin && kind == "email" && id && *id == *account) {
        trusted = listed_root;
        pin_by = PinBy::email;
      } else {
        // The code is a secret between this computer and the person: it is
        // in the answer they read, never in a log line or audit record.
        auto code = pairing_code().value_or("");
        throw NetError::trust_with_secret(
            "account root not pinned yet: type this device's pairing code (`j8 account status` shows it) on an "
            "approved device",
            fmt::format("account root not pinned yet: type this device's pairing code {} on an approved device", code));
      }
    }
  }

  // The root pin and the new pins reach the file in one atomic write; a
  // refusal or a failed write leaves both as they were, on disk and here.
  VerifiedRoster out;
  {
    std::lock_guard lock(mu_);
    auto file_lock = lock_file();
    reload_if_changed();
    if (state_.root && *state_.root != trusted) throw NetError::root_changed(*state_.root, trusted);
    State before = state_;
    Pins pins = state_.pins;
    auto check = verify_device_list(*account, trusted, list.devices, pins);
    state_.pins = std::move(pins);
    if (pin_by == PinBy::confirm) {
      state_.root = trusted;
      state_.owner_approver = approver;
      state_.pairing.reset();
      if (state_.auth_kind == "email") state_.auth_kind.reset();
    } else if (pin_by == PinBy::email) {
      state_.root = trusted;
      if (state_.auth_kind == "email") state_.auth_kind.reset();
    }
    try {
      write_state();
    } catch (...) {
      state_ = std::move(before);
      throw;
    }
    out.devices = std::move(check.accepted);
    out.rejected = std::move(check.rejected);
  }
  out.root = trusted;
  out.list = std::move(list);
  return out;
}

std::string Client::confirmed_root(const device_records::Device& own) const {
  auto account = account_id();
  if (!account) throw NetError::not_signed_in();
  if (own.id != device_id()) throw NetError::trust("confirmation is for another device");
  if (!own.confirm) throw NetError::trust("approval carries no pairing confirmation");
  const auto& c = *own.confirm;
  auto st = state();
  auto secret = st.pairing ? unb64(*st.pairing) : std::nullopt;
  if (!secret) throw NetError::trust("no pairing secret on this device (show the pairing code first)");
  if (!own.approver || *own.approver != c.by) throw NetError::trust("confirmation is not from this device's approver");
  bool ok = verify_pairing_confirm(*secret, *account, own.id, c.root, c.by, c.mac);
  wipe(secret->data(), secret->size());
  if (!ok) throw NetError::trust("pairing confirmation does not verify: do NOT trust this approval");
  if (st.root && *st.root != c.root) throw NetError::root_changed(*st.root, c.root);
  if (!unb64_key(c.by)) throw NetError::trust("confirmation names an approver that is not a device key");
  return c.root;
}

std::uint32_t Client::absorb_revocations(const DeviceList& list) {
  auto account = account_id();
  auto root = pinned_root();
  if (!account || !root) return 0;
  if (list.account && *list.account != *account) return 0;
  std::lock_guard lock(mu_);
  auto file_lock = lock_file();
  Pins pins = state_.pins;
  auto before = pins.revoked.size();
  apply_revocations(*account, *root, list.devices, pins);
  if (pins.revoked.size() == before) return 0;
  reload_if_changed();
  // Another process may have added revocations meanwhile: merge, never drop.
  for (const auto& id : state_.pins.revoked) pins.revoked.insert(id);
  auto added = pins.revoked.size() - state_.pins.revoked.size();
  state_.pins.revoked = std::move(pins.revoked);
  write_state();
  return static_cast<std::uint32_t>(added);
}

void Client::mark_email_sign_in() {
  change([](State& s) {
    s.pairing.reset();
    s.auth_kind = "email";
  });
}

std::optional<std::string> Client::owner_approver() const {
  std::lock_guard lock(mu_);
  return state_.owner_approver;
}

void Client::clear_owner_approver() {
  change([](State& s) { s.owner_approver.reset(); });
}

}  // namespace j8::z8uze
