// The streaming and voice commands' error messages, one builder per message,
// so that every raiser words the same failure the same way. Each returns a
// j8::Error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace j8::cli::errors {

// The failure of a worker task: "task <id> was cancelled", "task <id>
// panicked" or "task <id> panicked with message <message>".
struct TaskFailure {
  std::string id;
  bool cancelled = false;
  std::optional<std::string> panic_message;
};
std::string task_failure_text(const TaskFailure& t);

// Streaming
j8::Error viewer_did_not_finish(std::uint64_t seconds);
j8::Error no_such_display(std::string_view device, std::string_view display);
j8::Error unknown_device(std::string_view name);

// Voice
j8::Error audio_output_open(std::string_view error);
j8::Error audio_output_start(std::string_view error);
j8::Error audio_input_open(std::string_view error);
j8::Error audio_input_start(std::string_view error);
j8::Error no_virtual_audio_device();
j8::Error voice_token_length();
j8::Error voice_task_failed(const TaskFailure& t);
j8::Error no_audio_data(const std::filesystem::path& wav);

// A path as shown to people: invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& p);

}  // namespace j8::cli::errors
