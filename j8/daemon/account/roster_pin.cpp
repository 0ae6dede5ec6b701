/*
 * Fetches the account's device list and draws two conclusions from it: whether the client now
 * holds a pinned root, and whether the device marked as owner approver really approved this
 * computer. Both entry points open a client from the state in the given folder and give up quietly
 * when there is none. Registration does nothing until a root is pinned, so pinning comes first.
 */
#include "j8/daemon/account/roster_pin.hpp"

#include <map>
#include <mutex>

#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/text/escape.hpp"
#include "j8/daemon/connect/settings.hpp"
#include "j8/daemon/security/approver_keys.hpp"
#include "remote/net/z8uze/account_jobs.hpp"
#include "remote/net/z8uze/codes.hpp"

namespace j8::daemon::account {

namespace fs = std::filesystem;
namespace jobs = z8uze::account;

namespace {

constexpr std::string_view kLog = "j8::daemon::account";
constexpr std::int64_t kPinEveryMs = 4000;

std::mutex& pin_times_mu() {
  static std::mutex m;
  return m;
}
std::map<fs::path, std::int64_t>& pin_times() {
  static std::map<fs::path, std::int64_t> m;
  return m;
}

// GET /v1/devices, read and adopted without the e-mail pin allowance.
std::optional<z8uze::VerifiedRoster> fetch_adopted(z8uze::Client& client) {
  try {
    return jobs::fetch_account_devices(client);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool pin_root_from_roster(const fs::path& data_dir) {
  const auto now = static_cast<std::int64_t>(z8uze::now_ms());
  {
    // Check and stamp share one lock, so of two simultaneous calls for a folder one goes on. After
    // an attempt at 10000, a call at 13999 returns false and one at 14000 proceeds; failed
    // attempts count too.
    std::lock_guard lock(pin_times_mu());
    auto& last = pin_times()[data_dir];
    if (now - last < kPinEveryMs) return false;
    last = now;
  }
  auto st = jobs::read_account_state(data_dir);
  // A root that is already pinned also gives false, without any fetch.
  if (!st || !st->session || st->root || !connect::is_service_url(st->server)) return false;
  auto [client, failure] = jobs::account_client(data_dir);
  if (!client) return false;
  (void)fetch_adopted(*client);
  return client->pinned_root().has_value();
}

void register_owner_approver(const fs::path& data_dir, security::ApproverKeys& keys) {
  auto [client, failure] = jobs::account_client(data_dir);
  if (!client) return;
  auto approver = client->owner_approver();
  if (!approver || !client->pinned_root()) return;
  auto roster = fetch_adopted(*client);
  if (!roster) return;
  const std::string self = client->device_id();
  bool approved_by_it = false;
  // Points into roster->devices, so the roster must stay alive and unchanged while entry is used.
  const device_records::Device* entry = nullptr;
  for (const auto& d : roster->devices) {
    if (d.id == self) approved_by_it = d.approver && *d.approver == *approver;
    if (d.id == *approver) entry = &d;
  }
  if (!entry || !approved_by_it) {
    log::warn(kLog,
              "J8 account: the device that approved this computer is not in the verified device list (revoked, or the "
              "state file named another device); not registering an owner approver");
    client->clear_owner_approver();
    return;
  }
  const std::string name = text::escape_untrusted(entry->name);
  try {
    auto added = keys.add_owner(*approver, name);
    log::warn(kLog,
              "J8 account: {} ({}) approved this computer and is now an approver here (key {}); requests still ask, "
              "and it can decide them from its own screen",
              name, z8uze::fingerprint(*approver), added.fingerprint);
    client->clear_owner_approver();
  } catch (const std::exception& e) {
    // The mark stays set here, so a later call tries again.
    log::error(kLog, "J8 account: could not register the approving device as an approver: {}", error_chain(e));
  }
}

}  // namespace j8::daemon::account
