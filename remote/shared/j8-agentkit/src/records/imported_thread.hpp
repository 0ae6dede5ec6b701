// One imported agent conversation as the index keeps it, with its JSON form
// (every member present, in a fixed order), its id and the title rule every
// reader follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/records/file_identity.hpp"
#include "base/records/import_settings.hpp"

namespace j8::agentkit {

using records::TitleSource;

enum class SourceKind { claude_cli, claude_desktop, codex, muse, acp };
struct ThreadSource {
  SourceKind kind = SourceKind::claude_cli;
  std::string agent;  // the ACP agent's id
  bool operator==(const ThreadSource&) const = default;
};

enum class ThreadOrigin { terminal, desktop_app, ide, sdk, j8, unknown };

enum class ResumeKind { claude_resume, codex_thread, acp_load, acp_resume, muse_resume, none };
struct ResumeHandle {
  ResumeKind kind = ResumeKind::none;
  std::string value;  // the session or thread id, or the reason for none
  bool operator==(const ResumeHandle&) const = default;
};

struct SourceRef {
  bool rpc = false;
  std::string path;  // file: the path read; rpc: the method
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const SourceRef&) const = default;
};

struct ImportedThread {
  std::string id, device_id;
  ThreadSource source;
  ThreadOrigin origin = ThreadOrigin::unknown;
  std::string instance_key, native_session_id;
  std::optional<std::string> cwd, project_id, title;
  TitleSource title_source = TitleSource::none;
  std::optional<std::string> model;
  std::optional<std::int64_t> created_at, updated_at;
  std::uint64_t message_count = 0;
  std::optional<std::string> git_branch;
  bool archived = false;
  std::optional<std::string> parent_id, agent_label;
  std::optional<std::uint32_t> live_pid;
  ResumeHandle resume;
  SourceRef source_ref;
  std::optional<std::string> preview, duplicate_of, cli_version;
  bool operator==(const ImportedThread&) const = default;
};

std::string_view origin_name(ThreadOrigin o);
std::string thread_source_key(const ThreadSource& s);
std::string imported_thread_id(std::string_view device, const ThreadSource& s, std::string_view instance_key,
                               std::string_view session);
ImportedThread new_imported_thread(std::string device, ThreadSource s, std::string instance_key,
                                   std::string session, SourceRef ref);
// Trimmed, cut to 200 characters; taken when its source ranks at least as
// high as the thread's current one.
void offer_title(ImportedThread& t, std::string_view text, TitleSource from);
// A file read, as the thread's source reference.
SourceRef file_source_ref(const std::string& path, const records::FileIdentity& identity);
std::int64_t file_mtime_ms(const records::FileIdentity& identity);
// 36 bytes: hexadecimal digits with "-" at 8, 13, 18 and 23.
bool is_uuid_text(std::string_view s);
// updatedAt, else createdAt, else 0.
std::int64_t sort_time(const ImportedThread& t);

boost::json::value thread_to_value(const ImportedThread& t);
std::string thread_json(const ImportedThread& t);
// Throws j8::json::DataError (or boost's parse error as ReadError).
ImportedThread thread_from_value(const boost::json::value& v);
ImportedThread thread_from_json(std::string_view text);

}  // namespace j8::agentkit
