// The Windows user's HTTPS proxy as `reg query` prints the Internet
// Settings key: pure readers of that output, so they are tested on any
// system. The program itself runs only on Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace j8::http {

// The data of the value `name`: the words after the name and its type on
// the first line whose first word is `name`, joined by single blanks.
std::optional<std::string> proxy_reg_value(std::string_view output, std::string_view name);

// "host:port" when ProxyEnable is 1 and ProxyServer names a usable HTTPS
// proxy (a per-scheme list's "https=" entry, or the one server), else none.
std::optional<std::string> proxy_from_reg_output(std::string_view output);

}  // namespace j8::http
