#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/machine/release_manifest.hpp"

namespace j8::daemon::machine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'780'000'000));
std::string utc(Clock::time_point t) { return audit::rfc3339_seconds(t); }

std::string manifest_text(std::string version, Clock::time_point published, Clock::duration valid,
                          std::string channel = "stable") {
  return fmt::format(
      R"({{"version":"{}","published":"{}","expires":"{}","channel":"{}","assets":{{"x86_64-unknown-linux-gnu":{{"url":"https://h/j8","sha256":"{}"}}}}}})",
      version, utc(published), utc(published + valid), channel, std::string(64, 'A'));
}

struct Signer {
  crypto::Ed25519KeyPair key = crypto::ed25519_generate();
  std::string pub() const { return crypto::base64_encode(key.public_key); }
  std::string sign(std::string_view label, std::string_view bytes) const {
    std::string m = std::string(label) + std::string(bytes);
    return crypto::base64_encode(crypto::ed25519_sign(key, crypto::as_bytes(m))) + "\n";
  }
};

std::string refusal(std::string_view bytes, std::string_view sig, const Signer& s, std::string channel = "stable",
                    std::optional<Seen> stored = std::nullopt) {
  try {
    verify_release_manifest(bytes, sig, s.pub(), channel, kNow, stored);
    return "accepted";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(ReleaseManifest, SignatureLabelAndBytesMustMatch) {
  Signer s;
  std::string m = manifest_text("0.2.0", kNow - 1h, 30 * 24h);
  EXPECT_EQ(refusal(m, s.sign(kManifestLabel, m), s), "accepted");
  const std::string bad = "the manifest signature is not valid for the J8 release key; refusing this update";
  EXPECT_EQ(refusal(m, s.sign(kIndexLabel, m), s), bad);
  EXPECT_EQ(refusal(m, s.sign("", m), s), bad);
  EXPECT_EQ(refusal(m + " ", s.sign(kManifestLabel, m), s), bad) << "bytes as served";
  std::string sig = s.sign(kManifestLabel, m);
  while (sig.back() == '\n' || sig.back() == '=') sig.pop_back();
  EXPECT_EQ(refusal(m, sig, s), "the manifest signature is not base64");
  EXPECT_EQ(refusal(m, s.sign(kManifestLabel, m), s, "beta"),
            "the manifest is for the stable channel but was served as beta; refusing it (a mirror mixing up channels?)");
}

TEST(ReleaseManifest, TimesVersionsAndRollbacks) {
  Signer s;
  auto check = [&](const std::string& m, std::optional<Seen> stored = std::nullopt) {
    return refusal(m, s.sign(kManifestLabel, m), s, "stable", stored);
  };
  EXPECT_EQ(check(manifest_text("0.2.0", kNow - 1h, 120 * 24h)), "accepted");
  EXPECT_EQ(check(manifest_text("0.2.0", kNow - 1h, 120 * 24h + 1s)),
            "the manifest claims to be valid for more than 120 days; refusing it");
  EXPECT_EQ(check(manifest_text("0.2.0", kNow + 600s, 24h)), "accepted");
  EXPECT_TRUE(check(manifest_text("0.2.0", kNow + 601s, 24h)).starts_with("the release manifest says it was published at"));
  EXPECT_TRUE(check(manifest_text("0.2.0", kNow - 24h, 24h)).starts_with("the release manifest expired on"));
  EXPECT_TRUE(check(manifest_text("0.2.0", kNow, 0s)).starts_with("the manifest expires ("));
  EXPECT_EQ(check(manifest_text("2", kNow, 24h)), "the manifest version 2 is not semantic");
  Seen seen{"0.3.0", utc(kNow - 1h)};
  EXPECT_TRUE(check(manifest_text("0.2.0", kNow, 24h), seen).find("refusing a rolled-back manifest") != std::string::npos);
  EXPECT_EQ(check(manifest_text("0.3.0", kNow - 1h, 24h), seen), "accepted");
  EXPECT_TRUE(check(manifest_text("0.3.0", kNow - 2h, 24h), seen).find("refusing a replayed manifest") != std::string::npos);
  std::string offset = R"({"version":"0.2.0","published":"2026-05-01T00:00:00+00:00","expires":"2026-05-02T00:00:00Z","channel":"stable","assets":{}})";
  EXPECT_EQ(check(offset), "2026-05-01T00:00:00+00:00 is not an RFC 3339 UTC time (it must end in Z)");
}

TEST(ReleaseManifest, VersionOrderAndChannels) {
  EXPECT_TRUE(is_newer_version("0.1.10-beta", "0.1.10"));
  EXPECT_TRUE(is_newer_version("0.1.9", "0.1.10"));
  EXPECT_TRUE(is_newer_version("1.0.0-alpha", "1.0.0-alpha.1"));
  EXPECT_TRUE(is_newer_version("1.0.0-alpha.beta", "1.0.0-beta"));
  EXPECT_TRUE(is_newer_version("1.0.0-2", "1.0.0-11"));
  EXPECT_FALSE(is_newer_version("0.1.10", "0.1.10"));
  EXPECT_FALSE(is_newer_version("0.1.10", "banana"));
  EXPECT_FALSE(is_newer_version("0.1.10", "01.2.3"));
  EXPECT_EQ(release_channel_of("https://h/releases/manifest.json?x=1"), "stable");
  EXPECT_EQ(release_channel_of("https://h/releases/beta/manifest.json"), "beta");
  EXPECT_THROW(release_channel_of("https://h/releases/other.json"), j8::Error);
}

}  // namespace
}  // namespace j8::daemon::machine
