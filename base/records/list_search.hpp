// Searches over the streaming host's list of paired clients: the first
// match, or none; the list is not changed.
#pragma once

#include <span>
#include <string_view>

#include "base/records/checks.hpp"

namespace j8::records {

// The first client whose uuid equals `uuid` byte for byte.
const StreamClient* find_paired_client(std::span<const StreamClient> clients, std::string_view uuid);

}  // namespace j8::records
