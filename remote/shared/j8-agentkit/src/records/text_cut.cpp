#include "remote/shared/j8-agentkit/src/records/text_cut.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/json/reader.hpp"
#include "base/text/unicode.hpp"

namespace j8::agentkit {

namespace {

// The names a cut string's member may have: longer ones stay whole.
constexpr std::size_t kLongestName = 64;

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Moves `n` bytes at `r` to `w` (w <= r), both then past them.
void keep(char* line, std::size_t& r, std::size_t& w, std::size_t n) {
  if (w != r && n > 0) std::memmove(line + w, line + r, n);
  r += n;
  w += n;
}

}  // namespace

JsonTextCut::JsonTextCut(std::vector<std::string> whole, std::size_t head_chars)
    : whole_(std::move(whole)), head_chars_(head_chars) {}

void JsonTextCut::reset() {
  auto whole = std::move(whole_);
  std::size_t head = head_chars_;
  *this = JsonTextCut(std::move(whole), head);
}

bool JsonTextCut::cuttable_value(const char* line, std::size_t w) const {
  if (!last_plain_) return false;
  std::size_t p = w;
  while (p > last_end_ && json_blank(line[p - 1])) --p;
  if (p == last_end_ || line[p - 1] != ':') return false;
  --p;
  while (p > last_end_ && json_blank(line[p - 1])) --p;
  return p == last_end_ && std::find(whole_.begin(), whole_.end(), last_name_) == whole_.end();
}

bool JsonTextCut::in_string(char* line, std::size_t size, std::size_t& r, std::size_t& w) {
  if (!cuttable_) {
    // Kept whole: only its end is looked for, the reader checks the rest.
    std::size_t s = r;
    while (s < size) {
      s = static_cast<std::size_t>(json::plain_run_end(line + s, line + size) - line);
      if (s == size) break;
      if (line[s] == '"') {
        keep(line, r, w, s + 1 - r);
        in_string_ = false;
        last_end_ = w;
        std::size_t length = w - 1 - string_start_;
        last_plain_ = length <= kLongestName && !std::memchr(line + string_start_, '\\', length);
        if (last_plain_) last_name_.assign(line + string_start_, length);
        return true;
      }
      if (line[s] == '\\') {
        if (size - s < 2) {
          keep(line, r, w, s - r);
          return false;
        }
        s += 2;
      } else {
        ++s;
      }
    }
    keep(line, r, w, s - r);
    return true;
  }
  while (r < size) {
    std::size_t s = static_cast<std::size_t>(json::plain_run_end(line + r, line + size) - line);
    if (!head_done_) {
      // Each plain byte is a character, white space only when a blank.
      std::size_t i = r;
      while (i < s && !head_done_) note_char(line[i++] != ' ');
      keep(line, r, w, i - r);
      if (i < s) {
        r = s;  // past the head: let go
        continue;
      }
    } else {
      r = s;
    }
    if (r == size) return true;
    const auto c = static_cast<unsigned char>(line[r]);
    if (c == '"') {
      line[w++] = '"';
      ++r;
      in_string_ = false;
      last_end_ = w;
      last_plain_ = false;
      return true;
    }
    // A backslash or a byte from 0x80 up, checked as the reader checks it.
    json::StringChar ch;
    if (c >= 0x20) ch = json::string_char_at(line + r, line + size);
    const int n = ch.length;
    const char32_t cp = ch.cp;
    if (n < 0) return false;
    if (n == 0) {
      faulty_ = true;
      return true;
    }
    if (head_done_) {
      r += static_cast<std::size_t>(n);
    } else {
      note_char(!text::is_white_space(cp));
      keep(line, r, w, static_cast<std::size_t>(n));
    }
  }
  return true;
}

void JsonTextCut::note_char(bool visible) {
  if (visible) {
    if (!any_visible_) {
      any_visible_ = true;
      first_visible_ = chars_;
    } else if (chars_ >= first_visible_ + head_chars_) {
      head_done_ = true;
    }
  }
  ++chars_;
}

std::size_t JsonTextCut::shrink(char* line, std::size_t size) {
  std::size_t r = seen_, w = seen_;
  while (r < size && !faulty_) {
    if (in_string_) {
      if (!in_string(line, size, r, w)) break;
      continue;
    }
    const void* q = std::memchr(line + r, '"', size - r);
    if (!q) {
      keep(line, r, w, size - r);
      break;
    }
    keep(line, r, w, static_cast<std::size_t>(static_cast<const char*>(q) - line) - r);
    cuttable_ = cuttable_value(line, w);
    keep(line, r, w, 1);
    in_string_ = true;
    string_start_ = w;
    chars_ = first_visible_ = 0;
    any_visible_ = head_done_ = false;
  }
  // The bytes not looked at (a character the read cut, or all past a fault)
  // stay as they are.
  std::size_t rest = size - r;
  if (w != r && rest > 0) std::memmove(line + w, line + r, rest);
  seen_ = w;
  return w + rest;
}

std::string shrunk_in_pieces(LineShrink& shrink, std::string_view line, std::size_t piece) {
  std::string buffer;
  for (std::size_t at = 0; at < line.size(); at += piece) {
    buffer.append(line.substr(at, piece));
    if (at + piece < line.size()) buffer.resize(shrink.shrink(buffer.data(), buffer.size()));
  }
  shrink.reset();
  return buffer;
}

}  // namespace j8::agentkit
