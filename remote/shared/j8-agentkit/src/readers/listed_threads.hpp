// Conversations that agents list through their own servers, as imported
// threads: an entry of Codex's thread/list, of an ACP agent's session/list
// and of Muse's session/list. None for an entry that cannot be imported.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "remote/shared/j8-agentkit/src/readers/listings.hpp"
#include "remote/shared/j8-agentkit/src/records/imported_thread.hpp"

namespace j8::agentkit {

std::optional<ImportedThread> codex_listed_thread(const std::string& device, bool keep_previews,
                                                  const std::string& instance_key, const boost::json::value& entry);
std::optional<ImportedThread> acp_listed_session(const std::string& device, const std::string& agent,
                                                 const std::string& instance_key, const AcpInitializeInfo& info,
                                                 const boost::json::value& entry);
std::optional<ImportedThread> muse_session_thread(const std::string& device, bool keep_previews,
                                                  const std::string& instance_key, const boost::json::value& entry);

// The origin a conversation's originator and source name (a Codex thread's).
ThreadOrigin origin_from_originator(const std::optional<std::string>& originator,
                                    const std::optional<std::string>& source);

}  // namespace j8::agentkit
