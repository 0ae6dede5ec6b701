/*
 * Runs `tailscale status --json` and turns its output into the device list for the page.
 * tailscale_status_command finds the program and limits its run; tailscale_status_answer does the
 * rest from plain text, without a process. This computer comes first, then the untagged peers of
 * the same user, sorted by lower-case name. Failures leave as CommandError with a code and a
 * sentence.
 */
#include "app/bridge/tailscale.hpp"

#include <algorithm>

#include <boost/json/object.hpp>
#include <fmt/core.h>

#include "app/core/command.hpp"
#include "base/device_records/tailnet_status.hpp"
#include "base/process/process.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "platform/tailscale.hpp"

namespace j8::app::bridge {

namespace asio = boost::asio;
namespace json = boost::json;
using device_records::PeerStatus;

namespace {

constexpr auto kTailscaleStatusLimit = std::chrono::seconds(8);

// Folds names into three families: "iOS" gives "macos", while "freebsd" or an empty name gives
// "linux".
std::string os_family(std::string_view os) {
  std::string l = text::unicode_lower(os);
  if (l == "macos" || l == "darwin" || l == "ios") return "macos";
  if (l == "windows") return "windows";
  return "linux";
}

// `lower` is the sort key, worked out once for each row and not at each comparison.
struct Row {
  std::string name;
  std::string lower;
  json::object value;
};

Row row_of(const PeerStatus& n) {
  Row r;
  r.name = n.short_name();
  r.lower = text::unicode_lower(r.name);
  auto ip = n.ipv4();
  r.value = json::object{{"name", r.name},
                         {"host_name", n.HostName},
                         {"ip", ip ? json::value(*ip) : json::value(nullptr)},
                         {"os", os_family(n.OS)}};
  return r;
}

}  // namespace

json::value tailscale_status_answer(std::string_view binary, std::string_view status_json, std::string_view stderr_text) {
  device_records::Status s;
  try {
    s = platform::parse_status(status_json);
  } catch (const std::exception&) {
    throw CommandError("tailscale_error", std::string(text::trim_white_space(text::to_valid_utf8(stderr_text))));
  }
  json::array devices;
  // 0 means that the owner is unknown, and the user filter below is then off.
  std::int64_t owner = 0;
  if (s.Self) {
    owner = s.Self->UserID;
    Row self = row_of(*s.Self);
    self.value["online"] = true;
    self.value["connection"] = "local";
    self.value["is_self"] = true;
    self.value["last_seen"] = nullptr;
    devices.push_back(std::move(self.value));
  }
  std::vector<Row> peers;
  for (const auto& [key, p] : s.Peer) {  // ascending byte order of the keys
    // A tagged machine belongs to its tags and not to a person, so it is left out.
    if (!p.Tags.empty()) continue;
    if (owner != 0 && p.UserID != owner) continue;
    Row r = row_of(p);
    r.value["online"] = p.Online;
    r.value["connection"] = std::string(platform::connection_name(platform::peer_connection(p)));
    r.value["is_self"] = false;
    // Go writes an unset time as year 0001, which becomes null here.
    bool seen = !p.LastSeen.empty() && !p.LastSeen.starts_with("0001");
    r.value["last_seen"] = seen ? json::value(p.LastSeen) : json::value(nullptr);
    peers.push_back(std::move(r));
  }
  // Stable, so names that differ only in case keep the key order of s.Peer.
  std::stable_sort(peers.begin(), peers.end(), [](const Row& a, const Row& b) { return a.lower < b.lower; });
  for (auto& r : peers) devices.push_back(std::move(r.value));
  // An empty state passes, so a status that does not name one is still listed.
  if (!s.BackendState.empty() && s.BackendState != "Running")
    throw CommandError("tailscale_stopped", fmt::format("Tailscale is {}. Open Tailscale and sign in.", s.BackendState));
  return json::object{{"backend_state", s.BackendState}, {"binary", std::string(binary)}, {"devices", std::move(devices)}};
}

asio::awaitable<json::value> tailscale_status_command() {
  auto exe = platform::tailscale_exe();
  if (!exe)
    throw CommandError("tailscale_missing",
                       "Tailscale is not installed. Install it from https://tailscale.com/download and sign in.");
  process::CaptureOptions o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTailscaleStatusLimit);
  process::CaptureResult r;
  try {
    auto running = process::async_run_capture({exe->string(), "status", "--json"}, o);
    r = co_await std::move(running);
  } catch (const std::exception& e) {
    throw CommandError("tailscale_error", fmt::format("could not run {}: {}", exe->string(), e.what()));
  }
  if (r.timed_out) throw CommandError("tailscale_timeout", "`tailscale status` did not answer in time.");
  // The exit code is not looked at: output that parses is used even after a failing exit, and
  // output that does not parse turns the standard error text into the error.
  co_return tailscale_status_answer(exe->string(), r.out, r.err);
}

}  // namespace j8::app::bridge
