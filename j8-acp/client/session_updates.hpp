// An ACP agent's "session/update" notifications as chat events, with the
// session state they change: the agent's settings, the id of the message
// being streamed, each tool call's kind and the terminals shown by tool
// calls. Thread-safe: the permission, file and terminal handlers read it
// while updates arrive.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/records/agent_session.hpp"
#include "j8-acp/acp/translate.hpp"

namespace j8::acp {

class UpdateTranslator {
 public:
  explicit UpdateTranslator(TerminalLookup terminals = {}) : terminals_(std::move(terminals)) {}

  // Zero or one event for the update.
  std::vector<records::AgentEvent> translate(const boost::json::value& update);
  // A prompt turn starts: the next chunk begins a new message.
  void next_turn();
  // The agent's echoes of the person's messages are kept only while it
  // replays an earlier session.
  void record_user_chunks(bool on);

  std::vector<records::ConfigOption> config_options() const;
  void set_config_options(std::vector<records::ConfigOption> options);
  std::optional<std::string> tool_kind(const std::string& tool_call_id) const;
  // The terminals' contents through the same owner table as the updates.
  std::vector<records::ToolContent> tool_contents(const boost::json::value& content, const std::string& owner);
  // One tool event per bound terminal that still exists, with its output.
  std::vector<records::AgentEvent> refresh_terminal_tools() const;

 private:
  std::string next_chunk_message_id(const boost::json::value& update, std::uint8_t kind);

  TerminalLookup terminals_;
  mutable std::mutex m_;
  std::string current_message_id_;
  std::vector<records::ConfigOption> config_;
  std::map<std::string, std::string> tool_kinds_;
  std::map<std::string, std::string> terminal_owners_;
  std::uint64_t message_counter_ = 0;
  bool record_user_chunks_ = false;
  std::uint8_t last_chunk_kind_ = 0;  // 1 text, 2 thought, 3 user, 4 plan or tool
};

}  // namespace j8::acp
