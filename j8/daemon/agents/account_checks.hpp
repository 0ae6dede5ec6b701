// The checks a new or edited agent account passes before it is stored, the
// hint on how to sign a new account in, and the environment names a custom
// provider may never set. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "j8/daemon/agents/accounts.hpp"

namespace j8::daemon::agents {

// What the checks read of an account; `key` is the API key given (or a
// placeholder of valid form when an edit keeps the stored key).
struct AccountFields {
  AcctTool tool = AcctTool::claude;
  std::optional<Provider> provider;
  Auth auth = Auth::subscription_login;
  std::string_view label;
  const std::optional<Label>* org = nullptr;
  const std::optional<Label>* workspace = nullptr;
  const std::optional<Label>* project = nullptr;
  const std::optional<std::string>* base_url = nullptr;
  const std::optional<CloudProfile>* cloud = nullptr;
  const std::optional<std::string>* key_env = nullptr;
  const std::optional<std::string>* base_url_env = nullptr;
  const std::optional<std::string>* key = nullptr;
};

// The provider to store, or bad_request with the first rule broken.
Provider validate_account(const AccountFields& f);

// How to sign the new account in (or that no sign-in is needed).
std::string login_instructions(const Account& a);

// Names an agent's environment must keep from a custom provider (the
// search path, loader and interpreter start-up variables, the agents' own
// configuration folders, J8_ and CLAUDE_ names). Case counts.
bool is_reserved_env_name(std::string_view name);
// What a custom provider's `key_env` or `base_url_env` may name: a
// variable name (A-Z, 0-9, _, not first a digit, at most 64 bytes) that is
// not reserved and ends in _KEY, _TOKEN or _URL (so _API_KEY and
// _BASE_URL too). A deny-list alone lets through names that load code
// (GCONV_PATH, OPENSSL_CONF); the shape lets through only what carries a
// key or an address. Checked when an account is stored and again when its
// agent starts.
bool is_account_env_name(std::string_view name);

}  // namespace j8::daemon::agents
