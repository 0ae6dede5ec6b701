// Windows and accessibility snapshots of the computer-use routes, the kind
// of an input action, and the check of the "key" action's key names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace j8::records {

struct WindowInfo {
  std::uint32_t id = 0;
  std::string app;
  std::string title;
  std::uint32_t pid = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool focused = false;
};

struct AxWindow {
  std::uint32_t id = 0;
  std::uint32_t pid = 0;
  std::string app;
  std::string title;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};

struct AxElement {
  std::uint32_t n = 0;
  std::string role;
  std::string label;
  std::optional<std::string> value;  // left out when none; "" is a value
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::vector<std::string> actions;
  bool enabled = false;
  std::uint32_t depth = 0;
};

enum class InputAction { click, double_click, right_click, move, scroll, drag, type, key };

inline constexpr std::size_t kMaxKeyNameBytes = 32;

// True when every name is 1 to 32 bytes and holds no control character
// (below U+0020, or U+007F to U+009F). The count limit is the caller's.
bool key_names_ok(std::span<const std::string> names);

}  // namespace j8::records

template <>
struct j8::json::Record<j8::records::WindowInfo> {
  using T = j8::records::WindowInfo;
  static constexpr std::string_view name = "WindowInfo";
  static constexpr auto members =
      std::make_tuple(field("id", &T::id), field("app", &T::app), field("title", &T::title), field("pid", &T::pid),
                      field("x", &T::x), field("y", &T::y), field("w", &T::w), field("h", &T::h),
                      field("focused", &T::focused));
};

template <>
struct j8::json::Record<j8::records::AxWindow> {
  using T = j8::records::AxWindow;
  static constexpr std::string_view name = "AxWindow";
  static constexpr auto members =
      std::make_tuple(field("id", &T::id), field("pid", &T::pid), field("app", &T::app), field("title", &T::title),
                      field("x", &T::x), field("y", &T::y), field("w", &T::w), field("h", &T::h));
};

template <>
struct j8::json::Record<j8::records::AxElement> {
  using T = j8::records::AxElement;
  static constexpr std::string_view name = "AxElement";
  static constexpr auto members = std::make_tuple(
      field("n", &T::n), field("role", &T::role), field("label", &T::label), field("value", &T::value, skip_none),
      field("x", &T::x), field("y", &T::y), field("w", &T::w), field("h", &T::h), field("actions", &T::actions),
      field("enabled", &T::enabled), field("depth", &T::depth));
};

template <>
struct j8::json::Enum<j8::records::InputAction> {
  using E = j8::records::InputAction;
  static constexpr std::string_view name = "InputAction";
  static constexpr auto values =
      std::array{spelling(E::click, "click"), spelling(E::double_click, "double_click"),
                 spelling(E::right_click, "right_click"), spelling(E::move, "move"), spelling(E::scroll, "scroll"),
                 spelling(E::drag, "drag"), spelling(E::type, "type"), spelling(E::key, "key")};
};
