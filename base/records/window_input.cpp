#include "base/records/window_input.hpp"

#include "base/text/utf8.hpp"

namespace j8::records {

bool key_names_ok(std::span<const std::string> names) {
  for (const auto& name : names) {
    if (name.empty() || name.size() > kMaxKeyNameBytes) return false;
    std::size_t pos = 0;
    while (pos < name.size()) {
      char32_t c = text::decode_utf8_at(name, pos);
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    }
  }
  return true;
}

}  // namespace j8::records
