/*
 * Guards the first starts of a newly installed build and can put the old one back.
 * check_pending_update counts starts in a marker file, so the count outlives a crash, and after
 * too many it removes the marker and has the version recorded as failed. It does not move
 * programs: that is the separate step restore_previous_build, which reports a reason when it
 * declines.
 */
#include "j8/daemon/machine/update_pending.hpp"

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/fs/state_file.hpp"
#include "base/log/log.hpp"
#include "base/process/own_program.hpp"
#include "j8/daemon/machine/log_channels.hpp"
#include "j8/daemon/machine/update_apply.hpp"

namespace j8::daemon::machine {
namespace {

namespace stdfs = std::filesystem;
constexpr std::uint64_t kMostStarts = 3;

void remove_marker(const stdfs::path& marker) {
  std::error_code ec;
  stdfs::remove(marker, ec);
}

}  // namespace

// An update state that does not read is left alone, as a refusal leaves it:
// every release check refuses until it is mended anyway.
void record_failed_version(const stdfs::path& data, const std::string& version) {
  try {
    auto text = fs::read_state_file(data / "update-state.json", fs::Links::refuse, 1 << 20);
    // The state is read, changed and written whole, so that remembered channels and the last
    // refusal stay beside the failed version.
    device_records::UpdateStateFile s = text ? device_records::read_update_state(*text) : device_records::UpdateStateFile{};
    s.failed_version = version;
    fs::write_state_file(data / "update-state.json", device_records::update_state_json(s));
  } catch (const std::exception& e) {
    log::warn(kUpdateLog, "could not record j8 {} as failed: {}", version, error_chain(e));
  }
}

std::optional<device_records::Pending> check_pending_update(const stdfs::path& data, std::string_view running_version) {
  const stdfs::path marker = data / kPendingFileName;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present and goes on
  // to the path check.
  if (!stdfs::exists(stdfs::symlink_status(marker, ec))) return std::nullopt;
  for (const auto& p : {data, marker}) {
    if (auto why = fs::check_private_path(p)) {
      log::warn(kUpdateLog, "ignoring the update marker {}: {}", marker.string(), *why);
      return std::nullopt;
    }
  }
  std::optional<std::string> text;
  try {
    text = fs::read_state_file(marker, fs::Links::refuse, 4096);
  } catch (...) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  device_records::Pending pending;
  try {
    pending = device_records::read_pending(*text);
  } catch (...) {
    remove_marker(marker);
    return std::nullopt;
  }
  if (pending.version != running_version) {
    remove_marker(marker);
    return std::nullopt;
  }
  // A marker written with 0 becomes 1, 2 and 3 on the first three starts; the next finds 3, and 3
  // + 1 > 3 ends the trial. Counting comes before the build has proved itself, so a crash later in
  // the start still counts.
  if (std::uint64_t{pending.attempts} + 1 <= kMostStarts) {
    try {
      fs::write_state_file(marker, device_records::pending_json({pending.version, pending.attempts + 1}));
    } catch (...) {
    }
    return std::nullopt;
  }
  remove_marker(marker);
  record_failed_version(data, pending.version);
  return pending;
}

std::optional<std::string> restore_previous_build(const stdfs::path& running) {
  const stdfs::path prev = previous_build_path(running);
  std::error_code ec;
  auto st = stdfs::symlink_status(prev, ec);
  if (ec || !stdfs::exists(st) || stdfs::is_directory(st) || stdfs::is_symlink(st)) {
    return fmt::format("no previous build at {}", prev.string());
  }
  if (auto why = fs::check_private_path(prev)) return fmt::format("not restoring {}: {}", prev.string(), *why);
  // On Linux the path of a running program whose file was removed reads with " (deleted)" at the
  // end. Renaming to it would leave the build under a name nobody starts; a real file of that name
  // passes the exists test.
  if (process::names_removed_file(running) && !stdfs::exists(running, ec)) {
    return fmt::format("not restoring {}: {} is the kernel's name for a removed program file", prev.string(),
                       running.string());
  }
  // One rename: the path holds the failed build or the previous one, never neither.
  stdfs::rename(prev, running, ec);
  if (ec) return fmt::format("could not move {} back to {}: {}", prev.string(), running.string(), ec.message());
  return std::nullopt;
}

stdfs::path running_program() { return process::own_program(); }

std::optional<stdfs::path> enclosing_app_bundle(const stdfs::path& p) {
  // The search begins at the parent, so the name of p itself is not tested, and the nearest match
  // wins: /Apps/X.app/Contents/bin/j8 passes bin and Contents and gives /Apps/X.app. A relative
  // path ends at the empty parent.
  for (stdfs::path dir = p.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (dir.filename().string().ends_with(".app")) return dir;
  }
  return std::nullopt;
}

}  // namespace j8::daemon::machine
