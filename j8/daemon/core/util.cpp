/*
 * Holds three independent helpers: desktop notifications sent through an outside program, a wake
 * flag between threads, and a record of the latest update check. The last two each guard their
 * data with their own mutex.
 */
#include "j8/daemon/core/util.hpp"

#include <cstdlib>

#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/audit/record.hpp"

namespace j8::daemon::core {

std::string notification_text(std::string_view text) {
  std::u32string kept;
  for (char32_t c : text::decode_utf8(text)) {
    // Dropped characters, newlines and tabs among them, do not count towards the 300: ten tabs
    // before 300 letters still leave all the letters.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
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
    // The "--" ends the options, so a title that starts with a dash is still taken as text.
    o.argv = {prog->string(), "--app-name=J8", "--", t, b};
    o.out = process::Stdio::Null;
    o.err = process::Stdio::Null;
    process::spawn(o);  // reaped in the background
  } catch (...) {
    // A notification that cannot be shown is not an error of its caller.
  }
}

void WakeSignal::notify() {
  {
    std::lock_guard lock(mu_);
    flag_ = true;
  }
  cv_.notify_all();
}

void WakeSignal::wait_timeout(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  // The flag keeps a notify that came before the wait, which then returns at once. Several such
  // notifies merge into one wake.
  cv_.wait_for(lock, d, [this] { return flag_; });
  flag_ = false;
}

void UpdateStatus::record_check(std::string result_json) {
  std::lock_guard lock(mu_);
  s_.checked_at = std::chrono::steady_clock::now();
  s_.checked_at_text = audit::rfc3339_seconds(std::chrono::system_clock::now());
  s_.result = std::move(result_json);
  // Each outcome clears the other, so a snapshot never has both a result and a failure; before the
  // first check it has neither.
  s_.last_failure.reset();
}

void UpdateStatus::record_check_failure(std::string error) {
  std::lock_guard lock(mu_);
  s_.checked_at = std::chrono::steady_clock::now();
  s_.checked_at_text = audit::rfc3339_seconds(std::chrono::system_clock::now());
  s_.result.reset();
  s_.last_failure = std::move(error);
}

UpdateStatus::Snapshot UpdateStatus::snapshot() const {
  std::lock_guard lock(mu_);
  return s_;
}

}  // namespace j8::daemon::core
