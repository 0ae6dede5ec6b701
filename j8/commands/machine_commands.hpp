// The commands that act on a machine as a whole: awake, wake, service,
// install, doctor, permissions, uninstall, release, update.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "j8/cli/cli.hpp"

namespace j8::commands {

boost::asio::awaitable<void> awake_command(j8::cli::AwakeArgs args);
boost::asio::awaitable<void> wake_command(j8::cli::WakeArgs args);
boost::asio::awaitable<void> service_command(j8::cli::CliCommand::Service args);
boost::asio::awaitable<void> install_command(j8::cli::CliCommand::Install args);
boost::asio::awaitable<void> doctor_command(j8::cli::DoctorArgs args);
boost::asio::awaitable<void> permissions_command(j8::cli::PermissionsArgs args);
boost::asio::awaitable<void> uninstall_command(j8::cli::UninstallArgs args);
boost::asio::awaitable<void> release_command(j8::cli::CliCommand::Release args);
boost::asio::awaitable<void> update_command(j8::cli::UpdateArgs args);
// `j8 selftest <peer>`: ends with CommandExit 1 when a check failed.
boost::asio::awaitable<void> selftest_command(j8::cli::SelftestArgs args);

// The folder of the systemd user unit before the unit is written into it:
// no link among its parts after the first `checked_from`, and the folder
// itself ours with no group or other write. Nothing, or the reason.
std::optional<std::string> unit_folder_refusal(const std::filesystem::path& folder, std::size_t checked_from);
// A staging folder's owner SID: only SYSTEM and Administrators, compared
// on the whole text. Nothing, or the refusal.
std::optional<std::string> staging_owner_refusal(std::string_view path, std::string_view sid);

// A line for people beside `--version`'s output: set in a build that takes
// a test release key, so that such a build never passes for a release.
std::optional<std::string> version_note();

}  // namespace j8::commands
