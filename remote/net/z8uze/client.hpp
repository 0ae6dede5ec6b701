// The account client: this computer's membership of a J8 account. It owns
// the state of one state file (z8uze-state.json) with the device keys, keeps
// them behind one lock, seals the secrets in the key vault, and talks to the
// coordination service. All operations block; none holds the lock across a
// request or a sleep. Several clients (in several processes) may hold one
// file: every change takes the lock and an flock on "<file>.lock", reloads
// the file when another writer changed it, changes, and writes it by rename.
// Refreshes of the session run one at a time per file: the server revokes a
// session whose replaced refresh token comes back, so a second refresh of
// the same token would sign the computer out for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/device_records/client_state.hpp"
#include "base/device_records/roster.hpp"
#include "base/fs/fd.hpp"
#include "remote/net/z8uze/device_keys.hpp"
#include "remote/net/z8uze/http_agent.hpp"
#include "remote/net/z8uze/join_codes.hpp"
#include "remote/net/z8uze/key_vault.hpp"
#include "remote/net/z8uze/net_error.hpp"

namespace j8::z8uze {

using device_records::DeviceList;
using device_records::Session;
using device_records::State;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kStateFileName = "z8uze-state.json";

// The answer of the sign-in start.
struct AuthRequest {
  std::string req_id;
  std::string ceremony_url;
  std::string fingerprint;
  std::uint64_t expires_in = 0;
  bool operator==(const AuthRequest&) const = default;
};

// The result of a roster adoption: only `devices` are trusted.
struct VerifiedRoster {
  DeviceList list;
  std::vector<device_records::Device> devices;
  std::vector<std::pair<std::string, std::string>> rejected;
  std::string root;
};

struct NewInvite {
  std::string token;
  std::string join_code;
  InviteSecret secret{};
  std::int64_t expires_at = 0;
};

// "pending", or the new session.
struct PollResult {
  std::optional<Session> session;
  bool pending() const { return !session; }
};

class Client : public std::enable_shared_from_this<Client> {
  struct Private {};

 public:
  // Construction. Throw NetError.
  static std::shared_ptr<Client> create(std::string server, std::string name);  // in memory, fresh keys
  static std::shared_ptr<Client> from_state(State state, std::shared_ptr<KeyVault> vault);
  static std::shared_ptr<Client> open(const std::filesystem::path& path, std::string server, std::string name);
  static std::shared_ptr<Client> open_with_vault(const std::filesystem::path& path, std::string server,
                                                 std::string name, std::shared_ptr<KeyVault> vault);

  Client(Private, State state, DeviceKeys keys, std::shared_ptr<KeyVault> vault);
  ~Client();

  // State file.
  void save();
  bool reload();

  // Accessors: copies under the lock; none reloads.
  State state() const;
  DeviceKeys device_keys() const;
  std::string server() const;
  std::string device_id() const;
  std::optional<std::string> account_id() const;
  std::optional<Session> session() const;
  std::optional<std::string> pinned_root() const;
  std::optional<std::filesystem::path> path() const;

  void store_session(const Session& session, const std::optional<std::string>& answer_root,
                     const std::string& own_id);

  // Requests.
  boost::json::value request(std::string_view method, std::string_view path,
                             const std::optional<boost::json::value>& body, std::string_view fifth,
                             const std::optional<std::string>& bearer, const Headers& extra = {});
  boost::json::value authed_request(std::string_view method, std::string_view path,
                                    const std::optional<boost::json::value>& body = std::nullopt);
  // A refresh waits for one already under way (in this process or another)
  // and uses the session it stored instead of sending the replaced token.
  Session fresh_session(bool force);
  Session refresh_session();
  Headers signed_headers(std::string_view method, std::string_view path, std::string_view body,
                         std::string_view fifth) const;
  std::pair<std::string, Headers> ws_request();

  // Sign-in and sign-out.
  AuthRequest begin_sign_in(const std::string& kind, const std::optional<std::string>& bootstrap);
  PollResult poll_sign_in(const std::string& req_id);
  Session wait_for_sign_in(const std::string& req_id, std::chrono::milliseconds limit);
  std::string device_check_code() const;
  static std::shared_ptr<Client> join_with_code(const std::optional<std::filesystem::path>& path,
                                                std::string_view code, const std::string& name, const std::string& os,
                                                std::shared_ptr<KeyVault> vault = nullptr);
  static std::shared_ptr<Client> join_through_shim(const std::string& shim, const std::optional<std::filesystem::path>& path,
                                                   const DirectJoinCode& code, const std::string& name,
                                                   const std::string& os, std::shared_ptr<KeyVault> vault = nullptr,
                                                   const std::optional<std::string>& host = std::nullopt);
  void logout();
  std::shared_ptr<Client> rebind(std::string server) const;
  void pin_root(const std::string& root);

  // Leave and revoke. leave() gives a note when the vault kept the key item.
  std::optional<NetError> leave();
  std::optional<NetError> leave_within(std::chrono::milliseconds limit);
  void revoke_device(const std::string& device_id);
  void approve_with_pairing_code(const device_records::Device& device, std::string_view code);

  // Roster adoption.
  VerifiedRoster adopt_roster(DeviceList list, bool allow_email_pin);
  std::uint32_t absorb_revocations(const DeviceList& list);
  void mark_email_sign_in();
  std::optional<std::string> owner_approver() const;
  void clear_owner_approver();

  // Approval and descriptor.
  void approve_device(const device_records::Device& device, crypto::ByteView secret);
  boost::json::object device_descriptor(const std::string& os) const;
  Headers connect_headers(std::string_view method, std::string_view path);
  void adopt_rebound(const Client& other);

  // Invites, pairing and joins.
  std::optional<std::string> pairing_code();
  NewInvite create_invite(const std::optional<std::string>& name);
  void redeem_join(const std::string& token, const InviteSecret& secret, const std::string& account_id,
                   const std::string& os, const Headers& extra);
  void approve_invited(const device_records::Device& device, const InviteSecret& secret, std::string_view code);

 private:
  // An flock on "<state file>.lock", released on destruction.
  class FileLock {
   public:
    FileLock() = default;
    explicit FileLock(j8::fs::Fd fd) : fd_(std::move(fd)) {}
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();

   private:
    j8::fs::Fd fd_;
  };
  // `suffix` names the lock file beside the state file.
  static FileLock lock_path(const std::filesystem::path& state_file, std::string_view suffix = ".lock");
  FileLock lock_file() const;  // with mu_ held
  // Held across a refresh's round trip, taken before mu_. Apart from the
  // state lock: the service that answers (this daemon's own home or shim)
  // may need the state lock meanwhile.
  FileLock lock_refresh() const;
  std::mutex& refresh_gate();
  // Refreshes unless the session moved on from `seen` meanwhile.
  Session refresh_from(const Session& seen, bool force);
  bool reload_if_changed();    // with mu_ and the file lock held
  void write_state();          // with mu_ held
  // The change rule: lock, file lock, reload, change, write.
  void change(const std::function<void(State&)>& f);
  std::shared_ptr<HttpAgent> agent() const;
  // The root a verified pairing confirmation vouches for; pins nothing.
  std::string confirmed_root(const device_records::Device& own) const;

  mutable std::mutex mu_;
  std::mutex refresh_mu_;  // single flight for a client without a file
  State state_;
  std::optional<std::filesystem::path> path_;
  std::optional<std::string> written_;
  std::optional<std::pair<std::string, std::optional<std::string>>> sealed_;
  std::shared_ptr<HttpAgent> agent_;
  DeviceKeys keys_;
  std::shared_ptr<KeyVault> vault_;
  bool keys_may_stay_in_file_ = true;
};

// Reads the state file and opens its keys; makes no client, writes nothing.
State load_state(const std::filesystem::path& path, const std::shared_ptr<KeyVault>& vault);
// The state with its real secrets, and the (bundle, blob) it was opened from.
std::pair<State, std::optional<std::pair<std::string, std::optional<std::string>>>> open_sealed_state(
    State state, const std::shared_ptr<KeyVault>& vault);
// Removes the vault entry, then the file; a vault entry left behind is the note.
std::optional<NetError> delete_state_keys(const std::filesystem::path& path, const std::shared_ptr<KeyVault>& vault);
// The device id recorded in a state without opening its keys.
std::optional<std::string> state_device_id(const State& state);

Session session_from_answer(const boost::json::value& answer, const std::string& account_id);
void require_secure_server_url(std::string_view url);
bool net_env_is_staging();
std::uint64_t now_ms();

// The four headers' values are secrets; never log them.
inline constexpr std::string_view kDeviceHeader = "x-j8-device";
inline constexpr std::string_view kTsHeader = "x-j8-ts";
inline constexpr std::string_view kSigHeader = "x-j8-sig";
inline constexpr std::string_view kJoinHeader = "x-j8-join";

}  // namespace j8::z8uze
