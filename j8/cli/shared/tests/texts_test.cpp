#include <gtest/gtest.h>

#include "j8/cli/shared/error_texts.hpp"

namespace j8::cli {
namespace {

TEST(Texts, ErrorMessages) {
  using namespace errors;
  struct Case {
    j8::Error e;
    const char* want;
  };
  const Case cases[] = {
      {voice_task_failed(TaskFailure{"7", true, {}}), "voice task: task 7 was cancelled"},
      {voice_task_failed(TaskFailure{"8", false, "boom"}), "voice task: task 8 panicked with message \"boom\""},
      {voice_task_failed(TaskFailure{"9", false, {}}), "voice task: task 9 panicked"},
      {unknown_device("pc"), "unknown device \"pc\"; see `j8 devices`"},
      {no_such_display("pc", "2"), "pc has no display \"2\" (see `j8 stream displays pc`)"},
      {no_audio_data(std::filesystem::path("a\xff.wav")), "a\xEF\xBF\xBD.wav has no audio data"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.e.what(), c.want);
}

}  // namespace
}  // namespace j8::cli
