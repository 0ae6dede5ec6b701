// The token usage Claude Code and Codex log in their session files, read
// from where the last read stopped: each answer becomes a record with two
// identity keys, so that a copy written into another transcript (or a
// sidechain) is counted once by the history. Files are opened through the
// agent kit's safe reader; nothing is kept between calls but the cursor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "j8/daemon/usage/forms.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"
#include "remote/shared/j8-agentkit/src/records/codex.hpp"

namespace j8::daemon::usage {

// One row of the store's `rec`.
struct UsageRecord {
  std::optional<double> cost;
  std::string model;
  std::string session;
  std::optional<std::string> cwd;
  std::int64_t ts = 0;
  std::uint64_t input = 0, cached = 0, cwrite = 0, output = 0, reasoning = 0;
  std::int64_t key = 0, rkey = 0;
  bool side = false;
  std::uint8_t speed = 0;
};

struct UsageReadResult {
  // 0: nothing to store; 1: continued from the cursor; 2: read from the
  // start (the records replace all earlier ones).
  int status = 0;
  std::vector<UsageRecord> records;
  UsageCursor cursor;
  std::uint64_t malformed = 0;
};

// Both throw agentkit::SafeReadError; kind `changed` when the file was
// replaced or shortened while it was read.
UsageReadResult scan_claude_usage_file(const agentkit::AgentEnv& env, const std::filesystem::path& path,
                                       const std::optional<UsageCursor>& previous);
UsageReadResult scan_codex_usage_file(const agentkit::AgentEnv& env, const std::filesystem::path& path,
                                      const std::optional<UsageCursor>& previous);

// The session id of a transcript whose lines name none.
std::string claude_usage_session_id(const std::filesystem::path& path);
// Appends the line's records; true when it looked like usage but did not read.
bool read_claude_usage_line(std::string_view line, const std::string& file_session, std::uint64_t path_hash,
                            std::uint64_t line_end, std::vector<UsageRecord>& out);
bool read_codex_usage_line(std::string_view line, agentkit::CodexState& state, std::vector<UsageRecord>& out);

std::uint64_t usage_path_hash(const std::filesystem::path& path);

}  // namespace j8::daemon::usage
