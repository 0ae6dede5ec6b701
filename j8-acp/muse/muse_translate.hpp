// What Muse says, as chat events: its item, delta and usage notifications,
// its approval requests as questions for the person, and the earlier
// conversation of a resumed session. Pure and never failing: missing or
// mistyped members give no event or an event without them. The state
// belongs to one chat's driver, one call at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/records/agent_session.hpp"
#include "j8-acp/model/bounded_table.hpp"

namespace j8::acp::muse {

// Per-chat memories are bounded: the oldest entries go first.
inline constexpr std::size_t kItemKindsKept = 4096;
inline constexpr std::size_t kStreamedKept = 4096;

inline constexpr std::size_t kTitleCut = 80;
inline constexpr std::size_t kSubagentTitleCut = 100;
inline constexpr std::size_t kInputCut = 4000;
inline constexpr std::size_t kRawArgsCut = 2000;
inline constexpr std::size_t kSummaryCut = 4000;
inline constexpr std::size_t kTextOutputCut = 20000;
inline constexpr std::size_t kTerminalOutputCut = 30000;

struct ItemState {
  BoundedTable<std::string> item_kinds{kItemKindsKept};
  BoundedSet streamed_items{kStreamedKept};
  std::optional<double> cost_usd;
  std::uint64_t window_tokens = 0;
  std::uint64_t used_tokens = 0;
};

std::vector<records::AgentEvent> translate_item(ItemState& s, const boost::json::value& item, bool completed);
std::vector<records::AgentEvent> translate_delta(ItemState& s, const boost::json::value& params);
std::vector<records::AgentEvent> translate_usage(ItemState& s, std::string_view method, const boost::json::value& params);

// "execute", "edit", "fetch", "search", "read" or "other" for a tool name.
std::string tool_kind_of_name(std::string_view name);

// The events that replay an earlier conversation's items.
std::vector<records::AgentEvent> history_events(ItemState& s, const boost::json::value& items);

// Muse's arguments: "serve" first, never "--disable-sandbox"; read-only
// chats cannot run commands or write. The folder is trusted (its own Muse
// settings apply, so it may widen what runs unasked) only when the chat
// asked for the device's settings.
std::vector<std::string> muse_args(const std::vector<std::string>& configured, bool read_only, bool trust_folder);

// A fresh time-ordered UUID (version 7) in its 36-character form.
std::string new_command_id();

// Choice ids → their option kinds (beyond the options shown: only the first
// reject is shown); the key kAbortKey names the choice that aborts the
// approval, empty when there is none.
inline constexpr std::string_view kAbortKey = "__abort";
struct ApprovalQuestion {
  records::event::Permission question;
  std::map<std::string, std::string> option_kinds;
};
// Nothing when the approval cannot be read.
std::optional<ApprovalQuestion> approval_question(const boost::json::value& params);
boost::json::value decide_params(const std::string& session_id, const std::string& approval_id,
                                 const boost::json::value& requirement, const std::string& choice_id);

}  // namespace j8::acp::muse
