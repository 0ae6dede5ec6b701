#include "j8/daemon/voice/service.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/records/change_notes.hpp"
#include "base/text/quote.hpp"
#include "j8/daemon/http/bodies.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"

namespace j8::daemon::voice_host {
namespace {

namespace asio = boost::asio;
namespace jv = j8::voice;
using http::adapt;
using http::State;
using http::StatePtr;

constexpr std::string_view kLog = "j8::daemon::voice";

std::string id_text(std::uint32_t id) { return fmt::format("{:08x}", id); }

j8::http::Response noted(boost::json::value body, std::string note) {
  auto r = j8::http::Response::json(200, std::move(body));
  r.extensions.insert(j8::http::AuditNote{std::move(note)});
  return r;
}

boost::json::object hint_object(const std::vector<std::pair<std::string, std::string>>& members) {
  boost::json::object o;
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

ApiError no_session(std::string_view id) { return ApiError::not_found("no voice session " + text::debug_quoted(id)); }

// Runs the endpoint, then forgets the session and logs how it ended.
asio::awaitable<void> voice_session_task(std::shared_ptr<VoiceService> s, VoiceSessionEntry entry,
                                         jv::EndpointConfig cfg) {
  const auto started = std::chrono::steady_clock::now();
  auto running = jv::run_voice_endpoint(std::move(cfg));
  jv::EndReason reason = co_await std::move(running);
  {
    std::lock_guard lock(s->mu);
    auto it = s->sessions.find(entry.id);
    if (it != s->sessions.end() && it->second.stop == entry.stop) s->sessions.erase(it);
  }
  if (reason == jv::EndReason::silence && s->remember_pair) {
    s->remember_pair(entry.owner, "voice_session_create:" + entry.mode);
  }
  auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(std::chrono::steady_clock::now() - started);
  log::info(kLog, "voice session {} ended after {:.0f}s: {}", id_text(entry.id), secs.count(), jv::end_reason_text(reason));
}

asio::awaitable<j8::http::Response> create_session(std::shared_ptr<VoiceService> s, VoiceCaller caller,
                                                   http::VoiceCreateBody body) {
  const std::string mode = body.mode;
  if (mode != "mic" && mode != "speaker" && mode != "duplex") {
    throw ApiError::bad_request("mode must be mic, speaker or duplex, not " + text::debug_quoted(mode));
  }
  auto host = s->host_address ? s->host_address(caller) : std::nullopt;
  if (!host) {
    throw ApiError::unavailable(
        "Voice needs a direct connection (same network or R8 Eru direct): this machine is reachable through R8 "
        "Aririre only, which carries control traffic");
  }
  const std::uint32_t frame_ms = body.frame_ms.value_or(20);
  if (frame_ms != 10 && frame_ms != 20) throw ApiError::bad_request("frame_ms must be 10 or 20");
  if (body.bitrate && (*body.bitrate < 16000 || *body.bitrate > 128000)) {
    throw ApiError::bad_request("bitrate must be 16000..128000");
  }
  if (body.replaces) {
    std::lock_guard lock(s->mu);
    if (auto id = parse_session_id(*body.replaces)) {
      auto it = s->sessions.find(*id);
      if (it != s->sessions.end() && it->second.owner == caller.node) {
        it->second.stop->raise();
        s->sessions.erase(it);
      }
    }
  }
  {
    std::lock_guard lock(s->mu);
    if (s->sessions.size() >= kMaxVoiceSessions) throw ApiError::busy("4 voice sessions are already open");
  }
  const std::uint32_t samples = frame_ms * 48;
  const bool fec = body.fec.value_or(true);
  const bool wants_sink = mode != "speaker";
  const bool wants_source = mode != "mic";
  auto opening = [s, wants_sink, wants_source, samples]() {
    std::pair<std::shared_ptr<jv::AudioOutput>, std::unique_ptr<jv::AudioInput>> out;
    try {
      if (wants_sink) {
        jv::AudioSink sink;
        if (const char* v = std::getenv("J8_VOICE_HOST_SINK")) {
          sink = jv::parse_audio_sink(v);
        } else {
          auto chosen = jv::default_host_sink();
          if (auto* text = std::get_if<std::string>(&chosen)) throw j8::Error(*text);
          sink = std::get<jv::AudioSink>(chosen);
        }
        out.first = jv::open_audio_sink(sink, 1, s->outputs);
      }
      if (wants_source) {
        jv::AudioSource source = jv::SourceLoopback{};
        if (const char* v = std::getenv("J8_VOICE_HOST_SOURCE")) {
          source = jv::parse_audio_source(v);
        } else if (auto refusal = jv::check_speaker_capture()) {
          throw j8::Error(*refusal);
        }
        out.second = jv::open_audio_source(source, 2, samples);
      }
    } catch (const ApiError&) {
      throw;
    } catch (const std::exception& e) {
      throw ApiError::unavailable(error_chain(e));
    }
    return out;
  };
  auto opened = co_await async::run_blocking(std::move(opening));
  jv::BoundUdp udp;
  try {
    udp = jv::bind_udp(*host);
  } catch (const std::exception& e) {
    throw ApiError::internal(fmt::format("cannot open a UDP port: {}", e.what()));
  }
  crypto::Key32 token;
  crypto::random_bytes(std::span<std::uint8_t>(token));
  VoiceSessionEntry entry;
  entry.owner = caller.node;
  entry.mode = mode;
  entry.started_at = records::rfc3339_seconds(std::chrono::system_clock::now());
  entry.stats = std::make_shared<jv::SharedStats>();
  entry.stop = std::make_shared<jv::StopSignal>();
  {
    std::lock_guard lock(s->mu);
    do {
      std::array<std::uint8_t, 4> b;
      crypto::random_bytes(std::span<std::uint8_t>(b));
      entry.id = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    } while (entry.id == 0 || s->sessions.contains(entry.id));
    s->sessions[entry.id] = entry;
  }
  jv::EndpointConfig cfg;
  cfg.socket = udp;
  cfg.source = std::move(opened.second);
  cfg.bitrate = static_cast<std::uint32_t>(body.bitrate.value_or(64000));
  cfg.music = true;
  cfg.idle_timeout = s->idle_timeout;
  cfg.connect_timeout = s->connect_timeout;
  cfg.stats = entry.stats;
  cfg.stop = entry.stop;
  cfg.token = token;
  cfg.sink = std::move(opened.first);
  cfg.session_id = entry.id;
  cfg.frame_ms = frame_ms;
  cfg.is_client = false;
  cfg.fec = fec;
  async::spawn(voice_session_task(s, entry, std::move(cfg)));
  auto hints = co_await async::run_blocking([] { return jv::voice_device_hints(); });
  boost::json::object o;
  o["session_id"] = id_text(entry.id);
  o["port"] = udp.port;
  o["token"] = crypto::base64_encode(token);
  o["expires_in_s"] = std::chrono::duration_cast<std::chrono::seconds>(s->connect_timeout).count();
  o["mode"] = mode;
  o["frame_ms"] = frame_ms;
  o["fec"] = fec;
  o["codec"] = boost::json::object{{"name", "opus"}, {"sample_rate", 48000}, {"up_channels", 1}, {"down_channels", 2}};
  o["host_ip"] = *host;
  o["virtual_mic"] = hint_object(hints.virtual_mic);
  o["idle_timeout_s"] = std::chrono::duration_cast<std::chrono::seconds>(s->idle_timeout).count();
  co_return noted(std::move(o), fmt::format("voice session {} mode={}", id_text(entry.id), mode));
}

asio::awaitable<j8::http::Response> voice_status(std::shared_ptr<VoiceService> s) {
  auto hints = co_await async::run_blocking([] { return jv::voice_device_hints(); });
  boost::json::object o;
  o["available"] = hints.available;
  o["backend"] = hints.backend;
  o["virtual_mic"] = hint_object(hints.virtual_mic);
  o["speaker_capture"] = hint_object(hints.speaker_capture);
  auto list = s->list();
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.started_at < b.started_at; });
  boost::json::array sessions;
  for (const auto& e : list) sessions.push_back(voice_session_status(e));
  o["sessions"] = std::move(sessions);
  co_return noted(std::move(o), "voice status");
}

// Puts the voice view of the caller on the request before the adapter
// takes it.
template <class TypedAdapter>
TypedAdapter with_caller(std::shared_ptr<VoiceService> s, TypedAdapter adapter) {
  adapter.call = [s, inner = std::move(adapter.call)](http::CallContext& c) {
    if (s->caller_of && !c.request.extensions.contains<VoiceCaller>()) {
      if (auto caller = s->caller_of(c.request)) c.request.extensions.insert(std::move(*caller));
    }
    return inner(c);
  };
  return adapter;
}

}  // namespace

std::optional<std::uint32_t> parse_session_id(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

boost::json::object voice_session_status(const VoiceSessionEntry& e) {
  boost::json::object o = jv::voice_stats_json(e.stats->snapshot());
  o["id"] = id_text(e.id);
  o["mode"] = e.mode;
  o["started_at"] = e.started_at;
  return o;
}

std::optional<VoiceSessionEntry> VoiceService::find(std::string_view id) {
  auto n = parse_session_id(id);
  if (!n) return std::nullopt;
  std::lock_guard lock(mu);
  auto it = sessions.find(*n);
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}

bool VoiceService::owned_by(std::string_view id, std::string_view node) {
  auto e = find(id);
  // No session: the handler answers not_found without asking anyone.
  return !e || e->owner == node;
}

bool VoiceService::replaceable(std::string_view id, std::string_view node, std::string_view mode) {
  auto e = find(id);
  return e && e->owner == node && e->mode == mode;
}

std::vector<VoiceSessionEntry> VoiceService::list() {
  std::lock_guard lock(mu);
  std::vector<VoiceSessionEntry> out;
  for (const auto& [id, e] : sessions) out.push_back(e);
  return out;
}

void VoiceService::stop_all() {
  std::lock_guard lock(mu);
  for (auto& [id, e] : sessions) e.stop->raise();
}

void bind_voice_routes(http::Router& router, std::shared_ptr<VoiceService> s) {
  router.bind<http::RouteId::voice_status>(adapt<State>([s](StatePtr) { return voice_status(s); }));
  router.bind<http::RouteId::voice_session_get>(adapt<State, http::PathParam>(
      [s](StatePtr, std::string id) -> asio::awaitable<j8::http::Response> {
        auto e = s->find(id);
        if (!e) throw no_session(id);
        co_return noted(voice_session_status(*e), "voice session " + id_text(e->id));
      }));
  router.bind<http::RouteId::voice_session_delete>(adapt<State, http::PathParam>(
      [s](StatePtr, std::string id) -> asio::awaitable<j8::http::Response> {
        auto e = s->find(id);
        if (!e) throw no_session(id);
        e->stop->raise();
        co_return noted(boost::json::object{{"ok", true}}, "ended voice session " + id_text(e->id));
      }));
  router.bind<http::RouteId::voice_session_create>(with_caller(
      s, adapt<State, http::Ext<VoiceCaller>, http::Json<http::VoiceCreateBody>>(
             [s](StatePtr, VoiceCaller caller, http::VoiceCreateBody body) {
               return create_session(s, std::move(caller), std::move(body));
             })));
}

}  // namespace j8::daemon::voice_host
