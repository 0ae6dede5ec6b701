// The upload and read routes' header and body readers on arbitrary bytes:
// the first byte picks the reader, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "base/json/record.hpp"
#include "base/records/files.hpp"
#include "j8/daemon/files/handlers.hpp"

// Feeds each input to one of five readers and treats only ApiError and ReadError as ordinary
// refusals, so another exception escapes and ends the run. The first byte modulo 5 picks the
// reader: 7 gives 2, the byte range. An empty input is skipped because it has no such byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace f = j8::daemon::files;
  j8::http::Headers h;
  try {
    switch (data[0] % 5) {
      case 0:
        h.add("content-length", text);
        (void)f::content_length(h);
        break;
      case 1:
        h.add("content-encoding", text);
        f::check_content_encoding(h);
        break;
      case 2: {
        auto r = f::parse_byte_range(text, 1000);
        // A part must lie inside the 1000-byte file: 0 to 999 passes, 0 to 1000 traps.
        if (r.kind == f::RangeKind::part && (r.first > r.last || r.last >= 1000)) __builtin_trap();
        break;
      }
      case 3:
        (void)j8::json::from_json<j8::records::StartReq>(text);
        break;
      case 4:
        (void)j8::json::from_json<j8::records::FinishReq>(text);
        (void)j8::json::from_json<j8::records::SavedUploadState>(text);
        break;
    }
  } catch (const j8::ApiError&) {
  } catch (const j8::json::ReadError&) {
  }
  return 0;
}
