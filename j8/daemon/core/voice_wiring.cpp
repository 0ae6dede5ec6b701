#include "j8/daemon/core/voice_wiring.hpp"

#include <cstdlib>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/core/info.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/security/grants.hpp"
#include "j8/daemon/voice/service.hpp"
#include "j8/voice/speakers.hpp"
#include "platform/audio_output.hpp"

namespace j8::daemon::core {
namespace {

// The address of the interface whose subnet holds `caller`, for a caller on
// the home network.
std::optional<std::string> lan_address_for(Ipv4 caller) {
  for (const auto& e : lan_interface_list()) {
    auto ip = Ipv4::parse(e.ip);
    if (!ip || !e.prefix || *e.prefix == 0 || *e.prefix > 32) continue;
    std::uint32_t mask = *e.prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> *e.prefix);
    if ((ip->value & mask) == (caller.value & mask)) return e.ip;
  }
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> test_millis(const char* name) {
  const char* v = std::getenv(name);
  if (!v || *v < '1' || *v > '9') return std::nullopt;
  return std::chrono::milliseconds(std::strtoul(v, nullptr, 10));
}

boost::asio::awaitable<void> stop_sessions_on_kill(std::shared_ptr<approvals::KillSwitch> kill,
                                                   std::weak_ptr<voice_host::VoiceService> weak) {
  std::uint64_t seen = kill->changes();
  for (;;) {
    auto waiting = kill->changed(seen);
    seen = co_await std::move(waiting);
    auto s = weak.lock();
    if (!s) co_return;
    if (kill->engaged()) {
      log::warn("j8::daemon", "kill switch engaged: ending all voice sessions");
      s->stop_all();
    }
  }
}

// The one service of the state, made on first use: the routes are bound
// before the services start.
std::shared_ptr<voice_host::VoiceService> voice_service(const std::shared_ptr<state::DaemonState>& state) {
  if (state->voice) return state->voice;
  auto s = std::make_shared<voice_host::VoiceService>();
  s->host_address = [tailnet = state->tailnet_address](const voice_host::VoiceCaller& c) -> std::optional<std::string> {
    if (c.direct) {
      if (auto ip = Ipv4::parse(c.ip)) {
        if (auto lan = lan_address_for(*ip)) return lan;
      }
    }
    if (tailnet) return tailnet->text();
    // A client on this machine reaches the loopback address.
    if (c.ip.starts_with("127.")) return std::string("127.0.0.1");
    return std::nullopt;
  };
  if (auto resume = state->resume_grants) {
    s->remember_pair = [resume](const std::string& node, const std::string& key) { resume->remember(node, key); };
  }
  s->caller_of = [](const http::Request& req) -> std::optional<voice_host::VoiceCaller> {
    const auto* c = req.extensions.get<state::Caller>();
    if (!c) return std::nullopt;
    voice_host::VoiceCaller out;
    out.node = c->node;
    if (auto v4 = c->ip.v4_or_mapped()) out.ip = v4->text();
    out.direct = c->via == state::CallerVia::direct;
    return out;
  };
  // Tests shorten the hello and silence bounds.
  if (auto ms = test_millis("J8_TEST_VOICE_CONNECT_TIMEOUT_MS")) s->connect_timeout = *ms;
  if (auto ms = test_millis("J8_TEST_VOICE_IDLE_TIMEOUT_MS")) s->idle_timeout = *ms;
  state->voice = s;
  return s;
}

}  // namespace

void open_voice(const std::shared_ptr<state::DaemonState>& state) {
  state->speakers = std::make_shared<voice::Speakers>(platform::system_audio_output());
}

void start_voice(const std::shared_ptr<state::DaemonState>& state) {
  auto s = voice_service(state);
  if (auto kill = state->kill_switch) async::spawn(stop_sessions_on_kill(kill, s));
  log::info("j8::daemon::voice", "voice service: ready (audio through PulseAudio)");
}

void stop_voice(state::DaemonState& state) {
  // A speaker or a session still open goes with the daemon.
  if (state.voice) state.voice->stop_all();
  if (state.speakers) state.speakers->stop_all();
}

void bind_voice_routes(http::Router& router, const std::shared_ptr<state::DaemonState>& state) {
  // States built for the gates' tests alone have no audit log and no
  // voice.
  if (state->audit) voice_host::bind_voice_routes(router, voice_service(state));
}

}  // namespace j8::daemon::core
