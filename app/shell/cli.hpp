// The j8 that ships with the app: finding one that is safe to run,
// unpacking the packed copy into a private staging folder while hashing
// exactly the bytes written, placing it under ~/.j8/runtime, and running it
// with a time limit. A program is run only when its SHA-256 is the one this
// app was built with, or matches the name of the folder it was placed in.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace j8::app::shell {

namespace stdfs = std::filesystem;

// The SHA-256 of the j8 packed with this build (64 lowercase hex digits),
// empty when the build packed none.
std::string_view expected_cli_digest();

struct ResourceCli {
  enum class Kind { exe, gz } kind = Kind::exe;
  stdfs::path path;
};
// "j8" or "j8.gz" in `resources`/j8-setup, the plain one preferred.
std::optional<ResourceCli> bundled_cli_paths(const stdfs::path& resources);

// 64 lowercase hex digits; nothing (and the system's text in `error`)
// when the file cannot be read.
std::optional<std::string> sha256_file(const stdfs::path& path, std::string* error = nullptr);

// Whether the program at `path` is one this app may run: its digest is
// `expected`, or its folder (links resolved) is "j8-" and its digest's
// first 16 digits.
bool trusted_cli(const stdfs::path& path, std::string_view expected);

struct LocatedCli {
  stdfs::path path;
  bool bundled = false;
};
struct CliPlaces {
  stdfs::path exe_dir;  // the app's own folder; empty when unknown
  stdfs::path home;     // empty when unknown
  std::string expected;  // the built-in digest
};
// The first trusted j8 of: the app's folder, ~/.local/bin, the newest placed one.
std::optional<LocatedCli> locate_cli(const CliPlaces& places);
// ~/.local/bin/j8 when trusted, else the newest trusted placed program.
std::optional<stdfs::path> find_installed_cli(const stdfs::path& home, std::string_view expected);

// Nothing, or why the folder cannot be used (created 0700 when missing).
std::optional<std::string> ensure_plain_folder(const stdfs::path& path);

struct StagedCli {
  stdfs::path program;
  std::string digest;
  stdfs::path folder;
};
// A blocking job. Failure texts are the person's sentences.
std::variant<StagedCli, std::string> unpack_cli(const ResourceCli& source, const stdfs::path& home,
                                                std::string_view expected);
std::variant<stdfs::path, std::string> place_cli(const StagedCli& staged, const stdfs::path& home,
                                                 std::string_view version);

struct CliRun {
  std::string text;
  bool ok = false;
};
// Runs the program with standard input from the null device and its output
// captured, its group ended at the limit. Throws CommandError "spawn: ..."
// or "timeout: `j8 <first argument>` did not finish in <limit> s".
boost::asio::awaitable<CliRun> run_cli(stdfs::path program, std::vector<std::string> args,
                                       std::chrono::seconds limit);
// How run_cli joins standard output and error.
std::string combine_output(std::string_view out, std::string_view err);

}  // namespace j8::app::shell
