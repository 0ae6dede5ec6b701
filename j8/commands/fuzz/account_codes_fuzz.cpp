// Typed or piped e-mail codes and addresses: read or refused, never a crash;
// what is read is six ASCII digits, and a checked address checks again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "base/text/email.hpp"
#include "j8/commands/account_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto code = j8::commands::email_code_from_line(text);
    if (code.size() != 6) std::abort();
    for (char c : code) {
      if (c < '0' || c > '9') std::abort();
    }
  } catch (const j8::Error&) {
  }
  try {
    auto address = j8::text::check_email(text);
    if (j8::text::check_email(address) != address) std::abort();
  } catch (const j8::Error&) {
  }
  return 0;
}
