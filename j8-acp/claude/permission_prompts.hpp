// Claude Code's questions before it uses a tool ("can_use_tool" control
// requests): the answer the chat's mode gives at once, the question put to
// the person, and the control response for the person's choice. "Allow for
// this chat" grants only the rules the question lists: the agent's other
// suggestions (switching the mode, adding folders) are never passed on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/records/agent_session.hpp"
#include "j8-acp/fsrules/fs_rules.hpp"

namespace j8::acp::claude {

inline constexpr std::size_t kDetailMax = 4000;
inline constexpr std::size_t kChatRulesMax = 16;
inline constexpr std::size_t kRuleContentMax = 1000;
inline constexpr std::string_view kRejectedText = "The person rejected this in J8.";
inline constexpr std::string_view kCancelledText = "The request was cancelled in J8.";
inline constexpr std::size_t kOpenQuestionsMax = 64;
inline constexpr std::string_view kTooManyQuestionsText =
    "J8: too many questions of this chat are waiting for the person; this one was refused.";
inline constexpr std::string_view kPlanModeText =
    "J8: this chat is in plan mode (read only), so changes and commands are refused. Describe the plan instead.";

// A copy in which every object names the destination "session" (in place
// of an earlier one, else added last); other values unchanged.
std::vector<boost::json::value> scope_suggestions_to_session(const std::vector<boost::json::value>& suggestions);

// The rules "Allow for this chat" grants: the suggestions that add allow
// rules, each rebuilt with only its rules (a tool name and an optional rule
// text); at most 16 rules, a rule text over 1,000 bytes left out.
std::vector<boost::json::value> chat_rule_suggestions(const std::vector<boost::json::value>& suggestions);
// "Bash(npm test:*)", or the tool name alone.
std::vector<std::string> chat_rule_texts(const std::vector<boost::json::value>& rule_suggestions);

// The answer the mode gives without asking, or nothing.
std::optional<boost::json::object> claude_auto_decision(records::SessionMode mode, const FsRules& rules,
                                                        std::string_view tool, const boost::json::value& input,
                                                        std::string_view request_id,
                                                        const std::vector<boost::json::value>& suggestions);

records::event::Permission claude_permission_request(std::string_view tool, const boost::json::value& input,
                                                     const std::optional<std::string>& tool_use_id,
                                                     const std::vector<boost::json::value>& suggestions,
                                                     std::string_view request_id);

// The refusal of a question beyond the 64 that may wait at once.
boost::json::object claude_busy_refusal(std::string_view request_id);

// `chosen`: the option's id, or nothing when the question was cancelled or
// expired.
boost::json::object claude_permission_reply(std::string_view request_id, const boost::json::value& input,
                                            const std::vector<boost::json::value>& suggestions,
                                            const std::optional<std::string>& chosen);

}  // namespace j8::acp::claude
