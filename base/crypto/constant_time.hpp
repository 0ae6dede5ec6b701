// Comparison of secrets whose time does not depend on where they differ.
#pragma once

#include <string_view>

#include "base/crypto/bytes.hpp"

namespace j8::crypto {

// True when both have the same length and the same bytes. The length itself
// is not treated as secret.
bool constant_time_equal(ByteView a, ByteView b);
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace j8::crypto
