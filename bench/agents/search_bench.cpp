// Times the agent program search over the PATH this process was started with:
// prints the mean seconds of one search and the installs it found, so that
// run.sh can set it against `which -a` over the same folders.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "remote/shared/j8-agentkit/src/discover/programs.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds <= 0) rounds = 200;
  // Each round builds its environment, as every discovery run does.
  std::size_t found = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto env = j8::agentkit::build_agent_env("bench");
    found = 0;
    for (const auto& agent : j8::agentkit::find_agent_programs(env)) found += agent.installs.size();
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.9f %zu\n", took.count() / rounds, found);
  return 0;
}
