// The body of a command run and its checks, before anything is started.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace j8::daemon::run {

struct RunRequest {
  std::string cmd;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_s;
  // Ordered by name, so the first bad name is the same on every read.
  std::map<std::string, std::string> env;
};

inline constexpr std::size_t kCmdMax = 4096;
inline constexpr std::size_t kArgsMax = 1024;
inline constexpr std::size_t kArgsBytesMax = 524'288;
inline constexpr std::size_t kEnvMax = 128;
inline constexpr std::size_t kEnvBytesMax = 131'072;
inline constexpr std::uint64_t kTimeoutMax = 3600;
inline constexpr std::chrono::seconds kTimeoutDefault{60};

// The run's time limit, or ApiError bad_request naming the first check that
// fails, in the order the checks run.
std::chrono::seconds validate_run_request(const RunRequest& r);

}  // namespace j8::daemon::run

template <>
struct j8::json::Record<j8::daemon::run::RunRequest> {
  using T = j8::daemon::run::RunRequest;
  static constexpr std::string_view name = "RunRequest";
  static constexpr auto members =
      std::make_tuple(field("cmd", &T::cmd), field("args", &T::args, defaulted), field("cwd", &T::cwd),
                      field("timeout_s", &T::timeout_s), field("env", &T::env, defaulted));
};
