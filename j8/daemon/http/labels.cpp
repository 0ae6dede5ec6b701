#include "j8/daemon/http/labels.hpp"

#include <filesystem>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"

namespace j8::daemon::http {
namespace {

// One code point from UTF-8; invalid bytes come back as U+FFFD, one byte long.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Keeps at most `limit` code points, then trims white space at both ends.
std::string cut_and_trim(const std::u32string& cps, std::size_t limit) {
  std::size_t end = std::min(limit, cps.size()), begin = 0;
  while (begin < end && white_space(cps[begin])) ++begin;
  while (end > begin && white_space(cps[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) append_utf8(out, cps[i]);
  return out;
}

std::u32string kept_code_points(std::string_view text, std::size_t limit) {
  std::u32string kept;
  for (std::size_t i = 0; i < text.size() && kept.size() < limit;) {
    char32_t c = next_code_point(text, i);
    if (!dropped(c)) kept.push_back(c);
  }
  return kept;
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) out.push_back(next_code_point(text, i));
  return out;
}

}  // namespace

std::string sanitize_label(std::string_view text) { return cut_and_trim(kept_code_points(text, 64), 64); }

std::string device_tag(std::span<const std::uint8_t> key) {
  auto digest = crypto::sha256(key);
  return "(" + crypto::hex_encode(digest).substr(0, 8) + ")";
}

std::string stream_client_label(std::span<const std::uint8_t> key, std::string_view name) {
  std::string tag = device_tag(key);
  std::string cleaned = cut_and_trim(code_points(sanitize_label(name)), 63 - tag.size());
  return cleaned + " " + tag;
}

std::vector<std::string> shell_login_args(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  if (!p.has_filename()) return {};
  std::string stem = p.stem().string();
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  for (std::string_view s : {"sh", "zsh", "ksh", "bash", "dash", "fish"}) {
    if (stem == s) return {"-l"};
  }
  if (stem == "pwsh" || stem == "powershell") return {"-NoLogo"};
  return {};
}

}  // namespace j8::daemon::http
