#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/json/writer.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/client/routing.hpp"
#include "j8/commands/security_commands.hpp"
#include "platform/tailscale.hpp"

namespace j8::commands {

namespace json = boost::json;

namespace {

// Runs every task at once and returns when the last has ended; their
// failures are dropped.
boost::asio::awaitable<void> run_all(std::vector<boost::asio::awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  auto done = std::make_shared<async::Event>();
  auto left = std::make_shared<std::size_t>(tasks.size());
  for (auto& t : tasks)
    boost::asio::co_spawn(ex, std::move(t), [done, left](std::exception_ptr) {
      if (--*left == 0) done->set();
    });
  co_await done->wait();
}

boost::asio::awaitable<void> warm(std::string ip) {
  co_await platform::warm_tailnet_path(std::move(ip), std::chrono::seconds(5));
}

boost::asio::awaitable<void> info_of(client::DaemonClient c) { co_await c.info(); }

// GET /v1/info under 3 s; the answer feeds the peer book.
boost::asio::awaitable<void> probe_peer_info(std::string name, std::string ip, std::uint16_t port) {
  auto c = client::DaemonClient::tailnet(std::move(name), std::move(ip), port);
  co_await async::with_timeout(std::chrono::seconds(3), info_of(std::move(c)));
}

std::string devices_table(const std::vector<client::TailnetDevice>& rows) {
  std::size_t w = 4;
  for (const auto& r : rows) w = std::max(w, r.name.size() + (r.is_self ? 7 : 0));
  std::string out = fmt::format("{:<{}}  {:<15}  {:<8}  {:<7}  CONNECTION\n", "NAME", w, "IP", "OS", "ONLINE");
  for (const auto& r : rows)
    out += fmt::format("{:<{}}  {:<15}  {:<8}  {:<7}  {}\n", r.is_self ? r.name + " (self)" : r.name, w,
                       r.ip.value_or("-"), r.os.empty() ? "-" : r.os, r.online ? "yes" : "no",
                       platform::connection_name(r.connection));
  return out;
}

// The tailnet's devices; a computer without Tailscale may still be in a J8
// account, whose computers another command lists.
boost::asio::awaitable<device_records::Status> tailnet_status() {
  std::exception_ptr failed;
  try {
    co_return co_await platform::tailscale_status();
  } catch (...) {
    failed = std::current_exception();
  }
  try {
    std::rethrow_exception(failed);
  } catch (...) {
    throw_with_context(
        "`j8 devices` lists the devices of your tailnet, and Tailscale could not be read on this computer; the "
        "computers of your J8 account are listed by `j8 account devices`");
  }
}

}  // namespace

boost::asio::awaitable<void> devices_command(j8::cli::root::Devices args) {
  device_records::Status status = co_await tailnet_status();

  std::vector<boost::asio::awaitable<void>> pings;
  for (const auto& [key, p] : status.Peer)
    if (p.Online && p.CurAddr.empty() && p.PeerRelay.empty())
      if (auto ip = p.ipv4()) pings.push_back(warm(*ip));
  if (!pings.empty()) {
    co_await run_all(std::move(pings));
    try {
      status = co_await platform::tailscale_status();
    } catch (const std::exception&) {
    }
  }

  auto rows = client::tailnet_devices(status, args.all);

  std::vector<boost::asio::awaitable<void>> probes;
  for (const auto& r : rows) {
    if (!r.online || r.is_self || !r.ip || r.ip->size() > 15) continue;
    boost::system::error_code ec;
    probes.push_back(probe_peer_info(r.name, *r.ip, client::daemon_port()));
  }
  co_await run_all(std::move(probes));

  if (args.json) {
    json::array a;
    for (const auto& r : rows) {
      json::object o;
      o["name"] = r.name;
      if (r.ip) o["ip"] = *r.ip;
      else o["ip"] = nullptr;
      o["os"] = r.os;
      o["online"] = r.online;
      o["connection"] = platform::connection_name(r.connection);
      o["is_self"] = r.is_self;
      a.push_back(std::move(o));
    }
    print_out(j8::json::write_pretty(a) + "\n");
  } else if (rows.empty()) {
    print_out(fmt::format("No devices found (is Tailscale running? state: {})\n", status.BackendState));
  } else {
    print_out(devices_table(rows));
  }
}

}  // namespace j8::commands
