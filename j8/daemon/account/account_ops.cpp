#include "j8/daemon/account/account_ops.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/fs/private_path.hpp"
#include "base/fs/state_file.hpp"
#include "base/process/process.hpp"
#include "base/text/ascii.hpp"
#include "base/text/escape.hpp"
#include "base/text/unicode.hpp"
#include "base/device_records/connect_config.hpp"
#include "base/device_records/device.hpp"
#include "j8/daemon/connect/settings.hpp"
#include "remote/net/z8uze/account_jobs.hpp"
#include "remote/net/z8uze/client.hpp"
#include "remote/net/z8uze/codes.hpp"
#include "remote/net/z8uze/key_vault.hpp"

namespace j8::daemon::account {

namespace fs = std::filesystem;
namespace bj = boost::json;
using z8uze::account::read_account_state;

namespace {

// None when missing or unreadable (a FIFO in its place is never waited on).
std::optional<std::string> read_file(const fs::path& p) {
  try {
    return j8::fs::read_state_file(p, j8::fs::Links::follow);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string strip_trailing_slashes(std::string_view s) {
  s = text::trim_white_space(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool home_db_exists(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "home" / "home.db", ec);
}

const bj::value* member(const bj::value* v, std::string_view key) {
  const auto* o = v ? v->if_object() : nullptr;
  return o ? o->if_contains(key) : nullptr;
}

std::optional<std::string> text_member(const bj::value* v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

bj::value escaped_or_null(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return bj::value(text::escape_untrusted(*s));
}

bool is_home_network_ipv4(std::string_view a) {
  if (a.size() > 15) return false;
  unsigned parts[4];
  int n = 0;
  unsigned cur = 0;
  int digits = 0;
  for (char c : a) {
    if (c >= '0' && c <= '9') {
      cur = cur * 10 + static_cast<unsigned>(c - '0');
      if (++digits > 3 || cur > 255) return false;
    } else if (c == '.' && digits > 0 && n < 3) {
      parts[n++] = cur;
      cur = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (digits == 0 || n != 3) return false;
  parts[3] = cur;
  return parts[0] == 10 || parts[0] == 127 || (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) ||
         (parts[0] == 192 && parts[1] == 168);
}

using CountKey = std::pair<fs::path, std::string>;
std::mutex& counts_mu() {
  static std::mutex mu;
  return mu;
}
std::map<CountKey, std::uint32_t>& counts() {
  static std::map<CountKey, std::uint32_t> m;
  return m;
}

}  // namespace

std::string account_server_url(const fs::path& data_dir) {
  if (auto text = read_file(data_dir / "connect.json")) {
    boost::system::error_code ec;
    auto v = bj::parse(*text, ec);
    if (!ec) {
      auto s = text_member(&v, "account_server");
      if (s && !text::trim_white_space(*s).empty()) return *s;
    }
  }
  return connect::builtin_account_url();
}

std::uint16_t home_port_of(const fs::path& data_dir) {
  try {
    return device_records::ConnectConfig::load(data_dir).home_port.value_or(kDefaultHomePort);
  } catch (const std::exception&) {
    return kDefaultHomePort;
  }
}

ConnectMode connect_mode_of(const fs::path& data_dir) {
  try {
    auto cfg = device_records::ConnectConfig::load(data_dir);
    if (cfg.mode) {
      if (*cfg.mode == "cloud") return ConnectMode::cloud;
      if (*cfg.mode == "both") return ConnectMode::both;
      return ConnectMode::direct;  // "direct", or a value the file may not hold
    }
    auto st = read_account_state(data_dir);
    if (st && !is_home_service_url(data_dir, st->server)) return ConnectMode::cloud;
    return ConnectMode::direct;
  } catch (const std::exception&) {
    return ConnectMode::direct;
  }
}

bool is_home_service_url(const fs::path& data_dir, std::string_view url) {
  std::string home = "http://127.0.0.1:" + std::to_string(home_port_of(data_dir));
  return text::ascii_lowercase(strip_trailing_slashes(url)) == text::ascii_lowercase(strip_trailing_slashes(home));
}

std::string url_authority(std::string_view url) {
  auto p = url.find("://");
  std::string_view rest = p == std::string_view::npos ? url : url.substr(p + 3);
  auto end = rest.find_first_of("/?#");
  return std::string(rest.substr(0, end));
}

std::optional<std::string> check_code_server(std::string_view ours, std::string_view code_server,
                                             const std::optional<std::string>& also) {
  auto code = strip_trailing_slashes(code_server);
  if (code == strip_trailing_slashes(ours)) return std::nullopt;
  if (also && strip_trailing_slashes(*also) == code) return std::nullopt;
  return fmt::format(
      "this code is for the account server {}, but this computer only joins accounts on {} (the J8 account "
      "service). Refusing; nothing was changed. If someone sent you this line you do not trust, do not run it",
      url_authority(code_server), url_authority(ours));
}

std::string default_device_name() {
  std::string out;
  try {
    process::CaptureOptions o;
    o.timeout = std::chrono::seconds(10);
    out = process::run_capture({"hostname"}, o).out;
  } catch (const std::exception&) {
    out.clear();
  }
  std::string_view name = text::trim_white_space(out);
  name = text::trim_white_space(name.substr(0, name.find('.')));
  std::string result(name);
  return z8uze::valid_device_name(result) ? result : std::string("computer");
}

bool valid_device_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bj::object account_status_json(const fs::path& data_dir) {
  bj::object o;
  auto st = read_account_state(data_dir);
  if (!st) {
    o["signed_in"] = false;
    o["device_status"] = "signed_out";
    o["server"] = account_server_url(data_dir);
  } else if (auto id = z8uze::state_device_id(*st); !id) {
    o["signed_in"] = false;
    o["device_status"] = "signed_out";
    o["server"] = account_server_url(data_dir);
    o["detail"] = "the J8 account state is not readable";
  } else if (!st->session) {
    o["signed_in"] = false;
    o["device_status"] = "signed_out";
    o["server"] = st->server;
    o["device_id"] = *id;
    o["fingerprint"] = z8uze::fingerprint(*id);
  } else {
    o["signed_in"] = true;
    o["account_id"] = st->session->account_id;
    o["device_id"] = *id;
    o["device_name"] = st->name;
    o["fingerprint"] = z8uze::fingerprint(*id);
    o["server"] = st->server;
    o["device_status"] = st->root ? "approved" : "pending";
    o["secrets"] = st->vault ? st->vault->kind : std::string("file");
    std::string label = z8uze::key_storage_text(st->vault ? std::optional<std::string>(st->vault->kind) : std::nullopt);
    if (label.starts_with("file (")) {
      o["keys_warning"] = fmt::format(
          "account keys: {}: the device keys and the session token are in the state file (mode 0600), readable by "
          "every program of this user",
          label);
    }
    o["keys"] = label;
    if (!st->root && st->pairing) {
      o["join_check"] = z8uze::device_check_code_text(*id);
      try {
        auto loaded = z8uze::load_state(data_dir / z8uze::kStateFileName, z8uze::open_key_vault());
        auto client = z8uze::Client::from_state(std::move(loaded), nullptr);
        if (auto code = client->pairing_code()) {
          o["pairing_code"] = *code;
        } else {
          o["pairing_code"] = nullptr;
        }
      } catch (const z8uze::NetError& e) {
        if (e.kind() == z8uze::NetErrorKind::Unavailable) o["secrets_locked"] = e.message();
      } catch (const std::exception&) {
        // Left out: the codes above are what the other computer needs.
      }
    }
  }
  auto mode = connect_mode_of(data_dir);
  o["mode"] = mode_text(mode);
  if (mode == ConnectMode::cloud) return o;
  auto again = read_account_state(data_dir);
  if (!again || !again->session) {
    o["role"] = nullptr;
  } else if (home_db_exists(data_dir)) {
    o["role"] = "home";
  } else if (is_home_service_url(data_dir, again->server)) {
    o["role"] = "member";
  } else {
    o["role"] = nullptr;
  }
  o["can_init"] = !again && !home_db_exists(data_dir);
  return o;
}

bj::object pending_computer_entry(const device_records::Device& d,
                                  const std::optional<device_records::StoredInvite>& invite) {
  const bj::value* enroll = d.enroll ? &*d.enroll : nullptr;
  const bj::value* from = member(enroll, "requested_from");
  bj::object o;
  o["id"] = d.id;
  o["name"] = text::escape_untrusted(d.name);
  o["os"] = text::escape_untrusted(d.os);
  o["fingerprint"] = z8uze::fingerprint(d.id);
  o["created"] = d.created;
  o["source"] = escaped_or_null(text_member(enroll, "source"));
  o["invite_hint"] = escaped_or_null(text_member(enroll, "hint"));
  o["requested_from"] = from ? *from : bj::value(nullptr);
  o["lan_ip"] = escaped_or_null(text_member(from, "ip"));
  o["matches_invite"] = invite.has_value();
  o["confirm_required"] = invite.has_value();
  o["pairing_code_required"] = !invite.has_value();
  if (invite) {
    o["invite_id"] = invite->id;
  } else {
    o["invite_id"] = nullptr;
  }
  return o;
}

std::string describe_pending_computer(const device_records::Device& d) {
  const bj::value* enroll = d.enroll ? &*d.enroll : nullptr;
  const bj::value* from = member(enroll, "requested_from");
  std::string os = text::escape_untrusted(d.os);
  if (os.empty()) os = "unknown system";
  std::vector<std::string> parts;
  const bj::object* origin = from ? from->if_object() : nullptr;
  for (std::string_view key : {"city", "region", "country"}) {
    if (auto part = device_records::requested_from_part(origin, key)) parts.push_back(std::move(*part));
  }
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : ", ") + p;
  std::optional<std::string> address;
  if (auto ip = text_member(from, "ip")) {
    auto e = text::escape_untrusted(*ip);
    if (!e.empty()) address = std::move(e);
  }
  std::string place;
  if (address && !parts.empty()) {
    place = *address + " (" + joined + ")";
  } else if (address) {
    place = is_home_network_ipv4(*address) ? *address + " on your home network" : *address;
  } else {
    place = parts.empty() ? std::string("an unknown address") : joined;
  }
  return fmt::format("add the computer \"{}\" ({}) to your J8 account. It asked to join from {}. Fingerprint {}",
                     text::escape_untrusted(d.name), os, place, z8uze::fingerprint(d.id));
}

std::uint32_t wrong_code_count(const fs::path& data_dir, const std::string& device) {
  std::lock_guard lock(counts_mu());
  auto it = counts().find({data_dir, device});
  return it == counts().end() ? 0 : it->second;
}

std::uint32_t count_wrong_pending_code(const fs::path& data_dir, const std::string& device) {
  std::lock_guard lock(counts_mu());
  return ++counts()[{data_dir, device}];
}

void drop_wrong_code_count(const fs::path& data_dir, const std::string& device) {
  std::lock_guard lock(counts_mu());
  counts().erase({data_dir, device});
}

}  // namespace j8::daemon::account
