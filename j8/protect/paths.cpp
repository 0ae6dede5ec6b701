#include "j8/protect/paths.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include "base/text/utf8.hpp"

namespace j8::protect {

namespace {
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}
}  // namespace

// The canonical form of an existing path, nothing for a missing one (or one
// that cannot be resolved). A plain name below a resolved folder is that
// folder and the name; a link, "." or ".." is left to the system.
std::optional<std::filesystem::path> Canonicalizer::resolve(const std::filesystem::path& path) {
  if (auto it = seen_.find(path.native()); it != seen_.end()) return it->second;
  std::optional<std::filesystem::path> out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    auto name = path.filename();
    bool plain = path.is_absolute() && !S_ISLNK(st.st_mode) && !name.empty() && name != "." && name != ".." &&
                 path.has_parent_path() && path.parent_path() != path;
    if (plain) {
      if (auto parent = resolve(path.parent_path())) out = *parent / name;
    } else {
      std::error_code ec;
      auto canon = std::filesystem::canonical(path, ec);
      if (!ec) out = std::move(canon);
    }
  }
  seen_.emplace(path.native(), out);
  return out;
}

LoosePath Canonicalizer::loose(const std::filesystem::path& path) {
  LoosePath out;
  std::filesystem::path cur = path;
  for (;;) {
    if (auto canon = resolve(cur)) {
      for (auto it = out.missing.rbegin(); it != out.missing.rend(); ++it) *canon /= *it;
      out.path = std::move(*canon);
      return out;
    }
    if (!cur.has_filename() || !cur.has_parent_path() || cur.parent_path() == cur) {
      out.path = path;
      return out;
    }
    out.missing.push_back(cur.filename().string());
    cur = cur.parent_path();
  }
}

LoosePath Canonicalizer::destination(const std::filesystem::path& path) {
  auto name = path.filename();
  if (name.empty() || name == "." || name == ".." || !path.has_parent_path()) return loose(path);
  LoosePath out = loose(path.parent_path());
  out.path /= name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) out.missing.insert(out.missing.begin(), name.string());
  return out;
}

LoosePath canonicalize_loose(const std::filesystem::path& path) { return Canonicalizer().loose(path); }

LoosePath canonicalize_destination(const std::filesystem::path& path) { return Canonicalizer().destination(path); }

std::string path_compare_key(std::string_view raw) {
  std::string s = text::to_valid_utf8(raw);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.starts_with("//?/")) {
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (s.size() >= 6 && is_letter(s[4]) && s[5] == ':') {
      s.erase(0, 4);
    } else if (s.size() >= 8 && (s.compare(4, 4, "UNC/") == 0 || s.compare(4, 4, "unc/") == 0 ||
                                 (std::toupper(s[4]) == 'U' && std::toupper(s[5]) == 'N' && std::toupper(s[6]) == 'C' &&
                                  s[7] == '/'))) {
      s = "//" + s.substr(8);
    }
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  std::string out;
  out.reserve(s.size());
  bool ascii = true;
  for (unsigned char c : s) ascii &= c < 0x80;
  if (ascii) {
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  for (char32_t c : text::decode_utf8(s)) {
    if (c == U'ß' || c == U'ẞ') {
      out += "ss";
      continue;
    }
    auto up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8_locale()));
    text::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(up), utf8_locale())));
  }
  return out;
}

std::optional<std::filesystem::file_time_type> mtime_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace j8::protect
