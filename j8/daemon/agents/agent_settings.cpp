#include "j8/daemon/agents/agent_settings.hpp"

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace j8::daemon::agents {

namespace bj = boost::json;

namespace {

constexpr std::string_view kMember = "agent_cli_telemetry";

bj::value view_of(bool on) {
  bj::object o;
  o[kMember] = on ? "on" : "off";
  return o;
}

}  // namespace

std::shared_ptr<AgentSettings> AgentSettings::load(const std::filesystem::path& data_dir) {
  std::shared_ptr<AgentSettings> s(new AgentSettings(data_dir / kAgentSettingsFileName));
  try {
    if (auto text = fs::read_state_file(s->file_)) {
      auto v = json::from_json<bj::value>(*text);
      const auto* o = v.if_object();
      const auto* m = o ? o->if_contains(kMember) : nullptr;
      s->telemetry_ = m && m->is_string() && m->as_string() == "on";
    }
  } catch (const std::exception&) {
    // Off, as the file says nothing usable.
  }
  return s;
}

bool AgentSettings::cli_telemetry() const {
  std::lock_guard lock(mu_);
  return telemetry_;
}

bj::value AgentSettings::view() const { return view_of(cli_telemetry()); }

bj::value AgentSettings::put(const bj::value& body) {
  const auto* o = body.if_object();
  if (!o) throw ApiError::bad_request("the body must be a JSON object");
  std::lock_guard lock(mu_);
  bool value = telemetry_;
  for (const auto& [name, v] : *o) {
    if (name != kMember) throw ApiError::bad_request(fmt::format("unknown setting {}", std::string_view(name)));
    if (!v.is_string() || (v.as_string() != "on" && v.as_string() != "off")) {
      throw ApiError::bad_request("agent_cli_telemetry must be \"off\" or \"on\"");
    }
    value = v.as_string() == "on";
  }
  bj::value answer = view_of(value);
  try {
    fs::write_state_file(file_, json::write_pretty(answer) + "\n");
  } catch (const std::exception& e) {
    throw ApiError::unavailable("could not save the agent settings: " + error_chain(e));
  }
  telemetry_ = value;
  return answer;
}

}  // namespace j8::daemon::agents
