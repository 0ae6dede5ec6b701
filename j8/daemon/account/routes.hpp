// The daemon's /v1/account/* routes and GET /v1/connect: the person at this
// computer signs it in and out of its J8 account, makes invite codes,
// approves or refuses computers waiting to join, lists and removes the
// account's computers. Account work runs on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "j8/daemon/approvals/admin.hpp"
#include "j8/daemon/security/presence.hpp"
#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}
namespace j8::home::direct {
class DirectHome;
}

namespace j8::daemon::account {

// GET of a path on another device of the account over R8 Aririre: its JSON
// answer, or ApiError unavailable.
using DeviceRequester = std::function<boost::asio::awaitable<boost::json::value>(std::string device, std::string path)>;

struct AccountServices {
  // The admin stores (audit log, caller lookup) the routes share.
  std::shared_ptr<approvals::AdminServices> admin;
  std::shared_ptr<security::Presence> presence;
  std::filesystem::path data;
  // Started after the account changed, so that the connect layer picks the
  // new state up; empty while the connect layer is not in this build.
  std::function<void()> restart_connect;
  // Whether this computer serves its account as the Z8 Idadar home.
  std::function<bool()> has_home = [] { return false; };
  // The Z8 Idadar home this computer serves (null when none), and where a
  // new one is installed; empty while the connect layer is not in this build.
  std::function<std::shared_ptr<home::direct::DirectHome>()> home;
  std::function<void(std::shared_ptr<home::direct::DirectHome>)> install_home;
  // The account device id that the connect layer's roster resolves `query`
  // to (nothing when it resolves none), and the requester that reaches it.
  std::function<std::optional<std::string>(const std::string& query)> resolve_device;
  // Takes a removed device out of the connect layer's roster at once.
  std::function<void(const std::string& id)> forget_device;
  DeviceRequester request_device;
  // The R8 Aririre status object.
  std::function<boost::json::object()> connect_status;
  // The Z8 Idadar invite of the home: makes the code and opens its join
  // listeners after `confirm(what)` recorded the intent and the person
  // confirmed. Throws ApiError. Empty: direct invites are not available.
  using ConfirmStep = std::function<boost::asio::awaitable<void>(std::string what)>;
  std::function<boost::asio::awaitable<boost::json::object>(std::optional<std::string> hint, ConfirmStep confirm)>
      direct_invite;
};

// The status object of the connect layer while it is not in this build.
boost::json::object connect_status_off(const std::filesystem::path& data_dir);

// Binds connect_status, account_status, account_signin, account_signin_poll,
// account_signout, account_invite, account_pending, account_devices,
// account_approve, account_deny, account_device_revoke, account_import,
// account_import_email, account_cloud_approve, account_cloud_revoke,
// account_direct_init and account_sign_approval.
void bind_account_routes(http::Router& router, std::shared_ptr<AccountServices> services);

}  // namespace j8::daemon::account
