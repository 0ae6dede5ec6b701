// What the account route files share: the this-computer check, the JSON
// answer with its audit note, and the audited intent followed by the
// person's confirmation.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "j8/daemon/account/routes.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/road/caller.hpp"
#include "base/http/message.hpp"

namespace j8::daemon::account {

using Services = std::shared_ptr<AccountServices>;

// forbidden unless the caller is a person at this computer, not over R8
// Aririre or Z8 Idadar; the access policy cannot lift it.
void check_this_computer(const state::Caller& c);
http::Response account_reply(const boost::json::object& o, std::string note);
void restart_connect(const Services& s);
// The audit record of intent, then the person's confirmation; either
// refusal is the answer and nothing has changed.
boost::asio::awaitable<void> intent_and_presence(Services s, state::Caller caller, std::string endpoint,
                                                 std::string what);

// Binds account_direct_init, account_import, account_import_email,
// account_cloud_approve, account_cloud_revoke and account_sign_approval.
void bind_owner_routes(http::Router& router, const Services& services);

}  // namespace j8::daemon::account
