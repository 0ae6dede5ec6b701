// Whether a tailnet caller belongs to this node's own Tailscale user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "j8/client/tailscale.hpp"

namespace j8::client {

struct NodeOwner {
  std::string login;
  std::int64_t user_id = 0;  // 0: not known
};

// Nothing on success, else the failure text.
std::optional<std::string> check_caller_user(const NodeOwner& owner, const Whois& caller);

}  // namespace j8::client
