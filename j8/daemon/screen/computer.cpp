#include "j8/daemon/screen/computer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/screen/capture.hpp"
#include "j8/daemon/screen/common.hpp"

namespace j8::daemon::screen {

namespace asio = boost::asio;
namespace bj = boost::json;
using records::InputAction;

namespace {

constexpr double kMaxCoordinate = 100000;

const bj::value* pointer(const bj::value& v, std::string_view path) {
  boost::system::error_code ec;
  return v.find_pointer(path, ec);
}

std::string text_at(const bj::value& structured, std::initializer_list<std::string_view> paths, bool non_empty) {
  if (!structured.is_object()) return {};
  for (auto p : paths) {
    const bj::value* v = pointer(structured, p);
    if (!v) continue;
    if (v->is_string() && (!non_empty || !v->as_string().empty())) return std::string(v->as_string());
    return {};
  }
  return {};
}

std::string refusal_code(const HelperCallResult& r) { return text_at(r.structured, {"/refusal/code", "/code", "/error/code"}, false); }
std::string refusal_message(const HelperCallResult& r) {
  if (r.structured.is_object()) {
    for (auto p : {"/refusal/message", "/message", "/error/message"}) {
      const bj::value* v = pointer(r.structured, p);
      if (!v) continue;
      if (v->is_string() && !v->as_string().empty()) return std::string(v->as_string());
      break;
    }
  }
  return r.text;
}

bool control_free(std::string_view s) {
  // U+0000..U+001F and U+007F..U+009F; the latter are two bytes in UTF-8.
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return false;
    }
  }
  return true;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view action_name(InputAction a) {
  switch (a) {
    case InputAction::click: return "click";
    case InputAction::double_click: return "double_click";
    case InputAction::right_click: return "right_click";
    case InputAction::move: return "move";
    case InputAction::scroll: return "scroll";
    case InputAction::drag: return "drag";
    case InputAction::type: return "type";
    case InputAction::key: return "key";
  }
  return "click";
}

bj::object target_object(const ActionTarget& t) {
  if (t.kind == ActionTarget::Kind::desktop) return bj::object{{"kind", "desktop"}, {"display_id", "primary"}};
  return bj::object{{"kind", "window"}, {"pid", t.pid}, {"window_id", t.window_id}};
}
const bj::object& desktop_object() {
  static const bj::object o{{"kind", "desktop"}, {"display_id", "primary"}};
  return o;
}

}  // namespace

// ---- the helper's window list ----

std::vector<HelperWindow> windows_from_answer(const bj::value& structured) {
  std::vector<HelperWindow> out;
  if (!structured.is_object()) return out;
  const bj::value* list = structured.as_object().if_contains("windows");
  if (!list || !list->is_array()) return out;
  for (const auto& e : list->as_array()) {
    if (!e.is_object()) continue;
    const auto& o = e.as_object();
    auto id = low_u32(o.if_contains("window_id"));
    auto pid = low_u32(o.if_contains("pid"));
    const bj::value* b = o.if_contains("bounds");
    if (!id || !pid || !b || !b->is_object()) continue;
    const auto& bo = b->as_object();
    auto x = json_number(bo.if_contains("x")), y = json_number(bo.if_contains("y"));
    auto w = json_number(bo.if_contains("width")), h = json_number(bo.if_contains("height"));
    if (!x || !y || !w || !h) continue;
    HelperWindow hw;
    if (const bj::value* a = o.if_contains("app_name"); a && a->is_string()) hw.app_name = a->as_string();
    if (const bj::value* t = o.if_contains("title"); t && t->is_string()) hw.title = t->as_string();
    hw.window_id = *id;
    hw.pid = *pid;
    hw.x = to_i32(*x);
    hw.y = to_i32(*y);
    hw.width = to_u32(*w);
    hw.height = to_u32(*h);
    if (const bj::value* s = o.if_contains("on_current_space"); s && s->is_bool()) hw.on_current_space = s->as_bool();
    out.push_back(std::move(hw));
  }
  return out;
}

std::optional<std::uint32_t> window_matches(const std::vector<HelperWindow>& list, std::optional<std::uint32_t> id,
                                            const std::optional<std::string>& app) {
  if (id) {
    for (const auto& w : list) {
      if (w.window_id == *id) return *id;
    }
    return std::nullopt;
  }
  if (!app) return std::nullopt;
  std::string want = text::ascii_lowercase(trim_space(*app));
  for (const auto& w : list) {
    if (w.width == 0) continue;
    if (text::ascii_lowercase(w.app_name).find(want) != std::string::npos || std::to_string(w.pid) == want) return w.window_id;
  }
  return std::nullopt;
}

std::uint32_t choose_window(const std::vector<records::WindowInfo>& list, std::optional<std::uint32_t> id,
                            const std::optional<std::string>& app) {
  if (id) {
    for (const auto& w : list) {
      if (w.id == *id) return w.id;
    }
    throw ApiError::not_found(fmt::format("no window with id {} (see GET /v1/windows)", *id));
  }
  if (app) {
    std::string want = text::ascii_lowercase(trim_space(*app));
    for (const auto& w : list) {
      if (text::ascii_lowercase(w.app).find(want) != std::string::npos || std::to_string(w.pid) == want) return w.id;
    }
    std::string quoted;
    json::append_string(quoted, *app);
    throw ApiError::not_found(fmt::format("no window belongs to an app matching {} (see GET /v1/windows)", quoted));
  }
  for (const auto& w : list) {
    if (w.focused && w.w != 0) return w.id;
  }
  for (const auto& w : list) {
    if (w.w != 0 && w.h != 0) return w.id;
  }
  throw ApiError::not_found("there is no window to inspect (is anyone logged in at the desktop?)");
}

std::string session_name(const std::optional<std::string>& agent, std::string_view node) {
  std::string_view source = agent ? std::string_view(*agent) : node;
  std::string kept;
  for (char c : source) {
    if (kept.size() == 24) break;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
              c == '.' || c == '_';
    if (ok) kept += c;
  }
  if (kept.find_first_not_of(' ') == std::string::npos) return "j8";
  return kept;
}

// ---- checks and calls of an action ----

void validate_input_body(const http::InputBody& b) {
  const std::pair<const char*, const std::optional<double>*> coords[] = {
      {"x", &b.x}, {"y", &b.y}, {"to_x", &b.to_x}, {"to_y", &b.to_y}};
  for (const auto& [name, v] : coords) {
    if (*v && (!std::isfinite(**v) || std::abs(**v) > kMaxCoordinate)) {
      throw ApiError::bad_request(fmt::format("{} must be a finite number within ±{}", name, 100000));
    }
  }
  if (b.x.has_value() != b.y.has_value()) throw ApiError::bad_request("x and y go together");
  if (b.to_x.has_value() != b.to_y.has_value()) throw ApiError::bad_request("to_x and to_y go together");
  const bool point = b.x.has_value();
  switch (b.action) {
    case InputAction::click:
    case InputAction::double_click:
    case InputAction::right_click:
      if (!b.element && !point) throw ApiError::bad_request("click needs `element` or `x` and `y`");
      break;
    case InputAction::move:
      if (!point) throw ApiError::bad_request("move needs `x` and `y`");
      break;
    case InputAction::scroll:
      if (b.dx.value_or(0) == 0 && b.dy.value_or(0) == 0) throw ApiError::bad_request("scroll needs a non-zero `dx` or `dy`");
      for (const auto* d : {&b.dx, &b.dy}) {
        if (*d && (**d > 100000 || **d < -100000)) throw ApiError::bad_request("dx and dy must be within ±100000");
      }
      break;
    case InputAction::drag:
      if (!point || !b.to_x) throw ApiError::bad_request("drag needs `x`, `y`, `to_x` and `to_y`");
      break;
    case InputAction::type:
      if (!b.text || b.text->empty() || scalar_count(*b.text) > 10000 || b.text->find('\0') != std::string::npos) {
        throw ApiError::bad_request("type needs `text` of 1 to 10000 characters");
      }
      break;
    case InputAction::key: {
      bool ok = b.keys && !b.keys->empty() && b.keys->size() <= 6 && records::key_names_ok(*b.keys);
      if (!ok) {
        throw ApiError::bad_request(
            "key needs `keys`: 1 to 6 key names such as [\"ctrl\",\"a\"] or [\"Return\"]");
      }
      break;
    }
  }
  if (b.agent) {
    std::size_t n = scalar_count(*b.agent);
    if (n < 1 || n > 24 || !control_free(*b.agent)) throw ApiError::bad_request("agent must be 1 to 24 characters");
  }
}

std::vector<HelperCall> build_helper_calls(const http::InputBody& b, const ActionTarget& t, const std::string& session) {
  const std::string mode = b.background ? "background" : "foreground";
  const bool element = t.kind == ActionTarget::Kind::element;
  auto rel_x = [&](double x) { return x - t.origin_x; };
  auto rel_y = [&](double y) { return y - t.origin_y; };
  auto click = [&](int count, const char* button) {
    bj::object a{{"target", target_object(t)}, {"delivery_mode", mode}, {"count", count}, {"button", button},
                 {"session", session}};
    if (element) {
      a["element_token"] = t.element_token;
    } else {
      if (!b.x) throw ApiError::bad_request("click needs `element` or `x` and `y`");
      a["x"] = rel_x(*b.x);
      a["y"] = rel_y(*b.y);
    }
    return HelperCall{"click", std::move(a)};
  };
  // Keystrokes go where the focus is, unless delivered in the background.
  auto key_target = [&] { return b.background ? target_object(t) : desktop_object(); };
  std::vector<HelperCall> calls;
  switch (b.action) {
    case InputAction::click: calls.push_back(click(1, "left")); break;
    case InputAction::double_click: calls.push_back(click(2, "left")); break;
    case InputAction::right_click: calls.push_back(click(1, "right")); break;
    case InputAction::move:
      if (!b.x) throw ApiError::bad_request("move needs `x` and `y`");
      calls.push_back({"move_cursor", bj::object{{"x", *b.x}, {"y", *b.y}, {"session", session}}});
      break;
    case InputAction::scroll: {
      double px = 0, py = 0;
      if (element) {
        px = rel_x(t.point_x);
        py = rel_y(t.point_y);
      } else if (b.x) {
        px = rel_x(*b.x);
        py = rel_y(*b.y);
      } else if (t.kind == ActionTarget::Kind::window) {
        px = py = 200;
      }
      auto scroll = [&](std::int64_t d, const char* neg, const char* pos) {
        std::int64_t lines = (std::abs(d) + 39) / 40;
        lines = std::clamp<std::int64_t>(lines, 1, 50);
        calls.push_back({"scroll", bj::object{{"target", target_object(t)}, {"x", px}, {"y", py},
                                              {"direction", d < 0 ? neg : pos}, {"amount", lines}, {"by", "line"},
                                              {"delivery_mode", mode}, {"session", session}}});
      };
      if (b.dy.value_or(0) != 0) scroll(*b.dy, "up", "down");
      if (b.dx.value_or(0) != 0) scroll(*b.dx, "left", "right");
      break;
    }
    case InputAction::drag:
      if (!b.x) throw ApiError::bad_request("drag needs a start point");
      if (!b.to_x) throw ApiError::bad_request("drag needs an end point");
      calls.push_back({"drag", bj::object{{"target", target_object(t)}, {"from_x", rel_x(*b.x)}, {"from_y", rel_y(*b.y)},
                                          {"to_x", rel_x(*b.to_x)}, {"to_y", rel_y(*b.to_y)}, {"delivery_mode", mode},
                                          {"session", session}}});
      break;
    case InputAction::type: {
      if (element) calls.push_back(click(1, "left"));
      bj::object a{{"text", b.text.value_or("")}, {"target", key_target()}, {"delivery_mode", mode}, {"session", session}};
      if (b.background && t.kind == ActionTarget::Kind::window && b.x) {
        a["x"] = rel_x(*b.x);
        a["y"] = rel_y(*b.y);
      }
      calls.push_back({"type_text", std::move(a)});
      break;
    }
    case InputAction::key: {
      const auto& keys = b.keys ? *b.keys : std::vector<std::string>{};
      if (keys.size() < 2) {
        calls.push_back({"press_key", bj::object{{"key", keys.empty() ? std::string() : keys[0]},
                                                 {"target", key_target()}, {"delivery_mode", mode}, {"session", session}}});
      } else {
        bj::array names;
        for (const auto& k : keys) names.emplace_back(k);
        calls.push_back({"hotkey", bj::object{{"keys", std::move(names)}, {"target", key_target()},
                                              {"delivery_mode", mode}, {"session", session}}});
      }
      break;
    }
  }
  return calls;
}

bool is_stale_element_error(const HelperCallResult& r) {
  std::string probe = text::ascii_lowercase(refusal_code(r) + " " + refusal_message(r));
  return probe.find("stale_element") != std::string::npos || probe.find("stale element") != std::string::npos ||
         probe.find("element_token is stale") != std::string::npos;
}

bool is_overlay_unavailable(const HelperCallResult& r) {
  return refusal_code(r) == "facility_unavailable" ||
         text::ascii_lowercase(refusal_message(r)).find("cursor overlay is unavailable") != std::string::npos;
}

std::string rewrite_helper_text(std::string_view text) {
  std::string s(trim_space(text));
  const std::pair<std::string_view, std::string_view> table[] = {
      {" Retry this action with delivery_mode:\"foreground\"; the helper will activate the target for the action and "
       "restore the previous foreground afterward.",
       ""},
      {" If it didn't land, retry with delivery_mode:\"foreground\".", ""},
      {"delivery_mode:\"foreground\"", "without `background`"},
      {"call get_window_state again to refresh", "take a new snapshot (GET /v1/ax)"},
      {"get_window_state", "GET /v1/ax"},
      {"get_desktop_state", "a screenshot"},
      {"element_token", "element"},
      {"start_session", "a new request"},
      {"Cua Driver", "the helper"},
      {"cua-driver", "the helper"},
  };
  for (const auto& [from, to] : table) {
    std::string out;
    for (std::size_t pos = 0;;) {
      std::size_t at = s.find(from, pos);
      if (at == std::string::npos) {
        out.append(s, pos);
        break;
      }
      out.append(s, pos, at - pos);
      out.append(to);
      pos = at + from.size();
    }
    s = std::move(out);
  }
  // "[12] " goes; brackets around anything else stay.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '[') {
      std::size_t j = i + 1;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j > i + 1 && j < s.size() && s[j] == ']') {
        i = j + 1;
        if (i < s.size() && s[i] == ' ') ++i;
        continue;
      }
    }
    out += s[i++];
  }
  for (std::size_t at; (at = out.find("element  ")) != std::string::npos;) out.erase(at + 8, 1);
  for (std::size_t at; (at = out.find(" element.")) != std::string::npos;) out.replace(at, 9, ".");
  std::string t(trim_space(out));
  if (t.size() > 300) t = std::string(text::cut_at_char_boundary(t, 300)) + "...";
  return t;
}

ApiError helper_refusal_error(const HelperCallResult& r, bool background) {
  std::string code = refusal_code(r);
  std::string message = refusal_message(r);
  std::string probe = text::ascii_lowercase(code + " " + message);
  auto has = [&](std::string_view s) { return probe.find(s) != std::string::npos; };
  std::string reason = rewrite_helper_text(message);
  if (has("timed out waiting for x input slave device")) {
    return ApiError::unsupported(
        "background input needs a real X.Org desktop session: this display did not receive J8's virtual input "
        "device (a nested X server such as Xephyr, Xvnc or Xwayland, or no udev hotplug). Nothing was sent. Use "
        "foreground input, or target the real desktop session.");
  }
  if (has("synthetic wheel events")) {
    return ApiError::unsupported(
        "background scroll is not possible for this window here: it ignores synthetic wheel events and the virtual "
        "pointer is not available on this display. Nothing was sent; retry without `background`.");
  }
  if (has("uinput")) {
    return ApiError::unsupported(
        "background input needs access to /dev/uinput on this machine; nothing was sent. See "
        "remote/j8d/SUDO_NEEDED.md (a one-time udev rule), or retry without `background`.");
  }
  if (is_overlay_unavailable(r)) {
    return ApiError::unsupported("the agent cursor cannot be shown on this machine right now; nothing was changed.");
  }
  if (has("permission") || has("not trusted") || has("accessibility access") || has("tcc")) {
    return ApiError::permission_required(
        "j8 does not have the Accessibility permission on this Mac, so it cannot control it. Open System Settings > "
        "Privacy & Security > Accessibility and switch j8 on. Then run the request again.",
        "System Settings > Privacy & Security > Accessibility");
  }
  if (is_stale_element_error(r) || (has("snapshot") && has("expired"))) {
    return ApiError::bad_request("that element is stale (the window changed); call GET /v1/ax again for fresh numbers");
  }
  if (background && (has("background") || has("refused"))) {
    return ApiError::unsupported(fmt::format(
        "background delivery is not possible for this action on this target ({}); nothing was sent. Retry without "
        "`background`, which uses the real mouse and keyboard.",
        reason));
  }
  return ApiError::conflict(fmt::format("the target did not accept the action: {}", reason));
}

// ---- the state ----

ComputerHelper::ComputerHelper(std::unique_ptr<HelperSupervisor> supervisor) : supervisor_(std::move(supervisor)) {}

std::shared_ptr<ComputerHelper> ComputerHelper::create(const std::filesystem::path& data_folder) {
  std::unique_ptr<HelperSupervisor> s;
  if (auto program = locate_helper_program()) s = std::make_unique<HelperSupervisor>(*program, data_folder);
  return std::make_shared<ComputerHelper>(std::move(s));
}

asio::awaitable<std::vector<HelperWindow>> ComputerHelper::list_windows() {
  if (!supervisor_) throw ApiError::unsupported(std::string(kHelperNotInstalled));
  std::string tool = "list_windows";
  HelperCallResult r = co_await supervisor_->call_session_tool(std::move(tool), bj::object{});
  if (r.is_error) log::debug(kComputerLog, "the helper could not list windows: {}", r.text);
  co_return windows_from_answer(r.structured);
}

asio::awaitable<HelperWindow> ComputerHelper::find_window(std::uint32_t id) {
  std::vector<HelperWindow> all = co_await list_windows();
  for (auto& w : all) {
    if (w.window_id == id) co_return std::move(w);
  }
  throw ApiError::not_found(fmt::format("no window with id {} (see GET /v1/windows)", id));
}

asio::awaitable<std::uint32_t> ComputerHelper::resolve_target_window(std::optional<std::uint32_t> window,
                                                                   std::optional<std::string> app) {
  std::vector<records::WindowInfo> local = co_await list_local_windows();
  std::optional<ApiError> missing;
  try {
    co_return choose_window(local, window, app);
  } catch (const ApiError& e) {
    if (e.kind() != ApiErrorKind::NotFound || (!window && !app)) throw;
    missing = e;
  }
  std::vector<HelperWindow> theirs = co_await list_windows();
  if (auto found = window_matches(theirs, window, app)) co_return *found;
  throw *missing;
}

asio::awaitable<AxWindowState> ComputerHelper::get_window_state(std::uint32_t window, std::string session) {
  HelperWindow w = co_await find_window(window);
  if (!supervisor_) throw ApiError::unsupported(std::string(kHelperNotInstalled));
  bj::object args{{"pid", w.pid},          {"window_id", window},
                  {"include_screenshot", false}, {"tree_format", "elements"},
                  {"max_elements", kAskedWindowElements}, {"timeout_ms", 4000},
                  {"session", session}};
  std::string tool = "get_window_state";
  HelperCallResult r = co_await supervisor_->call_session_tool(std::move(tool), std::move(args));
  if (r.is_error) {
    // The refusal table reads this code as the agent cursor's; for a
    // window's reading it means the desktop has no accessibility bus.
    if (refusal_code(r) == "facility_unavailable") {
      throw ApiError::unsupported(
          fmt::format("the window's elements cannot be read here (facility_unavailable): {}",
                      rewrite_helper_text(refusal_message(r))));
    }
    throw helper_refusal_error(r, false);
  }
  WindowIdentity identity = window_identity(r.structured, window)
                                .value_or(WindowIdentity{w.app_name, w.title, window, w.pid, w.x, w.y, w.width, w.height});
  AxWindowState state = build_window_state(r.structured, identity);
  state.session = std::move(session);
  if (state.elements.empty() && r.structured.is_object()) {
    if (const bj::value* why = r.structured.as_object().if_contains("degraded_reason"); why && why->is_string()) {
      log::debug(kComputerLog, "window {} snapshot is degraded: {}", window, std::string_view(why->as_string()));
    }
  }
  co_return state;
}

asio::awaitable<AxWindowState> ComputerHelper::observe_window(std::uint32_t window, std::string session) {
  AxWindowState state = co_await get_window_state(window, std::move(session));
  snapshots_.store(snapshot_of(state));
  co_return state;
}

bool ComputerHelper::motion_known(const std::string& key, bool motion) {
  std::lock_guard lock(motion_mu_);
  auto it = cursor_motion_.find(key);
  return it != cursor_motion_.end() && it->second == motion;
}

void ComputerHelper::remember_motion(const std::string& key, bool motion) {
  std::lock_guard lock(motion_mu_);
  cursor_motion_[key] = motion;
}

// ---- POST /v1/input ----

namespace {

ActionTarget window_target(const HelperWindow& w) {
  ActionTarget t;
  t.kind = ActionTarget::Kind::window;
  t.origin_x = w.x;
  t.origin_y = w.y;
  t.pid = w.pid;
  t.window_id = w.window_id;
  return t;
}

ActionTarget element_target(const HelperWindow& w, const WindowElement& e) {
  ActionTarget t = window_target(w);
  t.kind = ActionTarget::Kind::element;
  t.element_token = e.element_token;
  t.point_x = e.x + e.w / 2.0;
  t.point_y = e.y + e.h / 2.0;
  return t;
}

// The smallest element of the snapshot under the point, leaving out the
// window itself; "warning" when none is.
void add_hit_check(bj::object& reply, const std::vector<WindowElement>& elements, double x, double y) {
  const WindowElement* hit = nullptr;
  for (const auto& e : elements) {
    if (e.role == "frame" || e.role == "window" || e.role == "AXWindow") continue;
    if (!(e.x <= x && x < double(e.x) + e.w && e.y <= y && y < double(e.y) + e.h)) continue;
    if (!hit || std::uint64_t(e.w) * e.h < std::uint64_t(hit->w) * hit->h) hit = &e;
  }
  if (hit) {
    reply["hit"] = bj::object{{"n", hit->n}, {"role", hit->role}, {"label", hit->label}};
  } else {
    reply["warning"] =
        "no element of your latest snapshot of this window is at this point: the click may have landed on the window "
        "background; check with a screenshot";
  }
}

}  // namespace

asio::awaitable<j8::http::Response> deliver_input_action(std::shared_ptr<ComputerHelper> computer, state::Caller caller,
                                                         http::InputBody body) {
  validate_input_body(body);
  HelperSupervisor* sup = computer->supervisor();
  if (!sup) throw ApiError::unsupported(std::string(kHelperNotInstalled));
  std::string session = session_name(body.agent, caller.node);
  ActionTarget target;
  std::optional<ResolvedElement> resolved;
  if (body.element) {
    resolved = computer->snapshots().resolve(*body.element, body.window, session);
    if (!resolved->session.empty()) session = resolved->session;
    HelperWindow w = co_await computer->find_window(resolved->window.window_id);
    target = element_target(w, resolved->element);
  } else if (body.window) {
    target = window_target(co_await computer->find_window(*body.window));
  }
  if (body.background) {
    if (target.kind == ActionTarget::Kind::desktop && body.action != InputAction::move) {
      throw ApiError::unsupported(
          "background delivery needs a target window: pass `window` (or `element`). Desktop-wide input always uses "
          "the real mouse and keyboard; nothing was sent.");
    }
    if (body.action == InputAction::drag && target.kind != ActionTarget::Kind::desktop) {
      std::vector<records::WindowInfo> windows = co_await list_local_windows();
      for (auto [px, py] : {std::pair{*body.x, *body.y}, std::pair{*body.to_x, *body.to_y}}) {
        const records::WindowInfo* hit = nullptr;
        for (const auto& w : windows) {
          if (w.title.starts_with("Cua.AgentCursorOverlay") || w.w == 0 || w.h == 0) continue;
          if (w.x <= px && px < double(w.x) + w.w && w.y <= py && py < double(w.y) + w.h) {
            hit = &w;
            break;
          }
        }
        if (!hit || hit->id != target.window_id) {
          throw ApiError::unsupported(fmt::format(
              "a background drag on Windows is delivered as pen input at screen positions, and at ({}, {}) another "
              "window is on top of (or outside) the target; nothing was sent. Bring the window to the front or "
              "retry without `background`.",
              px, py));
        }
      }
    }
  }
  // The agent cursor's motion, once per helper process and session.
  const bool motion = body.motion == records::Motion::smooth;
  int pid = co_await sup->helper_pid();
  if (!computer->motion_known(fmt::format("{}/{}", pid, session), motion)) {
    bj::object args = motion ? bj::object{{"session", session}, {"timing", "native"}, {"glide_duration_ms", 0},
                                          {"dwell_after_click_ms", 80}, {"arc_size", 0.25}, {"idle_hide_ms", 3000}}
                             : bj::object{{"session", session}, {"timing", "fixed"}, {"glide_duration_ms", 120},
                                          {"dwell_after_click_ms", 0}, {"arc_size", 0}, {"idle_hide_ms", 3000}};
    bool ok = false;
    try {
      std::string tool = "set_agent_cursor_motion";
      HelperCallResult r = co_await sup->call_session_tool(std::move(tool), std::move(args));
      ok = !r.is_error;
    } catch (const std::exception&) {
      // Ignored: the action goes on without it.
    }
    if (ok) {
      int now_pid = co_await sup->helper_pid();
      computer->remember_motion(fmt::format("{}/{}", now_pid, session), motion);
    }
  }
  std::vector<HelperCall> calls = build_helper_calls(body, target, session);
  std::vector<std::string> notes;
  std::optional<std::string> effect, path;
  bool relocated = false;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    HelperCallResult r = co_await sup->call_session_tool(calls[i].tool, calls[i].args);
    const bj::value* eff = r.structured.is_object() ? r.structured.as_object().if_contains("effect") : nullptr;
    bool refused = r.is_error || (eff && eff->is_string() && eff->as_string() == "refused");
    if (refused) {
      if (resolved && !relocated && is_stale_element_error(r)) {
        // The window changed since the snapshot: find its elements again
        // and start over with the element's new token.
        relocated = true;
        const std::uint32_t window = resolved->window.window_id;
        AxWindowState fresh = co_await computer->get_window_state(window, session);
        std::optional<WindowElement> again = computer->snapshots().relocate(window, session, fresh, *body.element);
        if (!again) throw stale_element_error(*body.element);
        target = element_target(co_await computer->find_window(window), *again);
        calls = build_helper_calls(body, target, session);
        std::string label;
        json::append_string(label, again->label);
        log::debug(kComputerLog, "element {} ({} {}) relocated after its snapshot was retired", again->n, again->role, label);
        notes.clear();
        i = std::size_t(-1);
        continue;
      }
      if (body.action == InputAction::move && is_overlay_unavailable(r)) {
        j8::http::Response resp = j8::http::Response::json(
            200, bj::object{{"ok", true},
                            {"detail", "the agent cursor is not shown on this machine; nothing else to do"},
                            {"background", body.background},
                            {"agent_cursor", false}});
        resp.extensions.insert(j8::http::AuditNote{"Move: agent cursor unavailable"});
        co_return resp;
      }
      throw helper_refusal_error(r, body.background);
    }
    if (eff && eff->is_string()) effect = std::string(eff->as_string());
    const bj::value* p = r.structured.is_object() ? r.structured.as_object().if_contains("path") : nullptr;
    if (p && p->is_string()) {
      path = std::string(p->as_string());
    } else if (body.action == InputAction::scroll) {
      if (auto at = r.text.find("path="); at != std::string::npos) {
        std::string word = r.text.substr(at + 5, r.text.find_first_of(" \n;,", at + 5) - (at + 5));
        if (word == "xtest" || word == "synthetic" || word == "virtual_pointer") path = word;
      }
    }
    std::string first = rewrite_helper_text(r.text.substr(0, r.text.find('\n')));
    if (!first.empty()) notes.push_back(std::move(first));
  }
  std::string detail;
  for (const auto& n : notes) detail += (detail.empty() ? "" : "; ") + n;
  if (detail.empty()) detail = fmt::format("{} delivered", action_name(body.action));
  bj::object reply{{"ok", true}, {"detail", detail}, {"background", body.background}};
  if (effect) reply["effect"] = *effect;
  if (relocated) reply["relocated"] = true;
  const bool click_kind = body.action == InputAction::click || body.action == InputAction::double_click ||
                          body.action == InputAction::right_click;
  if (click_kind && body.x && body.window && !body.element) {
    if (auto elements = computer->snapshots().recent_elements(*body.window, session)) {
      add_hit_check(reply, *elements, *body.x, *body.y);
    }
  }
  if (path == "synthetic") {
    reply["effect"] = "unverifiable";
    reply["warning"] =
        "delivered as synthetic wheel events (this display has no virtual pointer); only some apps react to them, "
        "check with a screenshot";
  }
  if (path) reply["path"] = *path;
  j8::http::Response resp;
  resp.status = 200;
  resp.headers.set("content-type", "application/json");
  resp.body = json::write_compact(reply);
  resp.extensions.insert(j8::http::AuditNote{fmt::format("{} element={} window={} background={} relocated={}",
                                                         action_name(body.action), option_text(body.element),
                                                         option_text(body.window), body.background, relocated)});
  co_return resp;
}

// ---- GET /v1/ax ----

asio::awaitable<j8::http::Response> ax_handler(std::shared_ptr<ComputerHelper> computer, state::Caller caller,
                                               records::AxQuery q) {
  if (!computer->supervisor()) throw ApiError::unsupported(std::string(kHelperNotInstalled));
  std::uint32_t window = co_await computer->resolve_target_window(q.window, q.app);
  AxWindowState st = co_await computer->observe_window(window, session_name(q.agent, caller.node));
  bj::array elements;
  for (const auto& e : st.elements) {
    bj::object o{{"n", e.n}, {"role", e.role}, {"label", e.label}};
    if (e.value) o["value"] = *e.value;
    bj::array actions;
    for (const auto& a : e.actions) actions.emplace_back(a);
    o["x"] = e.x;
    o["y"] = e.y;
    o["w"] = e.w;
    o["h"] = e.h;
    o["actions"] = std::move(actions);
    o["enabled"] = e.enabled;
    o["depth"] = e.depth;
    elements.push_back(std::move(o));
  }
  bj::object reply{{"window", bj::object{{"id", st.window_id}, {"pid", st.pid}, {"app", st.app_name},
                                         {"title", st.title}, {"x", st.x}, {"y", st.y}, {"w", st.width},
                                         {"h", st.height}}},
                   {"snapshot", st.snapshot_id},
                   {"count", st.elements.size()},
                   {"truncated", st.truncated},
                   {"elements", std::move(elements)}};
  j8::http::Response resp;
  resp.status = 200;
  resp.headers.set("content-type", "application/json");
  resp.body = json::write_compact(reply);
  resp.extensions.insert(j8::http::AuditNote{fmt::format("window={} elements={}", st.window_id, st.elements.size())});
  co_return resp;
}

// ---- services ----

asio::awaitable<void> computer_service_task(std::shared_ptr<ComputerHelper> computer,
                                            std::shared_ptr<approvals::KillSwitch> kill) {
  std::uint64_t seen = kill->changes();
  for (;;) {
    seen = co_await kill->changed(seen);
    log::warn(kComputerLog, "kill switch engaged: ending all computer-use sessions");
    computer->snapshots().clear();
    if (HelperSupervisor* sup = computer->supervisor()) co_await sup->end_all_sessions();
  }
}

asio::awaitable<void> helper_idle_task(std::shared_ptr<ComputerHelper> computer) {
  for (;;) {
    co_await async::sleep_for(std::chrono::seconds(60));
    if (HelperSupervisor* sup = computer->supervisor()) co_await sup->stop_helper(false);
  }
}

void bind_computer_routes(http::Router& router, std::shared_ptr<ComputerHelper> computer) {
  using namespace http;
  auto c = computer;
  router.bind<RouteId::input>(adapt<State, Ext<state::Caller>, Json<InputBody>>(
      [c](StatePtr, state::Caller caller, InputBody b) {
        std::shared_ptr<ComputerHelper> computer = c;
        return deliver_input_action(computer, std::move(caller), std::move(b));
      }));
  router.bind<RouteId::ax>(adapt<State, Ext<state::Caller>, Query<records::AxQuery>>(
      [c](StatePtr, state::Caller caller, records::AxQuery q) {
        std::shared_ptr<ComputerHelper> computer = c;
        return ax_handler(computer, std::move(caller), std::move(q));
      }));
}

}  // namespace j8::daemon::screen
