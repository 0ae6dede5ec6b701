#include "j8/daemon/run/request.hpp"

#include "base/error/error.hpp"
#include "base/text/quote.hpp"

namespace j8::daemon::run {
namespace {

bool blank_only(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::chrono::seconds validate_run_request(const RunRequest& r) {
  if (blank_only(r.cmd) || has_nul(r.cmd) || r.cmd.size() > kCmdMax) {
    throw ApiError::bad_request("cmd must be non-empty, free of NUL bytes and at most 4096 bytes");
  }
  std::size_t arg_bytes = 0;
  for (const auto& a : r.args) arg_bytes += a.size();
  if (r.args.size() > kArgsMax || arg_bytes > kArgsBytesMax) {
    throw ApiError::bad_request("too many arguments (max 1024, 524288 bytes total)");
  }
  for (const auto& a : r.args) {
    if (has_nul(a)) throw ApiError::bad_request("args must not contain NUL bytes");
  }
  std::size_t env_bytes = 0;
  for (const auto& [name, value] : r.env) env_bytes += name.size() + value.size();
  if (r.env.size() > kEnvMax || env_bytes > kEnvBytesMax) {
    throw ApiError::bad_request("env is too large (max 128 variables)");
  }
  for (const auto& [name, value] : r.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      throw ApiError::bad_request("invalid environment variable " + text::debug_quoted(name));
    }
  }
  if (r.timeout_s && (*r.timeout_s == 0 || *r.timeout_s > kTimeoutMax)) {
    throw ApiError::bad_request("timeout_s must be 1..=3600");
  }
  return r.timeout_s ? std::chrono::seconds(*r.timeout_s) : kTimeoutDefault;
}

}  // namespace j8::daemon::run
