/*
 * Gives the time-out for an agent's first answer, which an environment variable can shorten.
 */
#include "j8-acp/chat/start_limits.hpp"

#include <cstdlib>

namespace j8::acp {

std::chrono::seconds initialize_limit(std::chrono::seconds standard) {
  if (const char* v = std::getenv("J8_TEST_AGENT_INIT_S")) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // With a standard of 60, "5" gives 5, while "5s", "0" and "60" leave 60.
    if (end && *end == 0 && n > 0 && n < standard.count()) return std::chrono::seconds(n);
  }
  return standard;
}

}  // namespace j8::acp
