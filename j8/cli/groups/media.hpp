// Records of `j8 clip-sync`, `j8 voice`, `j8 captures` and `j8 cp`. Defaults
// that help texts attribute to the environment (J8_STREAMS, J8_CHUNK_MB) are
// applied by the commands, so those fields stay absent when not given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace j8::cli {

// The self-test runs `clip-sync <DEVICE> --no-images --seconds 120
// --reconnect-timeout 0`; keep those names.
struct ClipSyncArgs {
  std::string device;
  bool no_images = false;
  bool push = false;
  bool pull = false;
  std::optional<std::uint64_t> seconds;  // absent: until Ctrl-C
  std::uint64_t reconnect_timeout = 900;
  bool operator==(const ClipSyncArgs&) const = default;
};

struct VoiceArgs {
  std::string device;
  std::string mode = "mic";  // mic, speaker or duplex
  std::string source = "default";
  std::string sink = "default";
  std::optional<std::uint64_t> seconds;
  std::uint32_t frame_ms = 20;  // the parser allows 10..=20; the command wants 10 or 20
  std::optional<std::int32_t> bitrate;
  bool no_fec = false;
  bool stats_json = false;
  std::uint64_t reconnect_timeout = 900;
  bool operator==(const VoiceArgs&) const = default;
};

struct CapturesArgs {
  bool take = false;
  std::optional<std::string> device;
  std::size_t limit = 20;
  bool operator==(const CapturesArgs&) const = default;
};

struct CpArgs {
  std::string src;
  std::string dst;
  std::optional<std::size_t> streams;
  std::optional<std::uint64_t> chunk_mb;
  bool no_progress = false;
  bool json = false;
  bool operator==(const CpArgs&) const = default;
};

}  // namespace j8::cli
