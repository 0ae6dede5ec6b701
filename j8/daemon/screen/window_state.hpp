// A window's state as the helper's get_window_state describes it, turned
// into the daemon's numbered elements: the coordinate frame corrected, the
// helper's filler and duplicates left out, at most 250 kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace j8::daemon::screen {

inline constexpr std::size_t kMaxWindowElements = 250;
inline constexpr std::size_t kAskedWindowElements = 700;

struct WindowElement {
  std::uint32_t n = 0;
  std::string role;
  std::string label;
  std::vector<std::string> actions;
  std::string element_token;  // empty once stale
  std::optional<std::string> value;
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
  std::uint32_t depth = 0;
  bool enabled = true;
};

// The window's identity and bounds.
struct WindowIdentity {
  std::string app_name;
  std::string title;
  std::uint32_t window_id = 0;
  std::uint32_t pid = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct AxWindowState : WindowIdentity {
  std::string snapshot_id;
  std::vector<WindowElement> elements;
  std::string session;
  std::chrono::steady_clock::time_point taken_at;
  bool truncated = false;
};

// Helper numbers of any JSON kind, as floats; none for anything else.
std::optional<double> json_number(const boost::json::value* v);
// Truncates toward zero and saturates; NaN gives 0.
std::int32_t to_i32(double d);
// Clamps to 0 .. 2^32-1 and truncates; NaN gives 0.
std::uint32_t to_u32(double d);
// A non-negative JSON integer's low 32 bits.
std::optional<std::uint32_t> low_u32(const boost::json::value* v);

// At most 80 bytes, cut at a character boundary with "..." appended.
std::string cut_label(std::string_view text);

// From the answer's pid and window_bounds; none when either is missing or
// of another type. The id is the one asked for.
std::optional<WindowIdentity> window_identity(const boost::json::value& structured, std::uint32_t window_id);
// The state over `identity`, `session` empty and taken now.
AxWindowState build_window_state(const boost::json::value& structured, const WindowIdentity& identity,
                                 std::size_t limit = kMaxWindowElements);

}  // namespace j8::daemon::screen
