#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "j8/cli/shared/lan.hpp"
#include "j8/client/approval_wait.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/client/peer_book.hpp"
#include "j8/client/routing.hpp"
#include "j8/commands/machine_commands.hpp"
#include "j8/commands/security_commands.hpp"
#include "j8/daemon/core/info.hpp"
#include "j8/daemon/machine/awake.hpp"
#include "j8/daemon/machine/wake.hpp"
#include "platform/tailscale.hpp"

namespace j8::commands {
namespace {

namespace bj = boost::json;
using client::Limit;

std::string compact(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v ? j8::json::write_compact(*v) : "null";
}
std::optional<std::string> text_of(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

std::string awake_report(const std::string& target, const bj::value& answer) {
  static const bj::object empty;
  const bj::object& o = answer.is_object() ? answer.get_object() : empty;
  std::string out = fmt::format("Stay awake on {}:\n", target);
  out += fmt::format("  enabled:        {}\n", compact(o, "enabled"));
  out += fmt::format("  holding now:    {}\n", compact(o, "active"));
  if (auto r = text_of(o, "paused_reason")) out += fmt::format("  paused because: {}\n", *r);
  if (auto u = text_of(o, "until")) out += fmt::format("  until:          {}\n", *u);
  out += fmt::format("  battery floor:  {}%\n", compact(o, "battery_floor"));
  out += fmt::format("  method:         {}\n", text_of(o, "method").value_or("?"));
  if (text_of(o, "lid_closed") == "needs_privilege") {
    out += "  lid closed:     NOT covered (needs a privileged helper that is not installed)\n";
  }
  if (auto e = text_of(o, "last_error")) out += fmt::format("  last error:     {}\n", *e);
  return out;
}

Limit approval_limit() {
  return std::chrono::duration_cast<Limit>(client::client_approval_wait() + std::chrono::seconds(30));
}

std::size_t sent_count(const bj::value& v) {
  if (auto* o = v.if_object()) {
    if (auto* s = o->if_contains("sent"); s && s->is_array()) return s->get_array().size();
  }
  return 0;
}

std::vector<cli::RememberedAddress> remembered(const std::vector<device_records::LanEntry>& lan) {
  std::vector<cli::RememberedAddress> out;
  for (const auto& e : lan) out.push_back({e.ip, e.prefix});
  return out;
}

}  // namespace

boost::asio::awaitable<void> awake_command(j8::cli::AwakeArgs args) {
  std::optional<bj::object> body;
  if (args.state) {
    if (*args.state != "on" && *args.state != "off") {
      throw j8::Error(fmt::format("expected `on` or `off`, got {}", *args.state));
    }
    // Refused here, before the daemon asks a person to approve it.
    daemon::machine::AwakePutBody put{*args.state == "on", std::nullopt, args.floor};
    if (args.minutes) put.minutes = static_cast<std::int64_t>(std::min<std::uint64_t>(*args.minutes, INT64_MAX));
    if (auto problem = daemon::machine::awake_put_problem(put)) throw j8::Error(*problem);
    body.emplace();
    (*body)["enabled"] = *args.state == "on";
    if (args.minutes) (*body)["minutes"] = *args.minutes;
    if (args.floor) (*body)["battery_floor"] = *args.floor;
  }
  client::DaemonClient c = co_await client::DaemonClient::connect(args.device);
  bj::value answer;
  if (body) {
    answer = co_await c.send_json("PUT", "/v1/awake", bj::value(std::move(*body)), approval_limit());
  } else {
    answer = co_await c.get_json("/v1/awake", {}, client::kShortLimit);
  }
  print_out(awake_report(c.name, answer));
}

boost::asio::awaitable<void> wake_command(j8::cli::WakeArgs args) {
  device_records::PeerMap book;
  try {
    book = client::read_peers_file(client::peers_file_path());
  } catch (...) {
  }
  std::optional<device_records::Status> status;
  try {
    status = co_await platform::tailscale_status();
  } catch (...) {
  }
  std::string target = args.device;
  const device_records::PeerStatus* node = status ? client::find_tailnet_node(*status, args.device) : nullptr;
  if (node) target = node->short_name();
  if (node && !args.force && node->Online && !(status->Self && *status->Self == *node)) {
    print_out(fmt::format("{} is already online on the tailnet; nothing to wake.\n", target));
    co_return;
  }

  std::vector<std::string> macs;
  auto record = book.find(target);
  if (args.mac) {
    auto parsed = daemon::machine::parse_mac(*args.mac);
    if (auto* refusal = std::get_if<std::string>(&parsed)) throw j8::Error(*refusal);
    macs.push_back(*args.mac);
  } else {
    if (record == book.end()) {
      throw j8::Error(fmt::format(
          "no cached network details for {}; they are learned while it is online (run `j8 devices` when it is "
          "awake), or pass --mac",
          target));
    }
    macs = client::peer_macs(record->second);
    if (macs.empty()) throw j8::Error(fmt::format("{} never reported a MAC address; pass --mac", target));
  }

  auto list_lan = [] { return daemon::core::lan_interfaces(); };
  std::vector<device_records::LanEntry> mine = co_await async::run_blocking(list_lan);
  std::vector<device_records::LanEntry> theirs;
  if (record != book.end()) theirs = record->second.lan;
  const bool shared = theirs.empty() || cli::shares_lan_subnet(mine, theirs);
  if (!mine.empty() && shared) {
    for (const auto& mac : macs) {
      auto send = [mac, mine] { return daemon::machine::send_wake_on_lan(mac, std::nullopt, mine); };
      daemon::machine::WakeAnswer a;
      try {
        a = co_await async::run_blocking(std::move(send));
      } catch (const ApiError& e) {
        throw j8::Error(e.display());
      }
      print_out(fmt::format("Sent the Wake-on-LAN packet for {} from this machine ({} interface(s)).\n", mac,
                            a.sent.size()));
    }
    co_return;
  }

  std::map<std::string, std::vector<cli::RememberedAddress>> machines;
  for (const auto& [name, peer] : book) machines[name] = remembered(peer.lan);
  std::vector<std::string> helpers;
  if (status) {
    auto rows = client::tailnet_devices(*status, false);
    for (const auto& name : cli::machines_sharing_subnet(machines, target)) {
      for (const auto& r : rows) {
        if (r.name == name && r.online) {
          helpers.push_back(name);
          break;
        }
      }
    }
  }
  if (helpers.empty()) {
    throw j8::Error(fmt::format(
        "no online machine of yours shares {}'s network, so nothing can send the packet. Wake it from a machine on "
        "its LAN, or use its power button",
        target));
  }
  std::optional<std::string> last_error;
  for (const auto& helper : helpers) {
    try {
      client::DaemonClient c = co_await client::for_device(helper);
      for (const auto& mac : macs) {
        bj::object body;
        body["mac"] = mac;
        auto answer = co_await c.send_json("POST", "/v1/wake", bj::value(std::move(body)), approval_limit());
        print_out(fmt::format("Asked {} to wake {}: sent on {} interface(s).\n", helper, mac, sent_count(answer)));
      }
      print_out(fmt::format("Give {} up to a minute to appear in `j8 devices`.\n", target));
      co_return;
    } catch (const std::exception& e) {
      last_error = e.what();
    }
  }
  throw j8::Error(last_error.value_or("could not reach any helper machine"));
}

}  // namespace j8::commands
