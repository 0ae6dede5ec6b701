// The daemon's agent-account and agent-settings routes (/v1/accounts...,
// /v1/agent-settings). The handlers hold the services below for as long as
// the router lives.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "j8/daemon/agents/peer_device.hpp"

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
struct CreateAccountBody;
}
namespace j8::daemon::audit {
class AuditLog;
}
namespace j8::daemon::approvals {
struct AdminServices;
}

namespace j8::daemon::agents {

class AgentAccounts;
struct NewAccount;
// The account a POST /v1/accounts body asks for (before its checks).
NewAccount new_account(http::CreateAccountBody b);
class AgentSettings;
class ProviderRegistry;

struct AccountServices {
  std::shared_ptr<AgentAccounts> accounts;
  std::shared_ptr<AgentSettings> settings;
  std::shared_ptr<audit::AuditLog> audit;
  // The login homes an adopted account may take; none: nothing to adopt.
  std::shared_ptr<ProviderRegistry> providers;
  // Fills in the request's caller for the routes that record it.
  std::shared_ptr<approvals::AdminServices> admin;
  // Whether an active agent run uses the account; empty: none does.
  std::function<bool(std::string_view id)> account_in_use;
  // Reaches the person's other devices for a share; empty: it answers
  // unavailable.
  PeerDevices peers;
  // The usage tracker's record of an account (blocking; `refresh` checks it
  // again first); empty or none: the tracker does not follow it.
  std::function<std::optional<boost::json::value>(const std::string& id, bool refresh)> limits_record;
};

// Binds accounts_list, account_get, accounts_create, accounts_patch,
// accounts_delete, accounts_default, accounts_import, accounts_share,
// account_usage, agent_settings_get and agent_settings_put.
void bind_account_routes(http::Router& router, std::shared_ptr<const AccountServices> services);

}  // namespace j8::daemon::agents
