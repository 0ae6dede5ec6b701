// The sentence of a join confirmation, and the cutting of texts shown in
// prompts. Pure functions. (Presence prompts are worded in security/presence.)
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

std::string describe_join_confirmation(MachineKind kind, const JoinPromptFacts& facts);

// Unicode white space trimmed, cut to `max` bytes on a character boundary
// with "..." appended, and double quotes turned into apostrophes.
std::string cut_text(std::string_view text, std::size_t max);
std::string apostrophe_label(std::string_view text, std::size_t max);

}  // namespace j8::daemon::approvals
