/*
 * Checks the life of a speaker stream against a fake device that counts how many streams were
 * opened and how many are live. The first tests drive SpeakerOutput and its thread through a
 * normal stop, a failing device, an early stop and a late start. The last ones go through
 * Speakers, which adds shutdown of all streams, and then try the system's own output with no
 * server to reach.
 */
#include "j8/voice/audio_output_thread.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <thread>

#include "base/error/error.hpp"
#include "platform/fake_audio_output.hpp"
#include "j8/voice/speakers.hpp"

namespace j8::voice {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds; the tests bound nothing by time themselves.
template <class F>
void eventually(F done) {
  while (!done()) std::this_thread::sleep_for(5ms);
}

TEST(AudioOutputThread, ReportsTheStreamHoldsItAndReleasesItOnStop) {
  auto fake = std::make_shared<platform::FakeAudioOutput>();
  auto playback = std::make_shared<platform::PlaybackQueue>();
  auto speaker = SpeakerOutput::start(fake->opener(), std::string("Speakers (USB)"), 3, playback);
  EXPECT_EQ(speaker->started().channels, 2u);
  EXPECT_EQ(speaker->started().sample_rate, 48000u);
  EXPECT_EQ(fake->opened(), 1);
  EXPECT_EQ(fake->live(), 1);
  auto seen = fake->last();
  EXPECT_EQ(seen.device, "Speakers (USB)");
  EXPECT_EQ(seen.mode, 3);
  EXPECT_TRUE(seen.had_playback);
  speaker->stop();
  EXPECT_EQ(fake->live(), 0);
  speaker->stop();  // a second stop changes nothing
  speaker.reset();
  EXPECT_EQ(fake->live(), 0);
}

TEST(AudioOutputThread, TheDevicesFailureIsTheStartsError) {
  struct Case {
    std::string failure;
  };
  for (const Case& c : {Case{"no audio output device"}, Case{"device config: Device does not support output"}}) {
    auto fake = std::make_shared<platform::FakeAudioOutput>();
    // The failure text must come back unchanged as the message of the exception thrown by start,
    // though the device is opened on another thread.
    fake->fail_with(c.failure);
    try {
      SpeakerOutput::start(fake->opener(), std::nullopt, 0, nullptr);
      ADD_FAILURE() << "started despite " << c.failure;
    } catch (const j8::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.failure);
    }
    EXPECT_EQ(fake->live(), 0);
  }
}

TEST(AudioOutputThread, AStopSetBeforeTheDeviceOpensStillEndsInOrder) {
  auto fake = std::make_shared<platform::FakeAudioOutput>();
  fake->hold();
  auto reply = std::make_shared<OutputReply>();
  // Already true when the thread starts. The thread must still open the device, report the start
  // and then release it, so a waiting caller gets its answer.
  auto stop = std::make_shared<std::atomic<bool>>(true);
  std::thread t(audio_output_thread, fake->opener(), std::nullopt, 0, nullptr, reply, stop);
  fake->release();
  auto report = reply->receive_for(std::chrono::minutes(1));
  ASSERT_TRUE(report);
  EXPECT_TRUE(std::holds_alternative<OutputStarted>(*report));
  t.join();
  EXPECT_EQ(fake->opened(), 1);
  EXPECT_EQ(fake->live(), 0);
}

TEST(AudioOutputThread, ADeviceThatStartsAfterTheWaitEndedIsReleased) {
  auto fake = std::make_shared<platform::FakeAudioOutput>();
  fake->hold();
  try {
    // The last argument shortens the wait to 1 ms, and the held device cannot start in that time.
    // The message names 10 s all the same, because its text is fixed.
    SpeakerOutput::start(fake->opener(), std::nullopt, 0, nullptr, 1ms);
    ADD_FAILURE() << "started while the device was held";
  } catch (const j8::Error& e) {
    EXPECT_EQ(std::string(e.what()), "the audio device did not start within 10 s");
  }
  fake->release();
  // Both conditions are needed: live() is also 0 before the late device has opened at all.
  eventually([&] { return fake->opened() == 1 && fake->live() == 0; });
}

TEST(Speakers, StopAllReleasesEveryStreamAndRefusesNewOnes) {
  auto fake = std::make_shared<platform::FakeAudioOutput>();
  Speakers speakers(fake->opener());
  auto a = speakers.open(std::nullopt, 0, nullptr);
  auto b = speakers.open(std::string("cable"), 1, nullptr);
  EXPECT_EQ(fake->live(), 2);
  // This was the only owning pointer, as Speakers keeps weak ones, so the stream is released
  // before reset returns.
  b.reset();  // a session that ends stops its own stream
  EXPECT_EQ(fake->live(), 1);
  speakers.stop_all();
  EXPECT_EQ(fake->live(), 0);
  EXPECT_THROW(speakers.open(std::nullopt, 0, nullptr), j8::Error);
  a.reset();
  // Still 2: the refused open never reached the device.
  EXPECT_EQ(fake->opened(), 2);
}

TEST(Speakers, WithoutAnAudioServerNoOutputOpens) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/j8-voice-test", 1);
  // The variable set above names a socket that does not exist, so connecting fails at once. It
  // stays set for tests that run later in the same process.
  Speakers speakers(platform::system_audio_output());
  try {
    speakers.open(std::nullopt, 0, nullptr);
    ADD_FAILURE() << "opened an output";
  } catch (const j8::Error& e) {
    EXPECT_EQ(std::string(e.what()), "the audio server: Connection refused");
  }
}

}  // namespace
}  // namespace j8::voice
