/*
 * Turns a method's text into its enum value and back. The match is exact in letter case, so "get"
 * becomes `other`, and `other` turns back into an empty text: the name as sent can't be recovered
 * from the enum.
 */
#include "base/http/method.hpp"

namespace j8::http {

Method method_from_text(std::string_view t) noexcept {
  if (t == "GET") return Method::get;
  if (t == "HEAD") return Method::head;
  if (t == "POST") return Method::post;
  if (t == "PUT") return Method::put;
  if (t == "DELETE") return Method::delete_;
  if (t == "PATCH") return Method::patch;
  if (t == "OPTIONS") return Method::options;
  return Method::other;
}

std::string_view method_text(Method m) noexcept {
  switch (m) {
    case Method::get: return "GET";
    case Method::head: return "HEAD";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::delete_: return "DELETE";
    case Method::patch: return "PATCH";
    case Method::options: return "OPTIONS";
    case Method::other: break;
  }
  return "";
}

}  // namespace j8::http
