/*
 * Takes a copy from its two endpoints to a finished report. run_copy asks both ends what stands
 * there, settles the final destination path and passes on to copy_one_file. That one runs the
 * numbered attempts: an attempt finds the source's kind, picks copy_folder, copy_file or a plain
 * download, and then returns the timed report or sorts the failure into retry, start over or give
 * up. The path helpers turn typed text into the form the endpoints need. What must outlast an
 * attempt is kept outside its loop.
 */
#include "j8/copy/driver.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/core.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "j8/client/approval_wait.hpp"
#include "j8/client/routing.hpp"
#include "j8/copy/errors.hpp"
#include "j8/copy/folder.hpp"
#include "j8/copy/requests.hpp"
#include "j8/copy/single.hpp"
#include "j8/copy/transfer.hpp"
#include "platform/tailscale.hpp"

namespace j8::copy {

namespace json = boost::json;
namespace stdfs = std::filesystem;

std::string format_location(const CopyEndpoint& e) {
  if (auto* l = std::get_if<LocalEnd>(&e)) return l->path.string();
  auto& d = std::get<DeviceEnd>(e);
  return d.device + ":" + d.path;
}

CopyEndpoint join_endpoint(const CopyEndpoint& e, const std::string& name) {
  if (auto* l = std::get_if<LocalEnd>(&e)) return LocalEnd{l->path / name};
  DeviceEnd d = std::get<DeviceEnd>(e);
  if (!d.path.empty() && d.path.back() == '/') d.path += name;
  else d.path += "/" + name;
  return d;
}

namespace {

// HOME wins when it is set and not empty, else the user's passwd entry answers. getpwuid may reuse
// its storage, so the folder is copied into a path at once.
std::optional<stdfs::path> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return stdfs::path(h);
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return stdfs::path(pw->pw_dir);
  return std::nullopt;
}

// stat follows links, so a link to a folder counts as "dir"; whatever else exists, a device node
// included, counts as "file". A failure of stat reads as nothing there.
std::optional<std::string> local_kind(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::string(S_ISDIR(st.st_mode) ? "dir" : "file");
}

std::optional<std::string> tailnet_ip(const CopyEndpoint& e) {
  if (auto* d = std::get_if<DeviceEnd>(&e); d && d->client.is_tailnet()) return d->client.ip;
  return std::nullopt;
}

// Boost.JSON parses a whole number that fits a signed 64-bit value as int64 and larger ones as
// uint64, so both forms are read. A missing, negative or fractional value gives 0.
std::uint64_t json_u64(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

// A path Tailscale named when the device's name was resolved a moment ago
// needs no second look unless it was relayed or unknown.
bool path_known_good(const CopyEndpoint& e) {
  auto* d = std::get_if<DeviceEnd>(&e);
  if (!d || !d->client.path_when_resolved) return false;
  auto c = *d->client.path_when_resolved;
  return c != platform::TailnetConnection::relay && c != platform::TailnetConnection::unknown;
}

// With `ping`, what was known of the path is not consulted: copy_one_file asks for that after a
// "relay_only" refusal. Ends without a tailnet address are passed over.
boost::asio::awaitable<void> warm_all(const CopyEndpoint& src, const CopyEndpoint& dst, bool ping) {
  for (const auto* e : {&src, &dst}) {
    if (auto ip = tailnet_ip(*e)) {
      if (ping) co_await platform::warm_tailnet_path(*ip, std::chrono::seconds(5));
      else if (!path_known_good(*e)) co_await platform::tailscale_peer_warm(*ip);
    }
  }
}

// Raises the known approval time-out to the destination device's; any
// failure leaves it as it is.
boost::asio::awaitable<void> learn_policy(const CopyEndpoint& dst) {
  auto* d = std::get_if<DeviceEnd>(&dst);
  if (!d) co_return;
  try {
    client::Query none;
    auto policy = co_await d->client.get_json("/v1/policy", std::move(none), client::kShortLimit);
    if (auto* o = policy.if_object())
      if (auto* t = o->if_contains("approval_timeout_s")) {
        if (t->is_uint64()) client::learn_approval_timeout(t->get_uint64());
        else if (t->is_int64() && t->get_int64() >= 0) client::learn_approval_timeout(static_cast<std::uint64_t>(t->get_int64()));
      }
  } catch (const std::exception&) {
  }
}

}  // namespace

stdfs::path resolve_local_path(std::string_view text) {
  // A NUL would cut the path short in the C calls made with it later.
  if (text.empty() || text.find('\0') != std::string_view::npos) throw j8::Error("invalid local path");
  if (text == "~" || text.rfind("~/", 0) == 0) {
    auto home = home_folder();
    if (!home) throw j8::Error("no home directory");
    // The slashes after ~ must go, as an absolute right side of / would replace the home folder:
    // "~//docs" leaves "docs" and gives docs inside the home folder. "~" alone leaves nothing and
    // gives the home folder itself.
    std::string_view rest = text.substr(1);
    while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    return rest.empty() ? *home : *home / std::string(rest);
  }
  stdfs::path p{std::string(text)};
  if (!p.is_absolute()) throw j8::Error(fmt::format("local path must be absolute or start with ~/ (got {})", text));
  return p;
}

stdfs::path validate_local_path(std::string_view text) {
  stdfs::path p = resolve_local_path(text);
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") throw j8::Error("local path has no file name");
  for (const auto& c : p)
    if (c == "..") throw j8::Error("local path must not contain .. components");
  // Only the parent has to exist. Its links are resolved, and the name goes back on as it was, so
  // the file itself may be missing.
  stdfs::path parent = p.parent_path();
  std::error_code ec;
  stdfs::path canon = stdfs::canonical(parent, ec);
  if (ec) {
    try {
      throw j8::Error(ec.message());
    } catch (...) {
      throw_with_context(fmt::format("destination directory {} does not exist", parent.string()));
    }
  }
  return canon / name;
}

// Works on the text alone, so ".." after a link removes the link's name, not the last part of its
// target. At the root it does nothing: "/a/../../b" goes from "/a" to "/", stays there, and ends
// as "/b". A trailing slash comes through as an empty last component and is kept, which leaves
// run_copy without a source name.
stdfs::path normalize_lexically(const stdfs::path& p) {
  stdfs::path out;
  for (const auto& c : p) {
    if (c == ".") continue;
    if (c == "..") {
      if (out.has_filename() && out != out.root_path()) out = out.parent_path();
      continue;
    }
    out /= c;
  }
  return out;
}

bool wants_contents(const client::RemoteSpec& spec) {
  if (auto* l = std::get_if<client::LocalPath>(&spec))
    return !l->path.empty() && (l->path.back() == '/' || l->path.back() == '\\');
  auto& d = std::get<client::DevicePath>(spec);
  return !d.path.empty() && d.path.back() == '/' && d.path != "/";
}

void add_timing(json::object& report, double seconds, std::uint64_t transferred, std::size_t streams) {
  report["seconds"] = std::round(seconds * 100.0) / 100.0;
  // The rate is in millions of bytes per second, from the unrounded time: 50,000,000 bytes in 4 s
  // give 12.5. The floor of 0.001 s keeps an instant copy from dividing by zero.
  report["mb_per_s"] = std::round(static_cast<double>(transferred) / 1e6 / std::max(seconds, 0.001) * 10.0) / 10.0;
  report["streams"] = static_cast<std::uint64_t>(streams);
}

std::chrono::seconds attempt_backoff(unsigned k) {
  if (k < 2) return std::chrono::seconds(0);
  // The cap on the exponent keeps the shift in range for a large k: k = 3 gives 1 << 2 = 4 s, k =
  // 5 gives 1 << 4 = 16, cut to 15.
  unsigned e = std::min(k - 1, 4u);
  return std::chrono::seconds(std::min(1u << e, 15u));
}

namespace {

// None means that the device answered "not_found". For a source, a missing route is raised
// instead, so that callers can tell an older daemon from an absent file; for a destination both
// read as none.
boost::asio::awaitable<std::optional<device_records::RemoteStat>> stat_device(const DeviceEnd& d, bool for_upload) {
  try {
    co_return co_await fetch_remote_stat(d.client, d.path, false, for_upload);
  } catch (const client::ApiFailure& f) {
    // A daemon without the route is not a missing source.
    if (f.code() != "not_found" || (!for_upload && is_missing_endpoint(f))) throw;
  }
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> stat_endpoint(const CopyEndpoint& e, bool for_upload) {
  if (auto* l = std::get_if<LocalEnd>(&e)) {
    auto p = l->path;
    auto read_local_kind = [p] { return local_kind(p); };
    co_return co_await async::run_blocking(std::move(read_local_kind));
  }
  auto st = co_await stat_device(std::get<DeviceEnd>(e), for_upload);
  if (!st) co_return std::nullopt;
  co_return st->kind;
}

boost::asio::awaitable<CopyEndpoint> resolve_copy_endpoint(const client::RemoteSpec& spec) {
  if (auto* d = std::get_if<client::DevicePath>(&spec)) {
    auto c = co_await client::for_device(d->device);
    co_return DeviceEnd{d->device, std::move(c), d->path};
  }
  const std::string& text = std::get<client::LocalPath>(spec).path;
  stdfs::path p;
  // Only the ~ forms go through resolve_local_path, which would refuse a relative path; here such
  // a path counts from the current folder.
  if (text == "~" || text.rfind("~/", 0) == 0) p = resolve_local_path(text);
  else if (stdfs::path(text).is_absolute()) p = text;
  else p = stdfs::current_path() / text;
  co_return LocalEnd{normalize_lexically(p)};
}

namespace {

// The last name of a device's path, trailing slashes left out.
std::string last_name(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Runs `ask`, keeping its failure for the caller to raise in its own order.
template <class F>
boost::asio::awaitable<void> kept_failure(F ask, std::exception_ptr& failure) {
  try {
    co_await ask();
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

boost::asio::awaitable<json::object> run_copy(CopyEndpoint src, CopyEndpoint dst, CopySettings settings,
                                              bool contents) {
  std::optional<std::string> src_kind, dst_kind;
  // A device's answer is kept for the copy's first attempt, which would ask
  // the same question again.
  std::optional<device_records::RemoteStat> src_stat;
  // The two ends are asked at once, and the destination device's policy
  // beside them; a failure of the source is still told first.
  auto stat_source = [&]() -> boost::asio::awaitable<void> {
    try {
      if (auto* d = std::get_if<DeviceEnd>(&src)) {
        src_stat = co_await stat_device(*d, false);
        if (src_stat) src_kind = src_stat->kind;
      } else {
        src_kind = co_await stat_endpoint(src, false);
      }
    } catch (const client::ApiFailure& f) {
      if (!is_missing_endpoint(f)) throw;
      // An older daemon without the stat route: what it can send is a file.
      src_kind = "file";
    }
  };
  auto stat_destination = [&]() -> boost::asio::awaitable<void> { dst_kind = co_await stat_endpoint(dst, true); };
  std::exception_ptr src_failed, dst_failed, never;
  std::vector<boost::asio::awaitable<void>> asks;
  asks.push_back(kept_failure(stat_source, src_failed));
  asks.push_back(kept_failure(stat_destination, dst_failed));
  asks.push_back(kept_failure([&] { return learn_policy(dst); }, never));
  // kept_failure stores what a task raises, so all three run to their end, and the order of the
  // checks below, not that of the answers, decides which error is told. The closures refer to
  // variables of this frame, which holds because they are joined before it goes on.
  co_await async::join_all_first_error(std::move(asks));
  if (src_failed) std::rethrow_exception(src_failed);
  if (dst_failed) std::rethrow_exception(dst_failed);
  if (!src_kind) throw j8::Error(fmt::format("{} does not exist", format_location(src)));
  // The name is empty for a local path with a trailing slash and for a device's root; a folder is
  // then copied into the destination itself.
  std::string name = std::holds_alternative<LocalEnd>(src) ? std::get<LocalEnd>(src).path.filename().string()
                                                             : last_name(std::get<DeviceEnd>(src).path);
  CopyEndpoint final_dst = dst;
  // File a.txt onto folder /in becomes /in/a.txt; folder pics onto folder /in becomes /in/pics, or
  // stays /in with `contents`. When nothing stands at the destination, its path is used as given
  // and so names the copy.
  if (*src_kind == "file" && dst_kind == "dir") final_dst = join_endpoint(dst, name);
  else if (*src_kind == "dir" && dst_kind == "file")
    throw j8::Error(fmt::format("{} is a file, but the source is a folder", format_location(dst)));
  else if (*src_kind == "dir" && dst_kind == "dir" && !contents && !name.empty()) final_dst = join_endpoint(dst, name);
  // A folder on this machine is walked while the device walks its own. Not
  // sooner: the walk's threads starting beside the questions above made
  // their answers three times slower.
  if (*src_kind == "dir") {
    auto ex = co_await boost::asio::this_coro::executor;
    if (auto* l = std::get_if<LocalEnd>(&src); l && !is_local(final_dst)) list_local_tree_early(ex, l->path);
    else if (auto* l = std::get_if<LocalEnd>(&final_dst); l && !is_local(src)) list_local_tree_early(ex, l->path);
  }
  co_return co_await copy_one_file(std::move(src), std::move(final_dst), std::move(settings), std::move(src_stat),
                                   true);
}

boost::asio::awaitable<json::object> copy_one_file(CopyEndpoint src, CopyEndpoint dst, CopySettings settings,
                                                   std::optional<device_records::RemoteStat> source_stat,
                                                   bool policy_read) {
  if (is_local(src) && is_local(dst)) throw j8::Error("both ends are on this machine; use the system cp");
  co_await warm_all(src, dst, false);
  if (!policy_read) co_await learn_policy(dst);
  auto progress = Progress::create(settings.progress_sink);
  // Each allows one recovery for the whole copy, not one per attempt.
  bool started_over = false, relay_handled = false;
  std::exception_ptr last;
  for (unsigned attempt = 1;; ++attempt) {
    // The waits before attempts 2 to 8 add up to 2 + 4 + 8 + 15 + 15 + 15 + 15 = 74 s. After the
    // eighth failure the latest one is raised unchanged.
    if (attempt > 8) {
      if (last) std::rethrow_exception(last);
      throw j8::Error("transfer failed");
    }
    if (auto wait = attempt_backoff(attempt); wait.count() > 0) co_await async::sleep_for(wait);
    progress->reset_counters();
    // Taken after the back-off and anew for each attempt, so the reported time and rate are those
    // of the attempt that succeeded.
    const auto began = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    std::optional<json::object> result;
    bool folder = false;
    try {
      std::string kind;
      std::optional<device_records::RemoteStat> stat;
      if (auto* d = std::get_if<DeviceEnd>(&src)) {
        bool older = false;
        try {
          // The answer handed in serves once; a later attempt asks afresh, as the source may have
          // changed since.
          if (source_stat) stat = std::exchange(source_stat, std::nullopt);
          else stat = co_await fetch_remote_stat(d->client, d->path, false, false);
        } catch (const client::ApiFailure& f) {
          if (!is_missing_endpoint(f)) throw;
          older = true;
        }
        if (older) {
          // A daemon without the stat route serves whole files only.
          auto* l = std::get_if<LocalEnd>(&dst);
          if (!l)
            throw j8::Error(fmt::format(
                "{} runs an older j8 that cannot take part in this copy; update it (`j8 update`) on that device",
                format_location(dst)));
          result = co_await download(d->client, d->path, l->path.string(), progress);
        } else {
          kind = stat->kind;
        }
      } else {
        auto p = std::get<LocalEnd>(src).path;
        auto stat_local_source = [p] {
          struct stat st {};
          if (::stat(p.c_str(), &st) != 0) {
            std::error_code ec(errno, std::generic_category());
            try {
              throw j8::Error(ec.message());
            } catch (...) {
              throw_with_context(fmt::format("cannot read {}", p.string()));
            }
          }
          return std::string(S_ISDIR(st.st_mode) ? "dir" : "file");
        };
        auto k = co_await async::run_blocking(std::move(stat_local_source));
        kind = k;
      }
      folder = kind == "dir";
      if (result) {
      } else if (folder) {
        result = co_await copy_folder(src, dst, settings, progress);
      } else {
        result = co_await copy_file(std::nullopt, stat, src, dst, settings, progress, started_over);
      }
    } catch (...) {
      // Kept for later and not handled here: co_await is not allowed inside a catch block, and
      // recovery may have to warm the path. For the same reason the handler below only sets
      // warm_now.
      failure = std::current_exception();
    }
    if (result) {
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      std::uint64_t moved;
      if (folder) {
        moved = progress->done_bytes.load();
      } else {
        std::uint64_t bytes = json_u64(*result, "bytes"), from = json_u64(*result, "resumed_from");
        // A resumed file counts only what was moved now: 1,000 bytes resumed from 400 give 600.
        // The comparison keeps the unsigned subtraction from wrapping.
        moved = from > bytes ? 0 : bytes - from;
      }
      add_timing(*result, secs, moved, settings.streams);
      progress->draw(true);
      co_return std::move(*result);
    }
    bool warm_now = false;
    try {
      // The order of the cases matters. A full disk is recognised before the rule for a status of
      // 500 or more, since 507 is one of its signs and would otherwise be retried until the
      // attempts run out. A second "relay_only" no longer takes the first branch and is judged by
      // the later ones. A case that does not throw leads to the next attempt.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      last = failure;
      if (is_api_code(e, "relay_only") && !relay_handled) {
        relay_handled = true;
        warm_now = true;
      } else if (has_integrity_or_changed(e) || is_integrity_failure(e) || is_missing_upload_session(e)) {
        if (started_over) throw;
        log::warn("j8::transfer", "{}; starting over", error_chain(e));
        started_over = true;
      } else if (is_disk_full(e)) {
        throw_with_context(fmt::format("{} has no room for the copy; free some space there and run the same command "
                                       "again to resume",
                                       format_location(dst)));
      } else if (is_retryable_transfer_error(e) || is_api_code(e, "busy") ||
                 (find_api_failure(e) && find_api_failure(e)->status() >= 500)) {
        log::warn("j8::transfer", "transfer interrupted (attempt {}): {}", attempt, error_chain(e));
      } else {
        throw;
      }
    }
    if (warm_now) co_await warm_all(src, dst, true);
  }
}

}  // namespace j8::copy
