// The self-test's records and their pure pieces: the plan, the report's
// three forms (progress line, text report with shareable summary, JSON),
// the refusal mapping, the approval forecast, the test payload and the
// clean-up command. Everything here is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace j8::commands::selftest {

enum class CheckStatus : std::uint8_t { pass, warn, fail, blocked, skip };

std::string_view status_json_word(CheckStatus s);
std::string_view status_report_word(CheckStatus s);

struct CheckOutcome {
  CheckStatus status = CheckStatus::pass;
  std::string detail;
  std::optional<std::string> fix;
  boost::json::value data;
};

struct SelftestCheck {
  std::string id, name;
  CheckStatus status = CheckStatus::pass;
  std::string detail;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> fix;
  boost::json::value data;
};

struct HostFacts {
  std::string name, os, version;
};

struct SelftestReport {
  HostFacts peer, local;
  std::string profile, started_at;
  std::vector<SelftestCheck> checks;
  std::uint64_t duration_ms = 0;
};

SelftestCheck make_check(std::string id, std::string name, CheckOutcome o, std::uint64_t ms);
std::string report_line(std::string_view text);
std::string format_check_duration(std::uint64_t ms);
std::string progress_line(const SelftestCheck& c);
std::string report_verdict(const std::vector<SelftestCheck>& checks);
std::string print_selftest_report(const SelftestReport& r);
std::string redact(std::string_view text);
std::string redact_home_paths(const SelftestReport& r);
boost::json::value selftest_report_json(const SelftestReport& r);
bool any_failed(const SelftestReport& r);

// The nine keys in their fixed order.
const std::vector<std::string>& check_order();
// The planned keys, or throws j8::Error with the unknown-check text.
std::vector<std::string> plan_checks(const std::vector<std::string>& include, bool full);

// The mode of `scope` for `caller` in a policy answer.
std::string policy_mode(const boost::json::value& policy, std::string_view caller, std::string_view scope);
struct ScopeNeed {
  std::string scope, mode;
  std::vector<std::string> checks;
  std::uint32_t count = 0;
};
std::vector<ScopeNeed> forecast_approvals(const boost::json::value& policy, std::string_view caller,
                                          const std::vector<std::string>& plan, std::string_view peer_os);

// A failed request as a check outcome: blocked, skip (501) or fail.
CheckOutcome selftest_approval_hint(const std::exception& e, std::string_view device, std::string_view label);

// The deterministic test content for `seed` (xorshift64*, 8 little-endian
// bytes a step), made piece by piece: every piece but the last must be a
// multiple of 8 bytes long.
class SelftestPayload {
 public:
  explicit SelftestPayload(std::string_view seed);
  void fill(std::span<char> out);

 private:
  std::uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

// A run tag is exactly 8 lowercase hexadecimal digits; a marker holds only
// ASCII letters, digits and '-'. Both end up inside a shell script.
bool valid_run_tag(std::string_view tag);
bool valid_marker(std::string_view marker);
struct ProgramCall {
  std::string program;
  std::vector<std::string> args;
};
// Throws j8::Error when the tag or the marker is not of the forms above.
// The voice check's measurement of a raw 48 kHz mono s16le recording.
struct ToneMeasurement {
  double hz = 0;         // median of the windows' dominant frequencies, 0.1 Hz
  double rms = 0;        // the loudest window's RMS of raw sample values
  double seconds = 0;    // samples / 48000
  double spread_hz = 0;  // highest minus lowest window frequency, 0.1 Hz
  unsigned windows = 0;  // windows measured, at most 7
};

// None for fewer than 24000 samples. Windows of 24000 samples every 12000;
// the loud ones (RMS at least half the largest), at most 7 evenly spaced.
std::optional<ToneMeasurement> analyze_tone_recording(std::span<const std::uint8_t> raw);

// The shortest decimal form of a number: 440, 439.9.
std::string shortest_number(double v);

// The voice loop's verdict once the child has stopped: a session left open
// fails; a tone within 5 Hz of 440 at level 200 or more passes; another
// measurement fails; no measurement warns with `note`.
CheckOutcome voice_loop_outcome(std::string_view peer, std::uint64_t packets, const std::optional<ToneMeasurement>& tone,
                                std::string_view note, bool session_closed, boost::json::value data);

ProgramCall selftest_cleanup_command(std::string_view os, std::string_view tag, std::string_view marker);

}  // namespace j8::commands::selftest
