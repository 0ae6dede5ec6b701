// The changes of the agent-account store: create, edit, remove, the default
// of a tool and the sharing record.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/json/record.hpp"
#include "base/records/change_notes.hpp"
#include "base/text/unicode.hpp"
#include "j8/daemon/agents/account_checks.hpp"
#include "j8/daemon/agents/account_files.hpp"
#include "j8/daemon/agents/accounts.hpp"

namespace j8::daemon::agents {

namespace bj = boost::json;

namespace {

// An edit of an api_key account keeps its stored key; the checks only need
// to know there is one.
const std::optional<std::string> kKeptKey = std::string("kept-key");

// Turns empty strings into absent values, and a label with neither part into no label at all, so
// {"", ""} and a missing label are stored the same way.
std::optional<Label> non_empty(std::optional<Label> l) {
  if (!l) return l;
  if (l->label && l->label->empty()) l->label.reset();
  if (l->id && l->id->empty()) l->id.reset();
  if (!l->label && !l->id) return std::nullopt;
  return l;
}

// Lowercases ASCII letters, keeps digits and folds each run of other bytes into one dash, so " My
// Team!" gives "my-team". The dash is written when the next kept character arrives, which avoids
// one at the start or after trailing symbols.
std::string slug_of(std::string_view label) {
  std::string slug;
  bool dash = false;
  for (char c : label) {
    char l = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      if (dash && !slug.empty()) slug += '-';
      dash = false;
      slug += l;
    } else {
      dash = true;
    }
  }
  if (slug.size() > 24) slug.resize(24);
  // A label without ASCII letters or digits leaves nothing, and the id still needs a readable
  // part.
  return slug.empty() ? "account" : slug;
}

// Best effort: the error code is dropped because callers are cleaning up and have their own result
// or error to report.
void remove_folder(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

// What the checks read, from a stored account or a new one (same member names).
template <class Fields>
AccountFields fields_of(const Fields& a, std::string_view label, const std::optional<std::string>* key) {
  // The result points into `a` and `key` and copies neither, so it must be used while both are
  // alive.
  AccountFields f;
  f.tool = a.tool;
  f.provider = a.provider;
  f.auth = a.auth;
  f.label = label;
  f.org = &a.org;
  f.workspace = &a.workspace;
  f.project = &a.project;
  f.base_url = &a.base_url;
  f.cloud = &a.cloud;
  f.key_env = &a.key_env;
  f.base_url_env = &a.base_url_env;
  f.key = key;
  return f;
}

// Null means clear the label. A wrong shape and a failure inside read_label both end at the same
// bad-request error, because the empty catch falls through to it.
std::optional<Label> patch_label(std::string_view member, const bj::value& v) {
  if (v.is_null()) return std::nullopt;
  try {
    if (v.is_object() || (v.is_array() && v.as_array().size() == 2)) return device_records::read_label(v);
  } catch (const std::exception&) {
  }
  throw ApiError::bad_request(fmt::format("{} must be {{label, id}}", member));
}

// Gives "<tool>-work-team" for the label "Work Team"; create adds a number when that id is taken.
std::string account_id_base(AcctTool tool, std::string_view label) {
  return fmt::format("{}-{}", json::to_string(tool), slug_of(text::trim_white_space(label)));
}

}  // namespace

// Changes `n` in place, so the caller goes on with the normalised labels, and returns the provider
// that create stores.
Provider check_new_account(NewAccount& n) {
  n.org = non_empty(std::move(n.org));
  n.workspace = non_empty(std::move(n.workspace));
  n.project = non_empty(std::move(n.project));
  return validate_account(fields_of(n, text::trim_white_space(n.label), &n.api_key));
}

// Validates first, then under the lock picks an id, prepares the folder and key, adds the record
// and saves. A failed key store or save undoes the earlier steps, so no folder is left without an
// account.
CreatedAccount AgentAccounts::create(NewAccount n) {
  const Provider provider = check_new_account(n);

  Account a;
  a.tool = n.tool;
  a.provider = provider;
  a.auth = n.auth;
  a.label = std::string(text::trim_white_space(n.label));
  // Set only when this call prepares a home folder, so the rollback below cannot delete an adopted
  // one.
  std::optional<std::filesystem::path> new_home;
  {
    // Held until the save is done, so the chosen id cannot be taken by another call between the
    // search and the insertion.
    std::lock_guard lock(mu_);
    if (data_.accounts.size() >= kMaxStoredAccounts) throw ApiError::busy("at most 32 accounts; delete one first");
    const std::string base = account_id_base(n.tool, a.label);
    std::string id = base;
    // The first account gets the plain base, later ones base-2, base-3 and so on. Ids of built-in
    // accounts are skipped as well.
    for (int k = 2; find_locked(id) || builtin_account(id); ++k) id = fmt::format("{}-{}", base, k);
    a.id = id;
    if (!n.adopt_home) {
      const auto home = homes_ / id;
      try {
        fs::ensure_private_dir(home);
      } catch (const std::exception& e) {
        throw ApiError::internal(error_chain(e));
      }
      new_home = home;
      if (n.auth == Auth::api_key && n.api_key) {
        try {
          // The key is filed under the account id, the same name that the rollback and remove use
          // to delete it.
          keys_.set(id, *n.api_key);
        } catch (const std::exception& e) {
          remove_folder(home);
          throw ApiError::unavailable("cannot store the API key in the OS keystore: " + error_chain(e));
        }
      }
      a.config_dir = home.string();
    } else {
      if (n.auth != Auth::subscription_login || (n.tool != AcctTool::claude && n.tool != AcctTool::codex)) {
        throw ApiError::bad_request("adopt_home is only for Claude or Codex subscription logins");
      }
      // Both sides are normalised the same way before comparing, so two spellings that resolve to
      // one folder count as the same account home.
      const auto wanted = canonical_or_same(*n.adopt_home);
      for (const auto& other : data_.accounts) {
        if (other.config_dir && canonical_or_same(*other.config_dir) == wanted) {
          throw ApiError::conflict("an account already uses " + n.adopt_home->string());
        }
      }
      a.config_dir = wanted.string();
      // This flag keeps remove from deleting a folder that the store did not create.
      a.adopted = true;
    }
    a.org = std::move(n.org);
    a.workspace = std::move(n.workspace);
    a.project = std::move(n.project);
    a.base_url = std::move(n.base_url);
    a.cloud = std::move(n.cloud);
    a.key_env = std::move(n.key_env);
    a.base_url_env = std::move(n.base_url_env);
    a.shared_from = std::move(n.shared_from);
    a.created_at = records::rfc3339_seconds(std::chrono::system_clock::now());
    // save_locked takes no argument and writes what is in data_, so the record has to be added
    // first and taken out again on failure.
    data_.accounts.push_back(a);
    try {
      save_locked();
    } catch (const ApiError&) {
      data_.accounts.pop_back();
      if (a.auth == Auth::api_key) {
        // A failure to delete the key is swallowed so that the save error is the one that reaches
        // the caller.
        try {
          keys_.remove(a.id);
        } catch (const std::exception&) {
        }
      }
      if (new_home) remove_folder(*new_home);
      throw;
    }
  }
  // Built in its own statement because the return below moves the account away.
  std::string hint = login_instructions(a);
  return {std::move(a), std::move(hint)};
}

// Applies the patch to a copy, validates the copy and then swaps it in, so a rejected patch leaves
// the stored account as it was. Members absent from the patch keep their values.
Account AgentAccounts::update(std::string_view id, const bj::value& patch) {
  // A subscription login without a config_dir stands for the machine's own login, which has no
  // editable record.
  if (auto current = get(id); current && current->auth == Auth::subscription_login && !current->config_dir) {
    throw ApiError::bad_request("the system account is this machine's own login and cannot be edited");
  }
  std::lock_guard lock(mu_);
  Account* stored = find_locked(id);
  if (!stored) throw ApiError::not_found(fmt::format("no account {}", id));
  Account edited = *stored;
  const bj::object* changes = patch.if_object();
  // For a patch that is not an object each lookup finds nothing, so the account is validated and
  // saved unchanged.
  auto member = [&](std::string_view name) -> const bj::value* { return changes ? changes->if_contains(name) : nullptr; };
  if (const auto* v = member("label"); v && v->is_string()) {
    edited.label = std::string(text::trim_white_space(std::string_view(v->as_string())));
  }
  for (auto [name, field] : {std::pair{"org", &edited.org}, std::pair{"workspace", &edited.workspace},
                             std::pair{"project", &edited.project}}) {
    // A present null clears the field, as does a label whose parts are both empty; an absent
    // member leaves it alone.
    if (const auto* v = member(name)) *field = non_empty(patch_label(name, *v));
  }
  if (const auto* v = member("base_url")) {
    edited.base_url = v->is_string() ? std::optional<std::string>(std::string(v->as_string())) : std::nullopt;
  }
  if (const auto* v = member("cloud")) {
    if (v->is_null()) {
      edited.cloud.reset();
    } else {
      try {
        // The empty message is never seen: the catch below replaces it, and reader failures too,
        // with one text naming the expected members.
        if (!v->is_object() && !(v->is_array() && v->as_array().size() == 3)) throw ApiError::bad_request("");
        edited.cloud = device_records::read_cloud_profile(*v);
      } catch (const std::exception&) {
        throw ApiError::bad_request("cloud must be {profile, region, project_id}");
      }
    }
  }
  const std::optional<std::string> none;
  // The fields carry a pointer to the key, so "no key" also needs a named variable to point at.
  validate_account(fields_of(edited, edited.label, edited.auth == Auth::api_key ? &kKeptKey : &none));
  // Kept for the rollback. The patch cannot change the id, so the same lookup finds the record
  // again if the save fails.
  Account previous = *stored;
  *stored = edited;
  try {
    save_locked();
  } catch (const ApiError&) {
    *find_locked(id) = std::move(previous);
    throw;
  }
  return edited;
}

// Takes the record out and saves before touching the key or folder, so a failed save leaves the
// account complete and usable.
void AgentAccounts::remove(std::string_view id) {
  if (builtin_account(id)) {
    throw ApiError::bad_request("the system account is this machine's own login and cannot be deleted");
  }
  Account gone;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(data_.accounts.begin(), data_.accounts.end(), [&](const Account& a) { return a.id == id; });
    if (it == data_.accounts.end()) throw ApiError::not_found(fmt::format("no account {}", id));
    // The index is noted before the erase invalidates the iterator; the rollback uses it to put
    // the record back in its old place.
    const auto at = it - data_.accounts.begin();
    gone = std::move(*it);
    data_.accounts.erase(it);
    // A full copy, because the next line drops the defaults that name the removed account and a
    // failed save must restore them.
    auto defaults = data_.defaults;
    std::erase_if(data_.defaults, [&](const auto& kv) { return kv.second == gone.id; });
    try {
      save_locked();
    } catch (const ApiError&) {
      data_.accounts.insert(data_.accounts.begin() + at, gone);
      data_.defaults = std::move(defaults);
      throw;
    }
  }
  // The account is already gone from the saved store, so a keystore failure here is not reported
  // as a failed removal.
  if (gone.auth == Auth::api_key) {
    try {
      keys_.remove(gone.id);
    } catch (const std::exception&) {
    }
  }
  // Deletion is recursive, so it is limited to accounts that were not adopted and whose id passes
  // as a home folder name.
  if (!gone.adopted && is_home_folder_id(gone.id)) remove_folder(homes_ / gone.id);
}

void AgentAccounts::set_default(std::string_view id) {
  auto a = get(id);
  if (!a) throw ApiError::not_found(fmt::format("no account {}", id));
  if (a->tool != AcctTool::claude && a->tool != AcctTool::codex) {
    throw ApiError::bad_request(fmt::format("accounts for tool {} cannot be a default (agents run claude or codex)",
                                            json::to_string(a->tool)));
  }
  std::string tool(json::to_string(a->tool));
  std::lock_guard lock(mu_);
  // The machine's own login is represented by having no entry for the tool, so choosing it erases
  // the entry instead of storing an id.
  if (a->config_dir || a->auth != Auth::subscription_login) {
    data_.defaults[tool] = a->id;
  } else {
    data_.defaults.erase(tool);
  }
  save_locked();
}

void AgentAccounts::add_shared_to(std::string_view id, std::string_view device) {
  std::lock_guard lock(mu_);
  Account* a = find_locked(id);
  if (!a) throw ApiError::not_found(fmt::format("no account {}", id));
  // A device already in the list is not added again, so sharing twice with the same device leaves
  // one entry.
  if (std::find(a->shared_to.begin(), a->shared_to.end(), device) == a->shared_to.end()) {
    a->shared_to.emplace_back(device);
  }
  save_locked();
}

}  // namespace j8::daemon::agents
