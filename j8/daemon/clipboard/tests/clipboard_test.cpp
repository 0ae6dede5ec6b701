#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/crypto/encoding.hpp"
#include "j8/daemon/clipboard/access.hpp"
#include "j8/daemon/clipboard/recording.hpp"
#include "j8/daemon/clipboard/sync_messages.hpp"
#include "j8/daemon/clipboard/sync_session.hpp"

namespace j8::daemon::clipboard {
namespace {

platform::RgbaImage image(std::uint64_t w, std::uint64_t h) {
  platform::RgbaImage i;
  i.width = w;
  i.height = h;
  i.rgba.assign(w * h * 4, '\x7f');
  return i;
}

std::string b64(std::string_view s) { return crypto::base64_encode(crypto::as_bytes(s)); }

TEST(ClipContent, CallerContentAndHash) {
  EXPECT_EQ(parse_clipboard_content(std::string(kMaxCallerText, 'a'), std::nullopt).text.size(), kMaxCallerText);
  EXPECT_THROW(parse_clipboard_content(std::string(kMaxCallerText + 1, 'a'), std::nullopt), ApiError);
  // A palette or grey PNG comes back as RGBA of the same size.
  std::string png = encode_png(3, 2, image(3, 2).rgba);
  auto c = parse_clipboard_content(std::nullopt, b64(png));
  EXPECT_TRUE(c.is_image);
  EXPECT_EQ(c.image.rgba, image(3, 2).rgba);
  try {
    encode_png(2, 2, std::string(15, 'x'));
    ADD_FAILURE();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.display(), "bad clipboard image data");
  }
  auto text = clip_content_hash(ClipContent::of_text("abc"));
  EXPECT_EQ(text.size(), 32u);
  EXPECT_NE(text, clip_content_hash(ClipContent::of_text("abcd")));
  EXPECT_NE(text, clip_content_hash(ClipContent::of_image(image(1, 1))));
  EXPECT_EQ(text, clip_content_hash(ClipContent::of_text("abc")));
}

// A received clip: only a failed write fails; the hash is of what the
// clipboard gives back, none when that read fails or finds nothing.
TEST(ClipSync, ApplyingAClipReportsWhatTheClipboardHolds) {
  struct Case {
    const char* name;
    bool write_fails;
    std::function<std::optional<ClipContent>()> read;
    std::optional<std::string> hash;
  } cases[] = {
      {"read back as written", false, [] { return ClipContent::of_text("hello"); },
       clip_content_hash(ClipContent::of_text("hello"))},
      {"read back differently", false, [] { return ClipContent::of_text("hello\r\n"); },
       clip_content_hash(ClipContent::of_text("hello\r\n"))},
      {"read back fails", false, []() -> std::optional<ClipContent> { throw std::runtime_error("no display"); },
       std::nullopt},
      {"nothing to read back", false, [] { return std::optional<ClipContent>(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string> written;
    ClipboardAccess access{c.read, [&](ClipContent w) { written = w.text; }};
    EXPECT_EQ(apply_clipboard_content(access, ClipContent::of_text("hello")), c.hash) << c.name;
    EXPECT_EQ(written, "hello") << c.name;
  }
  bool read = false;
  ClipboardAccess failing{[&] {
                            read = true;
                            return std::optional<ClipContent>();
                          },
                          [](ClipContent) { throw std::runtime_error("the clipboard is owned by another program"); }};
  EXPECT_THROW(apply_clipboard_content(failing, ClipContent::of_text("x")), std::runtime_error);
  EXPECT_FALSE(read);  // nothing is read after a failed write
}

TEST(SyncMessages, EncoderLimits) {
  struct Case {
    ClipContent content;
    bool images;
    std::size_t png_limit;
    std::string outcome;  // "clip" or "<kind> <reason> <bytes>"
  };
  std::vector<Case> cases = {
      {ClipContent::of_text(std::string(kSyncMaxText, 'a')), true, kSyncMaxPng, "clip"},
      {ClipContent::of_text(std::string(kSyncMaxText + 1, 'a')), true, kSyncMaxPng, "text too_large 1048577"},
      {ClipContent::of_image(image(4001, 4000)), true, kSyncMaxPng, "image too_large 64016000"},
      {ClipContent::of_image(image(2, 2)), false, kSyncMaxPng, "image unsupported_format 16"},
      {ClipContent::of_image(image(2, 2)), true, kSyncMaxPng, "clip"},
  };
  for (const auto& c : cases) {
    auto out = encode_clip_message(c.content, "me", "id", kSyncMaxText, c.png_limit, c.images);
    if (auto* n = std::get_if<NotSent>(&out)) {
      EXPECT_EQ(n->kind + " " + n->reason + " " + std::to_string(n->bytes), c.outcome);
    } else {
      EXPECT_EQ(c.outcome, "clip");
      auto& m = std::get<EncodedClip>(out);
      // The same content carries the same hash, and decodes back to it.
      auto back = decode_clip_message(m.message, kSyncMaxText, true);
      ASSERT_TRUE(std::holds_alternative<DecodedClip>(back));
      EXPECT_EQ(clip_content_hash(std::get<DecodedClip>(back).content), clip_content_hash(c.content));
    }
  }
}

TEST(SyncMessages, DecoderRefusals) {
  std::string png = encode_png(2, 2, image(2, 2).rgba);
  auto msg = [](boost::json::object o) {
    o["type"] = "clip";
    return o;
  };
  struct Case {
    boost::json::object m;
    bool images;
    std::string reason;  // empty: taken
  };
  std::vector<Case> cases = {
      {msg({{"kind", "text"}, {"text", "abc"}, {"hash", clip_wire_hash("abc")}}), true, ""},
      {msg({{"kind", "text"}, {"text", "abc"}, {"hash", clip_wire_hash("abd")}}), true, "invalid"},
      {msg({{"kind", "text"}, {"text", "abc"}}), true, "invalid"},
      {msg({{"kind", "text"}, {"text", std::string(kSyncMaxText + 1, 'x')}}), true, "too_large"},
      {msg({{"kind", "text"}, {"text", 5}}), true, "invalid"},
      {msg({{"kind", "file"}}), true, "invalid"},
      {msg({{"kind", "image"}, {"png_b64", b64(png)}, {"hash", clip_wire_hash(png)}}), true, ""},
      {msg({{"kind", "image"}, {"png_b64", b64(png)}, {"hash", clip_wire_hash(png)}}), false, "invalid"},
      {msg({{"kind", "image"}, {"png_b64", std::string(kSyncMaxPngB64 + 1, 'A')}}), true, "too_large"},
      {msg({{"kind", "image"}, {"png_b64", std::string(kSyncMaxPngB64, 'A')}}), true, "invalid"},
  };
  for (const auto& c : cases) {
    auto out = decode_clip_message(c.m, kSyncMaxText, c.images);
    std::string got = std::holds_alternative<DecodedClip>(out) ? "" : std::get<std::string>(out);
    EXPECT_EQ(got, c.reason) << boost::json::serialize(c.m).substr(0, 120);
  }
}

TEST(Recording, CommandLines) {
  records::DisplayInfo d;
  d.id = 2;
  d.x = -1920;
  d.y = 0;
  d.w = 1920;
  d.h = 1080;
  auto win = recorder_command("windows", 5, d, "out.mp4", ":0", true);
  std::vector<std::string> want{"-y", "-loglevel", "error", "-f", "gdigrab", "-framerate", "15", "-offset_x", "-1920",
                                "-offset_y", "0", "-video_size", "1920x1080", "-i", "desktop", "-t", "5", "-vf",
                                "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-c:v", "libx264", "-preset", "ultrafast", "-crf",
                                "28", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "out.mp4"};
  EXPECT_EQ(win.args, want);
  auto lin = recorder_command("linux", 5, d, "out.mp4", ":3", false);
  EXPECT_EQ(lin.program, "ffmpeg");
  auto i = std::find(lin.args.begin(), lin.args.end(), "-i");
  ASSERT_NE(i, lin.args.end());
  EXPECT_EQ(*(i + 1), ":3+-1920,0");
  EXPECT_NE(std::find(lin.args.begin(), lin.args.end(), "mpeg4"), lin.args.end());
  EXPECT_EQ(recorder_command("macos", 5, std::nullopt, "o.mov", ":0", true).mime, "video/quicktime");
  EXPECT_THROW(recorder_command("linux", 121, std::nullopt, "o", ":0", true), ApiError);
  EXPECT_THROW(recorder_command("plan9", 1, std::nullopt, "o", ":0", true), ApiError);
}

}  // namespace
}  // namespace j8::daemon::clipboard
