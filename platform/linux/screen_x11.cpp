// The screen facility on X11, through XCB.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <fmt/format.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply

#include "platform/screen.hpp"

namespace j8::platform {
namespace {

struct Free {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using XPtr = std::unique_ptr<T, Free>;

constexpr std::array<const char*, 10> kAtomNames = {
    "_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW", "_NET_WM_NAME",
    "_NET_WM_PID",               "_NET_FRAME_EXTENTS", "_NET_WM_STATE",   "_NET_WM_STATE_HIDDEN",
    "UTF8_STRING",               "RESOURCE_MANAGER"};
enum AtomIndex {
  kClientListStacking, kClientList, kActiveWindow, kWmName, kWmPid, kFrameExtents, kWmState, kWmStateHidden,
  kUtf8String, kResourceManager
};

// The program of a process as people name it: its executable's file stem,
// else its command name.
std::string program_stem(std::uint32_t pid) {
  if (pid == 0) return {};
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (!ec && !exe.empty()) {
    std::string stem = exe.stem().string();
    if (!stem.empty()) return stem;
  }
  std::ifstream comm(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(comm, name);
  return name;
}

// The Xft.dpi resource of the root window's resource string.
std::optional<double> xft_dpi(std::string_view resources) {
  while (!resources.empty()) {
    auto nl = resources.find('\n');
    std::string_view line = resources.substr(0, nl);
    resources = nl == std::string_view::npos ? std::string_view{} : resources.substr(nl + 1);
    constexpr std::string_view key = "Xft.dpi:";
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    std::string v(line);
    char* end = nullptr;
    double dpi = std::strtod(v.c_str(), &end);
    if (end != v.c_str() && dpi > 0 && dpi < 10000) return dpi;
  }
  return std::nullopt;
}

int mask_shift(std::uint32_t mask) {
  if (mask == 0) return -1;
  int s = 0;
  while (!(mask & 1u)) {
    mask >>= 1;
    ++s;
  }
  return mask == 0xFF ? s : -1;  // eight bits a channel only
}

class XcbScreen final : public ScreenConnection {
 public:
  explicit XcbScreen(std::chrono::milliseconds limit) : limit_(limit) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) throw ScreenError(kNoDisplaySet, true, true);
    int screen_num = 0;
    c_ = xcb_connect(nullptr, &screen_num);
    if (int error = xcb_connection_has_error(c_)) {
      xcb_disconnect(c_);
      c_ = nullptr;
      throw ScreenError(x_display_failure(error), true, true);
    }
    try {
      init(screen_num);
    } catch (...) {
      drop_segment();
      xcb_disconnect(c_);
      c_ = nullptr;
      throw;
    }
  }

  void init(int screen_num) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) throw ScreenError("the X display has no such screen", true);
    screen_ = it.data;
    lsb_first_ = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
      if (f.data->depth == screen_->root_depth) bpp_ = f.data->bits_per_pixel;
    }
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == screen_->root_visual) {
          red_ = mask_shift(v.data->red_mask);
          green_ = mask_shift(v.data->green_mask);
          blue_ = mask_shift(v.data->blue_mask);
        }
      }
    }
    // Extension data and atoms in one round trip each way.
    xcb_prefetch_extension_data(c_, &xcb_randr_id);
    xcb_prefetch_extension_data(c_, &xcb_shm_id);
    std::array<xcb_intern_atom_cookie_t, kAtomNames.size()> cookies{};
    for (std::size_t i = 0; i < kAtomNames.size(); ++i) {
      cookies[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
    }
    for (std::size_t i = 0; i < kAtomNames.size(); ++i) {
      auto r = reply<xcb_intern_atom_reply_t>(cookies[i].sequence);
      atoms_[i] = r ? r->atom : XCB_ATOM_NONE;
    }
    sync();  // the prefetched extension answers are in by now
    const auto* randr = xcb_get_extension_data(c_, &xcb_randr_id);
    randr_ = randr && randr->present;
    if (randr_) {
      auto v = reply<xcb_randr_query_version_reply_t>(xcb_randr_query_version(c_, 1, 5).sequence);
      randr_monitors_ = v && (v->major_version > 1 || v->minor_version >= 5);
    }
    const auto* shm = xcb_get_extension_data(c_, &xcb_shm_id);
    shm_ = shm && shm->present;
  }

  ~XcbScreen() override {
    drop_segment();
    if (c_) xcb_disconnect(c_);
  }

  bool healthy() const override { return !broken_ && c_ && !xcb_connection_has_error(c_); }

  std::vector<ScreenMonitor> monitors() override {
    float scale = 1.0f;
    if (auto res = property(screen_->root, atoms_[kResourceManager], XCB_ATOM_STRING, 1 << 20)) {
      if (auto dpi = xft_dpi(*res)) scale = static_cast<float>(*dpi / 96.0);
    }
    std::vector<ScreenMonitor> out;
    if (!randr_monitors_) {
      ScreenMonitor m;
      m.id = screen_->root;
      m.name = m.device_name = "screen";
      m.w = screen_->width_in_pixels;
      m.h = screen_->height_in_pixels;
      m.primary = true;
      m.scale_factor = scale;
      out.push_back(std::move(m));
      return out;
    }
    auto mons = reply<xcb_randr_get_monitors_reply_t>(xcb_randr_get_monitors(c_, screen_->root, 1).sequence);
    if (!mons) throw ScreenError("the display server did not list its monitors");
    auto resources = reply<xcb_randr_get_screen_resources_current_reply_t>(
        xcb_randr_get_screen_resources_current(c_, screen_->root).sequence);
    for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* info = it.data;
      ScreenMonitor m;
      m.name = atom_name(info->name);
      m.x = info->x;
      m.y = info->y;
      m.w = info->width;
      m.h = info->height;
      m.primary = info->primary != 0;
      m.scale_factor = scale;
      m.id = info->name;
      m.device_name = m.name;
      if (xcb_randr_monitor_info_outputs_length(info) > 0) {
        xcb_randr_output_t output = xcb_randr_monitor_info_outputs(info)[0];
        m.id = output;
        describe_output(output, resources.get(), m);
      }
      out.push_back(std::move(m));
    }
    return out;
  }

  std::vector<ScreenWindow> windows() override {
    const xcb_window_t root = screen_->root;
    std::vector<xcb_window_t> stack = window_list(atoms_[kClientListStacking]);
    if (stack.empty()) stack = window_list(atoms_[kClientList]);
    const bool managed = !stack.empty();
    if (!managed) stack = mapped_children();
    std::reverse(stack.begin(), stack.end());  // topmost first
    xcb_window_t active = XCB_WINDOW_NONE;
    if (auto a = property(root, atoms_[kActiveWindow], XCB_ATOM_WINDOW, 1); a && a->size() >= 4) {
      std::memcpy(&active, a->data(), 4);
    }
    // Every question about every window goes out before the first answer
    // is awaited: one round trip for the whole list.
    struct Asked {
      xcb_get_property_cookie_t net_name, name, pid, extents, state;
      xcb_get_geometry_cookie_t geometry;
      xcb_translate_coordinates_cookie_t origin;
    };
    std::vector<Asked> asked;
    asked.reserve(stack.size());
    for (xcb_window_t w : stack) {
      Asked a;
      a.net_name = xcb_get_property(c_, 0, w, atoms_[kWmName], atoms_[kUtf8String], 0, 1024);
      a.name = xcb_get_property(c_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
      a.pid = xcb_get_property(c_, 0, w, atoms_[kWmPid], XCB_ATOM_CARDINAL, 0, 1);
      a.extents = xcb_get_property(c_, 0, w, atoms_[kFrameExtents], XCB_ATOM_CARDINAL, 0, 4);
      a.state = xcb_get_property(c_, 0, w, atoms_[kWmState], XCB_ATOM_ATOM, 0, 64);
      a.geometry = xcb_get_geometry(c_, w);
      a.origin = xcb_translate_coordinates(c_, w, root, 0, 0);
      asked.push_back(a);
    }
    std::vector<ScreenWindow> out;
    for (std::size_t i = 0; i < stack.size(); ++i) {
      const Asked& a = asked[i];
      auto net_name = property_reply(a.net_name);
      auto name = property_reply(a.name);
      auto pid = property_reply(a.pid);
      auto extents = property_reply(a.extents);
      auto state = property_reply(a.state);
      auto geometry = reply<xcb_get_geometry_reply_t>(a.geometry.sequence);
      auto origin = reply<xcb_translate_coordinates_reply_t>(a.origin.sequence);
      if (!geometry || !origin) continue;  // gone meanwhile
      ScreenWindow w;
      w.id = stack[i];
      w.title = net_name && !net_name->empty() ? *net_name : name.value_or("");
      if (pid && pid->size() >= 4) std::memcpy(&w.pid, pid->data(), 4);
      w.app = program_stem(w.pid);
      std::array<std::uint32_t, 4> ext{};  // left, right, top, bottom
      if (extents && extents->size() >= 16) std::memcpy(ext.data(), extents->data(), 16);
      std::int64_t x = std::int64_t(origin->dst_x) - ext[0];
      std::int64_t y = std::int64_t(origin->dst_y) - ext[2];
      w.x = static_cast<std::int32_t>(x);
      w.y = static_cast<std::int32_t>(y);
      w.w = geometry->width + ext[0] + ext[1];
      w.h = geometry->height + ext[2] + ext[3];
      if (state) {
        for (std::size_t k = 0; k + 4 <= state->size(); k += 4) {
          xcb_atom_t s;
          std::memcpy(&s, state->data() + k, 4);
          if (s == atoms_[kWmStateHidden]) w.minimised = true;
        }
      }
      w.focused = active != XCB_WINDOW_NONE && active == w.id;
      out.push_back(std::move(w));
    }
    return out;
  }

  ScreenImage capture(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                    std::uint64_t max_pixels) override {
    // Clip to the root window in 64 bits: no sum below may wrap.
    std::int64_t left = std::max<std::int64_t>(x, 0);
    std::int64_t top = std::max<std::int64_t>(y, 0);
    std::int64_t right = std::min<std::int64_t>(std::int64_t(x) + w, screen_->width_in_pixels);
    std::int64_t bottom = std::min<std::int64_t>(std::int64_t(y) + h, screen_->height_in_pixels);
    ScreenImage img;
    if (right <= left || bottom <= top) return img;
    const auto cw = static_cast<std::uint32_t>(right - left);
    const auto ch = static_cast<std::uint32_t>(bottom - top);
    if (std::uint64_t(cw) * ch > max_pixels) throw ScreenError(kImageTooLarge);
    if (bpp_ != 32 || red_ < 0 || green_ < 0 || blue_ < 0) {
      throw ScreenError("capturing needs a 24- or 32-bit TrueColor display", true);
    }
    const std::size_t bytes = std::size_t(cw) * ch * 4;
    const std::uint8_t* src = nullptr;
    XPtr<xcb_get_image_reply_t> plain;
    if (shm_ && ensure_segment(bytes)) {
      auto r = reply<xcb_shm_get_image_reply_t>(
          xcb_shm_get_image(c_, screen_->root, static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                            static_cast<std::uint16_t>(cw), static_cast<std::uint16_t>(ch), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0)
              .sequence);
      if (r) src = static_cast<const std::uint8_t*>(seg_addr_);
    }
    if (!src) {
      plain = reply<xcb_get_image_reply_t>(
          xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, static_cast<std::int16_t>(left),
                        static_cast<std::int16_t>(top), static_cast<std::uint16_t>(cw),
                        static_cast<std::uint16_t>(ch), ~0u)
              .sequence);
      if (!plain || std::size_t(xcb_get_image_data_length(plain.get())) < bytes) {
        throw ScreenError("the display server refused the image");
      }
      src = xcb_get_image_data(plain.get());
    }
    img.width = cw;
    img.height = ch;
    img.pixels.resize(bytes);
    to_rgba(src, img.pixels.data(), std::size_t(cw) * ch);
    return img;
  }

 private:
  // Waits for the answer to request `seq` within the limit. Nothing when
  // the server answered with an error; throws when it did not answer.
  template <class R>
  XPtr<R> reply(unsigned int seq) {
    if (xcb_flush(c_) <= 0) fail("the display connection failed");
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    for (;;) {
      void* answer = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(c_, seq, &answer, &error)) {
        std::free(error);
        return XPtr<R>(static_cast<R*>(answer));
      }
      if (xcb_connection_has_error(c_)) fail("the display connection failed");
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) fail("the display server did not answer in time");
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) fail("the display connection failed");
    }
  }

  [[noreturn]] void fail(std::string text) {
    broken_ = true;
    throw ScreenError(std::move(text));
  }

  // A round trip: every earlier request has been answered after it.
  void sync() {
    if (!reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_).sequence)) fail("the display server failed");
  }

  std::optional<std::string> property_reply(xcb_get_property_cookie_t cookie) {
    auto r = reply<xcb_get_property_reply_t>(cookie.sequence);
    if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
    auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
    int len = xcb_get_property_value_length(r.get());
    return std::string(data, data + std::max(len, 0));
  }

  std::optional<std::string> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::uint32_t longs) {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    return property_reply(xcb_get_property(c_, 0, w, prop, type, 0, longs));
  }

  std::vector<xcb_window_t> window_list(xcb_atom_t prop) {
    std::vector<xcb_window_t> out;
    auto v = property(screen_->root, prop, XCB_ATOM_WINDOW, 4096);
    if (!v || v->size() < 4) return out;
    out.resize(v->size() / 4);
    std::memcpy(out.data(), v->data(), out.size() * 4);
    return out;
  }

  // Without a window manager: the viewable children of the root, bottom first.
  std::vector<xcb_window_t> mapped_children() {
    std::vector<xcb_window_t> out;
    auto tree = reply<xcb_query_tree_reply_t>(xcb_query_tree(c_, screen_->root).sequence);
    if (!tree) return out;
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    int n = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> asked;
    for (int i = 0; i < n; ++i) asked.push_back(xcb_get_window_attributes(c_, kids[i]));
    for (int i = 0; i < n; ++i) {
      auto a = reply<xcb_get_window_attributes_reply_t>(asked[i].sequence);
      if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect) out.push_back(kids[i]);
    }
    return out;
  }

  std::string atom_name(xcb_atom_t atom) {
    auto r = reply<xcb_get_atom_name_reply_t>(xcb_get_atom_name(c_, atom).sequence);
    if (!r) return {};
    return std::string(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
  }

  void describe_output(xcb_randr_output_t output, const xcb_randr_get_screen_resources_current_reply_t* res,
                       ScreenMonitor& m) {
    auto info = reply<xcb_randr_get_output_info_reply_t>(
        xcb_randr_get_output_info(c_, output, res ? res->config_timestamp : XCB_CURRENT_TIME).sequence);
    if (!info) return;
    auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
    std::string device(name, name + xcb_randr_get_output_info_name_length(info.get()));
    if (!device.empty()) m.device_name = device;
    if (info->crtc == XCB_NONE || !res) return;
    auto crtc = reply<xcb_randr_get_crtc_info_reply_t>(
        xcb_randr_get_crtc_info(c_, info->crtc, res->config_timestamp).sequence);
    if (!crtc || crtc->mode == XCB_NONE) return;
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res);
    int count = xcb_randr_get_screen_resources_current_modes_length(res);
    for (int i = 0; i < count; ++i) {
      if (modes[i].id != crtc->mode) continue;
      double dots = double(modes[i].htotal) * modes[i].vtotal;
      if (dots > 0 && modes[i].dot_clock > 0) {
        double hz = modes[i].dot_clock / dots;
        if (hz > 0 && hz < 1e6) m.refresh_hz = static_cast<float>(hz);
      }
    }
  }

  // A shared memory segment of at least `bytes`, attached on both sides;
  // false when the server cannot share memory with us (then GetImage).
  bool ensure_segment(std::size_t bytes) {
    if (seg_addr_ && seg_size_ >= bytes) return true;
    drop_segment();
    int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
      shm_ = false;
      return false;
    }
    void* addr = ::shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      shm_ = false;
      return false;
    }
    xcb_shm_seg_t seg = xcb_generate_id(c_);
    auto cookie = xcb_shm_attach_checked(c_, seg, static_cast<std::uint32_t>(id), 0);
    sync();
    XPtr<xcb_generic_error_t> error(xcb_request_check(c_, cookie));  // answered by the sync: no wait
    // Marked for removal now: it goes when both sides have let go.
    ::shmctl(id, IPC_RMID, nullptr);
    if (error) {
      ::shmdt(addr);
      shm_ = false;
      return false;
    }
    seg_ = seg;
    seg_addr_ = addr;
    seg_size_ = bytes;
    return true;
  }

  void drop_segment() {
    if (!seg_addr_) return;
    if (c_ && !xcb_connection_has_error(c_)) {
      xcb_shm_detach(c_, seg_);
      xcb_flush(c_);
    }
    ::shmdt(seg_addr_);
    seg_addr_ = nullptr;
    seg_size_ = 0;
  }

  void to_rgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) const {
    if (lsb_first_ && red_ == 16 && green_ == 8 && blue_ == 0) {
      for (std::size_t i = 0; i < pixels; ++i, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
      return;
    }
    for (std::size_t i = 0; i < pixels; ++i, src += 4, dst += 4) {
      std::uint32_t v = lsb_first_ ? (std::uint32_t(src[0]) | std::uint32_t(src[1]) << 8 |
                                      std::uint32_t(src[2]) << 16 | std::uint32_t(src[3]) << 24)
                                   : (std::uint32_t(src[3]) | std::uint32_t(src[2]) << 8 |
                                      std::uint32_t(src[1]) << 16 | std::uint32_t(src[0]) << 24);
      dst[0] = static_cast<std::uint8_t>(v >> red_);
      dst[1] = static_cast<std::uint8_t>(v >> green_);
      dst[2] = static_cast<std::uint8_t>(v >> blue_);
      dst[3] = 255;
    }
  }

  std::chrono::milliseconds limit_;
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::array<xcb_atom_t, kAtomNames.size()> atoms_{};
  bool lsb_first_ = true;
  int bpp_ = 0;
  int red_ = -1, green_ = -1, blue_ = -1;
  bool randr_ = false;
  bool randr_monitors_ = false;
  bool shm_ = false;
  bool broken_ = false;
  xcb_shm_seg_t seg_ = 0;
  void* seg_addr_ = nullptr;
  std::size_t seg_size_ = 0;
};

}  // namespace

std::string x_display_failure(int xcb_error) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return kNoDisplaySet;
  const char* why = "the connection failed";
  switch (xcb_error) {
    case XCB_CONN_ERROR: why = "no X server answered there, or it refused the connection"; break;
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: why = "the server lacks a needed extension"; break;
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: why = "out of memory"; break;
    case XCB_CONN_CLOSED_PARSE_ERR: why = "DISPLAY is not a display name"; break;
    case XCB_CONN_CLOSED_INVALID_SCREEN: why = "the display has no such screen"; break;
    default: break;
  }
  return fmt::format("cannot connect to the X display {}: {}", display, why);
}

std::unique_ptr<ScreenConnection> open_screen(std::chrono::milliseconds request_limit) {
  return std::make_unique<XcbScreen>(request_limit);
}

}  // namespace j8::platform
