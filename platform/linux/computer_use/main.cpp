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
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "platform/linux/computer_use/agent_cursor.hpp"
#include "platform/linux/computer_use/atspi.hpp"
#include "platform/screen.hpp"

namespace {

namespace json = boost::json;

constexpr std::string_view kVersion = "0.1.10-beta";


// A refusal of the helper's own: its code and message go to the caller.
struct Refused : std::runtime_error {
  Refused(std::string c, const std::string& message) : std::runtime_error(message), code(std::move(c)) {}
  std::string code;
};

// One X connection for input: XTest events and the keyboard mapping.
// Symbols the keyboard map lacks are typed through spare keycodes (those
// with no symbol at all), bound to the symbol for the stroke. A client reads
// a changed map only when it comes to the change's notice, maybe after the
// strokes that follow, so a spare is rebound or unbound only long after its
// last stroke: unbinding waits for a quiet spell, on a thread of its own.
class Input {
 public:
  Input() {
    int n = 0;
    c_ = xcb_connect(nullptr, &n);
    if (int error = xcb_connection_has_error(c_)) {
      xcb_disconnect(c_);
      throw Refused("failed", j8::platform::x_display_failure(error));
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < n; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_key_ = setup->min_keycode;
    max_key_ = setup->max_keycode;
    auto* map = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, min_key_, static_cast<std::uint8_t>(max_key_ - min_key_ + 1)), nullptr);
    if (map) {
      per_ = std::max<int>(map->keysyms_per_keycode, 1);
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
      int count = xcb_get_keyboard_mapping_keysyms_length(map);
      for (int code = min_key_; (code - min_key_ + 1) * per_ <= count && code <= max_key_; ++code) {
        const xcb_keysym_t* row = syms + (code - min_key_) * per_;
        if (std::all_of(row, row + per_, [](xcb_keysym_t s) { return s == 0; })) {
          spares_.push_back(Spare{static_cast<xcb_keycode_t>(code)});
          continue;
        }
        for (int level = 0; level < std::min(per_, 2); ++level) {
          if (row[level] == 0) continue;
          auto [pos, fresh] = keys_.emplace(row[level], std::make_pair(static_cast<xcb_keycode_t>(code), level == 1));
          if (!fresh && pos->second.second && level == 0) pos->second = {static_cast<xcb_keycode_t>(code), false};
        }
      }
      std::free(map);
    }
    unbinder_ = std::thread([this] { unbind_when_quiet(); });
  }
  ~Input() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      release_all();
    }
    wake_.notify_all();
    unbinder_.join();
    xcb_disconnect(c_);
  }

  void move(int x, int y) {
    {
      std::lock_guard lock(mu_);
      xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), 0);
      sync();
    }
    if (on_move) on_move(x, y);
  }
  // The agent cursor follows the pointer.
  std::function<void(int, int)> on_move;
  void button(std::uint8_t b, bool down) {
    std::lock_guard lock(mu_);
    xcb_test_fake_input(c_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
  }

  // Whether the symbol can be typed: on the map, or through a spare key.
  bool can_type(xcb_keysym_t sym) const { return keys_.contains(sym) || !spares_.empty(); }

  // Presses the symbols together in order and releases them in reverse;
  // a single one is a plain stroke. Every key pressed is released, whatever
  // happens.
  void chord(const std::vector<xcb_keysym_t>& syms) {
    std::lock_guard lock(mu_);
    try {
      std::vector<Stroke> strokes;
      for (xcb_keysym_t sym : syms) strokes.push_back(stroke_for(sym, syms));
      for (const Stroke& s : strokes) key(s.code, true);
      release_all();
    } catch (...) {
      release_all();
      throw;
    }
    wake_.notify_all();
  }

  // Types the symbols one after the other, shifted where the map says so.
  void type(const std::vector<xcb_keysym_t>& syms) {
    std::lock_guard lock(mu_);
    try {
      auto shift = keys_.find(kShift);
      for (xcb_keysym_t sym : syms) {
        Stroke s = stroke_for(sym, {});
        const bool shifted = s.shift && shift != keys_.end();
        if (shifted) key(shift->second.first, true);
        key(s.code, true);
        key(s.code, false);
        if (shifted) key(shift->second.first, false);
      }
    } catch (...) {
      release_all();
      throw;
    }
    wake_.notify_all();
  }

  static constexpr xcb_keysym_t kShift = 0xffe1;

 private:
  using Clock = std::chrono::steady_clock;
  struct Stroke {
    xcb_keycode_t code = 0;
    bool shift = false;
  };
  struct Spare {
    xcb_keycode_t code = 0;
    xcb_keysym_t sym = 0;  // bound to, 0 when free
    Clock::time_point used{};
  };
  // How long after its last stroke a spare keeps its symbol: while idle,
  // and when a text needs more spares than there are (typing then waits,
  // once for each round through the spares).
  static constexpr std::chrono::milliseconds kKeep{2000};
  static constexpr std::chrono::milliseconds kKeepWhileTyping{1000};

  // Under mu_ from here on.
  void key(xcb_keycode_t code, bool down) {
    xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
    if (down) {
      held_.push_back(code);
    } else {
      std::erase(held_, code);
    }
  }
  void release_all() {
    while (!held_.empty()) key(held_.back(), false);
  }

  // The key for the symbol; a spare already bound to it, else the free or
  // least recently used spare (not one bound for `keep`), bound to it.
  Stroke stroke_for(xcb_keysym_t sym, const std::vector<xcb_keysym_t>& keep) {
    if (auto it = keys_.find(sym); it != keys_.end()) return {it->second.first, it->second.second};
    if (spares_.empty()) throw Refused("failed", "the keyboard map has no free key for this character");
    Spare* pick = nullptr;
    for (Spare& s : spares_) {
      if (s.sym == sym) {
        s.used = Clock::now();
        return {s.code, false};
      }
      if (s.sym != 0 && std::find(keep.begin(), keep.end(), s.sym) != keep.end()) continue;
      if (!pick || (pick->sym != 0 && (s.sym == 0 || s.used < pick->used))) pick = &s;
    }
    if (!pick) throw Refused("failed", "the keyboard map has too few free keys for this chord");
    if (pick->sym != 0) std::this_thread::sleep_until(pick->used + kKeepWhileTyping);
    bind(pick->code, sym);
    pick->sym = sym;
    pick->used = Clock::now();
    return {pick->code, false};
  }

  void bind(xcb_keycode_t code, xcb_keysym_t sym) {
    std::vector<xcb_keysym_t> row(static_cast<std::size_t>(per_), 0);
    row[0] = sym;
    if (per_ > 1) row[1] = sym;
    xcb_change_keyboard_mapping(c_, 1, code, static_cast<std::uint8_t>(per_), row.data());
    sync();
  }

  // The spares go back to no symbol after a quiet spell, and at the end.
  void unbind_when_quiet() {
    std::unique_lock lock(mu_);
    for (;;) {
      auto bound = [this] { return std::any_of(spares_.begin(), spares_.end(), [](const Spare& s) { return s.sym != 0; }); };
      wake_.wait(lock, [&] { return stopping_ || bound(); });
      Clock::time_point last{};
      for (const Spare& s : spares_) {
        if (s.sym != 0) last = std::max(last, s.used);
      }
      if (!stopping_ && Clock::now() < last + kKeep) {
        wake_.wait_until(lock, last + kKeep);
        continue;
      }
      std::vector<xcb_keysym_t> none(static_cast<std::size_t>(per_), 0);
      for (Spare& s : spares_) {
        if (s.sym == 0) continue;
        xcb_change_keyboard_mapping(c_, 1, s.code, static_cast<std::uint8_t>(per_), none.data());
        s.sym = 0;
      }
      sync();
      if (stopping_) return;
    }
  }

  void sync() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  int min_key_ = 8, max_key_ = 255, per_ = 1;
  std::map<xcb_keysym_t, std::pair<xcb_keycode_t, bool>> keys_;
  std::mutex mu_;  // the connection and what follows
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Spare> spares_;
  std::vector<xcb_keycode_t> held_;  // pressed and not yet released
  std::thread unbinder_;
};

// The keysym that types a character: Tab and Return for tab and line feed,
// Latin-1 as itself, the rest as Unicode keysyms; none for other control
// characters.
xcb_keysym_t keysym_for_char(char32_t c) {
  if (c == U'\t') return 0xff09;
  if (c == U'\n' || c == U'\r') return 0xff0d;
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  if (c <= 0xff) return static_cast<xcb_keysym_t>(c);
  return 0x01000000u | static_cast<xcb_keysym_t>(c);
}

// "U+00F6 'ö'", or "U+0007" for a control character.
std::string describe_char(char32_t c) {
  std::string out = fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
  if (keysym_for_char(c) == 0) return out;
  out += " '";
  j8::text::append_utf8(out, c);
  return out + "'";
}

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
      {"super", 0xffeb},    {"meta", 0xffe7},      {"cmd", 0xffeb},     {"insert", 0xff63}, {"menu", 0xff67}};
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto it = kNames.find(lower); it != kNames.end()) return it->second;
  // F1 to F35.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f' &&
      std::all_of(lower.begin() + 1, lower.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int n = std::stoi(lower.substr(1));
    if (n >= 1 && n <= 35) return static_cast<xcb_keysym_t>(0xffbe + n - 1);
  }
  // One character names its own key.
  if (j8::text::is_valid_utf8(name) && j8::text::count_chars(name) == 1) {
    std::u32string cs = j8::text::decode_utf8(name);
    if (cs[0] != U'\t' && cs[0] != U'\n' && cs[0] != U'\r') return keysym_for_char(cs[0]);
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
    } catch (const Refused& e) {
      return refusal_result({e.code, e.what()});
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

  // Every key is resolved before the first is pressed: a refused chord
  // presses nothing.
  void press_keys(const std::vector<std::string>& names) {
    std::vector<xcb_keysym_t> syms;
    std::vector<std::string> unknown;
    for (const auto& n : names) {
      xcb_keysym_t sym = keysym_of(n);
      if (sym == 0 || !input().can_type(sym)) unknown.push_back("'" + j8::text::to_valid_utf8(n) + "'");
      syms.push_back(sym);
    }
    if (!unknown.empty()) {
      std::string list;
      for (const auto& u : unknown) list += (list.empty() ? "" : ", ") + u;
      throw Refused("failed", "no key for " + list + "; nothing was pressed");
    }
    input().chord(syms);
  }

  // The whole text is checked before anything is typed: a refusal types
  // nothing.
  void type(const std::string& text) {
    std::u32string chars = j8::text::decode_utf8(text);
    std::vector<xcb_keysym_t> syms;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      if (chars[i] == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') continue;  // one line break
      xcb_keysym_t sym = keysym_for_char(chars[i]);
      if (sym == 0 || !input().can_type(sym)) {
        throw Refused("failed", "cannot type " + describe_char(chars[i]) + " (character " + std::to_string(i + 1) +
                                    "); nothing was typed");
      }
      syms.push_back(sym);
    }
    input().type(syms);
  }

  // On X11 input reaches a window only through the one real pointer and
  // keyboard (XTest); synthetic events are ignored by most programs.
  static std::optional<json::value> background_refusal(const std::string& tool, const json::object& args) {
    static const std::map<std::string, std::string> kWhat = {
        {"click", "a click"},     {"scroll", "a scroll"},   {"drag", "a drag"},
        {"type_text", "typing"}, {"press_key", "a key"}, {"hotkey", "a key chord"}};
    auto it = kWhat.find(tool);
    if (it == kWhat.end() || str(args, "delivery_mode") != "background") return std::nullopt;
    return refusal_result({"background_refused", "refused: on this X desktop " + it->second +
                                                     " reaches a window only through the real pointer and keyboard"});
  }

  json::value act(const std::string& tool, const json::object& args) {
    if (auto refused = background_refusal(tool, args)) return *refused;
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
  std::cout << j8::json::write_compact(o) << '\n' << std::flush;
}

void fail(const json::value& id, int code, std::string message) {
  json::object o{{"jsonrpc", "2.0"}, {"id", id}, {"error", json::object{{"code", code}, {"message", message}}}};
  std::cout << j8::json::write_compact(o) << '\n' << std::flush;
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
    if (ec || !msg.is_object()) {
      // JSON-RPC's answer to what cannot be read: the caller learns at once.
      if (!line.empty()) fail(nullptr, -32700, "parse error: " + (ec ? ec.message() : std::string("not an object")));
      continue;
    }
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
