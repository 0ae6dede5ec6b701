// An agent account's place at its provider (organisation, workspace,
// project) and its cloud profile. Both read from bodies and stored accounts
// in the object or the array form; written with every member, null when
// absent.
#pragma once

#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace j8::records {

struct Label {
  std::optional<std::string> label;
  std::optional<std::string> id;
  bool operator==(const Label&) const = default;
};

struct Cloud {
  std::optional<std::string> profile;
  std::optional<std::string> region;
  std::optional<std::string> project_id;
  bool operator==(const Cloud&) const = default;
};

}  // namespace j8::records

// `defaulted` lets the array form end early; output keeps null members.
template <>
struct j8::json::Record<j8::records::Label> {
  using T = j8::records::Label;
  static constexpr std::string_view name = "Label";
  static constexpr auto members = std::make_tuple(field("label", &T::label, defaulted), field("id", &T::id, defaulted));
};

template <>
struct j8::json::Record<j8::records::Cloud> {
  using T = j8::records::Cloud;
  static constexpr std::string_view name = "Cloud";
  static constexpr auto members = std::make_tuple(field("profile", &T::profile, defaulted),
                                                  field("region", &T::region, defaulted),
                                                  field("project_id", &T::project_id, defaulted));
};
