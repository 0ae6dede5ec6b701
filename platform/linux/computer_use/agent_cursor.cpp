#include "platform/linux/computer_use/agent_cursor.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace j8::computer_use {

namespace {

constexpr int kCharWidth = 6;  // the server's built-in "fixed" font
constexpr int kHeight = 18;
constexpr int kPadding = 6;
constexpr std::size_t kMaxLabel = 24;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

// A round trip: everything sent before is done by the server.
void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

}  // namespace

struct AgentCursor::X {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_window_t window = 0;
  xcb_gcontext_t gc = 0;
  bool font = false;
  int width = kHeight;
  ~X() {
    if (c) xcb_disconnect(c);
  }
};

std::optional<std::uint32_t> parse_colour(std::string_view text) {
  if (text.size() != 6) return std::nullopt;
  std::uint32_t v = 0;
  for (char ch : text) {
    int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + std::uint32_t(d);
  }
  return v;
}

AgentCursor::AgentCursor(std::uint32_t rgb) : rgb_(rgb), hider_([this] { hide_when_idle(); }) {}

AgentCursor::~AgentCursor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  hider_.join();
  delete x_;
}

void AgentCursor::set_label(std::string label) {
  if (label.size() > kMaxLabel) label.resize(kMaxLabel);
  for (auto& ch : label) {
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) ch = '?';
  }
  std::lock_guard lock(mu_);
  label_ = std::move(label);
}

void AgentCursor::set_idle_hide(std::chrono::milliseconds after) {
  std::lock_guard lock(mu_);
  idle_hide_ = std::max(after, std::chrono::milliseconds(100));
}

bool AgentCursor::connect() {
  if (x_) return true;
  if (failed_) return false;
  auto x = std::make_unique<X>();
  int n = 0;
  x->c = xcb_connect(nullptr, &n);
  if (xcb_connection_has_error(x->c)) {
    failed_ = true;
    return false;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(x->c));
  for (int i = 0; i < n; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;
  x->root = screen->root;
  std::uint32_t pixel = rgb_;
  auto* colour = xcb_alloc_color_reply(
      x->c,
      xcb_alloc_color(x->c, screen->default_colormap, std::uint16_t(((rgb_ >> 16) & 0xff) * 257),
                      std::uint16_t(((rgb_ >> 8) & 0xff) * 257), std::uint16_t((rgb_ & 0xff) * 257)),
      nullptr);
  if (colour) pixel = colour->pixel;
  std::free(colour);
  x->window = xcb_generate_id(x->c);
  const std::uint32_t values[] = {pixel, 1};
  xcb_create_window(x->c, XCB_COPY_FROM_PARENT, x->window, x->root, 0, 0, kHeight, kHeight, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    values);
  const std::string_view title = kOverlayTitle;
  xcb_change_property(x->c, XCB_PROP_MODE_REPLACE, x->window, atom(x->c, "_NET_WM_NAME"), atom(x->c, "UTF8_STRING"), 8,
                      std::uint32_t(title.size()), title.data());
  xcb_change_property(x->c, XCB_PROP_MODE_REPLACE, x->window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      std::uint32_t(title.size()), title.data());
  // No input region: the pointer's clicks go to what lies below.
  xcb_shape_rectangles(x->c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, x->window, 0, 0, 0,
                       nullptr);
  xcb_font_t font = xcb_generate_id(x->c);
  xcb_void_cookie_t opened = xcb_open_font_checked(x->c, font, 5, "fixed");
  xcb_generic_error_t* err = xcb_request_check(x->c, opened);
  x->font = err == nullptr;
  std::free(err);
  x->gc = xcb_generate_id(x->c);
  const std::uint32_t gc_values[] = {screen->white_pixel, pixel, font};
  xcb_create_gc(x->c, x->gc, x->window, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | (x->font ? std::uint32_t(XCB_GC_FONT) : 0u), gc_values);
  x_ = x.release();
  return true;
}

void AgentCursor::draw() {
  if (!x_->font || label_.empty()) return;
  xcb_image_text_8(x_->c, std::uint8_t(label_.size()), x_->window, x_->gc, kPadding, 13, label_.data());
}

void AgentCursor::show_at(int px, int py) {
  std::unique_lock lock(mu_);
  if (!connect()) return;
  const int width = label_.empty() || !x_->font ? kHeight : kPadding * 2 + kCharWidth * int(label_.size());
  const std::uint32_t geometry[] = {std::uint32_t(px + kOverlayOffset), std::uint32_t(py + kOverlayOffset),
                                    std::uint32_t(width), std::uint32_t(kHeight), XCB_STACK_MODE_ABOVE};
  xcb_configure_window(x_->c, x_->window,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT |
                           XCB_CONFIG_WINDOW_STACK_MODE,
                       geometry);
  if (!shown_) xcb_map_window(x_->c, x_->window);
  // Moving or mapping repaints the background: the label goes on after.
  sync(x_->c);
  draw();
  sync(x_->c);
  shown_ = true;
  hide_at_ = std::chrono::steady_clock::now() + idle_hide_;
  lock.unlock();
  wake_.notify_all();
}

void AgentCursor::show_at_pointer() {
  int px = 0, py = 0;
  {
    std::lock_guard lock(mu_);
    if (!connect()) return;
    auto* p = xcb_query_pointer_reply(x_->c, xcb_query_pointer(x_->c, x_->root), nullptr);
    if (!p) return;
    px = p->root_x;
    py = p->root_y;
    std::free(p);
  }
  show_at(px, py);
}

void AgentCursor::hide_when_idle() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!shown_) {
      wake_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < hide_at_) {
      wake_.wait_until(lock, hide_at_);
      continue;
    }
    xcb_unmap_window(x_->c, x_->window);
    xcb_flush(x_->c);
    shown_ = false;
  }
}

}  // namespace j8::computer_use
