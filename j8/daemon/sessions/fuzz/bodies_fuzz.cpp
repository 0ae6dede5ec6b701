// The agent-session request bodies: each is read as its record or refused
// with a ReadError; never a crash. The first byte picks the body; a start
// body that reads also passes the mode check or is refused with an ApiError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error/error.hpp"
#include "j8/daemon/sessions/bodies.hpp"
#include "j8/daemon/sessions/start.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 3) {
      case 0: {
        auto b = j8::json::from_json<j8::daemon::sessions::StartBody>(text);
        (void)j8::daemon::sessions::parse_session_mode(b.mode);
        break;
      }
      case 1: (void)j8::json::from_json<j8::daemon::sessions::PromptBody>(text); break;
      default: (void)j8::json::from_json<j8::daemon::sessions::ConfigBody>(text); break;
    }
  } catch (const j8::json::ReadError&) {
  } catch (const j8::ApiError&) {
  }
  return 0;
}
