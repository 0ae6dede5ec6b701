// The helper's answer lines: the tool result, the window list, the refusal
// mapping and the rewriting of its texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "j8/daemon/screen/computer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace j8::daemon::screen;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)rewrite_helper_text(text);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return 0;
  (void)windows_from_answer(v);
  if (!v.is_object()) return 0;
  try {
    HelperCallResult r = read_tool_result(v.as_object());
    (void)r.session_ended();
    (void)windows_from_answer(r.structured);
    r.is_error = true;
    (void)helper_refusal_error(r, true);
    (void)is_stale_element_error(r);
  } catch (const j8::ApiError&) {
  }
  return 0;
}
