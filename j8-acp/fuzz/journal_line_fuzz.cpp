/*
 * Reads the input as a single journal line and sends what it yields through the matching writer
 * and the reader again.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/read_error.hpp"
#include "base/records/agent_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // ReadError is the normal outcome for malformed input; any other exception escapes and ends the
  // run.
  try {
    auto l = j8::records::read_file_line(line);
    // What reads writes back and reads again.
    if (auto* s = std::get_if<j8::records::Stamped>(&l)) {
      (void)j8::records::read_file_line(j8::records::write_stamped(*s));
    } else {
      (void)j8::records::read_file_line(j8::records::write_summary_line(std::get<j8::records::SummaryLine>(l).summary));
    }
  } catch (const j8::json::ReadError&) {
  }
  return 0;
}
