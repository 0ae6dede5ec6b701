// connect.json: this machine's settings for R8 Aririre and Z8 Idadar. The
// record says only what the file says; each reader applies its own default
// to a member that is not set. Read afresh by every reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace j8::device_records {

// How this machine reaches its devices: over the home network, the relay,
// or both. The connect layer and the account routes read it alike.
enum class ConnectMode { direct, cloud, both };
std::string_view mode_text(ConnectMode m);

inline constexpr std::uint16_t kDefaultHomePort = 7315;

struct ConnectConfig {
  std::optional<bool> enabled;
  std::optional<std::string> relay;
  std::optional<std::uint16_t> local_port;
  std::optional<std::string> mode;
  std::optional<std::uint16_t> home_port;
  std::optional<std::uint16_t> direct_port;
  std::optional<std::uint16_t> join_port;
  std::optional<bool> mdns;
  std::optional<std::uint64_t> roster_max_age_s;
  std::optional<std::vector<std::string>> direct_interfaces;

  // A missing file gives a record with nothing set. Throws j8::Error with
  // "cannot read connect.json: ..." or "connect.json is not valid: ...".
  static ConnectConfig load(const std::filesystem::path& data_dir);
};

}  // namespace j8::device_records
