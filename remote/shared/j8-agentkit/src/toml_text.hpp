// TOML texts read by toml++, with one check before it: the packaged toml++
// reaches a path it marks unreachable on some non-ASCII code points where it
// looks for white space, and fails an internal assertion on a control
// character in a key, so such texts are refused first. TOML allows neither
// (no control character but tab anywhere, only ASCII outside strings and
// comments), so no valid file is.
#pragma once

#include <string_view>

#include <toml++/toml.h>

namespace j8::agentkit {

// Throws j8::Error "<what> at line L column C" for a text that is not TOML.
toml::table parse_toml(std::string_view text);

}  // namespace j8::agentkit
