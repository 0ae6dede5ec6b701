// The XCB functions j8 calls (screen capture and the clipboard), each loading
// its library on first use: libxcb, its randr, shm and xfixes extensions and the four
// libraries they pull in cost every j8 start about a millisecond, and only
// the daemon's screen and clipboard services talk to an X server.
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include "base/dynlib/lazy_library.hpp"

namespace {
// Home of the core protocol and of the two extension data functions written out below. Those two
// are exported by libxcb itself, even though they are asked about other libraries' extensions.
constexpr const char* kXcb = "libxcb.so.1";
// Used both for the RANDR functions and for the extension's record. With one soname for both, the
// record comes from the same loaded copy whose requests refer to it.
constexpr const char* kRandr = "libxcb-randr.so.0";
// Opened when one of the three xcb_shm functions below is called or the extension's record is
// asked for. Capturing through xcb_get_image alone leaves it closed.
constexpr const char* kShm = "libxcb-shm.so.0";
// Two of its three functions serve the version exchange, which the XFIXES protocol wants from a
// client before its other requests.
constexpr const char* kXfixes = "libxcb-xfixes.so.0";
}  // namespace

// The extensions' records live in their libraries, whose requests name
// them. Callers name these stand-ins, swapped for the real ones on the way in.
xcb_extension_t xcb_randr_id = {"RANDR", 0};
xcb_extension_t xcb_shm_id = {"MIT-SHM", 0};
// The headers declare these records as extern variables, and a variable cannot be forwarded on
// first use as a function can: `&xcb_xfixes_id` in a caller needs an address before any library is
// open. Hence a definition in the program for each extension.
xcb_extension_t xcb_xfixes_id = {"XFIXES", 0};

namespace {
xcb_extension_t* real_extension(xcb_extension_t* ext) {
  if (ext == &xcb_randr_id) {
    // dlsym finds variables as well as functions. Here the address is that of the record itself,
    // so it is cast to an object pointer and not through lazy_function, which would type it as a
    // function.
    static auto* const randr = static_cast<xcb_extension_t*>(j8::dynlib::lazy_symbol(kRandr, "xcb_randr_id"));
    return randr;
  }
  // Each branch opens just its own library. Asked for &xcb_shm_id, the code skips the first test,
  // opens libxcb-shm.so.0 and returns from here, with the randr and xfixes libraries untouched.
  if (ext == &xcb_shm_id) {
    // A static inside a branch is set the first time control gets there, under the language's own
    // lock. If the lookup throws, it stays unset and the next call repeats it.
    static auto* const shm = static_cast<xcb_extension_t*>(j8::dynlib::lazy_symbol(kShm, "xcb_shm_id"));
    return shm;
  }
  if (ext == &xcb_xfixes_id) {
    // Soname and symbol must belong together: the record's name looked up in kXcb would fail with
    // a message that blames libxcb.so.1.
    static auto* const xfixes = static_cast<xcb_extension_t*>(j8::dynlib::lazy_symbol(kXfixes, "xcb_xfixes_id"));
    return xfixes;
  }
  return ext;
}
}  // namespace

// Written out because J8_LAZY_FORWARD passes its arguments on untouched, and `ext` has to be
// swapped. The reply belongs to the connection, so callers must not free it. Two kinds of absence
// differ: a server without the extension answers with `present` 0, while a machine without the
// extension's library makes this call throw j8::Error.
extern "C" const xcb_query_extension_reply_t* xcb_get_extension_data(xcb_connection_t* c, xcb_extension_t* ext) {
  static auto* const real = j8::dynlib::lazy_function<decltype(xcb_get_extension_data)>(kXcb, "xcb_get_extension_data");
  return real(c, real_extension(ext));
}

extern "C" void xcb_prefetch_extension_data(xcb_connection_t* c, xcb_extension_t* ext) {
  static auto* const real =
      j8::dynlib::lazy_function<decltype(xcb_prefetch_extension_data)>(kXcb, "xcb_prefetch_extension_data");
  // The swap may open the extension's library, so even this call, which returns nothing, can
  // throw.
  real(c, real_extension(ext));
}

// The lines are grouped by the library that exports the function: core, RANDR, MIT-SHM, XFIXES. A
// line under the wrong soname compiles and fails on its first call. Extension requests need no
// swap, since their library's code names its own record. Replies are allocated with malloc, and
// the caller releases them with free. xcb_poll_for_reply takes the sequence number from any
// cookie, so it can also collect answers to requests that have no _reply line here, such as
// xcb_randr_get_monitors.
J8_LAZY_FORWARD(kXcb, xcb_void_cookie_t, xcb_change_property,
                (xcb_connection_t * c, uint8_t mode, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                 uint8_t format, uint32_t data_len, const void* data),
                (c, mode, window, property, type, format, data_len, data))
J8_LAZY_FORWARD(kXcb, xcb_void_cookie_t, xcb_change_window_attributes,
                (xcb_connection_t * c, xcb_window_t window, uint32_t value_mask, const void* value_list),
                (c, window, value_mask, value_list))
J8_LAZY_FORWARD(kXcb, xcb_connection_t*, xcb_connect, (const char* displayname, int* screenp), (displayname, screenp))
J8_LAZY_FORWARD(kXcb, int, xcb_connection_has_error, (xcb_connection_t * c), (c))
J8_LAZY_FORWARD(kXcb, xcb_void_cookie_t, xcb_convert_selection,
                (xcb_connection_t * c, xcb_window_t requestor, xcb_atom_t selection, xcb_atom_t target,
                 xcb_atom_t property, xcb_timestamp_t time),
                (c, requestor, selection, target, property, time))
J8_LAZY_FORWARD(kXcb, xcb_void_cookie_t, xcb_create_window,
                (xcb_connection_t * c, uint8_t depth, xcb_window_t wid, xcb_window_t parent, int16_t x, int16_t y,
                 uint16_t width, uint16_t height, uint16_t border_width, uint16_t _class, xcb_visualid_t visual,
                 uint32_t value_mask, const void* value_list),
                (c, depth, wid, parent, x, y, width, height, border_width, _class, visual, value_mask, value_list))
J8_LAZY_FORWARD(kXcb, xcb_void_cookie_t, xcb_delete_property,
                (xcb_connection_t * c, xcb_window_t window, xcb_atom_t property), (c, window, property))
J8_LAZY_FORWARD(kXcb, void, xcb_depth_next, (xcb_depth_iterator_t * i), (i))
J8_LAZY_FORWARD(kXcb, xcb_visualtype_iterator_t, xcb_depth_visuals_iterator, (const xcb_depth_t* R), (R))
J8_LAZY_FORWARD(kXcb, xcb_void_cookie_t, xcb_destroy_window, (xcb_connection_t * c, xcb_window_t window), (c, window))
J8_LAZY_FORWARD(kXcb, void, xcb_disconnect, (xcb_connection_t * c), (c))
J8_LAZY_FORWARD(kXcb, int, xcb_flush, (xcb_connection_t * c), (c))
J8_LAZY_FORWARD(kXcb, void, xcb_format_next, (xcb_format_iterator_t * i), (i))
J8_LAZY_FORWARD(kXcb, uint32_t, xcb_generate_id, (xcb_connection_t * c), (c))
J8_LAZY_FORWARD(kXcb, xcb_get_atom_name_cookie_t, xcb_get_atom_name, (xcb_connection_t * c, xcb_atom_t atom), (c, atom))
J8_LAZY_FORWARD(kXcb, char*, xcb_get_atom_name_name, (const xcb_get_atom_name_reply_t* R), (R))
J8_LAZY_FORWARD(kXcb, int, xcb_get_atom_name_name_length, (const xcb_get_atom_name_reply_t* R), (R))
J8_LAZY_FORWARD(kXcb, int, xcb_get_file_descriptor, (xcb_connection_t * c), (c))
J8_LAZY_FORWARD(kXcb, xcb_get_geometry_cookie_t, xcb_get_geometry, (xcb_connection_t * c, xcb_drawable_t drawable),
                (c, drawable))
J8_LAZY_FORWARD(kXcb, xcb_get_image_cookie_t, xcb_get_image,
                (xcb_connection_t * c, uint8_t format, xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width,
                 uint16_t height, uint32_t plane_mask),
                (c, format, drawable, x, y, width, height, plane_mask))
J8_LAZY_FORWARD(kXcb, uint8_t*, xcb_get_image_data, (const xcb_get_image_reply_t* R), (R))
J8_LAZY_FORWARD(kXcb, int, xcb_get_image_data_length, (const xcb_get_image_reply_t* R), (R))
J8_LAZY_FORWARD(kXcb, xcb_get_input_focus_cookie_t, xcb_get_input_focus, (xcb_connection_t * c), (c))
J8_LAZY_FORWARD(kXcb, uint32_t, xcb_get_maximum_request_length, (xcb_connection_t * c), (c))
J8_LAZY_FORWARD(kXcb, xcb_get_property_cookie_t, xcb_get_property,
                (xcb_connection_t * c, uint8_t _delete, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                 uint32_t long_offset, uint32_t long_length),
                (c, _delete, window, property, type, long_offset, long_length))
J8_LAZY_FORWARD(kXcb, xcb_get_property_reply_t*, xcb_get_property_reply,
                (xcb_connection_t * c, xcb_get_property_cookie_t cookie, xcb_generic_error_t** e), (c, cookie, e))
J8_LAZY_FORWARD(kXcb, void*, xcb_get_property_value, (const xcb_get_property_reply_t* R), (R))
J8_LAZY_FORWARD(kXcb, int, xcb_get_property_value_length, (const xcb_get_property_reply_t* R), (R))
J8_LAZY_FORWARD(kXcb, xcb_get_selection_owner_cookie_t, xcb_get_selection_owner,
                (xcb_connection_t * c, xcb_atom_t selection), (c, selection))
J8_LAZY_FORWARD(kXcb, xcb_get_selection_owner_reply_t*, xcb_get_selection_owner_reply,
                (xcb_connection_t * c, xcb_get_selection_owner_cookie_t cookie, xcb_generic_error_t** e),
                (c, cookie, e))
J8_LAZY_FORWARD(kXcb, const xcb_setup_t*, xcb_get_setup, (xcb_connection_t * c), (c))
J8_LAZY_FORWARD(kXcb, xcb_get_window_attributes_cookie_t, xcb_get_window_attributes,
                (xcb_connection_t * c, xcb_window_t window), (c, window))
J8_LAZY_FORWARD(kXcb, xcb_intern_atom_cookie_t, xcb_intern_atom,
                (xcb_connection_t * c, uint8_t only_if_exists, uint16_t name_len, const char* name),
                (c, only_if_exists, name_len, name))
J8_LAZY_FORWARD(kXcb, xcb_intern_atom_reply_t*, xcb_intern_atom_reply,
                (xcb_connection_t * c, xcb_intern_atom_cookie_t cookie, xcb_generic_error_t** e), (c, cookie, e))
J8_LAZY_FORWARD(kXcb, xcb_generic_event_t*, xcb_poll_for_event, (xcb_connection_t * c), (c))
J8_LAZY_FORWARD(kXcb, int, xcb_poll_for_reply,
                (xcb_connection_t * c, unsigned int request, void** reply, xcb_generic_error_t** error),
                (c, request, reply, error))
J8_LAZY_FORWARD(kXcb, xcb_query_tree_cookie_t, xcb_query_tree, (xcb_connection_t * c, xcb_window_t window), (c, window))
J8_LAZY_FORWARD(kXcb, xcb_window_t*, xcb_query_tree_children, (const xcb_query_tree_reply_t* R), (R))
J8_LAZY_FORWARD(kXcb, int, xcb_query_tree_children_length, (const xcb_query_tree_reply_t* R), (R))
J8_LAZY_FORWARD(kXcb, xcb_generic_error_t*, xcb_request_check, (xcb_connection_t * c, xcb_void_cookie_t cookie),
                (c, cookie))
J8_LAZY_FORWARD(kXcb, xcb_depth_iterator_t, xcb_screen_allowed_depths_iterator, (const xcb_screen_t* R), (R))
J8_LAZY_FORWARD(kXcb, void, xcb_screen_next, (xcb_screen_iterator_t * i), (i))
J8_LAZY_FORWARD(kXcb, xcb_void_cookie_t, xcb_send_event,
                (xcb_connection_t * c, uint8_t propagate, xcb_window_t destination, uint32_t event_mask,
                 const char* event),
                (c, propagate, destination, event_mask, event))
J8_LAZY_FORWARD(kXcb, xcb_void_cookie_t, xcb_set_selection_owner,
                (xcb_connection_t * c, xcb_window_t owner, xcb_atom_t selection, xcb_timestamp_t time),
                (c, owner, selection, time))
J8_LAZY_FORWARD(kXcb, xcb_format_iterator_t, xcb_setup_pixmap_formats_iterator, (const xcb_setup_t* R), (R))
J8_LAZY_FORWARD(kXcb, xcb_screen_iterator_t, xcb_setup_roots_iterator, (const xcb_setup_t* R), (R))
J8_LAZY_FORWARD(kXcb, xcb_translate_coordinates_cookie_t, xcb_translate_coordinates,
                (xcb_connection_t * c, xcb_window_t src_window, xcb_window_t dst_window, int16_t src_x, int16_t src_y),
                (c, src_window, dst_window, src_x, src_y))
J8_LAZY_FORWARD(kXcb, void, xcb_visualtype_next, (xcb_visualtype_iterator_t * i), (i))

J8_LAZY_FORWARD(kRandr, xcb_randr_get_crtc_info_cookie_t, xcb_randr_get_crtc_info,
                (xcb_connection_t * c, xcb_randr_crtc_t crtc, xcb_timestamp_t config_timestamp),
                (c, crtc, config_timestamp))
J8_LAZY_FORWARD(kRandr, xcb_randr_get_monitors_cookie_t, xcb_randr_get_monitors,
                (xcb_connection_t * c, xcb_window_t window, uint8_t get_active), (c, window, get_active))
J8_LAZY_FORWARD(kRandr, xcb_randr_monitor_info_iterator_t, xcb_randr_get_monitors_monitors_iterator,
                (const xcb_randr_get_monitors_reply_t* R), (R))
J8_LAZY_FORWARD(kRandr, xcb_randr_get_output_info_cookie_t, xcb_randr_get_output_info,
                (xcb_connection_t * c, xcb_randr_output_t output, xcb_timestamp_t config_timestamp),
                (c, output, config_timestamp))
J8_LAZY_FORWARD(kRandr, uint8_t*, xcb_randr_get_output_info_name, (const xcb_randr_get_output_info_reply_t* R), (R))
J8_LAZY_FORWARD(kRandr, int, xcb_randr_get_output_info_name_length, (const xcb_randr_get_output_info_reply_t* R), (R))
J8_LAZY_FORWARD(kRandr, xcb_randr_get_screen_resources_current_cookie_t, xcb_randr_get_screen_resources_current,
                (xcb_connection_t * c, xcb_window_t window), (c, window))
J8_LAZY_FORWARD(kRandr, xcb_randr_mode_info_t*, xcb_randr_get_screen_resources_current_modes,
                (const xcb_randr_get_screen_resources_current_reply_t* R), (R))
J8_LAZY_FORWARD(kRandr, int, xcb_randr_get_screen_resources_current_modes_length,
                (const xcb_randr_get_screen_resources_current_reply_t* R), (R))
J8_LAZY_FORWARD(kRandr, void, xcb_randr_monitor_info_next, (xcb_randr_monitor_info_iterator_t * i), (i))
J8_LAZY_FORWARD(kRandr, xcb_randr_output_t*, xcb_randr_monitor_info_outputs, (const xcb_randr_monitor_info_t* R), (R))
J8_LAZY_FORWARD(kRandr, int, xcb_randr_monitor_info_outputs_length, (const xcb_randr_monitor_info_t* R), (R))
J8_LAZY_FORWARD(kRandr, xcb_randr_query_version_cookie_t, xcb_randr_query_version,
                (xcb_connection_t * c, uint32_t major_version, uint32_t minor_version),
                (c, major_version, minor_version))

J8_LAZY_FORWARD(kShm, xcb_void_cookie_t, xcb_shm_attach_checked,
                (xcb_connection_t * c, xcb_shm_seg_t shmseg, uint32_t shmid, uint8_t read_only),
                (c, shmseg, shmid, read_only))
J8_LAZY_FORWARD(kShm, xcb_void_cookie_t, xcb_shm_detach, (xcb_connection_t * c, xcb_shm_seg_t shmseg), (c, shmseg))
J8_LAZY_FORWARD(kShm, xcb_shm_get_image_cookie_t, xcb_shm_get_image,
                (xcb_connection_t * c, xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height,
                 uint32_t plane_mask, uint8_t format, xcb_shm_seg_t shmseg, uint32_t offset),
                (c, drawable, x, y, width, height, plane_mask, format, shmseg, offset))

J8_LAZY_FORWARD(kXfixes, xcb_xfixes_query_version_cookie_t, xcb_xfixes_query_version,
                (xcb_connection_t * c, uint32_t client_major_version, uint32_t client_minor_version),
                (c, client_major_version, client_minor_version))
J8_LAZY_FORWARD(kXfixes, xcb_xfixes_query_version_reply_t*, xcb_xfixes_query_version_reply,
                (xcb_connection_t * c, xcb_xfixes_query_version_cookie_t cookie, xcb_generic_error_t** e),
                (c, cookie, e))
J8_LAZY_FORWARD(kXfixes, xcb_void_cookie_t, xcb_xfixes_select_selection_input,
                (xcb_connection_t * c, xcb_window_t window, xcb_atom_t selection, uint32_t event_mask),
                (c, window, selection, event_mask))
