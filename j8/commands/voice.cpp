// `j8 voice <device>`: a voice session with a device's daemon, audio over
// UDP, kept alive across losses by sessions that replace the lost one; and
// `j8 voice-analyze <wav>`.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/async/runtime.hpp"
#include "base/async/signal.hpp"
#include "base/async/time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"
#include "base/json/writer.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/client/home_network.hpp"
#include "j8/commands/media_commands.hpp"
#include "j8/voice/analysis.hpp"
#include "j8/voice/audio.hpp"
#include "j8/voice/endpoint.hpp"

namespace j8::commands {
namespace {

namespace asio = boost::asio;
namespace jv = j8::voice;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// Belongs to the whole run, not to one session: voice_command owns it and lends it to open_session
// and run_session.
struct ReconnectState {
  // Set once from the requested seconds and never extended, so time spent reconnecting counts too.
  // Empty means no time limit.
  std::optional<Clock::time_point> deadline;
  // Doubles after each use up to 15 s: 1, 2, 4, 8, 15, 15. A session with traffic sets it back to
  // 1 s.
  std::chrono::seconds next_pause = 1s;
  // Start of the current outage. Further failures leave it alone and only traffic clears it, so
  // the reconnect timeout measures the whole outage and not the latest try.
  std::optional<Clock::time_point> lost_since;
  // Never goes back to false. It separates a first connection that fails, which ends the command,
  // from a later loss, which is retried.
  bool had_traffic = false;
  std::optional<std::string> replaces;
  // Counts the pauses that ran to their end, and so the new tries, whether or not they succeed.
  std::uint32_t reconnects = 0;
};

// What one session left behind.
struct SessionEnd {
  jv::EndReason reason = jv::EndReason::stopped;
  jv::VoiceStats stats;
  std::string id_text;
  // Also set when the time limit ends the session, so that a planned end is not taken for a lost
  // connection.
  bool by_person = false;
  std::optional<std::string> sink_failure;
};

// A missing key and a value of another type both give an empty string, so callers cannot tell them
// apart.
std::string member_string(const boost::json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The answer's target address on a route through R8 Aririre: only the
// device's verified home-network address.
asio::awaitable<std::string> voice_target(const client::DaemonClient& device, const boost::json::object& answer) {
  // On a direct route the address already used for the device is the target, and the answer's
  // host_ip is not consulted.
  if (!device.is_dial()) co_return device.ip;
  auto asking = client::connect_home_network_path(device);
  auto path = co_await std::move(asking);
  if (!path || !path->on_home_network || !path->address_verified) {
    throw j8::Error(fmt::format("{} has no verified home-network address yet, so the audio has nowhere safe to go. "
                                "Voice needs Z8 Idadar (the same network)",
                                device.name));
  }
  const auto* ip = answer.if_contains("host_ip");
  std::string said = ip && ip->is_string() ? std::string(ip->as_string()) : std::string("nothing");
  if (!ip || !ip->is_string() || said.size() > 15 || said != path->address) {
    throw j8::Error(fmt::format("{} says its audio listens on {}, which is not the home-network address J8 verified "
                                "for it ({}); not sending audio there",
                                device.name, said, path->address));
  }
  co_return said;
}

// Keeps the device connection for the later DELETE. The sink is held here as well as in cfg,
// because run_session moves cfg away and still asks the sink for a failure afterwards.
struct Attempt {
  std::string id_text;
  jv::EndpointConfig cfg;
  std::string device_name, target;
  std::shared_ptr<jv::AudioOutput> sink;
  client::DaemonClient device;
};

// Builds everything a session needs without starting it. Local audio is opened before the POST, so
// a missing microphone or output fails before the daemon is asked for a session.
asio::awaitable<std::shared_ptr<Attempt>> open_session(const cli::VoiceArgs& args, ReconnectState& st, bool first) {
  // The id is taken out of the shared state, so it serves this one attempt only.
  std::optional<std::string> replaces = std::exchange(st.replaces, std::nullopt);
  // Only "speaker" stops sending and only "mic" stops receiving; with another mode both directions
  // are opened.
  const bool sending = args.mode != "speaker";
  const bool receiving = args.mode != "mic";
  jv::AudioSource source = jv::parse_audio_source(args.source);
  jv::AudioSink sink = jv::parse_audio_sink(args.sink);
  auto finding = client::DaemonClient::connect(args.device);
  auto holder = std::make_shared<Attempt>();
  Attempt& a = *holder;
  a.device = co_await std::move(finding);
  std::unique_ptr<jv::AudioInput> input;
  if (sending) {
    try {
      // The last argument is the frame length in samples at 48 per millisecond: 10 ms gives 480
      // and 20 ms gives 960.
      input = jv::open_audio_source(source, 1, args.frame_ms * 48);
    } catch (...) {
      std::throw_with_nested(j8::Error("opening the audio source"));
    }
  }
  if (receiving) {
    try {
      a.sink = jv::open_audio_sink(sink, 2, platform::system_audio_output());
    } catch (...) {
      std::throw_with_nested(j8::Error("opening the audio output"));
    }
  }
  boost::json::object body{{"mode", args.mode}, {"frame_ms", args.frame_ms}, {"fec", !args.no_fec}};
  if (args.bitrate) body["bitrate"] = *args.bitrate;
  // Removing the lost session first is a best effort with a short limit. Its failure is ignored,
  // since the daemon may be rid of it already, and the id is sent in the new request either way.
  if (replaces) {
    try {
      auto deleting = a.device.del("/v1/voice/session/" + *replaces, 3s);
      co_await std::move(deleting);
    } catch (const std::exception&) {
    }
    body["replaces"] = *replaces;
  }
  auto posting = a.device.send_json("POST", "/v1/voice/session", body, 180s);
  boost::json::value answer_value = co_await std::move(posting);
  // An answer that is not an object is read as an empty one and so fails at the session_id test.
  // The object is static so that the reference stays valid across the awaits below.
  static const boost::json::object kEmpty;
  const auto& answer = answer_value.is_object() ? answer_value.as_object() : kEmpty;
  const auto* sid = answer.if_contains("session_id");
  if (!sid || !sid->is_string()) throw j8::Error("the daemon sent no session_id");
  a.id_text = std::string(sid->as_string());
  std::optional<std::uint32_t> id;
  // Exactly eight hex digits fill 32 bits, so the conversion can neither throw nor overflow:
  // "0000002a" becomes 42. A sign or a 0x prefix is refused.
  if (a.id_text.size() == 8 && a.id_text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    id = static_cast<std::uint32_t>(std::stoul(a.id_text, nullptr, 16));
  }
  if (!id) throw j8::Error("bad session id");
  const auto* port = answer.if_contains("port");
  // Boost.JSON parses a whole number as int64 when it fits and as uint64 only above that, so both
  // kinds are accepted and negative ones refused.
  if (!port || !(port->is_uint64() || (port->is_int64() && port->as_int64() >= 0))) {
    throw j8::Error("the daemon sent no port");
  }
  std::string token_text = member_string(answer, "token");
  auto token = crypto::base64_decode(token_text);
  if (!token) {
    // Thrown and caught on the spot to build a nested error: "bad token" outside, the cause
    // inside, the same shape as the other failures here.
    try {
      throw j8::Error("the text is not standard Base64 with padding");
    } catch (...) {
      std::throw_with_nested(j8::Error("bad token"));
    }
  }
  // The copy into cfg.token further down takes the whole token without a bound of its own, so the
  // length has to be settled here.
  if (token->size() != 32) throw j8::Error("the token is not 32 bytes");
  // Starts from the requested length, and a number in the daemon's answer replaces it. The two
  // tests cover the two integer kinds, of which at most one matches.
  std::uint32_t frame_ms = args.frame_ms;
  if (const auto* f = answer.if_contains("frame_ms"); f && f->is_uint64()) frame_ms = static_cast<std::uint32_t>(f->as_uint64());
  if (const auto* f = answer.if_contains("frame_ms"); f && f->is_int64() && f->as_int64() >= 0) {
    frame_ms = static_cast<std::uint32_t>(f->as_int64());
  }
  // Only an explicit false in the answer turns this off; a missing or mistyped value leaves it on.
  bool fec = true;
  if (const auto* f = answer.if_contains("fec"); f && f->is_bool() && !f->as_bool()) fec = false;
  // The hint is for the first attempt only, so that reconnecting does not print it again.
  if (sending && !replaces && first) {
    if (const auto* vm = answer.if_contains("virtual_mic")) {
      std::string how;
      if (vm->is_object()) how = member_string(vm->as_object(), "how_to_use");
      err_line("host microphone: " + how);
    }
  }
  auto choosing = voice_target(a.device, answer);
  a.target = co_await std::move(choosing);
  jv::BoundUdp udp;
  try {
    udp = jv::bind_udp("0.0.0.0");
  } catch (...) {
    std::throw_with_nested(j8::Error("opening a UDP socket"));
  }
  a.cfg.socket = udp;
  a.cfg.source = std::move(input);
  // The 32000 applies to this side's sending. Without the option the request carries no bitrate,
  // so the daemon is not told of this value.
  a.cfg.bitrate = static_cast<std::uint32_t>(args.bitrate.value_or(32000));
  a.cfg.music = false;
  a.cfg.sink = a.sink;
  a.cfg.peer = jv::UdpPeer{a.target, static_cast<std::uint16_t>(port->to_number<std::uint64_t>() & 0xFFFF)};
  a.cfg.session_id = *id;
  std::copy(token->begin(), token->end(), a.cfg.token.begin());
  a.cfg.frame_ms = frame_ms;
  a.cfg.fec = fec;
  a.cfg.is_client = true;
  a.cfg.idle_timeout = 10s;
  // Tests shorten the silence bound.
  if (const char* v = std::getenv("J8_TEST_VOICE_IDLE_TIMEOUT_MS"); v && *v >= '1' && *v <= '9') {
    a.cfg.idle_timeout = std::chrono::milliseconds(std::strtoul(v, nullptr, 10));
  }
  a.cfg.connect_timeout = 20s;
  a.device_name = a.device.name;
  co_return holder;
}

// Runs the endpoint as a task of its own, while this loop prints statistics and watches for Ctrl-C
// and the time limit. Both of those only ask the task to stop; the loop ends when the task does.
asio::awaitable<SessionEnd> run_session(std::shared_ptr<Attempt> held, const cli::VoiceArgs& args, ReconnectState& st,
                                        async::ShutdownSignal& signal) {
  Attempt& a = *held;
  // Both handles must be taken before cfg is moved into the task below, after which a.cfg no
  // longer holds them reliably.
  auto stats = a.cfg.stats;
  auto stop = a.cfg.stop;
  // Shared between the task and this function, so neither depends on the other's lifetime.
  auto result = std::make_shared<jv::EndReason>(jv::EndReason::stopped);
  auto ex = co_await asio::this_coro::executor;
  // The lambda captures nothing on purpose: parameters are kept in the coroutine frame, while
  // captures would vanish with the lambda object.
  auto body = [](jv::EndpointConfig cfg, std::shared_ptr<jv::EndReason> out) -> asio::awaitable<void> {
    auto running = jv::run_voice_endpoint(std::move(cfg));
    *out = co_await std::move(running);
  };
  auto task = async::spawn_cancellable(ex, body(std::move(a.cfg), result));
  std::string where = a.target;
  err_line(fmt::format("voice session {} to {} ({}), mode {}; Ctrl-C to stop", a.id_text, a.device_name, where,
                       args.mode));
  SessionEnd end;
  end.id_text = a.id_text;
  auto next_tick = Clock::now();
  bool deadline_seen = false;
  std::exception_ptr failed;
  for (;;) {
    if (Clock::now() >= next_tick) {
      err_line(jv::voice_stats_summary(stats->snapshot()));
      // Adding to the planned time, not to the current one, keeps the two-second rhythm from
      // drifting.
      next_tick += 2s;
    }
    auto until = next_tick;
    // Wakes at the deadline if that comes before the next summary. Once seen it must be left out,
    // or a moment in the past would make each sleep zero and the loop spin.
    if (st.deadline && !deadline_seen) until = std::min(until, *st.deadline);
    auto now = Clock::now();
    auto joining = task.join();
    auto interrupted = signal.wait();
    auto sleeping = async::sleep_for(until > now ? until - now : Clock::duration(0));
    std::variant<std::monostate, int, std::monostate> r;
    try {
      // The first to finish wins and the others are cancelled, which is why all three are made
      // anew each round. Index 0 is the task's end, 1 the signal, 2 the timer.
      auto race = std::move(joining) || std::move(interrupted) || std::move(sleeping);
      r = co_await std::move(race);
    } catch (...) {
      failed = std::current_exception();
      break;
    }
    if (r.index() == 0) break;
    if (r.index() == 1) {
      end.by_person = true;
      stop->raise();
      // Goes round again instead of leaving, so the endpoint can finish and the reason and
      // statistics read below are final.
      continue;
    }
    if (st.deadline && !deadline_seen && Clock::now() >= *st.deadline) {
      deadline_seen = true;
      end.by_person = true;
      stop->raise();
    }
  }
  if (failed) {
    try {
      std::rethrow_exception(failed);
    } catch (...) {
      std::throw_with_nested(j8::Error("voice task"));
    }
  }
  end.reason = *result;
  end.stats = stats->snapshot();
  if (a.sink) end.sink_failure = a.sink->failure();
  // Tells the daemon that the session is over, also after a loss. An unreachable daemon must not
  // hide the result already gathered, so errors are dropped.
  try {
    auto deleting = a.device.del("/v1/voice/session/" + a.id_text, 5s);
    co_await std::move(deleting);
  } catch (const std::exception&) {
  }
  co_return end;
}

void write_json_line(boost::json::object o) {
  std::string line = json::write_compact(o);
  std::fprintf(stdout, "%s\n", line.c_str());
  // Flushed at once, so a program reading through a pipe gets the line without waiting for the
  // buffer to fill.
  std::fflush(stdout);
}

}  // namespace

// Opens and runs sessions one after another until one ends for good, the user stops, the time is
// up or the outage lasts too long.
asio::awaitable<void> voice_command(cli::VoiceArgs args) {
  if (args.frame_ms != 10 && args.frame_ms != 20) throw j8::Error("--frame-ms must be 10 or 20");
  (void)jv::parse_audio_source(args.source);
  (void)jv::parse_audio_sink(args.sink);
  // Every frame allocates and frees the same few buffers: keep their pages.
  async::keep_freed_memory();
  auto ex = co_await asio::this_coro::executor;
  // One signal object serves both the running sessions and the pauses between them.
  async::ShutdownSignal signal(ex);
  ReconnectState st;
  if (args.seconds) st.deadline = Clock::now() + std::chrono::seconds(*args.seconds);
  bool first = true;
  std::string ended_text;
  for (;;) {
    std::optional<SessionEnd> end;
    // The exception is carried out of the handler because a coroutine may not co_await inside a
    // catch block, and this path can go on to the pause below.
    std::exception_ptr failed;
    try {
      auto opening = open_session(args, st, first);
      std::shared_ptr<Attempt> a = co_await std::move(opening);
      first = false;
      auto running = run_session(a, args, st, signal);
      end = co_await std::move(running);
    } catch (...) {
      failed = std::current_exception();
    }
    first = false;
    if (end) {
      // A sink that could not keep what it heard fails the run.
      if (end->sink_failure) throw j8::Error(*end->sink_failure);
      // A received packet proves a connection. Sent packets alone do not when the session never
      // connected, since UDP sends without anybody listening.
      const bool traffic =
          end->stats.packets_rx > 0 || (end->stats.packets_tx > 0 && end->reason != jv::EndReason::never_connected);
      if (traffic) {
        st.had_traffic = true;
        st.lost_since.reset();
        st.next_pause = 1s;
      }
      const char* reason = jv::end_reason_text(end->reason);
      // Silence counts as a loss. A session that never connected counts as one only if an earlier
      // one had traffic; otherwise it ends the command with the firewall message.
      const bool lost = !end->by_person && (end->reason == jv::EndReason::silence ||
                                            (end->reason == jv::EndReason::never_connected && st.had_traffic));
      if (lost) {
        err_line(fmt::format("voice: connection lost ({}); reconnecting...", reason));
        st.replaces = end->id_text;
        if (!st.lost_since) st.lost_since = Clock::now();
      } else {
        err_line(fmt::format("ended: {}. {}", reason, jv::voice_stats_summary(end->stats)));
        if (args.stats_json) {
          auto o = jv::voice_stats_json(end->stats);
          o["session_id"] = end->id_text;
          o["reason"] = reason;
          o["reconnects"] = st.reconnects;
          write_json_line(std::move(o));
        }
        // Checked after the statistics line is written, so a script gets its JSON even when the
        // command fails.
        if (end->reason == jv::EndReason::never_connected && !st.had_traffic) {
          throw j8::Error(
              "the host never answered over UDP. A firewall may block UDP between these machines, or a cloud relay "
              "path cannot carry it.");
        }
        co_return;
      }
    } else {
      // An error is retried only after traffic has flowed once, if it is of a retryable kind, and
      // if reconnecting is not disabled by a timeout of 0.
      if (!st.had_traffic || !is_retryable_error(failed) || args.reconnect_timeout == 0) std::rethrow_exception(failed);
      err_line("voice: cannot reconnect yet: " + error_chain(failed));
      if (!st.lost_since) st.lost_since = Clock::now();
    }
    // The pause.
    if (args.reconnect_timeout == 0 ||
        (st.lost_since && Clock::now() - *st.lost_since > std::chrono::seconds(args.reconnect_timeout))) {
      ended_text = fmt::format("gave up reconnecting after {} s", args.reconnect_timeout);
      break;
    }
    auto pause = st.next_pause;
    st.next_pause = std::min<std::chrono::seconds>(pause * 2, 15s);
    auto sleeping = async::sleep_for(pause);
    auto interrupted = signal.wait();
    auto time_up = async::sleep_until(st.deadline);
    std::variant<std::monostate, int, std::monostate> r;
    try {
      // Ctrl-C and the overall time limit can both cut the pause short; only a full pause leads to
      // another session.
      auto race = std::move(sleeping) || std::move(interrupted) || std::move(time_up);
      r = co_await std::move(race);
    } catch (const std::exception&) {
      // A wait that fails is treated like Ctrl-C, so the loop ends instead of retrying without a
      // pause.
      r.emplace<1>(0);
    }
    if (r.index() == 1) {
      ended_text = "stopped";
      break;
    }
    if (r.index() == 2) {
      ended_text = "time is up";
      break;
    }
    ++st.reconnects;
  }
  // Only the breaks above lead here, with no session running. The JSON line therefore carries just
  // the reason and the count, without packet statistics.
  err_line("ended: " + ended_text);
  if (args.stats_json) write_json_line(boost::json::object{{"reason", ended_text}, {"reconnects", st.reconnects}});
  // Being stopped or running out of time during a pause is a normal end; giving up is an error.
  // The test relies on the wording set above, so the two must change together.
  if (ended_text.starts_with("gave up")) throw j8::Error(ended_text);
}

// Nothing is awaited here; the co_return alone makes this a coroutine, to match the other
// commands.
asio::awaitable<void> voice_analyze_command(cli::root::VoiceAnalyze args) {
  auto samples = jv::read_wav_file(args.wav, 1);
  write_json_line(jv::analyze_samples(samples));
  co_return;
}

}  // namespace j8::commands
