// POST /v1/accounts/{id}/share: sends an API-key or cloud-profile account to
// another device of the person (its POST /v1/accounts/import, which asks the
// person there), then notes the device in the account's shared_to list.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/error/error.hpp"
#include "base/http/message.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/agents/accounts.hpp"
#include "j8/daemon/agents/peer_device.hpp"

namespace j8::daemon::audit {
class AuditLog;
}
namespace j8::daemon::agents {

// The import body for `account` ({label, id} objects for org, workspace
// and project; the key only for an api_key account).
boost::json::value import_body(const Account& account, std::string_view from_device,
                               const std::optional<std::string>& api_key);

boost::asio::awaitable<j8::http::Response> share_agent_account(std::shared_ptr<AgentAccounts> accounts,
                                                               std::shared_ptr<audit::AuditLog> audit,
                                                               std::optional<state::Caller> caller,
                                                               std::string id, std::string device,
                                                               PeerDevices peers);

}  // namespace j8::daemon::agents
