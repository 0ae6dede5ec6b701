// The lines of Codex's app server and of Muse, each decoded and handed to
// both drivers' translations with one chat's state across the lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "j8-acp/codex/codex_translate.hpp"
#include "j8-acp/muse/muse_translate.hpp"
#include "j8-acp/proc/agent_process.hpp"
#include "j8-acp/rpc/json_rpc.hpp"

// Shapes meant for one driver also reach the other, which has to cope with them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace acp = j8::acp;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  acp::codex::TranslationState codex;
  acp::muse::ItemState muse;
  auto each = [&](std::string line) {
    auto msg = acp::decode_rpc_line(line);
    // A line that does not decode is dropped and the following ones still run.
    if (!msg) return;
    auto* call = std::get_if<acp::RpcCall>(&*msg);
    if (!call) return;
    // An id marks a request that expects an answer; a call without one is a notification and takes
    // the longer path below.
    if (call->id) {
      auto q = acp::codex::translate_request(codex, call->method, call->params, acp::codex::id_text_of(*call->id));
      (void)q;
      (void)acp::muse::approval_question(call->params);
      return;
    }
    (void)acp::codex::translate_notification(codex, call->method, call->params);
    (void)acp::codex::model_config_event(call->params, std::nullopt, std::nullopt);
    (void)acp::codex::history_events(codex, call->params);
    // get_object needs an object, so is_object is asked first; if_contains gives null when there
    // is no "item".
    if (const auto* item = call->params.is_object() ? call->params.get_object().if_contains("item") : nullptr) {
      (void)acp::muse::translate_item(muse, *item, call->method == "item/completed");
    }
    (void)acp::muse::translate_delta(muse, call->params);
    (void)acp::muse::translate_usage(muse, call->method, call->params);
    (void)acp::muse::history_events(muse, call->params);
  };
  acp::LineSplitter split(1 << 20);
  split.feed(bytes, each);
  // Takes what the splitter still holds, so a last line without a line feed is translated too.
  if (auto last = split.end()) each(std::move(*last));
  return 0;
}
