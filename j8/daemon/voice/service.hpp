// The daemon's voice sessions: the table of open sessions, the session
// task and the four voice routes. The daemon holds one service for its
// life; the wiring gives it the caller, the host address and the recent
// pairs of the approval gate.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/http/message.hpp"
#include "j8/voice/endpoint.hpp"
#include "platform/audio_output.hpp"

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}

namespace j8::daemon::voice_host {

struct VoiceCaller {
  static constexpr std::string_view extension_type_name = "j8::daemon::voice_host::VoiceCaller";
  std::string node;
  std::string ip;       // the caller's IPv4 address, when it has one
  bool direct = false;  // came over the home network (Z8 Idadar)
};

struct VoiceSessionEntry {
  std::uint32_t id = 0;
  std::string owner, mode, started_at;
  std::shared_ptr<j8::voice::SharedStats> stats;
  std::shared_ptr<j8::voice::StopSignal> stop;
};

inline constexpr std::size_t kMaxVoiceSessions = 4;

class VoiceService {
 public:
  // The address a caller's datagrams can reach, or nothing.
  std::function<std::optional<std::string>(const VoiceCaller&)> host_address;
  std::function<void(const std::string& node, const std::string& key)> remember_pair;
  std::function<std::optional<VoiceCaller>(const j8::http::Request&)> caller_of;
  platform::AudioOutputOpener outputs = platform::system_audio_output();
  // The connect time-out (30 s) and idle time-out (10 s) of host sessions.
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds idle_timeout{10000};

  std::optional<VoiceSessionEntry> find(std::string_view id_text);
  bool owned_by(std::string_view id_text, std::string_view node);
  bool replaceable(std::string_view id_text, std::string_view node, std::string_view mode);
  std::vector<VoiceSessionEntry> list();
  void stop_all();

  std::mutex mu;
  std::map<std::uint32_t, VoiceSessionEntry> sessions;
};

// Exactly 8 characters that read as a hexadecimal 32-bit number.
std::optional<std::uint32_t> parse_session_id(std::string_view text);
boost::json::object voice_session_status(const VoiceSessionEntry& s);

void bind_voice_routes(http::Router& router, std::shared_ptr<VoiceService> service);

}  // namespace j8::daemon::voice_host
