#include "j8/daemon/screen/labelled.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/json/writer.hpp"
#include "j8/daemon/screen/capture.hpp"
#include "j8/daemon/screen/computer.hpp"
#include "j8/daemon/screen/marks.hpp"

namespace j8::daemon::screen {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

template <class T>
struct Kept {
  std::optional<T> value;
  std::exception_ptr failure;
};

// Runs `a` to its end and keeps its value or failure, so that two of them
// can be waited for together and their failures ranked afterwards.
template <class T>
asio::awaitable<void> keep(asio::awaitable<T> a, Kept<T>& into) {
  try {
    into.value.emplace(co_await std::move(a));
  } catch (...) {
    into.failure = std::current_exception();
  }
}

PicturedArea display_area(const std::vector<records::DisplayInfo>& displays, std::optional<std::uint32_t> display,
                          const platform::ScreenImage& image) {
  for (const auto& d : displays) {
    if (display ? d.id == *display : d.primary) return PicturedArea{d.x, d.y, d.w, d.h};
  }
  return PicturedArea{0, 0, image.width, image.height};
}

struct LabelWork {
  std::shared_ptr<LabelJob> job;
  LabelledScreenshot operator()() const { return label_screenshot(std::move(*job)); }
};

}  // namespace

asio::awaitable<j8::http::Response> labelled_screenshot(std::shared_ptr<ComputerHelper> computer, state::Caller caller,
                                                        LabelRequest q) {
  if (!computer || !computer->supervisor()) throw ApiError::unsupported(std::string(kHelperNotInstalled));
  const std::string session = session_name(q.agent, caller.node);
  std::uint32_t window = 0;
  if (q.window) {
    window = *q.window;
  } else {
    std::vector<records::WindowInfo> local = co_await list_local_windows();
    window = choose_window(local, std::nullopt, std::nullopt);
  }

  Kept<platform::ScreenImage> picture;
  Kept<AxWindowState> state;
  std::vector<asio::awaitable<void>> both;
  both.push_back(keep(capture_screen_image(q.window ? CaptureTarget{window, std::nullopt}
                                                    : CaptureTarget{std::nullopt, q.display}),
                      picture));
  both.push_back(keep(computer->observe_window(window, session), state));
  co_await async::join_all_first_error(std::move(both));
  if (picture.failure) std::rethrow_exception(picture.failure);
  if (state.failure) std::rethrow_exception(state.failure);

  auto job = std::make_shared<LabelJob>();
  job->image = std::move(*picture.value);
  job->scale = q.scale;
  job->elements = std::move(state.value->elements);
  job->format = q.format;
  if (q.window) {
    const AxWindowState& w = *state.value;
    job->bounds = PicturedArea{w.x, w.y, w.width, w.height};
  } else {
    std::vector<records::DisplayInfo> displays = co_await list_displays();
    job->bounds = display_area(displays, q.display, job->image);
  }
  LabelledScreenshot marked;
  LabelWork work{std::move(job)};  // named: g++ 12 mishandles temporaries inside co_await
  try {
    marked = co_await async::run_blocking(std::move(work));
  } catch (const ApiError&) {
    throw;
  } catch (const std::exception& e) {
    throw ApiError::internal(e.what());
  }

  const std::string list = j8::json::write_compact(marked.elements);
  j8::http::Response r;
  r.status = 200;
  r.headers.set("content-type", std::string(mime_type(q.format)));
  r.headers.set("cache-control", "no-store");
  screenshot_reply_headers(r, marked.width, marked.height, q.scale);
  r.headers.set("x-j8-elements",
                crypto::base64_encode(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(list.data()), list.size())));
  r.headers.set("x-j8-window", std::to_string(window));
  r.extensions.insert(j8::http::AuditNote{
      fmt::format("labeled screenshot window={} elements={} {}x{}", window, marked.marks, marked.width, marked.height)});
  r.body = std::move(marked.bytes);
  co_return r;
}

}  // namespace j8::daemon::screen
