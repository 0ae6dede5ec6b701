/*
 * Stateless functions that turn prompt text, paths, mode names and tool contents into the short
 * strings and JSON answers of the agent layer. They share only the constant word list, which is
 * matched against text that lower_for_words has prepared.
 */
#include "j8-acp/model/helpers.hpp"

#include <array>

#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::acp {

namespace {

constexpr std::array<std::string_view, 13> kBypassWords = {
    "bypass",          "yolo",     "full-access", "full access", "full_access", "fullaccess",  "danger",
    "skip-permission", "dont-ask", "dontask",     "allowall",    "allow-all",   "unrestricted"};

}  // namespace

std::string random_hex_id(std::size_t n) {
  if (n == 0) return {};
  return crypto::hex_encode(crypto::random_bytes(n));
}

std::string title_from_prompt_line(std::string_view line) {
  std::string_view t = text::trim_white_space(line);
  std::string_view first = text::first_chars(t, 60);
  // Equal sizes mean that nothing was cut, so no "…" is added.
  if (first.size() == t.size()) return std::string(t);
  auto space = first.rfind(' ');
  // Cuts at the last blank only when at least 31 bytes stay. With the last blank at byte 45 the
  // title is those 45 bytes and "…"; with it at byte 20 the word is cut at 60 characters instead.
  if (space != std::string_view::npos && space >= 31) first = first.substr(0, space);
  std::string out(text::trim_white_space(first));
  out += "…";
  return out;
}

std::string file_name_in(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  // A path ending in a slash comes back whole: "a/b/" stays "a/b/", while "a/b" gives "b".
  if (slash == std::string::npos || slash + 1 >= path.size()) return path;
  return path.substr(slash + 1);
}

std::string lower_for_words(std::string_view value) {
  // The words compared are ASCII; of the letters outside ASCII only the
  // Kelvin sign lowercases to one of theirs.
  std::string lower;
  lower.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    std::size_t start = i;
    char32_t cp = text::decode_utf8_at(value, i);
    // When decoding does not move on, one byte is stepped over, or the loop would never end.
    if (i == start) ++i;
    if (cp == U'\u212A') {
      lower += 'k';
    } else if (cp < 0x80) {
      char c = static_cast<char>(cp);
      lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      lower.append(value.substr(start, i - start));
    }
  }
  return lower;
}

bool is_bypass_mode(std::string_view value) {
  const std::string lower = lower_for_words(value);
  // Matches anywhere in the value: "bypassPermissions" is lowered to "bypasspermissions" and holds
  // "bypass".
  for (auto w : kBypassWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> render_change_preview(const std::optional<std::string>& detail,
                                                 const std::optional<std::vector<records::ToolContent>>& content) {
  std::string out = detail.value_or("");
  if (content) {
    for (const auto& c : *content) {
      if (const auto* t = std::get_if<records::content::Text>(&c.value)) {
        // Text is taken only while nothing else is there, so a given detail, an earlier text or an
        // earlier diff keeps it out.
        if (out.empty()) out = text::truncate_with_note(t->text, 2000);
      } else if (const auto* d = std::get_if<records::content::Diff>(&c.value)) {
        if (!out.empty()) out += "\n\n";
        out += d->path;
        out += '\n';
        if (d->old_text) {
          out += "--- before\n";
          out += text::truncate_with_note(*d->old_text, 2500);
          out += '\n';
        }
        out += "+++ after\n";
        out += text::truncate_with_note(d->new_text, 2500);
      }
    }
  }
  if (out.empty()) return std::nullopt;
  // One diff with both sides at 2500 normally fits; two such diffs come to 10000 and are cut here.
  return text::truncate_with_note(out, 7600);
}

boost::json::object permission_answer_selected(std::string_view option_id) {
  boost::json::object inner;
  inner["outcome"] = "selected";
  inner["optionId"] = option_id;
  boost::json::object o;
  o["outcome"] = std::move(inner);
  return o;
}

boost::json::object permission_answer_cancelled() {
  boost::json::object inner;
  inner["outcome"] = "cancelled";
  boost::json::object o;
  o["outcome"] = std::move(inner);
  return o;
}

}  // namespace j8::acp
