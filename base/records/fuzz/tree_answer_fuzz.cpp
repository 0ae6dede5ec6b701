// A tree answer from a device, read by the copy's own reader and by the
// record reader: the same entries from any text both read, and a failure
// from the one exactly when the other fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/records/files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<j8::records::TreeAnswer> plain, ours;
  try {
    plain = j8::json::from_json<j8::records::TreeAnswer>(text);
  } catch (const std::exception&) {
  }
  try {
    ours = j8::records::read_tree_answer(text);
  } catch (const std::exception&) {
  }
  if (plain.has_value() != ours.has_value()) std::abort();
  if (plain && (plain->root != ours->root || plain->skipped != ours->skipped || plain->entries != ours->entries))
    std::abort();
  return 0;
}
