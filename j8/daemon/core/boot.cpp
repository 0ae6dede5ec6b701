#include "j8/daemon/core/boot.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/fs/data_dir.hpp"
#include "base/fs/state_file.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "platform/tailscale.hpp"

namespace j8::daemon::core {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

namespace {

constexpr std::chrono::seconds kRetryDelays[] = {std::chrono::seconds(2), std::chrono::seconds(4),
                                                  std::chrono::seconds(8), std::chrono::seconds(16)};
constexpr std::string_view kBoot = "j8::daemon::boot";

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string host_name() {
  if (auto v = env_text("COMPUTERNAME")) return *v;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

struct TailnetProbe {
  Ipv4 address;
  platform::NodeOwner owner;
  std::string node_name;
  device_records::Whois whois;
};

boost::asio::awaitable<TailnetProbe> probe_tailnet() {
  TailnetProbe p;
  try {
    auto address = Ipv4::parse(co_await platform::tailscale_ipv4());
    if (!address) throw platform::TailscaleError::no_tailnet_address();
    p.address = *address;
  } catch (...) {
    std::throw_with_nested(j8::Error("cannot determine this machine's tailnet IPv4"));
  }
  device_records::Whois w;
  try {
    std::string address = p.address.text();
    w = co_await platform::tailscale_whois(address);
  } catch (...) {
    std::throw_with_nested(j8::Error("cannot look up this node's owner"));
  }
  p.owner = platform::whois_node_owner(w);
  device_records::Status st;
  try {
    st = co_await platform::tailscale_status();
  } catch (...) {
    std::throw_with_nested(j8::Error("reading tailscale status"));
  }
  std::string name = st.Self ? st.Self->short_name() : std::string();
  if (name.empty()) name = w.node_name();
  p.node_name = std::move(name);
  p.whois = std::move(w);
  co_return p;
}

BootOutcome connect_only_outcome(std::string reason, bool restart) {
  LocalIdentity id = local_identity_label();
  BootOutcome o;
  o.owner_login = id.login;
  o.owner_id = 0;
  o.node_name = id.node_name;
  o.connect_only = true;
  o.restart_when_tailscale_up = restart;
  log::warn(kBoot,
            "starting Connect-only: {}. Listening on 127.0.0.1 only; this machine is reached through R8 Aririre.{}",
            reason, restart ? " If Tailscale comes up later, j8d restarts into tailnet mode." : "");
  o.reason = std::move(reason);
  return o;
}

}  // namespace

std::uint16_t parse_daemon_port(const char* value) {
  if (!value) return kDefaultDaemonPort;
  std::string_view v(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultDaemonPort;
  // Any number of digits: leading zeros are part of a decimal number.
  unsigned n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultDaemonPort;
    n = n * 10 + unsigned(c - '0');
    if (n > 65535) return kDefaultDaemonPort;
  }
  if (n == 0 || n > 65535) return kDefaultDaemonPort;
  return static_cast<std::uint16_t>(n);
}

std::uint16_t daemon_port() { return parse_daemon_port(std::getenv("J8_DAEMON_PORT")); }

std::optional<std::string> connect_only_reason(bool flag, const std::optional<std::string>& env_value, bool setting) {
  if (flag) return std::string("started with --connect-only");
  if (env_value) {
    std::string v(text::trim_white_space(*env_value));
    for (auto& c : v) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    if (v == "1" || v == "on" || v == "yes" || v == "true") return std::string("J8_CONNECT_ONLY is set");
  }
  if (setting) return std::string("\"connect_only\" is set in config.json");
  return std::nullopt;
}

bool config_connect_only() {
  std::optional<std::string> text;
  try {
    // A FIFO or device in its place is refused, never waited on.
    text = fs::read_state_file(fs::data_dir() / "config.json", fs::Links::follow);
  } catch (const std::exception& e) {
    log::warn(kBoot, "{}; \"connect_only\" in config.json is taken as not set", error_chain(e));
    return false;
  }
  if (!text) return false;
  try {
    auto v = boost::json::parse(*text);
    const auto* obj = v.if_object();
    if (!obj) return false;
    const auto* m = obj->if_contains("connect_only");
    return m && m->is_bool() && m->as_bool();
  } catch (...) {
    return false;
  }
}

bool connect_only_configured() {
  return connect_only_reason(false, env_text("J8_CONNECT_ONLY"), config_connect_only()).has_value();
}

LocalIdentity local_identity_label() {
  std::string user;
  for (const char* name : {"USER", "USERNAME", "LOGNAME"}) {
    auto v = env_text(name);
    if (v && !text::trim_white_space(*v).empty()) {
      user = *v;
      break;
    }
  }
  if (user.empty()) user = "owner";
  std::u32string kept;
  for (char32_t c : text::decode_utf8(text::trim_white_space(user))) {
    if (is_control(c)) continue;
    if (kept.size() == 64) break;
    kept.push_back(c);
  }
  LocalIdentity id;
  id.login = "local:" + text::encode_utf8(kept);

  std::string raw_host = host_name();
  std::string_view host = text::trim_white_space(raw_host);
  host = host.substr(0, host.find('.'));
  std::string node;
  for (char32_t c : text::decode_utf8(host)) {
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    node.push_back(keep ? char(c) : '-');
  }
  auto first = node.find_first_not_of('-');
  node = first == std::string::npos ? std::string() : node.substr(first, node.find_last_not_of('-') - first + 1);
  id.node_name = node.empty() ? "this-machine" : node;
  return id;
}

std::vector<std::string> allowed_local_hosts(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return {"127.0.0.1", "localhost", "::1", lower};
}

boost::asio::awaitable<BootOutcome> decide_network_mode(bool connect_only) {
  auto env = env_text("J8_CONNECT_ONLY");
  bool setting = config_connect_only();
  auto reason = connect_only_reason(connect_only, env, setting);
  bool installed = platform::tailscale_installed();
  if (reason) co_return connect_only_outcome(*reason, false);
  if (!installed) co_return connect_only_outcome("Tailscale is not installed", true);
  for (std::size_t attempt = 0;; ++attempt) {
    std::string failure;
    try {
      TailnetProbe p = co_await probe_tailnet();
      BootOutcome o;
      o.owner_login = p.owner.login;
      o.owner_id = p.owner.id;
      o.node_name = p.node_name;
      o.tailnet_address = p.address;
      o.self_whois = std::move(p.whois);
      co_return o;
    } catch (const std::exception& e) {
      failure = error_chain(e);
    }
    if (attempt == std::size(kRetryDelays)) {
      co_return connect_only_outcome(fmt::format("Tailscale is not up ({})", failure), true);
    }
    log::warn(kBoot, "waiting for Tailscale (attempt {}): {}", attempt + 1, failure);
    co_await async::sleep_for(kRetryDelays[attempt]);
  }
}

}  // namespace j8::daemon::core
