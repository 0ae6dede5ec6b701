#include "j8/daemon/clipboard/routes.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/crypto/encoding.hpp"
#include "base/records/reply_rows.hpp"
#include "base/records/route_queries.hpp"
#include "j8/daemon/clipboard/access.hpp"
#include "j8/daemon/clipboard/jobs.hpp"
#include "j8/daemon/clipboard/recording.hpp"
#include "j8/daemon/clipboard/sync_server.hpp"
#include "j8/daemon/files/bulk_gate.hpp"
#include "j8/daemon/http/bodies.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/clipboard/with_caller.hpp"

namespace j8::daemon::clipboard {

namespace {

namespace asio = boost::asio;
using Services = std::shared_ptr<ClipboardServices>;
using namespace std::chrono_literals;

constexpr std::size_t kMaxReadText = 4'194'304;
constexpr std::uint64_t kMaxSendPixels = 34'000'000;
constexpr std::size_t kMaxSendPng = 25'165'824;
constexpr auto kClipboardLimit = 10s;
constexpr std::string_view kTimedOut = "clipboard operation timed out (is a desktop session running?)";
constexpr std::string_view kTaskFailed = "clipboard task failed: ";

http::Response with_note(http::Response r, std::string note) {
  r.extensions.insert(j8::http::AuditNote{std::move(note)});
  return r;
}

// Cut at the last character boundary at or before `max` bytes.
std::size_t utf8_cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

records::ClipboardContent read_clipboard_for_api() {
  records::ClipboardContent out;
  auto text = clipboard_get_text();
  if (text && !text->empty()) {
    out.kind = "text";
    std::size_t n = utf8_cut(*text, kMaxReadText);
    if (n < text->size()) {
      text->resize(n);
      out.truncated = true;
    }
    out.text = std::move(*text);
    return out;
  }
  // The PNG the clipboard holds goes out as it is: its pixels are never
  // needed here, only its size.
  auto image = clipboard_get_image_png();
  if (!image) {
    out.kind = "empty";
    return out;
  }
  if (image->width * image->height > kMaxSendPixels) throw ApiError::internal("the clipboard image is too large to send");
  std::string png = !image->png.empty() ? std::move(image->png) : encode_png(image->width, image->height, image->rgba);
  if (png.size() > kMaxSendPng) throw ApiError::internal("the clipboard image is too large to send");
  out.kind = "image";
  out.image_png_b64 = crypto::base64_encode(crypto::as_bytes(png));
  return out;
}

asio::awaitable<http::Response> clipboard_get_handler() {
  auto reading = blocking_within(kClipboardLimit, &read_clipboard_for_api, std::string(kTimedOut),
                                 std::string(kTaskFailed));
  records::ClipboardContent c = co_await std::move(reading);
  std::size_t bytes = c.text ? c.text->size() : c.image_png_b64 ? c.image_png_b64->size() : 0;
  std::string note = fmt::format("kind={} bytes={}", c.kind, bytes);
  co_return with_note(http::Response::json(200, json::to_value(c)), std::move(note));
}

asio::awaitable<http::Response> clipboard_put_handler(http::ClipboardPutBody body) {
  // Decoding an image of millions of pixels blocks: never on a worker.
  auto parsing = async::run_blocking([text = std::move(body.text), image = std::move(body.image_png_b64)] {
    // The clipboard hands the PNG out as it came: its pixels are not kept.
    return parse_clipboard_content(text, image, kMaxCallerPixels, false);
  });
  ClipContent content = co_await std::move(parsing);
  std::string note = content.is_image ? fmt::format("set image {}x{}", content.image.width, content.image.height)
                                      : fmt::format("set text bytes={}", content.text.size());
  auto writing = blocking_within(
      kClipboardLimit, [c = std::move(content)]() mutable { clipboard_set(std::move(c)); }, std::string(kTimedOut),
      std::string(kTaskFailed));
  co_await std::move(writing);
  boost::json::object ok;
  ok["ok"] = true;
  co_return with_note(http::Response::json(200, ok), std::move(note));
}

// ---- captures ----

std::optional<std::string> checked_kind(const std::optional<std::string>& kind) {
  if (kind && *kind != "screenshot" && *kind != "recording") {
    throw ApiError::bad_request("kind must be screenshot or recording");
  }
  return kind;
}

bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

struct MediaStream {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t remaining = 0;
};

asio::awaitable<std::size_t> media_some(std::shared_ptr<MediaStream> st, std::span<char> into) {
  if (st->remaining == 0) co_return 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({into.size(), 4096, st->remaining}));
  MediaStream* raw = st.get();
  char* dst = into.data();
  auto read_piece = [raw, dst, want] {
    ssize_t r;
    do {
      r = ::pread(raw->fd, dst, want, static_cast<off_t>(raw->offset));
    } while (r < 0 && errno == EINTR);
    return r;
  };
  ssize_t n = co_await async::run_blocking(std::move(read_piece));
  if (n < 0) throw std::system_error(errno, std::generic_category(), "reading the capture file");
  if (n == 0) {
    st->remaining = 0;
    co_return 0;
  }
  st->offset += std::uint64_t(n);
  st->remaining -= std::uint64_t(n);
  co_return std::size_t(n);
}

asio::awaitable<http::Response> capture_file_response(Services s, records::CaptureMeta meta, const ClipCaller& caller) {
  if (s->files) {
    auto guard = files::check_bulk_route(meta.bytes, *s->files, caller.files);
    co_await std::move(guard);
  }
  int fd = -1;
  try {
    fd = s->captures->open_media(meta);
  } catch (const std::system_error& e) {
    throw io_error_to_api_error("capture file", e);
  }
  struct stat st {};
  auto measure = [fd, &st] { return ::fstat(fd, &st) == 0 ? 0 : errno; };
  int err = co_await async::run_blocking(std::move(measure));
  if (err != 0) {
    ::close(fd);
    throw io_error_to_api_error("capture file", std::error_code(err, std::generic_category()));
  }
  std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  http::Response r;
  r.status = 200;
  auto put = [&](const char* name, const std::string& v) {
    if (valid_header_value(v)) r.headers.set(name, v);
  };
  put("content-type", meta.mime);
  r.headers.set("content-length", std::to_string(length));
  r.headers.set("cache-control", "no-store");
  put("x-j8-capture-id", meta.id);
  put("x-j8-capture-kind", meta.kind);
  put("x-j8-created", meta.created_at);
  r.body_file = std::make_shared<j8::http::FileBody>(fd, 0, length);
  auto ms = std::make_shared<MediaStream>();
  ms->fd = fd;
  ms->remaining = length;
  r.body_stream = [ms, keep = r.body_file](std::span<char> into) { return media_some(ms, into); };
  co_return with_note(std::move(r), fmt::format("capture {} {} bytes", meta.id, length));
}

asio::awaitable<http::Response> capture_list_handler(Services s, records::CapturesQuery q) {
  const std::uint64_t limit = records::checked_limit(q.limit, records::kCapturesDefaultLimit, records::kCapturesMaxLimit);
  auto kind = checked_kind(q.kind);
  auto store = s->captures;
  auto listing = async::run_blocking([store, limit, kind] { return store->list(limit, kind); });
  std::vector<records::CaptureMeta> list = co_await std::move(listing);
  boost::json::array arr;
  for (const auto& m : list) arr.push_back(json::to_value(m));
  std::string note = fmt::format("captures={}", list.size());
  co_return with_note(http::Response::json(200, arr), std::move(note));
}

asio::awaitable<http::Response> capture_latest_handler(Services s, ClipCaller caller, records::LatestCaptureQuery q) {
  auto kind = checked_kind(q.kind);
  auto store = s->captures;
  auto finding = async::run_blocking([store, kind] { return latest_capture_job(store, kind); });
  std::optional<records::CaptureMeta> latest = co_await std::move(finding);
  if (!latest) throw ApiError::not_found("no captures yet; POST /v1/captures first");
  auto answer = capture_file_response(s, std::move(*latest), caller);
  co_return co_await std::move(answer);
}

asio::awaitable<http::Response> capture_get_handler(Services s, ClipCaller caller, std::string id) {
  auto meta = s->captures->get_capture(id);
  if (!meta) throw ApiError::not_found(fmt::format("no capture {}", id));
  auto answer = capture_file_response(s, std::move(*meta), caller);
  co_return co_await std::move(answer);
}


}  // namespace

void bind_clipboard_routes(http::Router& router, std::shared_ptr<ClipboardServices> services) {
  using namespace http;
  auto& s = services;
  router.bind<RouteId::clipboard_get>(adapt<>([] { return clipboard_get_handler(); }));
  router.bind<RouteId::clipboard_put>(
      adapt<Json<ClipboardPutBody>>([](ClipboardPutBody b) { return clipboard_put_handler(std::move(b)); }));
  if (s->captures) {
    router.bind<RouteId::captures_list>(adapt<State, Query<records::CapturesQuery>>(
        [s](StatePtr, records::CapturesQuery q) { return capture_list_handler(s, std::move(q)); }));
    router.bind<RouteId::captures_latest>(with_caller(
        s, adapt<State, Ext<ClipCaller>, Query<records::LatestCaptureQuery>>(
               [s](StatePtr, ClipCaller c, records::LatestCaptureQuery q) {
                 return capture_latest_handler(s, std::move(c), std::move(q));
               })));
    router.bind<RouteId::captures_get>(with_caller(
        s, adapt<State, Ext<ClipCaller>, PathParam>([s](StatePtr, ClipCaller c, std::string id) {
          return capture_get_handler(s, std::move(c), std::move(id));
        })));
    bind_record_route(router, s);
  }
  if (s->hub) bind_sync_route(router, s);
}

}  // namespace j8::daemon::clipboard
