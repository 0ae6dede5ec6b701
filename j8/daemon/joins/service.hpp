// The join routes and the work behind them: a join asked with POST
// /v1/joins is carried by its runner from the person's confirmation (on
// screen, or by its code on this machine) to its apply, which registers the
// approver key, binds the name, writes the access rule and records the
// computer, undoing what it did in reverse order when a later step fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/approvals/admin.hpp"
#include "j8/daemon/joins/joined_store.hpp"
#include "j8/daemon/joins/table.hpp"
#include "j8/daemon/security/presence.hpp"
#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}

namespace j8::daemon::joins {

struct JoinServices {
  // The stores of the admin routes: policy, approver keys, bindings, kill
  // switch, audit log, and the request's caller.
  std::shared_ptr<approvals::AdminServices> admin;
  std::shared_ptr<JoinTable> table;
  std::shared_ptr<JoinedStore> joined;
  std::shared_ptr<security::Presence> presence;
  std::string machine;  // this machine's name
  // Held across the blocking part of an apply, rollback included.
  std::shared_ptr<std::mutex> join_lock = std::make_shared<std::mutex>();
  // The record of an apply in progress; none: not kept (tests of the routes).
  std::filesystem::path journal;
};

// The machine's name as messages show it.
std::string machine_text(const JoinServices& s);

// The audited decision of a join's presence confirmation: the result tag,
// the HTTP status and the message the audit log records.
struct PresenceDecision {
  std::string decision;
  std::uint16_t status;
  std::string result;
  bool operator==(const PresenceDecision&) const = default;
};
PresenceDecision presence_decision(const security::PresenceOutcome& o);

// Binds joins_create, joins_confirm, joins_get, joins_cancel, trust_get and
// trust_put.
void bind_join_routes(http::Router& router, std::shared_ptr<JoinServices> services);

// Appends the join's audit record ("POST /v1/joins", scope admin, args
// "join <id>") for the caller; nothing without an audit log.
boost::asio::awaitable<void> audit_join(const JoinServices& s, const state::Caller& caller, std::string_view id,
                                        std::string decision, std::string result);

// The runner of one created join; started detached by joins_create.
boost::asio::awaitable<void> run_join(std::shared_ptr<JoinServices> s, state::Caller caller, std::string id,
                                      std::string code, NewJoin req, std::string fingerprint);

}  // namespace j8::daemon::joins
