// Claude Code's stream-JSON lines turned into the chat's events, plus the
// two things the driver acts on itself: a question before a tool is used,
// and the end of a turn. Never fails: a line it does not know yields
// nothing. The state remembers recent messages and tool calls only, so a
// long chat does not grow it without bound.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/records/agent_session.hpp"

namespace j8::acp::claude {

inline constexpr std::size_t kToolResultMax = 20000;
inline constexpr std::size_t kEditFailureMax = 4000;
inline constexpr std::size_t kTerminalOutputMax = 30000;
inline constexpr std::size_t kToolInputMax = 4000;
inline constexpr std::size_t kStreamedIdsKept = 256;
inline constexpr std::size_t kToolNamesKept = 4096;

// Keys in the order first added; beyond `cap` the oldest go.
template <class V>
class RecentMap {
 public:
  explicit RecentMap(std::size_t cap) : cap_(cap) {}
  void put(const std::string& key, V value) {
    auto [it, added] = map_.insert_or_assign(key, std::move(value));
    if (!added) return;
    order_.push_back(key);
    while (order_.size() > cap_) {
      map_.erase(order_.front());
      order_.pop_front();
    }
  }
  const V* find(const std::string& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::size_t cap_;
  std::map<std::string, V> map_;
  std::deque<std::string> order_;
};

struct ClaudeStreamState {
  std::string message_id = "m";
  RecentMap<bool> streamed_ids{kStreamedIdsKept};
  RecentMap<std::string> tool_names{kToolNamesKept};
  double cost_usd = 0;
  std::uint64_t context_window = 0;
};

struct ClaudePermissionAsk {
  std::string request_id;
  std::string tool_name;
  std::vector<boost::json::value> suggestions;
  std::optional<std::string> tool_use_id;
  boost::json::value input;
};

struct ClaudeTurnResult {
  std::optional<std::string> text;
  bool failed = false;
};

using ClaudeItem = std::variant<records::AgentEvent, ClaudePermissionAsk, ClaudeTurnResult>;

std::vector<ClaudeItem> translate_claude_line(ClaudeStreamState& state, const boost::json::value& line);

// The "text" of a text block.
std::optional<std::string> claude_block_text(const boost::json::value& block);
std::vector<records::PlanEntry> plan_entries_from_claude(const boost::json::array& todos);
std::vector<records::AgentEvent> text_chunk_events(std::string_view message_id, std::uint64_t index,
                                                   std::string chunk);
std::vector<records::AgentEvent> thought_chunk_events(std::string_view message_id, std::uint64_t index,
                                                      std::string chunk);
// The window of a rate-limit report that names none.
std::string default_limit_window();

}  // namespace j8::acp::claude
