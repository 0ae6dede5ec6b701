// Hooks for tests: a fixed clock, captured output, and re-installation.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace j8::log::testing {

using Clock = std::chrono::system_clock::time_point (*)();

// Replaces the clock of the line's time; nullptr restores the system clock.
void set_clock(Clock clock);

// Installs a filter and sink as init_logging does, with `filter` standing for
// the value of J8_LOG (nullptr: unset). May be called any number of times.
void install(const char* filter, std::optional<std::filesystem::path> log_file);

// While alive, the finished lines go here instead of to the sink. One at a time.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The lines so far, each with its line break.
  std::vector<std::string> lines() const;
};

}  // namespace j8::log::testing
