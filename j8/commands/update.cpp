// `j8 update`: the signed release check of this machine, what a device
// knows of updates, and the switch of the daemon's automatic updates.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/fs/data_dir.hpp"
#include "base/json/writer.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/client/machine_config.hpp"
#include "j8/client/routing.hpp"
#include "j8/commands/machine_commands.hpp"
#include "j8/commands/security_commands.hpp"
#include "j8/daemon/machine/update_check.hpp"

namespace j8::commands {

boost::asio::awaitable<void> update_command(j8::cli::UpdateArgs args) {
  namespace m = daemon::machine;
  if (args.disable_auto || args.enable_auto) {
    auto config = client::MachineConfig::load();
    config.auto_update = args.enable_auto;
    config.save();
    print_out(fmt::format("Automatic updates are now {}.\n", args.enable_auto ? "ON" : "OFF"));
    co_return;
  }
  if (args.device) {
    client::DaemonClient c = co_await client::for_device(*args.device);
    auto answer = co_await c.get_json("/v1/update", {}, client::Limit(60'000));
    print_out(json::write_pretty(answer) + "\n");
    co_return;
  }
  auto checking = [] { return m::check_release(fs::ensure_data_dir()); };
  device_records::Manifest manifest = co_await async::run_blocking(checking);
  m::UpdateCheck check = m::newer_release_for_this_target(m::kOwnVersion, manifest);
  if (!check.available) {
    print_out(fmt::format("j8 {} is up to date (latest signed release: {}).\n", check.current, check.latest));
    co_return;
  }
  print_out(fmt::format("j8 {} is available (you have {}).{}\n", check.latest, check.current,
                        check.notes_url ? " Notes: " + *check.notes_url : ""));
  if (args.check) co_return;
  throw j8::Error("installing updates is not available in this build yet; the check above is all `j8 update` does");
}

}  // namespace j8::commands
