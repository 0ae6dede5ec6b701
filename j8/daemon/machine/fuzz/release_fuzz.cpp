// What the release server, Z8 Ozez and another device's daemon send: release
// manifests with their signatures, the update state and marker files, a
// doctor report, code paths and Z8 Ozez's redirects. Read or refused, never
// a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "base/device_records/update.hpp"
#include "base/error/error.hpp"
#include "j8/cli/shared/json_entries.hpp"
#include "j8/daemon/machine/codeproxy_rules.hpp"
#include "j8/daemon/machine/doctor.hpp"
#include "j8/daemon/machine/release_manifest.hpp"

namespace m = j8::daemon::machine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line stands for the signature file, the rest for the manifest.
  auto nl = text.find('\n');
  std::string_view signature = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl);
  std::string_view manifest = nl == std::string_view::npos ? text : text.substr(nl + 1);
  try {
    (void)m::parse_manifest(manifest);
  } catch (const std::exception&) {
  }
  try {
    (void)m::verify_release_manifest(manifest, signature, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "stable",
                                     m::UtcClock::now(), m::Seen{"0.1.0", "2026-01-01T00:00:00Z"});
  } catch (const std::exception&) {
  }
  (void)m::is_newer_version("0.1.10-beta", text);
  try {
    (void)m::release_channel_of(text);
  } catch (const std::exception&) {
  }
  for (auto read : {+[](std::string_view t) { (void)j8::device_records::read_update_state(t); },
                    +[](std::string_view t) { (void)j8::device_records::read_pending(t); }}) {
    try {
      read(text);
    } catch (const std::exception&) {
    }
  }
  boost::system::error_code ec;
  auto report = boost::json::parse(text, ec);
  if (!ec) (void)m::doctor_report_text(j8::cli::doctor_checks_from_json(report), true);
  try {
    (void)m::check_code_path(text);
  } catch (const std::exception&) {
  }
  j8::http::Headers answer;
  answer.add("location", std::string(text));
  answer.add("connection", std::string(signature));
  (void)m::forward_answer_headers(answer, false, 4000);
  return 0;
}
