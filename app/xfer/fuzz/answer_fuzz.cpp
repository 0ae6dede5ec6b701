// Reads arbitrary bytes as a daemon's refusal (the first two bytes give the
// status): reading it and naming the failure must never crash or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/xfer/xfer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned status = 400u + (static_cast<unsigned>(data[0]) << 8 | data[1]) % 200u;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  j8::app::xfer::TransferError e = j8::app::xfer::answered_error(status, body);
  (void)e.code_and_message();
  (void)j8::app::xfer::is_retryable(e);
  (void)j8::app::xfer::is_integrity_failure(e);
  (void)j8::app::xfer::is_upload_session_missing(e);
  (void)j8::app::xfer::is_relay_only(e);
  return 0;
}
