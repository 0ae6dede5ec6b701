// GET /v1/import/threads/{id}/transcript: one page of a Claude Code or Codex
// conversation file as agent events. Only a file whose canonical path lies
// in a conversation folder of one of this machine's login homes is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "remote/shared/j8-agentkit/src/env.hpp"

namespace j8::daemon::imports {

// The canonical form of `path` within "projects" (claude) or "sessions" /
// "archived_sessions" (codex) of a home, each made canonical too; false when
// the path cannot be made canonical.
bool is_agent_conversation_file(const std::vector<agentkit::LoginHome>& homes, const std::filesystem::path& path,
                                std::filesystem::path* canonical = nullptr);

struct TranscriptPage {
  boost::json::array entries;
  std::optional<std::uint64_t> next_cursor;
};

// Reads from `cursor` (the end when beyond it) until `limit` entries or the
// end. Throws agentkit::SafeReadError.
TranscriptPage read_transcript_page(const agentkit::AgentEnv& env, const std::filesystem::path& file, bool codex,
                                    std::uint64_t cursor, std::uint64_t limit);

// "invalid cursor" unless empty or an optional "+" and decimal digits.
std::optional<std::uint64_t> parse_transcript_cursor(const std::optional<std::string>& text);

}  // namespace j8::daemon::imports
