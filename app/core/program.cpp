#include "app/core/program.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "base/process/own_program.hpp"

namespace j8::app {

namespace {

bool runnable(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::function<std::optional<std::filesystem::path>()>& locator() {
  static std::function<std::optional<std::filesystem::path>()> f;
  return f;
}

}  // namespace

void set_j8_locator(std::function<std::optional<std::filesystem::path>()> locate) { locator() = std::move(locate); }

std::optional<std::filesystem::path> placed_j8_program() { return std::nullopt; }

std::optional<std::filesystem::path> j8_program() {
  // The app's own locator checks digests: nothing in the environment may
  // name another program to it. J8_PROGRAM serves the modules' tests.
  if (locator()) return locator()();
  if (const char* v = std::getenv("J8_PROGRAM"); v != nullptr && *v != '\0') return std::filesystem::path(v);
  try {
    std::filesystem::path beside = process::own_program().parent_path() / "j8";
    if (runnable(beside)) return beside;
  } catch (const std::exception&) {
  }
  return placed_j8_program();
}

}  // namespace j8::app
