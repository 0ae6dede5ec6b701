// The machine-wide switch of the agents the daemon starts: may their own
// telemetry go out (`agent_cli_telemetry`, "on" or "off", off unless
// agent-settings.json says "on"). Thread-safe: one mutex, held across a
// change's checks and file write so that the file matches the last change.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/json/value.hpp>

namespace j8::daemon::agents {

inline constexpr std::string_view kAgentSettingsFileName = "agent-settings.json";

class AgentSettings {
 public:
  // Never fails: a missing, unreadable or malformed file reads as off.
  static std::shared_ptr<AgentSettings> load(const std::filesystem::path& data_dir);

  bool cli_telemetry() const;
  // {"agent_cli_telemetry": "on"|"off"}
  boost::json::value view() const;
  // Checks the body, writes the file, then takes the value; the new view,
  // or an ApiError (nothing changed).
  boost::json::value put(const boost::json::value& body);

 private:
  explicit AgentSettings(std::filesystem::path file) : file_(std::move(file)) {}
  std::filesystem::path file_;
  mutable std::mutex mu_;
  bool telemetry_ = false;
};

}  // namespace j8::daemon::agents
