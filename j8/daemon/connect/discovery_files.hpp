// The two small files of Z8 Idadar's LAN side: direct-addrs.json, the
// addresses at which devices answered (newest first, at most 4 each), and
// direct-bootstrap.json, the owner computer's keys and addresses. Both are
// read only when the private-file check passes: a file another account may
// write could point this computer at a host of its choosing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace j8::daemon::connect {

using SocketV4 = std::pair<std::uint32_t, std::uint16_t>;
std::optional<SocketV4> parse_socket_v4(std::string_view text);
std::string socket_v4_text(const SocketV4& a);

// direct-addrs.json of the data folder.
inline std::filesystem::path remembered_addrs_path(const std::filesystem::path& data_dir) {
  return data_dir / "direct-addrs.json";
}

class RememberedAddrs {
 public:
  // Loads the file: missing, too large, invalid or not private gives an
  // empty map (the last with a warning).
  explicit RememberedAddrs(std::filesystem::path path);

  std::vector<SocketV4> addrs(const std::string& device_id) const;
  // Remembers and saves; a public address or port 0 is ignored.
  void remember(const std::string& device_id, SocketV4 addr, std::uint64_t now_s);
  bool forget(const std::string& device_id);
  void save() const;

 private:
  struct Entry {
    SocketV4 addr;
    std::uint64_t seen = 0;
  };
  std::filesystem::path path_;
  mutable std::mutex mu_;
  mutable std::mutex save_mu_;
  std::map<std::string, std::vector<Entry>> devices_;
};

struct Bootstrap {
  std::string mac_ed;
  std::string mac_x;
  std::vector<std::string> addrs;
  bool operator==(const Bootstrap&) const = default;
};

// Where to dial the owner's computer from its bootstrap: the addresses the
// join code carried (its join listeners) at `direct_port`, on which the
// same interfaces take Z8 Idadar sessions. The join port is never dialled
// for a session: the join listener would count it as a failed join.
std::vector<SocketV4> bootstrap_dial_addresses(const Bootstrap& b, std::uint16_t direct_port);

// direct-bootstrap.json of the data folder, or nothing (missing, invalid,
// or failing the private-file check, the last with a warning).
std::optional<Bootstrap> read_direct_bootstrap(const std::filesystem::path& data_dir);
// Writes the file atomically, private to this account. Throws j8::Error.
void write_direct_bootstrap(const std::filesystem::path& data_dir, const Bootstrap& b);

}  // namespace j8::daemon::connect
