// The X11 CLIPBOARD selection over XCB. Two connections: the owner's, whose
// thread answers other programs' requests for what we wrote (TARGETS, text
// in UTF8_STRING and STRING, image/png, INCR for large data), and the
// reader's, used by the calling thread to convert what another program
// holds. A read waits for the owner's answer under a time limit, so an
// owner that never answers reads as busy instead of hanging the caller. A
// third connection, opened on first use, counts XFixes notices of the
// selection's owner changing.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clipboard.hpp"

namespace j8::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Whatever a read may gather from another program before it gives up.
constexpr std::size_t kMaxReadBytes = 256u << 20;
// Images other programs hand us are decoded only up to this size.
constexpr std::uint64_t kMaxReadPixels = 64'000'000;
constexpr std::size_t kIncrChunk = 1u << 20;

struct Freer {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XPtr = std::unique_ptr<T, Freer>;

[[noreturn]] void fail(ClipboardFailure kind, const std::string& text) { throw ClipboardError(kind, text); }

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Characters beyond Latin-1 become '?': STRING cannot hold them.
std::string utf8_to_latin1(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    unsigned char c = in[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (len == 2 && i + 1 < in.size()) {
      unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3F);
      out += cp < 0x100 ? char(cp) : '?';
    } else {
      out += len == 1 && c < 0x80 ? char(c) : '?';
    }
    i += std::min(len, in.size() - i);
  }
  return out;
}

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  XPtr<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  if (!r) fail(ClipboardFailure::other, "cannot intern the X atom " + std::string(name));
  return r->atom;
}

struct Atoms {
  xcb_atom_t clipboard, targets, utf8, string, text, text_plain, png, incr, property, atom;
  explicit Atoms(xcb_connection_t* c)
      : clipboard(intern(c, "CLIPBOARD")),
        targets(intern(c, "TARGETS")),
        utf8(intern(c, "UTF8_STRING")),
        string(XCB_ATOM_STRING),
        text(intern(c, "TEXT")),
        text_plain(intern(c, "text/plain;charset=utf-8")),
        png(intern(c, "image/png")),
        incr(intern(c, "INCR")),
        property(intern(c, "J8_CLIPBOARD")),
        atom(XCB_ATOM_ATOM) {}
};

// Windows a read gave up on, kept so that their owner's late answer still
// lands: Xlib programs (xclip) exit on the error a gone window gives.
constexpr std::size_t kAbandonedWindowsKept = 16;

struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  xcb_window_t root = 0;
  xcb_visualid_t visual = 0;
  std::deque<xcb_window_t> abandoned;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }
  void close() {
    if (c) xcb_disconnect(c);
    c = nullptr;
    abandoned.clear();
  }
  void open(const char* display) {
    int screen_no = 0;
    c = xcb_connect(display, &screen_no);
    if (xcb_connection_has_error(c)) {
      fail(ClipboardFailure::not_available, std::string("cannot connect to the X display ") + display);
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) fail(ClipboardFailure::not_available, "the X display has no screen");
    root = it.data->root;
    visual = it.data->root_visual;
    window = new_window();
    xcb_flush(c);
  }
  // Never mapped: a window only to own the selection and take properties.
  xcb_window_t new_window() {
    xcb_window_t w = xcb_generate_id(c);
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, visual,
                      XCB_CW_EVENT_MASK, &mask);
    return w;
  }
  // Answers to the current window from here on are the next read's own.
  void abandon_window() {
    abandoned.push_back(window);
    if (abandoned.size() > kAbandonedWindowsKept) {
      xcb_destroy_window(c, abandoned.front());
      abandoned.pop_front();
    }
    window = new_window();
    xcb_flush(c);
  }
  void check() const {
    if (xcb_connection_has_error(c)) fail(ClipboardFailure::other, "the connection to the X display was lost");
  }
};

// What we offer while we own the selection.
struct Offer {
  bool image = false;
  std::string text;  // UTF-8
  RgbaImage picture;  // its png member is what image/png hands out
};

// A large answer handed over piece by piece (INCR).
struct Transfer {
  xcb_atom_t type = 0;
  std::string data;
  std::size_t offset = 0;
};

class XClipboard final : public Clipboard {
 public:
  explicit XClipboard(const char* display) : display_(display) {
    owner_.open(display);
    reader_.open(display);
    atoms_ = std::make_unique<Atoms>(reader_.c);
    if (::pipe(wake_) != 0) fail(ClipboardFailure::other, "cannot make a pipe");
    std::size_t max_request = std::size_t(xcb_get_maximum_request_length(owner_.c)) * 4;
    single_max_ = std::min<std::size_t>(max_request > 4096 ? max_request - 1024 : 4096, 4u << 20);
    loop_ = std::thread([this] { serve(); });
  }

  ~XClipboard() override {
    stop_ = true;
    wake();
    loop_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string get_text() override {
    if (owns()) {
      std::lock_guard lock(mu_);
      if (!offer_ || offer_->image) fail(ClipboardFailure::no_content, "no text on the clipboard");
      return offer_->text;
    }
    // Some owners (xclip) hand their data out for any target asked, so the
    // owner's own list of targets decides what the content is.
    auto offered = targets();
    auto has = [&](xcb_atom_t a) { return !offered || std::find(offered->begin(), offered->end(), a) != offered->end(); };
    xcb_atom_t type = 0;
    for (xcb_atom_t want : {atoms_->utf8, atoms_->text_plain, atoms_->string}) {
      if (!has(want)) continue;
      auto t = convert(want, type);
      if (!t) continue;
      if (type == atoms_->string) return latin1_to_utf8(*t);
      if (type == atoms_->utf8 || type == atoms_->text_plain || type == atoms_->text) return std::move(*t);
    }
    fail(ClipboardFailure::no_content, "no text on the clipboard");
  }

  RgbaImage get_image() override {
    if (owns()) {
      std::lock_guard lock(mu_);
      if (!offer_ || !offer_->image) fail(ClipboardFailure::no_content, "no image on the clipboard");
      RgbaImage& p = offer_->picture;
      // Written as a checked PNG alone: its pixels the first time they are
      // asked for.
      if (p.rgba.empty() && p.width * p.height > 0) {
        try {
          p.rgba = png_decode_rgba(p.png, kMaxReadPixels).rgba;
        } catch (const std::exception& e) {
          fail(ClipboardFailure::not_convertible, e.what());
        }
      }
      return p;
    }
    std::string png = convert_png();
    RgbaImage img;
    try {
      img = png_decode_rgba(png, kMaxReadPixels);
    } catch (const std::exception& e) {
      fail(ClipboardFailure::not_convertible, e.what());
    }
    img.png = std::move(png);
    return img;
  }

  RgbaImage get_image_png() override {
    if (owns()) {
      std::lock_guard lock(mu_);
      if (!offer_ || !offer_->image) fail(ClipboardFailure::no_content, "no image on the clipboard");
      RgbaImage out;
      out.width = offer_->picture.width;
      out.height = offer_->picture.height;
      out.png = offer_->picture.png;
      return out;
    }
    auto png = convert_png();
    RgbaImage img;
    try {
      auto size = png_header(png);
      img.width = size.width;
      img.height = size.height;
    } catch (const std::exception& e) {
      fail(ClipboardFailure::not_convertible, e.what());
    }
    img.png = std::move(png);
    return img;
  }

  std::optional<std::uint64_t> change_count() override {
    if (!watch_.c) open_watch();
    if (!watch_xfixes_) return std::nullopt;
    watch_.check();
    // The answer comes after every notice the server sent before it.
    current_owner(watch_.c);
    while (auto* raw = xcb_poll_for_event(watch_.c)) {
      XPtr<xcb_generic_event_t> ev(raw);
      if ((ev->response_type & 0x7f) == watch_first_event_ + XCB_XFIXES_SELECTION_NOTIFY) ++owner_changes_;
    }
    watch_.check();
    return owner_changes_;
  }

  void set_text(std::string text) override {
    Offer o;
    o.text = std::move(text);
    take(std::move(o));
  }

  void set_image(RgbaImage image) override {
    if (image.width > UINT32_MAX || image.height > UINT32_MAX) fail(ClipboardFailure::not_convertible, "image too large");
    if (image.png.empty()) {
      try {
        image.png = png_encode_rgba(std::uint32_t(image.width), std::uint32_t(image.height), image.rgba);
      } catch (const std::exception& e) {
        fail(ClipboardFailure::not_convertible, e.what());
      }
    }
    Offer o;
    o.image = true;
    o.picture = std::move(image);
    take(std::move(o));
  }

 private:
  bool owns() {
    reader_.check();
    XPtr<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(reader_.c, xcb_get_selection_owner(reader_.c, atoms_->clipboard), nullptr));
    if (!r) fail(ClipboardFailure::other, "cannot ask the X display for the clipboard's owner");
    return r->owner == owner_.window;
  }

  // Without XFixes the count is never given.
  void open_watch() {
    watch_.open(display_.c_str());
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(watch_.c, &xcb_xfixes_id);
    if (!ext || !ext->present) return;
    XPtr<xcb_xfixes_query_version_reply_t> v(
        xcb_xfixes_query_version_reply(watch_.c, xcb_xfixes_query_version(watch_.c, 5, 0), nullptr));
    if (!v) return;
    xcb_xfixes_select_selection_input(watch_.c, watch_.window, atoms_->clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(watch_.c);
    watch_first_event_ = ext->first_event;
    watch_xfixes_ = true;
  }

  // Asked on `c`: the owner's own connection sees its own SetSelectionOwner
  // first, another connection may not yet.
  xcb_window_t current_owner(xcb_connection_t* c) {
    XPtr<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms_->clipboard), nullptr));
    if (!r) fail(ClipboardFailure::other, "cannot ask the X display for the clipboard's owner");
    return r->owner;
  }

  // On the serve thread, where nothing may throw.
  bool still_owner(xcb_connection_t* c) {
    try {
      return current_owner(c) == owner_.window;
    } catch (const ClipboardError&) {
      return false;
    }
  }

  void take(Offer o) {
    owner_.check();
    {
      // The offer and the request for the selection go together under the
      // lock: a clear of an earlier ownership, handled meanwhile, asks the
      // server after it and leaves this offer standing.
      std::lock_guard lock(mu_);
      offer_ = std::move(o);
      xcb_set_selection_owner(owner_.c, owner_.window, atoms_->clipboard, XCB_CURRENT_TIME);
      xcb_flush(owner_.c);
    }
    wake();
    if (current_owner(owner_.c) != owner_.window) {
      std::lock_guard lock(mu_);
      offer_.reset();
      fail(ClipboardFailure::busy, "another program holds the clipboard");
    }
  }

  void wake() {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }

  // The reader's next event, or null once the deadline passes.
  xcb_generic_event_t* next_event(Clock::time_point deadline) {
    while (true) {
      if (auto* ev = xcb_poll_for_event(reader_.c)) return ev;
      reader_.check();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd p{xcb_get_file_descriptor(reader_.c), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

  // The PNG another program offers; no_content when it offers none.
  std::string convert_png() {
    auto offered = targets();
    if (offered && std::find(offered->begin(), offered->end(), atoms_->png) == offered->end()) {
      fail(ClipboardFailure::no_content, "no image on the clipboard");
    }
    xcb_atom_t type = 0;
    auto png = convert(atoms_->png, type);
    if (!png || (type != atoms_->png && type != XCB_ATOM_NONE)) fail(ClipboardFailure::no_content, "no image on the clipboard");
    return std::move(*png);
  }

  // The owner's TARGETS; nothing when it does not tell (then every target
  // is tried).
  std::optional<std::vector<xcb_atom_t>> targets() {
    xcb_atom_t type = 0;
    auto list = convert(atoms_->targets, type);
    if (!list || type != atoms_->atom) return std::nullopt;
    std::vector<xcb_atom_t> out(list->size() / 4);
    std::memcpy(out.data(), list->data(), out.size() * 4);
    return out;
  }

  // The selection converted to `target`; nothing when the clipboard is
  // empty or its owner refuses that target.
  std::optional<std::string> convert(xcb_atom_t target, xcb_atom_t& type) {
    reader_.check();
    if (current_owner(reader_.c) == XCB_NONE) return std::nullopt;
    xcb_connection_t* c = reader_.c;
    xcb_delete_property(c, reader_.window, atoms_->property);
    xcb_convert_selection(c, reader_.window, atoms_->clipboard, target, atoms_->property, XCB_CURRENT_TIME);
    xcb_flush(c);
    auto deadline = Clock::now() + std::chrono::milliseconds(kClipboardReadTimeoutMs);
    xcb_atom_t got = XCB_NONE;
    while (true) {
      XPtr<xcb_generic_event_t> ev(next_event(deadline));
      if (!ev) {
        abandon_reader();
        fail(ClipboardFailure::busy, "the clipboard's owner did not answer");
      }
      if ((ev->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev.get());
      if (n->requestor != reader_.window || n->selection != atoms_->clipboard || n->target != target) continue;
      got = n->property;
      break;
    }
    if (got == XCB_NONE) return std::nullopt;
    std::string data;
    if (!read_property(type, data)) return std::nullopt;
    if (type != atoms_->incr) return data;
    // INCR: each deletion of the property asks the owner for the next piece;
    // an empty piece ends it.
    data.clear();
    while (true) {
      deadline = Clock::now() + std::chrono::milliseconds(kClipboardReadTimeoutMs);
      bool fresh = false;
      while (!fresh) {
        XPtr<xcb_generic_event_t> ev(next_event(deadline));
        if (!ev) {
          abandon_reader();
          fail(ClipboardFailure::busy, "the clipboard's owner stopped sending");
        }
        if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
        fresh = p->window == reader_.window && p->atom == atoms_->property && p->state == XCB_PROPERTY_NEW_VALUE;
      }
      std::string piece;
      if (!read_property(type, piece)) fail(ClipboardFailure::other, "the clipboard's data went away");
      if (piece.empty()) return data;
      if (data.size() + piece.size() > kMaxReadBytes) fail(ClipboardFailure::not_convertible, "clipboard data too large");
      data += piece;
    }
  }

  // A late answer to a request we gave up on would be taken for the next
  // one's: the next read starts on a fresh window. The old one stays for
  // the late answer (closing the connection would destroy it).
  void abandon_reader() {
    if (xcb_connection_has_error(reader_.c)) {
      reader_.close();
      reader_.open(display_.c_str());
      return;
    }
    reader_.abandon_window();
  }

  // Reads and deletes our property.
  bool read_property(xcb_atom_t& type, std::string& out) {
    xcb_connection_t* c = reader_.c;
    XPtr<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 1, reader_.window, atoms_->property, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxReadBytes / 4),
        nullptr));
    if (!r) return false;
    type = r->type;
    int len = xcb_get_property_value_length(r.get());
    if (r->bytes_after > 0) fail(ClipboardFailure::not_convertible, "clipboard data too large");
    out.assign(static_cast<const char*>(xcb_get_property_value(r.get())), std::size_t(std::max(len, 0)));
    return true;
  }

  // The owner's thread: answers requests until the handle goes away.
  void serve() {
    xcb_connection_t* c = owner_.c;
    while (!stop_) {
      pollfd p[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(p, 2, 1000);
      if (p[1].revents & POLLIN) {
        char buf[64];
        [[maybe_unused]] auto n = ::read(wake_[0], buf, sizeof buf);
      }
      while (auto* raw = xcb_poll_for_event(c)) {
        XPtr<xcb_generic_event_t> ev(raw);
        switch (ev->response_type & 0x7f) {
          case XCB_SELECTION_REQUEST: answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev.get())); break;
          case XCB_SELECTION_CLEAR: {
            // A clear may be handled only after this handle took the
            // selection again; then it is of the older ownership.
            std::lock_guard lock(mu_);
            if (still_owner(c)) break;
            offer_.reset();
            transfers_.clear();
            break;
          }
          case XCB_PROPERTY_NOTIFY: continue_transfer(*reinterpret_cast<xcb_property_notify_event_t*>(ev.get())); break;
          default: break;
        }
      }
      if (xcb_connection_has_error(c)) break;
      xcb_flush(c);
    }
  }

  void answer(const xcb_selection_request_event_t& req) {
    xcb_connection_t* c = owner_.c;
    xcb_atom_t property = req.property != XCB_NONE ? req.property : req.target;
    bool ok = false;
    {
      std::lock_guard lock(mu_);
      if (offer_ && req.selection == atoms_->clipboard) ok = put(req, property);
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = ok ? property : XCB_NONE;
    xcb_send_event(c, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c);
  }

  // With mu_ held: sets the requestor's property, or false for a target we
  // do not offer.
  bool put(const xcb_selection_request_event_t& req, xcb_atom_t property) {
    xcb_connection_t* c = owner_.c;
    const Atoms& a = *atoms_;
    if (req.target == a.targets) {
      std::vector<xcb_atom_t> list{a.targets};
      if (offer_->image) {
        list.push_back(a.png);
      } else {
        list.insert(list.end(), {a.utf8, a.text_plain, a.text, a.string});
      }
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, a.atom, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      return true;
    }
    std::string data;
    xcb_atom_t type = 0;
    if (!offer_->image && (req.target == a.utf8 || req.target == a.text_plain || req.target == a.text)) {
      data = offer_->text;
      type = req.target == a.text_plain ? a.text_plain : a.utf8;
    } else if (!offer_->image && req.target == a.string) {
      data = utf8_to_latin1(offer_->text);
      type = a.string;
    } else if (offer_->image && req.target == a.png) {
      data = offer_->picture.png;
      type = a.png;
    } else {
      return false;
    }
    if (data.size() <= single_max_) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, type, 8,
                          static_cast<std::uint32_t>(data.size()), data.data());
      return true;
    }
    // INCR: announce the size, then send a piece each time the requestor
    // deletes the property.
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, req.requestor, XCB_CW_EVENT_MASK, &mask);
    std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), UINT32_MAX));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, a.incr, 32, 1, &size);
    Transfer t;
    t.type = type;
    t.data = std::move(data);
    transfers_[{req.requestor, property}] = std::move(t);
    return true;
  }

  void continue_transfer(const xcb_property_notify_event_t& ev) {
    if (ev.state != XCB_PROPERTY_DELETE) return;
    std::lock_guard lock(mu_);
    auto it = transfers_.find({ev.window, ev.atom});
    if (it == transfers_.end()) return;
    Transfer& t = it->second;
    std::size_t n = std::min(kIncrChunk, t.data.size() - t.offset);
    xcb_change_property(owner_.c, XCB_PROP_MODE_REPLACE, ev.window, ev.atom, t.type, 8, static_cast<std::uint32_t>(n),
                        t.data.data() + t.offset);
    t.offset += n;
    // The empty piece that ends the transfer goes out after the last one.
    if (n == 0) transfers_.erase(it);
    xcb_flush(owner_.c);
  }

  std::string display_;
  Connection owner_;
  Connection reader_;
  Connection watch_;
  bool watch_xfixes_ = false;
  std::uint8_t watch_first_event_ = 0;
  std::uint64_t owner_changes_ = 0;
  std::unique_ptr<Atoms> atoms_;
  int wake_[2] = {-1, -1};
  std::size_t single_max_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::optional<Offer> offer_;
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers_;
  std::thread loop_;
};

}  // namespace

std::unique_ptr<Clipboard> open_clipboard() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) fail(ClipboardFailure::not_available, "no DISPLAY is set");
  return std::make_unique<XClipboard>(display);
}

}  // namespace j8::platform
