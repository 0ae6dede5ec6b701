// The daemon-client commands that look after a daemon's security and list
// devices: devices, approvals, kill, trust, policy, audit, cursor-color.
// Each prints its results on standard output and fails with a j8::Error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "j8/cli/cli.hpp"

namespace j8::commands {

boost::asio::awaitable<void> devices_command(j8::cli::root::Devices args);
boost::asio::awaitable<void> approvals_command(j8::cli::ApprovalsArgs args);
boost::asio::awaitable<void> kill_command(j8::cli::KillArgs args);
boost::asio::awaitable<void> trust_command(j8::cli::TrustArgs args);
boost::asio::awaitable<void> join_command(j8::cli::join::JoinArgs args);
boost::asio::awaitable<void> policy_command(j8::cli::PolicyArgs args);
boost::asio::awaitable<void> audit_command(j8::cli::AuditArgs args);
boost::asio::awaitable<void> cursor_color_command(j8::cli::CursorColorArgs args);

// Pure text forms, exposed for tests.
std::string approvals_table(const boost::json::value& answer, const std::string& target);
std::string policy_text(const boost::json::value& policy, const std::string& name);
std::string audit_table(const boost::json::value& answer);
std::string trust_show_text(const boost::json::value& answer, const std::string& name);
std::string trust_answer_json(const boost::json::value& answer, bool with_changed);
// A device that may call a daemon, under the key its policy keeps callers
// by ("connect:" and 64 hex digits for an account device, the node name for
// a tailnet device).
struct PolicyCaller {
  std::string key, name, kind;
};
// The policy key that `--caller <typed>` stands for on `target`: a key as
// typed, else the one device of that name, else an override the policy
// already keeps under it. For `unset` the key must have an override (an
// override kept under exactly the typed name comes first). Throws j8::Error
// naming the devices, or the overrides, there are.
std::string policy_caller_key(std::string_view typed, const std::vector<PolicyCaller>& known,
                              const boost::json::object& overrides, bool unset, const std::string& target);
// Writes all of `text` to standard output.
void print_out(std::string_view text);

}  // namespace j8::commands
