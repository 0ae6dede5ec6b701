// What the account client has pinned against rollback of the account
// roster: per device the accepted X25519 key sequence, and revoked devices.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/json/record.hpp"

namespace j8::records {

// Ordered containers: one entry per device id, no id twice; the written
// order carries no meaning.
struct Pins {
  std::map<std::string, std::uint32_t> x_seq;
  std::set<std::string> revoked;
  bool operator==(const Pins&) const = default;
};

}  // namespace j8::records

template <>
struct j8::json::Record<j8::records::Pins> {
  using T = j8::records::Pins;
  static constexpr std::string_view name = "Pins";
  static constexpr auto members = std::make_tuple(field("x_seq", &T::x_seq), field("revoked", &T::revoked));
};
