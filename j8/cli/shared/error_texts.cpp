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

j8::Error viewer_did_not_finish(std::uint64_t seconds) {
  return j8::Error("the J8 viewer did not finish in " + std::to_string(seconds) + " s");
}
j8::Error no_such_display(std::string_view device, std::string_view display) {
  return j8::Error(str(device) + " has no display " + q(display) + " (see `j8 stream displays " + str(device) + "`)");
}
j8::Error unknown_device(std::string_view name) { return j8::Error("unknown device " + q(name) + "; see `j8 devices`"); }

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

}  // namespace j8::cli::errors
