// One display of a computer, as the info and displays answers list it and
// the command line and streaming side read it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace j8::records {

struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool primary = false;
  float scale_factor = 1.0f;
  std::optional<float> refresh_hz;   // unknown when none
  std::optional<std::string> stream_id;  // none when the streaming host cannot capture it
  bool operator==(const DisplayInfo&) const = default;
};

}  // namespace j8::records

template <>
struct j8::json::Record<j8::records::DisplayInfo> {
  using T = j8::records::DisplayInfo;
  static constexpr std::string_view name = "DisplayInfo";
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("x", &T::x), field("y", &T::y), field("w", &T::w),
      field("h", &T::h), field("primary", &T::primary), field("scale_factor", &T::scale_factor),
      field("refresh_hz", &T::refresh_hz), field("stream_id", &T::stream_id));
};
