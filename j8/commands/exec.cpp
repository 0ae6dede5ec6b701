/*
 * Runs one program with an agent account's environment and passes its exit status on as our own.
 * agent_account_environment does the store lookup and is run through async::run_blocking;
 * exec_command then applies the changes, spawns the child on our standard streams and waits. Once
 * the child has ended the process ends here too, so a caller gets control back only through an
 * exception.
 */
#include "j8/commands/exec.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/fs/data_dir.hpp"
#include "base/json/writer.hpp"
#include "base/process/process.hpp"
#include "platform/keystore.hpp"

namespace j8::commands {

namespace agents = daemon::agents;

AccountEnvironment agent_account_environment(const std::filesystem::path& data_dir, const std::string& id) {
  auto store = agents::AgentAccounts::open(
      data_dir, agents::AgentKeyStore(std::shared_ptr<platform::Keystore>(platform::system_keystore())));
  auto account = store->get(id);
  if (!account) {
    std::string known;
    boost::json::value list = store->list();
    if (list.is_array()) {
      for (const auto& v : list.as_array()) {
        const auto* o = v.if_object();
        const auto* vid = o ? o->if_contains("id") : nullptr;
        // An entry without a string id is left out of the hint; the "no account" error is still
        // thrown.
        if (!vid || !vid->is_string()) continue;
        if (!known.empty()) known += ", ";
        known += std::string(vid->as_string());
      }
    }
    std::string quoted;
    j8::json::append_string(quoted, id);
    throw j8::Error(fmt::format("no account {} on this machine; known: {}", quoted, known));
  }
  agents::AgentEnv env = store->env_for(*account);
  return {std::move(*account), std::move(env)};
}

boost::asio::awaitable<void> exec_command(j8::cli::ExecArgs args) {
  const std::filesystem::path data = j8::fs::data_dir();
  auto step = [data, id = args.account] { return agent_account_environment(data, id); };
  auto stepping = async::run_blocking(std::move(step));
  AccountEnvironment found = co_await std::move(stepping);
  if (found.account.config_dir) {
    // With an error_code a failed creation does not throw, so the program is started either way.
    std::error_code ec;
    std::filesystem::create_directories(*found.account.config_dir, ec);
  }
  process::SpawnOptions o;
  o.argv = args.cmd;
  // Removals go in first, so a name in both lists ends up with its set value.
  for (const auto& name : found.env.remove) o.env_changes[name] = std::nullopt;
  for (const auto& [name, value] : found.env.set) o.env_changes[name] = value;
  o.in = process::Stdio::Inherit;
  o.out = process::Stdio::Inherit;
  o.err = process::Stdio::Inherit;
  // The program may read the terminal: it stays in our foreground group.
  o.own_process_group = false;
  process::Child child;
  try {
    child = process::spawn(o);
  } catch (const std::exception&) {
    std::throw_with_nested(j8::Error("could not run " + (args.cmd.empty() ? std::string() : args.cmd.front())));
  }
  auto waiting = child.async_wait();
  process::ExitStatus status = co_await std::move(waiting);
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit skips the stdio flush, hence the two calls above. A child killed by signal 9 gives 137.
  std::_Exit(status.code ? *status.code : 128 + status.signal.value_or(0));
}

}  // namespace j8::commands
