// The blocking account work behind the daemon's /v1/account/* routes: the
// per-folder client cache, the mapping of client failures to the daemon's
// errors, the stored invites (account-invites.json) and one job per route
// step. Every function blocks (files, the coordination service) and runs on
// the blocking pool; failures are j8::ApiError unless a line says otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "base/device_records/client_state.hpp"
#include "base/error/error.hpp"
#include "remote/net/z8uze/client.hpp"

namespace j8::z8uze::account {

using device_records::StoredInvite;

inline constexpr std::string_view kInvitesFileName = "account-invites.json";
inline constexpr std::string_view kNotSignedIn = "this computer is not signed in to an J8 account";

// Client failures as the daemon's errors.
ApiError account_service_error(const NetError& e);

// The folder's shared client (reloaded when its file changed); the failure
// text when there is none. Never throws.
std::pair<std::shared_ptr<Client>, std::string> account_client(const std::filesystem::path& data_dir);
// The folder's client when it holds a session; conflict or unavailable otherwise.
std::shared_ptr<Client> signed_in_account_client(const std::filesystem::path& data_dir);
std::optional<State> read_account_state(const std::filesystem::path& data_dir);
// Drops the cached client, the state file with its key item and the invites.
void forget_account_state(const std::filesystem::path& data_dir);

// GET /v1/devices, read and adopted; a "replay" refusal is retried (five
// attempts, 15 ms apart). Throws NetError.
VerifiedRoster fetch_account_devices(Client& client);
std::vector<device_records::Device> list_account_devices(Client& client);
std::vector<boost::json::object> account_device_entries(Client& client);

// Invites kept by this computer: those of the account service in
// account-invites.json (store_invite throws j8::Error on a file failure),
// Z8 Idadar invites in memory for the life of the process. An invite serves
// once: a match moves it out of both into the table of matched invites,
// which keeps it for the waiting computer until it is decided or expires.
StoredInvite store_invite(const std::filesystem::path& data_dir, const NewInvite& invite,
                          const std::optional<std::string>& hint, std::int64_t now_ms);
StoredInvite hold_direct_invite(const std::filesystem::path& data_dir, const NewInvite& invite,
                                const std::optional<std::string>& hint, std::int64_t now_ms);
// Forgets the invite with that id from the file and the held list; never throws.
void remove_invite(const std::filesystem::path& data_dir, const StoredInvite& invite);
// Drops the matched invite of a waiting computer once it is decided.
void forget_inflight_entry(const std::filesystem::path& data_dir, const std::string& device);
// The secret and token of the invite's join code (cloud or direct), when
// they agree with its token hash and secret.
std::optional<std::pair<InviteSecret, std::string>> check_stored_invite(const StoredInvite& invite);
// The unexpired invite whose secret the waiting device proved; never throws.
std::optional<StoredInvite> match_pending_to_invite(const std::filesystem::path& data_dir, const std::string& account,
                                                    const device_records::Device& device, std::int64_t now_ms);

// The route jobs.
device_records::Device revoke_lookup_job(const std::filesystem::path& data_dir, const std::string& id, bool owner_only);
void revoke_job(const std::filesystem::path& data_dir, const std::string& id);
std::string own_device_id_job(const std::filesystem::path& data_dir);
// Signs only approval decision texts ("j8-approval-v1|", "-v2|", "-v3|").
std::string sign_approval_job(const std::filesystem::path& data_dir, const std::string& text);
void deny_job(const std::filesystem::path& data_dir, const std::string& id);
void invite_precheck_job(const std::filesystem::path& data_dir);
StoredInvite invite_create_job(const std::filesystem::path& data_dir, const std::optional<std::string>& name);
std::pair<device_records::Device, std::optional<StoredInvite>> approve_lookup_job(const std::filesystem::path& data_dir,
                                                                                  const std::string& id);
void approve_job(const std::filesystem::path& data_dir, const device_records::Device& device,
                 const std::optional<StoredInvite>& invite, const std::string& confirmation,
                 const std::optional<std::string>& pairing_code);
struct DevicesAnswer {
  std::vector<boost::json::object> entries;
  std::string account_id;
  std::string device_id;
};
DevicesAnswer devices_job(const std::filesystem::path& data_dir);
void signout_job(const std::filesystem::path& data_dir);
// The keys, or the client's failure text.
std::pair<std::optional<DeviceKeys>, std::string> device_keys_job(const std::filesystem::path& data_dir);
std::pair<std::string, std::size_t> cloud_approver_lookup_job(const std::filesystem::path& data_dir);
void cloud_approver_revoke_job(const std::filesystem::path& data_dir, const std::string& id);

}  // namespace j8::z8uze::account
