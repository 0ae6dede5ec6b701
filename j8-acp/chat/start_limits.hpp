// How long a driver waits for an agent's first answer.
#pragma once

#include <chrono>

namespace j8::acp {

// `standard`, unless J8_TEST_AGENT_INIT_S names a shorter whole number of
// seconds (tests of an agent that never answers).
std::chrono::seconds initialize_limit(std::chrono::seconds standard);

}  // namespace j8::acp
