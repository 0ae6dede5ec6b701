// A member codec for answers where JSON null stands for the member's default:
// null reads as T{} (or the value the caller would get when absent), any
// other value is read as T.
#pragma once

#include <optional>
#include <utility>

namespace j8::device_records {

template <class T>
struct NullAsDefault {
  using Wire = std::optional<T>;
  static T decode(Wire&& w) { return w ? std::move(*w) : T{}; }
  static Wire encode(const T& v) { return v; }
};

}  // namespace j8::device_records
