#include "j8/cli/shared/error_texts.hpp"

#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"

namespace j8::cli::errors {

namespace {
std::string q(std::string_view s) { return j8::text::debug_quoted(s); }
std::string str(std::string_view s) { return std::string(s); }
}  // namespace

std::string display_path(const std::filesystem::path& p) { return j8::text::to_valid_utf8(p.native()); }

std::string task_failure_text(const TaskFailure& t) {
  if (t.cancelled) return "task " + t.id + " was cancelled";
  if (t.panic_message) return "task " + t.id + " panicked with message " + q(*t.panic_message);
  return "task " + t.id + " panicked";
}

j8::Error device_id_length(std::size_t got) {
  return j8::Error("a device id is 32 bytes (got " + std::to_string(got) + ")");
}
j8::Error public_key_length(std::size_t got) {
  return j8::Error("public key must be 32 bytes (got " + std::to_string(got) + ")");
}
j8::Error program_folder_tampered(std::string_view reason, const std::filesystem::path& folder) {
  return j8::Error("J8's folder in ProgramData looks tampered with (" + str(reason) + ") \u2014 remove " +
                   display_path(folder) + " and retry");
}

j8::Error download_interrupted_partial(const std::filesystem::path& partial, std::string_view error) {
  return j8::Error("download interrupted (partial data kept in " + display_path(partial) + "): " + str(error));
}
j8::Error download_interrupted(std::string_view error) { return j8::Error("download interrupted: " + str(error)); }
j8::Error bundle_task_failed(const TaskFailure& t) { return j8::Error("bundle task failed: " + task_failure_text(t)); }
j8::Error transfer_task_failed(const TaskFailure& t) {
  return j8::Error("transfer task failed: " + task_failure_text(t));
}
j8::Error single_copy_task_failed(const TaskFailure& t) { return j8::Error(task_failure_text(t)); }
j8::Error direct_and_relay_failed(std::string_view reason, const std::exception& relay) {
  return j8::Error("a direct copy was not possible (" + str(reason) +
                   "), and relaying through this machine is not either: " + j8::error_chain(relay));
}

j8::Error viewer_did_not_finish(std::uint64_t seconds) {
  return j8::Error("the J8 viewer did not finish in " + std::to_string(seconds) + " s");
}
j8::Error no_such_display(std::string_view device, std::string_view display) {
  return j8::Error(str(device) + " has no display " + q(display) + " (see `j8 stream displays " + str(device) + "`)");
}
j8::Error unknown_device(std::string_view name) { return j8::Error("unknown device " + q(name) + "; see `j8 devices`"); }

j8::Error no_pending_approval(std::string_view id, std::string_view device) {
  return j8::Error("no pending approval " + q(id) + " on " + str(device));
}

j8::Error email_refused(std::string_view error) { return j8::Error("--email: " + str(error)); }
j8::Error account_service_switch_failed(std::string_view error) {
  return j8::Error("could not switch this computer to the account service: " + str(error));
}
j8::Error own_root_mismatch(std::string_view error) {
  return j8::Error("the account service's device list does not verify against this computer's own root (" +
                   str(error) + "). Nothing was changed");
}
j8::Error account_service_unreachable() { return j8::Error("cannot reach the account service"); }
j8::Error computer_list_unverified(std::string_view error) {
  return j8::Error("the account service's computer list does not verify (" + str(error) +
                   "). Nothing was kept; do not trust this account service for this sign-in");
}
j8::Error no_such_agent_account(std::string_view id, const std::vector<std::string>& known) {
  std::string list;
  for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
  return j8::Error("no account " + q(id) + " on this machine; known: " + list);
}

j8::Error audio_output_open(std::string_view error) { return j8::Error("opening the audio output: " + str(error)); }
j8::Error audio_output_start(std::string_view error) { return j8::Error("starting the audio output: " + str(error)); }
j8::Error audio_input_open(std::string_view error) { return j8::Error("opening the audio input: " + str(error)); }
j8::Error audio_input_start(std::string_view error) { return j8::Error("starting the audio input: " + str(error)); }
j8::Error no_virtual_audio_device() {
  return j8::Error(
      "no virtual audio device found; install a virtual audio cable driver (see the j8d README, \"Voice\"), or set "
      "J8_VOICE_OUTPUT to the name of the output device apps record from");
}
j8::Error voice_token_length() { return j8::Error("the token is not 32 bytes"); }
j8::Error voice_task_failed(const TaskFailure& t) { return j8::Error("voice task: " + task_failure_text(t)); }
j8::Error no_audio_data(const std::filesystem::path& wav) { return j8::Error(display_path(wav) + " has no audio data"); }

j8::Error replacing_state_file(const std::filesystem::path& target, std::string_view error) {
  return j8::Error("replacing " + display_path(target) + ": " + str(error));
}

j8::Error manifest_signature_invalid() {
  return j8::Error("the manifest signature is not valid for the J8 release key; refusing this update");
}

j8::Error reading_policy(const std::filesystem::path& file) { return j8::Error("reading " + display_path(file)); }
j8::Error parsing_policy(const std::filesystem::path& file) { return j8::Error("parsing " + display_path(file)); }
j8::Error policy_check_failed(const std::filesystem::path& file, std::string_view error) {
  return j8::Error(display_path(file) + ": " + str(error));
}

}  // namespace j8::cli::errors
