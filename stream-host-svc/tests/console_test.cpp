#include <gtest/gtest.h>

#include <stdexcept>

#include "stream-host-svc/service.hpp"

namespace j8::streamhost {
namespace {

// However the question ends, even when its thread never starts, the flag
// that allows one question at a time is cleared again; otherwise every
// later pairing would be refused until a restart.
TEST(StreamHostConsole, QuestionAlwaysClearsTheFlag) {
  struct Case {
    const char* name;
    std::function<void(std::function<void()>)> start;
    bool throws;
  } cases[] = {
      {"thread cannot start", [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }, true},
      {"question ran", [](std::function<void()> f) { f(); }, false},
  };
  for (const auto& c : cases) {
    confirmation_showing.store(true);
    auto decision = std::make_shared<ConsoleDecision>();
    if (c.throws) {
      EXPECT_THROW(start_console_question("m", decision, c.start), std::system_error) << c.name;
    } else {
      start_console_question("m", decision, c.start);
      EXPECT_EQ(decision->answer, ConsoleAnswer::No) << c.name;
    }
    EXPECT_FALSE(confirmation_showing.load()) << c.name;
  }
}

}  // namespace
}  // namespace j8::streamhost
