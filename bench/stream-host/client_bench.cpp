// The service's road to the host's web API, once per round: host_api_client
// (file checks, listener check, pinned probe) and one GET, in process.
// Usage: stream_host_client_bench <data folder> <host pid> <rounds>
// Prints the seconds per round.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "stream-host-svc/host_client.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::filesystem::path data = argv[1];
  pid_t pid = std::atoi(argv[2]);
  int rounds = std::atoi(argv[3]);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto c = j8::streamhost::host_api_client(pid, data);
    if (auto* f = std::get_if<std::string>(&c)) {
      std::fprintf(stderr, "%s\n", f->c_str());
      return 1;
    }
    auto a = std::get<j8::streamhost::HostWebClient>(c).get("/api/clients/list");
    if (!a || a->status != 200) {
      std::fprintf(stderr, "no answer\n");
      return 1;
    }
  }
  std::printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds);
  return 0;
}
