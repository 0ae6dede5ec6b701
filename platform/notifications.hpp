// The notifications facility: a desktop notification to the person at
// this machine (on Linux `notify-send`, found on PATH). Safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace j8::platform {

// Shows a notification; nothing when J8_NO_NOTIFY is set or no notifier is
// found. Title and body lose control characters and are cut to 300
// characters. Never fails.
void notify_user(std::string_view title, std::string_view body);
// The cleaned text notify_user shows.
std::string notification_text(std::string_view text);

}  // namespace j8::platform
