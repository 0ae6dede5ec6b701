#include <cstddef>
#include <cstdint>
#include <string>

#include "j8-acp/proc/agent_process.hpp"
#include "j8-acp/rpc/json_rpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The line splitter over the raw bytes, then each line as a message.
  j8::acp::LineSplitter split(4096);
  auto each = [](std::string line) { (void)j8::acp::decode_rpc_line(line); };
  split.feed(bytes.substr(0, size / 2), each);
  split.feed(bytes.substr(size / 2), each);
  if (auto last = split.end()) each(std::move(*last));
  return 0;
}
