// The terminal WebSocket's own texts: the resize control message a client
// sends, and the exit message and close frame the daemon ends with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace j8::daemon::terminal {

inline constexpr std::uint16_t kMinSize = 1;
inline constexpr std::uint16_t kMaxSize = 500;
inline constexpr std::uint16_t kNormalClose = 1000;
inline constexpr std::uint16_t kKillSwitchClose = 4423;

// The end reasons a session reports.
inline constexpr std::string_view kShellExited = "shell exited";
inline constexpr std::string_view kKillSwitch = "kill switch";
inline constexpr std::string_view kIdleTimeout = "idle timeout";
inline constexpr std::string_view kMaxLength = "maximum session length reached";
inline constexpr std::string_view kDisconnected = "disconnected";

// 0 becomes 1, above 500 becomes 500.
std::uint16_t clamp_size(std::uint16_t v) noexcept;

// (cols, rows) of {"type":"resize","cols":C,"rows":R} or ["resize",C,R],
// clamped; nothing for any other text.
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_resize(std::string_view text);

// {"type":"exit","code":N} with ,"reason":"..." when the reason is given.
std::string exit_message(std::uint32_t code, std::optional<std::string_view> reason);

std::uint16_t close_code_for(std::string_view reason) noexcept;

}  // namespace j8::daemon::terminal
