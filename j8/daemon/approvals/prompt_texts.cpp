#include "j8/daemon/approvals/prompt_texts.hpp"

#include <fmt/core.h>

#include "base/text/escape.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::daemon::approvals {

std::string cut_text(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text::cut_at_char_boundary(text, max)) + "...";
}

std::string apostrophe_label(std::string_view text, std::size_t max) {
  return text::apostrophe_form(cut_text(text::trim_white_space(text), max));
}

std::string presence_action_text(const std::optional<std::string>& requester, std::string_view action) {
  std::string a = text::escape_untrusted(cut_text(text::trim_white_space(action), 600));
  if (!a.ends_with("...")) {
    while (!a.empty() && (a.back() == '.' || a.back() == ' ')) a.pop_back();
  }
  if (!requester) return a;
  std::string r = text::escape_untrusted(cut_text(text::trim_white_space(*requester), 128));
  return fmt::format("let {} {}", r, a);
}

std::string end_sentence(std::string_view text, char closing) {
  if (text.size() >= 3 && text.ends_with("...")) return std::string(text);
  std::string out(text);
  out += closing;
  return out;
}

std::string presence_prompt_text(const std::optional<std::string>& requester, std::string_view action) {
  return end_sentence(fmt::format("J8 wants to {}", presence_action_text(requester, action)), '.');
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
  const std::string replaced =
      f.replaces ? fmt::format("; this replaces the computer previously known as {}",
                               cut_text(text::trim_white_space(f.name), 64))
                 : std::string();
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

std::string presence_unavailable_text(std::string_view machine, std::string_view reason) {
  if (reason.starts_with("nobody is signed in on this machine's screen") ||
      reason.starts_with("no process of this account runs in the graphical session")) {
    return fmt::format("nobody could confirm at {}: nobody is signed in on {}'s screen", machine, machine);
  }
  if (reason.starts_with("no polkit agent answered in the graphical session")) {
    return fmt::format("nobody could confirm at {}: the desktop's password dialog could not be shown", machine);
  }
  if (reason.starts_with("polkit (pkcheck) is not installed") || reason.starts_with("loginctl is not installed")) {
    return fmt::format("nobody could confirm at {}: polkit isn't installed", machine);
  }
  return fmt::format("nobody could confirm at {}", machine);
}

std::string presence_asking_log_text(PresenceMethod method, ForegroundOutcome outcome) {
  std::string_view m = method == PresenceMethod::hello ? "Windows Hello" : "the Windows credential dialog";
  std::string_view o;
  switch (outcome) {
    case ForegroundOutcome::took_foreground: o = "its owner window took the foreground"; break;
    case ForegroundOutcome::refused:
      o = "Windows refused the foreground, so the J8 taskbar button is flashing for the person to click";
      break;
    case ForegroundOutcome::no_window: o = "no owner window could be made"; break;
  }
  return fmt::format("presence: asking with {}; {}", m, o);
}

}  // namespace j8::daemon::approvals
