/*
 * Decides from `connect.json` and the stored account state whether the connect layer may run, and
 * returns either a settings snapshot or one sentence of refusal. `open_connect_settings` makes the
 * decision: it loads the config, takes the mode from `connect_mode`, checks the account state and
 * the server addresses, and folds what it found into a comparison key. The address checks rest on
 * `url_host`, a strict parser that yields nothing for a URL it does not accept. Both files are
 * read afresh on each call, and nothing is cached here.
 */
#include "j8/daemon/connect/settings.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/device_records/client_state.hpp"
#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/fs/state_file.hpp"
#include "base/text/ascii.hpp"
#include "base/text/quote.hpp"
#include "remote/net/z8uze/client.hpp"
#include "remote/net/z8uze/connect_support.hpp"

namespace j8::daemon::connect {

namespace {

constexpr std::string_view kStateFile = "z8uze-state.json";

// Left to this build: the account service and the relay, production and staging.
constexpr std::string_view kAccountProduction = "https://account.j8.dev";
constexpr std::string_view kAccountStaging = "https://account.staging.j8.dev";
constexpr std::string_view kRelayProduction = "https://relay.j8.dev";
constexpr std::string_view kRelayStaging = "https://relay.staging.j8.dev";

bool staging() { return z8uze::net_env_is_staging(); }

// Any control character, C1 control or Unicode white space refuses the URL.
bool has_unsafe_char(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    // Covers the C0 controls and the plain space in one comparison, then DEL.
    if (c <= 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < url.size()) {
      auto d = static_cast<unsigned char>(url[i + 1]);
      if (d >= 0x80 && d <= 0xa0) return true;  // C1 controls and no-break space
    }
    // `substr` stops at the end of the text, so a sequence cut short compares unequal and nothing
    // is read past the end.
    if (c == 0xe1 && url.substr(i, 3) == "\xe1\x9a\x80") return true;  // ogham space
    if (c == 0xe2 && i + 2 < url.size()) {
      auto d = static_cast<unsigned char>(url[i + 1]);
      auto e = static_cast<unsigned char>(url[i + 2]);
      // In UTF-8 these are U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029,
      // and the narrow no-break space U+202F.
      if (d == 0x80 && ((e >= 0x80 && e <= 0x8a) || e == 0xa8 || e == 0xa9 || e == 0xaf)) return true;
      // U+205F, the medium mathematical space.
      if (d == 0x81 && e == 0x9f) return true;
    }
    if (c == 0xe3 && url.substr(i, 3) == "\xe3\x80\x80") return true;  // ideographic space
  }
  return false;
}

bool valid_ipv6(std::string_view text) {
  // `inet_pton` needs a terminated string, and `text` is a slice of a longer URL, hence the copy.
  in6_addr a{};
  std::string s(text);
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool valid_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Returns the state, or nothing with the reason in `failure`. Exceptions end here, so callers need
// only test the result.
std::optional<device_records::State> read_account_state(const std::filesystem::path& path, std::string& failure) {
  try {
    auto text = fs::read_state_file(path);
    if (!text) {
      failure = "the file does not exist";
      return std::nullopt;
    }
    return device_records::read_state(*text);
  } catch (const std::exception& e) {
    failure = error_chain(e);
    return std::nullopt;
  }
}

}  // namespace

std::string builtin_account_url() { return std::string(staging() ? kAccountStaging : kAccountProduction); }
std::string builtin_relay_url() { return std::string(staging() ? kRelayStaging : kRelayProduction); }

std::string local_home_url(const ConnectConfig& config) {
  return fmt::format("http://127.0.0.1:{}", config.home_port.value_or(kDefaultHomePort));
}

OrReason<ConnectMode> connect_mode(const std::filesystem::path& data_dir, const ConnectConfig& config) {
  if (config.mode) {
    // The value is compared trimmed and in lower case, so "Cloud" is accepted; the refusal below
    // quotes it as it was written.
    std::string m = text::ascii_lowercase(text::trim_ascii(*config.mode, text::kCSpace));
    if (m == "direct") return ConnectMode::direct;
    if (m == "cloud") return ConnectMode::cloud;
    if (m == "both") return ConnectMode::both;
    return fmt::format("connect.json: mode must be \"direct\", \"cloud\" or \"both\", not {}",
                       text::debug_quoted(*config.mode));
  }
  // With no mode configured, the account's server decides. A state that is missing or unreadable
  // gives direct, and `both` is never inferred.
  std::string failure;
  auto state = read_account_state(data_dir / kStateFile, failure);
  if (!state) return ConnectMode::direct;
  std::string_view server = state->server;
  while (server.ends_with('/')) server.remove_suffix(1);
  return server == local_home_url(config) ? ConnectMode::direct : ConnectMode::cloud;
}

OrReason<ConnectSettings> open_connect_settings(const std::filesystem::path& data_dir, bool kill_switch_engaged,
                                                const RefreshApproval& refresh_approval) {
  // At most a few rounds: each one follows a changed approval state.
  for (int round = 0;; ++round) {
    // Config and state are both read again in each round, so the snapshot never mixes values from
    // before and after an approval change.
    ConnectConfig config;
    try {
      config = ConnectConfig::load(data_dir);
    } catch (const std::exception& e) {
      return error_chain(e);
    }
    // The mode is judged before `enabled`, so an invalid mode is reported even when the layer is
    // turned off.
    auto mode_or = connect_mode(data_dir, config);
    if (auto* r = std::get_if<std::string>(&mode_or)) return *r;
    ConnectMode mode = std::get<ConnectMode>(mode_or);
    if (!config.enabled.value_or(true)) return "turned off (connect.json; `j8 connect enable` turns it on)";

    auto state_path = data_dir / kStateFile;
    std::error_code ec;
    // `symlink_status` does not follow links, so a dangling link counts as present and goes on to
    // the path check. The not-found test must come before `ec`, because a missing file can set
    // `ec` as well and would then be reported as a read error.
    auto kind = std::filesystem::symlink_status(state_path, ec).type();
    if (kind == std::filesystem::file_type::not_found) return "this device is not enrolled in an J8 account";
    if (ec) return fmt::format("cannot read the J8 account state: {}", ec.message());
    if (auto why = fs::check_private_path_if_exists(state_path)) {
      return fmt::format("the J8 account state file is not trusted ({})", *why);
    }
    std::string failure;
    auto state = read_account_state(state_path, failure);
    if (!state) return fmt::format("the J8 account state is not readable: {}", failure);
    if (!state->session) return "this device is not signed in to an J8 account";
    // The pinned root takes precedence; the session's root is used only when none is pinned.
    std::optional<std::string> root = state->root;
    if (!root) root = state->session->root;
    if (!root) {
      // Rounds 0, 1 and 2 may ask for a refresh and start over when something changed. Round 3 no
      // longer asks, so the files are read at most four times.
      if (refresh_approval && round < 3 && refresh_approval()) continue;
      return "this device is waiting for approval in its J8 account";
    }

    ConnectSettings s;
    s.mode = mode;
    constexpr std::string_view kNotOurs =
        "the configured relay or account server is not one of the J8 servers for this environment (production, or "
        "staging with J8_NET_ENV=staging)";
    if (mode == ConnectMode::direct) {
      // Direct mode needs an account server on this machine. `relay_url` stays empty on this path.
      if (!is_loopback_server_url(state->server)) {
        return "connect.json says \"direct\" (home network only), but this computer's J8 account is a cloud account; "
               "set up Z8 Idadar (`j8 direct init` or join with an j8j3 code) or set \"mode\": \"cloud\"";
      }
    } else {
      s.relay_url = config.relay.value_or(builtin_relay_url());
      if (!is_service_url(s.relay_url)) return std::string(kNotOurs);
    }
    // Applies to every mode. A loopback server that passed the direct check can still fail here on
    // its scheme.
    if (!is_service_url(state->server)) return std::string(kNotOurs);
    // Tested last, so a setup problem is reported in preference to the kill switch.
    if (kill_switch_engaged) return std::string(kKillSwitchReason);

    s.local_port = config.local_port.value_or(kDefaultLocalPort);
    // Left empty in cloud mode, so that changing a home-network option there does not alter the
    // key. With none of the three set, the part reads `0|true|0`.
    std::string direct_part;
    if (mode != ConnectMode::cloud) {
      direct_part = fmt::format("{}|{}|{}", config.direct_port.value_or(0), config.mdns.value_or(true) ? "true" : "false",
                                config.roster_max_age_s.value_or(0));
    }
    // Only a digest prefix enters the key: a new device secret changes the key without the secret
    // appearing in it.
    auto secret_digest = crypto::sha256(crypto::as_bytes(state->ed_secret));
    s.settings_key = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", s.relay_url, state->server, state->session->account_id,
                                 digest_prefix_hex(secret_digest), *root, s.local_port, mode_text(mode), direct_part);
    return s;
  }
}

std::optional<std::string> url_host(std::string_view url) {
  if (has_unsafe_char(url)) return std::nullopt;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  // The backslash ends the authority as well, since some URL parsers treat it like a slash and
  // would otherwise see a different host.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?\\#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (!valid_ipv6(host)) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !valid_port(after.substr(1)))) return std::nullopt;
  } else {
    // Splits at the first colon. An IPv6 address without brackets leaves another colon in the port
    // part and is refused there.
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos && !valid_port(authority.substr(colon + 1))) return std::nullopt;
    if (host.empty()) return std::nullopt;
  }
  return text::ascii_lowercase(host);
}

bool is_loopback_server_url(std::string_view url) {
  auto host = url_host(url);
  return host && (*host == "::1" || *host == "localhost" || *host == "127.0.0.1");
}

bool is_service_url(std::string_view url) {
  auto host = url_host(url);
  if (!host) return false;
  std::string_view scheme = url.substr(0, url.find("://"));
  if (*host == "localhost" || *host == "127.0.0.1" || *host == "::1") {
    return scheme == "ws" || scheme == "wss" || scheme == "http" || scheme == "https";
  }
  if (scheme != "wss" && scheme != "https") return false;
  // Only hosts are compared; port and path play no part. The production hosts are refused in
  // staging, and the other way round.
  return host == url_host(builtin_relay_url()) || host == url_host(builtin_account_url());
}

std::string relay_websocket_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.starts_with("https://")) return "wss://" + std::string(base.substr(8));
  if (base.starts_with("http://")) return "ws://" + std::string(base.substr(7));
  return std::string(base);
}

std::string digest_prefix_hex(const crypto::Digest32& digest) {
  // Eight bytes give sixteen hex digits.
  return crypto::hex_encode(crypto::ByteView(digest.data(), 8));
}

void set_connect_enabled(const std::filesystem::path& data_dir, bool enabled) {
  // Only `enabled` changes: the other members, ours or another version's
  // (account_server, account_rp_id), stay as they were.
  auto failure = z8uze::update_connect_json(data_dir, [enabled](boost::json::object& o) { o["enabled"] = enabled; });
  if (failure) throw j8::Error(*failure);
}

}  // namespace j8::daemon::connect
