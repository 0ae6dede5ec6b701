// j8-computer-use: the daemon's hands on an X11 desktop. Run as
// "j8-computer-use mcp --direct", it speaks MCP (JSON-RPC 2.0, one JSON text
// per line) on standard input and output, one request at a time. Input goes
// through XTest, the window list through EWMH (the screen facility), a
// window's elements through AT-SPI when an accessibility bus answers (else
// get_window_state is refused with "facility_unavailable").
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "platform/linux/computer_use/agent_cursor.hpp"
#include "platform/linux/computer_use/atspi.hpp"
#include "platform/screen.hpp"

namespace {

namespace json = boost::json;

constexpr std::string_view kVersion = "0.1.10-beta";


// One X connection for input: XTest events and the keyboard mapping.
class Input {
 public:
  Input() {
    int n = 0;
    c_ = xcb_connect(nullptr, &n);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to the X display");
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < n; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_key_ = setup->min_keycode;
    max_key_ = setup->max_keycode;
    auto* map = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, min_key_, static_cast<std::uint8_t>(max_key_ - min_key_ + 1)), nullptr);
    if (map) {
      per_ = map->keysyms_per_keycode;
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
      int count = xcb_get_keyboard_mapping_keysyms_length(map);
      for (int i = 0; i < count; ++i) {
        int code = min_key_ + i / per_;
        int level = i % per_;
        if (level > 1 || syms[i] == 0) continue;
        auto [pos, fresh] = keys_.emplace(syms[i], std::make_pair(static_cast<xcb_keycode_t>(code), level == 1));
        if (!fresh && pos->second.second && level == 0) pos->second = {static_cast<xcb_keycode_t>(code), false};
      }
      std::free(map);
    }
  }
  ~Input() { xcb_disconnect(c_); }

  void move(int x, int y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    sync();
    if (on_move) on_move(x, y);
  }
  // The agent cursor follows the pointer.
  std::function<void(int, int)> on_move;
  void button(std::uint8_t b, bool down) {
    xcb_test_fake_input(c_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
  }
  void key(xcb_keycode_t code, bool down) {
    xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
  }
  // The key and whether it needs shift; none when no key makes the symbol.
  std::optional<std::pair<xcb_keycode_t, bool>> key_for(xcb_keysym_t sym) const {
    auto it = keys_.find(sym);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void sync() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  int min_key_ = 8, max_key_ = 255, per_ = 1;
  std::map<xcb_keysym_t, std::pair<xcb_keycode_t, bool>> keys_;
};

struct Refusal {
  std::string code;
  std::string message;
};

json::object refusal_result(const Refusal& r) {
  json::object sc{{"refusal", json::object{{"code", r.code}, {"message", r.message}}}};
  return json::object{{"content", json::array{json::object{{"type", "text"}, {"text", r.message}}}},
                      {"isError", true},
                      {"structuredContent", sc}};
}

json::object ok_result(std::string text, json::object structured) {
  return json::object{{"content", json::array{json::object{{"type", "text"}, {"text", std::move(text)}}}},
                      {"isError", false},
                      {"structuredContent", std::move(structured)}};
}

double num(const json::object& o, std::string_view k, double fallback = 0) {
  auto* v = o.if_contains(k);
  if (!v) return fallback;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return double(v->as_int64());
  if (v->is_uint64()) return double(v->as_uint64());
  return fallback;
}

std::string str(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

xcb_keysym_t keysym_of(std::string name) {
  static const std::map<std::string, xcb_keysym_t> kNames = {
      {"return", 0xff0d},   {"enter", 0xff0d},     {"tab", 0xff09},     {"escape", 0xff1b}, {"esc", 0xff1b},
      {"backspace", 0xff08}, {"delete", 0xffff},   {"space", 0x20},     {"home", 0xff50},   {"end", 0xff57},
      {"left", 0xff51},     {"up", 0xff52},        {"right", 0xff53},   {"down", 0xff54},   {"pageup", 0xff55},
      {"pagedown", 0xff56}, {"ctrl", 0xffe3},      {"control", 0xffe3}, {"shift", 0xffe1},  {"alt", 0xffe9},
      {"super", 0xffeb},    {"meta", 0xffe7},      {"cmd", 0xffeb},     {"f1", 0xffbe},     {"f2", 0xffbf},
      {"f3", 0xffc0},       {"f4", 0xffc1},        {"f5", 0xffc2},      {"f12", 0xffc9}};
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto it = kNames.find(lower); it != kNames.end()) return it->second;
  if (name.size() == 1 && static_cast<unsigned char>(name[0]) >= 0x20 && static_cast<unsigned char>(name[0]) < 0x7f) {
    return static_cast<unsigned char>(name[0]);
  }
  return 0;
}

// The daemon's resolved colour, J8 orange without one.
std::uint32_t cursor_colour() {
  const char* given = std::getenv("J8_CURSOR_COLOR");
  auto rgb = j8::computer_use::parse_colour(given ? given : "");
  return rgb ? *rgb : *j8::computer_use::parse_colour(j8::computer_use::kDefaultCursorColour);
}

class Helper {
 public:
  json::value call(const std::string& tool, const json::object& args) {
    if (tool == "start_session") {
      sessions_.insert(str(args, "session"));
      return ok_result("session started", {});
    }
    if (tool == "end_session") {
      sessions_.erase(str(args, "session"));
      ax_.end_session(str(args, "session"));
      return ok_result("session ended", {});
    }
    if (tool == "list_windows") return list_windows();
    if (args.contains("session") && !sessions_.contains(str(args, "session"))) {
      return refusal_result({"session_not_started", "session '" + str(args, "session") +
                                                        "' has not been started; call start_session first"});
    }
    if (tool == "set_agent_cursor_motion") {
      cursor_.set_idle_hide(std::chrono::milliseconds(static_cast<long>(std::clamp(num(args, "idle_hide_ms", 3000), 0.0, 600000.0))));
      return ok_result("ok", {});
    }
    cursor_.set_label(str(args, "session"));
    try {
      if (tool == "get_window_state") return window_state(args);
      if (args.contains("element_token")) return element_click(args);
      return act(tool, args);
    } catch (const j8::computer_use::AccessibilityUnavailable& e) {
      return refusal_result({"facility_unavailable", e.what()});
    } catch (const j8::computer_use::StaleElement& e) {
      return refusal_result({"stale_element", e.what()});
    } catch (const std::exception& e) {
      return refusal_result({"failed", e.what()});
    }
  }

 private:
  Input& input() {
    if (!input_) {
      input_.emplace();
      input_->on_move = [this](int x, int y) { cursor_.show_at(x, y); };
    }
    return *input_;
  }

  json::value list_windows() {
    json::array out;
    try {
      auto screen = j8::platform::open_screen();
      for (const auto& w : screen->windows()) {
        if (w.minimised) continue;
        out.push_back(json::object{{"window_id", w.id},
                                   {"pid", w.pid},
                                   {"app_name", w.app},
                                   {"title", w.title},
                                   {"bounds", json::object{{"x", w.x}, {"y", w.y}, {"width", w.w}, {"height", w.h}}},
                                   {"on_current_space", true}});
      }
    } catch (const std::exception& e) {
      return refusal_result({"failed", e.what()});
    }
    std::string text = std::to_string(out.size()) + " windows";
    return ok_result(text, json::object{{"windows", std::move(out)}});
  }

  json::value window_state(const json::object& args) {
    auto id = static_cast<std::uint32_t>(num(args, "window_id"));
    std::optional<j8::platform::ScreenWindow> found;
    for (auto& w : j8::platform::open_screen()->windows()) {
      if (w.id == id) found = std::move(w);
    }
    if (!found) return refusal_result({"window_not_found", "no window with id " + std::to_string(id)});
    auto max = static_cast<std::size_t>(std::clamp(num(args, "max_elements", 700), 1.0, 5000.0));
    auto budget = std::chrono::milliseconds(static_cast<long>(std::clamp(num(args, "timeout_ms", 4000), 100.0, 30000.0)));
    json::object sc = ax_.window_state(*found, str(args, "session"), max, budget);
    std::size_t n = sc["elements"].as_array().size();
    return ok_result(std::to_string(n) + " elements of window " + std::to_string(id), std::move(sc));
  }

  // A click on an element of the latest reading: through the pointer at its
  // centre, or in the background by its own action.
  json::value element_click(const json::object& args) {
    const std::string session = str(args, "session"), token = str(args, "element_token");
    const bool right = str(args, "button") == "right";
    const int count = std::clamp(int(num(args, "count", 1)), 1, 3);
    if (str(args, "delivery_mode") == "background") {
      if (count != 1 || !ax_.perform(session, token, right)) {
        return refusal_result({"background_refused", "refused: the element offers no action for this click in the "
                                                     "background"});
      }
      return ok_result("performed the element's action", json::object{{"effect", "delivered"}, {"path", "action"}});
    }
    j8::computer_use::ElementPlace at = ax_.locate(session, token);
    int x = int(at.centre_x), y = int(at.centre_y);
    input().move(x, y);
    for (int i = 0; i < count; ++i) {
      input().button(right ? 3 : 1, true);
      input().button(right ? 3 : 1, false);
    }
    return ok_result("clicked " + at.role + " '" + at.name + "' at (" + std::to_string(x) + ", " + std::to_string(y) + ")",
                     json::object{{"effect", "delivered"}, {"path", "xtest"}});
  }

  // The target's origin in screen pixels: a window's frame, else (0, 0).
  std::pair<int, int> origin(const json::object& args) {
    auto* t = args.if_contains("target");
    if (!t || !t->is_object() || str(t->as_object(), "kind") != "window") return {0, 0};
    auto id = static_cast<std::uint32_t>(num(t->as_object(), "window_id"));
    auto screen = j8::platform::open_screen();
    for (const auto& w : screen->windows()) {
      if (w.id == id) return {w.x, w.y};
    }
    throw std::runtime_error("no window with id " + std::to_string(id));
  }

  void press_keys(const std::vector<std::string>& names) {
    std::vector<xcb_keycode_t> down;
    for (const auto& n : names) {
      xcb_keysym_t sym = keysym_of(n);
      auto k = sym ? input().key_for(sym) : std::nullopt;
      if (!k) throw std::runtime_error("no key for '" + n + "'");
      input().key(k->first, true);
      down.push_back(k->first);
    }
    for (auto it = down.rbegin(); it != down.rend(); ++it) input().key(*it, false);
  }

  void type(const std::string& text) {
    auto shift = input().key_for(0xffe1);
    for (unsigned char ch : text) {
      xcb_keysym_t sym = ch == '\n' ? 0xff0d : ch;
      auto k = input().key_for(sym);
      if (!k) throw std::runtime_error(std::string("no key types '") + char(ch) + "'");
      if (k->second && shift) input().key(shift->first, true);
      input().key(k->first, true);
      input().key(k->first, false);
      if (k->second && shift) input().key(shift->first, false);
    }
  }

  json::value act(const std::string& tool, const json::object& args) {
    json::object done{{"effect", "delivered"}, {"path", "xtest"}};
    if (tool == "move_cursor") {
      int x = int(num(args, "x")), y = int(num(args, "y"));
      input().move(x, y);
      return ok_result("moved the pointer to (" + std::to_string(x) + ", " + std::to_string(y) + ")", done);
    }
    if (tool == "click") {
      auto [ox, oy] = origin(args);
      int x = ox + int(num(args, "x")), y = oy + int(num(args, "y"));
      std::uint8_t b = str(args, "button") == "right" ? 3 : 1;
      input().move(x, y);
      for (int i = 0; i < int(num(args, "count", 1)); ++i) {
        input().button(b, true);
        input().button(b, false);
      }
      return ok_result("clicked at (" + std::to_string(x) + ", " + std::to_string(y) + ")", done);
    }
    if (tool == "scroll") {
      auto [ox, oy] = origin(args);
      std::string dir = str(args, "direction");
      std::uint8_t b = dir == "up" ? 4 : dir == "down" ? 5 : dir == "left" ? 6 : 7;
      input().move(ox + int(num(args, "x")), oy + int(num(args, "y")));
      for (int i = 0; i < int(num(args, "amount", 1)); ++i) {
        input().button(b, true);
        input().button(b, false);
      }
      return ok_result("scrolled " + dir + " path=xtest", done);
    }
    if (tool == "drag") {
      auto [ox, oy] = origin(args);
      input().move(ox + int(num(args, "from_x")), oy + int(num(args, "from_y")));
      input().button(1, true);
      input().move(ox + int(num(args, "to_x")), oy + int(num(args, "to_y")));
      input().button(1, false);
      return ok_result("dragged", done);
    }
    if (tool == "type_text" || tool == "press_key" || tool == "hotkey") cursor_.show_at_pointer();
    if (tool == "type_text") {
      type(str(args, "text"));
      return ok_result("typed", done);
    }
    if (tool == "press_key") {
      press_keys({str(args, "key")});
      return ok_result("pressed " + str(args, "key"), done);
    }
    if (tool == "hotkey") {
      std::vector<std::string> keys;
      if (auto* k = args.if_contains("keys"); k && k->is_array()) {
        for (const auto& v : k->as_array()) {
          if (v.is_string()) keys.emplace_back(v.as_string());
        }
      }
      press_keys(keys);
      return ok_result("pressed a chord", done);
    }
    return refusal_result({"unknown_tool", "unknown tool " + tool});
  }

  // Destroyed after input_, whose hook points at it.
  j8::computer_use::AgentCursor cursor_{cursor_colour()};
  std::optional<Input> input_;
  std::set<std::string> sessions_;
  j8::computer_use::Accessibility ax_;
};

json::array tool_list() {
  json::array tools;
  for (const char* name : {"list_windows", "get_window_state", "start_session", "end_session",
                           "set_agent_cursor_motion", "click", "move_cursor", "scroll", "drag", "type_text",
                           "press_key", "hotkey"}) {
    tools.push_back(json::object{{"name", name}, {"inputSchema", json::object{{"type", "object"}}}});
  }
  return tools;
}

void answer(const json::value& id, json::value result) {
  json::object o{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  std::cout << json::serialize(o) << '\n' << std::flush;
}

void fail(const json::value& id, int code, std::string message) {
  json::object o{{"jsonrpc", "2.0"}, {"id", id}, {"error", json::object{{"code", code}, {"message", message}}}};
  std::cout << json::serialize(o) << '\n' << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "mcp") {
    std::fprintf(stderr, "usage: j8-computer-use mcp [--direct]\n");
    return 2;
  }
  std::ios::sync_with_stdio(false);
  Helper helper;
  for (std::string line; std::getline(std::cin, line);) {
    json::value msg;
    boost::system::error_code ec;
    msg = json::parse(line, ec);
    if (ec || !msg.is_object()) continue;
    const auto& o = msg.as_object();
    const json::value* id = o.if_contains("id");
    std::string method = str(o, "method");
    if (!id) continue;  // a notification
    if (method == "initialize") {
      answer(*id, json::object{{"protocolVersion", "2025-06-18"},
                               {"capabilities", json::object{{"tools", json::object{}}}},
                               {"serverInfo", json::object{{"name", "j8-computer-use"}, {"version", kVersion}}}});
    } else if (method == "tools/list") {
      answer(*id, json::object{{"tools", tool_list()}});
    } else if (method == "tools/call") {
      const json::value* params = o.if_contains("params");
      if (!params || !params->is_object()) {
        fail(*id, -32602, "missing params");
        continue;
      }
      std::string name = str(params->as_object(), "name");
      json::object args;
      if (auto* a = params->as_object().if_contains("arguments"); a && a->is_object()) args = a->as_object();
      std::cerr << "call " << name << std::endl;
      answer(*id, helper.call(name, args));
    } else {
      fail(*id, -32601, "method not found: " + method);
    }
  }
  return 0;
}
