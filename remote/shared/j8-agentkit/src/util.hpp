// Readings of texts that outside agent programs write: version banners,
// time stamps, paths with "~" or "$HOME", and the comparison form of paths.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace j8::agentkit {

// Which folder rules apply. The Linux layer always builds with linux_;
// the other kinds stay for the pure rules and their tables.
enum class PlatformKind { macos, linux_, windows };

struct Version {
  std::vector<std::uint64_t> parts;  // at least two
  std::string text;                  // parts and suffix as matched, never a leading "v"
  std::optional<std::string> suffix;
  // Compared part by part, a missing part counting as 0; false when `other`
  // holds no version. Suffixes play no part.
  bool at_least(std::string_view other) const;
};

// The first version number in `text` ("v1.2.3", "codex-cli 0.169.0", ...).
std::optional<Version> parse_version(std::string_view text);
// -1, 0 or 1; missing parts count as 0.
int compare_parts(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);

// "~/x", "$HOME/x", "${HOME}/x", "~\x", "%USERPROFILE%\x" and the bare forms,
// after quotes are stripped; any other text as a path.
std::filesystem::path expand_home(std::string_view text, const std::filesystem::path& home);
// "~" or "~/rest" for a path under `home` (whole components), else the path.
std::string tilde_path(const std::filesystem::path& path, const std::filesystem::path& home);

// The first `n` characters (never inside one).
std::string truncate_chars(std::string_view text, std::size_t n);
std::optional<std::string> first_nonempty_line(std::string_view text, std::size_t n);
// The lines of a text, without their "\n" or "\r\n"; the text after the
// last newline is a line too, even when empty.
std::vector<std::string_view> lines_of(std::string_view text);
// Unicode White_Space trimmed from both ends.
std::string_view trim(std::string_view text);
// Simple Unicode lower-casing (ASCII and beyond).
std::string lower_unicode(std::string_view text);

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);
// Numbers or texts, seconds or milliseconds, as agents write them.
std::optional<std::int64_t> record_timestamp_ms(const boost::json::value& value);

// "." dropped, ".." removes the part before it; the disk is not touched.
std::filesystem::path normalize_lexically(const std::filesystem::path& path);
// The comparison form of a path: "\" as "/", trailing "/" removed (one
// character kept), lower-cased when `lowercase` (never on Linux).
std::string normalize_path_key(const std::filesystem::path& path, bool lowercase);
bool path_within_folder(const std::filesystem::path& path, const std::filesystem::path& folder, bool lowercase);
inline bool text_contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}
// The member `name` of an object, or null (also when `v` is no object).
const boost::json::value* json_member(const boost::json::value& v, std::string_view name);

inline bool folds_case(PlatformKind kind) { return kind != PlatformKind::linux_; }

struct ModelChoice {
  std::string id;
  std::string source;
  std::optional<std::string> label;
  bool is_default = false;
};
std::vector<ModelChoice> claude_model_aliases();

// A text member of a parsed record, trimmed; none when the record is not an
// object, the member is missing, not a text, or blank.
std::optional<std::string> read_record_text(const boost::json::value& record, std::string_view name);
// "<anything>.jsonl", case counting.
bool is_claude_transcript_name(std::string_view name);
// "rollout-<anything>.jsonl", case counting.
bool is_codex_rollout_name(std::string_view name);

}  // namespace j8::agentkit
