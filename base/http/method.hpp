// The request methods the server and the handlers tell apart.
#pragma once

#include <cstdint>
#include <string_view>

namespace j8::http {

enum class Method : std::uint8_t { get, head, post, put, delete_, patch, options, other };

// The method of a request line; anything else (extension methods) is `other`.
Method method_from_text(std::string_view text) noexcept;
std::string_view method_text(Method m) noexcept;

}  // namespace j8::http
