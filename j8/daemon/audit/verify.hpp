// Checking the audit chain over "<path>.1" and <path> as one chain, and
// reading the newest records for the audit API. Both read the files
// directly, without the log's lock; writers may append meanwhile.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/audit/record.hpp"

namespace j8::daemon::audit {

inline constexpr std::size_t kMaxChainProblems = 20;

struct ChainReport {
  std::string head;  // last chained h, or 64 zeros
  std::vector<std::string> problems;  // "<file> line <n>: <message>", at most 20
  std::uint64_t records = 0;
};

// Throws j8::Error "reading <path>" when a file exists but cannot be read.
ChainReport verify_chain(const std::filesystem::path& path);

// Runs verify_chain on the blocking pool and logs the outcome.
boost::asio::awaitable<void> check_audit_chain_at_start(std::filesystem::path path);

// The newest records of the last 8 MiB of `path`, newest first, stopping at
// the first whose ts sorts before `since` and once `limit` are held (a limit
// of 0 still yields one). The file is read from its end, no further than
// those records lie. Throws j8::Error "opening <path>" or the read error.
std::vector<AuditRecord> read_recent_records(const std::filesystem::path& path, std::size_t limit,
                                             const std::optional<std::string>& since);

}  // namespace j8::daemon::audit
