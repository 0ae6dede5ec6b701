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
      {public_key_length(31), "public key must be 32 bytes (got 31)"},
      {no_pending_approval("a\"b", "mac"), "no pending approval \"a\\\"b\" on mac"},
      {no_such_agent_account("x", {"claude", "codex", "team"}),
       "no account \"x\" on this machine; known: claude, codex, team"},
      {bundle_task_failed(TaskFailure{"7", true, {}}), "bundle task failed: task 7 was cancelled"},
      {transfer_task_failed(TaskFailure{"8", false, "boom"}), "transfer task failed: task 8 panicked with message \"boom\""},
      {unknown_device("pc"), "unknown device \"pc\"; see `j8 devices`"},
      {program_folder_tampered("owner", "/opt/j8"),
       "J8's folder in ProgramData looks tampered with (owner) \u2014 remove /opt/j8 and retry"},
      {no_audio_data(std::filesystem::path("a\xff.wav")), "a\xEF\xBF\xBD.wav has no audio data"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.e.what(), c.want);

  // The relay failure's whole chain follows.
  try {
    try {
      try {
        throw j8::Error("connection refused");
      } catch (...) {
        j8::throw_with_context("connecting to mac");
      }
    } catch (...) {
      j8::throw_with_context("relay upload");
    }
  } catch (const std::exception& relay) {
    EXPECT_STREQ(direct_and_relay_failed("no route", relay).what(),
                 "a direct copy was not possible (no route), and relaying through this machine is not either: "
                 "relay upload: connecting to mac: connection refused");
  }
}

}  // namespace
}  // namespace j8::cli
