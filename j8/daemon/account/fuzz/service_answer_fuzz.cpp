// The account service's answers to the owner's import flows: the first byte
// picks the status, the rest is the body. Read or refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "j8/daemon/account/account_service.hpp"

namespace {
constexpr unsigned kStatuses[] = {200, 201, 204, 302, 400, 403, 404, 409, 429, 500, 503};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    (void)j8::daemon::account::read_service_answer(status, body);
  } catch (const j8::ApiError&) {
  }
  try {
    (void)j8::daemon::account::read_cloud_approver_answer(status, body);
  } catch (const j8::ApiError&) {
  }
  return 0;
}
