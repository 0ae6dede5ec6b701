// LAN discovery over mDNS: this machine announces itself as "_j8._tcp.local."
// with a tag only the account's devices can recognise (HMAC of its X25519
// key and the hour), and recognises the announcements of the roster's
// devices. The loop runs on its own thread, "j8-direct-mdns", from start to
// the handle's destruction; the found records are read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/crypto/bytes.hpp"
#include "j8/daemon/connect/roster.hpp"

namespace j8::daemon::connect {

inline constexpr std::string_view kMdnsService = "_j8._tcp.local";

using MdnsTag = std::array<std::uint8_t, 16>;
// The first 16 bytes of HMAC-SHA256(key, "j8-mdns-v1" || hour as u64 BE).
MdnsTag device_mdns_tag(const crypto::Key32& key, std::uint64_t hour);

std::string ipv4_text(std::uint32_t addr);

struct FoundRecord {
  std::string device_id;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> addresses;  // at most 8
  std::chrono::steady_clock::time_point seen;
};

class LanDiscovery {
 public:
  struct Options {
    std::shared_ptr<AccountRoster> roster;
    std::optional<crypto::Key32> own_key;
    // Announce this machine at this port; none: only browse.
    std::optional<std::uint16_t> announce_port;
    std::vector<std::string> interfaces;
    // The data folder whose direct-addrs.json holds remembered addresses;
    // none: nothing is remembered.
    std::optional<std::filesystem::path> data_dir;
    // Seconds since the Unix epoch; the system clock when empty.
    std::function<std::uint64_t()> clock;
  };

  // Starts the loop's thread. The failure text when the mDNS socket cannot
  // be opened ("direct discovery: cannot browse: ...").
  static std::variant<std::unique_ptr<LanDiscovery>, std::string> start(Options options);
  ~LanDiscovery();

  // Browse again and announce again at once.
  void refresh();
  std::vector<std::pair<std::string, FoundRecord>> found() const;
  // The newest record of a device: what mDNS found, else the newest
  // remembered address.
  std::optional<FoundRecord> presence(const std::string& device_id) const;
  // Remembers an address at which the device answered (saved at once).
  void remember(const std::string& device_id, std::pair<std::uint32_t, std::uint16_t> addr);
  // Where to try a device: remembered addresses first, then mDNS findings.
  std::vector<std::pair<std::uint32_t, std::uint16_t>> candidate_addresses(const std::string& device_id) const;

  // The decision for one resolved announcement (exposed for tests): the
  // record to store, or nothing when it is not a device of the roster.
  static std::optional<FoundRecord> recognise(const AccountRoster& roster, const std::optional<crypto::Key32>& own_key,
                                              std::uint64_t hour, const std::vector<std::string>& txt,
                                              std::uint16_t port, const std::vector<std::uint32_t>& addresses);

 private:
  struct Loop;
  LanDiscovery() = default;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace j8::daemon::connect
