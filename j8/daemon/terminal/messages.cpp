#include "j8/daemon/terminal/messages.hpp"

#include "base/json/record.hpp"
#include "base/text/quote.hpp"

namespace j8::daemon::terminal {
namespace {

struct Msg {
  std::string type;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};

}  // namespace
}  // namespace j8::daemon::terminal

template <>
struct j8::json::Record<j8::daemon::terminal::Msg> {
  using T = j8::daemon::terminal::Msg;
  static constexpr std::string_view name = "Msg";
  static constexpr auto members =
      std::make_tuple(field("type", &T::type), field("cols", &T::cols), field("rows", &T::rows));
};

namespace j8::daemon::terminal {

std::uint16_t clamp_size(std::uint16_t v) noexcept {
  if (v < kMinSize) return kMinSize;
  if (v > kMaxSize) return kMaxSize;
  return v;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_resize(std::string_view text) {
  Msg m;
  try {
    m = json::from_json<Msg>(text);
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
  if (m.type != "resize" || !m.cols || !m.rows) return std::nullopt;
  return std::pair{clamp_size(*m.cols), clamp_size(*m.rows)};
}

std::string exit_message(std::uint32_t code, std::optional<std::string_view> reason) {
  std::string out = "{\"type\":\"exit\",\"code\":" + std::to_string(code);
  if (reason) {
    out += ",\"reason\":";
    text::append_json_string(out, *reason);
  }
  out += '}';
  return out;
}

std::uint16_t close_code_for(std::string_view reason) noexcept {
  return reason == kKillSwitch ? kKillSwitchClose : kNormalClose;
}

}  // namespace j8::daemon::terminal
