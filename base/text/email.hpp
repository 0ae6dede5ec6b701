// E-mail addresses as the account service takes them.
#pragma once

#include <string>
#include <string_view>

namespace j8::text {

// The address trimmed and lower-cased; j8::Error "that does not look like
// an email address" for one without a single '@' between a local part of
// 1 to 64 characters and a domain of 1 to 255, or with a blank inside.
std::string check_email(std::string_view address);

}  // namespace j8::text
