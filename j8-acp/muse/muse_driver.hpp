// The driver of a chat with Muse: starts "muse serve" in the chat's process
// group, opens, continues or copies a Muse session, runs one turn per
// prompt, settles approvals by the chat's mode or asks the person, cancels
// the questions Muse cannot put to the person, and reports everything to
// the journal.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "j8-acp/chat/running_session.hpp"

namespace j8::acp::muse {

inline constexpr auto kInitializeLimit = std::chrono::seconds(20);
// Approvals that wait for an answer at once; more are refused unasked.
inline constexpr std::size_t kPendingApprovalsMax = 64;

boost::asio::awaitable<void> run_muse_chat(std::shared_ptr<RunningSession> session, AgentLaunch launch,
                                           StartOutcome start, std::shared_ptr<PermissionAsker> asker);

// The ChatDriver of "muse" chats.
ChatDriver muse_driver(std::shared_ptr<PermissionAsker> asker);

}  // namespace j8::acp::muse
