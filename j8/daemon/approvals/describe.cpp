/*
 * Turns a matched route and its request into the two texts of an approval: a short summary and a
 * fuller version. describe_request is the entry point and picks the source of the sentence: the
 * route's name, its text template, describe_route_request, or the describers here through
 * describe_by. Whatever the source, the result then goes through the same trimming, escaping and
 * length limits, so the describers return raw text and leave escaping to that last stage. Nothing
 * is kept between calls, and a missing or oddly shaped body yields a more general sentence instead
 * of an error.
 */
#include "j8/daemon/approvals/describe.hpp"

#include <array>
#include <functional>
#include <tuple>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "base/text/escape.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/approvals/request_descriptions.hpp"

namespace j8::daemon::core {
namespace {

// Limit of the full text in bytes, applied before its last escaping; the summary is limited in
// characters instead.
constexpr std::size_t kFullBytes = 8192;

// Null both for a missing body and for JSON that is not an object, so callers need one test for
// the two cases.
const boost::json::object* as_object(const boost::json::value* v) { return v ? v->if_object() : nullptr; }

// A member of another type counts as missing; it is not converted to text.
std::optional<std::string> member_text(const boost::json::value* body, std::string_view name) {
  const auto* o = as_object(body);
  if (!o) return std::nullopt;
  const auto* m = o->if_contains(name);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

// The dots come on top of the limit: 130 ASCII bytes with a limit of 120 give 123. The cut never
// splits a UTF-8 character.
std::string truncate_ellipsis(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  return std::string(text::cut_at_char_boundary(s, max_bytes)) + "...";
}

// Pieces are counted from 0, and the empty one before the leading slash is number 0: in
// "/v1/a/b/c" piece 1 is "v1" and piece 4 is "c". A path with too few slashes gives "?".
std::string path_piece(std::string_view path, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) return "?";
    start = slash + 1;
  }
  auto end = path.find('/', start);
  return std::string(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string number_text(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  return j8::json::write_compact(v);
}

std::string describe_run(const boost::json::value* body) {
  const auto* o = as_object(body);
  if (!o) return "run a command";
  std::string out = "run command: " + text::shell_quote(member_text(body, "cmd").value_or(""));
  std::string args;
  if (const auto* a = o->if_contains("args"); a && a->is_array()) {
    for (const auto& v : a->as_array()) {
      if (!args.empty()) args += ' ';
      // Quoting each argument by itself keeps one argument with a space distinct from two
      // arguments. Values that are not strings appear as JSON.
      args += v.is_string() ? text::shell_quote(std::string_view(v.as_string())) : j8::json::write_compact(v);
    }
  }
  out += " " + args;
  if (auto cwd = member_text(body, "cwd")) out += " (in " + *cwd + ")";
  if (const auto* e = o->if_contains("env"); e && e->is_object() && !e->as_object().empty()) {
    std::string vars, risky;
    for (const auto& kv : e->as_object()) {
      std::string value = kv.value().is_string() ? std::string(kv.value().as_string()) : j8::json::write_compact(kv.value());
      // Values over 120 bytes are cut to at most 115 plus three dots. This happens before quoting,
      // so the closing quote is never lost.
      if (value.size() > 120) value = std::string(text::cut_at_char_boundary(value, 115)) + "...";
      if (!vars.empty()) vars += ' ';
      vars += std::string(kv.key()) + "=" + text::shell_quote(value);
      if (is_sensitive_env_name(kv.key())) {
        if (!risky.empty()) risky += ", ";
        risky += std::string(kv.key());
      }
    }
    out += "\n with env " + vars;
    // The names come from is_sensitive_env_name. The warning stands last in the sentence, and
    // elide_middle shortens the middle and keeps the end.
    if (!risky.empty()) out += " [WARNING: " + risky + " change which code runs]";
  }
  return out;
}

// Builds the sentence from whichever members are present; for example keys ["ctrl", "c"] on
// element 5 add " ctrl+c on element 5".
std::string describe_input(const boost::json::value* body) {
  const auto* o = as_object(body);
  if (!o) return "send input";
  std::string out = "send input: " + member_text(body, "action").value_or("");
  if (auto t = member_text(body, "text")) out += " " + text::shell_quote(*t);
  if (const auto* k = o->if_contains("keys"); k && k->is_array()) {
    std::string keys;
    for (const auto& v : k->as_array()) {
      if (!v.is_string()) continue;
      if (!keys.empty()) keys += '+';
      keys += std::string(v.as_string());
    }
    out += " " + keys;
  }
  const auto* el = o->if_contains("element");
  const auto* x = o->if_contains("x");
  const auto* y = o->if_contains("y");
  // Boost.JSON parses small non-negative integers as int64 and uses uint64 only for those that do
  // not fit, so both kinds must be accepted. A valid element takes precedence over coordinates,
  // and coordinates are shown only when x and y are both numbers.
  if (el && (el->is_uint64() || (el->is_int64() && el->as_int64() >= 0))) {
    out += " on element " + number_text(*el);
  } else if (x && y && x->is_number() && y->is_number()) {
    out += " at " + number_text(*x) + "," + number_text(*y);
  }
  if (const auto* w = o->if_contains("window"); w && (w->is_uint64() || (w->is_int64() && w->as_int64() >= 0))) {
    out += " (window " + number_text(*w) + ")";
  }
  return out;
}

}  // namespace

// Compares without regard to ASCII case, so "Path" is found as PATH. The first list matches
// beginnings (LD_PRELOAD through "LD_"), the second whole names only: MY_PATH is not reported.
bool is_sensitive_env_name(std::string_view name) {
  std::string up(name);
  for (auto& c : up) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  for (std::string_view p : {"LD_", "DYLD_", "GIT_", "PYTHON", "PERL", "RUBY"}) {
    if (up.starts_with(p)) return true;
  }
  static constexpr std::array<std::string_view, 21> kExact = {
      "ENV",       "PS4",          "PATH",         "HOME",          "PAGER",          "EDITOR",
      "VISUAL",    "ZDOTDIR",      "COMSPEC",      "PATHEXT",       "BASH_ENV",       "LUA_INIT",
      "NODE_PATH", "SHELLOPTS",    "SSH_ASKPASS",  "NODE_OPTIONS",  "PSMODULEPATH",   "SUDO_ASKPASS",
      "_JAVA_OPTIONS", "PROMPT_COMMAND", "JAVA_TOOL_OPTIONS"};
  for (auto e : kExact) {
    if (up == e) return true;
  }
  return false;
}

// Takes the piece after the fourth slash, and inherits "?" from path_piece when the path is
// shorter. Long names are cut to 64 bytes plus dots.
std::string workspace_from_path(std::string_view path) {
  std::string ws = path_piece(path, 4);
  if (ws.size() > 64) ws = std::string(text::cut_at_char_boundary(ws, 64)) + "...";
  return ws;
}

// Works on code points, so no character is split, and returns text within the limit unchanged.
// With max 300 and 1000 characters, the tail is 100, the head 300 - 100 - 40 = 160, and the marker
// reports 740 omitted.
std::string elide_middle(std::string_view textv, std::size_t max) {
  std::u32string cps = text::decode_utf8(textv);
  std::size_t count = cps.size();
  if (count <= max) return std::string(textv);
  std::size_t tail = max / 3;
  // Guards the unsigned subtraction: with max 30 the tail is 10, and 30 - 10 - 40 would wrap
  // around, so the head becomes 0.
  std::size_t head = max < tail + 40 ? 0 : max - tail - 40;
  std::size_t omitted = count - head - tail;
  return text::encode_utf8(cps.substr(0, head)) +
         fmt::format(" \u2026[{} characters not shown; see the full request]\u2026 ", omitted) +
         text::encode_utf8(cps.substr(count - tail));
}

namespace {

std::string describe_code_proxy(const http::RouteEntry& route, std::string_view path) {
  std::string_view p = path;
  // Drops the eight bytes of "/v1/code", so "/v1/code/x" is shown as "/x".
  if (p.size() > 7 && p.starts_with("/v1/code")) p.remove_prefix(8);
  return fmt::format("use Z8 Ozez on this machine (its terminals, agents and file edits): {} {}",
                     http::method_text(route.method), truncate_ellipsis(p, 120));
}

std::string describe_terminal(std::string_view query) {
  std::string desc = "open an interactive terminal";
  if (auto sh = query_param(query, "shell")) desc += " (" + *sh + ")";
  return desc;
}

std::string describe_fs_sync(std::string_view path, const boost::json::value* body) {
  const auto* o = as_object(body);
  const auto* en = o ? o->if_contains("enabled") : nullptr;
  // Only a JSON true reads as on; a missing body, a missing member or another type reads as off.
  bool on = en && en->is_bool() && en->as_bool();
  return fmt::format("turn automatic J8 FS syncing {} for workspace {}", on ? "on" : "off", workspace_from_path(path));
}

// The sentence and, where the request carries more than it shows, the full
// text of the describers this builder owns.
std::pair<std::string, std::optional<std::string>> describe_by(const http::RouteEntry& route, std::string_view path,
                                                               std::string_view query, const boost::json::value* body) {
  using D = http::Describer;
  std::string desc;
  std::optional<std::string> full;
  switch (route.description.by) {
    case D::run:
      desc = describe_run(body);
      if (as_object(body)) full = desc;
      break;
    case D::input:
      desc = describe_input(body);
      if (as_object(body)) full = desc;
      break;
    case D::clipboard_put: {
      const auto* o = as_object(body);
      if (!o) {
        desc = "replace the clipboard";
      } else if (const auto* img = o->if_contains("image_png_b64"); img && !img->is_null()) {
        desc = "replace the clipboard with an image";
      } else {
        std::string t = member_text(body, "text").value_or("");
        // The count covers the whole text while the preview stops at 80 bytes, so the reader can
        // tell that more follows; the full version carries the text itself.
        desc = fmt::format("replace the clipboard text ({} chars): {}", text::count_chars(t),
                           text::shell_quote(truncate_ellipsis(t, 80)));
        full = "replace the clipboard text with: " + t;
      }
      break;
    }
    case D::acp_session_prompt: {
      std::string key = text::shell_quote(path_piece(path, 4));
      auto t = member_text(body, "text");
      std::size_t images = 0;
      if (const auto* o = as_object(body)) {
        if (const auto* im = o->if_contains("images"); im && im->is_array()) images = im->as_array().size();
      }
      // Shows sizes in place of the prompt, such as "(12 chars, 2 images)"; the prompt's words go
      // into the full text when the body has them.
      desc = fmt::format("send a prompt ({} chars{}) to agent session {}", t ? text::count_chars(*t) : 0,
                         images ? fmt::format(", {} images", images) : std::string(), key);
      if (t) full = "send this prompt to agent session " + key + ":\n" + *t;
      break;
    }
    case D::terminal: desc = describe_terminal(query); break;
    case D::code_proxy: desc = describe_code_proxy(route, path); break;
    case D::fs_sync: desc = describe_fs_sync(path, body); break;
    default: break;
  }
  return {std::move(desc), std::move(full)};
}

// The row's text with {path} and {workspace} filled in, in one pass (what
// is filled in is never read for tokens again).
std::string fill_text(std::string_view text, const std::function<std::string()>& file_path, std::string_view path) {
  std::string out;
  while (!text.empty()) {
    auto open = text.find('{');
    // With no brace left, `open` is npos and this copies the whole rest before the loop ends.
    out += text.substr(0, open);
    if (open == std::string_view::npos) break;
    text.remove_prefix(open);
    if (text.starts_with("{path}")) {
      out += file_path();
      // The removed counts, 6 here and 11 below, are the lengths of the tokens and must change
      // with them.
      text.remove_prefix(6);
    } else if (text.starts_with("{workspace}")) {
      out += workspace_from_path(path);
      text.remove_prefix(11);
    } else {
      // A brace that starts no known token is copied as it is; removing it from the input also
      // guarantees that the loop advances.
      out += '{';
      text.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

bool is_upload_look(std::string_view query) { return query_param(query, "for") == std::optional<std::string>("upload"); }

// `resolved_path` wins over the path in the request, and `body` may be null. The branches below go
// from the plainest row to the most specific: a row without a description falls back to its name
// and query.
RequestDescription describe_request(const http::RouteEntry& route, std::string_view path, std::string_view query,
                                    const boost::json::value* body, std::optional<std::string> resolved_path) {
  std::string desc;
  std::optional<std::string> full;
  // The route's file path as the guard resolved it, else as the request
  // carries it.
  auto file_path = [&]() -> std::string {
    if (resolved_path) return *resolved_path;
    switch (route.file.from) {
      case http::PathFrom::query: return query_param(query, route.file.member).value_or("");
      case http::PathFrom::body: return member_text(body, route.file.member).value_or("");
      case http::PathFrom::none: break;
    }
    return "";
  };
  if (route.description.empty()) {
    desc = std::string(route.name) + " " + std::string(query);
  } else if (route.description.by == http::Describer::text) {
    std::string_view t = route.description.text;
    if (route.file.upload_look && is_upload_look(query)) t = "upload files into {path}";
    desc = fill_text(t, file_path, path);
  } else if (auto routed = approvals::describe_route_request(route, path, query, body)) {
    desc = std::move(routed->text);
    full = std::move(routed->detail);
  } else {
    std::tie(desc, full) = describe_by(route, path, query, body);
  }

  RequestDescription d;
  // Trimming removes leftovers such as the space after a route name with an empty query, or after
  // a command without arguments.
  std::string escaped = text::escape_untrusted(text::trim_white_space(desc));
  std::string f = full ? *full : escaped;
  if (f.size() > kFullBytes) f = std::string(text::cut_at_char_boundary(f, kFullBytes)) + "...";
  d.full = text::escape_untrusted(f);
  // Shortened after escaping, so the limit counts the characters that escaping adds.
  d.summary = elide_middle(escaped, kSummaryChars);
  return d;
}

}  // namespace j8::daemon::core
