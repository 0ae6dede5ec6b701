// The helper's answer lines: the tool result, the window list, a window's
// state and its elements, the refusal mapping and the rewriting of its texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "j8/daemon/screen/computer.hpp"
#include "j8/daemon/screen/window_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace j8::daemon::screen;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)rewrite_helper_text(text);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return 0;
  (void)windows_from_answer(v);
  WindowIdentity fallback;
  fallback.x = 100;
  fallback.y = 50;
  fallback.width = 640;
  fallback.height = 480;
  (void)build_window_state(v, window_identity(v, 7).value_or(fallback));
  if (!v.is_object()) return 0;
  try {
    HelperCallResult r = read_tool_result(v.as_object());
    (void)r.session_ended();
    (void)windows_from_answer(r.structured);
    (void)build_window_state(r.structured, window_identity(r.structured, 7).value_or(fallback), 3);
    r.is_error = true;
    (void)helper_refusal_error(r, true);
    (void)is_stale_element_error(r);
  } catch (const j8::ApiError&) {
  }
  return 0;
}
