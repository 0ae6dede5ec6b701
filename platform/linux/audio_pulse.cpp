// Audio devices through libpulse: PulseAudio, or PipeWire's pulse server.
// Streams run on a thread of their own with the blocking "simple" API; the
// device lists and the virtual microphone's modules go through a private
// main loop per call.
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "platform/audio_devices.hpp"
#include "platform/audio_output.hpp"

namespace j8::platform {
namespace {

constexpr const char* kAppName = "j8";
// Sound played into this sink comes out of its monitor, which kMicSource offers to other programs
// as a microphone.
constexpr const char* kMicSink = "j8_voice_mic";
constexpr const char* kMicSource = "j8_mic";
// 10 ms at 48 kHz: the streams' period.
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kPeriodFrames = 480;

// One connected context on a private main loop, for one call.
class Session {
 public:
  // Returns only once the context is ready. A constructor that throws gets no destructor call, so
  // the catch block releases what was made so far.
  Session() {
    loop_ = pa_mainloop_new();
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), kAppName);
    try {
      // NOAUTOSPAWN: a missing server is an error here and is not started by the call.
      if (!ctx_ || pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) fail();
      for (;;) {
        auto s = pa_context_get_state(ctx_);
        if (s == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(s)) fail();
        if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) fail();
      }
    } catch (...) {
      release();
      throw;
    }
  }
  ~Session() { release(); }
  // The context goes before the loop whose API it uses. The pointers are cleared so that a second
  // call does nothing.
  void release() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_mainloop_free(loop_);
    ctx_ = nullptr;
    loop_ = nullptr;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  pa_context* ctx() { return ctx_; }
  // Runs the loop until `op` is done.
  void wait(pa_operation* op) {
    // libpulse returns a null operation when the request could not even be sent. Otherwise this
    // method takes over the reference and drops it on both ways out.
    if (!op) fail();
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
        pa_operation_unref(op);
        fail();
      }
    }
    pa_operation_unref(op);
  }

 private:
  [[noreturn]] void fail() {
    // Reads the context's last error, so it has to run before release() clears the context.
    int code = ctx_ ? pa_context_errno(ctx_) : PA_ERR_INTERNAL;
    throw j8::Error(fmt::format("the audio server: {}", pa_strerror(code)));
  }
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// Serves both pa_sink_info and pa_source_info, which share these field names. The strings are
// copied because the server's info is valid only during the callback.
template <class Info>
AudioDevice device_of(const Info* i, bool monitor) {
  AudioDevice d;
  d.name = i->name ? i->name : "";
  d.description = i->description ? i->description : d.name;
  d.channels = i->sample_spec.channels;
  d.sample_rate = i->sample_spec.rate;
  d.monitor = monitor;
  return d;
}

// Streams are opened with the device's own channel count. An unlisted name or a failed listing
// gives stereo, leaving it to the open that follows to report a real error.
std::uint32_t device_channels(const std::string& name, bool capture) {
  try {
    for (const auto& d : list_audio_devices(capture)) {
      if (d.name == name) return std::clamp<std::uint32_t>(d.channels, 1, PA_CHANNELS_MAX);
    }
  } catch (const j8::Error&) {
  }
  return 2;
}

pa_simple* open_simple(const std::optional<std::string>& device, bool capture, std::uint32_t channels,
                       const char* what) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, static_cast<std::uint8_t>(channels)};
  // Short buffers: a voice stream is better late by 40 ms than by 2 s.
  pa_buffer_attr attr;
  // All bits set makes each field (uint32_t)-1, which asks the server for its default; only the
  // fields that matter for delay are then set.
  std::memset(&attr, 0xff, sizeof attr);
  const std::uint32_t bytes_per_period = static_cast<std::uint32_t>(kPeriodFrames * channels * sizeof(float));
  if (capture) {
    attr.fragsize = bytes_per_period;
  } else {
    // In stereo a period is 480 * 2 * 4 = 3840 bytes, so the target is 15360 bytes, or 40 ms, and
    // playback starts after the first 10 ms.
    attr.tlength = bytes_per_period * 4;
    attr.prebuf = bytes_per_period;
    attr.minreq = bytes_per_period;
  }
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, kAppName, capture ? PA_STREAM_RECORD : PA_STREAM_PLAYBACK,
                               device ? device->c_str() : nullptr, "voice", &spec, nullptr, &attr, &err);
  if (!s) throw j8::Error(fmt::format("{}: {}", what, pa_strerror(err)));
  return s;
}

// A stream's thread, ended and joined when the stream goes.
class ThreadStream {
 public:
  // Runs after the derived class's own members are gone, so a thread may use only stop_ and what
  // its lambda captured. The join waits for the blocking read or write in progress to return.
  ~ThreadStream() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 protected:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PulseOutput : public AudioOutputStream, ThreadStream {
 public:
  PulseOutput(pa_simple* s, std::uint32_t channels, std::shared_ptr<PlaybackQueue> queue) {
    // The thread owns the connection: it alone uses `s`, and frees it when the loop ends by stop_
    // or by an error.
    thread_ = std::thread([this, s, channels, queue = std::move(queue)] {
      std::vector<float> buf(kPeriodFrames * channels);
      while (!stop_) {
        {
          // Held for the copy only, not over the blocking write, so whoever fills the queue is not
          // kept waiting for the server.
          std::lock_guard lock(queue->mutex);
          std::size_t take = std::min(buf.size(), queue->samples.size());
          std::copy_n(queue->samples.begin(), take, buf.begin());
          queue->samples.erase(queue->samples.begin(), queue->samples.begin() + static_cast<std::ptrdiff_t>(take));
          // What the queue could not fill becomes silence, so an empty queue still sends a full
          // period and the stream does not run dry.
          std::fill(buf.begin() + static_cast<std::ptrdiff_t>(take), buf.end(), 0.0f);
        }
        int err = 0;
        // Blocks while the server's buffer is full, which is what paces this loop.
        if (pa_simple_write(s, buf.data(), buf.size() * sizeof(float), &err) < 0) break;
      }
      pa_simple_free(s);
    });
  }
  ~PulseOutput() override = default;
};

class PulseCapture : public AudioCaptureStream, ThreadStream {
 public:
  PulseCapture(pa_simple* s, std::uint32_t channels, CaptureCallback cb) {
    thread_ = std::thread([this, s, channels, cb = std::move(cb)] {
      std::vector<float> buf(kPeriodFrames * channels);
      while (!stop_) {
        int err = 0;
        if (pa_simple_read(s, buf.data(), buf.size() * sizeof(float), &err) < 0) break;
        // Runs on the stream's thread, and the size counts floats, not frames: 960 for a stereo
        // period. The callback must not destroy the stream, as the thread would then join itself.
        cb(buf.data(), buf.size());
      }
      pa_simple_free(s);
    });
  }
  ~PulseCapture() override = default;
};

}  // namespace

std::vector<AudioDevice> list_audio_devices(bool capture) {
  Session session;
  std::vector<AudioDevice> out;
  if (capture) {
    session.wait(pa_context_get_source_info_list(
        session.ctx(),
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          // The callback runs once per device and then once more with eol set and no info.
          if (eol == 0 && i) {
            static_cast<std::vector<AudioDevice>*>(u)->push_back(device_of(i, i->monitor_of_sink != PA_INVALID_INDEX));
          }
        },
        &out));
  } else {
    session.wait(pa_context_get_sink_info_list(
        session.ctx(),
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          if (eol == 0 && i) static_cast<std::vector<AudioDevice>*>(u)->push_back(device_of(i, false));
        },
        &out));
  }
  return out;
}

std::optional<std::string> default_audio_device(bool capture) {
  Session session;
  // libpulse takes a plain function pointer, so the lambda can capture nothing: the pair carries
  // `capture` in and the name out.
  std::pair<std::optional<std::string>, bool> got{std::nullopt, capture};
  session.wait(pa_context_get_server_info(
      session.ctx(),
      [](pa_context*, const pa_server_info* i, void* u) {
        auto* g = static_cast<std::pair<std::optional<std::string>, bool>*>(u);
        const char* name = i ? (g->second ? i->default_source_name : i->default_sink_name) : nullptr;
        // A server without a default may give an empty name, which counts as none.
        if (name && *name) g->first = name;
      },
      &got));
  return got.first;
}

OpenedAudioCapture open_audio_capture(const std::string& name, CaptureCallback callback) {
  std::uint32_t channels = device_channels(name, true);
  pa_simple* s = open_simple(name, true, channels, "opening the audio input");
  OpenedAudioCapture out;
  out.stream = std::make_unique<PulseCapture>(s, channels, std::move(callback));
  out.channels = channels;
  out.sample_rate = kRate;
  return out;
}

// Makes only what is missing, so repeated calls add no second pair of modules. The name returned
// is the sink's, the end to play into.
std::string ensure_virtual_microphone() {
  auto has = [](const std::vector<AudioDevice>& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [&](const AudioDevice& d) { return d.name == name; });
  };
  Session session;
  auto load = [&](const char* module, std::string args) {
    // The callback ignores the module index, so a refused load goes unnoticed here; the sink is
    // looked up again at the end for that reason.
    session.wait(pa_context_load_module(
        session.ctx(), module, args.c_str(), [](pa_context*, std::uint32_t, void*) {}, nullptr));
  };
  if (!has(list_audio_devices(false), kMicSink)) {
    load("module-null-sink", fmt::format("sink_name={} rate={} channels=1 sink_properties=device.description=J8_Voice_Microphone",
                                         kMicSink, kRate));
  }
  // Comes after the sink, since the source's master is that sink's monitor,
  // "j8_voice_mic.monitor".
  if (!has(list_audio_devices(true), kMicSource)) {
    load("module-remap-source", fmt::format("master={}.monitor source_name={} "
                                            "source_properties=device.description=J8_Microphone",
                                            kMicSink, kMicSource));
  }
  if (!has(list_audio_devices(false), kMicSink)) throw j8::Error("the audio server did not make the virtual microphone");
  return kMicSink;
}

AudioOutputOpener system_audio_output() {
  return [](const std::optional<std::string>& device, std::uint8_t,
            std::shared_ptr<PlaybackQueue> playback) -> OpenedAudioOutput {
    std::optional<std::string> name = device;
    // Looked up at each open, so a changed default takes effect with the next stream. The name is
    // needed to find the device's channel count.
    if (!name) name = default_audio_device(false);
    if (!name) throw j8::Error("no audio output device");
    std::uint32_t channels = device_channels(*name, false);
    pa_simple* s = open_simple(name, false, channels, "opening the audio output");
    OpenedAudioOutput out;
    out.stream = std::make_unique<PulseOutput>(s, channels, std::move(playback));
    out.channels = channels;
    out.sample_rate = kRate;
    return out;
  };
}

}  // namespace j8::platform
