// Unpacks a packed j8 (j8.gz) the way the app's set-up does: inflated
// in-process into a fresh private file while hashing the bytes written,
// checked against the digest given. Prints the milliseconds it took.
// run.sh times it against `gzip -dc | sha256sum`.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/shell/cli.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <j8.gz> <sha256> <scratch home>\n", argv[0]);
    return 2;
  }
  namespace shell = j8::app::shell;
  std::filesystem::path home = argv[3];
  auto t0 = std::chrono::steady_clock::now();
  auto staged = shell::unpack_cli({shell::ResourceCli::Kind::gz, argv[1]}, home, argv[2]);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (staged.index() != 0) {
    std::fprintf(stderr, "%s\n", std::get<1>(staged).c_str());
    return 1;
  }
  std::filesystem::remove_all(std::get<0>(staged).folder);
  std::printf("%.1f\n", ms);
  return 0;
}
