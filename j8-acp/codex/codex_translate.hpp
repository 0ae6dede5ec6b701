// What Codex's app server says, as chat events: its notifications become
// events, its approval requests permission questions, its stored items the
// paths they change. Pure and never failing: a missing or mistyped member
// takes its default, an unknown method or item type gives nothing. The
// state belongs to one chat's driver, one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/records/agent_session.hpp"
#include "j8-acp/model/bounded_table.hpp"

namespace j8::acp::codex {

// Per-chat memories are bounded: the oldest entries go first.
inline constexpr std::size_t kItemsKept = 256;
inline constexpr std::size_t kStreamedKept = 4096;
inline constexpr std::size_t kOutputsKept = 64;
inline constexpr auto kOutputEvery = std::chrono::milliseconds(250);

inline constexpr std::size_t kQueryCut = 60;
inline constexpr std::size_t kTitleCut = 80;
inline constexpr std::size_t kMcpErrorCut = 2000;
inline constexpr std::size_t kArgumentsCut = 3000;
inline constexpr std::size_t kCommandCut = 4000;
inline constexpr std::size_t kMcpResultCut = 6000;
inline constexpr std::size_t kOutputCut = 30000;

using Clock = std::chrono::steady_clock;

// A running command's output gathered so far: the first bytes up to the
// cut (the rest only counted, so a chatty command costs no memory).
struct OutputSoFar {
  std::string text;
  std::uint64_t dropped = 0;
  Clock::time_point last_emit{};
};

struct TranslationState {
  std::string thread_id;  // the driver's
  std::string turn_id;
  std::string last_error;
  // Of each item only its file changes are read later, so only they are
  // kept.
  BoundedTable<boost::json::value> item_changes{kItemsKept};
  BoundedSet streamed{kStreamedKept};
  BoundedTable<OutputSoFar> outputs{kOutputsKept};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

std::vector<records::AgentEvent> translate_notification(TranslationState& s, std::string_view method,
                                                        const boost::json::value& params);
// One item of "item/started" (completed false) or "item/completed".
std::vector<records::AgentEvent> translate_item(TranslationState& s, const boost::json::value& item, bool completed);
// An approval request as a question (its `approvalId` left out); nothing
// for any other request.
std::optional<records::event::Permission> translate_request(TranslationState& s, std::string_view method,
                                                            const boost::json::value& params,
                                                            std::string_view id_text);
std::vector<std::string> item_changed_paths(const TranslationState& s, const std::string& item_id);

// The message inside a JSON-encoded error text, else the text.
std::string unwrap_error_message(std::string_view text);
// {"decision": …} for the option the person chose.
boost::json::value decision_for(const std::optional<std::string>& option_id);
// The model and effort settings from a "model/list" answer; none when it
// offers nothing.
std::optional<records::AgentEvent> model_config_event(const boost::json::value& result,
                                                      const std::optional<std::string>& model,
                                                      const std::optional<std::string>& effort);
// The events that replay a resumed thread's turns.
std::vector<records::AgentEvent> history_events(TranslationState& s, const boost::json::value& turns);
// A request id's JSON text without its surrounding quotes.
std::string id_text_of(const boost::json::value& id);

}  // namespace j8::acp::codex
