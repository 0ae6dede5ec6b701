#include "j8/daemon/screen/window_state.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <boost/json/object.hpp>

#include "base/text/utf8.hpp"

namespace j8::daemon::screen {

namespace bj = boost::json;

namespace {

std::string trimmed(const bj::value* v) {
  if (!v || !v->is_string()) return {};
  std::string_view s = v->as_string();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

struct Rect {
  double x, y, w, h;
};

std::optional<Rect> frame_of(const bj::object& e) {
  const bj::value* f = e.if_contains("frame");
  if (!f || !f->is_object()) return std::nullopt;
  const auto& o = f->as_object();
  auto x = json_number(o.if_contains("x")), y = json_number(o.if_contains("y"));
  auto w = json_number(o.if_contains("w")), h = json_number(o.if_contains("h"));
  if (!x || !y || !w || !h) return std::nullopt;
  return Rect{*x, *y, *w, *h};
}

// Whether element frames are window-relative; the helper may say, else the
// rectangles tell.
bool frames_relative(const bj::object& sc, const WindowIdentity& win) {
  if (const bj::value* cf = sc.if_contains("coordinate_frame"); cf && cf->is_string() && cf->as_string() == "desktop") {
    return false;
  }
  std::vector<Rect> rects;
  if (const bj::value* els = sc.if_contains("elements"); els && els->is_array()) {
    for (const auto& e : els->as_array()) {
      if (!e.is_object()) continue;
      if (auto r = frame_of(e.as_object())) rects.push_back(*r);
    }
  }
  if (rects.empty()) return true;
  const double wx = win.x, wy = win.y, ww = win.width, wh = win.height;
  auto near = [](double a, double b) { return std::abs(a - b) <= 2; };
  if (!(std::abs(wx) <= 2 && std::abs(wy) <= 2)) {
    bool a = false, b = false;
    for (const auto& r : rects) {
      a = a || (near(r.x, wx) && near(r.y, wy) && near(r.w, ww) && near(r.h, wh));
      b = b || (std::abs(r.x) <= 2 && std::abs(r.y) <= 2 && near(r.w, ww) && near(r.h, wh));
    }
    if (a != b) return b;
  }
  std::size_t screen = 0, relative = 0;
  for (const auto& r : rects) {
    screen += r.x >= wx - 16 && r.x <= wx + ww + 16 && r.y >= wy - 16 && r.y <= wy + wh + 16;
    relative += r.x >= -16 && r.x <= ww + 16 && r.y >= -16 && r.y <= wh + 16;
  }
  return !(screen > relative);
}

bool structural(std::string_view role) {
  static constexpr std::array<std::string_view, 26> kRoles = {
      "list",       "tree",         "panel",        "group",        "frame",        "table",     "filler",
      "window",     "unknown",      "section",      "generic",      "AXGroup",      "viewport",  "tool bar",
      "menu bar",   "grouping",     "separator",    "AXUnknown",    "split pane",   "scroll bar", "scroll pane",
      "layered pane", "AXScrollArea", "AXSplitGroup", "AXLayoutArea", "redundant object"};
  return std::find(kRoles.begin(), kRoles.end(), role) != kRoles.end();
}

bool text_like(std::string_view role) {
  std::string lower(role);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("label") != std::string::npos) return false;
  for (std::string_view w : {"text", "entry", "edit", "document", "password", "search", "combo", "textfield", "textarea"}) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<double> json_number(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return double(v->as_int64());
  if (v->is_uint64()) return double(v->as_uint64());
  return std::nullopt;
}

std::int32_t to_i32(double d) {
  if (std::isnan(d)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::trunc(d), double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}

std::uint32_t to_u32(double d) {
  if (std::isnan(d)) return 0;
  return static_cast<std::uint32_t>(std::clamp(std::trunc(d), 0.0, 4294967295.0));
}

std::optional<std::uint32_t> low_u32(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return static_cast<std::uint32_t>(v->as_uint64());
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint32_t>(v->as_int64());
  return std::nullopt;
}

std::string cut_label(std::string_view text) {
  if (text.size() <= 80) return std::string(text);
  return std::string(text.substr(0, text::floor_char_boundary(text, 80))) + "...";
}

std::optional<WindowIdentity> window_identity(const bj::value& structured, std::uint32_t window_id) {
  if (!structured.is_object()) return std::nullopt;
  const auto& sc = structured.as_object();
  const bj::value* b = sc.if_contains("window_bounds");
  auto pid = low_u32(sc.if_contains("pid"));
  if (!b || !b->is_object() || !pid) return std::nullopt;
  const auto& bo = b->as_object();
  auto x = json_number(bo.if_contains("x")), y = json_number(bo.if_contains("y"));
  auto w = json_number(bo.if_contains("width")), h = json_number(bo.if_contains("height"));
  if (!x || !y || !w || !h) return std::nullopt;
  WindowIdentity id;
  id.app_name = trimmed(sc.if_contains("app_name"));
  id.title = trimmed(sc.if_contains("window_title"));
  id.window_id = window_id;
  id.pid = *pid;
  id.x = to_i32(*x);
  id.y = to_i32(*y);
  id.width = to_u32(*w);
  id.height = to_u32(*h);
  return id;
}

AxWindowState build_window_state(const bj::value& structured, const WindowIdentity& identity, std::size_t limit) {
  AxWindowState st;
  static_cast<WindowIdentity&>(st) = identity;
  st.taken_at = std::chrono::steady_clock::now();
  if (!structured.is_object()) return st;
  const auto& sc = structured.as_object();
  const bool relative = frames_relative(sc, identity);
  const std::int32_t off_x = relative ? identity.x : 0, off_y = relative ? identity.y : 0;
  if (const bj::value* t = sc.if_contains("truncated"); t && t->is_bool()) st.truncated = t->as_bool();
  st.snapshot_id = trimmed(sc.if_contains("snapshot_id"));
  const bj::value* items = sc.if_contains("elements");
  if (!items || !items->is_array()) return st;
  const std::int32_t wx = identity.x, wy = identity.y;
  const std::int64_t wr = std::int64_t(wx) + identity.width, wb = std::int64_t(wy) + identity.height;
  for (const auto& item : items->as_array()) {
    if (!item.is_object()) continue;
    const auto& e = item.as_object();
    auto f = frame_of(e);
    if (!f || f->w < 4 || f->h < 4) continue;
    WindowElement el;
    el.role = trimmed(e.if_contains("role"));
    if (el.role.empty()) el.role = "unknown";
    if (const bj::value* a = e.if_contains("actions"); a && a->is_array()) {
      for (const auto& s : a->as_array()) {
        if (s.is_string()) el.actions.emplace_back(s.as_string());
      }
    }
    std::string description = trimmed(e.if_contains("description"));
    if (description.starts_with("off-screen")) description.clear();
    std::string name = trimmed(e.if_contains("label"));
    if (name.empty() && !el.actions.empty()) name = description;
    if (std::string v = trimmed(e.if_contains("value")); !v.empty()) el.value = cut_label(v);
    const bool named = !name.empty() || !el.actions.empty();
    if (!named && (structural(el.role) || !text_like(el.role))) continue;
    el.x = static_cast<std::int32_t>(std::int64_t(to_i32(f->x)) + off_x);
    el.y = static_cast<std::int32_t>(std::int64_t(to_i32(f->y)) + off_y);
    el.w = to_u32(f->w);
    el.h = to_u32(f->h);
    if (!(el.x < wr && el.y < wb && std::int64_t(el.x) + el.w > wx && std::int64_t(el.y) + el.h > wy)) continue;
    el.element_token = trimmed(e.if_contains("element_token"));
    if (el.element_token.empty()) continue;
    el.label = cut_label(name);
    bool duplicate = std::any_of(st.elements.begin(), st.elements.end(), [&](const WindowElement& k) {
      return k.x == el.x && k.y == el.y && k.w == el.w && k.h == el.h && k.role == el.role && k.label == name;
    });
    if (duplicate) continue;
    if (st.elements.size() >= limit) {
      st.truncated = true;
      break;
    }
    el.n = static_cast<std::uint32_t>(st.elements.size() + 1);
    if (const bj::value* en = e.if_contains("enabled"); en && en->is_bool()) el.enabled = en->as_bool();
    if (auto d = low_u32(e.if_contains("depth"))) el.depth = *d;
    st.elements.push_back(std::move(el));
  }
  return st;
}

}  // namespace j8::daemon::screen
