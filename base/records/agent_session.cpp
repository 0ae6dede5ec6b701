/*
 * Reads and writes the lines of a chat journal and turns tags and mode names into values. A line
 * is tried as a summary first and as a stamped event second, and only an error of the data, not of
 * the syntax, moves on to the next form. The tag helpers give the position of a variant from its
 * name or number, with error texts to match.
 */
#include "base/records/agent_session.hpp"

#include <fmt/format.h>

namespace j8::records {

namespace tagged_detail {

std::string expecting(std::string_view name) { return fmt::format("internally tagged enum {}", name); }

std::string index_expectation(std::size_t count) { return fmt::format("variant index 0 <= i < {}", count); }

// Takes a tag as a name or as a position. With four tags, "diff" in second place and the number 1
// both give 1, and the number 4 fails with "variant index 0 <= i < 4". There is no return after a
// failure, so fail_tree must not come back.
std::size_t tag_index(const boost::json::value& tag, std::span<const std::string_view> tags) {
  if (tag.is_string()) {
    std::string_view s(tag.get_string().data(), tag.get_string().size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == s) return i;
    }
    j8::json::detail::fail_tree(j8::json::unknown_variant_text(s, tags));
  }
  // The JSON parser stores a small positive number as signed, so both integer kinds are taken; a
  // negative one falls through to the type error.
  if (tag.is_uint64() || (tag.is_int64() && tag.get_int64() >= 0)) {
    std::uint64_t n = tag.is_uint64() ? tag.get_uint64() : static_cast<std::uint64_t>(tag.get_int64());
    if (n < tags.size()) return static_cast<std::size_t>(n);
    j8::json::detail::fail_tree(
        j8::json::invalid_value_text(j8::json::Found::unsigned_int(n), index_expectation(tags.size())));
  }
  j8::json::detail::invalid_type_tree(tag, "variant identifier");
}

}  // namespace tagged_detail

AgentEvent status_event(std::string state) { return AgentEvent{event::Status{std::move(state), std::nullopt}}; }

std::string_view session_mode_name(SessionMode mode) {
  switch (mode) {
    case SessionMode::plan: return "plan";
    case SessionMode::accept_edits: return "acceptEdits";
    case SessionMode::ask: break;
  }
  return "ask";
}

SessionMode session_mode_from_name(std::string_view name) {
  if (name == "plan") return SessionMode::plan;
  if (name == "acceptEdits") return SessionMode::accept_edits;
  return SessionMode::ask;
}

namespace {

// A summary line needs a member "summary"; a line without that word (and
// without an escape that could spell it) cannot be one.
bool may_hold_summary(std::string_view line) {
  return line.find("summary") != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

}  // namespace

FileLine read_file_line(std::string_view line) {
  // The check only saves a parse that must fail. An event whose text happens to contain the word
  // passes it, fails as a summary and is then read as an event.
  if (may_hold_summary(line)) {
    try {
      return json::from_json<SummaryLine>(line);
    } catch (const json::ReadError& e) {
      // Broken JSON would fail in the second form too, so its own error is passed on instead of
      // the vague one at the end.
      if (e.is_syntax()) throw;
    }
  }
  try {
    return json::from_json<Stamped>(line);
  } catch (const json::ReadError& e) {
    if (e.is_syntax()) throw;
  }
  throw json::ReadError(json::ReadErrorKind::data, "data did not match any variant of untagged enum FileLine");
}

std::string write_stamped(const Stamped& s) { return json::to_json(s); }

std::string write_summary_line(const SessionSummary& summary) {
  // Writes the wrapping object by hand, which spares copying the summary into a SummaryLine; the
  // key must stay the one that SummaryLine reads.
  std::string out;
  out.reserve(512);
  json::Writer w(out, false);
  w.begin_object();
  w.key("summary");
  json::write(w, summary);
  w.end_object();
  return out;
}

}  // namespace j8::records
