/*
 * Pins the exact sentences a person reads before confirming a join or a policy change. Facts and
 * policies are built by hand, changed step by step and compared with the full text, so state set
 * earlier in a test carries over into its later checks.
 */
#include <gtest/gtest.h>

#include "j8/daemon/approvals/policy_change.hpp"
#include "j8/daemon/approvals/prompt_texts.hpp"

namespace j8::daemon::approvals {
namespace {

using http::Scope;
using security::Mode;

TEST(PromptTexts, JoinConfirmation) {
  JoinPromptFacts f;
  // A code of 20 characters is shown as its first 16 and dots, while the 64 character key stays
  // whole. The label is trimmed, and its double quotes become single ones so that they cannot end
  // the quoted name early.
  f.code = std::string(20, '7');
  f.key = std::string(64, 'k');
  f.label = " my \"phone\" ";
  EXPECT_EQ(describe_join_confirmation(MachineKind::pc, f),
            "trust \"my 'phone'\" to approve requests for this PC (code " + std::string(16, '7') + "..., key " +
                std::string(64, 'k') + ")");
  f.as_computer = true;
  f.ask_first = true;
  f.may_control = true;
  f.code = "1234";
  f.key = "K";
  EXPECT_EQ(describe_join_confirmation(MachineKind::other, f),
            "connect to this computer with J8: you will be asked before it runs agents or commands, changes files, or "
            "controls the screen; it will also be able to approve requests on this computer (code 1234, key K)");
  // Without ask_first the sentence states outright control instead of promising a question each
  // time; as_computer and may_control still hold from above.
  f.ask_first = false;
  f.replaces = true;
  f.name = " desk ";
  EXPECT_EQ(describe_join_confirmation(MachineKind::mac, f),
            "control this Mac with J8: run AI agents and commands, change files, and see and control the screen; it "
            "will also be able to approve requests on this Mac; this replaces the computer previously known as desk "
            "(code 1234, key K)");
}

// Old and new policies both start from these defaults, so a sentence can only come from the fields
// a test sets.
security::Policy policy() { return security::Policy::defaults(); }

TEST(PolicyChange, Phrases) {
  struct Case {
    PhraseSubject subject;
    Scope scope;
    Mode mode;
    std::string text;
  };
  // The same mode reads differently by scope: ask on admin is worded as a stop, ask on run as
  // requiring approval.
  const std::vector<Case> cases = {
      {EveryDevice{}, Scope::admin, Mode::ask, "allow only this PC itself to change J8's security settings"},
      {NamedDevice{"laptop"}, Scope::admin, Mode::ask, "stop laptop from changing J8's security settings on this PC"},
      {NamedDevice{"laptop"}, Scope::files, Mode::local_only, "stop laptop from reading files on this PC"},
      {EveryDevice{}, Scope::run, Mode::ask, "require approval before any device can run commands on this PC"},
      {RequesterItself{}, Scope::control, Mode::allow, "allow itself to control the mouse and keyboard on this PC without asking"},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_mode_phrase(MachineKind::pc, c.scope, c.subject, c.mode), c.text);
}

TEST(PolicyChange, Sentences) {
  auto p = policy();
  EXPECT_EQ(describe_policy_change(MachineKind::pc, std::nullopt, p, p),
            "save J8's access settings on this PC without changing anything");
  auto n = p;
  n.approval_timeout_s = 60;
  auto o = p;
  o.approval_timeout_s = 120;
  // The old policy comes before the new one; swapped, the sentence would say 120 instead of 60.
  EXPECT_EQ(describe_policy_change(MachineKind::pc, std::nullopt, o, n),
            "make approval requests wait 60 seconds for an answer instead of 120");
  // Default change with a device keeping its own setting; one device's entry
  // changed by that device itself; another's entry removed.
  o = p;
  o.callers["laptop"][Scope::run] = Mode::allow;
  o.callers["old"][Scope::files_write] = Mode::allow;
  // Starting again from the defaults leaves out the entry for old, which is how a removal looks:
  // that device falls back to the default, here asking before it changes files.
  n = p;
  n.default_[Scope::run] = Mode::deny;
  n.callers["laptop"][Scope::run] = Mode::ask;
  // The requester " Laptop. " is matched to the entry laptop despite its spaces, capital and final
  // dot, so its own change is worded with "it".
  EXPECT_EQ(describe_policy_change(MachineKind::other, std::string(" Laptop. "), o, n),
            "stop every device from running commands on this computer (devices with their own setting keep it), "
            "require approval before it can run commands on this computer and require approval before old can "
            "change files on this computer (the default)");
  // With no requester, no device may be called "it". The spaces in the search matter, since "keep
  // it)" is still part of the sentence.
  EXPECT_EQ(describe_policy_change(MachineKind::other, std::nullopt, o, n).find(" it "), std::string::npos);
}

}  // namespace
}  // namespace j8::daemon::approvals
