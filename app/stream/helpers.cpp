#include "app/stream/helpers.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "app/bridge/answers.hpp"
#include "app/core/args.hpp"
#include "app/stream/lines.hpp"
#include "app/stream/state.hpp"
#include "base/async/own_strand.hpp"
#include "base/json/writer.hpp"
#include "base/process/process.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace j8::app::stream {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr auto kStopGrace = std::chrono::seconds(4);

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// What the output tasks and the exit watcher of one helper share.
struct HelperShared {
  std::mutex mutex;
  std::string last_error_line;
  std::atomic<bool> live{false};
};

struct HelperInfo {
  std::uint64_t id = 0;
  std::string kind;
  std::string device;
  std::optional<std::string> feature;
};

std::string lowered(std::string_view t) { return text::ascii_lowercase(t); }

asio::awaitable<void> pump_helper_output(std::shared_ptr<State> s, HelperInfo info, std::string stream,
                                         LineReader reader, std::shared_ptr<HelperShared> shared) {
  while (auto line = co_await reader.next()) {
    std::string t(text::first_chars(*line, kHelperLineChars));
    if (stream == "err") {
      std::lock_guard lock(shared->mutex);
      shared->last_error_line = t;
    }
    if (info.feature) {
      std::string low = lowered(t);
      if (low.find("reconnecting") != std::string::npos || low.find("cannot reconnect") != std::string::npos ||
          low.find("connection lost") != std::string::npos) {
        if (shared->live.exchange(false)) send_feature_state(*s, info.device, info.kind, "starting", "Reconnecting");
      } else {
        std::size_t i = 0;
        while (i < t.size() && !std::isalnum(static_cast<unsigned char>(t[i]))) ++i;
        std::string rest = lowered(std::string_view(t).substr(i));
        bool connected = info.kind == "clip" ? (rest.starts_with("connected to") ||
                                                rest.starts_with("clipboard sync: reconnected to"))
                                             : rest.starts_with("voice session");
        if (connected && !shared->live.exchange(true)) send_feature_state(*s, info.device, info.kind, "live", "");
      }
    }
    s->emit("helper-line", json::object{{"id", info.id}, {"stream", stream}, {"line", t}});
  }
}

std::optional<HelperEntry> remove_helper(State& s, std::uint64_t id) {
  std::lock_guard lock(s.helpers_mutex);
  auto it = s.helpers.find(id);
  if (it == s.helpers.end()) return std::nullopt;
  HelperEntry e = std::move(it->second);
  s.helpers.erase(it);
  return e;
}

asio::awaitable<void> watch_helper_exit(std::shared_ptr<State> s, HelperInfo info, process::Child child,
                                        OneShotReceiver stop, std::shared_ptr<HelperShared> shared) {
  using namespace asio::experimental::awaitable_operators;
  bool stopped = false;
  std::optional<process::ExitStatus> status;
  try {
    auto exited = settled(child.async_wait());
    auto first = co_await async::on_own_strand(std::move(exited) || stop.wait());
    if (first.index() == 0) {
      status = std::get<0>(first).take();
    } else {
      stopped = true;
      status = co_await child.async_end_group(kStopGrace);
    }
  } catch (const std::exception&) {
    // A failed wait leaves the code unknown; the group still goes.
    child.kill_group(SIGKILL);
  }
  remove_helper(*s, info.id);
  if (info.feature) {
    bool others = false;
    {
      std::lock_guard lock(s->helpers_mutex);
      for (const auto& [id, e] : s->helpers) others = others || (e.kind == info.kind && e.device == info.device);
    }
    if (!others) {
      if (stopped || (status && status->code == 0)) {
        send_feature_state(*s, info.device, info.kind, "off", "");
      } else {
        std::string note;
        {
          std::lock_guard lock(shared->mutex);
          note = shared->last_error_line;
        }
        send_feature_state(*s, info.device, info.kind, "error", note.empty() ? "j8 stopped" : note);
      }
    }
  }
  json::value code = nullptr;
  if (status && status->code) code = *status->code;
  s->emit("helper-exit", json::object{{"id", info.id}, {"code", code}, {"signal", false}});
}

void remember_connect_id(State& s, const std::string& device, const std::string& id) {
  std::lock_guard lock(s.connect_ids_mutex);
  if (bridge::valid_device_id(id)) {
    s.connect_ids[device] = id;
  } else {
    s.connect_ids.erase(device);
  }
}

asio::awaitable<void> background_helper_task(std::shared_ptr<State> s, HelperSpec spec) {
  std::string kind = spec.kind, device = spec.device;
  try {
    run_helper(s, std::move(spec));
  } catch (const CommandError& e) {
    std::string text = e.text();
    std::size_t at = text.find(": ");
    std::string note = at == std::string::npos ? text : text.substr(at + 2);
    send_feature_state(*s, device, kind, "error", note);
    s->emit("helper-error", json::object{{"kind", kind}, {"device", device}, {"error", text}});
  }
  co_return;
}

}  // namespace

bool is_machine_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && name.front() != '-' && std::all_of(name.begin(), name.end(), is_name_char);
}

void validate_machine_name(std::string_view name) {
  if (!is_machine_name(name)) throw CommandError("bad_request", "that is not a machine name");
}

HelperSpec read_helper_spec(const Call& call) {
  const json::object& o = arg_object(call, "spec");
  auto text = [&](std::string_view name, bool required) -> std::optional<std::string> {
    const json::value* v = o.if_contains(name);
    if (v == nullptr || (!required && v->is_null())) {
      if (required) throw_bad_arg(call, "spec", "missing field `" + std::string(name) + "`");
      return std::nullopt;
    }
    if (!v->is_string()) throw_bad_arg(call, "spec", "invalid type for `" + std::string(name) + "`, expected a string");
    return std::string(v->as_string());
  };
  HelperSpec spec;
  spec.kind = *text("kind", true);
  spec.device = *text("device", true);
  spec.mode = text("mode", false);
  spec.connect_id = text("connect_id", false);
  if (const json::value* v = o.if_contains("no_images"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) throw_bad_arg(call, "spec", "invalid type for `no_images`, expected a boolean");
    spec.no_images = v->as_bool();
  }
  return spec;
}

std::vector<std::string> helper_args(const HelperSpec& spec, const std::string& target, bool separator) {
  std::vector<std::string> args;
  if (spec.kind == "clip") {
    args = {"clip-sync"};
    if (!separator) args.push_back(target);
    if (spec.no_images.value_or(false)) args.push_back("--no-images");
  } else if (spec.kind == "voice") {
    std::string mode = spec.mode.value_or("mic");
    if (mode != "mic" && mode != "speaker" && mode != "duplex") {
      throw CommandError("bad_request", "voice mode must be mic, speaker or duplex");
    }
    args = {"voice"};
    if (!separator) args.push_back(target);
    args.insert(args.end(), {"--mode", mode, "--stats-json"});
  } else {
    throw CommandError("bad_request", "unknown helper");
  }
  if (separator) args.insert(args.end(), {"--", target});
  return args;
}

std::optional<std::string> helper_feature(std::string_view kind, const std::optional<std::string>& mode) {
  if (kind == "clip") return std::string("clipboard");
  if (kind == "voice" && mode != std::optional<std::string>("speaker")) return std::string("mic");
  return std::nullopt;
}

std::string feature_line(std::string_view kind, std::string_view state, std::string_view note) {
  std::string feature = kind == "voice" ? "mic" : "clipboard";
  std::map<std::string, std::string> members{
      {"cmd", "set_features"}, {feature, std::string(state)}, {feature + "_note", std::string(text::first_chars(note, kFeatureNoteChars))}};
  json::object o;
  for (auto& [k, v] : members) o[k] = v;  // std::map: byte order of the names
  return j8::json::write_compact(o);
}

void send_feature_state(State& s, const std::string& device, std::string_view kind, std::string_view state,
                        std::string_view note) {
  send_to_device(s, device, feature_line(kind, state, note));
}

void stop_helpers(State& s, const std::string& device, const std::string& kind) {
  std::vector<OneShotSender> stops;
  {
    std::lock_guard lock(s.helpers_mutex);
    for (auto it = s.helpers.begin(); it != s.helpers.end();) {
      if (it->second.device == device && it->second.kind == kind) {
        stops.push_back(std::move(it->second.stop));
        it = s.helpers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& stop : stops) stop.fire();
}

bool helper_stop(State& s, std::uint64_t id) {
  auto entry = remove_helper(s, id);
  return entry && entry->stop.fire();
}

std::uint64_t run_helper(const std::shared_ptr<State>& s, HelperSpec spec) {
  // 1. The connect-id memory.
  std::string connect_id;
  if (spec.connect_id && !spec.connect_id->empty()) {
    remember_connect_id(*s, spec.device, *spec.connect_id);
    connect_id = *spec.connect_id;
  } else if (!spec.connect_id) {
    std::lock_guard lock(s->connect_ids_mutex);
    if (auto it = s->connect_ids.find(spec.device); it != s->connect_ids.end()) connect_id = it->second;
  }
  validate_machine_name(spec.device);
  std::string target = spec.device;
  bool separator = false;
  if (!connect_id.empty()) {
    if (!bridge::valid_device_id(connect_id)) throw CommandError("bad_request", "that is not an account computer id");
    target = connect_id;
    separator = target.front() == '-';
  }
  std::vector<std::string> args = helper_args(spec, target, separator);
  auto program = s->j8_program();
  if (!program) {
    throw CommandError("not_found",
                       "the j8 command line tool is not bundled with this build and is not installed on this machine.");
  }
  stop_helpers(*s, spec.device, spec.kind);
  {
    std::lock_guard lock(s->helpers_mutex);
    if (s->helpers.size() >= kMostHelpers) {
      throw CommandError("busy", "too many voice or clipboard sessions are already running");
    }
  }
  auto feature = helper_feature(spec.kind, spec.mode);
  if (feature) send_feature_state(*s, spec.device, spec.kind, "starting", "");
  process::SpawnOptions o;
  o.argv = {program->string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.in = process::Stdio::Null;
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  process::Child child;
  try {
    child = process::spawn(o);
  } catch (const std::exception& e) {
    if (feature) send_feature_state(*s, spec.device, spec.kind, "error", "could not start j8");
    throw CommandError("spawn", e.what());
  }
  std::uint64_t id;
  {
    std::lock_guard lock(s->helper_ids_mutex);
    id = ++s->last_helper_id;
  }
  auto [stop_tx, stop_rx] = one_shot();
  {
    std::lock_guard lock(s->helpers_mutex);
    s->helpers[id] = HelperEntry{spec.kind, spec.device, std::move(stop_tx), static_cast<std::uint32_t>(child.pid())};
  }
  s->emit("helper-started", json::object{{"id", id},
                                         {"kind", spec.kind},
                                         {"device", spec.device},
                                         {"mode", spec.mode ? json::value(*spec.mode) : json::value(nullptr)},
                                         {"no_images", spec.no_images.value_or(false)}});
  auto shared = std::make_shared<HelperShared>();
  HelperInfo info{id, spec.kind, spec.device, feature};
  s->spawn(pump_helper_output(s, info, "out", LineReader(child.take_stdout()), shared));
  s->spawn(pump_helper_output(s, info, "err", LineReader(child.take_stderr()), shared));
  s->spawn(watch_helper_exit(s, info, std::move(child), std::move(stop_rx), shared));
  return id;
}

void start_helper_background(const std::shared_ptr<State>& s, std::string kind, std::string device,
                             std::optional<std::string> mode) {
  HelperSpec spec{std::move(kind), std::move(device), std::move(mode), std::nullopt, std::nullopt};
  s->spawn(background_helper_task(s, std::move(spec)));
}

}  // namespace j8::app::stream
