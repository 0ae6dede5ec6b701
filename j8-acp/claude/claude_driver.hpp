// The driver of a chat with Claude Code: runs its program in stream-JSON
// mode in the chat's process group, writes the person's prompts and its
// own control requests to the program, turns the program's lines into the
// chat's events, settles the program's questions (by the chat's mode, or by
// asking the person while the output keeps being read) and reports how the
// chat ended. Everything it reports goes to the chat's journal.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "j8-acp/chat/running_session.hpp"

namespace j8::acp::claude {

inline constexpr std::string_view kSignInHint =
    " Sign in on this machine with `claude auth login` (in a terminal, as the account this session runs under), then "
    "try again. J8 never handles the login.";

// The message of a failed turn: its text (or "Claude reported an error."),
// with the sign-in hint when the text speaks of a login or a key.
std::string turn_error_message(const std::optional<std::string>& result_text);

// Runs one chat to its end (the ChatDriver of "claude" chats).
boost::asio::awaitable<void> run_claude_session(std::shared_ptr<RunningSession> session, AgentLaunch launch,
                                                StartOutcome start, std::shared_ptr<PermissionAsker> asker);

ChatDriver claude_driver(std::shared_ptr<PermissionAsker> asker);

}  // namespace j8::acp::claude
