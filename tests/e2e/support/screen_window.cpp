// A window of known colours for the screen tests, which also records the
// input it gets, one line per event on standard output (an xev of our own):
//   screen_window TITLE X Y W H
// Quadrants: top left red, top right green, bottom left blue, bottom right
// white. Lines: "ready <id>", "press <button> <x> <y>", "release <button> <x> <y>",
// "key <keycode> <state>", "motion <x> <y>" (root coordinates).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <xcb/xcb.h>

namespace {

// Waits for the server's reply right after asking, so each call costs one round trip. The 0 for
// only_if_exists makes the server create a name it does not know yet. When no reply comes the
// result is XCB_ATOM_NONE. xcb hands over the reply, so it is freed here.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  auto* r = xcb_intern_atom_reply(c, cookie, nullptr);
  xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
  std::free(r);
  return a;
}

// The right and bottom rectangles take what the halves leave, so odd sizes have no gap: a width of
// 101 gives a left column of 50 and a right one of 51. A half is at most 32767, which fits the
// signed 16-bit origin.
void paint(xcb_connection_t* c, xcb_window_t w, xcb_gcontext_t gc, std::uint16_t width, std::uint16_t height) {
  const std::uint32_t colours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  const std::uint16_t hw = width / 2, hh = height / 2;
  const xcb_rectangle_t rects[4] = {{0, 0, hw, hh},
                                    {std::int16_t(hw), 0, std::uint16_t(width - hw), hh},
                                    {0, std::int16_t(hh), hw, std::uint16_t(height - hh)},
                                    {std::int16_t(hw), std::int16_t(hh), std::uint16_t(width - hw),
                                     std::uint16_t(height - hh)}};
  for (int i = 0; i < 4; ++i) {
    // One graphics context serves all four fills. The server handles requests in order, so each
    // fill uses the colour set just before it.
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colours[i]);
    xcb_poly_fill_rectangle(c, w, gc, 1, &rects[i]);
  }
  xcb_flush(c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: screen_window TITLE X Y W H\n");
    return 2;
  }
  // Standard output into a pipe would be fully buffered, and a reader would not see an event until
  // much later. This has to come before the first output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string title = argv[1];
  const auto x = static_cast<std::int16_t>(std::atoi(argv[2]));
  const auto y = static_cast<std::int16_t>(std::atoi(argv[3]));
  const auto width = static_cast<std::uint16_t>(std::atoi(argv[4]));
  const auto height = static_cast<std::uint16_t>(std::atoi(argv[5]));
  int screen_num = 0;
  // A null name means the display in DISPLAY. The result is never null, even on failure, so the
  // connection itself is asked for an error.
  xcb_connection_t* c = xcb_connect(nullptr, &screen_num);
  if (xcb_connection_has_error(c)) return 1;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_num; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;
  xcb_window_t w = xcb_generate_id(c);
  // The values must stand in the order of their mask bits: background pixel first, then event
  // mask.
  const std::uint32_t values[2] = {
      screen->black_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                               XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_POINTER_MOTION};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, x, y, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                    values);
  const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_NAME"), utf8, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  // The same title again, for programs that read only the older property.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  // WM_CLASS is two strings, instance then class, each ended by a null. sizeof counts both nulls:
  // 13 + 1 + 12 + 1 = 27 bytes.
  const char wm_class[] = "screen_window\0ScreenWindow";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wm_class, wm_class);
  // Ask the window manager to keep the requested position.
  const std::uint32_t hints[18] = {1u | 4u, 0, 0, 0, 0};  // USPosition | PPosition
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, w, 0, nullptr);
  // The properties are set before mapping so that a window manager finds them when it first
  // handles the window.
  xcb_map_window(c, w);
  xcb_flush(c);
  // Says that the requests were sent, not that the window is already drawn.
  std::printf("ready %u\n", w);
  // Ends when the connection breaks, for example when the server goes away. Each event belongs to
  // this loop, which frees it below.
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    // The top bit marks an event sent by another client; without it such events take the same
    // cases as the server's own.
    switch (e->response_type & 0x7F) {
      case XCB_EXPOSE:
        // Repaints everything at the size from the command line, whatever part was exposed, so a
        // later resize does not move the quadrants.
        paint(c, w, gc, width, height);
        break;
      case XCB_BUTTON_PRESS: {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        std::printf("press %u %d %d\n", b->detail, b->root_x, b->root_y);
        break;
      }
      case XCB_BUTTON_RELEASE: {
        auto* b = reinterpret_cast<xcb_button_release_event_t*>(e);
        std::printf("release %u %d %d\n", b->detail, b->root_x, b->root_y);
        break;
      }
      case XCB_KEY_PRESS: {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        std::printf("key %u %u\n", k->detail, k->state);
        break;
      }
      case XCB_MOTION_NOTIFY: {
        auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
        std::printf("motion %d %d\n", m->root_x, m->root_y);
        break;
      }
      default:
        break;
    }
    std::free(e);
  }
  return 0;
}
