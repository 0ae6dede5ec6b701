/*
 * Reads or sets the kill switch on one device, or on every online tailnet device at once.
 * kill_command settles the action, collects one client per device and spawns
 * kill_switch_for_device for each. Their completion handlers fill a shared row vector, and the
 * last one to finish sets the event that the command waits on. The rows are then printed together,
 * and any failed or unknown row turns the whole command into an error.
 */
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "base/async/sync.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/client/routing.hpp"
#include "j8/commands/security_commands.hpp"
#include "platform/tailscale.hpp"

namespace j8::commands {

namespace json = boost::json;

namespace {

enum class Action { show, engage, release };
enum class State { engaged, released, unknown };

// `state` counts only while `failed` is false, and `failure` is filled only when it is true.
struct KillRow {
  std::string name;
  bool failed = false;
  State state = State::unknown;
  std::string failure;
};

// Rethrows to recover the type: a daemon's refusal reads "message (code)", anything else is given
// as its whole error chain.
std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const client::ApiFailure& f) {
    return fmt::format("{} ({})", f.message(), f.code());
  } catch (...) {
    return error_chain(std::current_exception());
  }
}

// Anything but a real boolean under `key` (no object, no such key, another type) gives `fallback`.
State state_of(const json::value& v, std::string_view key, State fallback) {
  auto* o = v.if_object();
  if (!o) return fallback;
  auto* b = o->if_contains(key);
  if (!b || !b->is_bool()) return fallback;
  return b->get_bool() ? State::engaged : State::released;
}

boost::asio::awaitable<KillRow> kill_switch_for_device(client::DaemonClient c, Action action) {
  KillRow row{c.name};
  // Every failure ends up in the row, so one unreachable device doesn't stop the others, and the
  // spawn handler can ignore its exception_ptr.
  try {
    if (action == Action::show) {
      row.state = state_of(co_await c.info(), "kill_switch", State::unknown);
    } else {
      bool engage = action == Action::engage;
      // An answer without "engaged" counts as the state asked for, so only a show can end as
      // unknown.
      row.state = state_of(co_await c.set_kill_switch(engage), "engaged", engage ? State::engaged : State::released);
    }
  } catch (...) {
    row.failed = true;
    row.failure = failure_text(std::current_exception());
  }
  co_return row;
}

}  // namespace

boost::asio::awaitable<void> kill_command(j8::cli::KillArgs args) {
  Action action = Action::show;
  // An explicit action wins over `off`; with neither, nothing is changed.
  if (args.action) action = *args.action == j8::cli::KillAction::On ? Action::engage : Action::release;
  else if (args.off) action = Action::release;

  std::vector<client::DaemonClient> clients;
  if (!args.all) {
    clients.push_back(co_await client::DaemonClient::connect(args.device));
  } else {
    device_records::Status s = co_await platform::tailscale_status();
    for (const auto& row : client::tailnet_devices(s, false)) {
      if (!row.online) {
        print_out(fmt::format("{:<20} skipped (offline)\n", row.name));
        continue;
      }
      if (!row.ip) continue;
      clients.push_back(client::DaemonClient::tailnet(row.name, *row.ip, client::daemon_port()));
    }
    // Also keeps the wait below from hanging: with no clients no handler would run, and the event
    // would never be set.
    if (clients.empty()) throw j8::Error("no online devices to apply the kill switch to");
  }

  // Every device at once; the rows are printed in list order at the end.
  auto ex = co_await boost::asio::this_coro::executor;
  auto rows = std::make_shared<std::vector<KillRow>>(clients.size());
  auto done = std::make_shared<async::Event>();
  auto left = std::make_shared<std::size_t>(clients.size());
  auto mu = std::make_shared<std::mutex>();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    boost::asio::co_spawn(ex, kill_switch_for_device(clients[i], action),
                          [rows, done, left, mu, i](std::exception_ptr, KillRow row) {
                            // Handlers may run on several threads, so the lock covers both the row
                            // and the countdown. Index i keeps list order whatever order the
                            // answers come in.
                            std::lock_guard lock(*mu);
                            (*rows)[i] = std::move(row);
                            if (--*left == 0) done->set();
                          });
  }
  co_await done->wait();

  std::size_t bad = 0;
  std::string out;
  for (const auto& r : *rows) {
    if (r.failed) {
      out += fmt::format("{:<20} FAILED: {}\n", r.name, r.failure);
      ++bad;
    } else if (r.state == State::unknown) {
      out += fmt::format("{:<20} kill switch state unknown (daemon did not report it)\n", r.name);
      ++bad;
    } else {
      out += fmt::format("{:<20} kill switch {}\n", r.name, r.state == State::engaged ? "ENGAGED" : "released");
    }
  }
  if (action == Action::show) out += "(nothing was changed; `j8 kill on` engages, `j8 kill off` releases)\n";
  print_out(out);
  // Thrown only after printing, so the devices that did succeed are still shown.
  if (bad != 0)
    throw j8::Error(fmt::format("{} device(s) could not be {}", bad, action == Action::show ? "read" : "updated"));
}

}  // namespace j8::commands
