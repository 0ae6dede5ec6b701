#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "base/crypto/encoding.hpp"
#include "base/process/process.hpp"
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <zlib.h>

#include "j8/daemon/clipboard/access.hpp"
#include "j8/daemon/clipboard/jobs.hpp"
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

// ImageMagick writes the same picture as every kind of PNG a caller may
// send and reads each back as 8-bit RGBA: ours must give the same pixels.
TEST(ClipContent, EveryColourTypeDecodesLikeImageMagick) {
  auto run = [](std::vector<std::string> argv, std::string input = {}) {
    process::CaptureOptions o;
    o.stdin_data = std::move(input);
    o.timeout = std::chrono::seconds(60);
    auto r = process::run_capture(argv, o);
    EXPECT_TRUE(r.status.success()) << argv[0] << " " << argv.back() << ": " << r.err;
    return r.out;
  };
  // 16 x 8 pixels of four grey levels and two colours, half of them
  // partly transparent: few enough colours for a palette.
  std::string rgba;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      unsigned char v = static_cast<unsigned char>((x / 4) * 85);
      bool colour = y >= 6;
      rgba += char(colour ? 200 : v);
      rgba += char(colour ? 30 : v);
      rgba += char(v);
      rgba += char(y % 2 ? 128 : 255);
    }
  }
  const std::string grey_opaque = [&] {
    std::string g;
    for (std::size_t i = 0; i < rgba.size(); i += 4) g += std::string{rgba[i + 2], rgba[i + 2], rgba[i + 2], '\xff'};
    return g;
  }();
  struct Case {
    std::string what;
    const std::string* source;
    std::vector<std::string> options;  // before the output name
    std::string out;                   // with its format prefix
  };
  std::vector<Case> cases = {
      {"8-bit RGBA", &rgba, {}, "png32:-"},
      {"palette with transparency", &rgba, {}, "png8:-"},
      {"16-bit RGBA", &rgba, {"-depth", "16"}, "png64:-"},
      {"interlaced", &rgba, {"-interlace", "PNG"}, "png32:-"},
      {"8-bit grey", &grey_opaque, {"-define", "png:color-type=0", "-define", "png:bit-depth=8"}, "png:-"},
      {"16-bit grey", &grey_opaque, {"-define", "png:color-type=0", "-depth", "16"}, "png:-"},
      {"8-bit RGB", &grey_opaque, {"-define", "png:color-type=2"}, "png24:-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> make{"convert", "-size", "16x8", "-depth", "8", "rgba:-"};
    make.insert(make.end(), c.options.begin(), c.options.end());
    make.push_back(c.out);
    std::string png = run(make, *c.source);
    ASSERT_FALSE(png.empty());
    std::string want = run({"convert", "png:-", "-depth", "8", "rgba:-"}, png);
    auto got = parse_clipboard_content(std::nullopt, b64(png));
    ASSERT_TRUE(got.is_image);
    EXPECT_EQ(got.image.width, 16u);
    EXPECT_EQ(got.image.height, 8u);
    EXPECT_EQ(got.image.rgba, want);
    EXPECT_EQ(got.image.png, png);
    // Checked alone: the size and the PNG, no pixels.
    auto checked = parse_clipboard_content(std::nullopt, b64(png), kMaxCallerPixels, false);
    EXPECT_EQ(checked.image.width, 16u);
    EXPECT_EQ(checked.image.height, 8u);
    EXPECT_TRUE(checked.image.rgba.empty());
    EXPECT_EQ(checked.image.png, png);
  }
  // The same picture cut short or with a broken chunk is no PNG.
  std::string png = run({"convert", "-size", "16x8", "-depth", "8", "rgba:-", "png32:-"}, rgba);
  std::string flipped = png;
  flipped[png.size() / 2] = char(flipped[png.size() / 2] ^ 0x55);
  for (const std::string& bad : {png.substr(0, png.size() - 20), flipped}) {
    for (bool keep : {true, false}) {
      try {
        parse_clipboard_content(std::nullopt, b64(bad), kMaxCallerPixels, keep);
        ADD_FAILURE() << "taken";
      } catch (const ApiError& e) {
        EXPECT_TRUE(e.display().starts_with("image_png_b64 is not a valid PNG: ")) << e.display();
      }
    }
  }
}

// A PNG of chunks put together here, so that each can be broken alone.
struct PngParts {
  static std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  }
  static std::string chunk(std::string_view type, std::string_view data, std::uint32_t crc_xor = 0) {
    std::string body = std::string(type) + std::string(data);
    auto crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    return be32(std::uint32_t(data.size())) + body + be32(crc ^ crc_xor);
  }
  static std::string deflated(std::string_view raw) {
    uLongf n = compressBound(uLong(raw.size()));
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
    out.resize(n);
    return out;
  }
  static std::string ihdr(std::uint32_t w, std::uint32_t h, char depth = 8, char ctype = 6) {
    return chunk("IHDR", be32(w) + be32(h) + std::string{depth, ctype, 0, 0, 0});
  }
  // 8-bit RGBA rows of a pattern, each behind filter byte 0.
  static std::string rows(std::uint32_t w, std::uint32_t h) {
    std::string r;
    for (std::uint32_t y = 0; y < h; ++y) {
      r += '\0';
      for (std::uint32_t x = 0; x < w * 4; ++x) r += char((x * 7 + y * 3) & 0xff);
    }
    return r;
  }
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
};

// Without its pixels decoded, a PNG is refused exactly where a decode of
// them refuses it, and taken where the decoder takes it.
TEST(ClipContent, TheCheckWithoutPixelsRefusesWhatTheDecoderRefuses) {
  using P = PngParts;
  const std::string sig(P::kSignature), head = sig + P::ihdr(40, 30);
  const std::string data = P::deflated(P::rows(40, 30));
  const std::string idat = P::chunk("IDAT", data), iend = P::chunk("IEND", "");
  const std::string text = P::chunk("tEXt", std::string("Comment\0made here", 17));
  struct Case {
    std::string what;
    std::string png;
    bool refused;
  };
  std::vector<Case> cases = {
      {"whole", head + idat + iend, false},
      {"data in three chunks, a text after it, bytes after the end",
       head + P::chunk("IDAT", data.substr(0, 10)) + P::chunk("IDAT", data.substr(10, 50)) +
           P::chunk("IDAT", data.substr(60)) + text + iend + "trailing",
       false},
      {"a text chunk whose CRC is broken", head + idat + P::chunk("tEXt", "Comment\0x", 1) + iend, false},
      {"cut inside the data", (head + idat + iend).substr(0, head.size() + idat.size() / 2), true},
      {"no IEND", head + idat, true},
      {"IEND cut short", head + idat + iend.substr(0, 8), true},
      {"the data's CRC broken", head + P::chunk("IDAT", data, 0x100) + iend, true},
      {"the end's CRC broken", head + idat + P::chunk("IEND", "", 1), true},
      {"an unknown critical chunk after the data", head + idat + P::chunk("ZZZZ", "x") + iend, false},
      {"a second header after the data", head + idat + P::ihdr(40, 30) + iend, true},
      {"a palette after the data", head + idat + P::chunk("PLTE", std::string(6, '\1')) + iend, false},
      {"a chunk name that is not letters", head + idat + P::chunk("te1t", "x") + iend, true},
      {"a length beyond 2^31", head + idat + P::be32(0x80000000u) + "tEXt" + iend, true},
      {"no data chunk", head + iend, true},
      {"an empty data chunk alone", head + P::chunk("IDAT", "") + iend, true},
      {"no zlib stream", head + P::chunk("IDAT", std::string(data.size(), '\0')) + iend, true},
      {"far less data than the rows can pack into",
       sig + P::ihdr(3000, 3000) + P::chunk("IDAT", P::deflated(std::string(100, '\0'))) + iend, true},
      {"more data than the rows need", head + P::chunk("IDAT", data + std::string(40 * 30 * 4 * 2, '\0')) + iend,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool keep : {true, false}) {
      SCOPED_TRACE(keep ? "decoded" : "checked");
      try {
        auto got = parse_clipboard_content(std::nullopt, b64(c.png), kMaxCallerPixels, keep);
        EXPECT_FALSE(c.refused) << "taken";
        EXPECT_EQ(got.image.width, 40u);
      } catch (const ApiError& e) {
        EXPECT_TRUE(c.refused) << e.display();
        EXPECT_TRUE(e.display().starts_with("image_png_b64 is not a valid PNG: ")) << e.display();
      }
    }
  }
}

// A clipboard facility of the test's own that fails as it is told.
struct ScriptedClipboard : platform::Clipboard {
  std::shared_ptr<std::vector<platform::ClipboardFailure>> failures;  // one per call, front first
  std::string text = "held";
  void maybe_fail() {
    if (failures->empty()) return;
    auto f = failures->front();
    failures->erase(failures->begin());
    throw platform::ClipboardError(f, "scripted");
  }
  std::string get_text() override {
    maybe_fail();
    return text;
  }
  platform::RgbaImage get_image() override { throw platform::ClipboardError(platform::ClipboardFailure::no_content, "none"); }
  platform::RgbaImage get_image_png() override { return get_image(); }
  void set_text(std::string t) override {
    maybe_fail();
    text = std::move(t);
  }
  void set_image(platform::RgbaImage) override { maybe_fail(); }
};

TEST(ClipboardAccess, FailuresAndTheHandle) {
  using F = platform::ClipboardFailure;
  auto failures = std::make_shared<std::vector<F>>();
  int opened = 0;
  struct Case {
    F failure;
    std::string message;
    int opened_after;  // handles opened once the next call has run
  };
  const Case cases[] = {
      {F::not_available, "the clipboard is not available here", 1},
      {F::busy, "the clipboard is busy; try again", 1},
      {F::not_convertible, "clipboard content could not be converted", 1},
      // Only an unexplained failure drops the handle: the next call opens a
      // fresh one and works.
      {F::other, "clipboard error: scripted", 2},
  };
  for (const auto& c : cases) {
    opened = 0;
    set_clipboard_opener([&] {
      ++opened;
      auto h = std::make_unique<ScriptedClipboard>();
      h->failures = failures;
      return h;
    });
    *failures = {c.failure};
    try {
      clipboard_get_text();
      ADD_FAILURE() << c.message;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.display(), c.message);
    }
    EXPECT_EQ(clipboard_get_text(), std::optional<std::string>("held")) << c.message;
    EXPECT_EQ(opened, c.opened_after) << c.message;
  }
  // Nothing of the asked kind is no failure.
  EXPECT_FALSE(clipboard_get_image());
  *failures = {F::no_content};
  EXPECT_FALSE(clipboard_get_text());
  set_clipboard_opener([] { return platform::open_clipboard(); });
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

// A clipboard of the test's own: what was written, what reads back, and
// failures on demand.
struct FakeClipboard {
  std::vector<std::string> calls;
  std::optional<ClipContent> reads_back;
  bool write_fails = false, read_fails = false;
  ClipboardAccess access() {
    ClipboardAccess a;
    a.write = [this](ClipContent c) {
      calls.push_back(c.is_image ? "write image" : "write " + c.text);
      if (write_fails) throw std::runtime_error("the clipboard is busy; try again");
    };
    a.read = [this]() -> std::optional<ClipContent> {
      calls.push_back("read");
      if (read_fails) throw std::runtime_error("gone");
      return reads_back;
    };
    return a;
  }
};

TEST(Jobs, ApplyReportsWhatTheClipboardHoldsAfterwards) {
  struct Case {
    std::string what;
    std::optional<ClipContent> reads_back;
    bool write_fails, read_fails;
    std::string outcome;  // "hash <32 hex>", "no hash" or "error <text>"
    std::vector<std::string> calls;
  };
  std::vector<Case> cases = {
      // An image that the clipboard hands back as text: the text's hash.
      {"read back changed", ClipContent::of_text("as text"), false, false,
       "hash " + clip_content_hash(ClipContent::of_text("as text")), {"write image", "read"}},
      {"read back empty", std::nullopt, false, false, "no hash", {"write image", "read"}},
      {"read back failed", ClipContent::of_text("x"), false, true, "no hash", {"write image", "read"}},
      {"write failed", ClipContent::of_text("x"), true, false, "error the clipboard is busy; try again", {"write image"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClipboard fake;
    fake.reads_back = c.reads_back;
    fake.write_fails = c.write_fails;
    fake.read_fails = c.read_fails;
    auto out = apply_clip_job(ClipContent::of_image(image(2, 2)), fake.access());
    std::string got = std::holds_alternative<std::string>(out) ? "error " + std::get<std::string>(out)
                      : std::get<Applied>(out).hash       ? "hash " + *std::get<Applied>(out).hash
                                                          : "no hash";
    EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(fake.calls, c.calls);
  }
}

TEST(Jobs, EncodeKeepsTheContentOrRefuses) {
  auto ok = encode_clip_job("me", "id1", ClipContent::of_text(std::string(2000, 'a')), 2000, kSyncMaxPng, true);
  ASSERT_TRUE(std::holds_alternative<EncodedWithContent>(ok));
  auto& e = std::get<EncodedWithContent>(ok);
  EXPECT_EQ(e.content.text, std::string(2000, 'a'));
  EXPECT_EQ(e.clip.hash, clip_wire_hash(std::string(2000, 'a')));
  EXPECT_EQ(e.clip.message.at("id"), "id1");
  EXPECT_EQ(e.clip.message.at("origin"), "me");
  auto refused = encode_clip_job("me", "id2", ClipContent::of_text(std::string(2001, 'a')), 2000, kSyncMaxPng, true);
  ASSERT_TRUE(std::holds_alternative<NotSent>(refused));
  auto& n = std::get<NotSent>(refused);
  EXPECT_EQ(n.kind + " " + n.reason + " " + std::to_string(n.bytes), "text too_large 2001");
}

TEST(Jobs, LatestCaptureAndMetadata) {
  auto dir = std::filesystem::temp_directory_path() / ("clip_jobs_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto store = std::make_shared<records::CaptureStore>(dir, [](const std::filesystem::path& p, std::string_view b) {
    std::ofstream(p, std::ios::binary) << b;
  });
  EXPECT_FALSE(latest_capture_job(store, std::nullopt));
  auto keep = [&](const std::string& kind, const std::string& bytes) {
    auto where = store->new_capture_location("image/png");
    std::ofstream(where.path, std::ios::binary) << bytes;
    records::CaptureMeta m;
    m.id = where.id;
    m.kind = kind;
    m.created_at = "2025-03-12T14:05:01.234Z";
    m.mime = "image/png";
    m.caller = "test";
    auto written = write_capture_meta_job(store, m, where.path);
    EXPECT_EQ(written.bytes, bytes.size());
    EXPECT_EQ(written.file, where.id + ".png");
    // Ids differ by at least their millisecond when made one after another.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return written.id;
  };
  std::string first = keep("screenshot", "aaaa");
  std::string second = keep("screenshot", "bb");
  EXPECT_FALSE(latest_capture_job(store, "recording"));
  EXPECT_EQ(latest_capture_job(store, std::nullopt)->id, second);
  EXPECT_EQ(latest_capture_job(store, "screenshot")->id, second);
  std::string third = keep("recording", "c");
  EXPECT_EQ(latest_capture_job(store, "recording")->id, third);
  EXPECT_EQ(latest_capture_job(store, "screenshot")->id, second);
  EXPECT_NE(first, second);
  // A media file that is not there is the store's failure, unchanged.
  records::CaptureMeta m;
  m.id = "20250101T000000000-0000";
  m.kind = "recording";
  m.mime = "video/mp4";
  EXPECT_THROW(write_capture_meta_job(store, m, dir / "missing.mp4"), std::system_error);
  std::filesystem::remove_all(dir);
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
