// Join codes, invite tokens and pairing codes from arbitrary text: refused
// with NetError or read, never a crash; what reads writes back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote/net/z8uze/codes.hpp"
#include "remote/net/z8uze/join_codes.hpp"
#include "remote/net/z8uze/net_error.hpp"

using namespace j8::z8uze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto c = parse_join_code_v2(text);
    if (parse_join_code_v2(write_join_code_v2(c)) != c) std::abort();
  } catch (const NetError&) {
  }
  try {
    auto c = parse_join_code_v3(text);
    if (parse_join_code_v3(write_join_code_v3(c)) != c) std::abort();
  } catch (const NetError&) {
  }
  (void)check_invite_token(text);
  try {
    check_join_server_url(text);
  } catch (const NetError&) {
  }
  (void)parse_pairing_code(text);
  (void)verify_device_check_code("device", text);
  (void)valid_device_name(text);
  return 0;
}
