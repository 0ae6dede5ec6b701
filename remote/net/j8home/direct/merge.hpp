// What the Z8 Idadar home has learned from the account service: the devices
// only the service lists (extras), the service's epochs, and the epoch and
// hash of the home's own last signed list. Kept in direct-cloud-merge.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/record.hpp"

namespace j8::home::direct {

struct Merge {
  std::vector<boost::json::value> extras;
  std::uint64_t cloud_epoch = 0;
  std::uint64_t seen_epoch = 0;
  std::uint64_t last_epoch = 0;
  std::string last_hash;
  bool operator==(const Merge&) const = default;

  // Anything learned from the service makes the home "merged".
  bool merged() const { return !extras.empty() || cloud_epoch != 0 || seen_epoch != 0; }
};

inline constexpr std::string_view kCloudMergeFile = "direct-cloud-merge.json";

}  // namespace j8::home::direct

template <>
struct j8::json::Record<j8::home::direct::Merge> {
  using T = j8::home::direct::Merge;
  static constexpr std::string_view name = "Merge";
  static constexpr auto members =
      std::make_tuple(field("extras", &T::extras), field("cloud_epoch", &T::cloud_epoch),
                      field("seen_epoch", &T::seen_epoch, defaulted_in_object), field("last_epoch", &T::last_epoch),
                      field("last_hash", &T::last_hash));
};
