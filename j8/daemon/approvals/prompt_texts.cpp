/*
 * Words the join confirmation from the facts of the join and cuts the caller-supplied texts so
 * that they can't flood the prompt. `describe_join_confirmation` picks one of four sentences, and
 * the two cutting helpers bound the label, name, code and key placed in it.
 */
#include "j8/daemon/approvals/prompt_texts.hpp"

#include <fmt/core.h>

#include "base/text/escape.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::daemon::approvals {

// `max` counts bytes and leaves out the dots, so a cut result can be up to `max` + 3 bytes long.
std::string cut_text(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text::cut_at_char_boundary(text, max)) + "...";
}

// Trimming comes first so that leading white space doesn't use up the limit. Double quotes are
// replaced because the label is shown between double quotes.
std::string apostrophe_label(std::string_view text, std::size_t max) {
  return text::apostrophe_form(cut_text(text::trim_white_space(text), max));
}

std::string describe_join_confirmation(MachineKind kind, const JoinPromptFacts& f) {
  const std::string key = cut_text(f.key, 64);
  const std::string code = cut_text(f.code, 16);
  const std::string_view x = self_name(kind);
  if (!f.as_computer) {
    return fmt::format("trust \"{}\" to approve requests for {} (code {}, key {})", apostrophe_label(f.label, 64), x,
                       code, key);
  }
  const std::string also = fmt::format("; it will also be able to approve requests on {}", x);
  // Empty unless a computer is replaced, so it can be placed in each sentence without leaving a
  // gap.
  const std::string replaced =
      f.replaces ? fmt::format("; this replaces the computer previously known as {}",
                               cut_text(text::trim_white_space(f.name), 64))
                 : std::string();
  // Tested before `may_control`, so when both are set the sentence promises that the user will be
  // asked first.
  if (f.ask_first) {
    return fmt::format(
        "connect to {} with J8: you will be asked before it runs agents or commands, changes files, or controls the "
        "screen{}{} (code {}, key {})",
        x, also, replaced, code, key);
  }
  if (f.may_control) {
    return fmt::format(
        "control {} with J8: run AI agents and commands, change files, and see and control the screen{}{} (code {}, "
        "key {})",
        x, also, replaced, code, key);
  }
  return fmt::format("control {} with J8: run AI agents and commands, change files, and see the screen{}{} (code {}, key {})",
                     x, also, replaced, code, key);
}

}  // namespace j8::daemon::approvals
