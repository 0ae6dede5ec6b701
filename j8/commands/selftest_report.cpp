/*
 * Turns the results of a self-test run into a text table, a JSON report and a shareable summary,
 * and supplies the rules the run itself leans on. Before a run, plan_checks picks the checks and
 * forecast_approvals uses that plan and the policy to predict which scopes will not simply be
 * allowed. During it, outcomes are built from failures and tone recordings, and make_check turns
 * an outcome into a SelftestCheck. Afterwards the printers and the JSON builder read the same
 * SelftestReport and share the counting and verdict code, so their totals agree. Apart from the
 * payload generator, which carries its state between calls, the functions keep nothing but
 * constant tables.
 */
#include "j8/commands/selftest_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <boost/json.hpp>
#include <map>
#include <set>

#include "base/error/error.hpp"
#include "base/json/writer.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/voice/analysis.hpp"

namespace j8::commands::selftest {

namespace bj = boost::json;

// The enumerator's numeric value is the index, so the table must keep the order in which
// CheckStatus declares its values. A new status needs a word here and in status_report_word, or
// the lookup reads past the end.
std::string_view status_json_word(CheckStatus s) {
  static constexpr std::array<std::string_view, 5> words{"pass", "warn", "fail", "blocked", "skip"};
  return words[static_cast<std::size_t>(s)];
}
std::string_view status_report_word(CheckStatus s) {
  static constexpr std::array<std::string_view, 5> words{"PASS", "WARN", "FAIL", "BLOCKED", "SKIP"};
  return words[static_cast<std::size_t>(s)];
}

// Takes the outcome by value and moves its parts out, so a caller that passes a temporary pays for
// no copies.
SelftestCheck make_check(std::string id, std::string name, CheckOutcome o, std::uint64_t ms) {
  return SelftestCheck{std::move(id), std::move(name), o.status, std::move(o.detail), ms, std::move(o.fix),
                       std::move(o.data)};
}

// Squeezes text onto one line: each run of Unicode white space becomes one space, and white space
// at either end vanishes. A detail of "a\n\n  b " comes out as "a b", which keeps table rows and
// summary lines whole.
std::string report_line(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  bool gap = false;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = text::decode_utf8_at(text, pos);
    // If the decoder did not advance, step one byte, or the loop would never end.
    if (pos == start) ++pos;
    if (text::is_white_space(cp)) {
      gap = true;
      continue;
    }
    // The space is written only once a visible character follows, which is what drops trailing
    // white space; the test for an empty out drops the leading kind.
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    // Copies the source bytes rather than re-encoding cp, so the text passes through unchanged
    // even where it is not valid UTF-8.
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string format_check_duration(std::uint64_t ms) {
  if (ms <= 999) return fmt::format("{} ms", ms);
  return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
}

// The widths are fixed because a line is printed before later results are known. 8 holds "BLOCKED"
// and 11 holds "screenshot", the longest id in check_order.
std::string progress_line(const SelftestCheck& c) {
  return fmt::format("{:<8} {:<11} {}", status_report_word(c.status), c.id, report_line(c.detail));
}

namespace {

struct Counts {
  std::uint32_t pass = 0, warn = 0, fail = 0, blocked = 0, skip = 0;
};
Counts count(const std::vector<SelftestCheck>& checks) {
  Counts n;
  for (const auto& c : checks) {
    switch (c.status) {
      case CheckStatus::pass: ++n.pass; break;
      case CheckStatus::warn: ++n.warn; break;
      case CheckStatus::fail: ++n.fail; break;
      case CheckStatus::blocked: ++n.blocked; break;
      case CheckStatus::skip: ++n.skip; break;
    }
  }
  return n;
}
std::string counts_text(const Counts& n) {
  return fmt::format("{} pass, {} warn, {} fail, {} blocked, {} skipped", n.pass, n.warn, n.fail, n.blocked, n.skip);
}
// The statuses a reader may need to act on. It decides both which fixes the table prints and which
// checks the summary lists.
bool shows_fix(CheckStatus s) { return s == CheckStatus::warn || s == CheckStatus::fail || s == CheckStatus::blocked; }

}  // namespace

// The worst status wins, in the order fail, blocked, warn. Two failures and one blocked check give
// "FAILED (2 failing)" with no word of the blocked one. Skipped checks do not affect the verdict,
// and an empty list is "OK".
std::string report_verdict(const std::vector<SelftestCheck>& checks) {
  Counts n = count(checks);
  if (n.fail) return fmt::format("FAILED ({} failing)", n.fail);
  if (n.blocked) return fmt::format("OK, {} check(s) blocked until a person allows them", n.blocked);
  if (n.warn) return fmt::format("OK, with {} warning(s)", n.warn);
  return "OK";
}

std::string print_selftest_report(const SelftestReport& r) {
  std::string out = fmt::format("J8 selftest: {} -> {} ({}, j8 {}), profile {}\n\n", r.local.name, r.peer.name,
                                r.peer.os, r.peer.version, r.profile);
  // The CHECK column grows to the longest id in this report, so w has to be known before the
  // header is written.
  std::size_t w = 4;
  for (const auto& c : r.checks) w = std::max(w, c.id.size());
  out += fmt::format("  {:<8} {:<{}}  {:>8}  DETAIL\n", "RESULT", "CHECK", w, "TIME");
  for (const auto& c : r.checks) {
    out += fmt::format("  {:<8} {:<{}}  {:>8}  {}\n", status_report_word(c.status), c.id, w,
                       format_check_duration(c.duration_ms), report_line(c.detail));
    if (!c.fix || !shows_fix(c.status)) continue;
    std::string_view fix = *c.fix;
    bool first = true;
    // A fix may span several lines. An empty one prints nothing, and a final newline adds no blank
    // line because the remainder is then empty.
    while (!fix.empty()) {
      auto nl = fix.find('\n');
      std::string_view line = fix.substr(0, nl);
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      // 23 + w is where the DETAIL column starts: 2 indent, 8 result, 1 space, w for the id, 2
      // spaces, 8 time, 2 spaces. Later lines get five spaces, the width of "fix: ", so the text
      // lines up.
      out += std::string(23 + w, ' ') + (first ? "fix: " : "     ") + std::string(line) + "\n";
      first = false;
      fix = nl == std::string_view::npos ? std::string_view{} : fix.substr(nl + 1);
    }
  }
  out += fmt::format("\n{} in {} -> {}\n", counts_text(count(r.checks)), format_check_duration(r.duration_ms),
                     report_verdict(r.checks));
  return out;
}

namespace {

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
// Characters that end the user name after a home prefix. Both slashes are here, so the rest of the
// path stays readable.
bool home_stop(char c) {
  return std::string_view(" \"')/,:;\\\n").find(c) != std::string_view::npos;
}
// Expects a run of digits and dots only, as redact passes it. True for exactly four parts of 0 to
// 255, so a version such as "1.2.3" is refused for having three.
bool ipv4_parts(std::string_view run) {
  int parts = 0;
  while (true) {
    auto dot = run.find('.');
    std::string_view p = run.substr(0, dot);
    // The length tests must come before std::stoi, which throws on an empty string and on a number
    // too large for int.
    if (p.empty() || p.size() > 3 || std::stoi(std::string(p)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    run.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

// Makes one pass from left to right, trying a home prefix, then an IPv4 address, then an email at
// each position, and copying one character when none fits. "/home/sam/x" becomes "/home/~/x".
std::string redact(std::string_view t) {
  static constexpr std::array<std::string_view, 4> homes{"/Users/", "/home/", "C:\\Users\\", "c:\\users\\"};
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    std::string_view rest = t.substr(i);
    auto home = std::find_if(homes.begin(), homes.end(), [&](std::string_view h) { return rest.starts_with(h); });
    if (home != homes.end()) {
      out += *home;
      i += home->size();
      std::size_t start = i;
      while (i < t.size() && !home_stop(t[i])) ++i;
      if (i > start) out += '~';
      continue;
    }
    char c = t[i];
    // A number counts only at its own start, not after a letter, digit or dot. A refused run such
    // as "1.2.3.4.5" is therefore copied whole instead of being tried again from its second part.
    if (digit(c) && (i == 0 || !(t[i - 1] == '.' || ascii_alnum(t[i - 1])))) {
      std::size_t end = i;
      while (end < t.size() && (digit(t[end]) || t[end] == '.')) ++end;
      // Dots at the end are punctuation, as in an address that closes a sentence. They are left
      // out of the test, and since i moves only to last they are copied afterwards.
      std::size_t last = end;
      while (last > i && t[last - 1] == '.') --last;
      if (ipv4_parts(t.substr(i, last - i))) {
        out += "<ip>";
        i = last;
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '@' && i > 0) {
      // The part before '@' has already been written, so it is found by walking back through out
      // and then cut off with resize.
      std::size_t local = out.size();
      while (local > 0) {
        char l = out[local - 1];
        if (!(ascii_alnum(l) || l == '+' || l == '-' || l == '.' || l == '_')) break;
        --local;
      }
      std::size_t end = i + 1;
      while (end < t.size() && (ascii_alnum(t[end]) || t[end] == '-' || t[end] == '.')) ++end;
      std::string_view domain = t.substr(i + 1, end - i - 1);
      // Needs something before the '@' and a dot in the domain, so "user@host" and a lone '@' stay
      // as they are.
      if (local < out.size() && domain.find('.') != std::string_view::npos) {
        out.resize(local);
        out += "<email>";
        // The scan took a sentence's closing dot into the domain, so it is put back.
        if (domain.back() == '.') out += '.';
        i = end;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

namespace {

// '-' and '_' belong to a name, so hiding "mac" leaves "mac-mini" alone.
bool name_char(char c) { return ascii_alnum(c) || c == '-' || c == '_'; }

// Every whole-word occurrence of `name` (ASCII case ignored) becomes `mark`.
std::string hide_name(std::string_view text, std::string_view name, std::string_view mark) {
  // An empty name would match between two non-name characters without moving i, and the loop would
  // never end.
  if (name.empty()) return std::string(text);
  std::string out;
  std::size_t i = 0;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  while (i < text.size()) {
    // The length test comes first because it keeps the neighbour check and the comparison below
    // inside text.
    bool match = i + name.size() <= text.size() && (i == 0 || !name_char(text[i - 1])) &&
                 (i + name.size() == text.size() || !name_char(text[i + name.size()]));
    for (std::size_t k = 0; match && k < name.size(); ++k) match = lower(text[i + k]) == lower(name[k]);
    if (match) {
      out += mark;
      i += name.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

// Builds one heading line plus a line for each check that warned, failed or was blocked, and then
// hides names, addresses and home paths over the whole text. Details are therefore covered as well
// as the heading.
std::string redact_home_paths(const SelftestReport& r) {
  std::string s = fmt::format("J8 selftest {} -> {} ({}, j8 {}) [{}]: {} in {} -> {}", r.local.name, r.peer.name,
                              r.peer.os, r.peer.version, r.profile, counts_text(count(r.checks)),
                              format_check_duration(r.duration_ms), report_verdict(r.checks));
  for (const auto& c : r.checks) {
    if (!shows_fix(c.status)) continue;
    s += fmt::format("\n  {} {}: {}", status_report_word(c.status), c.id, report_line(c.detail));
  }
  // Host names are as telling as addresses: both machines' names go too.
  for (const auto& [name, mark] : {std::pair{r.peer.name, "<peer>"}, std::pair{r.local.name, "<this machine>"}}) {
    // The peer goes first, so if both machines have the same name each occurrence reads "<peer>".
    s = hide_name(s, name, mark);
  }
  return redact(s);
}

// Only fail counts. Blocked and warned checks still leave "ok" true and the exit code 0 in the
// JSON, in line with report_verdict.
bool any_failed(const SelftestReport& r) {
  return std::any_of(r.checks.begin(), r.checks.end(), [](const auto& c) { return c.status == CheckStatus::fail; });
}

// Only "summary" goes through redaction; host names, details, fixes and data are written as they
// stand. A fix appears whenever one is set, whatever the status, unlike in the table.
bj::value selftest_report_json(const SelftestReport& r) {
  Counts n = count(r.checks);
  auto facts = [](const HostFacts& h) { return bj::object{{"name", h.name}, {"os", h.os}, {"version", h.version}}; };
  bj::array checks;
  for (const auto& c : r.checks) {
    bj::object o{{"id", c.id}, {"name", c.name}, {"status", status_json_word(c.status)}, {"detail", c.detail},
                 {"duration_ms", c.duration_ms}};
    if (c.fix) o["fix"] = *c.fix;
    if (!c.data.is_null()) o["data"] = c.data;
    checks.push_back(std::move(o));
  }
  bool failed = any_failed(r);
  return bj::object{{"schema", 1},
                    {"ok", !failed},
                    {"exit_code", failed ? 1 : 0},
                    {"profile", r.profile},
                    {"started_at", r.started_at},
                    {"duration_ms", r.duration_ms},
                    {"local", facts(r.local)},
                    {"peer", facts(r.peer)},
                    {"counts",
                     bj::object{{"pass", n.pass}, {"warn", n.warn}, {"fail", n.fail}, {"blocked", n.blocked},
                                {"skip", n.skip}}},
                    {"checks", std::move(checks)},
                    {"summary", redact_home_paths(r)}};
}

// The one list of check names. It sets the running order and the list shown in the error for an
// unknown check.
const std::vector<std::string>& check_order() {
  static const std::vector<std::string> order{"info", "doctor", "files", "screenshot", "clip",
                                              "voice", "stream", "kill", "run"};
  return order;
}

// Returns the quick checks plus those named in include, or everything when full is set. The result
// follows check_order, not the order asked for: "viewer,clipboard" gives info, doctor, files,
// screenshot, clip, stream, run. Unknown names throw even when full is set.
std::vector<std::string> plan_checks(const std::vector<std::string>& include, bool full) {
  // Each value must be an entry of check_order; otherwise the name would be accepted here and then
  // silently left out of the plan.
  static const std::map<std::string, std::string, std::less<>> aliases{
      {"info", "info"},           {"doctor", "doctor"},         {"files", "files"},
      {"file", "files"},          {"cp", "files"},              {"screenshot", "screenshot"},
      {"screenshots", "screenshot"}, {"screen", "screenshot"},  {"clip", "clip"},
      {"clipboard", "clip"},      {"clipsync", "clip"},         {"clip-sync", "clip"},
      {"voice", "voice"},         {"stream", "stream"},         {"viewer", "stream"},
      {"stream-viewer", "stream"}, {"kill", "kill"},            {"killswitch", "kill"},
      {"kill-switch", "kill"},    {"run", "run"}};
  std::set<std::string> named;
  for (const auto& value : include) {
    std::string_view v = value;
    while (true) {
      auto comma = v.find(',');
      std::string_view piece = v.substr(0, comma);
      std::string key(text::trim_white_space(piece));
      std::transform(key.begin(), key.end(), key.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
      // Empty pieces are skipped, so "clip,,run," and an empty value are accepted.
      if (!key.empty()) {
        auto it = aliases.find(key);
        if (it == aliases.end()) {
          std::string list;
          for (const auto& k : check_order()) list += (list.empty() ? "" : ", ") + k;
          throw j8::Error(fmt::format("unknown check {}; the checks are: {}", text::debug_quoted(piece), list));
        }
        named.insert(it->second);
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  static const std::set<std::string> quick{"info", "doctor", "files", "screenshot", "run"};
  std::vector<std::string> plan;
  for (const auto& k : check_order()) {
    if (quick.contains(k) || full || named.contains(k)) plan.push_back(k);
  }
  return plan;
}

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}
// Ranks modes so two can be compared. Any word not listed ranks with "ask", above "allow" and
// below "local-only".
int strictness(std::string_view mode) {
  if (mode == "allow") return 0;
  if (mode == "local-only") return 2;
  if (mode == "deny") return 3;
  return 1;
}

}  // namespace

// Looks for the scope under the caller's own entry, then under "default", and falls back to "ask"
// when neither holds a string. Caller names ignore ASCII case, while scope names must match
// exactly.
std::string policy_mode(const bj::value& policy, std::string_view caller, std::string_view scope) {
  std::string who = ascii_lower(text::trim_white_space(caller));
  if (const auto* obj = policy.if_object()) {
    if (const auto* callers = obj->if_contains("callers"); callers && callers->is_object()) {
      for (const auto& [name, entry] : callers->get_object()) {
        if (ascii_lower(name) != who) continue;
        if (const auto* e = entry.if_object()) {
          if (const auto* m = e->if_contains(scope); m && m->is_string()) return std::string(m->get_string());
        }
        // Leaves only the loop: a caller whose entry lacks this scope still gets the default for
        // it.
        break;
      }
    }
    if (const auto* def = obj->if_contains("default"); def && def->is_object()) {
      if (const auto* m = def->get_object().if_contains(scope); m && m->is_string()) {
        return std::string(m->get_string());
      }
    }
  }
  return "ask";
}

// Adds up the expected requests per scope and drops scopes whose mode is "allow"; "deny" and
// "local-only" stay in the list. With "ask" throughout and a Linux peer, a plan of clip, voice and
// run gives control 3 + 1 = 4 and run 1 + 1 = 2.
std::vector<ScopeNeed> forecast_approvals(const bj::value& policy, std::string_view caller,
                                          const std::vector<std::string>& plan, std::string_view peer_os) {
  std::vector<ScopeNeed> out;
  for (const auto& check : plan) {
    std::vector<std::pair<std::string, std::uint32_t>> needs;
    if (check == "files") needs = {{"files_write", 1}};
    if (check == "clip") needs = {{"control", 3}};
    if (check == "run") needs = {{"run", 1}};
    if (check == "voice") {
      needs = {{"control", 1}};
      if (peer_os == "linux") needs.emplace_back("run", 1);
    }
    for (const auto& [scope, n] : needs) {
      std::string mode = policy_mode(policy, caller, scope);
      // Writing files is also bound by the wider "files" scope, and the stricter of the two
      // counts: "files" at "deny" beats "files_write" at "ask".
      if (scope == "files_write") {
        std::string files = policy_mode(policy, caller, "files");
        if (strictness(files) > strictness(mode)) mode = files;
      }
      if (mode == "allow") continue;
      auto it = std::find_if(out.begin(), out.end(), [&](const ScopeNeed& s) { return s.scope == scope; });
      if (it == out.end()) {
        out.push_back(ScopeNeed{scope, mode, {check}, n});
      } else {
        // The mode need not be merged, since one scope resolves to the same mode throughout a
        // call.
        it->checks.push_back(check);
        it->count += n;
      }
    }
  }
  return out;
}

// Sorts a failure by whether a person can clear it. Locks, refusals, missing approvals and missing
// permissions become blocked with a fix to follow, an unsupported feature becomes skip, and the
// rest, including exceptions that are not an ApiFailure, become fail.
CheckOutcome selftest_approval_hint(const std::exception& e, std::string_view device, std::string_view label) {
  const auto* f = dynamic_cast<const client::ApiFailure*>(&e);
  if (!f) return CheckOutcome{CheckStatus::fail, fmt::format("{}: {}", label, error_chain(e)), std::nullopt, {}};
  const std::string& code = f->code();
  auto blocked = [](std::string detail, std::string fix) {
    return CheckOutcome{CheckStatus::blocked, std::move(detail), std::move(fix), {}};
  };
  if (code == "locked") {
    return blocked(fmt::format("{}: the kill switch is engaged on {}", label, device),
                   fmt::format("On {}: `j8 kill --off`", device));
  }
  if (code == "forbidden") {
    return blocked(fmt::format("{}: {}'s access policy refuses this ({})", label, device, f->message()),
                   fmt::format("On {}: `j8 policy` shows the rules; `j8 policy set <scope> ask` lets a person decide.",
                               device));
  }
  if (code == "approval_denied") {
    return blocked(fmt::format("{}: a person on {} denied the request", label, device),
                   fmt::format("Run the self-test again and approve the request on {} (`j8 approvals approve <id>`).",
                               device));
  }
  if (code == "approval_timeout") {
    return blocked(
        fmt::format("{}: nobody on {} approved in time", label, device),
        fmt::format("Run the self-test again and approve on {} with `j8 approvals approve <id>` (it prints the id).",
                    device));
  }
  if (code == "permission_required") {
    std::string pane = "System Settings > Privacy & Security";
    // The failure may name the exact settings pane; the general one stands in when that is missing
    // or not a string.
    if (f->extra() && f->extra()->is_object()) {
      if (const auto* p = f->extra()->get_object().if_contains("pane"); p && p->is_string()) {
        pane = std::string(p->get_string());
      }
    }
    return blocked(
        fmt::format("{}: {} has not granted J8 the operating-system permission ({})", label, device, f->message()),
        fmt::format("On {0}: switch J8 on in {1}. `j8 permissions request --device {0}` makes macOS list it.", device,
                    pane));
  }
  // The status matters as much as the code: "not_found" with 404 is a real failure and falls
  // through to the last return.
  if ((code == "not_found" || code == "unsupported") && f->status() == 501) {
    return CheckOutcome{CheckStatus::skip, fmt::format("{}: not supported on {} ({})", label, device, f->message()),
                        std::nullopt, {}};
  }
  return CheckOutcome{CheckStatus::fail, fmt::format("{}: {} (HTTP {})", label, f->message(), f->status()),
                      std::nullopt, {}};
}

// Folds the seed into state_ byte by byte, so the same seed always yields the same payload.
SelftestPayload::SelftestPayload(std::string_view seed) {
  for (unsigned char b : seed) state_ = std::rotl(state_, 5) ^ b;
  // Zero is a fixed point of the shifts in fill, which would then write nothing but zero bytes.
  if (!seed.empty() && state_ == 0) state_ = 1;
}

// An xorshift64* generator that spends one 8-byte word per step and continues where the last call
// stopped. A short tail discards the rest of its word, so to match one large fill, each chunk but
// the last must be a multiple of 8 bytes long.
void SelftestPayload::fill(std::span<char> out) {
  for (std::size_t at = 0; at < out.size(); at += 8) {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    std::uint64_t v = state_ * 0x2545f4914f6cdd1dULL;
    // Fixes the byte order as little-endian, so machines of either kind produce identical bytes.
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(out.data() + at, &v, std::min<std::size_t>(8, out.size() - at));
  }
}

bool valid_run_tag(std::string_view tag) {
  return tag.size() == 8 &&
         std::all_of(tag.begin(), tag.end(), [](char c) { return digit(c) || (c >= 'a' && c <= 'f'); });
}
bool valid_marker(std::string_view marker) {
  return !marker.empty() &&
         std::all_of(marker.begin(), marker.end(), [](char c) { return ascii_alnum(c) || c == '-'; });
}

// Builds the command that deletes one run's files from the home directory and then prints the
// marker. The marker shows that the command reached its end, not that the deletion worked.
ProgramCall selftest_cleanup_command(std::string_view os, std::string_view tag, std::string_view marker) {
  // Tag and marker are pasted into shell text, so both are checked first. The tag also limits the
  // wildcard: an empty one would match the files of other runs.
  if (!valid_run_tag(tag)) {
    throw j8::Error(fmt::format("the run tag {} is not 8 lowercase hexadecimal digits", text::debug_quoted(tag)));
  }
  if (!valid_marker(marker)) {
    throw j8::Error(
        fmt::format("the marker {} holds more than letters, digits and '-'", text::debug_quoted(marker)));
  }
  if (os == "windows") {
    // Windows gets up to 8 attempts 750 ms apart, stopping once nothing matches. The doubled
    // braces are how fmt writes a single one.
    return {"powershell",
            {"-NoProfile", "-NonInteractive", "-Command",
             fmt::format("$p = Join-Path $env:USERPROFILE '.j8-selftest-{}*'; for ($i = 0; $i -lt 8; $i++) {{ "
                         "Remove-Item -Recurse -Force -ErrorAction SilentlyContinue -Path $p; if (-not (Test-Path "
                         "$p)) {{ break }}; Start-Sleep -Milliseconds 750 }}; Write-Output '{}'",
                         tag, marker)}};
  }
  return {"sh", {"-c", fmt::format("rm -rf \"$HOME\"/.j8-selftest-{}*; echo {}", tag, marker)}};
}

// Reads raw as little-endian 16-bit samples at 48000 per second, ignoring an odd last byte.
// Half-second windows overlap by half, so one second gives three, starting at 0, 12000 and 24000.
// Returns nothing when there is less than one full window.
std::optional<ToneMeasurement> analyze_tone_recording(std::span<const std::uint8_t> raw) {
  constexpr std::size_t kWindow = 24000, kStep = 12000, kMost = 7;
  std::vector<std::int16_t> x(raw.size() / 2);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)));
  }
  if (x.size() < kWindow) return std::nullopt;
  std::vector<std::pair<std::size_t, double>> windows;
  double loudest = 0;
  for (std::size_t at = 0; at + kWindow <= x.size(); at += kStep) {
    double sum = 0;
    for (std::size_t i = at; i < at + kWindow; ++i) sum += static_cast<double>(x[i]) * x[i];
    double rms = std::sqrt(sum / kWindow);
    loudest = std::max(loudest, rms);
    windows.emplace_back(at, rms);
  }
  std::vector<std::size_t> loud;
  for (const auto& [at, rms] : windows) {
    // Keeps windows at least half as loud as the loudest, which leaves out silence before and
    // after the tone. The loudest always passes, so loud is never empty and the median below has a
    // value to take.
    if (rms >= loudest / 2) loud.push_back(at);
  }
  if (loud.size() > kMost) {
    std::vector<std::size_t> picked;
    // Spreads the seven picks evenly, with first and last included: 13 loud windows give indexes
    // 0, 2, 4 and so on to 12. The 6 is kMost - 1 and must change with it.
    for (std::size_t i = 0; i < kMost; ++i) picked.push_back(loud[i * (loud.size() - 1) / 6]);
    loud = std::move(picked);
  }
  std::vector<double> hz;
  for (auto at : loud) {
    std::vector<std::int16_t> w(x.begin() + static_cast<std::ptrdiff_t>(at),
                                x.begin() + static_cast<std::ptrdiff_t>(at + kWindow));
    hz.push_back(voice::dominant_frequency(w, 48000.0));
  }
  auto tenth = [](double v) { return std::round(v * 10) / 10; };
  std::vector<double> sorted = hz;
  std::sort(sorted.begin(), sorted.end());
  std::size_t n = sorted.size();
  // The median keeps one stray window from shifting the result, while spread_hz still shows it.
  double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  ToneMeasurement m;
  m.hz = tenth(median);
  m.rms = std::round(loudest);
  // Covers the whole recording, quiet parts included, not just the windows measured.
  m.seconds = static_cast<double>(x.size()) / 48000.0;
  m.spread_hz = tenth(sorted.back() - sorted.front());
  m.windows = static_cast<unsigned>(n);
  return m;
}

// Prints only the digits needed, so 439.9 stays "439.9" without padding zeros.
std::string shortest_number(double v) { return fmt::format("{}", v); }

// The order of the tests sets the priority: a session left open fails even when the tone was good.
// Without a measurement the result is only a warning, with note giving the reason.
CheckOutcome voice_loop_outcome(std::string_view peer, std::uint64_t packets, const std::optional<ToneMeasurement>& tone,
                                std::string_view note, bool session_closed, bj::value data) {
  // Moves data into the outcome, so it may run only once per call; each branch returns straight
  // away.
  auto with = [&](CheckStatus s, std::string detail) {
    return CheckOutcome{s, std::move(detail), std::nullopt, std::move(data)};
  };
  if (!session_closed) {
    return with(CheckStatus::fail, fmt::format("the voice session was still open on {} 16 s after stopping", peer));
  }
  // Accepts 435 to 445 Hz, both ends included, at a level of 200 or more. A tone of 446 Hz, or one
  // at level 199, falls to the failure below.
  if (tone && std::abs(tone->hz - 440) <= 5 && tone->rms >= 200) {
    return with(CheckStatus::pass,
                fmt::format("a 440 Hz tone reached {}'s virtual mic: measured {} Hz at level {}; {}+ packets; session "
                            "closed",
                            peer, shortest_number(tone->hz), shortest_number(tone->rms), packets));
  }
  if (tone) {
    return with(CheckStatus::fail, fmt::format("the tone on {}'s virtual mic is wrong: measured {} Hz at level {} "
                                               "(expected 440 Hz, level above 200)",
                                               peer, shortest_number(tone->hz), shortest_number(tone->rms)));
  }
  return with(CheckStatus::warn,
              fmt::format("audio flows ({}+ packets reached {}, session closed) but the tone was not measured: {}",
                          packets, peer, note));
}

}  // namespace j8::commands::selftest
