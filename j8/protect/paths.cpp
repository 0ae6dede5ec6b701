#include "j8/protect/paths.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>

#include "base/text/utf8.hpp"

namespace j8::protect {

namespace {
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}
}  // namespace

namespace {

// A path whose parent and last name are cuts of its text, as the system
// splits it: absolute, not the root, without an empty, "." or ".."
// component or a separator at its end. The rows of a table are nearly all
// of this form; any other goes through std::filesystem.
bool plain_absolute(std::string_view s) {
  if (s.size() < 2 || s.front() != '/' || s.back() == '/') return false;
  for (std::size_t i = 1; i <= s.size();) {
    std::size_t j = std::min(s.find('/', i), s.size());
    std::string_view c = s.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string_view parent_of(std::string_view plain) {
  const std::size_t at = plain.rfind('/');
  return at == 0 ? std::string_view("/") : plain.substr(0, at);
}

std::string_view name_of(std::string_view plain) { return plain.substr(plain.rfind('/') + 1); }

// `folder` / `name` for a canonical folder ("/" or no separator at its end)
// and a name without one at its start: what std::filesystem's join gives.
std::string joined(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (folder != "/") out += '/';
  out += name;
  return out;
}

}  // namespace

// The canonical form of an existing path, nothing for a missing one (or one
// that cannot be resolved). A plain name below a resolved folder is that
// folder and the name; a link, "." or ".." is left to the system.
std::optional<std::string> Canonicalizer::resolve(const std::string& path) {
  if (auto it = seen_.find(path); it != seen_.end()) return it->second;
  std::optional<std::string> out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (plain_absolute(path)) {
      if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        auto canon = std::filesystem::canonical(path, ec);
        if (!ec) out = std::move(canon).native();
      } else if (auto parent = resolve(std::string(parent_of(path)))) {
        out = joined(*parent, name_of(path));
      }
    } else {
      const std::filesystem::path p(path);
      auto name = p.filename();
      bool plain = p.is_absolute() && !S_ISLNK(st.st_mode) && !name.empty() && name != "." && name != ".." &&
                   p.has_parent_path() && p.parent_path() != p;
      if (plain) {
        if (auto parent = resolve(p.parent_path().native())) out = (std::filesystem::path(*parent) / name).native();
      } else {
        std::error_code ec;
        auto canon = std::filesystem::canonical(p, ec);
        if (!ec) out = std::move(canon).native();
      }
    }
  }
  seen_.emplace(path, out);
  return out;
}

LoosePath Canonicalizer::loose(const std::filesystem::path& path) {
  LoosePath out;
  std::string cur = path.native();
  for (;;) {
    if (auto canon = resolve(cur)) {
      for (auto it = out.missing.rbegin(); it != out.missing.rend(); ++it) *canon = joined(*canon, *it);
      out.path = std::move(*canon);
      return out;
    }
    if (plain_absolute(cur)) {
      out.missing.emplace_back(name_of(cur));
      cur.resize(std::max<std::size_t>(cur.rfind('/'), 1));
      continue;
    }
    const std::filesystem::path c(cur);
    if (!c.has_filename() || !c.has_parent_path() || c.parent_path() == c) {
      out.path = path;
      return out;
    }
    out.missing.push_back(c.filename().string());
    cur = c.parent_path().native();
  }
}

LoosePath Canonicalizer::destination(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::filesystem::path name;
  LoosePath out;
  if (plain_absolute(text)) {
    name = std::string(name_of(text));
    out = loose(std::filesystem::path(std::string(parent_of(text))));
  } else {
    name = path.filename();
    if (name.empty() || name == "." || name == ".." || !path.has_parent_path()) return loose(path);
    out = loose(path.parent_path());
  }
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
