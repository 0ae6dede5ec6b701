// One output line of an agent's app server, as the client's reader and
// waiter see it: decoded, classified, an answer's outcome taken, and the
// listing readers run over it. Refused or read, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remote/shared/j8-agentkit/src/readers/jsonrpc.hpp"
#include "remote/shared/j8-agentkit/src/readers/listings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace k = j8::agentkit;
  auto frame = k::decode_app_server_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frame) return 0;
  if (frame->kind == k::AppServerFrame::Kind::answer) {
    try {
      auto result = k::app_server_answer_result(frame->value);
      (void)k::acp_initialize_info(result);
      (void)k::read_codex_usage_summary(result);
    } catch (const k::AppServerError&) {
    }
  }
  return 0;
}
