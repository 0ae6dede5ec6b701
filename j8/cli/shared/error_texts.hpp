// The command line's error messages, one builder per message, so that every
// raiser words the same failure the same way. Each returns a j8::Error.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Approver keys
j8::Error device_id_length(std::size_t got);
j8::Error public_key_length(std::size_t got);
j8::Error program_folder_tampered(std::string_view reason, const std::filesystem::path& folder);

// File copy and downloads
j8::Error download_interrupted_partial(const std::filesystem::path& partial, std::string_view error);
j8::Error download_interrupted(std::string_view error);
j8::Error bundle_task_failed(const TaskFailure& t);
j8::Error transfer_task_failed(const TaskFailure& t);
j8::Error single_copy_task_failed(const TaskFailure& t);
// `relay` is the relay's failure; its whole chain is shown.
j8::Error direct_and_relay_failed(std::string_view reason, const std::exception& relay);

// Streaming
j8::Error viewer_did_not_finish(std::uint64_t seconds);
j8::Error no_such_display(std::string_view device, std::string_view display);
j8::Error unknown_device(std::string_view name);

// Approvals
j8::Error no_pending_approval(std::string_view id, std::string_view device);

// Accounts and the e-mail sign-in
j8::Error email_refused(std::string_view error);
j8::Error account_service_switch_failed(std::string_view error);
j8::Error own_root_mismatch(std::string_view error);
j8::Error account_service_unreachable();
j8::Error computer_list_unverified(std::string_view error);
j8::Error no_such_agent_account(std::string_view id, const std::vector<std::string>& known);

// Voice
j8::Error audio_output_open(std::string_view error);
j8::Error audio_output_start(std::string_view error);
j8::Error audio_input_open(std::string_view error);
j8::Error audio_input_start(std::string_view error);
j8::Error no_virtual_audio_device();
j8::Error voice_token_length();
j8::Error voice_task_failed(const TaskFailure& t);
j8::Error no_audio_data(const std::filesystem::path& wav);

// Daemon
j8::Error replacing_state_file(const std::filesystem::path& target, std::string_view error);

// Updates
j8::Error manifest_signature_invalid();

// Policy file
j8::Error reading_policy(const std::filesystem::path& file);
j8::Error parsing_policy(const std::filesystem::path& file);
j8::Error policy_check_failed(const std::filesystem::path& file, std::string_view error);

// A path as shown to people: invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& p);

}  // namespace j8::cli::errors
