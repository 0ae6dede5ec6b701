// The driver of a chat with Codex over its app server: starts
// "codex app-server" in the chat's process group, opens a new, resumed or
// forked thread, runs one turn per prompt, settles approval requests by the
// chat's mode or asks the person, and reports everything to the journal.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "j8-acp/chat/running_session.hpp"

namespace j8::acp::codex {

inline constexpr auto kInitializeLimit = std::chrono::seconds(20);
// Approval questions open at once; more are declined unasked.
inline constexpr std::uint32_t kOpenQuestionsMax = 64;

boost::asio::awaitable<void> run_codex_chat(std::shared_ptr<RunningSession> session, AgentLaunch launch,
                                            StartOutcome start, std::shared_ptr<PermissionAsker> asker);

// The ChatDriver of "codex" chats.
ChatDriver codex_driver(std::shared_ptr<PermissionAsker> asker);

}  // namespace j8::acp::codex
