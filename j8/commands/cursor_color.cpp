#include <fmt/core.h>

#include "base/text/unicode.hpp"
#include "j8/client/machine_config.hpp"
#include "j8/commands/security_commands.hpp"

namespace j8::commands {

boost::asio::awaitable<void> cursor_color_command(j8::cli::CursorColorArgs args) {
  auto config = client::MachineConfig::load();
  if (!args.color) {
    std::optional<std::string> stored;
    if (config.cursor_color) stored = client::normalize_cursor_color(*config.cursor_color);
    if (stored) print_out(fmt::format("Agent cursor color: #{} (your color).\n", *stored));
    else print_out(fmt::format("Agent cursor color: #{} (J8 orange, the default).\n", client::kDefaultCursorColor));
    co_return;
  }
  std::string trimmed(text::trim_white_space(*args.color));
  for (auto& c : trimmed)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  std::string hex;
  if (trimmed == "default") {
    config.cursor_color.reset();
    hex = client::kDefaultCursorColor;
  } else {
    auto n = client::normalize_cursor_color(*args.color);
    if (!n) throw j8::Error(fmt::format("{} is not a color: use #RRGGBB, for example #3B82F6, or `default`", *args.color));
    config.cursor_color = *n;
    hex = *n;
  }
  config.save();
  print_out(fmt::format("Agent cursor color is now #{}. It shows from the next computer-use action.\n", hex));
}

}  // namespace j8::commands
