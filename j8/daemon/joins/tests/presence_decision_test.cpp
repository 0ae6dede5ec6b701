// What the audit log records for each answer of a join's presence
// confirmation: a crowd of waiting confirmations is a 429, every other
// refusal a 403.
#include <gtest/gtest.h>

#include "j8/daemon/joins/service.hpp"

namespace {

using namespace j8::daemon::joins;
using namespace j8::platform;

TEST(PresenceDecision, EachAnswerRecordsItsTagStatusAndMessage) {
  const struct {
    PresenceOutcome outcome;
    PresenceDecision want;
  } cases[] = {
      {PresenceConfirmed{}, {"allow:presence", 200, "confirmed"}},
      {PresenceCancelled{}, {"deny:presence", 403, "the person at the machine cancelled, or authentication failed"}},
      {PresenceTimedOut{}, {"deny:presence", 403, "nobody confirmed within 60 s"}},
      {PresenceUnavailable{"no display", "x"}, {"deny:presence", 403, "no confirmation could be shown: no display"}},
      {PresenceTooManyWaiting{}, {"deny:presence", 429, "too many security confirmations were waiting on this machine"}},
      {PresenceScreenBusy{},
       {"deny:presence", 403, "another security confirmation was still open on this machine's screen"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(presence_decision(c.outcome), c.want) << c.want.result;
  }
}

}  // namespace
