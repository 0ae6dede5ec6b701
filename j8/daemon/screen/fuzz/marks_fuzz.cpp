// A helper's window-state answer read into numbered elements and drawn as
// marks on a small picture: whatever rectangles the answer holds, every
// write stays inside the picture.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "j8/daemon/screen/marks.hpp"
#include "j8/daemon/screen/window_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace j8::daemon::screen;
  if (size < 2) return 0;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2), ec);
  if (ec) return 0;
  WindowIdentity id = window_identity(v, 1).value_or(WindowIdentity{});
  AxWindowState state = build_window_state(v, id);
  LabelJob job;
  job.image.width = 1u + data[0] % 64;
  job.image.height = 1u + data[1] % 64;
  job.image.pixels.assign(std::size_t(job.image.width) * job.image.height * 4, 0);
  job.scale = data[0] & 1 ? 0.5f : 1.0f;
  job.elements = std::move(state.elements);
  job.bounds = PicturedArea{id.x, id.y, id.width, id.height};
  job.format = ScreenshotFormat::png;
  LabelledScreenshot out = label_screenshot(std::move(job));
  if (out.marks > kMaxMarks) __builtin_trap();
  return 0;
}
