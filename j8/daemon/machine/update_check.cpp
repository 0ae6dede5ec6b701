/*
 * Finds out which release is on offer and refuses one that does not verify. check_release drives
 * it: it settles address, channel and key, loads the remembered state, fetches the manifest and
 * then its signature through fetch_limited, verifies them, and saves the version seen before
 * handing the manifest back. Two kinds of error part ways: an UpdateRefusal goes to record_refusal
 * before it is rethrown, while a plain j8::Error, such as a failed transfer, passes through
 * unrecorded. newer_release_for_this_target then turns the manifest into a yes or no for this
 * build.
 */
#include "j8/daemon/machine/update_check.hpp"

#include <curl/curl.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/integrity.hpp"
#include "base/device_records/machine.hpp"
#include "base/error/error.hpp"
#include "base/fs/data_dir.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/record.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/machine/release_manifest.hpp"

#ifndef J8_RELEASE_PUBLIC_KEY
#define J8_RELEASE_PUBLIC_KEY ""
#endif

namespace j8::daemon::machine {
namespace {

constexpr std::string_view kDefaultManifest = "https://releases.j8remote.dev/releases/manifest.json";
constexpr long kTimeoutMs = 10'000;

// What on_data shares with fetch_limited through CURLOPT_WRITEDATA. The over flag tells a body
// past the cap from other failed transfers, which libcurl's return code alone would not.
struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool over = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t len = size * n;
  // A body of exactly limit bytes passes. With limit 10 and 6 bytes held, a chunk of 4 is kept and
  // one of 5 sets over, since 11 > 10.
  if (s->body.size() + len > s->limit) {
    s->over = true;
    return 0;  // ends the transfer: nothing past the cap is read
  }
  s->body.append(data, len);
  return len;
}

std::string status_text(long code) {
  static const std::map<long, std::string_view> kReasons = {
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kReasons.find(code);
  return it == kReasons.end() ? std::to_string(code) : fmt::format("{} {}", code, it->second);
}

std::filesystem::path state_path(const std::filesystem::path& data) { return data / "update-state.json"; }

// Turns a failed read or parse into an UpdateRefusal, so that damaged state stops the check
// instead of passing for a first run. Absent text does count as a first run, with no version
// remembered for any channel.
device_records::UpdateStateFile load_state(const std::filesystem::path& data) {
  std::optional<std::string> text;
  try {
    text = fs::read_state_file(state_path(data), fs::Links::refuse, 1 << 20);
  } catch (const std::exception& e) {
    throw UpdateRefusal(fmt::format("refusing updates: {}", error_chain(e)));
  }
  if (!text) return {};
  try {
    return device_records::read_update_state(*text);
  } catch (const std::exception& e) {
    throw UpdateRefusal(fmt::format("refusing updates: {} does not read: {}", state_path(data).string(), e.what()));
  }
}

void save_state(const std::filesystem::path& data, const device_records::UpdateStateFile& s) {
  fs::write_state_file(state_path(data), device_records::update_state_json(s));
}

// A state file that does not read is left as it is: writing a fresh one
// would forget the versions already verified, and with them the refusal of
// a rolled-back manifest.
void record_refusal(const std::filesystem::path& data, const std::string& message) {
  // Failures are swallowed because check_release is about to rethrow the refusal itself, which a
  // lesser error must not replace.
  try {
    device_records::UpdateStateFile s = load_state(data);
    s.last_refusal = device_records::Note{audit::rfc3339_seconds(std::chrono::system_clock::now()), message};
    save_state(data, s);
  } catch (...) {
  }
}

}  // namespace

std::optional<std::string> release_public_key() {
#ifdef J8_RELEASE_TEST_KEY
  // A test build takes its release key from the environment.
  if (const char* k = std::getenv("J8_RELEASE_TEST_PUBLIC_KEY"); k && *k) return std::string(k);
#endif
  std::string_view built = J8_RELEASE_PUBLIC_KEY;
  if (built.empty()) return std::nullopt;
  return std::string(built);
}

std::optional<std::string> release_key_note() {
#ifdef J8_RELEASE_TEST_KEY
  const char* k = std::getenv("J8_RELEASE_TEST_PUBLIC_KEY");
  if (k && *k) {
    // The note makes a check of its own, base64 that decodes to 32 bytes, so a mistyped key shows
    // in the text; release_public_key returns the string as it stands.
    auto raw = crypto::base64_decode(k);
    std::string which = raw && raw->size() == 32 ? "fingerprint " + crypto::key_fingerprint(*raw)
                                                 : std::string("not a valid key, so every update is refused");
    return fmt::format(
        "test build: updates are checked with the test release key from J8_RELEASE_TEST_PUBLIC_KEY ({}), not a J8 "
        "release key",
        which);
  }
  return fmt::format("test build: the release key is taken from J8_RELEASE_TEST_PUBLIC_KEY, which is not set, so {}",
                     std::string_view(J8_RELEASE_PUBLIC_KEY).empty() ? "every update is refused"
                                                                      : "the built-in release key applies");
#else
  return std::nullopt;
#endif
}

std::optional<std::string> updates_off_reason() {
  if (release_public_key()) return std::nullopt;
  return std::string("this build has no release key, so it does not update itself");
}

bool auto_update_on(const std::filesystem::path& data) {
  try {
    auto text = fs::read_state_file(data / "config.json");
    return !text || json::from_json<device_records::MachineConfig>(*text).auto_update;
  } catch (...) {
    return true;
  }
}

// An override that is set but empty counts as unset. It does not change the key the signature is
// checked against, but the channel is derived from the address, so it can change which remembered
// version applies.
std::string manifest_address() {
  if (const char* u = std::getenv("J8_UPDATE_MANIFEST_URL"); u && *u) return u;
  return std::string(kDefaultManifest);
}

std::optional<std::string> fetch_limited(const std::string& url, std::size_t limit) {
  CURL* h = curl_easy_init();
  if (!h) throw j8::Error("building the HTTP client");
  std::unique_ptr<CURL, void (*)(CURL*)> guard(h, curl_easy_cleanup);
  char error[CURL_ERROR_SIZE] = {};
  Sink sink;
  sink.limit = limit;
  std::string agent = "j8/" + std::string(kOwnVersion);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  // A redirect is not followed: a 302 comes back as the final status and ends in the error for
  // codes outside 200 to 299.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // OpenSSL's own variable names another set of roots (a private CA).
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // Tested before rc: the 0 from on_data also makes curl_easy_perform fail with a write error, and
  // that message would hide the real reason.
  if (sink.over) throw j8::Error(fmt::format("{} is larger than {} bytes", url, limit));
  if (rc != CURLE_OK) {
    std::string why = error[0] ? error : curl_easy_strerror(rc);
    try {
      // Thrown and caught at once so that throw_with_nested has a current exception to carry as
      // the cause. A code of 0 means no response had arrived, hence "fetching" rather than
      // "reading".
      throw j8::Error(why);
    } catch (...) {
      std::throw_with_nested(j8::Error(code ? fmt::format("reading {}", url) : fmt::format("fetching {}", url)));
    }
  }
  if (code == 404) return std::nullopt;
  if (code < 200 || code > 299) throw j8::Error(fmt::format("{} answered HTTP {}", url, status_text(code)));
  return std::move(sink.body);
}

UpdateCheck newer_release_for_this_target(std::string_view current, const device_records::Manifest& m) {
  // latest is filled in even when nothing can be installed: a newer manifest without an asset for
  // kBuildTarget gives available false.
  UpdateCheck c{std::string(current), m.version, m.notes_url, false};
  c.available = is_newer_version(current, m.version) && m.assets.contains(std::string(kBuildTarget));
  return c;
}

device_records::Manifest check_release(const std::filesystem::path& data) {
  try {
    std::error_code ec;
    std::filesystem::create_directories(data, ec);
    std::string address = manifest_address();
    std::string channel = release_channel_of(address);
    // A build without a key refuses no manifest: it fetches none.
    auto key = release_public_key();
    if (!key) throw j8::Error(*updates_off_reason());
    // Loaded before the first request, so a state that does not read refuses the update without
    // touching the network.
    auto state = load_state(data);
    auto body = fetch_limited(address, kManifestMax);
    if (!body) throw j8::Error(fmt::format("{} answered HTTP 404 Not Found", address));
    // Catches an address that answers 200 with something other than a JSON object, such as an HTML
    // page. This is not a refusal, so nothing is recorded.
    if (body->empty() || body->front() != '{') {
      throw j8::Error(fmt::format("no release manifest is published at {} yet", address));
    }
    std::string sig_address = address + ".sig2";
    auto sig = fetch_limited(sig_address, kSignatureMax);
    if (!sig) {
      throw UpdateRefusal(fmt::format(
          "the release manifest at {} is unsigned for this j8 (no {}); refusing the update", address, sig_address));
    }
    std::optional<device_records::Seen> stored;
    if (auto it = state.channels.find(channel); it != state.channels.end()) stored = it->second;
    device_records::Manifest m;
    try {
      m = verify_release_manifest(*body, text::to_valid_utf8(*sig), *key, channel, std::chrono::system_clock::now(),
                                  stored);
    } catch (const std::exception& e) {
      throw UpdateRefusal(error_chain(e));
    }
    // Reached only after verification, so a rejected manifest cannot move the remembered version.
    // Failing to save is a refusal as well: without the record, the next check would compare
    // against an older entry or none.
    state.channels[channel] = device_records::Seen{m.version, m.published.value_or("")};
    try {
      save_state(data, state);
    } catch (const std::exception& e) {
      throw UpdateRefusal(error_chain(e));
    }
    return m;
  } catch (const UpdateRefusal& r) {
    record_refusal(data, r.what());
    throw;
  }
}

}  // namespace j8::daemon::machine
