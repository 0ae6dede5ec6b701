// The installed filter and sink, and the writing of events.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/error/error.hpp"
#include "base/fs/fd.hpp"
#include "base/log/filter.hpp"
#include "base/log/init.hpp"
#include "base/log/line.hpp"
#include "base/log/log.hpp"
#include "base/log/rotate.hpp"
#include "base/log/testing.hpp"

namespace j8::log {
namespace {

// A default Sink writes to standard error under the "info" filter. Once published through g_sink
// it is read without a lock, so it must not be changed afterwards.
struct Sink {
  Filter filter;
  int fd = STDERR_FILENO;
};

// Installed sinks are never freed: a thread may still be reading the previous
// one when a test installs another. The process installs one.
std::atomic<const Sink*> g_sink{nullptr};
// Guards g_all_sinks only; g_sink is atomic and needs no lock.
std::mutex g_all_sinks_mutex;
// Keeps them reachable; never destroyed, as threads may log during exit.
auto* const g_all_sinks = new std::vector<const Sink*>;
std::atomic<bool> g_initialised{false};
std::atomic<testing::Clock> g_clock{nullptr};

// Held for the write of one event, so that lines never interleave.
std::mutex g_write_mutex;
std::vector<std::string>* g_capture = nullptr;  // guarded by g_write_mutex

// Builds a sink and registers it, but leaves publishing to the caller. A log file that cannot be
// opened leaves fd at standard error, so the result is usable either way.
const Sink* make_sink(const char* filter_value, const std::optional<std::filesystem::path>& log_file) {
  auto sink = std::make_unique<Sink>();
  sink->filter = Filter::from_env_value(filter_value);
  if (log_file) {
    if (log_file->has_parent_path()) {
      std::error_code ignored;  // the open below reports what matters
      std::filesystem::create_directories(log_file->parent_path(), ignored);
    }
    // O_APPEND places each write at the current end of the file, even when another process appends
    // to it too. O_CLOEXEC keeps the descriptor out of programs the process executes.
    const int fd = ::open(log_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      // errno is saved first, since the formatting and writing that follow may overwrite it.
      const std::error_code ec(errno, std::system_category());
      (void)fs::write_all(STDERR_FILENO,
                fmt::format("warning: cannot open log file {}: {}\n", log_file->string(), os_error_text(ec)));
    } else {
      sink->fd = fd;
    }
  }
  std::lock_guard lock(g_all_sinks_mutex);
  // The unique_ptr still owns the sink here, so it is freed should push_back throw; release()
  // comes only after the list holds it.
  g_all_sinks->push_back(sink.get());
  return sink.release();
}

// Gives the installed sink, or installs one on first use, so events logged before init_logging()
// still have somewhere to go. The acquire load pairs with the release stores and makes the sink's
// contents visible with its pointer.
const Sink& current_sink() noexcept {
  const Sink* s = g_sink.load(std::memory_order_acquire);
  if (s != nullptr) return *s;
  // Nothing installed yet: standard error under the environment's filter.
  const Sink* fresh;
  try {
    fresh = make_sink(std::getenv(filter_variable), std::nullopt);
  } catch (...) {
    // Covers failures such as running out of memory, as this function is noexcept and an escaping
    // exception would end the process.
    static const Sink fallback;
    return fallback;
  }
  // Should another thread win, ours stays unused in g_all_sinks.
  if (g_sink.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return *fresh;
  // A failed exchange has loaded the winner's pointer into s, so it is no longer null.
  return *s;
}

// While a capture is active the line goes to its list and not to the sink, though the sink's
// filter still governs enabled().
void emit_line(const std::string& line) noexcept {
  const Sink& sink = current_sink();
  std::lock_guard lock(g_write_mutex);
  if (g_capture != nullptr) {
    try {
      g_capture->push_back(line);
    } catch (...) {
    }
    return;
  }
  (void)fs::write_all(sink.fd, line);
}

void append_char_escape(std::string& out, char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  // Plain char may be signed, and then UTF-8 bytes from 0x80 up would be negative and count as
  // control characters. Unsigned, they pass through unchanged.
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7f) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
  } else {
    out += c;
  }
}

}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
  return current_sink().filter.enabled(level, target);
}

namespace detail {

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) append_char_escape(out, c);
  out += '"';
}

// Does not consult the filter: whatever reaches this point is written.
void vwrite(Level level, std::string_view target, const Field* fields, std::size_t nfields,
            fmt::string_view format, fmt::format_args args) noexcept {
  try {
    const auto clock = g_clock.load(std::memory_order_relaxed);
    const auto now = clock != nullptr ? clock() : std::chrono::system_clock::now();
    std::string message;
    // The inner try keeps an event whose format fails: its time, target and fields are still
    // logged, with the error text as the message.
    try {
      message = fmt::vformat(format, args);
    } catch (const std::exception& e) {
      message = fmt::format("<unformattable message: {}>", e.what());
    }
    emit_line(format_line(now, level, target, message, fields, nfields));
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace detail

void init_logging(std::optional<std::filesystem::path> log_file) {
  // exchange sets the flag and reads the old value in one step, so of several concurrent callers
  // just one goes on.
  if (g_initialised.exchange(true)) return;  // installed once per process
  // Replaces a sink that an earlier event may have installed through current_sink().
  g_sink.store(make_sink(std::getenv(filter_variable), log_file), std::memory_order_release);
}

// Keeps one older file: rename replaces an existing ".1". A missing log file counts as success, as
// there is nothing to move.
void rotate_once(const std::filesystem::path& path) {
  std::filesystem::path older = path;
  older += ".1";
  if (::rename(path.c_str(), older.c_str()) == 0 || errno == ENOENT) return;
  const std::error_code ec(errno, std::system_category());
  with_context(fmt::format("rotating {}", path.string()), [&] { throw Error(os_error_text(ec)); });
}

bool rotate_if_larger(const std::filesystem::path& path, std::uint64_t max_bytes) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A size of exactly max_bytes rotates: with a limit of 100, 99 bytes stay and 100 move. A file
  // whose size cannot be read is left alone.
  if (ec || size < max_bytes) return false;
  rotate_once(path);
  return true;
}

namespace testing {

void set_clock(Clock clock) { g_clock.store(clock, std::memory_order_relaxed); }

// Passes by g_initialised, so tests can swap the sink repeatedly.
void install(const char* filter, std::optional<std::filesystem::path> log_file) {
  g_sink.store(make_sink(filter, log_file), std::memory_order_release);
}

namespace {
std::vector<std::string> g_captured;  // guarded by g_write_mutex
}

// Clearing the list and setting the pointer under one lock means no line can land between the two
// steps. The list is shared, so a new Capture drops what an earlier one collected.
Capture::Capture() {
  std::lock_guard lock(g_write_mutex);
  g_captured.clear();
  g_capture = &g_captured;
}

Capture::~Capture() {
  std::lock_guard lock(g_write_mutex);
  g_capture = nullptr;
}

// Returns a copy made under the lock, as other threads may still be adding lines.
std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(g_write_mutex);
  return g_captured;
}

}  // namespace testing
}  // namespace j8::log
