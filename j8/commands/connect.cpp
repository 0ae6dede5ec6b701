#include <chrono>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/fs/data_dir.hpp"
#include "base/json/writer.hpp"
#include "base/text/escape.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/client/routing.hpp"
#include "j8/commands/connect_commands.hpp"
#include "j8/commands/security_commands.hpp"
#include "j8/daemon/connect/settings.hpp"

namespace j8::commands {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

std::string text_or_dash(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "-";
}

std::uint64_t count_or_zero(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v && v->is_uint64()) return v->as_uint64();
  if (v && v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return 0;
}

std::string first8(std::string s) {
  // Cut at a character boundary: the escaped text is ASCII.
  if (s.size() > 8) s.resize(8);
  return s;
}

std::string pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace

std::string connect_status_text(const json::value& answer, const std::string& target) {
  static const json::object kEmpty;
  const auto& o = answer.is_object() ? answer.as_object() : kEmpty;
  std::string state = text_or_dash(o, "state");
  std::string out = fmt::format("R8 Aririre on {}: {}", target, state);
  if (const auto* d = o.if_contains("detail"); d && d->is_string()) {
    out += fmt::format(" ({})", text::escape_untrusted(d->as_string()));
  }
  out += "\n";
  if (state == "up") {
    auto escaped = [&](std::string_view key) {
      const auto* v = o.if_contains(key);
      return v && v->is_string() ? first8(text::escape_untrusted(v->as_string())) : std::string("-");
    };
    out += fmt::format("  account {}  device {}  relay {}  sessions {}  trusted devices {}\n", escaped("account"),
                       escaped("device_id"), text_or_dash(o, "relay"), count_or_zero(o, "sessions"),
                       count_or_zero(o, "trusted_devices"));
    // The home-network road has sessions of its own, which the relay's
    // count above leaves out.
    if (const auto* d = o.if_contains("direct"); d && d->is_object()) {
      const auto& direct = d->as_object();
      std::string listening;
      if (const auto* l = direct.if_contains("listening"); l && l->is_array()) {
        for (const auto& a : l->as_array()) {
          if (!a.is_string()) continue;
          if (!listening.empty()) listening += ", ";
          listening += text::escape_untrusted(a.as_string());
        }
      }
      out += fmt::format("  home network {}  sessions {}  listening {}\n",
                         text::escape_untrusted(text_or_dash(direct, "state")), count_or_zero(direct, "sessions"),
                         listening.empty() ? "-" : listening);
    }
    if (const auto* e = o.if_contains("local_endpoint"); e && e->is_string()) {
      out += fmt::format("  the J8 app on this machine dials other devices through {}\n", std::string(e->as_string()));
    }
  }
  return out;
}

std::string connect_devices_text(const json::value& devices) {
  std::string out;
  const auto* list = devices.is_object() ? devices.as_object().if_contains("devices") : nullptr;
  if (!list || !list->is_array()) return out;
  for (const auto& d : list->as_array()) {
    static const json::object kEmpty;
    const auto& o = d.is_object() ? d.as_object() : kEmpty;
    auto field = [&](std::string_view key) {
      const auto* v = o.if_contains(key);
      return v && v->is_string() ? text::escape_untrusted(v->as_string()) : std::string("-");
    };
    out += fmt::format("{} {} {}   policy key {}\n", pad(field("name"), 24), pad(field("os"), 10), field("id"),
                       field("policy_key"));
  }
  return out;
}

boost::asio::awaitable<void> connect_command(j8::cli::ConnectArgs args) {
  using namespace j8::cli::connect;
  j8::cli::ConnectCommand cmd = args.command.value_or(Status{});
  if (std::holds_alternative<Enable>(cmd) || std::holds_alternative<Disable>(cmd)) {
    bool on = std::holds_alternative<Enable>(cmd);
    auto data = j8::fs::ensure_data_dir();
    daemon::connect::set_connect_enabled(data, on);
    print_out(on ? "R8 Aririre is on for this machine when it is enrolled in an J8 account. The daemon notices within "
                   "a few seconds; `j8 connect` shows the state.\n"
                 : "R8 Aririre is off. The daemon closes its relay socket within a few seconds; `j8 connect enable` "
                   "turns it back on.\n");
    co_return;
  }
  if (std::holds_alternative<Devices>(cmd)) {
    // Always this machine's dial endpoint, whatever --device says.
    auto answer = co_await client::get_loopback_json(std::string("/v1/connect/devices"), client::dial_port());
    if (!answer) throw j8::Error("R8 Aririre is not running on this machine (see `j8 connect`)");
    const auto* o = answer->if_object();
    json::object out;
    const auto* self = o ? o->if_contains("self") : nullptr;
    out["self"] = self && self->is_object() ? *self : json::value(nullptr);
    const auto* list = o ? o->if_contains("devices") : nullptr;
    out["devices"] = list && list->is_array() ? *list : json::value(json::array{});
    print_out(args.json ? j8::json::write_pretty(out) + "\n" : connect_devices_text(out));
    co_return;
  }
  auto c = co_await client::DaemonClient::connect(args.device);
  auto answer = co_await c.get_json(std::string("/v1/connect"), {}, 15s);
  print_out(args.json ? j8::json::write_pretty(answer) + "\n" : connect_status_text(answer, c.name));
}

}  // namespace j8::commands
