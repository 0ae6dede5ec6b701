// The update state's notes (update-state.json, indented). The account client's
// state and stored invites are declared with their owner (base/device_records,
// on Pins from roster_pins.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/record.hpp"

namespace j8::records {

struct Seen {
  std::string version;
  std::string published;
  bool operator==(const Seen&) const = default;
};

struct Note {
  std::string at;
  std::string message;
  bool operator==(const Note&) const = default;
};

}  // namespace j8::records

template <>
struct j8::json::Record<j8::records::Seen> {
  using T = j8::records::Seen;
  static constexpr std::string_view name = "Seen";
  static constexpr auto members = std::make_tuple(field("version", &T::version), field("published", &T::published));
};

template <>
struct j8::json::Record<j8::records::Note> {
  using T = j8::records::Note;
  static constexpr std::string_view name = "Note";
  static constexpr auto members = std::make_tuple(field("at", &T::at), field("message", &T::message));
};
