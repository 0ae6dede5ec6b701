#include "app/shell/window_state.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace j8::app::shell {

namespace json = boost::json;

namespace {

std::optional<int> int_member(const json::object& o, std::string_view name, int least, int most) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || !v->is_int64()) return std::nullopt;
  std::int64_t n = v->as_int64();
  if (n < least || n > most) return std::nullopt;
  return static_cast<int>(n);
}

bool bool_member(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

}  // namespace

std::filesystem::path window_state_path() {
  std::filesystem::path base;
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x != nullptr && std::filesystem::path(x).is_absolute()) {
    base = x;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr ? home : "/") / ".config";
  }
  return base / "ded.i8.stream" / ".window-state.json";
}

std::optional<WindowState> read_window_state(std::string_view text) {
  std::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::value* main = v.as_object().if_contains("main");
  if (main == nullptr || !main->is_object()) return std::nullopt;
  const json::object& o = main->as_object();
  auto width = int_member(o, "width", 1, 100000);
  auto height = int_member(o, "height", 1, 100000);
  if (!width || !height) return std::nullopt;
  WindowState s;
  s.width = std::max(*width, kMinWidth);
  s.height = std::max(*height, kMinHeight);
  s.x = int_member(o, "x", -100000, 100000);
  s.y = int_member(o, "y", -100000, 100000);
  if (!s.x || !s.y) s.x = s.y = std::nullopt;
  s.maximized = bool_member(o, "maximized");
  s.fullscreen = bool_member(o, "fullscreen");
  return s;
}

std::string window_state_text(const WindowState& s) {
  json::object main{{"width", s.width}, {"height", s.height}};
  if (s.x && s.y) {
    main["x"] = *s.x;
    main["y"] = *s.y;
  }
  main["maximized"] = s.maximized;
  main["fullscreen"] = s.fullscreen;
  return json::serialize(json::object{{"main", main}}) + "\n";
}

}  // namespace j8::app::shell
