// The two sentences for a refused request: what happened and what to do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace j8::client {

struct Refusal {
  std::string message;
  std::optional<std::string> next_step;
};

// From the refusal's code or text; `action` begins the message.
Refusal explain_api_refusal(std::string_view device, std::string_view action, std::string_view text);

}  // namespace j8::client
