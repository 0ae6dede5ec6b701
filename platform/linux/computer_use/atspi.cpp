#include "platform/linux/computer_use/atspi.hpp"

#include <dbus/dbus.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string_view>
#include <optional>

#include <atspi/atspi.h>

#include "base/json/writer.hpp"

namespace j8::computer_use {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxReadings = 16;
constexpr int kBusCallMs = 3000;

// Frees what a libatspi or GLib call handed over.
struct GFreeText {
  gchar* p = nullptr;
  ~GFreeText() { g_free(p); }
  std::string str() const { return p ? std::string(p) : std::string(); }
};

template <class T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* q) : p(q) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  explicit operator bool() const { return p != nullptr; }
};

void drop(GError*& e) {
  if (e) g_error_free(e);
  e = nullptr;
}

std::optional<std::string> root_window_bus() {
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  std::optional<std::string> out;
  if (!xcb_connection_has_error(c)) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_no; ++i) xcb_screen_next(&it);
    const char name[] = "AT_SPI_BUS";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
    if (atom && atom->atom != XCB_NONE) {
      auto* prop = xcb_get_property_reply(
          c, xcb_get_property(c, 0, it.data->root, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr);
      if (prop && prop->format == 8 && xcb_get_property_value_length(prop) > 0) {
        out.emplace(static_cast<const char*>(xcb_get_property_value(prop)),
                    static_cast<std::size_t>(xcb_get_property_value_length(prop)));
      }
      std::free(prop);
    }
    std::free(atom);
  }
  xcb_disconnect(c);
  return out;
}

// A private connection to the bus at `address`, registered; null when it
// does not answer.
DBusConnection* open_bus(const std::string& address) {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  if (!c) {
    dbus_error_free(&err);
    return nullptr;
  }
  if (!dbus_bus_register(c, &err)) {
    dbus_error_free(&err);
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return nullptr;
  }
  return c;
}

void close_bus(DBusConnection* c) {
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

std::optional<std::string> session_bus_a11y_address() {
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!session || !*session) return std::nullopt;
  DBusConnection* c = open_bus(session);
  if (!c) return std::nullopt;
  std::optional<std::string> out;
  DBusMessage* m = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* reply = m ? dbus_connection_send_with_reply_and_block(c, m, kBusCallMs, &err) : nullptr;
  const char* address = nullptr;
  if (reply && dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) && address &&
      *address) {
    out = address;
  }
  dbus_error_free(&err);
  if (reply) dbus_message_unref(reply);
  if (m) dbus_message_unref(m);
  close_bus(c);
  return out;
}

// The accessibility bus that answers, in the order toolkits look for it.
std::optional<std::string> answering_bus() {
  std::vector<std::pair<const char*, std::string>> candidates;
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) candidates.emplace_back("AT_SPI_BUS_ADDRESS", env);
  if (auto x = root_window_bus()) candidates.emplace_back("the root window", *x);
  if (auto s = session_bus_a11y_address()) candidates.emplace_back("the session bus", *s);
  for (const auto& [from, address] : candidates) {
    if (DBusConnection* c = open_bus(address)) {
      close_bus(c);
      std::fprintf(stderr, "accessibility bus from %s: %s\n", from, address.c_str());
      return address;
    }
    std::fprintf(stderr, "the accessibility bus from %s does not answer\n", from);
  }
  return std::nullopt;
}

void pump_events() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool has_state(AtspiStateSet* set, AtspiStateType s) { return set && atspi_state_set_contains(set, s); }

std::optional<AtspiRect> extents_of(AtspiAccessible* a) {
  Ref<AtspiComponent> comp(atspi_accessible_get_component_iface(a));
  if (!comp) return std::nullopt;
  GError* e = nullptr;
  AtspiRect* r = atspi_component_get_extents(comp.p, ATSPI_COORD_TYPE_SCREEN, &e);
  drop(e);
  if (!r) return std::nullopt;
  AtspiRect out = *r;
  g_boxed_free(ATSPI_TYPE_RECT, r);
  return out;
}

std::string text_of(gchar* (*get)(AtspiAccessible*, GError**), AtspiAccessible* a) {
  GError* e = nullptr;
  GFreeText t{get(a, &e)};
  drop(e);
  return t.str();
}

std::vector<std::string> actions_of(AtspiAccessible* a) {
  std::vector<std::string> out;
  Ref<AtspiAction> act(atspi_accessible_get_action_iface(a));
  if (!act) return out;
  GError* e = nullptr;
  gint n = atspi_action_get_n_actions(act.p, &e);
  drop(e);
  for (gint i = 0; i < std::min(n, 16); ++i) {
    GFreeText name{atspi_action_get_action_name(act.p, i, &e)};
    drop(e);
    if (!name.str().empty()) out.push_back(name.str());
  }
  return out;
}

std::optional<std::string> value_of(AtspiAccessible* a) {
  if (Ref<AtspiText> text(atspi_accessible_get_text_iface(a)); text) {
    GError* e = nullptr;
    gint n = atspi_text_get_character_count(text.p, &e);
    drop(e);
    if (n <= 0) return std::nullopt;
    GFreeText t{atspi_text_get_text(text.p, 0, std::min(n, 200), &e)};
    drop(e);
    return t.str();
  }
  if (Ref<AtspiValue> value(atspi_accessible_get_value_iface(a)); value) {
    GError* e = nullptr;
    double v = atspi_value_get_current_value(value.p, &e);
    bool failed = e != nullptr;
    drop(e);
    if (failed || !std::isfinite(v)) return std::nullopt;
    return j8::json::format_double(v);
  }
  return std::nullopt;
}

bool is_toplevel_role(AtspiRole r) {
  return r == ATSPI_ROLE_FRAME || r == ATSPI_ROLE_WINDOW || r == ATSPI_ROLE_DIALOG || r == ATSPI_ROLE_ALERT ||
         r == ATSPI_ROLE_FILE_CHOOSER;
}

// The overlap of two rectangles in pixels.
long long overlap(const AtspiRect& r, const platform::ScreenWindow& w) {
  long long x0 = std::max<long long>(r.x, w.x), y0 = std::max<long long>(r.y, w.y);
  long long x1 = std::min<long long>(r.x + r.width, w.x + static_cast<long long>(w.w));
  long long y1 = std::min<long long>(r.y + r.height, w.y + static_cast<long long>(w.h));
  return x1 > x0 && y1 > y0 ? (x1 - x0) * (y1 - y0) : 0;
}

}  // namespace

struct Accessibility::Reading {
  std::uint64_t id = 0;
  std::vector<AtspiAccessible*> items;
  ~Reading() {
    for (auto* a : items) g_object_unref(a);
  }
};

Accessibility::Accessibility() = default;
Accessibility::~Accessibility() { readings_.clear(); }

void Accessibility::connect() {
  if (started_) return;
  auto bus = answering_bus();
  if (!bus) {
    throw AccessibilityUnavailable(
        "no accessibility bus answered on this desktop (start at-spi-bus-launcher in the desktop's session), so "
        "window elements cannot be read");
  }
  // libatspi then uses exactly the bus that answered.
  ::setenv("AT_SPI_BUS_ADDRESS", bus->c_str(), 1);
  atspi_init();
  atspi_set_timeout(2000, 15000);
  started_ = true;
}

json::object Accessibility::window_state(const platform::ScreenWindow& window, const std::string& session,
                                         std::size_t max_elements, std::chrono::milliseconds budget) {
  connect();
  pump_events();
  const auto deadline = std::chrono::steady_clock::now() + budget;
  json::object out{{"window_id", window.id},
                   {"pid", window.pid},
                   {"app_name", window.app},
                   {"window_title", window.title},
                   {"window_bounds", json::object{{"x", window.x}, {"y", window.y}, {"width", window.w},
                                                  {"height", window.h}}},
                   {"coordinate_frame", "desktop"}};
  // The window's toplevel among the accessible applications of its pid.
  AtspiAccessible* best = nullptr;
  int best_score = -1;
  bool app_found = false;
  GError* e = nullptr;
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  gint apps = desktop ? atspi_accessible_get_child_count(desktop.p, &e) : 0;
  drop(e);
  for (gint i = 0; i < apps; ++i) {
    Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.p, i, &e));
    drop(e);
    if (!app) continue;
    guint pid = atspi_accessible_get_process_id(app.p, &e);
    drop(e);
    if (pid != window.pid) continue;
    app_found = true;
    gint tops = atspi_accessible_get_child_count(app.p, &e);
    drop(e);
    for (gint j = 0; j < tops; ++j) {
      AtspiAccessible* top = atspi_accessible_get_child_at_index(app.p, j, &e);
      drop(e);
      if (!top) continue;
      AtspiRole role = atspi_accessible_get_role(top, &e);
      drop(e);
      int score = -1;
      if (is_toplevel_role(role)) {
        score = 0;
        if (text_of(atspi_accessible_get_name, top) == window.title) score += 4;
        if (auto r = extents_of(top); r && overlap(*r, window) > 0) score += 2;
        Ref<AtspiStateSet> states(atspi_accessible_get_state_set(top));
        if (has_state(states.p, ATSPI_STATE_ACTIVE)) score += 1;
      }
      if (score > best_score) {
        if (best) g_object_unref(best);
        best = top;
        best_score = score;
      } else {
        g_object_unref(top);
      }
    }
  }
  auto reading = std::make_unique<Reading>();
  reading->id = next_reading_++;
  json::array elements;
  bool truncated = false;
  std::string degraded;
  if (!best) {
    degraded = app_found ? "the application shows no accessible window"
                         : "no accessible application has the window's process (it may not use an accessibility "
                           "toolkit, or started before the bus)";
  }
  // Depth first, in the tree's order; hidden subtrees are passed over.
  std::vector<std::pair<AtspiAccessible*, std::uint32_t>> stack;
  if (best) stack.emplace_back(best, 0);
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    std::unique_ptr<AtspiAccessible, void (*)(AtspiAccessible*)> hold(node, [](AtspiAccessible* a) {
      g_object_unref(a);
    });
    if (elements.size() >= max_elements || std::chrono::steady_clock::now() >= deadline) {
      truncated = true;
      if (elements.size() < max_elements) degraded = "the window's elements took longer than the time allowed";
      continue;
    }
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(node));
    if (has_state(states.p, ATSPI_STATE_DEFUNCT)) continue;
    if (depth > 0 && !has_state(states.p, ATSPI_STATE_SHOWING)) continue;
    auto rect = extents_of(node);
    if (rect && rect->width > 0 && rect->height > 0) {
      std::size_t index = reading->items.size();
      reading->items.push_back(static_cast<AtspiAccessible*>(g_object_ref(node)));
      json::array actions;
      for (auto& a : actions_of(node)) actions.emplace_back(a);
      json::object el{{"frame", json::object{{"x", rect->x}, {"y", rect->y}, {"w", rect->width}, {"h", rect->height}}},
                      {"role", text_of(atspi_accessible_get_role_name, node)},
                      {"label", text_of(atspi_accessible_get_name, node)},
                      {"description", text_of(atspi_accessible_get_description, node)},
                      {"actions", std::move(actions)},
                      {"element_token", std::to_string(window.id) + "." + std::to_string(reading->id) + "." +
                                            std::to_string(index)},
                      {"enabled", has_state(states.p, ATSPI_STATE_ENABLED) || has_state(states.p, ATSPI_STATE_SENSITIVE)},
                      {"depth", depth}};
      if (auto v = value_of(node)) el["value"] = *v;
      elements.push_back(std::move(el));
    }
    gint n = atspi_accessible_get_child_count(node, &e);
    drop(e);
    n = std::min<gint>(n, static_cast<gint>(max_elements));
    for (gint i = n - 1; i >= 0; --i) {
      if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &e)) stack.emplace_back(child, depth + 1);
      drop(e);
    }
  }
  out["snapshot_id"] = std::to_string(reading->id);
  out["truncated"] = truncated;
  out["elements"] = std::move(elements);
  if (!degraded.empty()) out["degraded_reason"] = degraded;
  auto key = std::make_pair(session, window.id);
  readings_[key] = std::move(reading);
  while (readings_.size() > kMaxReadings) {
    auto oldest = std::min_element(readings_.begin(), readings_.end(),
                                   [](const auto& a, const auto& b) { return a.second->id < b.second->id; });
    readings_.erase(oldest);
  }
  return out;
}

Accessibility::Reading& Accessibility::reading_of(const std::string& session, const std::string& token,
                                                  std::size_t& index) {
  unsigned window = 0;
  unsigned long long id = 0, idx = 0;
  char tail = 0;
  if (std::sscanf(token.c_str(), "%u.%llu.%llu%c", &window, &id, &idx, &tail) != 3) {
    throw StaleElement("element_token is stale or unknown: call get_window_state again to refresh");
  }
  auto it = readings_.find({session, window});
  if (it == readings_.end() || it->second->id != id || idx >= it->second->items.size()) {
    throw StaleElement("element_token is stale (the window was read again since): call get_window_state again to refresh");
  }
  index = static_cast<std::size_t>(idx);
  return *it->second;
}

ElementPlace Accessibility::locate(const std::string& session, const std::string& token) {
  connect();
  pump_events();
  std::size_t index = 0;
  AtspiAccessible* a = reading_of(session, token, index).items[index];
  Ref<AtspiStateSet> states(atspi_accessible_get_state_set(a));
  auto rect = extents_of(a);
  if (has_state(states.p, ATSPI_STATE_DEFUNCT) || !has_state(states.p, ATSPI_STATE_SHOWING) || !rect ||
      rect->width <= 0 || rect->height <= 0) {
    throw StaleElement("element_token is stale (the element is gone or hidden): call get_window_state again to refresh");
  }
  return ElementPlace{text_of(atspi_accessible_get_role_name, a), text_of(atspi_accessible_get_name, a),
                      rect->x + rect->width / 2.0, rect->y + rect->height / 2.0};
}

bool Accessibility::perform(const std::string& session, const std::string& token, bool menu) {
  (void)locate(session, token);
  std::size_t index = 0;
  AtspiAccessible* a = reading_of(session, token, index).items[index];
  Ref<AtspiAction> act(atspi_accessible_get_action_iface(a));
  if (!act) return false;
  GError* e = nullptr;
  gint n = std::min(atspi_action_get_n_actions(act.p, &e), 16);
  drop(e);
  const std::vector<std::string_view> wanted = menu ? std::vector<std::string_view>{"menu", "popup", "showmenu"}
                                                    : std::vector<std::string_view>{"click", "press", "activate", "toggle"};
  for (auto w : wanted) {
    for (gint i = 0; i < n; ++i) {
      GFreeText name{atspi_action_get_action_name(act.p, i, &e)};
      drop(e);
      if (name.str() != w) continue;
      gboolean ok = atspi_action_do_action(act.p, i, &e);
      drop(e);
      return ok;
    }
  }
  return false;
}

void Accessibility::end_session(const std::string& session) {
  std::erase_if(readings_, [&](const auto& kv) { return kv.first.first == session; });
}

}  // namespace j8::computer_use
