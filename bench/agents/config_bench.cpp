// Times the agent configuration scan of one home over its projects: prints
// the mean seconds of one scan and what it found, so that config_scan.sh can
// set it against `rg -l --hidden mcpServers` over the same tree. The home is
// HOME; the projects are the folders named on the command line's file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "remote/shared/j8-agentkit/src/config/scan.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <rounds> <file of project folders>\n", argv[0]);
    return 2;
  }
  int rounds = std::atoi(argv[1]);
  if (rounds <= 0) rounds = 20;
  std::vector<std::filesystem::path> projects;
  std::ifstream list(argv[2]);
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) projects.emplace_back(line);
  }
  std::size_t servers = 0, items = 0, instructions = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    // Each round builds its environment, as every scan does.
    auto env = j8::agentkit::build_agent_env("bench");
    auto config = j8::agentkit::scan_agent_config(env, {}, {env.home / ".claude"}, projects);
    servers = config.mcp_servers.size();
    items = config.items.size();
    instructions = config.instructions.size();
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.9f %zu %zu %zu\n", took.count() / rounds, servers, items, instructions);
  return 0;
}
