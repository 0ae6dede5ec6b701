#include "j8/daemon/agents/accounts.hpp"

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "j8/daemon/agents/account_files.hpp"

namespace j8::daemon::agents {

namespace bj = boost::json;

namespace {

constexpr std::string_view kAccountsLog = "j8::daemon::agents::accounts";
constexpr std::string_view kOwnLogin = "This machine's own login";

// First-format files have no provider and name the auth `kind`.
bool needs_migration(const bj::value& tree) {
  const auto* o = tree.if_object();
  const auto* v = o ? o->if_contains("version") : nullptr;
  if (!v) return true;
  if (v->is_uint64()) return v->as_uint64() <= 1;
  if (v->is_int64()) return v->as_int64() <= 1;
  return true;
}

void migrate(bj::value& tree) {
  if (!tree.is_object()) return;
  auto& top = tree.as_object();
  if (auto* accounts = top.if_contains("accounts"); accounts && accounts->is_array()) {
    for (auto& element : accounts->as_array()) {
      auto* a = element.if_object();
      if (!a) continue;
      if (!a->contains("provider")) {
        const auto* tool = a->if_contains("tool");
        bool codex = tool && tool->is_string() && tool->as_string() == "codex";
        (*a)["provider"] = codex ? "openai" : "anthropic";
      }
      bj::value kind;
      if (auto* k = a->if_contains("kind")) {
        kind = *k;
        a->erase("kind");
      }
      if (!a->contains("auth")) {
        bool key = kind.is_string() && kind.as_string() == "api_key";
        (*a)["auth"] = key ? "api_key" : "subscription_login";
      }
    }
  }
  top["version"] = 2;
}

std::string_view account_tool_name(AcctTool t) { return json::to_string(t); }

bool label_empty(const std::optional<Label>& l) {
  return !l || ((!l->label || l->label->empty()) && (!l->id || l->id->empty()));
}

bj::value label_view(const std::optional<Label>& l) {
  if (label_empty(l)) return nullptr;
  return json::to_value(*l);
}

template <class T>
bj::value opt_text(const std::optional<T>& v) {
  if (!v) return nullptr;
  return bj::string(*v);
}

bool org_matches(const std::optional<Label>& l, std::string_view wanted) {
  if (!l) return false;
  for (const auto* t : {&l->label, &l->id}) {
    if (*t && text::ascii_iequals(**t, wanted)) return true;
  }
  return false;
}

}  // namespace

std::optional<Account> builtin_account(std::string_view id) {
  Account a;
  if (id == "claude-system") {
    a.tool = AcctTool::claude;
    a.provider = Provider::anthropic;
  } else if (id == "codex-system") {
    a.tool = AcctTool::codex;
    a.provider = Provider::openai;
  } else {
    return std::nullopt;
  }
  a.id = std::string(id);
  a.auth = Auth::subscription_login;
  a.label = std::string(kOwnLogin);
  return a;
}

AgentAccounts::AgentAccounts(std::filesystem::path data_dir, AgentKeyStore key_store)
    : file_(data_dir / kAccountsFileName),
      homes_(data_dir / kAccountHomesName),
      backup_(data_dir / kAccountsBackupName),
      keys_(std::move(key_store)) {}

std::shared_ptr<AgentAccounts> AgentAccounts::open(const std::filesystem::path& data_dir, AgentKeyStore key_store) {
  std::shared_ptr<AgentAccounts> store(new AgentAccounts(data_dir, std::move(key_store)));
  store->load();
  return store;
}

void AgentAccounts::load() {
  std::optional<std::string> bytes;
  try {
    bytes = fs::read_state_file(file_);
  } catch (const std::exception& e) {
    // Something is there that we cannot read: keep it out of the next save's way.
    log::error(kAccountsLog, "accounts.json cannot be read ({}); starting with no created accounts{}", error_chain(e),
               set_aside_note(file_));
    return;
  }
  if (!bytes) return;
  bj::value tree;
  try {
    tree = json::from_json<bj::value>(*bytes);
  } catch (const std::exception& e) {
    log::error(kAccountsLog, "accounts.json is not valid JSON ({}); starting with no created accounts{}", e.what(),
               set_aside_note(file_));
    return;
  }
  const bool migrating = needs_migration(tree);
  if (migrating) migrate(tree);
  Data data;
  try {
    data = Data::from_value(tree);
  } catch (const std::exception& e) {
    log::error(kAccountsLog, "accounts.json could not be read ({}); starting with no created accounts{}", e.what(),
               set_aside_note(file_));
    return;
  }
  std::lock_guard lock(mu_);
  data_ = std::move(data);
  if (!migrating) return;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(backup_, ec))) {
    try {
      fs::write_state_file(backup_, *bytes);
    } catch (const std::exception&) {
      // The backup is a courtesy; the migrated file is written either way.
    }
  }
  try {
    save_locked();
    log::info(kAccountsLog, "migrated accounts.json to the v2 format (old copy: accounts.json.pass2.bak)");
  } catch (const ApiError& e) {
    log::warn(kAccountsLog, "could not save migrated accounts: {}", e.what());
  }
}

void AgentAccounts::save_locked() {
  data_.version = 2;
  try {
    fs::write_state_file(file_, device_records::data_json(data_) + "\n");
  } catch (const std::exception& e) {
    throw ApiError::internal("saving accounts: " + error_chain(e));
  }
}

void AgentAccounts::set_device_name(std::string name) {
  std::lock_guard lock(name_mu_);
  device_name_ = std::move(name);
}

std::string AgentAccounts::device_name() const {
  std::lock_guard lock(name_mu_);
  return device_name_;
}

Account* AgentAccounts::find_locked(std::string_view id) {
  for (auto& a : data_.accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

std::optional<Account> AgentAccounts::get(std::string_view id) const {
  if (auto b = builtin_account(id)) return b;
  std::lock_guard lock(mu_);
  for (const auto& a : data_.accounts) {
    if (a.id == id) return a;
  }
  return std::nullopt;
}

std::string AgentAccounts::default_locked(AcctTool tool) const {
  std::string name(account_tool_name(tool));
  auto it = data_.defaults.find(name);
  if (it != data_.defaults.end()) {
    for (const auto& a : data_.accounts) {
      if (a.id == it->second) return a.id;
    }
  }
  return name + "-system";
}

std::string AgentAccounts::default_account_id(AcctTool tool) const {
  std::lock_guard lock(mu_);
  return default_locked(tool);
}

bj::value AgentAccounts::view_locked(const Account& a) const {
  bj::object v;
  v["id"] = a.id;
  v["provider"] = json::to_string(a.provider);
  v["tool"] = account_tool_name(a.tool);
  v["auth"] = json::to_string(a.auth);
  v["kind"] = a.auth == Auth::subscription_login ? "subscription" : json::to_string(a.auth);
  v["label"] = a.label;
  v["org"] = label_view(a.org);
  v["workspace"] = label_view(a.workspace);
  v["project"] = label_view(a.project);
  v["base_url"] = opt_text(a.base_url);
  v["cloud"] = a.cloud ? json::to_value(*a.cloud) : bj::value(nullptr);
  v["key_env"] = opt_text(a.key_env);
  if (a.config_dir) {
    v["config_dir"] = *a.config_dir;
  } else if (a.tool == AcctTool::claude) {
    v["config_dir"] = "~/.claude";
  } else if (a.tool == AcctTool::codex) {
    v["config_dir"] = "~/.codex";
  } else {
    v["config_dir"] = nullptr;
  }
  bool can_default = a.tool == AcctTool::claude || a.tool == AcctTool::codex;
  v["default"] = can_default && default_locked(a.tool) == a.id;
  v["system"] = a.auth == Auth::subscription_login && !a.config_dir;
  v["has_secret"] = a.auth == Auth::api_key;
  bj::array devices;
  if (std::string name = device_name(); !name.empty()) devices.emplace_back(name);
  for (const auto& d : a.shared_to) devices.emplace_back(d);
  v["devices"] = std::move(devices);
  v["created_at"] = a.created_at;
  v["shared_from"] = opt_text(a.shared_from);
  v["adopted"] = a.adopted;
  return v;
}

bj::value AgentAccounts::list() const {
  bj::array out;
  std::lock_guard lock(mu_);
  for (auto id : {"claude-system", "codex-system"}) out.push_back(view_locked(*builtin_account(id)));
  for (const auto& a : data_.accounts) out.push_back(view_locked(a));
  return out;
}

std::optional<bj::value> AgentAccounts::view_of(std::string_view id) const {
  auto a = get(id);
  if (!a) return std::nullopt;
  std::lock_guard lock(mu_);
  return view_locked(*a);
}

Account AgentAccounts::resolve(AcctTool tool, const std::optional<std::string>& id) const {
  if (id) {
    auto a = get(*id);
    if (!a) throw ApiError::not_found("no account " + *id);
    if (a->tool != tool) {
      throw ApiError::bad_request(
          fmt::format("account {} is a {} account, not {}", *id, account_tool_name(a->tool), account_tool_name(tool)));
    }
    return *a;
  }
  std::string def = default_account_id(tool);
  auto a = get(def);
  if (!a) throw ApiError::internal("default account vanished");
  return *a;
}

Account AgentAccounts::find_by_org(AcctTool tool, std::string_view text) const {
  std::string wanted(text::trim_white_space(text));
  std::vector<const Account*> found;
  std::lock_guard lock(mu_);
  for (const auto& a : data_.accounts) {
    if (a.tool != tool) continue;
    if (org_matches(a.org, wanted) || org_matches(a.workspace, wanted) || org_matches(a.project, wanted)) {
      found.push_back(&a);
    }
  }
  if (found.size() == 1) return *found.front();
  if (found.empty()) {
    throw ApiError::not_found(
        fmt::format("no {} account belongs to an org, workspace or project called {}", account_tool_name(tool), text));
  }
  std::string ids;
  for (const auto* a : found) ids += (ids.empty() ? "" : ", ") + a->id;
  throw ApiError::bad_request(
      fmt::format("{} matches several {} accounts ({}); name one with `account`", text, account_tool_name(tool), ids));
}

std::optional<UsageObs> AgentAccounts::usage_of(std::string_view id) const {
  {
    std::lock_guard lock(mu_);
    for (const auto& a : data_.accounts) {
      if (a.id == id) return a.usage;
    }
  }
  std::lock_guard lock(side_mu_);
  auto it = side_usage_.find(id);
  if (it == side_usage_.end()) return std::nullopt;
  return it->second;
}

void AgentAccounts::set_usage(std::string_view id, UsageObs observation) {
  {
    std::lock_guard lock(mu_);
    if (Account* a = find_locked(id)) {
      a->usage = std::move(observation);
      try {
        save_locked();
      } catch (const ApiError& e) {
        log::warn(kAccountsLog, "could not save account usage: {}", e.what());
      }
      return;
    }
  }
  std::lock_guard lock(side_mu_);
  side_usage_.insert_or_assign(std::string(id), std::move(observation));
}

std::optional<std::string> AgentAccounts::account_for_home(std::string_view provider_key,
                                                           const std::filesystem::path& home,
                                                           bool is_default_home) const {
  AcctTool tool;
  if (provider_key == "claude") {
    tool = AcctTool::claude;
  } else if (provider_key == "codex") {
    tool = AcctTool::codex;
  } else {
    return std::nullopt;
  }
  if (is_default_home) return std::string(provider_key) + "-system";
  const std::filesystem::path wanted = canonical_or_same(home);
  std::lock_guard lock(mu_);
  for (const auto& a : data_.accounts) {
    if (a.tool != tool || a.auth != Auth::subscription_login || !a.config_dir) continue;
    if (canonical_or_same(*a.config_dir) == wanted) return a.id;
  }
  return std::nullopt;
}

std::string AgentAccounts::api_key(const Account& account) const {
  std::optional<std::string> key;
  try {
    key = keys_.get(account.id);
  } catch (const std::exception& e) {
    throw ApiError::unavailable("cannot read the API key from the OS keystore: " + error_chain(e));
  }
  if (!key) throw ApiError::unavailable(fmt::format("the API key for {} is missing from the OS keystore", account.id));
  return std::move(*key);
}

}  // namespace j8::daemon::agents
