#include "j8/daemon/clipboard/recording.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdlib>

#include "base/async/own_strand.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/process/environment_limit.hpp"
#include "base/process/process.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/clipboard/jobs.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/clipboard/with_caller.hpp"
#include "platform/screen.hpp"

namespace j8::daemon::clipboard {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Services = std::shared_ptr<ClipboardServices>;

constexpr std::string_view kOs = "linux";
constexpr std::string_view kProgram = "ffmpeg";

// A folder only root can change: what is found in it stays what is run.
bool trusted_folder(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string recorder_failure(std::string_view err) {
  std::size_t a = err.find_first_not_of(" \t\r\n");
  std::size_t b = err.find_last_not_of(" \t\r\n");
  std::string t = a == std::string_view::npos ? std::string() : std::string(err.substr(a, b - a + 1));
  if (t.size() >= 301) {
    std::size_t n = 300;
    while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
    t = t.substr(0, n) + "...";
  }
  return "the recorder failed: " + t;
}

std::string read_all(int fd) {
  std::string out;
  if (fd < 0) return out;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[4096];
  while (out.size() < (1u << 20)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

// Removes the output unless the recording was kept: every failure road,
// including a request that goes away mid-recording.
struct OutputGuard {
  fs::path path;
  bool keep = false;
  ~OutputGuard() {
    if (keep || path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// Kills the recorder's group unless it was collected.
struct ChildGuard {
  std::shared_ptr<process::Child> child;
  ~ChildGuard() {
    if (child && !child->reaped()) {
      child->kill_group(SIGKILL);
      child->wait();
    }
  }
};

struct Busy {
  ClipboardServices& s;
  ~Busy() { s.recording_busy.store(false); }
};

asio::awaitable<std::uint64_t> never() {
  co_await async::until_cancelled();
  co_return 0;
}

asio::awaitable<http::Response> record_screen(Services s, std::string caller, std::uint32_t seconds,
                                              std::optional<std::uint32_t> display_id) {
  if (seconds < 1 || seconds > kMaxRecordSeconds) {
    throw ApiError::bad_request(fmt::format("seconds must be 1..={}", kMaxRecordSeconds));
  }
  auto program = find_on_path(kProgram, s->path_env);
  if (!program) throw ApiError::unsupported("screen recording needs ffmpeg, which is not installed on this machine");
  if (s->recording_busy.exchange(true)) throw ApiError::busy("a recording is already running on this machine");
  Busy busy{*s};

  std::optional<records::DisplayInfo> display;
  if (display_id) {
    std::vector<records::DisplayInfo> displays;
    if (s->list_displays) {
      auto listing = s->list_displays();
      displays = co_await std::move(listing);
    }
    for (const auto& d : displays) {
      if (d.id == *display_id) display = d;
    }
    if (!display) throw ApiError::bad_request(fmt::format("no display with id {} (see `displays` in /v1/info)", *display_id));
  }
  // Another display than the daemon's is never guessed.
  const char* env_display = std::getenv("DISPLAY");
  if (!env_display || !*env_display) {
    throw ApiError::unsupported(fmt::format("screen recording: {}", platform::kNoDisplaySet));
  }
  std::string x_display = env_display;
  std::uint64_t seen = s->kill_changes();
  auto started = std::chrono::steady_clock::now();

  bool libx264 = true;
  records::CaptureStore::Location where;
  OutputGuard output;
  for (int attempt = 0;; ++attempt) {
    try {
      where = s->captures->new_capture_location("video/mp4");
    } catch (const std::exception& e) {
      throw ApiError::internal(std::string("capture store: ") + e.what());
    }
    RecorderCommand cmd = recorder_command(kOs, seconds, display, where.path, x_display, libx264);
    output.path = where.path;
    process::SpawnOptions o;
    o.argv = cmd.args;
    o.argv.insert(o.argv.begin(), program->string());
    o.in = process::Stdio::Null;
    o.out = process::Stdio::Null;
    o.err = process::Stdio::Pipe;
    ChildGuard guard;
    try {
      guard.child = std::make_shared<process::Child>(process::spawn(o));
    } catch (const process::SpawnError& e) {
      throw io_error_to_api_error(fmt::format("starting {}", cmd.program),
                                  std::error_code(e.error(), std::generic_category()));
    }
    auto child = guard.child;
    auto exit_wait = child->async_wait();
    // Tests shorten the time a recorder has past its length with
    // J8_TEST_RECORDER_GRACE_S.
    auto limit = async::sleep_for(std::chrono::seconds(seconds) +
                                  j8::process::shortened_by_environment("J8_TEST_RECORDER_GRACE_S", std::chrono::seconds(30)));
    auto kill = s->kill_changed ? s->kill_changed(seen) : never();
    std::variant<process::ExitStatus, std::monostate, std::uint64_t> outcome;
    try {
      auto race = std::move(exit_wait) || std::move(limit) || std::move(kill);
      outcome = co_await async::on_own_strand(std::move(race));
    } catch (const std::system_error& e) {
      throw io_error_to_api_error("waiting for the recorder", e);
    }
    if (outcome.index() != 0) {
      child->kill_group(SIGKILL);
      child->wait();
      if (outcome.index() == 2) throw ApiError::locked("the kill switch was engaged; the recording was stopped");
      // The output of a recorder cut off at its limit is deleted too: no
      // metadata would ever name, count or trim it.
      throw ApiError::internal("the recorder did not finish in time");
    }
    process::ExitStatus status = std::get<0>(outcome);
    std::string err = read_all(child->stderr_fd());
    std::error_code ec;
    auto size = fs::file_size(where.path, ec);
    if (status.success() && !ec && size > 0) break;
    std::error_code rm;
    fs::remove(where.path, rm);
    if (libx264 && attempt == 0 && err.find("Unknown encoder") != std::string::npos) {
      libx264 = false;
      continue;
    }
    throw ApiError::internal(recorder_failure(err));
  }

  // ffmpeg made the file under the daemon's umask; captures are ours alone.
  std::error_code perm;
  fs::permissions(where.path, fs::perms::owner_read | fs::perms::owner_write, perm);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  records::CaptureMeta meta;
  meta.id = where.id;
  meta.kind = "recording";
  meta.created_at = audit::rfc3339_millis(std::chrono::system_clock::now());
  meta.mime = "video/mp4";
  if (display) {
    meta.width = display->w;
    meta.height = display->h;
  }
  meta.display = display_id;
  meta.seconds = seconds;
  meta.caller = std::move(caller);
  meta.note = fmt::format("recorded in {:.1f} s", took);
  auto store = s->captures;
  auto writing = async::run_blocking([store, meta, path = where.path]() mutable {
    return write_capture_meta_job(store, std::move(meta), path);
  });
  records::CaptureMeta written;
  try {
    written = co_await std::move(writing);
  } catch (const std::exception& e) {
    throw ApiError::internal(std::string("capture store: ") + e.what());
  }
  output.keep = true;
  auto r = http::Response::json(200, json::to_value(written));
  r.extensions.insert(j8::http::AuditNote{fmt::format("recorded {} s -> {} ({} bytes)", seconds, written.id, written.bytes)});
  co_return r;
}


}  // namespace

RecorderCommand recorder_command(std::string_view os, std::uint32_t seconds,
                                 const std::optional<records::DisplayInfo>& display, const fs::path& out,
                                 std::string_view x_display, bool libx264) {
  if (seconds < 1 || seconds > kMaxRecordSeconds) {
    throw ApiError::bad_request(fmt::format("seconds must be 1..={}", kMaxRecordSeconds));
  }
  std::vector<std::string> enc = libx264 ? std::vector<std::string>{"-c:v", "libx264", "-preset", "ultrafast", "-crf", "28"}
                                         : std::vector<std::string>{"-c:v", "mpeg4", "-q:v", "6"};
  RecorderCommand c;
  auto tail = [&] {
    c.args.insert(c.args.end(), {"-t", std::to_string(seconds), "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"});
    c.args.insert(c.args.end(), enc.begin(), enc.end());
    c.args.insert(c.args.end(), {"-pix_fmt", "yuv420p", "-movflags", "+faststart", out.string()});
  };
  if (os == "linux" || os == "windows") {
    bool win = os == "windows";
    c.program = win ? "ffmpeg.exe" : "ffmpeg";
    c.mime = "video/mp4";
    c.args = {"-y", "-loglevel", "error", "-f", win ? "gdigrab" : "x11grab", "-framerate", "15"};
    if (display && win) {
      c.args.insert(c.args.end(), {"-offset_x", std::to_string(display->x), "-offset_y", std::to_string(display->y)});
    }
    if (display) c.args.insert(c.args.end(), {"-video_size", fmt::format("{}x{}", display->w, display->h)});
    std::string input = win ? "desktop"
                            : display ? fmt::format("{}+{},{}", x_display, display->x, display->y)
                                      : std::string(x_display);
    c.args.insert(c.args.end(), {"-i", input});
    tail();
    return c;
  }
  if (os == "macos") {
    c.program = "/usr/sbin/screencapture";
    c.mime = "video/quicktime";
    c.args = {"-x", "-v", "-V", std::to_string(seconds)};
    if (display && display->id >= 1 && display->id <= 8 && !display->primary) {
      c.args.insert(c.args.end(), {"-D", std::to_string(display->id)});
    }
    c.args.push_back(out.string());
    return c;
  }
  throw ApiError::unsupported(fmt::format("screen recording is not implemented on {}", os));
}

std::optional<fs::path> find_on_path(std::string_view name, std::string_view path) {
  std::vector<fs::path> dirs;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t colon = path.find(':', start);
    std::string_view dir = path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Relative entries (the empty one is the working folder) are never searched.
    if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  dirs.emplace_back("/usr/local/bin");
  dirs.emplace_back("/usr/bin");
  for (const auto& d : dirs) {
    if (!trusted_folder(d)) continue;
    fs::path p = d / std::string(name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 0111) == 0) continue;
    return p;
  }
  return std::nullopt;
}

void bind_record_route(http::Router& router, std::shared_ptr<ClipboardServices> services) {
  using namespace http;
  auto& s = services;
  router.bind<RouteId::record>(with_caller(
      s, adapt<State, Ext<ClipCaller>, Json<RecordBody>>([s](StatePtr, ClipCaller c, RecordBody b) {
        return record_screen(s, std::move(c.node), b.seconds, b.display);
      })));
}

}  // namespace j8::daemon::clipboard
