// Searches over the streaming host's list of paired clients. Each walks the
// list from the first element and returns the first match (or none); none
// changes the list, and none fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/records/checks.hpp"

namespace j8::records {

const StreamClient* find_paired_client(std::span<const StreamClient> clients, std::string_view uuid);
// The first client whose cleaned name (sanitize_label) ends with `tag`.
const StreamClient* find_paired_client_by_tag(std::span<const StreamClient> clients, std::string_view tag);
// "(" + the 8 hexadecimal digits after "connect:" + ")", or none when the
// caller label does not carry them.
std::optional<std::string> device_tag(std::string_view connect_caller_label);

}  // namespace j8::records
