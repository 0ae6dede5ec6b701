// The stream command's pure pieces: the quality text, the viewer's
// arguments and the display lookup.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/error/error.hpp"
#include "j8/commands/stream_commands.hpp"

namespace j8::commands {
namespace {

TEST(StreamQuality, ReadsResolutionAndRate) {
  struct Case {
    std::string text, flag, error;
    std::uint32_t fps;
  } cases[] = {
      {" 4K60 ", "--4K", "", 60},
      {"2160p60", "--4K", "", 60},
      {"1080P144", "--1080", "", 144},
      {"720p+30", "--720", "", 30},
      {"1080p240", "--1080", "", 240},
      {"1080p10", "--1080", "", 10},
      {"4k", "", "quality must end with a frame rate, like 1080p60 (got \"4k\")", 0},
      {"1080", "", "quality must look like 1080p60, 1440p120 or 4k60 (got \"1080\")", 0},
      {"800p60", "", "resolution must be 720, 1080, 1440, 2160 or 4k (got \"800\")", 0},
      {"800p5", "", "the frame rate must be between 10 and 240", 0},
      {"1080p241", "", "the frame rate must be between 10 and 240", 0},
      {"1080p9", "", "the frame rate must be between 10 and 240", 0},
      {"1080p", "", "quality must end with a frame rate, like 1080p60 (got \"1080p\")", 0},
  };
  for (const auto& c : cases) {
    try {
      auto q = parse_stream_quality(c.text);
      EXPECT_EQ(q.flag, c.flag) << c.text;
      EXPECT_EQ(q.fps, c.fps) << c.text;
      EXPECT_EQ(c.error, "") << c.text;
    } catch (const j8::Error& e) {
      EXPECT_EQ(e.what(), c.error) << c.text;
    }
  }
  auto args = stream_viewer_args("100.101.102.103", "Desktop", "1440p120", "mac", "F");
  EXPECT_EQ(args, (std::vector<std::string>{"--host", "100.101.102.103", "--app", "Desktop", "--width", "2560", "--height",
                                            "1440", "--fps", "120", "--window", "--label", "mac", "--config-dir", "F"}));
}

TEST(StreamDisplays, FoundByStreamIdThenIdThenName) {
  auto displays = boost::json::parse(R"([
    {"id":1,"name":"Office","stream_id":"2"},
    {"id":2,"name":"Side","stream_id":"s-2"},
    {"id":3,"name":"TV"}
  ])").as_array();
  struct Case {
    std::string query;
    int want;  // index, -1 for none
  } cases[] = {{"2", 0}, {"s-2", 1}, {"3", 2}, {"  office ", 0}, {"tv", 2}, {"", -1}, {"  ", -1}, {"Kitchen", -1}};
  for (const auto& c : cases) {
    const auto* d = find_display(displays, c.query);
    EXPECT_EQ(d ? static_cast<int>(d - displays.data()) : -1, c.want) << c.query;
  }
}

TEST(StreamPairing, PinsAreFourDigits) {
  for (int i = 0; i < 200; ++i) {
    auto pin = random_pin();
    ASSERT_EQ(pin.size(), 4u);
    EXPECT_TRUE(std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; })) << pin;
  }
  auto t = random_token_text();
  EXPECT_EQ(t.size(), 32u);
}

}  // namespace
}  // namespace j8::commands
