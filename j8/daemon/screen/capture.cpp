#include "j8/daemon/screen/capture.hpp"

#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"

namespace j8::daemon::screen {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLog = "j8::daemon::screen";

std::atomic<int> g_outstanding{0};

// One display connection for every job, reopened once it broke. Jobs take
// turns on it.
struct Display {
  std::mutex mu;
  std::unique_ptr<platform::ScreenConnection> conn;
  std::function<std::unique_ptr<platform::ScreenConnection>()> open;
};
Display& display() {
  static Display d;
  return d;
}

// The job's body with the connection, its screen failures worded by the
// step that made them.
template <class T>
T with_connection(const std::function<T(platform::ScreenConnection&)>& work, std::string_view action) {
  auto& d = display();
  std::lock_guard lock(d.mu);
  try {
    if (!d.conn || !d.conn->healthy()) {
      d.conn.reset();
      d.conn = d.open ? d.open() : platform::open_screen();
    }
    return work(*d.conn);
  } catch (const platform::ScreenError& e) {
    if (d.conn && !d.conn->healthy()) d.conn.reset();
    throw capture_failure(action, e);
  }
}

template <class T>
using Outcome = std::variant<T, std::exception_ptr>;

// The bounded screen job: the work on the blocking pool, awaited for at
// most 20 seconds.
template <class T>
asio::awaitable<T> bounded_job(std::function<T()> work) {
  if (g_outstanding.fetch_add(1) >= kMaxScreenJobs) {
    g_outstanding.fetch_sub(1);
    throw ApiError::busy("the screen is busy with other captures; try again in a moment");
  }
  auto done = std::make_shared<async::Channel<Outcome<T>>>(1);
  auto ex = co_await asio::this_coro::executor;
  // The job owns what it needs: it may outlive this request.
  async::spawn(ex, [](std::function<T()> work, std::shared_ptr<async::Channel<Outcome<T>>> done)
                       -> asio::awaitable<void> {
    Outcome<T> out{std::exception_ptr()};
    try {
      auto run = [work = std::move(work)]() mutable -> Outcome<T> {
        try {
          return Outcome<T>(work());
        } catch (...) {
          return Outcome<T>(std::current_exception());
        }
      };
      out = co_await async::run_blocking(std::move(run));
    } catch (...) {
      out = std::current_exception();
    }
    g_outstanding.fetch_sub(1);
    done->try_send(std::move(out));
  }(std::move(work), done));
  auto receiving = done->receive();
  std::optional<std::optional<Outcome<T>>> got = co_await async::with_timeout(kScreenJobLimit, std::move(receiving));
  if (!got) throw ApiError::internal("screen capture timed out");
  if (!*got) throw ApiError::internal("screen capture task failed: the job was dropped");
  Outcome<T>& o = **got;
  if (auto* e = std::get_if<std::exception_ptr>(&o)) {
    try {
      std::rethrow_exception(*e);
    } catch (const ApiError&) {
      throw;
    } catch (const std::exception& x) {
      throw ApiError::internal(fmt::format("screen capture task failed: {}", x.what()));
    }
  }
  co_return std::move(std::get<T>(o));
}

const platform::ScreenMonitor* chosen_monitor(const std::vector<platform::ScreenMonitor>& all,
                                              std::optional<std::uint32_t> id) {
  if (id) {
    for (const auto& m : all) {
      if (m.id == *id) return &m;
    }
    throw ApiError::not_found(fmt::format("no display with id {} (see `displays` in GET /v1/info)", *id));
  }
  if (all.empty()) throw ApiError::unsupported("no display is available (is anyone logged in?)");
  for (const auto& m : all) {
    if (m.primary) return &m;
  }
  return &all.front();
}

platform::ScreenImage capture_target_image(platform::ScreenConnection& c, const CaptureTarget& t) {
  platform::ScreenImage img;
  auto grab = [&](std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::string_view action) {
    try {
      return c.capture(x, y, w, h, kMaxCapturePixels);
    } catch (const platform::ScreenError& e) {
      if (e.what() == std::string_view(platform::kImageTooLarge)) throw ApiError::internal(platform::kImageTooLarge);
      throw capture_failure(action, e);
    }
  };
  if (t.window) {
    std::vector<platform::ScreenWindow> all;
    try {
      all = c.windows();
    } catch (const platform::ScreenError& e) {
      throw capture_failure("listing windows", e);
    }
    const platform::ScreenWindow* found = nullptr;
    for (const auto& w : all) {
      // A minimised window has no pixels on the screen, and the window list
      // leaves it out.
      if (w.id == *t.window && !w.minimised) {
        found = &w;
        break;
      }
    }
    if (!found) throw ApiError::not_found(fmt::format("no window with id {} (see GET /v1/windows)", *t.window));
    img = grab(found->x, found->y, found->w, found->h, "capturing window");
  } else {
    std::vector<platform::ScreenMonitor> all;
    try {
      all = c.monitors();
    } catch (const platform::ScreenError& e) {
      throw capture_failure("listing displays", e);
    }
    const platform::ScreenMonitor* m = chosen_monitor(all, t.display);
    img = grab(m->x, m->y, m->w, m->h, "capturing display");
  }
  if (img.width == 0 || img.height == 0) throw ApiError::internal("capture returned an empty image");
  if (std::uint64_t(img.width) * img.height > kMaxCapturePixels) throw ApiError::internal(platform::kImageTooLarge);
  return img;
}

}  // namespace

records::DisplayInfo display_info_from_monitor(const platform::ScreenMonitor& m) {
  records::DisplayInfo d;
  d.id = m.id;
  d.name = m.name.empty() ? m.device_name : m.name;
  d.x = m.x;
  d.y = m.y;
  d.w = m.w;
  d.h = m.h;
  d.primary = m.primary;
  d.scale_factor = std::isfinite(m.scale_factor) && m.scale_factor > 0 ? m.scale_factor : 1.0f;
  if (m.refresh_hz && std::isfinite(*m.refresh_hz) && *m.refresh_hz > 0) d.refresh_hz = m.refresh_hz;
  if (!m.device_name.empty()) d.stream_id = m.device_name;
  return d;
}

std::vector<records::WindowInfo> windows_worth_listing(const std::vector<platform::ScreenWindow>& all) {
  std::vector<records::WindowInfo> out;
  for (const auto& w : all) {
    if (w.w <= 1 || w.h <= 1 || w.minimised) continue;
    if (w.app.empty() && w.title.empty()) continue;
    records::WindowInfo i;
    i.id = w.id;
    i.app = w.app;
    i.title = w.title;
    i.pid = w.pid;
    i.x = w.x;
    i.y = w.y;
    i.w = w.w;
    i.h = w.h;
    i.focused = w.focused;
    out.push_back(std::move(i));
  }
  return out;
}

ApiError capture_failure(std::string_view action, const platform::ScreenError& e) {
  // Without a display the reason is what the person can mend.
  if (e.no_display()) return ApiError::unsupported(fmt::format("{}: {}", action, e.what()));
  if (e.unsupported()) return ApiError::unsupported(fmt::format("{}: not supported on this system", action));
  return ApiError::internal(fmt::format("{}: {}", action, e.what()));
}

asio::awaitable<std::vector<records::DisplayInfo>> list_displays() {
  std::function<std::vector<records::DisplayInfo>()> work = [] {
    std::function<std::vector<records::DisplayInfo>(platform::ScreenConnection&)> f = [](platform::ScreenConnection& c) {
      std::vector<records::DisplayInfo> out;
      for (const auto& m : c.monitors()) out.push_back(display_info_from_monitor(m));
      return out;
    };
    return with_connection(f, "listing displays");
  };
  std::string failure;
  try {
    co_return co_await bounded_job(std::move(work));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log::debug(kLog, "no displays: {}", failure);
  co_return std::vector<records::DisplayInfo>{};
}

asio::awaitable<std::vector<records::WindowInfo>> list_local_windows() {
  std::function<std::vector<records::WindowInfo>()> work = [] {
    std::function<std::vector<records::WindowInfo>(platform::ScreenConnection&)> f = [](platform::ScreenConnection& c) {
      return windows_worth_listing(c.windows());
    };
    return with_connection(f, "listing windows");
  };
  co_return co_await bounded_job(std::move(work));
}

asio::awaitable<platform::ScreenImage> capture_screen_image(CaptureTarget target) {
  std::function<platform::ScreenImage()> work = [target] {
    std::function<platform::ScreenImage(platform::ScreenConnection&)> f = [target](platform::ScreenConnection& c) {
      return capture_target_image(c, target);
    };
    // Each step words its own failures; a broken connection still counts.
    return with_connection(f, target.window ? "capturing window" : "capturing display");
  };
  co_return co_await bounded_job(std::move(work));
}

void set_screen_opener(std::function<std::unique_ptr<platform::ScreenConnection>()> open) {
  auto& d = display();
  std::lock_guard lock(d.mu);
  d.conn.reset();
  d.open = std::move(open);
}

}  // namespace j8::daemon::screen
