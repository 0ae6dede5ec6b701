// Run bodies: read and checked, or refused with an ApiError; never a crash,
// and a body that passes has a time limit within bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error/error.hpp"
#include "j8/daemon/run/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto r = j8::json::from_json<j8::daemon::run::RunRequest>(text);
    auto limit = j8::daemon::run::validate_run_request(r);
    if (limit.count() < 1 || limit.count() > 3600) std::abort();
  } catch (const j8::json::ReadError&) {
  } catch (const j8::ApiError&) {
  }
  return 0;
}
