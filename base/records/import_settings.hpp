// The conversation import's settings (read and written) and the pieces of
// its summary that describe the index and its scans (written only).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace j8::records {

// A switch that is missing on input is on.
struct SourceSwitches {
  // Each initialiser doubles as the value for a key that is missing on input, so changing one
  // changes how existing settings read.
  bool claude_cli = true;
  bool claude_desktop = true;
  bool codex = true;
  bool muse = true;
  bool acp = true;
  bool operator==(const SourceSwitches&) const = default;
};

// Each member is marked defaulted in its table, so an empty object reads as the values set here:
// previews, editors and history on, no agents listed, nothing hidden.
struct ImportSettings {
  SourceSwitches sources;
  // An agent without an entry is not the same as one stored as false; a lookup with operator[]
  // would add a false entry and make two equal settings differ.
  std::map<std::string, bool> acp_agents;  // byte order of the names
  // A vector keeps its order and duplicates, and equality compares them: ["a", "b"] and ["b", "a"]
  // count as different settings.
  std::vector<std::string> hidden_projects;
  bool keep_previews = true;
  bool editors = true;
  bool claude_history = true;
  bool operator==(const ImportSettings&) const = default;
};

// Both counters start at 0, so a reader computing a share has to handle a total of 0 before
// dividing.
struct ImportProgress {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
};

// The counters are independent sums: nothing in the type ties threads to subagents or duplicates,
// so whoever fills them decides what overlaps. They are unsigned, so a difference below zero wraps
// to a huge number.
struct ImportCounts {
  std::uint64_t conversations = 0;
  std::uint64_t threads = 0;
  std::uint64_t subagents = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t sdk = 0;
  std::uint64_t projects = 0;
  std::uint64_t live = 0;
};

// One scan's counters, carried as the "stats" object inside ImportSourceStatus. A fresh value is
// all zeros, which reads the same as a scan that found nothing.
struct SourceScanStats {
  std::uint64_t files_seen = 0;
  std::uint64_t files_read = 0;
  std::uint64_t files_unchanged = 0;
  std::uint64_t files_incremental = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t records = 0;
  std::uint64_t bad_lines = 0;
  std::uint64_t oversize_lines = 0;
  std::uint64_t refused = 0;
  std::uint64_t changed_during_read = 0;
  // The one flag among the counters; ImportSourceStatus has its own member of the same name, and
  // the two are written at different levels.
  bool truncated = false;
};

// One row per source and instance: the summary figures sit directly in the row, the scan's detail
// one level down in stats.
struct ImportSourceStatus {
  std::string source;
  std::string instance_key;
  bool enabled = false;
  std::uint64_t threads = 0;
  std::uint64_t subagent_threads = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t millis = 0;
  // Has no skip_none in the table, so an absent time is still written, as null.
  std::optional<std::string> last_scan_at;
  // Separate from stats.truncated; nothing here copies one to the other, so code that fills the
  // row has to set both.
  bool truncated = false;
  // Written as null when there is no error, like last_scan_at, so the key is there either way.
  std::optional<std::string> error;
  SourceScanStats stats;
};

// The "titleSource" member of an imported thread.
enum class TitleSource { custom, agent, first_prompt, none };

}  // namespace j8::records

template <>
struct j8::json::Record<j8::records::SourceSwitches> {
  using T = j8::records::SourceSwitches;
  static constexpr std::string_view name = "SourceSwitches";
  // The defaulted mark on each switch is what lets an older or partial object read; a new switch
  // without it would no longer be optional on input.
  static constexpr auto members = std::make_tuple(
      field("claudeCli", &T::claude_cli, defaulted), field("claudeDesktop", &T::claude_desktop, defaulted),
      field("codex", &T::codex, defaulted), field("muse", &T::muse, defaulted), field("acp", &T::acp, defaulted));
};

template <>
struct j8::json::Record<j8::records::ImportSettings> {
  using T = j8::records::ImportSettings;
  static constexpr std::string_view name = "ImportSettings";
  // A missing "sources" gives a whole default SourceSwitches, while a present but partial one
  // fills its own gaps: {"sources":{"codex":false}} turns off codex alone.
  static constexpr auto members = std::make_tuple(
      field("sources", &T::sources, defaulted), field("acpAgents", &T::acp_agents, defaulted),
      field("hiddenProjects", &T::hidden_projects, defaulted), field("keepPreviews", &T::keep_previews, defaulted),
      field("editors", &T::editors, defaulted), field("claudeHistory", &T::claude_history, defaulted));
};

template <>
struct j8::json::Record<j8::records::ImportProgress> {
  using T = j8::records::ImportProgress;
  static constexpr std::string_view name = "ImportProgress";
  // No defaulted marks here, since this record is written and not read back.
  static constexpr auto members =
      std::make_tuple(field("filesDone", &T::files_done), field("filesTotal", &T::files_total));
};

template <>
struct j8::json::Record<j8::records::ImportCounts> {
  using T = j8::records::ImportCounts;
  static constexpr std::string_view name = "ImportCounts";
  // The keys are spelled out apart from the C++ names, so renaming a member leaves the output as
  // it is, while a member added to the struct stays out of it until it is listed here.
  static constexpr auto members = std::make_tuple(
      field("conversations", &T::conversations), field("threads", &T::threads), field("subagents", &T::subagents),
      field("duplicates", &T::duplicates), field("sdk", &T::sdk), field("projects", &T::projects),
      field("live", &T::live));
};

template <>
struct j8::json::Record<j8::records::SourceScanStats> {
  using T = j8::records::SourceScanStats;
  static constexpr std::string_view name = "SourceScanStats";
  static constexpr auto members = std::make_tuple(
      field("filesSeen", &T::files_seen), field("filesRead", &T::files_read),
      field("filesUnchanged", &T::files_unchanged), field("filesIncremental", &T::files_incremental),
      field("bytesRead", &T::bytes_read), field("records", &T::records), field("badLines", &T::bad_lines),
      field("oversizeLines", &T::oversize_lines), field("refused", &T::refused),
      field("changedDuringRead", &T::changed_during_read), field("truncated", &T::truncated));
};

template <>
struct j8::json::Record<j8::records::ImportSourceStatus> {
  using T = j8::records::ImportSourceStatus;
  static constexpr std::string_view name = "ImportSourceStatus";
  // "stats" nests through the SourceScanStats table, which therefore has to be specialised before
  // this record is used.
  static constexpr auto members = std::make_tuple(
      field("source", &T::source), field("instanceKey", &T::instance_key), field("enabled", &T::enabled),
      field("threads", &T::threads), field("subagentThreads", &T::subagent_threads),
      field("duplicates", &T::duplicates), field("millis", &T::millis), field("lastScanAt", &T::last_scan_at),
      field("truncated", &T::truncated), field("error", &T::error), field("stats", &T::stats));
};

template <>
struct j8::json::Enum<j8::records::TitleSource> {
  using E = j8::records::TitleSource;
  static constexpr std::string_view name = "TitleSource";
  // The spellings use an underscore, unlike the camelCase member keys: first_prompt is written
  // "first_prompt".
  static constexpr auto values = std::array{spelling(E::custom, "custom"), spelling(E::agent, "agent"),
                                            spelling(E::first_prompt, "first_prompt"), spelling(E::none, "none")};
};
