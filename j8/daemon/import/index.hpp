// The conversation index, import/index.sqlite: the threads and projects the
// import read from the agents' histories, and its own small settings (kv).
// A cache the next pass can rebuild. One connection; the owner serialises.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/records/import_settings.hpp"
#include "j8/daemon/import/thread.hpp"
#include "remote/shared/j8-agentkit/src/projects/projects.hpp"

namespace j8::sql {
class Db;
}

namespace j8::daemon::imports {

using agentkit::ImportedProject;

struct ThreadCursor {
  std::int64_t time = 0;
  std::string id;
};

struct ThreadFilter {
  std::optional<std::string> parent;
  bool include_subagents = false, include_duplicates = false, include_sdk = false, include_archived = false;
  std::vector<std::string> sources;
  std::optional<std::string> project;
  std::optional<std::int64_t> since, until;
  std::optional<std::string> search;
  std::vector<std::string> hidden_paths;
  std::optional<ThreadCursor> cursor;
  std::uint64_t limit = 50;
};

// What a stored row is filed under, read from its columns alone.
struct StoredKey {
  std::string id, source, instance_key;
};

struct ThreadPage {
  std::vector<ImportedThread> threads;
  std::uint64_t total = 0;
};

struct ThreadDetail {
  std::optional<ImportedThread> thread;
  std::vector<ImportedThread> children;
};

// "\" "%" "_" escaped for LIKE ... ESCAPE '\'.
std::string like_escape(std::string_view text);

class IndexDb {
 public:
  // Creates the folder (private) and file; empties the tables when the
  // stored schema or device differs. Throws on failure.
  static std::unique_ptr<IndexDb> open(const std::filesystem::path& file, const std::string& device);
  ~IndexDb();

  // Asked once per thread, in order: true where the stored row is known to
  // be that thread as it stands, which then is not written again.
  using StoredAsIs = std::function<bool(const ImportedThread&)>;

  void upsert_threads(const std::vector<ImportedThread>& threads, const StoredAsIs& stored = {});
  // Upserts, then deletes the stored rows of those (source key, instance
  // key) pairs that are not among `threads`; the number deleted.
  std::size_t sync_instances(const std::vector<std::pair<std::string, std::string>>& pairs,
                             const std::vector<ImportedThread>& threads, const StoredAsIs& stored = {});
  std::size_t delete_source(const std::string& key);
  void replace_projects(const std::vector<ImportedProject>& projects);
  void clear_previews();
  std::vector<ImportedThread> all_threads();
  std::vector<StoredKey> thread_keys();
  // Deletes the rows of sources `settings` has switched off, and of login
  // homes (Claude Code, the desktop app, Codex) not among `home_keys`; the
  // number deleted.
  std::size_t delete_orphans(const records::ImportSettings& settings, const std::set<std::string>& home_keys);
  std::vector<ImportedThread> threads_by_source(const std::string& key);
  std::optional<ImportedThread> get_thread(const std::string& id);
  std::vector<ImportedProject> list_projects();
  std::optional<std::string> kv_get(const std::string& key);
  void kv_set(const std::string& key, const std::string& value);
  // Runs the write steps of `steps` with one commit (and one sync of the
  // file) for all. A step that throws takes back its own writes; the steps
  // before it stay written, as if each had committed, and the failure is
  // rethrown. (Where SQLite itself ends the transaction, as it may on a
  // full disk or an I/O error, the index stays as it was before them.)
  void in_one_commit(const std::function<void()>& steps);

  // Gives back the page cache and the mapped pages a pass or a search left;
  // the next read maps and caches what it reads again. Ends hold_little().
  void release_memory();
  // For a pass: a small page cache and reads through it rather than through
  // a mapping of the file, until release_memory().
  void hold_little();

  ThreadPage list_threads(const ThreadFilter& f);
  ThreadDetail thread_detail(const std::string& id);
  records::ImportCounts counts();

  sql::Db& db() { return *db_; }

 private:
  explicit IndexDb(std::unique_ptr<sql::Db> db);
  std::vector<ImportedThread> read_threads(const char* sql, const std::optional<std::string>& arg);
  std::unique_ptr<sql::Db> db_;
};

}  // namespace j8::daemon::imports
