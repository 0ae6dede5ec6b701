/*
 * Turns LAN addresses and keys into JSON state files and back, checking what comes in. Both files
 * are read through read_private and the JSON records below, and text that fails to load or parse
 * counts as no data. RememberedAddrs keeps its map under mu_; remember() changes the map, then
 * rewrites the whole file through save(). save() locks save_mu_ and then mu_, so it must be called
 * with neither held.
 */
#include "j8/daemon/connect/discovery_files.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/connect/discovery.hpp"
#include "remote/shared/j8-connect/lan_addresses.hpp"
#include "j8/daemon/connect/log_target.hpp"

namespace j8::daemon::connect {
namespace files {
struct EntryFile {
  std::string addr;
  std::uint64_t seen = 0;
};
struct RememberedFile {
  std::optional<std::uint64_t> v;
  std::map<std::string, std::vector<EntryFile>> devices;
};
}  // namespace files
}  // namespace j8::daemon::connect

template <>
struct j8::json::Record<j8::daemon::connect::files::EntryFile> {
  using C = j8::daemon::connect::files::EntryFile;
  static constexpr std::string_view name = "RememberedEntry";
  static constexpr auto members = std::make_tuple(field("addr", &C::addr), field("seen", &C::seen));
};
template <>
struct j8::json::Record<j8::daemon::connect::files::RememberedFile> {
  using C = j8::daemon::connect::files::RememberedFile;
  static constexpr std::string_view name = "RememberedFile";
  static constexpr auto members =
      std::make_tuple(field("v", &C::v, skip_none), field("devices", &C::devices, defaulted));
};
template <>
struct j8::json::Record<j8::daemon::connect::Bootstrap> {
  using C = j8::daemon::connect::Bootstrap;
  static constexpr std::string_view name = "Bootstrap";
  static constexpr auto members =
      std::make_tuple(field("mac_ed", &C::mac_ed), field("mac_x", &C::mac_x), field("addrs", &C::addrs));
};

namespace j8::daemon::connect {

namespace {

constexpr std::size_t kMaxFileBytes = 1'048'576;
// Loading stops at this many devices, while remember() drops one to make room for a new one.
constexpr std::size_t kMaxDevices = 256;
constexpr std::size_t kPerDevice = 4;

// The file's text when it exists and only this account may change it.
std::optional<std::string> read_private(const std::filesystem::path& path) {
  if (auto why = fs::check_private_path_if_exists(path)) {
    log::warn(kLog, "direct discovery: ignoring {}: {}", path.filename().string(), *why);
    return std::nullopt;
  }
  try {
    return fs::read_state_file(path, fs::Links::refuse, kMaxFileBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<SocketV4> parse_socket_v4(std::string_view text) {
  // The last colon splits host from port, so "::1:80" gives the host "::1", which inet_pton
  // refuses for AF_INET.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
  auto port_text = text.substr(colon + 1);
  // Five digits make at most 99999, so the sum below cannot overflow before the 65535 check. Port
  // 0 passes here, and RememberedAddrs refuses it itself.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return SocketV4{ntohl(a.s_addr), static_cast<std::uint16_t>(port)};
}

std::string socket_v4_text(const SocketV4& a) { return fmt::format("{}:{}", ipv4_text(a.first), a.second); }

RememberedAddrs::RememberedAddrs(std::filesystem::path path) : path_(std::move(path)) {
  auto text = read_private(path_);
  if (!text) return;
  files::RememberedFile f;
  try {
    f = j8::json::from_json<files::RememberedFile>(*text);
  } catch (const std::exception&) {
    return;
  }
  for (auto& [id, list] : f.devices) {
    if (devices_.size() == kMaxDevices) break;
    std::vector<Entry> kept;
    for (const auto& e : list) {
      auto a = parse_socket_v4(e.addr);
      // Entries from the file face the same test as in remember(), so the file cannot bring in a
      // public address or port 0.
      if (a && a->second != 0 && j8::connect::is_private_ipv4(a->first)) kept.push_back({*a, e.seen});
    }
    // Newest first, because remember() reads front().seen as the device's latest time when it
    // evicts.
    std::stable_sort(kept.begin(), kept.end(), [](const Entry& x, const Entry& y) { return x.seen > y.seen; });
    std::vector<Entry> unique;
    for (const auto& e : kept) {
      if (!unique.empty() && unique.back().addr == e.addr) continue;
      unique.push_back(e);
      if (unique.size() == kPerDevice) break;
    }
    // A device without a usable address gets no entry, since remember() calls front() on the lists
    // in the map.
    if (!unique.empty()) devices_[id] = std::move(unique);
  }
}

std::vector<SocketV4> RememberedAddrs::addrs(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  std::vector<SocketV4> out;
  if (auto it = devices_.find(device_id); it != devices_.end()) {
    for (const auto& e : it->second) out.push_back(e.addr);
  }
  return out;
}

void RememberedAddrs::remember(const std::string& device_id, SocketV4 addr, std::uint64_t now_s) {
  if (addr.second == 0 || !j8::connect::is_private_ipv4(addr.first)) return;
  {
    std::lock_guard lock(mu_);
    // A known device needs no new room. Otherwise the device whose latest sighting is oldest goes:
    // with A seen at 500 and 100, and B at 400 and 399, B is dropped.
    if (!devices_.contains(device_id) && devices_.size() >= kMaxDevices) {
      auto oldest = std::min_element(devices_.begin(), devices_.end(), [](const auto& a, const auto& b) {
        return a.second.front().seen < b.second.front().seen;
      });
      devices_.erase(oldest);
    }
    auto& list = devices_[device_id];
    // Taking the address out first moves a known one to the front with its new time instead of
    // listing it twice.
    std::erase_if(list, [&](const Entry& e) { return e.addr == addr; });
    list.insert(list.begin(), Entry{addr, now_s});
    if (list.size() > kPerDevice) list.resize(kPerDevice);
  }
  // mu_ is released by now: save() locks it again, and std::mutex is not recursive.
  save();
}

// Changes memory alone; the file still lists the device until the next save().
bool RememberedAddrs::forget(const std::string& device_id) {
  std::lock_guard lock(mu_);
  return devices_.erase(device_id) > 0;
}

void RememberedAddrs::save() const {
  // Held over both the copy and the write, so that an older snapshot cannot overwrite a newer one.
  // mu_ covers just the copy, so addrs() does not wait for the disk.
  std::lock_guard saving(save_mu_);
  files::RememberedFile f;
  f.v = 1;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, list] : devices_) {
      for (const auto& e : list) f.devices[id].push_back({socket_v4_text(e.addr), e.seen});
    }
  }
  try {
    fs::write_state_file(path_, j8::json::to_json_pretty(f));
  } catch (const std::exception& e) {
    log::warn(kLog, "direct discovery: cannot save remembered addresses: {}", error_chain(e));
  }
}

std::optional<Bootstrap> read_direct_bootstrap(const std::filesystem::path& data_dir) {
  auto text = read_private(data_dir / "direct-bootstrap.json");
  if (!text) return std::nullopt;
  try {
    return j8::json::from_json<Bootstrap>(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_direct_bootstrap(const std::filesystem::path& data_dir, const Bootstrap& b) {
  fs::write_state_file(data_dir / "direct-bootstrap.json", j8::json::to_json_pretty(b));
}

std::vector<SocketV4> bootstrap_dial_addresses(const Bootstrap& b, std::uint16_t direct_port) {
  std::vector<SocketV4> out;
  for (const auto& text : b.addrs) {
    auto a = parse_socket_v4(text);
    if (!a) continue;
    SocketV4 at{a->first, direct_port};
    if (std::find(out.begin(), out.end(), at) == out.end()) out.push_back(at);
  }
  return out;
}

}  // namespace j8::daemon::connect
