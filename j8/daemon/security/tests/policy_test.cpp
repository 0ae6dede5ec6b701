/*
 * Tests the policy as a plain value, without the store or its file. A caller's name is brought to
 * a normal form, its mode is looked up from its overrides down to the built-in values, and the
 * mode together with whether the request is local gives the decision. Edits either report what
 * they did or return a refusal text, and an update yields a new policy and leaves the old one
 * alone. The last tests fix the JSON text and its agreement with the shared device record.
 */
#include "j8/daemon/security/policy.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "base/log/testing.hpp"

namespace j8::daemon::security {
namespace {

// A well-formed device key, the prefix and 64 hex digits. Migration and updates keep such a key,
// but not a name after the same prefix.
const std::string kKey = "connect:" + std::string(64, 'a');

// Turns the three kinds of decision into one string, so that a table row can hold the expected
// result.
std::string decision_text(const ScopeDecision& d) {
  if (std::holds_alternative<ScopeAllowed>(d)) return "allowed";
  if (std::holds_alternative<ScopeNeedsApproval>(d)) return "approval";
  return std::get<ScopeRefused>(d).text;
}

TEST(Policy, CallerNameNormalForm) {
  // Spaces are trimmed once, before the trailing dots go. "laptop. " therefore becomes "laptop",
  // while "laptop ." keeps the space that stood before its dot. The no-break and ideographic
  // spaces are trimmed too, only ASCII letters are lowered, and a name made of dots ends up empty.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Laptop.. ", "laptop"}, {"laptop. ", "laptop"}, {"laptop .", "laptop "}, {"\u00a0BOX\u3000", "box"},
      {"Ébène", "Ébène"},        {"...", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_caller_name(c.in), c.out) << c.in;
}

TEST(Policy, DecideFallsBackFromCallerToDefaultToBuiltIn) {
  Policy p;
  p.default_ = {{Scope::files, Mode::deny}};
  p.callers["laptop"] = {{Scope::run, Mode::allow}};
  // Run comes from the caller's override, which is found although the name is spelt differently.
  // Files comes from the policy's default, while admin and view are set in neither and take the
  // built-in modes.
  EXPECT_EQ(p.decide("Laptop.", Scope::run), Mode::allow);
  EXPECT_EQ(p.decide("laptop", Scope::files), Mode::deny);
  EXPECT_EQ(p.decide("laptop", Scope::admin), Mode::local_only);
  EXPECT_EQ(p.decide("other", Scope::view), Mode::allow);
}

TEST(Policy, ScopeRefusalTable) {
  // A local request under ask passes for files and observe but still needs approval for view.
  // Admin is the exception under deny: it is refused from elsewhere yet allowed on this machine,
  // so the owner cannot lock themselves out.
  struct Case {
    Scope scope;
    Mode mode;
    bool local;
    std::string want;
  } cases[] = {
      {Scope::view, Mode::allow, false, "allowed"},
      {Scope::view, Mode::ask, true, "approval"},
      {Scope::files, Mode::ask, true, "allowed"},
      {Scope::observe, Mode::ask, true, "allowed"},
      {Scope::files_write, Mode::ask, false, "approval"},
      {Scope::files, Mode::deny, true, "scope `files` is denied by policy for caller `Box.`"},
      {Scope::run, Mode::local_only, true, "allowed"},
      {Scope::run, Mode::local_only, false, "scope `run` is local-only for caller `Box.`"},
      {Scope::admin, Mode::deny, true, "allowed"},
      {Scope::admin, Mode::deny, false,
       "scope `admin` is restricted to this machine (admin is local-only) for caller `Box.`"},
      {Scope::admin, Mode::allow, false, "allowed"},
  };
  for (const auto& c : cases) {
    Policy p = Policy::defaults();
    // Box. has no overrides, so the default alone decides. The refusal quotes the caller's name as
    // it was given, with its capital and its dot.
    p.default_[c.scope] = c.mode;
    EXPECT_EQ(decision_text(p.scope_refusal("Box.", c.scope, c.local)), c.want)
        << http::scope_name(c.scope) << " " << mode_name(c.mode);
  }
}

TEST(Policy, SuspendedOverridesTakeTheStricterOfCallerAndDefault) {
  Policy p = Policy::defaults();
  p.callers["box"] = {{Scope::run, Mode::allow}, {Scope::files, Mode::deny}};
  // The override says allow and the default ask, so ask wins. For files the override's deny is
  // stricter than ask and stays, which means a suspended override can still tighten but never
  // loosen.
  EXPECT_EQ(decision_text(p.scope_refusal_suspended("box", Scope::run, false)), "approval");
  EXPECT_EQ(decision_text(p.scope_refusal_suspended("box", Scope::files, false)),
            "scope `files` is denied by policy for caller `box` (this device name belongs to a different node than "
            "the one its overrides were made for)");
}

TEST(Policy, ValidateLimitsInOrder) {
  Policy p = Policy::defaults();
  // Exactly 200 overrides are still valid; the next one is not.
  for (int i = 0; i < 200; ++i) p.callers["c" + std::to_string(i)] = {};
  EXPECT_EQ(p.validate(), std::nullopt);
  p.callers["c200"] = {};
  EXPECT_EQ(p.validate(), "too many caller overrides (max 200)");
  // The policy now breaks two rules, and the admin mode is reported ahead of the number of
  // callers.
  p.default_[Scope::admin] = Mode::ask;
  EXPECT_EQ(p.validate(), "`ask` is not valid for the admin scope (default); use allow, deny or local-only");

  Policy q = Policy::defaults();
  q.callers["box"] = {{Scope::admin, Mode::ask}};
  EXPECT_EQ(q.validate(), "`ask` is not valid for the admin scope (box); use allow, deny or local-only");
  q.callers.clear();
  // The length is passed because the literal would otherwise end at its zero byte. The message
  // shows that byte as an escape.
  q.callers[std::string("a\0b", 3)] = {};
  EXPECT_EQ(q.validate(), "invalid caller name \"a\\0b\"");
  q.callers.clear();
  q.callers[std::string(129, 'x')] = {};
  EXPECT_TRUE(q.validate()->starts_with("invalid caller name \"xxx"));
  q.callers.clear();
  q.approval_timeout_s = 901;
  EXPECT_EQ(q.validate(), "approval_timeout_s must be 1..=900");
}

TEST(Policy, NormalizeClampsAndMergesNames) {
  Policy p;
  // Here values out of range are pulled to the nearest limit, where validation would refuse them:
  // a version of 0 becomes 1 and 7 becomes 2, a time-out of 0 becomes 1 and 5000 becomes 900.
  p.version = 0;
  p.approval_timeout_s = 0;
  p.callers["Box"] = {{Scope::run, Mode::allow}};
  p.callers["box."] = {{Scope::run, Mode::deny}};
  // This name is empty once trimmed and stripped of its dot, so it is dropped.
  p.callers[" . "] = {};
  p.normalize();
  EXPECT_EQ(p.version, 1u);
  EXPECT_FALSE(p.default_.contains(Scope::observe));  // version 1: migrate sets it
  EXPECT_EQ(p.approval_timeout_s, 1u);
  ASSERT_EQ(p.callers.size(), 1u);
  EXPECT_EQ(p.callers["box"][Scope::run], Mode::deny);  // "box." sorts after "Box"
  p.approval_timeout_s = 5000;
  p.version = 7;
  p.normalize();
  EXPECT_EQ(p.approval_timeout_s, 900u);
  EXPECT_EQ(p.version, 2u);
}

TEST(Policy, MigrateUpgradesVersionOneAndDropsNamedConnectOverrides) {
  log::testing::Capture capture;
  Policy p;
  p.version = 1;
  p.default_ = {{Scope::files, Mode::allow}};
  // Only this override goes, since what follows the prefix is a name. The entry below has a real
  // key and stays.
  p.callers["connect:laptop"] = {{Scope::run, Mode::allow}};
  p.callers[kKey] = {{Scope::run, Mode::allow}};
  EXPECT_TRUE(p.migrate());
  EXPECT_EQ(p.version, 2u);
  EXPECT_EQ(p.default_[Scope::files], Mode::ask);
  EXPECT_EQ(p.default_[Scope::observe], Mode::ask);
  EXPECT_FALSE(p.callers.contains("connect:laptop"));
  EXPECT_TRUE(p.callers.contains(kKey));
  auto lines = capture.lines();
  // One line is logged for the removed override and none for the one that was kept.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("policy: removed the override for \"connect:laptop\": R8"), std::string::npos) << lines[0];
  // The policy is at version 2 now, so a second call has nothing to do and says so.
  EXPECT_FALSE(p.migrate());
}

TEST(Policy, Edits) {
  Policy p = Policy::defaults();
  // The built-in default for these two is ask. Raising them gives the tightening something to take
  // back.
  p.default_[Scope::run] = Mode::allow;
  p.default_[Scope::control] = Mode::allow;
  auto t = p.tighten_caller("Box");
  ASSERT_TRUE(std::holds_alternative<std::vector<Scope>>(t));
  // Only run and control are listed: view is also allowed by default but is left as it is. The
  // first alternative of the result holds scopes, the second a refusal text.
  EXPECT_EQ(std::get<0>(t), (std::vector<Scope>{Scope::run, Scope::control}));
  EXPECT_EQ(p.decide("box", Scope::run), Mode::ask);
  // Both scopes are already at ask for this caller, so the list is empty.
  EXPECT_TRUE(std::get<0>(p.tighten_caller("box")).empty());

  p.callers["box"][Scope::agents] = Mode::deny;
  p.callers["box"][Scope::admin] = Mode::allow;
  auto g = p.grant_joined("box", false);
  // The list is not simply what changed: run goes from ask to allow without being in it, while
  // agents, which was set to deny, is.
  EXPECT_EQ(std::get<0>(g), (std::vector<Scope>{Scope::agents}));
  EXPECT_EQ(p.decide("box", Scope::run), Mode::allow);
  // Joining must not carry admin rights, so the override that allowed admin is removed.
  EXPECT_FALSE(p.callers["box"].contains(Scope::admin));
  auto r = p.restrict_joined("box");
  EXPECT_EQ(std::get<0>(r), (std::vector<Scope>{Scope::agents}));
  EXPECT_EQ(p.decide("box", Scope::files_write), Mode::ask);

  p.remember_allow("Phone.", Scope::files);
  EXPECT_EQ(p.decide("phone", Scope::files), Mode::allow);

  Policy full = Policy::defaults();
  for (int i = 0; i < 200; ++i) full.callers["c" + std::to_string(i)] = {};
  // The limit applies to new names only; a caller that is already in the full table can still be
  // edited.
  EXPECT_EQ(full.check_new_caller("c5"), std::nullopt);
  EXPECT_EQ(full.check_new_caller("new"), "too many caller overrides (max 200)");
  EXPECT_EQ(std::get<1>(full.grant_joined("new", true)), "too many caller overrides (max 200)");
}

TEST(Policy, ApplyUpdate) {
  Policy p = Policy::defaults();
  PolicyUpdate u;
  // An update is refused when its time-out is out of range, unlike normalising, which would turn
  // 5000 into 900.
  u.approval_timeout_s = 5000;
  EXPECT_EQ(std::get<1>(p.apply_update(u)), "approval_timeout_s must be 1..=900");
  u.approval_timeout_s = 30;
  // Only files is given, and run keeps its old default, so the defaults are merged and not
  // replaced.
  u.default_ = ScopeModes{{Scope::files, Mode::allow}};
  u.callers = std::map<std::string, ScopeModes>{{"Box.", {{Scope::run, Mode::deny}}}};
  Policy n = std::get<Policy>(p.apply_update(u));
  EXPECT_EQ(n.approval_timeout_s, 30u);
  EXPECT_EQ(n.default_[Scope::files], Mode::allow);
  EXPECT_EQ(n.default_[Scope::run], Mode::ask);
  EXPECT_EQ(n.decide("box", Scope::run), Mode::deny);
  // The update worked on a copy.
  EXPECT_EQ(p, Policy::defaults());

  u.callers = std::map<std::string, ScopeModes>{{"connect:laptop", {}}};
  EXPECT_TRUE(std::get<1>(p.apply_update(u)).starts_with("\"connect:laptop\" is not an R8 Aririre policy key"));
  u.callers = std::map<std::string, ScopeModes>{{"box", {{Scope::admin, Mode::ask}}}};
  EXPECT_EQ(std::get<1>(p.apply_update(u)), "`ask` is not valid for the admin scope (box); use allow, deny or local-only");
}

// The time-out's bounds and the spellings of a Connect device's key, in the
// callers given and in those kept from before. Names are put in their normal
// form (trimmed, trailing dots gone, ASCII lower case) before the key's form
// is checked, so a key written in upper case is the same device's key.
TEST(Policy, ApplyUpdateChecksTimeoutAndConnectKeys) {
  const std::string tail =
      " is not an R8 Aririre policy key: Connect devices are keyed by their device key (`connect:` and 64 hex "
      "characters, shown by `j8 connect devices`), not by name";
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper_hex = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One digit short of a key, so a row can complete it with a valid or an invalid last character.
  const std::string a63 = std::string(63, 'a');
  // The refusal quotes the normal form and not the input, so CONNECT:laptop is reported as
  // connect:laptop.
  const auto refused = [&](const std::string& normal) { return "\"" + normal + "\"" + tail; };
  // Lengths of 63 and 65 and the letter g each spoil a key. A space after the colon does too,
  // because trimming only reaches the ends of the name. Without its colon, connect is an ordinary
  // name. In the row where time-out and caller are both bad, the time-out is reported.
  struct Case {
    std::optional<std::uint64_t> timeout;
    std::optional<std::string> caller;
    std::string expected;  // "ok" or the refusal
    std::string kept_as;   // the caller's name in the new policy
  } cases[] = {
      {900, std::nullopt, "ok", ""},
      {1, std::nullopt, "ok", ""},
      {901, std::nullopt, "approval_timeout_s must be 1..=900", ""},
      {0, std::nullopt, "approval_timeout_s must be 1..=900", ""},
      {0, "connect:laptop", "approval_timeout_s must be 1..=900", ""},
      {std::nullopt, kKey, "ok", kKey},
      {std::nullopt, "connect:" + hex, "ok", "connect:" + hex},
      {std::nullopt, "laptop", "ok", "laptop"},
      {std::nullopt, "connect", "ok", "connect"},
      {std::nullopt, "connect:" + a63 + "A", "ok", kKey},
      {std::nullopt, "connect:" + upper_hex, "ok", "connect:" + hex},
      {std::nullopt, "CONNECT:" + std::string(64, 'a'), "ok", kKey},
      {std::nullopt, "Connect:" + upper_hex, "ok", "connect:" + hex},
      {std::nullopt, " connect:" + hex + ". ", "ok", "connect:" + hex},
      {std::nullopt, "connect:" + a63, refused("connect:" + a63), ""},
      {std::nullopt, "connect:" + std::string(65, 'a'), refused("connect:" + std::string(65, 'a')), ""},
      {std::nullopt, "connect:" + a63 + "g", refused("connect:" + a63 + "g"), ""},
      {std::nullopt, "connect:" + a63 + "G", refused("connect:" + a63 + "g"), ""},
      {std::nullopt, "connect:", refused("connect:"), ""},
      {std::nullopt, "connect: " + a63 + "a", refused("connect: " + a63 + "a"), ""},
      {std::nullopt, "CONNECT:laptop", refused("connect:laptop"), ""},
  };
  const Policy before = Policy::defaults();
  for (const auto& c : cases) {
    PolicyUpdate u;
    u.approval_timeout_s = c.timeout;
    // An absent caller leaves the member unset, so those rows test the time-out by itself.
    if (c.caller) u.callers = std::map<std::string, ScopeModes>{{*c.caller, {{Scope::view, Mode::allow}}}};
    auto r = before.apply_update(u);
    EXPECT_EQ(r.index() == 0 ? std::string("ok") : std::get<1>(r), c.expected) << c.caller.value_or("-");
    // A refusal holds text and no policy, so the checks below would have nothing to read.
    if (r.index() != 0) continue;
    const Policy& next = std::get<Policy>(r);
    if (c.timeout) EXPECT_EQ(next.approval_timeout_s, *c.timeout);
    if (!c.kept_as.empty()) {
      EXPECT_EQ(next.callers.size(), 1u) << *c.caller;
      EXPECT_TRUE(next.callers.contains(c.kept_as)) << *c.caller;
    }
  }
  EXPECT_EQ(before, Policy::defaults());

  Policy kept = Policy::defaults();
  kept.callers["connect:x"] = {};
  // The update is empty, yet it is refused: the callers already in the policy are checked as well
  // as those given.
  EXPECT_EQ(std::get<1>(kept.apply_update(PolicyUpdate{})), "\"connect:x\"" + tail);
}

TEST(Policy, SerializeIsTheCompactTaggedBody) {
  Policy p = Policy::defaults();
  p.callers["box"] = {{Scope::files, Mode::deny}};
  // The whole text is compared, so the order of members and scopes and the lack of spaces are
  // fixed. The integrity tag is not part of this text.
  EXPECT_EQ(p.serialize(),
            R"({"version":2,"default":{"view":"allow","observe":"ask","files":"ask","files_write":"ask","run":"ask",)"
            R"("control":"ask","agents":"ask","admin":"local-only"},"callers":{"box":{"files":"deny"}},)"
            R"("approval_timeout_s":120})");
}

}  // namespace
}  // namespace j8::daemon::security

namespace j8::daemon::security {
namespace {

// policy.json has one form: what the daemon writes, the shared record reads
// the same, and the reverse.
TEST(Policy, OneJsonFormWithTheSharedRecord) {
  Policy p = Policy::defaults();
  p.callers["laptop"] = {{Scope::files_write, Mode::local_only}, {Scope::admin, Mode::deny}};
  p.approval_timeout_s = 300;
  // The policy goes from the daemon's type to the shared record and back through indented text, so
  // a member that either side drops or spells differently breaks the equality below.
  auto shared = device_records::Policy::from_value(json::to_value(p));
  EXPECT_EQ(shared.callers.at("laptop").at(records::Scope::files_write), records::Mode::local_only);
  EXPECT_EQ(shared.approval_timeout_s, 300u);
  EXPECT_EQ(json::from_json<Policy>(json::to_json_pretty(shared)), p);

  // Absent members take the same defaults; bad names fail with the record's texts.
  Policy bare = json::from_json<Policy>("{}");
  // An absent version reads as 1, although the defaults carry 2. A file without one is therefore
  // treated as old and gets migrated.
  EXPECT_EQ(bare.version, 1u);
  EXPECT_EQ(bare.approval_timeout_s, 120u);
  try {
    json::from_json<Policy>(R"({"default":{"view":"sometimes"}})");
    ADD_FAILURE() << "an unknown mode was read";
  } catch (const json::ReadError& e) {
    EXPECT_NE(std::string(e.what()).find("unknown variant `sometimes`, expected one of `allow`, `ask`, `deny`, "
                                         "`local-only`"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace j8::daemon::security
