#include "j8/cli/shared/selection.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::cli {

std::optional<std::filesystem::path> keep_if_file(std::filesystem::path candidate) {
  std::error_code ec;
  auto st = std::filesystem::status(candidate, ec);  // follows links
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) return std::nullopt;
  return candidate;
}

bool is_unlisted_dir(std::string_view kind, const std::string& path, const std::set<std::string>& listed) {
  return kind == "dir" && !listed.contains(path);
}

std::string unicode_lower(std::string_view text) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t before = pos;
    char32_t cp = j8::text::decode_utf8_at(text, pos);
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      continue;
    }
    if (cp == 0xFFFD && !(text.substr(before, pos - before) == "\xEF\xBF\xBD")) {
      out.append(text.substr(before, pos - before));  // keep invalid bytes
      continue;
    }
    char32_t lower = utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp;
    j8::text::append_utf8(out, lower);
  }
  return out;
}

bool account_belongs_to(const std::optional<records::Label>& org, const std::optional<records::Label>& workspace,
                        const std::optional<records::Label>& project, std::string_view name) {
  std::string wanted = unicode_lower(j8::text::trim_white_space(name));
  for (const auto* ref : {&org, &workspace, &project}) {
    if (!*ref) continue;
    if ((*ref)->label && unicode_lower(*(*ref)->label) == wanted) return true;
    if ((*ref)->id && unicode_lower(*(*ref)->id) == wanted) return true;
  }
  return false;
}

}  // namespace j8::cli
