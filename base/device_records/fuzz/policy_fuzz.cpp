// Reads arbitrary bytes as a policy record and as a value tree: the reader
// must fail with a ReadError, never crash, hang or recurse without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/device_records/policy.hpp"
#include "base/json/read_error.hpp"
#include "base/json/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto p = j8::json::from_json<j8::device_records::Policy>(text);
    (void)j8::json::to_json(p);
  } catch (const j8::json::ReadError&) {
  }
  try {
    (void)j8::json::parse_value(text);
  } catch (const j8::json::ReadError&) {
  }
  return 0;
}
