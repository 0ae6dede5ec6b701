// The agent accounts of this machine: accounts.json in the data folder, API
// keys only in the OS keystore, login homes under accounts/<id>. Two built-in
// accounts, "claude-system" and "codex-system", stand for this machine's own
// logins and are never stored. Memory is the truth after opening; every
// change is written through before it returns.
//
// Thread-safe. Three locks: the store lock (accounts), the device-name lock
// (taken inside the store lock only to build views) and the side-usage lock
// (never taken with the store lock held). Operations that write the file or
// touch the keystore block: callers on the runtime run them on the blocking
// pool. Failures are ApiErrors.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/device_records/agent_account.hpp"
#include "j8/daemon/agents/key_store.hpp"

namespace j8::daemon::agents {

using device_records::Account;
using device_records::AcctTool;
using device_records::Auth;
using device_records::CloudProfile;
using device_records::Data;
using device_records::Label;
using device_records::Provider;
using device_records::UsageObs;

inline constexpr std::string_view kAccountsFileName = "accounts.json";
inline constexpr std::string_view kAccountsBackupName = "accounts.json.pass2.bak";
inline constexpr std::string_view kAccountHomesName = "accounts";
inline constexpr std::size_t kMaxStoredAccounts = 32;

// The environment changes for an agent program started under an account:
// `set` pairs in order (added or replacing), then `remove` names deleted.
// The values are secrets: never log or print them.
struct AgentEnv {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> remove;
  bool operator==(const AgentEnv&) const = default;
};

// Unless `keep_telemetry`, switches the agents' telemetry and error
// reporting off (idempotent).
void apply_telemetry_opt_out(AgentEnv& env, bool keep_telemetry);

// What `create` is handed. The key goes to the keystore only.
struct NewAccount;
// The checks create() makes before it stores anything (empty labels made
// absent); the provider to store. Throws ApiError bad_request.
Provider check_new_account(NewAccount& n);

struct NewAccount {
  AcctTool tool = AcctTool::claude;
  std::optional<Provider> provider;
  Auth auth = Auth::subscription_login;
  std::string label;
  std::optional<Label> org, workspace, project;
  std::optional<std::string> base_url, key_env, base_url_env;
  std::optional<CloudProfile> cloud;
  std::optional<std::string> api_key;
  std::optional<std::filesystem::path> adopt_home;
  std::optional<std::string> shared_from;
};

struct CreatedAccount {
  Account account;
  std::string login_hint;
};

class AgentAccounts {
 public:
  // Never fails: a file that cannot be used is logged and the store starts
  // with no created accounts (a file that exists but does not read is moved
  // aside first, so that the next save cannot destroy it).
  static std::shared_ptr<AgentAccounts> open(const std::filesystem::path& data_dir, AgentKeyStore key_store);

  void set_device_name(std::string name);
  std::string device_name() const;

  // The built-in accounts for "claude-system" and "codex-system" (they
  // shadow stored accounts of those ids), else the stored account.
  std::optional<Account> get(std::string_view id) const;
  // The views of "claude-system", "codex-system", then every stored account.
  boost::json::value list() const;
  std::optional<boost::json::value> view_of(std::string_view id) const;

  // Tool claude or codex: the `defaults` entry when it names a stored
  // account, else "<tool>-system".
  std::string default_account_id(AcctTool tool) const;
  // The account a run of `tool` uses: the named one (not_found "no account
  // <id>", bad_request "account <id> is a <t> account, not <tool>") or the
  // tool's default.
  Account resolve(AcctTool tool, const std::optional<std::string>& id) const;
  // The one account of `tool` whose org, workspace or project is called
  // `text` (label or id, trimmed, without regard to ASCII case).
  Account find_by_org(AcctTool tool, std::string_view text) const;

  std::optional<UsageObs> usage_of(std::string_view id) const;
  // Stored accounts keep it in accounts.json (a failed save is logged);
  // others in memory.
  void set_usage(std::string_view id, UsageObs observation);

  // The id of the account that owns an agent login home; `provider_key`
  // "claude" or "codex", anything else gives nothing.
  std::optional<std::string> account_for_home(std::string_view provider_key, const std::filesystem::path& home,
                                              bool is_default_home) const;

  // Blocking. unavailable "cannot read the API key from the OS keystore:
  // <causes>" or "the API key for <id> is missing from the OS keystore".
  std::string api_key(const Account& account) const;
  // Blocking (reads the key of an api_key account).
  AgentEnv env_for(const Account& account) const;

  // ---- changes; each saves accounts.json before it returns (blocking) ----
  CreatedAccount create(NewAccount account);
  // The JSON object of changes (label, org, workspace, project, base_url,
  // cloud); gives the edited account.
  Account update(std::string_view id, const boost::json::value& patch);
  void remove(std::string_view id);
  void set_default(std::string_view id);
  void add_shared_to(std::string_view id, std::string_view device);

  const std::filesystem::path& file() const { return file_; }
  const std::filesystem::path& homes() const { return homes_; }

 private:
  AgentAccounts(std::filesystem::path data_dir, AgentKeyStore key_store);
  void load();
  void save_locked();  // with mu_ held
  std::string default_locked(AcctTool tool) const;
  boost::json::value view_locked(const Account& a) const;
  Account* find_locked(std::string_view id);

  std::filesystem::path file_;
  std::filesystem::path homes_;
  std::filesystem::path backup_;
  AgentKeyStore keys_;
  mutable std::mutex name_mu_;
  std::string device_name_;
  mutable std::mutex mu_;
  Data data_;
  mutable std::mutex side_mu_;
  std::map<std::string, UsageObs, std::less<>> side_usage_;
};

// The built-in account of this machine's own login for "claude-system" or
// "codex-system"; nothing for any other id.
std::optional<Account> builtin_account(std::string_view id);

}  // namespace j8::daemon::agents
