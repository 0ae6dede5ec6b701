// The agent cursor: a small override-redirect window in the person's chosen
// colour (J8_CURSOR_COLOR) that stands just below and right of the pointer
// while the helper acts, with the acting agent's label on it, and hides
// after a spell without actions. Clicks pass through it (an empty input
// shape), and its title "Cua.AgentCursorOverlay" keeps it out of window
// lists.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace j8::computer_use {

inline constexpr std::string_view kOverlayTitle = "Cua.AgentCursorOverlay";
inline constexpr std::string_view kDefaultCursorColour = "FF6A00";
// From the pointer's hot spot to the overlay's top left corner.
inline constexpr int kOverlayOffset = 14;

// Six hex digits as 0xRRGGBB; none for anything else.
std::optional<std::uint32_t> parse_colour(std::string_view text);

// Safe to call from one thread at a time; hiding runs on a thread of its own.
class AgentCursor {
 public:
  explicit AgentCursor(std::uint32_t rgb);
  ~AgentCursor();
  AgentCursor(const AgentCursor&) = delete;
  AgentCursor& operator=(const AgentCursor&) = delete;

  void set_label(std::string label);
  void set_idle_hide(std::chrono::milliseconds after);
  // Shows the overlay by the pointer at (x, y), on the screen when this
  // returns. A display that cannot be reached shows nothing.
  void show_at(int x, int y);
  void show_at_pointer();

 private:
  struct X;
  bool connect();  // under mu_
  void draw();     // under mu_
  void hide_when_idle();

  const std::uint32_t rgb_;
  std::mutex mu_;
  std::condition_variable wake_;
  X* x_ = nullptr;
  bool failed_ = false;
  bool stopping_ = false;
  bool shown_ = false;
  std::string label_;
  std::chrono::milliseconds idle_hide_{3000};
  std::chrono::steady_clock::time_point hide_at_{};
  std::thread hider_;
};

}  // namespace j8::computer_use
