// Helpers for the group tables of this folder (not for the command handlers).
#pragma once

#include <cstdint>
#include <string>

#include "j8/cli/groups/all.hpp"

namespace j8::cli::groups {

// The table of one record; each .cpp specialises it for its records.
template <class T>
const Table<T>& table();

// A whole number read as a signed 64-bit value and checked against [lo, hi],
// then stored in a narrower member. A leading '-' is read as a sign, so a
// negative value is refused as out of range rather than as a bad digit.
template <class R, class M>
Field<R> signed_in_range(M R::*member, std::string id, std::int64_t lo, std::int64_t hi) {
  Arg a = Arg::option(id);
  a.type = ValueType::Signed;
  a.min = lo;
  a.max = hi;
  constexpr bool optional = detail::is_optional<M>::value;
  a.required = !optional;
  auto fill = [member, id](Matches& m, R& r) {
    using T = typename detail::unwrap_optional<M>::type;
    if (auto v = detail::take_or_clear<std::int64_t>(m, id, r.*member)) r.*member = static_cast<T>(*v);
  };
  return Field<R>(std::move(a), nullptr, std::move(fill));
}

}  // namespace j8::cli::groups

// Defines Group<T>::add and ::fill from groups::table<T>(); use inside
// namespace j8::cli.
#define J8_CLI_FROM_TABLE(T)                                                    \
  Command& Group<T>::add(Command& c) { return groups::table<T>().add_to(c); } \
  T Group<T>::fill(Matches& m) { return groups::table<T>().fill(m); }
