// The sentences of presence prompts and join confirmations, and what the
// person is told when nobody could confirm. Pure functions; only
// presence_action_text escapes for display.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/machine_kind.hpp"

namespace j8::daemon::approvals {

// The machine's kind and names are the platform's; the texts here take them.
using platform::key_store_name;
using platform::kThisMachine;
using platform::MachineKind;
using platform::self_name;

struct JoinPromptFacts {
  std::string name;
  std::string label;
  std::string code;
  std::string key;
  bool as_computer = false;
  bool ask_first = false;
  bool may_control = false;
  bool replaces = false;
};

enum class PresenceMethod : unsigned char { hello, credential_dialog };
enum class ForegroundOutcome : unsigned char { took_foreground, refused, no_window };

std::string presence_action_text(const std::optional<std::string>& requester, std::string_view action);
// A text ending in "..." (at least 3 bytes) stays; others get `closing`.
std::string end_sentence(std::string_view text, char closing);
// "J8 wants to ...", ending in one full stop or in "...".
std::string presence_prompt_text(const std::optional<std::string>& requester, std::string_view action);
std::string describe_join_confirmation(MachineKind kind, const JoinPromptFacts& facts);
std::string presence_unavailable_text(std::string_view machine, std::string_view reason);
std::string presence_asking_log_text(PresenceMethod method, ForegroundOutcome outcome);

// Unicode white space trimmed, cut to `max` bytes on a character boundary
// with "..." appended, and double quotes turned into apostrophes.
std::string cut_text(std::string_view text, std::size_t max);
std::string apostrophe_label(std::string_view text, std::size_t max);

}  // namespace j8::daemon::approvals
