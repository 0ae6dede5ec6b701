// The import's scan pass: every enabled login home's Claude Code transcripts
// and Codex rollouts read into imported threads, incrementally through a
// cursor per file (an unchanged file is not read, a grown one from where
// the last read stopped), and the projects they belong to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/device_records/packed_record.hpp"
#include "base/device_records/scan_state.hpp"
#include "base/records/import_settings.hpp"
#include "j8/daemon/import/listed.hpp"
#include "j8/daemon/import/thread.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"
#include "remote/shared/j8-agentkit/src/readers/claude_cli.hpp"
#include "remote/shared/j8-agentkit/src/projects/projects.hpp"
#include "remote/shared/j8-agentkit/src/records/codex.hpp"

namespace j8::daemon::imports {

using agentkit::ClaudeAccum;
using agentkit::fold_claude_record;
using CodexAccum = agentkit::RolloutSummary;
// The cursors' facts are kept packed: one per file read.
template <class Accum>
using Cursors = device_records::CursorStore<device_records::PackedRecord<Accum>>;
using ImportScanState =
    device_records::ScanState<device_records::PackedRecord<ClaudeAccum>, device_records::PackedRecord<CodexAccum>>;

struct SourceScan {
  records::ImportSourceStatus status;
};

struct PassResult {
  std::vector<ImportedThread> threads;
  std::vector<std::pair<std::string, std::string>> instances;  // (source key, instance key) scanned
  std::vector<agentkit::ImportedProject> projects;
  std::vector<records::ImportSourceStatus> sources;
  std::size_t scanned_rows = 0;  // threads before the reused rows were added
  std::vector<std::string> home_keys;  // of every login home discovered
  boost::json::value config;           // the agents' configuration summary
};

// The stored rows of a source key, for the sources a pass does not list
// again (Muse and ACP agents outside a full pass). Empty when the index is
// closed.
using StoredRows = std::function<std::vector<ImportedThread>(const std::string& source_key)>;
// Given, a Claude home's transcripts are read newest first in chunks of 100
// and each chunk's threads handed over with the files done and listed (a
// first pass writes them at once); the threads of the Codex homes read
// beside them are handed over in chunks too, once read, with no count of
// files (0 of 0). A throw ends the pass. Called from more than one thread.
using ChunkSink = std::function<void(const std::vector<ImportedThread>& chunk, std::size_t done, std::size_t total)>;

// For the watcher's changes. The threads of the transcript that a changed
// file under a Claude home's "projects" folder belongs to (the transcript,
// a subagent's file, the custom title of its folder), read through the
// home's cursors; none when it belongs to none or `handled` (the
// transcripts done in this batch) holds it already.
std::vector<ImportedThread> changed_transcript_threads(const agentkit::AgentEnv& env, const std::string& device,
                                                       const std::string& instance, const std::filesystem::path& home,
                                                       const std::filesystem::path& changed, ImportScanState& state,
                                                       std::set<std::string>& handled);
// A Codex home's threads from its rollout files, through the home's cursors.
std::vector<ImportedThread> codex_rollout_threads(const agentkit::AgentEnv& env, const std::string& device,
                                                  const std::string& instance, const std::filesystem::path& home,
                                                  ImportScanState& state);

// The candidate files' order by their modification times (none when the
// time could not be read): a file with a time first, the newer first; two
// without keep their order under a stable sort.
bool import_file_order(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b);

// "claude:home:/x" for a home at /x.
std::string home_instance_key(std::string_view provider, const std::filesystem::path& home);

// One pass over the homes given (or those discovered when empty). `state`
// holds the cursors and is changed in place; cursors of files no longer
// listed are dropped. Codex homes are listed through the app server when
// `agents` has one; Muse and the ACP agents are started only when `full`.
// `state_done` is called once `state` is as the pass leaves it, before the
// pass's last steps.
PassResult scan_pass(const agentkit::AgentEnv& env, const std::string& device, const records::ImportSettings& settings,
                     const std::vector<agentkit::LoginHome>& homes, ImportScanState& state,
                     const ImportAgents& agents = {}, bool full = false, const StoredRows& stored = {},
                     const ChunkSink& chunks = {}, const std::function<void()>& state_done = {});

}  // namespace j8::daemon::imports

template <>
struct j8::json::Record<j8::agentkit::RolloutSummary> {
  using T = j8::agentkit::RolloutSummary;
  static constexpr std::string_view name = "CodexAccum";
  static constexpr auto members = std::make_tuple(
      field("first_ms", &T::first_ms), field("last_ms", &T::last_ms), field("session_id", &T::session_id),
      field("cwd", &T::cwd), field("git_branch", &T::git_branch), field("repository_url", &T::repository_url),
      field("cli_version", &T::cli_version), field("originator", &T::originator), field("source", &T::source),
      field("model", &T::model), field("first_event_prompt", &T::first_event_prompt),
      field("first_item_prompt", &T::first_item_prompt), field("parent_thread_id", &T::parent_thread_id),
      field("event_user_messages", &T::event_user_messages, defaulted),
      field("item_user_messages", &T::item_user_messages, defaulted),
      field("assistant_messages", &T::assistant_messages, defaulted), field("lines", &T::lines, defaulted),
      field("bad_lines", &T::bad_lines, defaulted));
};
