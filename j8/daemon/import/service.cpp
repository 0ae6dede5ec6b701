#include "j8/daemon/import/service.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "base/async/free_memory.hpp"
#include "base/async/for_blocks.hpp"
#include "base/async/helpers.hpp"
#include "base/device_records/import_settings.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/read_error.hpp"
#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/import/chunk_writer.hpp"
#include "remote/shared/j8-agentkit/src/login_homes.hpp"

namespace j8::daemon::imports {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLog = "j8::daemon::import";
constexpr auto kFallback = 300s;
constexpr auto kBatchQuiet = 2000;  // ms after the last change
constexpr std::size_t kBatchPaths = 10000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string error_text(const std::exception& e) { return e.what(); }

// Long history reads yield to the person's own work.
// Tests on a loaded machine set J8_TEST_IMPORT_NICE: the agents a pass
// starts inherit the niceness, and at 19 they miss their answer limits there.
void background_priority() {
  int nice = 19;
  if (const char* v = std::getenv("J8_TEST_IMPORT_NICE"); v && *v >= '0' && *v <= '9') nice = std::atoi(v);
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice);
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
}

// Objects merged member by member one level down ("sources", "acpAgents"),
// other members replaced.
bj::value merged(bj::value current, const bj::value& patch) {
  if (!patch.is_object()) throw j8::json::DataError("the settings must be a JSON object");
  auto& out = current.as_object();
  for (const auto& kv : patch.as_object()) {
    auto* old = out.if_contains(kv.key());
    if (old && old->is_object() && kv.value().is_object()) {
      for (const auto& inner : kv.value().as_object()) old->as_object()[inner.key()] = inner.value();
    } else {
      out[kv.key()] = kv.value();
    }
  }
  return current;
}

}  // namespace

std::shared_ptr<ImportService> ImportService::open(const stdfs::path& data_dir, std::string device, EnvSource env,
                                                   HomesSource homes, AgentsSource agents) {
  std::shared_ptr<ImportService> s(new ImportService());
  s->agents_ = std::move(agents);
  s->device_ = std::move(device);
  s->env_ = std::move(env);
  s->homes_ = std::move(homes);
  s->settings_file_ = data_dir / "import.json";
  std::error_code ec;
  if (stdfs::exists(s->settings_file_, ec)) {
    try {
      std::string text;
      {
        std::ifstream in(s->settings_file_, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
      }
      s->settings_ = device_records::read_import_settings(bj::parse(text));
    } catch (const std::exception& e) {
      log::warn(kLog, "import: {} unreadable, using the defaults: {}", s->settings_file_.string(), e.what());
    }
  }
  try {
    s->index_ = IndexDb::open(data_dir / "import" / "index.sqlite", s->device_);
    if (auto saved = s->index_->kv_get("scan_state")) {
      try {
        s->scan_state_ = j8::json::from_json<ImportScanState>(*saved);
      } catch (const std::exception&) {
        // A saved position that does not read: the next pass reads everything.
      }
    }
  } catch (const std::exception& e) {
    log::error(kLog, "import: the index could not be opened: {}", e.what());
  }
  return s;
}

ImportService::~ImportService() { stop(); }

std::vector<agentkit::LoginHome> ImportService::current_homes() const {
  std::vector<agentkit::LoginHome> homes = homes_ ? homes_() : std::vector<agentkit::LoginHome>{};
  if (homes.empty()) homes = agentkit::discover_agent_homes(env_());
  return homes;
}

records::ImportSettings ImportService::settings_snapshot() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

std::optional<bj::value> ImportService::config_snapshot() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

ImportStatus ImportService::status_snapshot() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void ImportService::note_list_time() { last_list_ms_ = now_ms(); }

records::ImportSettings ImportService::save_settings(const bj::value& patch) {
  // Held from the copy to the apply, so that a second update merges into
  // the first's result instead of dropping it.
  std::lock_guard update(update_mutex_);
  records::ImportSettings before = settings_snapshot();
  records::ImportSettings after = device_records::read_import_settings(merged(j8::json::to_value(before), patch));
  fs::write_state_file(settings_file_, j8::json::to_json_pretty(after));
  {
    std::lock_guard lock(settings_mutex_);
    settings_ = after;
  }
  ++settings_generation_;
  // The new settings hold from here; a failed clean-up is left to the next
  // pass, which drops the rows of switched-off sources.
  try {
    with_index([&](IndexDb& db) {
      if (before.sources.claude_cli && !after.sources.claude_cli) db.delete_source("claude_cli");
      if (before.sources.claude_desktop && !after.sources.claude_desktop) db.delete_source("claude_desktop");
      if (before.sources.codex && !after.sources.codex) db.delete_source("codex");
      if (before.sources.muse && !after.sources.muse) db.delete_source("muse");
      if (before.sources.acp && !after.sources.acp) db.delete_source("acp:");
      for (const auto& [agent, on] : after.acp_agents) {
        auto was = before.acp_agents.find(agent);
        if (!on && (was == before.acp_agents.end() || was->second)) db.delete_source("acp:" + agent);
      }
      if (before.keep_previews && !after.keep_previews) db.clear_previews();
      return 0;
    });
  } catch (const std::exception& e) {
    log::warn(kLog, "import: settings saved, index clean-up left to the next pass: {}", e.what());
  }
  bool switched_on = (!before.sources.claude_cli && after.sources.claude_cli) ||
                     (!before.sources.claude_desktop && after.sources.claude_desktop) ||
                     (!before.sources.codex && after.sources.codex) || (!before.sources.muse && after.sources.muse) ||
                     (!before.sources.acp && after.sources.acp);
  // The hidden folders, the previews' switch and the per-agent switches
  // take effect without a pass.
  if (switched_on || before.editors != after.editors || before.claude_history != after.claude_history) {
    queue_pass(switched_on);
  }
  return after;
}

bool ImportService::request_rescan(bool full) {
  {
    std::lock_guard lock(queue_mutex_);
    if (!running_ || stopping_) throw j8::Error(std::string(kNotRunning));
  }
  {
    // Counted from the last request that got this far, whether or not it
    // found a pass running.
    std::lock_guard lock(rescan_mutex_);
    auto now = std::chrono::steady_clock::now();
    if (last_rescan_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_rescan_).count() < 60) {
      throw j8::Error(std::string(kRescanTooSoon));
    }
    last_rescan_ = now;
  }
  if (status_snapshot().state == "indexing") return false;
  std::lock_guard lock(queue_mutex_);
  if (!running_ || stopping_) return false;
  pass_wanted_ = true;
  full_wanted_ = full_wanted_ || full;
  queue_cv_.notify_all();
  return true;
}

void ImportService::queue_pass(bool full) {
  std::lock_guard lock(queue_mutex_);
  if (!running_ || stopping_) return;
  pass_wanted_ = true;
  full_wanted_ = full_wanted_ || full;
  queue_cv_.notify_all();
}

void ImportService::run_pass(bool full) {
  std::lock_guard pass(pass_mutex_);
  auto started = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(status_mutex_);
    status_.state = "indexing";
  }
  const std::uint64_t generation = settings_generation_;
  records::ImportSettings settings = settings_snapshot();
  std::string error;
  bool stale_settings = false;
  PassResult result;
  try {
    agentkit::AgentEnv env = env_();
    env.keep_previews = settings.keep_previews;
    ImportAgents agents = agents_ ? agents_() : ImportAgents{};
    auto stored = [this](const std::string& key) {
      try {
        return with_index([&](IndexDb& db) { return db.threads_by_source(key); });
      } catch (const std::exception&) {
        return std::vector<ImportedThread>{};  // a closed index reuses nothing
      }
    };
    // Until a first pass has finished, each chunk of transcripts is written
    // as it is read, and the progress shown.
    ChunkSink chunks;
    std::optional<ChunkWriter> writer;
    if (status_snapshot().passes == 0) {
      writer.emplace(
          [this](const std::vector<ImportedThread>& rows) {
            with_index([&](IndexDb& db) {
              db.upsert_threads(rows);
              return 0;
            });
          },
          [this](std::size_t done, std::size_t total) {
            std::lock_guard lock(status_mutex_);
            status_.progress.files_done = done;
            status_.progress.files_total = total;
          });
      chunks = [this, &writer](const std::vector<ImportedThread>& chunk, std::size_t done, std::size_t total) {
        // A closed index ends the pass at its first chunk, as a write would.
        if (!index_) throw j8::Error(std::string(kIndexClosed));
        writer->add(chunk, done, total);
      };
    }
    // The read positions' text, written out beside the pass's last steps,
    // the digests and the rows' writes where the pass is sure to write (its
    // first, or new settings or projects): it took longer than all the rows'
    // writes. (Without a thread to spare, at the write itself.)
    std::future<std::string> state_json;
    auto start_state_json = [&] {
      state_json = std::async(std::launch::async | std::launch::deferred,
                              [this] { return device_records::scan_state_json(scan_state_); });
    };
    auto state_done = [&] {
      if (!committed_ || committed_->generation != generation) start_state_json();
    };
    result = scan_pass(env, device_, settings, current_homes(), scan_state_, agents, full, stored, chunks, state_done);
    // The chunks still waiting are written with all the rest below.
    if (writer) writer->stop();
    {
      std::lock_guard lock(config_mutex_);
      config_ = result.config;
    }
    std::string projects_json = j8::json::to_json(result.projects);
    const bool writes = !committed_ || committed_->generation != generation || committed_->projects != projects_json;
    if (writes && !state_json.valid()) start_state_json();
    // Compared by id: a first pass reads newest first, the later ones in
    // folder order, and the same rows in another order are no change.
    std::vector<ImportedThread*> sorted;
    sorted.reserve(result.threads.size());
    for (auto& t : result.threads) sorted.push_back(&t);
    std::sort(sorted.begin(), sorted.end(), [](const ImportedThread* a, const ImportedThread* b) { return a->id < b->id; });
    // Each row's digest once, for this comparison and the chunks' below,
    // on a few helpers: one thread took 40-55 ms of the pass's end.
    std::vector<crypto::Digest32> row_digests(result.threads.size());
    async::for_blocks(row_digests.size(), 128, 6, [&](std::size_t i) { row_digests[i] = row_digest(result.threads[i]); });
    auto digest_of = [&](const ImportedThread& t) { return row_digests[&t - result.threads.data()]; };
    std::vector<crypto::Digest32> digests;
    digests.reserve(sorted.size());
    for (const auto* t : sorted) digests.push_back(digest_of(*t));
    bool unchanged = !writes && committed_->threads == digests;
    // The rows the chunks committed need not be written again as they are.
    ChunkWriter::Written written;
    if (writer) written = writer->finish();
    // Asked of the pass's own threads (result.threads), which digest_of holds.
    auto stored_as_is = [&written, &digest_of](const ImportedThread& t) {
      auto it = written.find(t.id);
      if (it == written.end()) return false;
      // Asked once per id: a later thread of the same id is written.
      bool same = it->second == digest_of(t);
      written.erase(it);
      return same;
    };
    if (!unchanged) with_index([&](IndexDb& db) {
      // A pass read under settings changed since would put back the rows of
      // a source just switched off: it is dropped and run again.
      if (settings_generation_ != generation) {
        stale_settings = true;
        return 0;
      }
      if (!state_json.valid()) start_state_json();
      std::size_t stale = 0, orphans = 0;
      // The rows are let go on a helper once written (13,000 took 5 ms).
      async::HelperTeam freeing;
      // One commit for the pass's writes: the file is synced once, not once
      // per step.
      db.in_one_commit([&] {
        stale = db.sync_instances(result.instances, result.threads, stored_as_is);
        // Orphans: rows of switched-off sources and of homes no longer found.
        orphans =
            db.delete_orphans(settings, std::set<std::string>(result.home_keys.begin(), result.home_keys.end()));
        db.replace_projects(result.projects);
        // The rows are written: they go before the read positions' text
        // and its copy in the statement join them.
        auto rows = std::make_shared<std::vector<ImportedThread>>(std::move(result.threads));
        result.threads.clear();
        if (!freeing.add([rows] { std::vector<ImportedThread>().swap(*rows); })) rows->clear();
        db.kv_set("scan_state", state_json.get());
      });
      log::info(kLog, "import pass: {} rows from scanned sources, {} projects{}", result.scanned_rows,
                result.projects.size(), full ? " (with ACP/Muse listings)" : "");
      log::debug(kLog, "import pass: {} stale and {} orphaned rows removed", stale, orphans);
      committed_ = Committed{std::move(digests), projects_json, generation};
      return 0;
    });
  } catch (const std::exception& e) {
    error = error_text(e);
    log::warn(kLog, "import pass failed: {}", error);
  }
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (stale_settings) {
    queue_pass(false);
    return;
  }
  std::lock_guard lock(status_mutex_);
  status_.state = error.empty() ? "ready" : "error";
  status_.error = error.empty() ? std::nullopt : std::optional<std::string>(error);
  status_.sources = std::move(result.sources);
  status_.progress = {};
  for (const auto& s : status_.sources) {
    status_.progress.files_total += s.stats.files_seen;
    status_.progress.files_done += s.stats.files_seen;
  }
  status_.last_pass_ms = now_ms();
  status_.pass_millis = static_cast<std::uint64_t>(millis.count());
  status_.next_check_ms = *status_.last_pass_ms + std::chrono::milliseconds(kFallback).count();
  ++status_.passes;
}

void ImportService::start() {
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
  {
    std::lock_guard lock(queue_mutex_);
    pass_wanted_ = true;
    full_wanted_ = true;
    running_ = true;
  }
  worker_ = std::thread([self = shared_from_this()] { self->worker_loop(); });
  watcher_ = std::thread([self = shared_from_this()] { self->watch_loop(); });
}

void ImportService::stop() {
  {
    std::lock_guard lock(queue_mutex_);
    if (stopping_) return;
    stopping_ = true;
    queue_cv_.notify_all();
  }
  if (wake_pipe_[1] >= 0) (void)::write(wake_pipe_[1], "x", 1);
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
  if (worker_.joinable()) worker_.detach();
  if (watcher_.joinable()) watcher_.detach();
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void ImportService::worker_loop() {
  pthread_setname_np(pthread_self(), "j8-import");
  background_priority();
  std::optional<std::chrono::steady_clock::time_point> last_full;
  auto deadline = std::chrono::steady_clock::now() + kFallback;
  while (true) {
    bool full = false, pass = false;
    std::vector<stdfs::path> batch;
    {
      std::unique_lock lock(queue_mutex_);
      bool woken = queue_cv_.wait_until(lock, deadline, [&] { return pass_wanted_ || !batches_.empty() || stopping_; });
      if (stopping_) return;
      if (pass_wanted_) {
        pass = true;
        full = std::exchange(full_wanted_, false);
        // The pass reads everything the queued batches name.
        batches_.clear();
      } else if (woken) {
        batch = std::move(batches_.front());
        batches_.pop_front();
      } else {
        // On the timer, Muse and the ACP agents are listed only while
        // someone browses the threads, at most every 15 minutes.
        pass = true;
        std::int64_t listed = last_list_ms_.load();
        bool browsing = listed != 0 && now_ms() - listed < 120000;
        bool due = !last_full || std::chrono::steady_clock::now() - *last_full >= 900s;
        full = browsing && due;
      }
      pass_wanted_ = false;
    }
    if (!pass) {
      // File updates keep the deadline: a stream of changes never puts the
      // periodic pass off.
      apply_file_changes(batch);
      continue;
    }
    {
      // The pass's memory is spread over its readers' and writers' heaps,
      // which keep what they free for the next burst (122-153 MB resident
      // 10 s after a first pass of 12,000 files): it goes back as it is freed.
      async::PromptFreeing promptly;
      // The code that ran before the pass (the start, a former pass) is
      // not run during it: its pages would only add to the pass's peak.
      async::give_back_program_pages();
      try {
        with_index([](IndexDb& db) {
          db.hold_little();
          return 0;
        });
      } catch (const std::exception&) {
      }
      run_pass(full);
      // The read positions were allocated among the pass's rows, on its
      // readers' heaps, and held most of those pages after the rows were
      // freed: copied together here, the pages go back with the old copy.
      scan_state_ = ImportScanState(scan_state_);
      agentkit::LineReader::release_spare();
      // What the pass held is freed; the thread now sleeps until the next one.
      try {
        with_index([](IndexDb& db) {
          db.release_memory();
          return 0;
        });
      } catch (const std::exception&) {
      }
      async::give_back_free_memory();
      // Most of the program's code a pass ran is not run again until the
      // next one.
      async::give_back_program_pages();
    }
    if (full) last_full = std::chrono::steady_clock::now();
    deadline = std::chrono::steady_clock::now() + kFallback;
  }
}

void ImportService::queue_file_changes(std::vector<stdfs::path> paths) {
  if (paths.empty()) return;
  std::lock_guard lock(queue_mutex_);
  batches_.push_back(std::move(paths));
  queue_cv_.notify_all();
}

namespace {

// The project whose folder (or one of its worktrees) holds `cwd`, the
// longest match winning, a later project on a tie.
std::optional<std::string> project_of(const std::string& cwd, const std::vector<agentkit::ImportedProject>& projects,
                                      bool fold_case) {
  std::optional<std::string> best;
  std::size_t best_len = 0;
  for (const auto& p : projects) {
    auto consider = [&](const std::string& folder) {
      if (!agentkit::path_within_folder(cwd, folder, fold_case)) return;
      if (!best || folder.size() >= best_len) {
        best = p.id;
        best_len = folder.size();
      }
    };
    consider(p.path);
    for (const auto& w : p.worktrees) consider(w);
  }
  return best;
}

bool inside(const stdfs::path& path, const stdfs::path& folder) {
  return agentkit::path_within_folder(path, folder, false);
}

}  // namespace

void ImportService::apply_file_changes(const std::vector<stdfs::path>& paths) {
  std::lock_guard pass(pass_mutex_);
  records::ImportSettings settings = settings_snapshot();
  agentkit::AgentEnv env = env_();
  env.keep_previews = settings.keep_previews;
  const bool fold = agentkit::folds_case(env.platform);
  std::vector<agentkit::LoginHome> homes = current_homes();
  std::vector<ImportedThread> fresh;
  std::set<std::string> handled, changed_homes;
  bool codex_changed = false;
  for (const auto& path : paths) {
    for (const auto& h : homes) {
      if (h.provider == "codex") {
        if (settings.sources.codex && inside(path, h.path)) codex_changed = true;
        continue;
      }
      if (!settings.sources.claude_cli) continue;
      const std::string key = home_instance_key(h.provider, h.path);
      if (inside(path, h.path / "projects")) {
        auto threads = changed_transcript_threads(env, device_, key, h.path, path, scan_state_, handled);
        if (threads.empty()) continue;
        fresh.insert(fresh.end(), std::make_move_iterator(threads.begin()), std::make_move_iterator(threads.end()));
        changed_homes.insert(key);
      } else if (inside(path, h.path / "sessions")) {
        changed_homes.insert(key);
      }
    }
  }
  auto projects = [&] {
    try {
      return with_index([](IndexDb& db) { return db.list_projects(); });
    } catch (const std::exception&) {
      return std::vector<agentkit::ImportedProject>{};
    }
  };
  try {
    if (!changed_homes.empty()) {
      std::vector<ImportedThread> stored;
      try {
        stored = with_index([](IndexDb& db) { return db.threads_by_source("claude_cli"); });
      } catch (const std::exception&) {
      }
      std::set<std::string> fresh_ids;
      for (const auto& t : fresh) fresh_ids.insert(t.id);
      for (const auto& h : homes) {
        const std::string key = home_instance_key(h.provider, h.path);
        if (h.provider != "claude" || !changed_homes.count(key)) continue;
        auto live = agentkit::live_agent_sessions(env, h.path);
        // A stored thread whose session ended loses its mark, one whose
        // session started gains it.
        for (auto& t : stored) {
          if (t.instance_key != key || fresh_ids.count(t.id)) continue;
          if (!t.live_pid && !live.count(t.native_session_id)) continue;
          t.live_pid.reset();
          fresh_ids.insert(t.id);
          fresh.push_back(std::move(t));
        }
        agentkit::mark_live_threads(fresh, key, live);
      }
      auto known = projects();
      for (auto& t : fresh) {
        if (!t.project_id && t.cwd) t.project_id = project_of(*t.cwd, known, fold);
      }
      if (!fresh.empty()) with_index([&](IndexDb& db) { db.upsert_threads(fresh); return 0; });
    }
    if (codex_changed) {
      ImportAgents agents = agents_ ? agents_() : ImportAgents{};
      std::vector<ImportedThread> codex;
      for (const auto& h : homes) {
        if (h.provider != "codex") continue;
        const std::string key = home_instance_key(h.provider, h.path);
        if (agents.codex) {
          auto got = scan_codex_app_server_threads(env, device_, *agents.codex, h.path, key);
          if (auto* ok = std::get_if<ListedThreads>(&got)) {
            codex.insert(codex.end(), std::make_move_iterator(ok->threads.begin()),
                         std::make_move_iterator(ok->threads.end()));
          }
        } else {
          auto threads = codex_rollout_threads(env, device_, key, h.path, scan_state_);
          codex.insert(codex.end(), std::make_move_iterator(threads.begin()), std::make_move_iterator(threads.end()));
        }
      }
      auto known = projects();
      with_index([&](IndexDb& db) {
        for (auto& t : codex) {
          t.project_id = t.cwd ? project_of(*t.cwd, known, fold) : std::nullopt;
          // Duplicates are a full pass's to find.
          if (auto old = db.get_thread(t.id)) t.duplicate_of = old->duplicate_of;
        }
        db.upsert_threads(codex);
        return 0;
      });
    }
  } catch (const std::exception& e) {
    log::debug(kLog, "import: file update failed: {}", e.what());
  }
  // The index no longer holds what the last pass wrote: the next pass
  // writes whatever it finds.
  committed_.reset();
}

// A watch on every folder of the session trees; a batch closes 2 s after
// its last event and asks the worker for a pass, which reads only the files
// that changed. Without inotify, or at the watch limit, the 300 s pass
// carries on.
void ImportService::watch_loop() {
  pthread_setname_np(pthread_self(), "j8-import-watch");
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    log::warn(kLog, "import: no file watcher ({}); passes run every 300 s", std::strerror(errno));
    return;
  }
  constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                  IN_DELETE_SELF | IN_ONLYDIR;
  std::set<std::string> watched;
  std::map<int, stdfs::path> folders;       // watch descriptor -> folder
  std::map<int, stdfs::path> home_watches;  // the same for home folders
  bool at_limit = false;
  // Files already in a folder that starts being watched while the daemon
  // runs were written before its watch: they go into the batch.
  std::vector<stdfs::path>* found_in_new = nullptr;
  std::function<void(const stdfs::path&, int)> watch_tree = [&](const stdfs::path& dir, int depth) {
    if (at_limit || depth < 0) return;
    std::string key = dir.string();
    if (!watched.count(key)) {
      int wd = ::inotify_add_watch(fd, dir.c_str(), kMask | IN_DONT_FOLLOW);
      if (wd < 0) {
        if (errno == ENOSPC) {
          at_limit = true;
          log::warn(kLog, "import: at the inotify watch limit; passes run every 300 s for the rest");
        }
        return;
      }
      watched.insert(key);
      folders[wd] = dir;
      if (found_in_new) {
        std::error_code ec;
        for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
          if (it->is_regular_file(ec)) found_in_new->push_back(it->path());
        }
      }
    }
    std::error_code ec;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) watch_tree(it->path(), depth - 1);
    }
  };
  auto watch_homes = [&] {
    records::ImportSettings settings = settings_snapshot();
    for (const auto& h : current_homes()) {
      // The session folders, and in the home folder only the folders made
      // there: the agents keep their own databases beside them, and Codex's
      // app server writes those while it lists.
      bool on = (h.provider == "claude" && settings.sources.claude_cli) ||
                (h.provider == "codex" && settings.sources.codex);
      if (on && !at_limit && !watched.count(h.path.string())) {
        int wd = ::inotify_add_watch(fd, h.path.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (wd >= 0) {
          watched.insert(h.path.string());
          home_watches[wd] = h.path;
        }
      }
      if (h.provider == "claude" && settings.sources.claude_cli) {
        watch_tree(h.path / "projects", 6);
        watch_tree(h.path / "sessions", 0);
      } else if (h.provider == "codex" && settings.sources.codex) {
        watch_tree(h.path / "sessions", 4);
        watch_tree(h.path / "archived_sessions", 1);
      }
    }
  };
  try {
    watch_homes();
  } catch (const std::exception& e) {
    log::warn(kLog, "import: watching the session folders: {}", e.what());
  }
  log::info(kLog, "import: watching {} agent session folders", watched.size());
  alignas(inotify_event) char buf[16384];
  bool pending = false;
  std::vector<stdfs::path> changed;
  std::set<std::string> seen;  // the batch's paths, each once
  auto last_refresh = std::chrono::steady_clock::now();
  while (true) {
    {
      std::lock_guard lock(queue_mutex_);
      if (stopping_) break;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int r = ::poll(p, wake_pipe_[0] >= 0 ? 2 : 1, pending ? kBatchQuiet : 60000);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      if (pending) {
        pending = false;
        queue_file_changes(std::move(changed));
        changed.clear();
        seen.clear();
      }
      // Homes that appeared, and folders made while nothing watched them.
      if (std::chrono::steady_clock::now() - last_refresh > 60s) {
        last_refresh = std::chrono::steady_clock::now();
        try {
          watch_homes();
        } catch (const std::exception&) {
        }
      }
      continue;
    }
    if (p[1].revents & POLLIN) break;
    ssize_t n;
    bool new_dirs = false;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      for (char* c = buf; c < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(c);
        if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) new_dirs = true;
        if (auto hw = home_watches.find(ev->wd); hw != home_watches.end()) {
          if (ev->mask & IN_IGNORED) {
            watched.erase(hw->second.string());
            home_watches.erase(hw);
          }
          c += sizeof(inotify_event) + ev->len;
          continue;
        }
        if (auto f = folders.find(ev->wd); f != folders.end() && ev->len > 0) {
          stdfs::path p = f->second / std::string(ev->name, ::strnlen(ev->name, ev->len));
          if (seen.insert(p.string()).second) changed.push_back(std::move(p));
        }
        if (ev->mask & IN_IGNORED) {
          if (auto f = folders.find(ev->wd); f != folders.end()) {
            watched.erase(f->second.string());
            folders.erase(f);
          }
        }
        c += sizeof(inotify_event) + ev->len;
      }
    }
    if (new_dirs) {
      std::vector<stdfs::path> found;
      found_in_new = &found;
      try {
        watch_homes();
      } catch (const std::exception&) {
      }
      found_in_new = nullptr;
      for (auto& p : found) {
        if (seen.insert(p.string()).second) changed.push_back(std::move(p));
      }
    }
    pending = true;
    // A flood of changes goes in batches of a bounded size.
    if (changed.size() > kBatchPaths) {
      pending = false;
      queue_file_changes(std::move(changed));
      changed.clear();
      seen.clear();
    }
  }
  ::close(fd);
}

}  // namespace j8::daemon::imports
