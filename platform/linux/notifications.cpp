/*
 * Shows a desktop notification through `notify-send`, after stripping control characters and
 * shortening the text. It is best effort: a missing program or a failed start is passed over
 * silently.
 */
#include "platform/notifications.hpp"

#include <cstdlib>

#include "base/process/process.hpp"
#include "base/text/utf8.hpp"

namespace j8::platform {

std::string notification_text(std::string_view text) {
  std::u32string kept;
  for (char32_t c : text::decode_utf8(text)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    // Counts code points, not bytes, and dropped control characters do not use up the limit.
    if (kept.size() == 300) break;
    kept.push_back(c);
  }
  return text::encode_utf8(kept);
}

void notify_user(std::string_view title, std::string_view body) {
  if (std::getenv("J8_NO_NOTIFY")) return;
  std::string t = notification_text(title);
  std::string b = notification_text(body);
  const char* path = std::getenv("PATH");
  auto prog = process::find_program("notify-send", path ? path : "");
  if (!prog) return;
  try {
    process::SpawnOptions o;
    // The "--" keeps a title that begins with a dash from being read as an option.
    o.argv = {prog->string(), "--app-name=J8", "--", t, b};
    o.out = process::Stdio::Null;
    o.err = process::Stdio::Null;
    process::spawn(o);  // reaped in the background
  } catch (...) {
    // A notification that cannot be shown is not an error of its caller.
  }
}

}  // namespace j8::platform
