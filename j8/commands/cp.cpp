// `j8 cp`: a file or a folder between this machine and a device, or between
// two devices through this machine; a summary line (or the JSON report) on
// standard output, the progress line on a terminal's standard error.
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "base/async/runtime.hpp"
#include "base/async/signal.hpp"
#include "base/console/console.hpp"
#include "base/json/writer.hpp"
#include "j8/client/device_path.hpp"
#include "j8/commands/transfer_commands.hpp"
#include "j8/copy/driver.hpp"
#include "j8/copy/folder.hpp"

namespace j8::commands {

namespace json = boost::json;

namespace {

double number_of(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
}

std::uint64_t unsigned_of(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

}  // namespace

copy::CopySettings cp_settings(const j8::cli::CpArgs& args, bool stderr_is_terminal) {
  copy::CopySettings s = copy::transfer_tuning_from_env();
  if (args.streams) s.streams = copy::clamp_streams(*args.streams);
  if (args.chunk_mb) s.chunk_size = copy::chunk_bytes_of_mb(*args.chunk_mb);
  if (stderr_is_terminal && !args.no_progress && !args.json) s.progress_sink = std::make_shared<copy::TerminalSink>();
  return s;
}

std::string cp_summary(const json::object& r) {
  auto* kind = r.if_contains("kind");
  if (kind && kind->is_string() && kind->get_string() == "dir")
    return fmt::format("Copied {} files ({:.1f} MB) in {:.1f} s ({:.1f} MB/s); {} unchanged files skipped; {} streams.",
                       unsigned_of(r, "files"), static_cast<double>(unsigned_of(r, "bytes")) / 1e6,
                       number_of(r, "seconds"), number_of(r, "mb_per_s"), unsigned_of(r, "skipped_unchanged"),
                       unsigned_of(r, "streams"));
  std::uint64_t bytes = r.contains("bytes") ? unsigned_of(r, "bytes") : unsigned_of(r, "size");
  std::uint64_t resumed = unsigned_of(r, "resumed_from");
  std::string resumed_part = resumed > 0 ? fmt::format(", resumed after {:.1f} MB", static_cast<double>(resumed) / 1e6) : "";
  std::string hash;
  if (auto* b = r.if_contains("blake3"); b && b->is_string()) hash = std::string(b->get_string()).substr(0, 16);
  return fmt::format("Copied {:.1f} MB in {:.1f} s ({:.1f} MB/s){}; BLAKE3 {} verified on both ends.",
                     static_cast<double>(bytes) / 1e6, number_of(r, "seconds"), number_of(r, "mb_per_s"), resumed_part,
                     hash);
}

namespace {

boost::asio::awaitable<json::object> copy_between(client::RemoteSpec src_spec, client::RemoteSpec dst_spec,
                                                  copy::CopySettings settings, bool contents) {
  // Whatever ends the copy, a walk started for it and not taken stops.
  struct DropEarlyListings {
    ~DropEarlyListings() { copy::drop_early_listings(); }
  } drop_early;
  auto src = co_await copy::resolve_copy_endpoint(src_spec);
  auto dst = co_await copy::resolve_copy_endpoint(dst_spec);
  co_return co_await copy::run_copy(std::move(src), std::move(dst), std::move(settings), contents);
}

}  // namespace

boost::asio::awaitable<void> cp_command(j8::cli::CpArgs args) {
  auto settings = cp_settings(args, ::isatty(STDERR_FILENO) == 1);
  const bool drawing = settings.progress_sink != nullptr;
  auto src_spec = client::parse_remote_spec(args.src);
  auto dst_spec = client::parse_remote_spec(args.dst);
  const bool contents = copy::wants_contents(src_spec);
  std::exception_ptr failed;
  json::object report;
  // Ctrl-C (or SIGTERM) stops the copy where it is: what arrived stays in
  // the resume files, and the same command picks it up again.
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  auto ex = co_await boost::asio::this_coro::executor;
  auto out = std::make_shared<json::object>();
  auto copying = async::spawn_cancellable(
      ex, [](client::RemoteSpec s, client::RemoteSpec d, copy::CopySettings set, bool contents,
             std::shared_ptr<json::object> out) -> boost::asio::awaitable<void> {
        *out = co_await copy_between(std::move(s), std::move(d), std::move(set), contents);
      }(std::move(src_spec), std::move(dst_spec), std::move(settings), contents, out));
  // Left waiting when the copy ends first; the runtime drops it on exit.
  auto watching = async::spawn_cancellable(
      ex, [](async::TaskHandle copying, std::shared_ptr<std::atomic<bool>> interrupted) -> boost::asio::awaitable<void> {
        co_await async::wait_for_shutdown_signal();
        *interrupted = true;
        copying.cancel();
      }(copying, interrupted));
  try {
    co_await copying.join();
    report = std::move(*out);
  } catch (...) {
    failed = std::current_exception();
  }
  watching.cancel();
  if (drawing) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  if (*interrupted && failed)
    throw j8::Error("the copy was interrupted; run the same command again and it resumes where it stopped");
  if (failed) std::rethrow_exception(failed);
  if (args.json) console::print_line(j8::json::write_pretty(report));
  else console::print_line(cp_summary(report));
}

}  // namespace j8::commands
