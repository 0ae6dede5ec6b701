#include "base/text/email.hpp"

#include <locale.h>

#include <cwctype>

#include "base/error/error.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::text {

std::string check_email(std::string_view address) {
  const std::string_view trimmed = trim_white_space(address);
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string cps;
  for (char32_t c : decode_utf8(trimmed)) {
    cps.push_back(utf8 ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8))
                       : (c >= U'A' && c <= U'Z' ? c + 32 : c));
  }
  const auto at = cps.find(U'@');
  bool ok = at != std::u32string::npos && at >= 1 && at <= 64;
  if (ok) {
    auto domain = cps.substr(at + 1);
    ok = !domain.empty() && domain.size() <= 255 && domain.find(U'@') == std::u32string::npos;
  }
  for (char32_t c : cps) ok = ok && !is_white_space(c);
  if (!ok) throw j8::Error("that does not look like an email address");
  std::string out;
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

}  // namespace j8::text
