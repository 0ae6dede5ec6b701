/*
 * Pure text work for the set-up: it turns the current text of a settings file into the next one,
 * and an HTTP answer into a DaemonProbe. Both settings edits go through edit_member, which parses,
 * changes at most one member and prints the whole object again in sorted order. No file or socket
 * is touched here, so callers do the reading, writing and fetching.
 */
#include <algorithm>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/shell/setup.hpp"
#include "base/error/error.hpp"
#include "base/json/writer.hpp"

namespace j8::app::shell {

namespace json = boost::json;

namespace {

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Rebuilds objects with their keys in byte order at every depth. Arrays keep their element order,
// since there the order carries meaning.
json::value sorted(const json::value& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string, json::value>> members;
    for (const auto& m : v.as_object()) members.emplace_back(std::string(m.key()), sorted(m.value()));
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::object out;
    for (auto& [k, val] : members) out.emplace(k, std::move(val));
    return out;
  }
  if (v.is_array()) {
    json::array out;
    for (const json::value& e : v.as_array()) out.push_back(sorted(e));
    return out;
  }
  return v;
}

// An absent or blank file counts as an empty object, so the result then holds just this member.
// Other members survive the edit: {"z":1} with connect_only becomes connect_only, then z. Text
// that is not a JSON object throws rather than being replaced.
std::string edit_member(const std::optional<std::string>& current, std::string_view member,
                        const std::function<bool(const json::value*)>& already, json::value wanted) {
  json::object obj;
  if (current && !blank(*current)) {
    json::value parsed;
    std::error_code ec;
    parsed = json::parse(*current, ec);
    if (ec || !parsed.is_object())
      throw j8::Error("the existing " + std::string(member) + " settings file is not readable; J8 Remote left it alone");
    obj = std::move(parsed.as_object());
  }
  if (!already(obj.if_contains(member))) obj[member] = std::move(wanted);
  return j8::json::write_pretty(sorted(obj)) + "\n";
}

}  // namespace

std::string set_connect_only(const std::optional<std::string>& current) {
  return edit_member(current, "connect_only", [](const json::value* v) { return v && v->is_bool() && v->as_bool(); },
                     true);
}

std::string set_direct_mode(const std::optional<std::string>& current) {
  return edit_member(current, "mode",
                     [](const json::value* v) {
                       // "both" already includes direct mode, so it is kept; another value, or a
                       // member that is not a string, becomes "direct".
                       return v && v->is_string() && (v->as_string() == "both" || v->as_string() == "direct");
                     },
                     "direct");
}

DaemonProbe read_daemon_info(unsigned status, std::string_view body, bool report_other) {
  DaemonProbe fallback;
  // Each rejected answer takes this one result; report_other decides whether a stranger on the
  // port is reported or treated as silence.
  fallback.kind = report_other ? DaemonProbe::Kind::other : DaemonProbe::Kind::no_answer;
  if (status < 200 || status > 299) return fallback;
  std::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return fallback;
  const json::object& o = v.as_object();
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    const json::value* m = o.if_contains(name);
    // An empty string, or one over 200 bytes, counts as missing. For version or hostname that
    // rejects the whole answer; for os it just leaves the field empty.
    if (m == nullptr || !m->is_string() || m->as_string().empty() || m->as_string().size() > 200) return std::nullopt;
    return std::string(m->as_string());
  };
  auto version = text("version");
  auto hostname = text("hostname");
  if (!version || !hostname) return fallback;
  DaemonProbe p;
  p.kind = DaemonProbe::Kind::ours;
  p.info.version = *version;
  p.info.hostname = *hostname;
  p.info.os = text("os").value_or("");
  const json::value* ks = o.if_contains("kill_switch");
  p.info.kill_switch = ks && ks->is_bool() && ks->as_bool();
  return p;
}

}  // namespace j8::app::shell
