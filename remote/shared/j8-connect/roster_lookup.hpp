// The account's approved devices as the connect ends ask them: the daemon's
// account roster implements it (and answers nothing while its list is stale).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "remote/shared/j8-connect/noise.hpp"

namespace j8::connect {

class RosterLookup {
 public:
  virtual ~RosterLookup() = default;
  // The static X25519 key of an approved device, or nothing.
  virtual std::optional<Key32> static_key(std::string_view device_id) const = 0;
  // The id of the approved device whose static key this is, or nothing.
  virtual std::optional<std::string> device_of_key(const Key32& key) const = 0;
};

}  // namespace j8::connect
