// Reads arbitrary bytes as each answer the bridge takes from other programs
// (a daemon's device list and approval list, a sign-approval refusal, the
// join program's output, the page's Base64): every reader answers, none
// crashes or hangs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "app/bridge/answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace j8::app::bridge;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_join_output(text);
  (void)base64_refusal(text);
  (void)has_bad_id_char(text);
  (void)parse_private_ipv4(text);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return 0;
  (void)parse_connect_devices(v);
  if (auto item = find_approval_item(v, "r1")) {
    (void)approval_text_hidden(*item);
    (void)approval_text_too_long(*item);
    (void)approval_from_other_device(*item, "self");
  }
  (void)sign_error_text(403, v, "desk");
  (void)sign_error_text(503, v, "desk");
  return 0;
}
