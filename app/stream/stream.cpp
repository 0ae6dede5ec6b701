#include "app/stream/stream.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/bridge/answers.hpp"
#include "app/core/args.hpp"
#include "app/stream/helpers.hpp"
#include "app/stream/hosts.hpp"
#include "app/stream/lines.hpp"
#include "app/stream/state.hpp"
#include "base/async/own_strand.hpp"
#include "base/async/time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/fs/private_path.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/process/own_program.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "platform/peer_credentials.hpp"

namespace j8::app::stream {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRecentLines = 6;
constexpr std::size_t kRecentLineChars = 300;
constexpr auto kControlWindow = std::chrono::seconds(15);
constexpr auto kStopDelay = std::chrono::seconds(6);

struct Preset {
  std::string_view name;
  int width, height, fps, bitrate;
};
constexpr Preset kPresets[] = {
    {"4k60", 3840, 2160, 60, 80000}, {"1440p120", 2560, 1440, 120, 50000}, {"1080p60", 1920, 1080, 60, 20000}};

// The viewer's last standard-error lines.
struct RecentLines {
  std::mutex mutex;
  std::deque<std::string> lines;
  async::Event ended;
};

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::mutex control_folder_mutex;
fs::path control_folder_path;

// The private folder that holds the control sockets, made on first use.
fs::path control_folder() {
  std::lock_guard lock(control_folder_mutex);
  fs::path& folder = control_folder_path;
  if (!folder.empty() && fs::is_directory(folder)) return folder;
  const char* run = ::getenv("XDG_RUNTIME_DIR");
  fs::path base = run != nullptr && *run != '\0' && fs::is_directory(run) ? fs::path(run) : fs::temp_directory_path();
  std::string templ = (base / "j8-stream-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw CommandError("io", "cannot make a private folder in " + base.string() + ": " + std::strerror(errno));
  }
  folder = templ;
  return folder;
}

std::string control_socket_name() {
  auto bytes = crypto::random_array<8>();
  return (control_folder() / ("j8-stream-" + crypto::hex_encode(bytes) + ".sock")).string();
}

// Display texts of paths are the system's own.
json::array display_texts(const std::vector<fs::path>& paths, std::size_t most) {
  json::array out;
  for (std::size_t i = 0; i < paths.size() && i < most; ++i) out.emplace_back(paths[i].string());
  return out;
}

// ---- the session's tasks ----

asio::awaitable<void> pump_viewer_stderr(LineReader reader, std::shared_ptr<RecentLines> recent) {
  try {
    while (auto line = co_await reader.next()) {
      std::lock_guard lock(recent->mutex);
      if (recent->lines.size() >= kRecentLines) recent->lines.pop_front();
      recent->lines.emplace_back(text::first_chars(*line, kRecentLineChars));
    }
  } catch (...) {
  }
  recent->ended.set();
}

bool in_table(State& s, std::uint32_t pid) {
  std::lock_guard lock(s.streams_mutex);
  return s.streams.contains(pid);
}

void act_on_viewer_line(const std::shared_ptr<State>& s, const std::string& device, const json::value& v) {
  if (!v.is_object()) return;
  const json::object& o = v.as_object();
  const json::value* ev = o.if_contains("event");
  std::string event = ev != nullptr && ev->is_string() ? std::string(ev->as_string()) : std::string();
  const json::value* en = o.if_contains("enabled");
  bool enabled = en != nullptr && en->is_bool() && en->as_bool();
  if (event == "clipboard_toggled") {
    if (enabled) {
      start_helper_background(s, "clip", device, std::nullopt);
    } else {
      stop_helpers(*s, device, "clip");
    }
  } else if (event == "mic_toggled") {
    if (enabled) {
      start_helper_background(s, "voice", device, std::string("mic"));
    } else {
      stop_helpers(*s, device, "voice");
    }
  } else if (event == "disconnected") {
    stop_helpers(*s, device, "voice");
    stop_helpers(*s, device, "clip");
  }
}

// A connected socket to `path`, or the errno of the failed connect.
std::variant<int, int> connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::variant<int, int>(std::in_place_index<1>, errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return std::variant<int, int>(std::in_place_index<1>, err);
  }
  return std::variant<int, int>(std::in_place_index<0>, fd);
}

asio::awaitable<void> serve_control(std::shared_ptr<State> s, std::string device, std::uint32_t pid, int fd,
                                    std::shared_ptr<ControlQueue> queue) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  int read_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  asio::posix::stream_descriptor writer(ex, fd);
  if (read_fd < 0) co_return;
  LineReader reader(read_fd);
  // Neither side throws: the race ends at the first side to end.
  auto read_side = [&]() -> asio::awaitable<void> {
    try {
    while (auto line = co_await reader.next()) {
      json::parse_options opts;
      opts.max_depth = 128;
      boost::system::error_code ec;
      json::value v = json::parse(*line, ec, {}, opts);
      if (ec) continue;
      act_on_viewer_line(s, device, v);
      s->emit("stream-event", json::object{{"pid", pid}, {"device", device}, {"event", v}});
    }
    } catch (...) {
    }
  };
  auto write_side = [&]() -> asio::awaitable<void> {
    try {
    while (auto text = co_await queue->receive()) {
      *text += '\n';
      boost::system::error_code ec;
      co_await asio::async_write(writer, asio::buffer(*text), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    } catch (...) {
    }
  };
  try {
    co_await async::on_own_strand(read_side() || write_side());
  } catch (...) {
  }
}

asio::awaitable<void> stream_events(std::shared_ptr<State> s, std::string device, std::string socket_path,
                                    std::uint32_t pid, std::shared_ptr<ControlQueue> queue) {
  auto start = std::chrono::steady_clock::now();
  int fd = -1;
  while (fd < 0) {
    if (std::chrono::steady_clock::now() - start >= kControlWindow || !in_table(*s, pid)) {
      queue->close();
      co_return;
    }
    auto r = connect_unix(socket_path);
    if (r.index() == 0) {
      fd = std::get<0>(r);
      break;
    }
    int err = std::get<1>(r);
    if (err == EACCES || err == EPERM) {
      queue->close();
      co_return;
    }
    co_await async::sleep_for(err == EAGAIN ? std::chrono::milliseconds(50) : std::chrono::milliseconds(250));
  }
  auto peer = platform::peer_credentials(fd);
  if (!peer || static_cast<std::uint32_t>(peer->pid) != pid) {
    ::close(fd);
    queue->close();
    log::warn("j8::app::stream", "the control pipe is not served by this viewer (pid {})", pid);
    co_return;
  }
  co_await serve_control(s, device, pid, fd, queue);
  queue->close();
}

asio::awaitable<void> watch_viewer_exit(std::shared_ptr<State> s, process::Child child, std::string device,
                                        std::uint32_t pid, std::shared_ptr<RecentLines> recent,
                                        OneShotReceiver stop) {
  using namespace asio::experimental::awaitable_operators;
  json::value code = nullptr;
  try {
    auto exited = settled(child.async_wait());
    auto first = co_await async::on_own_strand(std::move(exited) || stop.wait());
    if (first.index() == 0) {
      const auto& status = std::get<0>(first).take();
      if (status.code) code = *status.code;
    } else {
      child.kill_group(SIGKILL);
      co_await child.async_wait();
      code = 1;  // as a terminated viewer's exit code reads
    }
  } catch (...) {
    child.kill_group(SIGKILL);
  }
  // The last lines may still be in the pipe; the pump ends at its end.
  co_await async::with_timeout(std::chrono::seconds(1), recent->ended.wait());
  std::shared_ptr<ControlQueue> control;
  {
    std::lock_guard lock(s->streams_mutex);
    if (auto it = s->streams.find(pid); it != s->streams.end()) {
      control = it->second.control;
      s->streams.erase(it);
    }
  }
  if (control) control->close();
  stop_helpers(*s, device, "voice");
  stop_helpers(*s, device, "clip");
  json::value message = nullptr;
  {
    std::lock_guard lock(recent->mutex);
    if (!recent->lines.empty()) message = recent->lines.back();
  }
  s->emit("stream-exit", pid);
  s->emit("stream-ended", json::object{{"pid", pid}, {"device", device}, {"code", code}, {"message", message}});
}

asio::awaitable<void> delayed_stop(std::shared_ptr<State> s, std::uint32_t pid) {
  co_await async::sleep_for(kStopDelay);
  signal_stream_stop(*s, pid);
}

}  // namespace

std::vector<fs::path> viewer_candidates(const State& s) {
  std::vector<fs::path> out;
  if (s.options.resource_dir) out.push_back(*s.options.resource_dir / "j8-stream" / kViewerName);
  try {
    fs::path a = process::own_program().parent_path();
    if (!a.empty()) {
      for (const char* part : {"../Helpers/j8-stream", "../Helpers", "j8-stream", "../lib/J8/j8-stream", "../lib/j8-stream"}) {
        out.push_back(a / part / kViewerName);
      }
      out.push_back(a / kViewerName);
    }
  } catch (const std::exception&) {
  }
  return out;
}

std::optional<fs::path> find_stream_viewer(const State& s) {
  for (const fs::path& p : viewer_candidates(s)) {
    if (regular_file(p)) return p;
  }
  return std::nullopt;
}

fs::path viewer_config_dir(const State& s) {
  fs::path base;
  if (s.options.config_dir) {
    base = *s.options.config_dir;
  } else {
    const char* xdg = ::getenv("XDG_CONFIG_HOME");
    const char* home = ::getenv("HOME");
    if (xdg != nullptr && *xdg == '/') {
      base = fs::path(xdg) / "ded.i8.stream";
    } else if (home != nullptr && *home == '/') {
      base = fs::path(home) / ".config" / "ded.i8.stream";
    } else {
      throw CommandError("io", "the configuration folder is not known (HOME is not set)");
    }
  }
  fs::path dir = base / "stream-view";
  try {
    j8::fs::ensure_private_dir(dir);
  } catch (const std::exception& e) {
    throw CommandError("io", error_chain(e));
  }
  return dir;
}

fs::path viewer_program(const State& s) {
  auto v = find_stream_viewer(s);
  if (!v) throw CommandError("not_installed", std::string(kNotInstalled));
  return *v;
}

json::value stream_env(const State& s) {
  auto v = find_stream_viewer(s);
  bool bundled = false;
  if (v) {
    for (const auto& part : *v) bundled = bundled || part == "Helpers" || part == "j8-stream";
  }
  return json::object{{"installed", v.has_value()},
                      {"path", v ? json::value(v->string()) : json::value(nullptr)},
                      {"bundled", bundled},
                      {"configured", nullptr},
                      {"searched", display_texts(viewer_candidates(s), 10)},
                      {"can_configure", false}};
}

json::value self_check_report(const State& s) {
  auto v = find_stream_viewer(s);
  auto j8 = s.j8_program();
  bool bundled = false;
  try {
    std::error_code ec;
    bundled = j8 && fs::equivalent(j8->parent_path(), process::own_program().parent_path(), ec);
  } catch (const std::exception&) {
  }
  return json::object{{"app", "0.1.0"},
                      {"appimage", ::getenv("APPIMAGE") != nullptr},
                      {"j8", j8 ? json::value(j8->string()) : json::value(nullptr)},
                      {"j8_bundled", bundled},
                      {"os", "linux"},
                      {"viewer", v ? json::value(v->string()) : json::value(nullptr)},
                      {"viewer_searched", display_texts(viewer_candidates(s), 10)}};
}

std::string viewer_label(const std::optional<std::string>& name, const std::string& device) {
  std::string out;
  for (char c : name.value_or(device)) {
    if (out.size() >= 40) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    }
  }
  return out.empty() ? device : out;
}

asio::awaitable<json::value> stream_start(std::shared_ptr<State> s, const Call& call) {
  std::string ip = arg_string(call, "ip");
  std::string preset_name = arg_string(call, "preset");
  std::string device = arg_string(call, "device");
  auto name = arg_optional_string(call, "name");
  auto display = arg_optional_string(call, "display");
  auto connect_id = arg_optional_string(call, "connectId");
  co_await resolve_stream_host(*s, ip, connect_id);
  bool with_display = display && !display->empty() && *display != "default";
  if (with_display && !valid_display_id(*display)) throw CommandError("bad_request", "that is not a display id");
  validate_machine_name(device);
  const Preset* preset = nullptr;
  for (const Preset& p : kPresets) {
    if (p.name == preset_name) preset = &p;
  }
  if (preset == nullptr) throw CommandError("bad_request", "unknown quality preset");
  fs::path config = viewer_config_dir(*s);
  std::string socket_path = control_socket_name();
  if (!is_tailnet_ip(ip) && connect_id) {
    co_await wait_for_stream_port(*s, *connect_id, ip, kStreamPort, std::chrono::seconds(8));
  }
  {
    std::lock_guard lock(s->connect_ids_mutex);
    if (connect_id && bridge::valid_device_id(*connect_id)) {
      s->connect_ids[device] = *connect_id;
    } else {
      s->connect_ids.erase(device);
    }
  }
  std::string label = viewer_label(name, device);
  fs::path viewer = viewer_program(*s);
  std::string own_pid = std::to_string(::getpid());
  process::SpawnOptions o;
  o.argv = {viewer.string()};
  fs::path folder = viewer.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder / "share", ec) && fs::is_directory(folder / "../../Resources/j8-stream/share", ec)) {
    o.argv.insert(o.argv.end(), {"--share-dir", (folder / "../../Resources/j8-stream/share").string()});
  }
  o.argv.insert(o.argv.end(), {"--parent-pid", own_pid, "--host", ip, "--app", "Desktop", "--width",
                               std::to_string(preset->width), "--height", std::to_string(preset->height), "--fps",
                               std::to_string(preset->fps), "--bitrate", std::to_string(preset->bitrate), "--codec",
                               "auto", "--window", "--config-dir", config.string(), "--control-socket", socket_path,
                               "--label", label});
  if (with_display) o.argv.insert(o.argv.end(), {"--display", *display});
  o.argv.insert(o.argv.end(), {"--control-peer-pid", own_pid});
  o.in = process::Stdio::Null;
  o.out = process::Stdio::Null;
  o.err = process::Stdio::Pipe;
  process::Child child;
  try {
    child = process::spawn(o);
  } catch (const std::exception& e) {
    throw CommandError("spawn", e.what());
  }
  auto pid = static_cast<std::uint32_t>(child.pid());
  auto recent = std::make_shared<RecentLines>();
  s->spawn(pump_viewer_stderr(LineReader(child.take_stderr()), recent));
  auto queue = std::make_shared<ControlQueue>();
  auto [stop_tx, stop_rx] = one_shot();
  {
    std::lock_guard lock(s->streams_mutex);
    s->streams[pid] = StreamEntry{std::move(stop_tx), device, queue, pid};
  }
  s->spawn(stream_events(s, device, socket_path, pid, queue));
  s->spawn(watch_viewer_exit(s, std::move(child), device, pid, recent, std::move(stop_rx)));
  co_return pid;
}

bool stream_stop(const std::shared_ptr<State>& s, std::uint32_t pid) {
  try {
    send_control_line(*s, pid, R"({"cmd":"disconnect"})");
  } catch (const CommandError&) {
    return signal_stream_stop(*s, pid);
  }
  s->spawn(delayed_stop(s, pid));
  return true;
}

void end_viewers(State& s) {
  {
    std::lock_guard lock(s.streams_mutex);
    for (const auto& [pid, e] : s.streams) {
      if (pid != 0) process::kill_tree(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  std::lock_guard lock(control_folder_mutex);
  if (!control_folder_path.empty()) {
    std::error_code ec;
    fs::remove_all(control_folder_path, ec);
    control_folder_path.clear();
  }
}

}  // namespace j8::app::stream
