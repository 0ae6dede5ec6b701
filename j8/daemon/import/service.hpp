// The conversation import service: the index connection, the settings
// (import.json), the published status, the worker thread "j8-import" that
// runs every pass (at start, on request, on the watcher's batches and at the
// latest 300 s after the last), and the watcher "j8-import-watch" (inotify,
// a watch per folder of the agents' session trees, new ones too). Each
// member sits behind its own lock; no user holds two at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "base/crypto/bytes.hpp"
#include "base/error/error.hpp"
#include "base/records/import_settings.hpp"
#include "j8/daemon/import/index.hpp"
#include "j8/daemon/import/scan.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"

namespace j8::daemon::imports {

inline constexpr std::string_view kIndexClosed = "the import index could not be opened";
inline constexpr std::string_view kNotRunning = "the import index is not running on this machine";
inline constexpr std::string_view kRescanTooSoon = "a rescan was started less than a minute ago; try again shortly";

struct ImportStatus {
  std::string state = "idle";  // idle, indexing, ready, error
  records::ImportProgress progress;
  std::vector<records::ImportSourceStatus> sources;
  std::optional<std::int64_t> last_pass_ms;  // when the last pass ended, Unix ms
  std::uint64_t pass_millis = 0;
  std::optional<std::int64_t> next_check_ms;
  std::optional<std::string> error;
  std::uint64_t passes = 0;
};

class ImportService : public std::enable_shared_from_this<ImportService> {
 public:
  using EnvSource = std::function<agentkit::AgentEnv()>;
  using HomesSource = std::function<std::vector<agentkit::LoginHome>()>;
  // The agents a pass may start (the Codex app server, Muse, ACP agents).
  using AgentsSource = std::function<ImportAgents()>;

  // Reads import.json (a missing or unreadable one gives the defaults) and
  // opens import/index.sqlite; a failed open is logged and leaves the
  // service without an index. Blocking.
  static std::shared_ptr<ImportService> open(const std::filesystem::path& data_dir, std::string device,
                                             EnvSource env, HomesSource homes, AgentsSource agents = {});
  ~ImportService();

  // Starts the worker (with a first pass) and the watcher.
  void start();
  void stop();

  // Runs `f(IndexDb&)` under the index lock; throws j8::Error
  // kIndexClosed without an index. Blocking.
  template <class F>
  auto with_index(F&& f) -> decltype(f(std::declval<IndexDb&>())) {
    std::lock_guard lock(index_mutex_);
    if (!index_) throw j8::Error(std::string(kIndexClosed));
    return f(*index_);
  }

  records::ImportSettings settings_snapshot() const;
  // The configuration summary of the last pass; none before the first.
  std::optional<boost::json::value> config_snapshot() const;
  ImportStatus status_snapshot() const;
  const std::string& device() const { return device_; }
  // Merges `patch` into the current settings, writes import.json and
  // applies it (rows of switched-off sources deleted, previews dropped),
  // then asks for a pass. Throws json::ReadError for a bad patch, j8::Error
  // when the file cannot be written (nothing changed then). Blocking.
  records::ImportSettings save_settings(const boost::json::value& patch);
  // A client's request for a pass: true when one was asked of the worker,
  // false when a pass is already running (nothing is sent). Throws
  // j8::Error kNotRunning without a worker, kRescanTooSoon within a minute
  // of the last request that got past that check. A full pass also lists
  // Muse's and the ACP agents' sessions.
  bool request_rescan(bool full);
  void note_list_time();

  // Runs one pass now on the calling thread (the worker's body).
  void run_pass(bool full = false);
  // Applies one batch of the watcher's changed paths on the calling thread
  // (the worker's): only the changed Claude transcripts are read again, the
  // live marks of a home whose sessions changed are brought up to date, and
  // a change in a Codex home reads its homes again. Never deletes rows.
  void apply_file_changes(const std::vector<std::filesystem::path>& paths);
  // Hands a batch to the worker.
  void queue_file_changes(std::vector<std::filesystem::path> paths);

  agentkit::AgentEnv env() const { return env_(); }
  // The registry's login homes, else those discovered now. Blocking.
  std::vector<agentkit::LoginHome> current_homes() const;

 private:
  ImportService() = default;
  void worker_loop();
  void watch_loop();
  // Asks the worker for a pass (the settings' own requests, a pass run
  // again); a request while one is queued makes it full if either is.
  void queue_pass(bool full);

  std::filesystem::path settings_file_;
  std::string device_;
  EnvSource env_;
  HomesSource homes_;
  AgentsSource agents_;

  mutable std::mutex index_mutex_;
  std::unique_ptr<IndexDb> index_;  // set by open() alone, before the service is shared

  mutable std::mutex settings_mutex_;
  records::ImportSettings settings_;
  std::mutex update_mutex_;  // one settings update, from copy to apply
  std::atomic<std::uint64_t> settings_generation_{0};

  mutable std::mutex status_mutex_;
  ImportStatus status_;

  mutable std::mutex config_mutex_;
  std::optional<boost::json::value> config_;

  std::mutex pass_mutex_;  // passes never overlap
  ImportScanState scan_state_;
  // What the last pass committed (a digest of each thread's row, by id): an
  // unchanged pass writes nothing. Digests rather than the threads, which
  // held more memory than the index itself between passes.
  struct Committed {
    std::vector<crypto::Digest32> threads;
    std::string projects;
    std::uint64_t generation = 0;
  };
  std::optional<Committed> committed_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  bool pass_wanted_ = false;
  bool full_wanted_ = false;
  std::deque<std::vector<std::filesystem::path>> batches_;
  bool stopping_ = false;
  bool running_ = false;  // the worker takes requests

  std::mutex rescan_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_rescan_;
  std::atomic<std::int64_t> last_list_ms_{0};

  std::thread worker_, watcher_;
  int watch_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
};

}  // namespace j8::daemon::imports
