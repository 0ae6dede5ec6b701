/*
 * Runs one table of values through both limit readers, setting or unsetting a single variable
 * before each pair of calls, and unsets it at the end so later tests in this process do not see
 * it.
 */
#include "base/process/environment_limit.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(EnvironmentLimit, OnlyWholeSecondsAreTakenAndOnlyShorterOnesShorten) {
  constexpr const char* kName = "J8_TEST_SOME_LIMIT_S";
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::chrono::seconds> seconds;
    std::chrono::seconds shortened;  // of a built-in 30 s
  } cases[] = {
      {nullptr, std::nullopt, 30s}, {"", std::nullopt, 30s},     {"3", 3s, 3s},
      {"29", 29s, 29s},             {"30", 30s, 30s},            {"31", 31s, 30s},
      {"0", std::nullopt, 30s},     {"-2", std::nullopt, 30s},   {"3s", std::nullopt, 30s},
      {"3 ", std::nullopt, 30s},    {"x", std::nullopt, 30s},    {"99999999999999999999", std::nullopt, 30s},
  };
  for (const auto& c : cases) {
    const char* shown = c.value ? c.value : "(unset)";
    if (c.value) {
      ::setenv(kName, c.value, 1);
    } else {
      ::unsetenv(kName);
    }
    EXPECT_EQ(j8::process::seconds_in_environment(kName), c.seconds) << shown;
    // The result is the smaller of the variable and the built-in 30 s: "29" gives 29 s, while "31"
    // reads as 31 s above yet leaves 30 s here.
    EXPECT_EQ(j8::process::shortened_by_environment(kName, 30s), c.shortened) << shown;
  }
  ::unsetenv(kName);
}

}  // namespace
