// The conversation lists agents keep behind their own servers, through the
// app-server client: Codex's "thread/list" (current, then archived) and
// "thread/loaded/list", an ACP agent's "session/list" when its initialize
// answer offers it, and Muse's "session/list". Entries come back raw; the
// callers turn them into imported conversations. Also the reading of
// Codex's "account/usage/read" answer.
//
// A listing session is opened, used for its calls and closed by one thread;
// destroying it ends the agent's process group.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "remote/shared/j8-agentkit/src/readers/jsonrpc.hpp"

namespace j8::agentkit {

inline constexpr int kCodexListPages = 200;  // per pass (current, archived)
inline constexpr int kAcpListPages = 100;
inline constexpr int kMuseListPages = 100;

struct ConversationListing {
  std::vector<boost::json::value> entries;  // as sent; archived Codex threads marked "_j8Archived"
  bool truncated = false;
};

// What an ACP agent's initialize answer offers.
struct AcpInitializeInfo {
  std::optional<std::int64_t> protocol_version;
  std::vector<std::string> auth_methods;
  std::optional<std::string> agent_name, agent_version;
  bool load_session = false, list = false, resume = false, fork = false;
  bool operator==(const AcpInitializeInfo&) const = default;
};
AcpInitializeInfo acp_initialize_info(const boost::json::value& result);

struct CodexListingSession {
  std::unique_ptr<AppServerClient> client;
};
struct AcpListingSession {
  std::unique_ptr<AppServerClient> client;
  AcpInitializeInfo capabilities;
};
struct MuseServer {
  std::unique_ptr<AppServerClient> client;
  std::optional<std::string> muse_home;
};

// Each throws AppServerError; a failed handshake leaves no agent running.
CodexListingSession open_codex_listing(const std::filesystem::path& codex,
                                       const std::optional<std::filesystem::path>& codex_home,
                                       const std::optional<std::string>& path);
ConversationListing list_codex_threads(CodexListingSession& s);
std::vector<std::string> list_loaded_codex_threads(CodexListingSession& s);
void close_codex_listing(CodexListingSession& s);

AcpListingSession open_acp_listing(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const EnvPairs& env, const std::optional<std::string>& path);
ConversationListing list_acp_sessions(AcpListingSession& s, const std::optional<std::string>& cwd);

MuseServer open_muse_server(const std::filesystem::path& muse, const std::optional<std::string>& path);
ConversationListing list_muse_sessions(MuseServer& s);
void close_muse_server(MuseServer& s);

struct CodexUsageSummary {
  std::optional<std::int64_t> lifetime_tokens;
  std::vector<std::pair<std::string, std::int64_t>> daily;  // (start date, tokens)
  bool operator==(const CodexUsageSummary&) const = default;
};
// Never fails: unexpected shapes give absent values.
CodexUsageSummary read_codex_usage_summary(const boost::json::value& result);

// clientInfo as this system names itself to agents' servers.
boost::json::value app_server_client_info();

}  // namespace j8::agentkit
