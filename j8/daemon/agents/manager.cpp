/*
 * Keeps the agent runs in memory and their job records on disk, and applies the limit on how many
 * work at once. A start enters through register_run and a follow-up through claim_for_follow_up;
 * spawn_run then hands the run to its task, and finish_run closes it. Record changes reach the
 * disk through pending_, which holds the newest text of each run and is emptied by write_pending.
 * A stop only sets a flag and wakes the task, so stop() polls until the final save is through.
 * Loading treats a record that still looks active as a run that a restart cut off.
 */
#include "j8/daemon/agents/manager.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/async/waker.hpp"
#include "base/error/error.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "j8/daemon/agents/run_task.hpp"
#include "j8/daemon/audit/record.hpp"

namespace j8::daemon::agents {

namespace {

constexpr std::string_view kLog = "j8::daemon::agents";
// 80 polls of 100 ms make the 8 s that stop() waits at most.
constexpr int kStopPolls = 80;
constexpr auto kStopPoll = std::chrono::milliseconds(100);

// Throws when the file cannot be opened; load_records catches that and skips the file.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw j8::Error("cannot open " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// These three states count against max_running, keep a run from being pruned and make a stop
// worthwhile. A new working state has to be added here too.
bool is_active(JobStatus s) {
  return s == JobStatus::starting || s == JobStatus::running || s == JobStatus::waiting;
}

std::string_view tool_name(JobTool t) { return t == JobTool::codex ? "codex" : "claude"; }

std::string_view status_name(JobStatus s) { return json::to_string(s); }

std::string now_text() { return audit::rfc3339_millis(std::chrono::system_clock::now()); }

// Ids become file names in run_file, so this check also keeps slashes and dots out of those paths:
// "3fA9" passes, while "" and "../x" do not. The cast matters because isxdigit is undefined for a
// negative char.
bool is_run_id(std::string_view id) {
  return !id.empty() && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// ---- AgentRun ----

AgentRun::AgentRun(JobRecord record, std::optional<std::filesystem::path> log_file)
    : id_(record.id), record_(std::move(record)), log_(std::move(log_file)) {}

JobRecord AgentRun::record() const {
  std::lock_guard lock(record_mutex_);
  return record_;
}

// fn runs with the record lock held, so it must not call record() or update() on the same run. If
// fn throws, what it had already changed stays changed; callers that may refuse therefore check
// before their first write.
JobRecord AgentRun::update(const std::function<void(JobRecord&)>& fn) {
  std::lock_guard lock(record_mutex_);
  fn(record_);
  return record_;
}

// The error is stored before the flag is set, so a task that sees the flag finds the matching
// error. With several requests, the last error given replaces the earlier ones, even when it is
// empty.
void AgentRun::request_stop(std::optional<std::string> error) {
  {
    std::lock_guard lock(stop_mutex_);
    stop_error_ = std::move(error);
  }
  stop_requested.store(true);
}

std::optional<std::string> AgentRun::stop_error() const {
  std::lock_guard lock(stop_mutex_);
  return stop_error_;
}

// The waker is copied out so that notify() runs without the lock. With no waker set this does
// nothing, but the stop flag set beforehand stays for the task to read.
void AgentRun::wake() {
  std::shared_ptr<async::Waker> w;
  {
    std::lock_guard lock(waker_mutex_);
    w = waker_;
  }
  if (w) w->notify();
}

void AgentRun::set_waker(std::shared_ptr<async::Waker> waker) {
  std::lock_guard lock(waker_mutex_);
  waker_ = std::move(waker);
}

// ---- AgentManager ----

AgentManager::AgentManager(ManagerConfig config)
    : config_(std::move(config)), agents_dir_(config_.data_dir / "agents") {}

// The records are loaded before anyone else holds the manager, which is why load_records can fill
// runs_ without the runs lock.
std::shared_ptr<AgentManager> AgentManager::create(ManagerConfig config) {
  std::shared_ptr<AgentManager> m(new AgentManager(std::move(config)));
  m->load_records();
  return m;
}

std::filesystem::path AgentManager::run_file(const std::string& id, std::string_view ext) const {
  return agents_dir_ / (id + std::string(ext));
}

std::optional<std::filesystem::path> AgentManager::program_for(JobTool tool) const {
  return tool == JobTool::codex ? config_.codex : config_.claude;
}

void AgentManager::load_records() {
  // With the error code form, a folder that does not exist yet simply means no runs.
  std::error_code ec;
  std::filesystem::directory_iterator it(agents_dir_, ec);
  if (ec) return;
  std::set<std::string, std::less<>> cut_off;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    // ".json" alone is 5 characters, so a name needs at least one more before the extension.
    if (name.size() <= 5 || !name.ends_with(".json") || name.starts_with(".")) continue;
    JobRecord r;
    std::string text;
    try {
      text = read_file(entry.path());
      r = device_records::read_job_record(text);
    } catch (const std::exception&) {
      continue;
    }
    // The id inside the record, not the file name, is the key in runs_ and in later paths, so it
    // is checked here.
    if (!is_run_id(r.id)) continue;
    if (is_active(r.status)) {
      cut_off.insert(r.id);
      r.status = JobStatus::failed;
      // The real end is unknown after a restart, so the time of loading stands in for it.
      r.ended_at = now_text();
      r.error = std::string(kRestartedError);
      save(r);
    }
    std::string id = r.id;
    auto run = std::make_shared<AgentRun>(std::move(r), std::nullopt);
    run->log().end();  // nothing more comes until a follow-up
    runs_[id] = std::move(run);
  }
  // What the agents of runs cut off by a crash left running carries the
  // run's marker: found by it, their groups are ended even when the crash
  // came before the run's record was on the disk.
  if (cut_off.empty()) return;
  const auto ended =
      process::end_groups_marked(kRunMarkerName, [&](std::string_view value) { return cut_off.contains(value); });
  if (ended > 0) log::warn(kLog, "ended {} process group(s) that the daemon before this one left running", ended);
}

namespace {

// Gives nothing when the record cannot be serialized; the savers then return early and the file on
// disk keeps its earlier content.
std::optional<std::string> record_text(const JobRecord& record) {
  try {
    return device_records::job_record_json(record);
  } catch (const std::exception& e) {
    log::error(kLog, "could not serialize agent {}: {}", record.id, e.what());
    return std::nullopt;
  }
}

}  // namespace

// Records still waiting are written before the members go away.
AgentManager::~AgentManager() { write_pending(); }

// write_mutex_ is held from taking the batch to the last write. Otherwise a second writer could
// take a newer text of the same run, finish first, and have it overwritten by the older one.
// files_mutex_ is held only for the swap, so savers can queue new texts while the disk is busy.
// One failed write is logged and the rest of the batch goes on.
void AgentManager::write_pending() const {
  std::lock_guard writing(write_mutex_);
  std::map<std::string, std::string> batch;
  {
    std::lock_guard lock(files_mutex_);
    batch.swap(pending_);
  }
  for (const auto& [id, text] : batch) {
    try {
      fs::write_state_file(run_file(id, ".json"), text);
    } catch (const std::exception& e) {
      log::error(kLog, "could not save agent {}: {}", id, error_chain(e));
    }
  }
}

// On return the write has been tried: either this call made it, or another writer had already
// taken the text, and waiting for write_mutex_ lasted until that writer was done.
void AgentManager::save(const JobRecord& record) const {
  auto text = record_text(record);
  if (!text) return;
  {
    std::lock_guard lock(files_mutex_);
    pending_[record.id] = std::move(*text);
  }
  write_pending();
}

void AgentManager::save_soon(const JobRecord& record) const {
  auto text = record_text(record);
  if (!text) return;
  // Without a runtime on this thread there is no pool to submit to, so the text is written here,
  // as save() does.
  auto* rt = async::Runtime::current();
  bool start_writer = false;
  {
    std::lock_guard lock(files_mutex_);
    pending_[record.id] = std::move(*text);
    // A writer at work takes it.
    if (rt && !writing_) start_writer = writing_ = true;
  }
  if (!rt) {
    write_pending();
    return;
  }
  if (!start_writer) return;
  // The job holds the manager, so the destructor cannot run while a writer is at work.
  rt->blocking_pool().submit(async::detail::Job([self = shared_from_this()] {
    for (;;) {
      {
        std::lock_guard lock(self->files_mutex_);
        // Finding the map empty and clearing writing_ happen under one lock. Were they apart, a
        // save_soon in between would see a writer at work, start none, and leave its text waiting.
        if (self->pending_.empty()) {
          self->writing_ = false;
          return;
        }
      }
      self->write_pending();
    }
  }));
}

void AgentManager::flush_records() const { write_pending(); }

// Taking write_mutex_ waits for a batch already under way, and erasing the pending text stops a
// later one; either could otherwise bring the deleted .json back. Missing files are ignored.
void AgentManager::remove_run_files(const std::string& id) const {
  std::lock_guard writing(write_mutex_);
  {
    std::lock_guard lock(files_mutex_);
    pending_.erase(id);
  }
  for (std::string_view ext : {".json", ".log", ".raw", ".mcp.json"}) {
    std::error_code ec;
    std::filesystem::remove(run_file(id, ext), ec);
  }
}

// The caller shares ownership, so the run stays usable even if prune() drops it from the register
// meanwhile.
std::shared_ptr<AgentRun> AgentManager::find(const std::string& id) {
  std::lock_guard lock(runs_mutex_);
  auto it = runs_.find(id);
  if (it == runs_.end()) throw ApiError::not_found("no agent " + id);
  return it->second;
}

RunDetail AgentManager::detail(const std::string& id) {
  auto run = find(id);
  RunDetail d{run->record(), run->log().tail(kLogTailLines)};
  // A run loaded at start has nothing in its memory log, so its lines come from the file.
  if (d.log_tail.empty()) d.log_tail = read_log_tail(run_file(id, ".log"), kLogTailLines);
  return d;
}

std::vector<JobRecord> AgentManager::list() {
  std::vector<JobRecord> out;
  {
    std::lock_guard lock(runs_mutex_);
    out.reserve(runs_.size());
    for (const auto& [id, run] : runs_) out.push_back(run->record());
  }
  // Equal start times fall back to the id, which keeps the order the same from call to call.
  std::sort(out.begin(), out.end(), [](const JobRecord& a, const JobRecord& b) {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    return a.id > b.id;
  });
  return out;
}

// The count may be out of date once the lock is released; the limit itself is enforced in
// register_run and claim_for_follow_up, which count for themselves.
std::size_t AgentManager::count_running() {
  std::lock_guard lock(runs_mutex_);
  std::size_t n = 0;
  for (const auto& [id, run] : runs_) n += is_active(run->record().status) ? 1 : 0;
  return n;
}

namespace {
std::string busy_text(std::size_t limit) {
  return fmt::format("{} agents are already running; stop one or wait", limit);
}
}  // namespace

void AgentManager::register_run(const std::shared_ptr<AgentRun>& run) {
  {
    std::lock_guard lock(runs_mutex_);
    std::size_t n = 0;
    for (const auto& [id, r] : runs_) n += is_active(r->record().status) ? 1 : 0;
    if (n >= config_.max_running) throw ApiError::busy(busy_text(config_.max_running));
    runs_[run->id()] = run;
  }
  // prune() takes the runs lock itself, so the block above has to release it first.
  prune();
}

JobRecord AgentManager::claim_for_follow_up(const std::shared_ptr<AgentRun>& run) {
  std::lock_guard lock(runs_mutex_);
  // Counted before update() takes this run's record lock, because record() on the same run would
  // then deadlock. Runs may end meanwhile, but none can be added or claimed under the runs lock,
  // so the limit holds.
  std::size_t n = 0;
  for (const auto& [id, r] : runs_) n += is_active(r->record().status) ? 1 : 0;
  return run->update([&](JobRecord& rec) {
    // Both refusals come before the first write, so a refused run keeps its status, end time and
    // error.
    if (is_active(rec.status)) {
      throw ApiError::conflict("this agent is still working; wait for it to finish or stop it first");
    }
    if (n >= config_.max_running) throw ApiError::busy(busy_text(config_.max_running));
    rec.status = JobStatus::starting;
    rec.ended_at.reset();
    rec.error.reset();
    rec.exit_code.reset();
  });
}

void AgentManager::prune() {
  // list() takes the runs lock, so it has to come before the lock below. Its copy may be out of
  // date by then, hence the new count and the second look at each run.
  auto all = list();
  if (all.size() <= kKeptRuns) return;
  std::lock_guard lock(runs_mutex_);
  std::size_t remove = runs_.size() > kKeptRuns ? runs_.size() - kKeptRuns : 0;
  // The list is newest first, so walking it backwards removes the oldest. With 203 runs, 3 go; an
  // active one is passed over without being counted, and the next newer ended one goes in its
  // place.
  for (auto it = all.rbegin(); it != all.rend() && remove > 0; ++it) {
    auto found = runs_.find(it->id);
    if (found == runs_.end() || is_active(found->second->record().status)) continue;
    runs_.erase(found);
    remove_run_files(it->id);
    --remove;
  }
}

void AgentManager::spawn_run(std::shared_ptr<AgentRun> run, AgentInvocation invocation, AgentEnv env,
                             std::string account, std::vector<std::string> used) {
  // Without a configured executor this must be called where a current runtime exists. The task
  // shares ownership of the manager, which therefore outlives it.
  auto ex = config_.executor ? config_.executor : async::Runtime::current()->executor();
  // The task waits on a waker, which wants the strand it runs on.
  async::spawn(async::own_strand(ex), agent_run_task(shared_from_this(), std::move(run), std::move(invocation), std::move(env),
                                  std::move(account), std::move(used)));
}

void AgentManager::finish_run(const std::shared_ptr<AgentRun>& run, Finish f) {
  JobRecord rec = run->update([&](JobRecord& r) {
    r.status = f.status;
    r.ended_at = now_text();
    r.exit_code = f.exit_code;
    r.error = f.error;
    // Totals run across follow-ups: 12 actions and then 5 more give 17, and a cost of 0.25
    // followed by 0.10 gives 0.35. The last action and session id change only when this launch
    // reported one.
    r.actions += f.outcome.actions;
    if (f.outcome.last_action) r.last_action = f.outcome.last_action;
    if (f.outcome.session_id) r.session_id = f.outcome.session_id;
    if (f.outcome.cost_usd) r.cost_usd = r.cost_usd.value_or(0.0) + *f.outcome.cost_usd;
  });
  // The save comes before end_saved, since stop() answers as soon as it sees that flag.
  save(rec);
  run->end_saved.store(true);
  if (f.status == JobStatus::done) {
    run->log().push("[status] done");
  } else if (f.status == JobStatus::stopped) {
    run->log().push("[status] stopped");
  } else {
    run->log().push("[status] failed: " + f.error.value_or("unknown error"));
  }
  run->log().end();
  if (config_.accounts.note_usage) {
    try {
      config_.accounts.note_usage(f.account, f.tool, f.outcome.rate_limit_info);
    } catch (const std::exception& e) {
      log::warn(kLog, "could not record the usage of account {}: {}", f.account, error_chain(e));
    }
  }
  hand_to_usage_sink(f);
}

void AgentManager::set_usage_sink(std::shared_ptr<UsageSink> sink) {
  // Declared before the lock guard, so it is destroyed after it: the old sink's destructor runs
  // with the mutex released.
  std::shared_ptr<UsageSink> old;
  std::lock_guard lock(sink_mutex_);
  old = std::exchange(sink_, std::move(sink));
}

void AgentManager::hand_to_usage_sink(const Finish& f) {
  // The copy keeps the sink alive through the call, even if set_usage_sink replaces it meanwhile,
  // and lets the call run without the lock.
  std::shared_ptr<UsageSink> sink;
  {
    std::lock_guard lock(sink_mutex_);
    sink = sink_;
  }
  if (!sink) return;
  try {
    // Claude's report came with the run's output; for Codex it is looked up through the account
    // hook, which may have none.
    if (f.tool == JobTool::claude) {
      if (f.outcome.rate_limit_info) sink->on_rate_limits(f.account, f.tool, *f.outcome.rate_limit_info, 0);
    } else if (config_.accounts.codex_rate_limits) {
      if (auto rec = config_.accounts.codex_rate_limits(f.account)) {
        sink->on_rate_limits(f.account, f.tool, rec->rate_limits, rec->observed_ms);
      }
    }
  } catch (const std::exception& e) {
    log::warn(kLog, "could not hand the usage of account {} on: {}", f.account, error_chain(e));
  }
}

// Only signals the runs and does not wait for them. The list is copied so that the runs lock is
// not held while they are woken.
void AgentManager::stop_all(std::optional<std::string> error) {
  std::vector<std::shared_ptr<AgentRun>> all;
  {
    std::lock_guard lock(runs_mutex_);
    for (const auto& [id, run] : runs_) all.push_back(run);
  }
  for (const auto& run : all) {
    if (!is_active(run->record().status)) continue;
    run->request_stop(error);
    run->wake();
  }
}

// A run that has already ended is returned as it is. If the wait runs out, the record may still
// show an active status.
boost::asio::awaitable<JobRecord> AgentManager::stop(std::string id) {
  auto run = find(id);
  if (is_active(run->record().status)) {
    run->request_stop(std::nullopt);
    run->wake();
    for (int i = 0; i < kStopPolls; ++i) {
      if (run->end_saved.load()) break;
      co_await async::sleep_for(kStopPoll);
    }
  }
  co_return run->record();
}

}  // namespace j8::daemon::agents
