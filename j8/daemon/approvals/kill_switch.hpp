// The kill switch: the engaged flag that the gate and services read without a
// lock, a change notice raised on every engage, and state.json, which keeps
// the flag across restarts. Every doubt about the file starts it engaged.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.hpp"
#include "base/json/record.hpp"

namespace j8::daemon::approvals {

// The refusal of a kill-guarded request while the switch is engaged; the
// command it names is the command tree's form.
inline constexpr std::string_view kKillSwitchLockedText =
    "the kill switch is engaged on this machine; disengage it locally with `j8 kill off`";

struct KillSwitchFile {
  bool kill_switch = false;
  std::string changed_at;
  std::string changed_by;
};

struct KillBody {
  bool engaged = false;
};

class KillSwitch {
 public:
  // Never fails: an untrusted, unreadable or invalid file starts engaged.
  static std::shared_ptr<KillSwitch> load(std::filesystem::path path);

  bool engaged() const noexcept { return engaged_.load(); }
  // The number of engages so far; a watcher compares it with what it saw.
  std::uint64_t changes() const noexcept { return counter_.load(); }
  // Completes once the counter differs from `seen`.
  boost::asio::awaitable<std::uint64_t> changed(std::uint64_t seen);

  // Blocking: writes the file, then swaps the flag. Throws j8::Error "could
  // not persist the kill switch state" (cause attached) when the write fails;
  // the flag then stays as it was, unless this was an engage, which always
  // takes effect in memory — the failure is still thrown so that no caller
  // believes the engage will survive a restart.
  void persist(bool engaged, std::string_view changed_by);

 private:
  explicit KillSwitch(std::filesystem::path path, bool engaged);
  void raise();

  std::filesystem::path path_;
  std::mutex write_mu_;  // one change at a time: write, then swap
  std::atomic<bool> engaged_;
  std::atomic<std::uint64_t> counter_{0};
  std::mutex notice_mu_;
  std::shared_ptr<async::Event> notice_ = std::make_shared<async::Event>();
};

// Whether a failed persist still engaged the switch (the error is about the
// file only).
struct KillPersistFailed : j8::Error {
  using j8::Error::Error;
};

}  // namespace j8::daemon::approvals

template <>
struct j8::json::Record<j8::daemon::approvals::KillSwitchFile> {
  using T = j8::daemon::approvals::KillSwitchFile;
  static constexpr std::string_view name = "KillSwitchFile";
  static constexpr auto members =
      std::make_tuple(field("kill_switch", &T::kill_switch, defaulted), field("changed_at", &T::changed_at, defaulted),
                      field("changed_by", &T::changed_by, defaulted));
};

template <>
struct j8::json::Record<j8::daemon::approvals::KillBody> {
  using T = j8::daemon::approvals::KillBody;
  static constexpr std::string_view name = "KillBody";
  static constexpr auto members = std::make_tuple(field("engaged", &T::engaged));
};
