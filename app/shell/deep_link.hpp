// Links of the schemes j8remote and j8stream: "<scheme>://computers" and
// "<scheme>://computers/<id>", handed to the app on its command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace j8::app::shell {

// The cheap check on a raw argument: more than 8 bytes, beginning with
// "j8remote:" or "j8stream:".
bool looks_like_deep_link(std::string_view arg);

// The target of an accepted link ("computers" or "computers/<id>", the id
// percent-decoded); nothing for a link that is refused.
std::optional<std::string> deep_link_target(std::string_view link);

}  // namespace j8::app::shell
