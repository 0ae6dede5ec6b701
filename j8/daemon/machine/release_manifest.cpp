/*
 * Decides whether a release manifest may be accepted, and ranks versions. Verification runs in a
 * fixed order: the signature over the raw bytes, then the content, then channel and clock, and
 * last the comparison with what this machine verified before. Each refusal is a thrown error, so a
 * returned manifest has passed every step that applied. The later steps dereference optional
 * fields and parsed versions that the content step has already established.
 */
#include "j8/daemon/machine/release_manifest.hpp"

#include <fmt/format.h>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"
#include "j8/daemon/audit/record.hpp"

namespace j8::daemon::machine {
namespace {

using Micro = audit::MicroTime;
// 120 days of 86,400 seconds; a manifest valid for exactly that long still passes.
constexpr auto kLongestValidity = std::chrono::seconds(10'368'000);
// Tolerates a local clock up to ten minutes behind the publisher's.
constexpr auto kClockLead = std::chrono::seconds(600);

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::string build;
};

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool ident_ok(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}
// Keeps empty pieces, so "1..2" gives three parts and the callers can refuse the empty one. The
// result is never empty.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// Cuts from the right end inwards: build metadata first, since it may itself contain a dash, then
// the pre-release, then the three numbers. "0.1.10-beta+a-b" gives core 0.1.10, pre "beta" and
// build "a-b".
std::optional<Version> parse_version(std::string_view v) {
  Version out;
  if (auto plus = v.find('+'); plus != std::string_view::npos) {
    out.build = std::string(v.substr(plus + 1));
    for (auto p : split(out.build, '.')) {
      if (!ident_ok(p)) return std::nullopt;
    }
    v = v.substr(0, plus);
  }
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    for (auto p : split(v.substr(dash + 1), '.')) {
      if (!ident_ok(p) || (numeric(p) && p.size() > 1 && p[0] == '0')) return std::nullopt;
      out.pre.emplace_back(p);
    }
    v = v.substr(0, dash);
  }
  auto core = split(v, '.');
  if (core.size() != 3) return std::nullopt;
  std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  for (int i = 0; i < 3; ++i) {
    // Nineteen digits always fit in 64 bits, so the conversion below cannot go out of range;
    // longer numbers are refused.
    if (!numeric(core[i]) || (core[i].size() > 1 && core[i][0] == '0') || core[i].size() > 19) return std::nullopt;
    *parts[i] = std::stoull(std::string(core[i]));
  }
  return out;
}

// Returns -1, 0 or 1. Zero means that the numbers, pre-release and build are all identical, which
// the replay check relies on.
int compare(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal numbers a pre-release ranks below the release: 0.1.10-beta comes before 0.1.10.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    if (x == y) continue;
    bool nx = numeric(x), ny = numeric(y);
    // Numeric identifiers have no leading zeros, so the longer one is larger and equal lengths
    // compare as text: 9 comes before 10, with no conversion that could overflow.
    if (nx && ny) return x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : (x < y ? -1 : 1);
    if (nx != ny) return nx ? -1 : 1;
    return x < y ? -1 : 1;
  }
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  // Semantic versioning ignores build metadata in precedence; here it breaks the tie, as plain
  // text, so "+10" ranks below "+9".
  if (a.build != b.build) return a.build < b.build ? -1 : 1;
  return 0;
}

// Accepts only the Z form; an offset such as +00:00 is refused even though it names the same
// instant.
Micro utc_time(const std::string& text) {
  if (text.empty() || text.back() != 'Z') {
    throw j8::Error(fmt::format("{} is not an RFC 3339 UTC time (it must end in Z)", text));
  }
  auto parsed = audit::parse_rfc3339(text);
  if (!parsed.time) {
    try {
      // Thrown only to be caught at once, so that the parser's own message becomes the nested
      // cause of the error below.
      throw j8::Error(parsed.error);
    } catch (...) {
      std::throw_with_nested(j8::Error(fmt::format("{} is not an RFC 3339 time", text)));
    }
  }
  return *parsed.time;
}

std::string seconds_text(UtcClock::time_point t) { return audit::rfc3339_seconds(t); }

}  // namespace

bool is_semantic_version(std::string_view v) { return parse_version(v).has_value(); }

bool is_newer_version(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  return x && y && compare(*x, *y) < 0;
}

std::string release_channel_of(std::string_view address) {
  std::string_view a = address.substr(0, address.find_first_of("?#"));
  // Must come before the stable test, because a beta path also ends in "/manifest.json".
  if (a.ends_with("/beta/manifest.json")) return "beta";
  if (a.ends_with("/manifest.json")) return "stable";
  throw j8::Error(fmt::format("cannot tell the release channel of {}", address));
}

// On return the version parses and channel, published and expires are all set;
// verify_release_manifest depends on this when it dereferences them.
Manifest parse_manifest(std::string_view bytes) {
  Manifest m;
  try {
    m = device_records::read_manifest(bytes);
  } catch (...) {
    std::throw_with_nested(j8::Error("the manifest is not valid JSON"));
  }
  if (!is_semantic_version(m.version)) throw j8::Error(fmt::format("the manifest version {} is not semantic", m.version));
  for (const auto& [target, asset] : m.assets) {
    if (!asset.url.starts_with("https://")) throw j8::Error(fmt::format("asset {} does not use https", target));
    bool hex = asset.sha256.size() == 64 && std::all_of(asset.sha256.begin(), asset.sha256.end(), [](char c) {
                 return std::isxdigit(static_cast<unsigned char>(c));
               });
    if (!hex) throw j8::Error(fmt::format("asset {} has an invalid sha256", target));
  }
  if (!m.channel) throw j8::Error("the manifest names no channel (a manifest for an older j8?)");
  if (*m.channel != "stable" && *m.channel != "beta") {
    throw j8::Error(fmt::format("the manifest names an unknown channel {}", *m.channel));
  }
  if (!m.published) throw j8::Error("the manifest has no `published` time");
  Micro published = utc_time(*m.published);
  if (!m.expires) throw j8::Error("the manifest has no `expires` time");
  Micro expires = utc_time(*m.expires);
  if (!(published < expires)) {
    throw j8::Error(fmt::format("the manifest expires ({}) before it was published ({})", *m.expires, *m.published));
  }
  if (expires - published > kLongestValidity) {
    throw j8::Error("the manifest claims to be valid for more than 120 days; refusing it");
  }
  return m;
}

void check_channel_and_clock(const Manifest& m, std::string_view expected, UtcClock::time_point now) {
  // A missing channel or time becomes empty text: utc_time throws on it, so both times are set
  // when the messages below dereference them.
  std::string channel = m.channel.value_or("");
  if (channel != expected) {
    throw j8::Error(fmt::format(
        "the manifest is for the {} channel but was served as {}; refusing it (a mirror mixing up channels?)", channel,
        expected));
  }
  Micro published = utc_time(m.published.value_or(""));
  Micro expires = utc_time(m.expires.value_or(""));
  auto n = std::chrono::time_point_cast<std::chrono::microseconds>(now);
  // A manifest that expires exactly now is already expired.
  if (!(expires > n)) {
    throw j8::Error(fmt::format(
        "the release manifest expired on {}: the update server may be serving stale data (or this machine's clock is "
        "wrong, it says {})",
        *m.expires, seconds_text(now)));
  }
  if (published > n + kClockLead) {
    throw j8::Error(fmt::format(
        "the release manifest says it was published at {}, ahead of this machine's clock ({}): check the clock",
        *m.published, seconds_text(now)));
  }
}

Manifest verify_release_manifest(std::string_view bytes, std::string_view signature, std::string_view key,
                                 std::string_view channel, UtcClock::time_point now, const std::optional<Seen>& stored) {
  // Drops surrounding whitespace, such as the final newline of a signature file, before decoding.
  auto trim = [](std::string_view t) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    return t;
  };
  auto public_key = crypto::base64_decode(trim(key));
  if (!public_key || public_key->size() != crypto::kEd25519PublicKeyLen) {
    throw j8::Error("the compiled-in release key is invalid");
  }
  auto sig = crypto::base64_decode(trim(signature));
  if (!sig) throw j8::Error("the manifest signature is not base64");
  if (sig->size() != crypto::kEd25519SignatureLen) throw j8::Error("the manifest signature must be 64 bytes");
  // The signature covers the label plus the exact bytes received, so reformatting the JSON
  // invalidates it, and a signature made under another label does not verify here.
  std::string message = std::string(kManifestLabel) + std::string(bytes);
  if (!crypto::ed25519_verify(*public_key, crypto::as_bytes(message), *sig)) {
    throw j8::Error("the manifest signature is not valid for the J8 release key; refusing this update");
  }
  // Parsed only after the signature holds, so unsigned bytes never reach the JSON reader.
  Manifest m = parse_manifest(bytes);
  check_channel_and_clock(m, channel, now);
  // With nothing stored there is nothing to roll back from, and the first verified manifest is
  // accepted.
  if (!stored) return m;
  auto old = parse_version(stored->version);
  // Unreadable stored state refuses the update instead of skipping the rollback check.
  if (!old) throw j8::Error(fmt::format("the stored update state names a bad version {}", stored->version));
  Micro old_published;
  try {
    old_published = utc_time(stored->published);
  } catch (...) {
    throw j8::Error("the stored update state has a bad time");
  }
  int order = compare(*parse_version(m.version), *old);
  if (order < 0) {
    throw j8::Error(fmt::format(
        "the release manifest offers j8 {}, older than j8 {} which this machine already verified on this channel: "
        "refusing a rolled-back manifest (the update server may be serving stale data)",
        m.version, stored->version));
  }
  // The same version with the same or a later time passes, so a re-signed manifest can extend its
  // validity. A newer version is not held to the stored time.
  if (order == 0 && utc_time(*m.published) < old_published) {
    throw j8::Error(fmt::format(
        "the release manifest for j8 {} was published at {}, before the copy this machine already verified ({}): "
        "refusing a replayed manifest",
        m.version, *m.published, stored->published));
  }
  return m;
}

}  // namespace j8::daemon::machine
