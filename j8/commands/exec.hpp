// `j8 exec <account> -- <command>...`: runs one program with an agent
// account's settings and key in its environment, and ends with its exit
// code. The values go to the child only; nothing of them is printed.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "j8/cli/groups/accounts.hpp"
#include "j8/daemon/agents/accounts.hpp"

namespace j8::commands {

struct AccountEnvironment {
  daemon::agents::Account account;
  daemon::agents::AgentEnv env;
};

// Blocking: the account of the data folder's agent-account store (opened
// with the OS keystore, as the daemon opens it) and its environment. Throws
// j8::Error "no account "<id>" on this machine; known: <ids>", or the
// store's failure to build the environment.
AccountEnvironment agent_account_environment(const std::filesystem::path& data_dir, const std::string& id);

// Never returns when the program ran: the process ends with its exit code.
boost::asio::awaitable<void> exec_command(j8::cli::ExecArgs args);

}  // namespace j8::commands
