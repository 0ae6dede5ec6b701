#include "j8/daemon/screen/routes.hpp"

#include <time.h>

#include <cmath>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/crypto/random.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/record.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/screen/capture.hpp"
#include "j8/daemon/screen/common.hpp"
#include "j8/daemon/screen/image.hpp"
#include "j8/daemon/screen/labelled.hpp"

namespace j8::daemon::screen {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kNoHelper =
    "the computer-use helper (j8-computer-use) is not installed next to j8; build it with "
    "remote/j8d/scripts/build-computer-use.sh";
constexpr std::string_view kOverlayTitle = "Cua.AgentCursorOverlay";


float checked_scale(std::optional<float> scale, float fallback) {
  float s = scale.value_or(fallback);
  if (!std::isfinite(s) || s < 0.1f || s > 1.0f) throw ApiError::bad_request("scale must be between 0.1 and 1.0");
  return s;
}

struct Encoded {
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct EncodeJob {
  std::shared_ptr<platform::ScreenImage> image;
  float scale;
  ScreenshotFormat format;
  Encoded operator()() const {
    platform::ScreenImage scaled = scale_screenshot(std::move(*image), scale);
    Encoded e;
    e.width = scaled.width;
    e.height = scaled.height;
    e.bytes = encode_screenshot(scaled, format);
    return e;
  }
};

asio::awaitable<Encoded> capture_and_encode(CaptureTarget target, float scale, ScreenshotFormat format) {
  auto image = std::make_shared<platform::ScreenImage>(co_await capture_screen_image(target));
  EncodeJob job{std::move(image), scale, format};
  co_return co_await async::run_blocking(std::move(job));
}

std::string fmt_time(std::chrono::system_clock::time_point now, const char* pattern, const char* millis_pattern) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return fmt::format(fmt::runtime(millis_pattern), buf, frac);
}

struct StoreJob {
  std::shared_ptr<records::CaptureStore> store;
  records::CaptureMeta meta;
  std::shared_ptr<const std::string> bytes;
  records::CaptureMeta operator()() const {
    try {
      return store->store_capture(meta, *bytes);
    } catch (const std::exception& e) {
      throw ApiError::internal(fmt::format("capture store: {}", error_chain(e)));
    }
  }
};

}  // namespace

std::string rfc3339_millis(std::chrono::system_clock::time_point now) {
  return fmt_time(now, "%Y-%m-%dT%H:%M:%S", "{}.{:03}Z");
}


asio::awaitable<j8::http::Response> displays_handler() {
  std::vector<records::DisplayInfo> list = co_await list_displays();
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/json");
  r.body = json::to_json(list);
  r.extensions.insert(http::AuditNote{fmt::format("displays={}", list.size())});
  co_return r;
}

asio::awaitable<j8::http::Response> windows_handler() {
  std::vector<records::WindowInfo> all = co_await list_local_windows();
  std::vector<records::WindowInfo> shown;
  for (auto& w : all) {
    if (w.title.starts_with(kOverlayTitle)) continue;
    if (shown.size() == kMaxListedWindows) break;
    shown.push_back(std::move(w));
  }
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/json");
  r.body = json::to_json(shown);
  r.extensions.insert(http::AuditNote{fmt::format("windows={}", shown.size())});
  co_return r;
}

asio::awaitable<j8::http::Response> screenshot_handler(std::shared_ptr<const ScreenServices> s, state::Caller caller,
                                                   records::ScreenshotQuery q) {
  const float scale = checked_scale(q.scale, records::kScreenshotDefaultScale);
  const ScreenshotFormat format = parse_screenshot_format(q.format);
  if (q.display && q.window) throw ApiError::bad_request("pass either display or window, not both");
  if (q.labeled.value_or(false)) {
    if (!s->has_helper) throw ApiError::unsupported(std::string(kNoHelper));
    // Named: g++ 12 mishandles temporaries inside co_await.
    LabelRequest request{scale, format, q.display, q.window, q.agent};
    std::shared_ptr<ComputerHelper> computer = s->computer;
    co_return co_await labelled_screenshot(std::move(computer), std::move(caller), std::move(request));
  }
  Encoded e = co_await capture_and_encode(CaptureTarget{q.window, q.display}, scale, format);
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", std::string(mime_type(format)));
  r.headers.set("cache-control", "no-store");
  screenshot_reply_headers(r, e.width, e.height, scale);
  r.extensions.insert(http::AuditNote{fmt::format("display={} window={} scale={} format={} {}x{} bytes={}",
                                                  option_text(q.display), option_text(q.window), scale_text(scale),
                                                  mime_type(format), e.width, e.height, e.bytes.size())});
  r.body = std::move(e.bytes);
  co_return r;
}

asio::awaitable<j8::http::Response> create_capture_handler(std::shared_ptr<const ScreenServices> s, state::Caller caller,
                                                       CaptureCreateBody body) {
  if (body.display && body.window) throw ApiError::bad_request("pass either display or window, not both");
  const float scale = checked_scale(body.scale, 1.0f);
  const ScreenshotFormat format = parse_screenshot_format(body.format ? body.format : std::optional<std::string>("png"));
  if (!s->captures) throw ApiError::unavailable("the capture store is not available");
  Encoded e = co_await capture_and_encode(CaptureTarget{body.window, body.display}, scale, format);
  records::CaptureMeta meta;
  meta.kind = "screenshot";
  meta.created_at = rfc3339_millis(std::chrono::system_clock::now());
  meta.mime = std::string(mime_type(format));
  meta.width = e.width;
  meta.height = e.height;
  meta.display = body.display;
  meta.window = body.window;
  meta.caller = caller.node;
  if (body.note) {
    std::string_view kept = text::cut_at_char_boundary(*body.note, kMaxCaptureNote);
    meta.note = kept.size() == body.note->size() ? *body.note : std::string(kept) + "...";
  }
  StoreJob job{s->captures, std::move(meta), std::make_shared<const std::string>(std::move(e.bytes))};
  records::CaptureMeta stored = co_await async::run_blocking(std::move(job));
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/json");
  r.body = json::to_json(stored);
  r.extensions.insert(http::AuditNote{
      fmt::format("stored capture {} ({}x{}, {} bytes)", stored.id, e.width, e.height, stored.bytes)});
  co_return r;
}

void bind_screen_routes(http::Router& router, std::shared_ptr<const ScreenServices> services) {
  using namespace http;
  auto s = services;
  router.bind<RouteId::displays>(adapt<>([] { return displays_handler(); }));
  router.bind<RouteId::windows>(adapt<State>([](StatePtr) { return windows_handler(); }));
  router.bind<RouteId::screenshot>(adapt<State, Ext<state::Caller>, Query<records::ScreenshotQuery>>(
      [s](StatePtr, state::Caller c, records::ScreenshotQuery q) {
        std::shared_ptr<const ScreenServices> services = s;
        return screenshot_handler(services, std::move(c), std::move(q));
      }));
  router.bind<RouteId::captures_create>(adapt<State, Ext<state::Caller>, Json<CaptureCreateBody>>(
      [s](StatePtr, state::Caller c, CaptureCreateBody b) {
        std::shared_ptr<const ScreenServices> services = s;
        return create_capture_handler(services, std::move(c), std::move(b));
      }));
}

}  // namespace j8::daemon::screen
