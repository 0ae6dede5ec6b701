// The one road to this machine's clipboard for the daemon and the command
// line: reads and writes behind one process-wide lock around one handle,
// the checks of content a caller sends, PNG encoding, the content hash, and
// the translation of clipboard failures into ApiError. All calls block;
// run them on the blocking pool (blocking_within below).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "platform/clipboard.hpp"

namespace j8::daemon::clipboard {

inline constexpr std::size_t kMaxCallerText = 4'194'304;
inline constexpr std::size_t kMaxCallerImageB64 = 33'554'440;
inline constexpr std::uint64_t kMaxCallerPixels = 34'000'000;

struct ClipContent {
  bool is_image = false;
  std::string text;
  platform::RgbaImage image;

  static ClipContent of_text(std::string t) {
    ClipContent c;
    c.text = std::move(t);
    return c;
  }
  static ClipContent of_image(platform::RgbaImage i) {
    ClipContent c;
    c.is_image = true;
    c.image = std::move(i);
    return c;
  }
};

// Throw ApiError through clipboard_error; nothing when the clipboard holds
// nothing of that kind.
std::optional<std::string> clipboard_get_text();
std::optional<platform::RgbaImage> clipboard_get_image();
// The image's size and PNG, without its pixels.
std::optional<platform::RgbaImage> clipboard_get_image_png();
void clipboard_set(ClipContent content);
// The platform's count of possible changes (see platform::Clipboard);
// nothing when it cannot tell or asking failed.
std::optional<std::uint64_t> clipboard_change_count();

ApiError clipboard_error(const platform::ClipboardError& e);

// bad_request "image_png_b64 is not a valid PNG: <decoder's text>".
ApiError png_error(const std::exception& decoder_error);

// An 8-bit RGBA PNG; throws ApiError internal.
std::string encode_png(std::uint64_t width, std::uint64_t height, std::string_view rgba);

// Content a caller sent: one of the two, checked and decoded. The image's
// header size is checked against max_pixels before anything is decoded.
// Blocks for as long as the decode takes: run it on the blocking pool.
// With `keep_pixels` false the PNG is checked without inflating it
// (platform::png_check) and comes back as its size and PNG alone (what the
// clipboard needs to hold it); the pixels are decoded where they are hashed.
ClipContent parse_clipboard_content(const std::optional<std::string>& text,
                                    const std::optional<std::string>& image_png_b64,
                                    std::uint64_t max_pixels = kMaxCallerPixels, bool keep_pixels = true);

// 32 hex digits over the kind, the image size and the pixels or text.
std::string clip_content_hash(const ClipContent& c);

// Replaces how the handle is opened (tests); the handle in use is dropped.
void set_clipboard_opener(std::function<std::unique_ptr<platform::Clipboard>()> open);

// Runs fn on the blocking pool and waits at most `limit` for it. At the
// limit throws ApiError internal `timeout_text`; the job finishes on its own
// and its result is dropped. A job's ApiError passes through; any other
// failure becomes internal "<failed_prefix><text>".
template <class F>
auto blocking_within(std::chrono::steady_clock::duration limit, F fn, std::string timeout_text,
                     std::string failed_prefix) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  struct Shared {
    async::Event done;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error;
  };
  auto st = std::make_shared<Shared>();
  async::spawn([](std::shared_ptr<Shared> st, F fn) -> boost::asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<R>) {
        co_await async::run_blocking(std::move(fn));
      } else {
        st->result = co_await async::run_blocking(std::move(fn));
      }
    } catch (...) {
      st->error = std::current_exception();
    }
    st->done.set();
  }(st, std::move(fn)));
  auto waiting = st->done.wait();
  bool in_time = co_await async::with_timeout(limit, std::move(waiting));
  if (!in_time) throw ApiError::internal(std::move(timeout_text));
  if (st->error) {
    try {
      std::rethrow_exception(st->error);
    } catch (const ApiError&) {
      throw;
    } catch (const std::exception& e) {
      throw ApiError::internal(failed_prefix + e.what());
    }
  }
  if constexpr (!std::is_void_v<R>) co_return std::move(*st->result);
}

}  // namespace j8::daemon::clipboard
