// The main window's size and place between runs, in
// $XDG_CONFIG_HOME/ded.i8.stream/.window-state.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace j8::app::shell {

struct WindowState {
  int width = 1240;
  int height = 800;
  std::optional<int> x, y;  // none: centred
  bool maximized = false;
  bool fullscreen = false;
};

inline constexpr int kMinWidth = 960;
inline constexpr int kMinHeight = 620;

std::filesystem::path window_state_path();
// The state of window "main" in the file's text; nothing when the text
// holds none that reads. Sizes below the minimum are raised to it.
std::optional<WindowState> read_window_state(std::string_view text);
std::string window_state_text(const WindowState& state);

}  // namespace j8::app::shell
