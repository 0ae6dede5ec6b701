#include "j8/daemon/import/scan.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "base/async/for_blocks.hpp"
#include "base/async/read_in_order.hpp"
#include "base/records/change_notes.hpp"
#include "remote/shared/j8-agentkit/src/config/scan.hpp"
#include "remote/shared/j8-agentkit/src/login_homes.hpp"
#include "remote/shared/j8-agentkit/src/readers/claude_desktop.hpp"
#include "remote/shared/j8-agentkit/src/readers/transcripts.hpp"
#include "remote/shared/j8-agentkit/src/records/claude.hpp"
#include "remote/shared/j8-agentkit/src/safe_read.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::imports {

namespace stdfs = std::filesystem;
using agentkit::SafeReadError;
using agentkit::SafeReadSettings;
using device_records::CursorPlan;
using records::FileIdentity;
using records::SourceScanStats;

namespace {

constexpr std::size_t kListLimit = 200000;
constexpr std::size_t kChunkTranscripts = 100;
// The readers run this many files ahead of the one taken next: a file's
// result is small, and a large file taken next held up the other readers
// as soon as they were 64 files ahead, for a third of a pass.
constexpr std::size_t kReadAhead = 4096;

// A reader for each processor the pass may run on: at background priority
// the person's own work still comes first, and eight readers left the rest
// of an idle machine unused.
std::size_t reader_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

template <class Accum>
struct Summary {
  Accum accum;
  FileIdentity identity;
  std::string path;  // links resolved
};

// One file through its cursor: not read when unchanged, read on from the
// stored offset when it grew, else from the start.
template <class Accum, class Fold, class Records>
std::optional<Summary<Accum>> summarize(const SafeReadSettings& settings, const stdfs::path& path,
                                        Cursors<Accum>& store, SourceScanStats& st, Fold fold, Records records,
                                        agentkit::LineShrink* shrink = nullptr) {
  ++st.files_seen;
  agentkit::OpenedFile file;
  try {
    file = agentkit::safe_open_lines(settings, path);
  } catch (const SafeReadError&) {
    ++st.refused;
    return std::nullopt;
  }
  const std::string key = path.string();
  auto it = store.files.find(key);
  CursorPlan plan = device_records::plan_cursor(it == store.files.end() ? nullptr : &it->second, file.identity);
  if (plan == CursorPlan::unchanged) {
    ++st.files_unchanged;
    return Summary<Accum>{it->second.accum.unpack(), it->second.identity, file.path};
  }
  Accum accum{};
  std::uint64_t start = 0;
  if (plan == CursorPlan::resume) {
    ++st.files_incremental;
    accum = it->second.accum.unpack();
    start = it->second.offset;
  }
  ++st.files_read;
  std::uint64_t records_before = records(accum);
  std::optional<agentkit::LineReader> reader;
  try {
    reader.emplace(file, std::min(start, file.identity.size), shrink);
  } catch (const SafeReadError&) {
    return std::nullopt;
  }
  while (auto line = reader->next_line_view()) fold(accum, line->first);
  st.oversize_lines += reader->oversize();
  st.bytes_read += reader->offset() - start;
  st.records += records(accum) - records_before;
  FileIdentity now;
  try {
    now = records::file_identity(file.file.get());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (now.dev != file.identity.dev || now.ino != file.identity.ino || now.size < file.identity.size) {
    ++st.changed_during_read;
    return std::nullopt;
  }
  store.files[key] = {file.identity, reader->offset(), device_records::PackedRecord<Accum>(accum)};
  return Summary<Accum>{std::move(accum), file.identity, file.path};
}

struct TranscriptEntry {
  stdfs::path path;
  std::optional<std::int64_t> mtime_ns;  // when listed with times
  std::vector<std::pair<stdfs::path, std::optional<stdfs::path>>> subagents;  // (transcript, meta)
  std::optional<stdfs::path> custom_title;
};

void collect_subagents(const SafeReadSettings& s, const stdfs::path& folder, int depth, TranscriptEntry& out) {
  if (depth > 3) return;
  std::vector<agentkit::ListedEntry> entries;
  try {
    entries = agentkit::safe_read_dir(s, folder);
  } catch (const SafeReadError&) {
    return;
  }
  std::set<std::string> names;
  for (const auto& e : entries) names.insert(e.name);
  for (const auto& e : entries) {
    if (e.is_dir) {
      collect_subagents(s, folder / e.name, depth + 1, out);
    } else if (e.name.size() >= 6 && e.name.ends_with(".jsonl")) {
      std::string meta = e.name.substr(0, e.name.size() - 6) + ".meta.json";
      out.subagents.emplace_back(folder / e.name,
                                 names.count(meta) ? std::optional<stdfs::path>(folder / meta) : std::nullopt);
    }
  }
}

// One transcript `name` of a project folder, with its companion folder's
// custom title and subagents when it has one.
TranscriptEntry transcript_entry(const SafeReadSettings& s, const stdfs::path& folder, const std::string& name,
                                 bool has_companion) {
  TranscriptEntry t;
  t.path = folder / name;
  if (has_companion) {
    stdfs::path companion = folder / name.substr(0, name.size() - 6);
    std::error_code ec;
    auto st = stdfs::symlink_status(companion / "custom-title.json", ec);
    if (!ec && stdfs::is_regular_file(st)) t.custom_title = companion / "custom-title.json";
    collect_subagents(s, companion / "subagents", 0, t);
  }
  return t;
}

// The transcripts of one project folder, at most `limit` of them.
std::vector<TranscriptEntry> folder_transcripts(const SafeReadSettings& s, const stdfs::path& folder,
                                                std::size_t limit, bool with_times) {
  std::vector<TranscriptEntry> out;
  std::vector<agentkit::ListedEntry> entries;
  try {
    entries = agentkit::safe_read_dir(s, folder);
  } catch (const SafeReadError&) {
    return out;
  }
  std::set<std::string> dirs;
  for (const auto& e : entries) {
    if (e.is_dir) dirs.insert(e.name);
  }
  for (const auto& e : entries) {
    if (e.is_dir || !e.name.ends_with(".jsonl")) continue;
    if (out.size() >= limit) break;
    std::string stem = e.name.substr(0, e.name.size() - 6);
    out.push_back(transcript_entry(s, folder, e.name, dirs.count(stem) > 0));
    struct stat sb {};
    if (with_times && ::stat(out.back().path.c_str(), &sb) == 0) {
      out.back().mtime_ns = static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
    }
  }
  return out;
}

std::vector<TranscriptEntry> list_claude_transcripts(const SafeReadSettings& s, const stdfs::path& projects,
                                                     std::size_t limit, bool& truncated, bool with_times) {
  std::vector<TranscriptEntry> out;
  truncated = false;
  std::vector<agentkit::ListedEntry> folders;
  try {
    folders = agentkit::safe_read_dir(s, projects);
  } catch (const SafeReadError&) {
    return out;
  }
  std::erase_if(folders, [](const agentkit::ListedEntry& f) { return !f.is_dir; });
  // The folders are listed on the pass's readers: on one thread the listing
  // of a first pass (10,000 files, with their times) held it up 47 ms before
  // any was read. Each keeps one more than the limit, so that a cut is seen.
  std::vector<std::vector<TranscriptEntry>> listed(folders.size());
  async::for_blocks(folders.size(), 1, reader_count(), [&](std::size_t i) {
    listed[i] = folder_transcripts(s, projects / folders[i].name, limit + 1, with_times);
  });
  for (auto& folder : listed) {
    for (auto& e : folder) {
      if (out.size() >= limit) {
        truncated = true;
        return out;
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::string stem_of(const stdfs::path& p) { return p.stem().string(); }

// The threads of one transcript entry (the conversation, then its
// subagents); every file read is noted in `listed`.
void entry_threads(const agentkit::AgentEnv& env, const std::string& device, const std::string& instance,
                   const TranscriptEntry& e, Cursors<ClaudeAccum>& store, records::ImportSourceStatus& st,
                   std::vector<ImportedThread>& out, std::set<std::string>& listed) {
  auto records = [](const ClaudeAccum& a) { return a.records; };
  // A line of megabytes is summed up without lying whole in memory.
  auto cut = agentkit::claude_line_cut();
  listed.insert(e.path.string());
  auto main = summarize(env.read, e.path, store, st.stats,
                        [&](ClaudeAccum& a, std::string_view l) { fold_claude_record(a, l, false, env.keep_previews); },
                        records, &cut);
  if (!main) return;
  std::string stem = stem_of(e.path);
  std::string session = (is_uuid_text(stem) && stem != main->accum.session_id) ? stem
                        : main->accum.session_id                          ? *main->accum.session_id
                                                                          : stem;
  auto thread = agentkit::claude_cli_thread(device, instance, main->path, main->identity, main->accum, session,
                                            env.keep_previews);
  if (e.custom_title) {
    try {
      auto ct = agentkit::read_json_file(env.read, *e.custom_title, agentkit::read_custom_title);
      if (ct.custom_title) offer_title(thread, *ct.custom_title, TitleSource::custom);
    } catch (const std::exception&) {
    }
  }
  if (thread.message_count == 0 && e.subagents.empty() && !main->accum.custom_title) return;
  std::string parent = thread.id;
  out.push_back(std::move(thread));
  ++st.threads;
  for (const auto& [sub, meta] : e.subagents) {
    listed.insert(sub.string());
    auto s = summarize(env.read, sub, store, st.stats,
                       [&](ClaudeAccum& a, std::string_view l) { fold_claude_record(a, l, true, env.keep_previews); },
                       records, &cut);
    if (!s) continue;
    auto child = agentkit::claude_cli_thread(device, instance, s->path, s->identity, s->accum,
                                           session + "/" + stem_of(sub), env.keep_previews);
    child.parent_id = parent;
    child.resume = {ResumeKind::none, "subagent transcript: continue the parent conversation"};
    if (meta) {
      try {
        auto m = agentkit::read_json_file(env.read, *meta, agentkit::read_subagent_meta);
        if (m.agent_type) {
          child.agent_label = m.agent_type;
        } else {
          child.agent_label = m.description;
        }
        if (m.description) offer_title(child, *m.description, TitleSource::agent);
        if (!child.model && m.model) child.model = m.model;
      } catch (const std::exception&) {
      }
    }
    out.push_back(std::move(child));
    ++st.subagent_threads;
  }
}

}  // namespace

bool import_file_order(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
  if (a.has_value() != b.has_value()) return a.has_value();
  return a && *a > *b;
}

namespace {
void add_stats(SourceScanStats& to, const SourceScanStats& from) {
  to.files_seen += from.files_seen;
  to.files_read += from.files_read;
  to.files_unchanged += from.files_unchanged;
  to.files_incremental += from.files_incremental;
  to.bytes_read += from.bytes_read;
  to.records += from.records;
  to.bad_lines += from.bad_lines;
  to.oversize_lines += from.oversize_lines;
  to.refused += from.refused;
  to.changed_during_read += from.changed_during_read;
}

// What reading one transcript entry (or one rollout) gives, apart from the
// shared state: its own cursors, counts, threads and files.
template <class Accum>
struct FileResult {
  Cursors<Accum> cursors;
  records::ImportSourceStatus st;
  std::vector<ImportedThread> threads;
  std::set<std::string> listed;
};

// The cursors of `paths`, copied from the shared store (only read while
// the files are read side by side).
template <class Accum>
Cursors<Accum> cursors_of(const Cursors<Accum>& store, const std::vector<std::string>& paths) {
  Cursors<Accum> out;
  for (const auto& p : paths) {
    if (auto it = store.files.find(p); it != store.files.end()) out.files.insert(*it);
  }
  return out;
}

template <class Accum>
void merge_result(FileResult<Accum>&& r, Cursors<Accum>& store, records::ImportSourceStatus& st,
                  std::vector<ImportedThread>& out, std::set<std::string>& listed) {
  for (auto& kv : r.cursors.files) store.files.insert_or_assign(kv.first, std::move(kv.second));
  add_stats(st.stats, r.st.stats);
  st.threads += r.st.threads;
  st.subagent_threads += r.st.subagent_threads;
  out.insert(out.end(), std::make_move_iterator(r.threads.begin()), std::make_move_iterator(r.threads.end()));
  listed.merge(r.listed);
}

FileResult<ClaudeAccum> read_entry(const agentkit::AgentEnv& env, const std::string& device,
                                   const std::string& instance, const TranscriptEntry& e,
                                   const Cursors<ClaudeAccum>& store) {
  std::vector<std::string> paths{e.path.string()};
  for (const auto& sub : e.subagents) paths.push_back(sub.first.string());
  FileResult<ClaudeAccum> r;
  r.cursors = cursors_of(store, paths);
  entry_threads(env, device, instance, e, r.cursors, r.st, r.threads, r.listed);
  return r;
}

void claude_home_threads(const agentkit::AgentEnv& env, const std::string& device, const std::string& instance,
                         const stdfs::path& home, Cursors<ClaudeAccum>& store, records::ImportSourceStatus& st,
                         std::vector<ImportedThread>& out, const ChunkSink& chunks,
                         const std::atomic<std::size_t>* room = nullptr) {
  bool truncated = false;
  // A first pass, which reads newest first, lists the files' times too.
  auto entries = list_claude_transcripts(env.read, home / "projects", kListLimit, truncated, static_cast<bool>(chunks));
  st.stats.truncated = truncated;
  st.truncated = truncated;
  std::set<std::string> listed;
  // The readers only read `store`; new cursors gather apart until they are done.
  Cursors<ClaudeAccum> read_now;
  // At most a row per file: grown by doubling, the rows were held twice over
  // at each step, the pass's peak among them. Room is left for as many rows
  // as `room` tells once the files are listed, which join these later.
  std::size_t most = out.size() + (room ? room->load() : 0);
  for (const auto& e : entries) most += 1 + e.subagents.size();
  out.reserve(most);
  if (!chunks) {
    async::read_in_order<FileResult<ClaudeAccum>>(
        entries.size(), [&](std::size_t i) { return read_entry(env, device, instance, entries[i], store); },
        [&](std::size_t, FileResult<ClaudeAccum>&& r) { merge_result(std::move(r), read_now, st, out, listed); },
        reader_count(), kReadAhead);
  } else {
    // Newest first, so that the recent conversations of a first pass show
    // while it still reads the old ones; a file without a time goes last.
    std::vector<std::pair<std::optional<std::int64_t>, std::size_t>> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) order.emplace_back(entries[i].mtime_ns, i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return import_file_order(a.first, b.first); });
    std::size_t from = out.size();
    // A chunk's rows carry the project the pass's end will give them, so
    // that the end need not write them again for it.
    agentkit::ProjectGuess project_of(env);
    async::read_in_order<FileResult<ClaudeAccum>>(
        order.size(),
        [&](std::size_t k) { return read_entry(env, device, instance, entries[order[k].second], store); },
        [&](std::size_t k, FileResult<ClaudeAccum>&& r) {
          merge_result(std::move(r), read_now, st, out, listed);
          if ((k + 1) % kChunkTranscripts != 0 && k + 1 != order.size()) return;
          std::vector<ImportedThread> chunk(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
          for (auto& t : chunk) t.project_id = project_of(t.cwd);
          chunks(chunk, k + 1, order.size());
          from = out.size();
        },
        reader_count(), kReadAhead);
  }
  for (auto& kv : read_now.files) store.files.insert_or_assign(kv.first, std::move(kv.second));
  std::erase_if(store.files, [&](const auto& kv) { return !listed.count(kv.first); });
}

// One rollout's thread, if it has a session and messages.
FileResult<CodexAccum> read_rollout(const agentkit::AgentEnv& env, const std::string& device,
                                    const std::string& instance, const stdfs::path& path, bool archived,
                                    const std::map<std::string, std::string>& names,
                                    const Cursors<CodexAccum>& store) {
  FileResult<CodexAccum> r;
  r.listed.insert(path.string());
  r.cursors = cursors_of(store, {path.string()});
  auto& st = r.st;
  auto sum = summarize(
      env.read, path, r.cursors, st.stats, [&](CodexAccum& a, std::string_view l) { a.add_line(l, env.keep_previews); },
      [](const CodexAccum& a) { return a.lines; });
  if (!sum || !sum->accum.session_id) return r;
  const auto& a = sum->accum;
  auto t = new_imported_thread(device, {SourceKind::codex, {}}, instance, *a.session_id,
                               file_source_ref(sum->path, sum->identity));
  t.cwd = a.cwd;
  t.git_branch = a.git_branch;
  t.model = a.model;
  t.cli_version = a.cli_version;
  t.created_at = a.first_ms;
  t.updated_at = a.last_ms ? a.last_ms : std::optional<std::int64_t>(file_mtime_ms(sum->identity));
  t.message_count = (a.event_user_messages ? a.event_user_messages : a.item_user_messages) + a.assistant_messages;
  if (t.message_count == 0) return r;
  t.archived = archived;
  t.origin = origin_from_originator(a.originator, a.source);
  auto prompt = a.first_event_prompt ? a.first_event_prompt : a.first_item_prompt;
  if (prompt) {
    if (auto line = agentkit::first_nonempty_line(*prompt, 100)) offer_title(t, *line, TitleSource::first_prompt);
    if (env.keep_previews) t.preview = agentkit::truncate_chars(*prompt, 200);
  }
  if (auto n = names.find(*a.session_id); n != names.end()) offer_title(t, n->second, TitleSource::agent);
  if (a.parent_thread_id) {
    t.parent_id = imported_thread_id(device, t.source, instance, *a.parent_thread_id);
    ++st.subagent_threads;
  } else {
    ++st.threads;
  }
  t.resume = {ResumeKind::codex_thread, *a.session_id};
  r.threads.push_back(std::move(t));
  return r;
}

// Given `chunks`, the threads found are handed over once all are read, in
// chunks and without a count of files (the progress shown is the Claude
// transcripts'), so that a first pass writes them while the transcripts are
// still read rather than at its end.
void codex_home_threads(const agentkit::AgentEnv& env, const std::string& device, const std::string& instance,
                        const stdfs::path& home, Cursors<CodexAccum>& store, records::ImportSourceStatus& st,
                        std::vector<ImportedThread>& out, const ChunkSink& chunks = {},
                        std::atomic<std::size_t>* listed_files = nullptr) {
  const std::size_t from = out.size();
  auto list = agentkit::list_codex_rollouts(env.read, home, kListLimit);
  if (listed_files) *listed_files += list.entries.size();
  st.stats.truncated = st.truncated = list.truncated;
  auto names = agentkit::read_codex_thread_names(env.read, home);
  std::set<std::string> listed;
  Cursors<CodexAccum> read_now;
  async::read_in_order<FileResult<CodexAccum>>(
      list.entries.size(),
      [&](std::size_t i) {
        return read_rollout(env, device, instance, list.entries[i].first, list.entries[i].second, names, store);
      },
      [&](std::size_t, FileResult<CodexAccum>&& r) { merge_result(std::move(r), read_now, st, out, listed); },
      reader_count(), kReadAhead);
  if (chunks) {
    agentkit::ProjectGuess project_of(env);
    for (std::size_t at = from; at < out.size(); at += kChunkTranscripts) {
      auto first = out.begin() + static_cast<std::ptrdiff_t>(at);
      auto last = first + static_cast<std::ptrdiff_t>(std::min(kChunkTranscripts, out.size() - at));
      std::vector<ImportedThread> chunk(first, last);
      for (auto& t : chunk) t.project_id = project_of(t.cwd);
      chunks(chunk, 0, 0);
    }
  }
  for (auto& kv : read_now.files) store.files.insert_or_assign(kv.first, std::move(kv.second));
  std::erase_if(store.files, [&](const auto& kv) { return !listed.count(kv.first); });
}

// Codex copies of Claude Code transcripts, and ACP listings of sessions an
// agent's own store holds: the copy points at the original, which stays.
void mark_duplicates(PassResult& r, const std::map<std::string, std::string>& codex_imports, bool fold_case) {
  std::size_t marked = 0;
  // Only a Codex thread with an import record or an ACP listing can be
  // marked: without one, the candidates (a copy of every row's keys, 5 ms
  // of a first pass's end) are not built.
  bool markable = std::any_of(r.threads.begin(), r.threads.end(), [&](const ImportedThread& t) {
    return t.source.kind == SourceKind::acp ||
           (t.source.kind == SourceKind::codex && codex_imports.count(t.native_session_id));
  });
  if (markable) {
    std::vector<agentkit::DuplicateCandidate> c;
    c.reserve(r.threads.size());
    for (const auto& t : r.threads) {
      std::optional<std::string> file;
      if (!t.source_ref.rpc) file = t.source_ref.path;
      c.push_back({t.id, thread_source_key(t.source), t.native_session_id, t.parent_id.has_value(), file, std::nullopt});
    }
    marked = agentkit::mark_imported_duplicates(c, codex_imports, fold_case);
    marked += agentkit::mark_acp_duplicates(c);
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (c[i].duplicate_of) r.threads[i].duplicate_of = c[i].duplicate_of;
    }
  }
  for (auto& s : r.sources) {
    if (s.source.starts_with("codex")) {
      s.duplicates = marked;
      break;
    }
  }
}

// Moves `rows` to the end of `to`: taken whole into an empty one, else into
// room made for exactly them (a vector's own growth made room for twice as
// many, which the pass then held to its end).
void append_rows(std::vector<ImportedThread>& to, std::vector<ImportedThread>&& rows) {
  if (to.empty()) {
    to = std::move(rows);
    return;
  }
  to.reserve(to.size() + rows.size());
  to.insert(to.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

std::string now_rfc3339() { return records::rfc3339_seconds(std::chrono::system_clock::now()); }

}  // namespace

std::vector<ImportedThread> changed_transcript_threads(const agentkit::AgentEnv& env, const std::string& device,
                                                       const std::string& instance, const stdfs::path& home,
                                                       const stdfs::path& changed, ImportScanState& state,
                                                       std::set<std::string>& handled) {
  const stdfs::path projects = home / "projects";
  stdfs::path rel = changed.lexically_normal().lexically_relative(projects);
  std::vector<std::string> parts;
  for (const auto& c : rel) parts.push_back(c.string());
  if (parts.size() < 2 || parts[0] == ".." || parts[0] == ".") return {};
  // The transcript itself, or a file of its companion folder.
  std::string name = parts.size() == 2 ? parts[1] : parts[1] + ".jsonl";
  if (!name.ends_with(".jsonl") || name.size() <= 6) return {};
  const stdfs::path folder = projects / parts[0];
  if (!handled.insert((folder / name).string()).second) return {};
  std::error_code ec;
  if (!stdfs::is_regular_file(stdfs::symlink_status(folder / name, ec))) return {};
  bool companion = stdfs::is_directory(stdfs::symlink_status(folder / name.substr(0, name.size() - 6), ec));
  auto entry = transcript_entry(env.read, folder, name, companion);
  records::ImportSourceStatus st;
  std::set<std::string> listed;
  std::vector<ImportedThread> out;
  entry_threads(env, device, instance, entry, state.claude[instance], st, out, listed);
  return out;
}

std::vector<ImportedThread> codex_rollout_threads(const agentkit::AgentEnv& env, const std::string& device,
                                                  const std::string& instance, const stdfs::path& home,
                                                  ImportScanState& state) {
  records::ImportSourceStatus st;
  std::vector<ImportedThread> out;
  codex_home_threads(env, device, instance, home, state.codex[instance], st, out);
  return out;
}

std::string home_instance_key(std::string_view provider, const stdfs::path& home) {
  std::string path = home.string();
  std::replace(path.begin(), path.end(), '\\', '/');
  return std::string(provider) + ":home:" + path;
}

PassResult scan_pass(const agentkit::AgentEnv& env, const std::string& device, const records::ImportSettings& settings,
                     const std::vector<agentkit::LoginHome>& given, ImportScanState& state, const ImportAgents& agents,
                     bool full, const StoredRows& stored, const ChunkSink& chunks,
                     const std::function<void()>& state_done) {
  PassResult r;
  auto homes = given.empty() ? agentkit::discover_agent_homes(env) : given;
  std::set<std::string> claude_keys, codex_keys;
  std::map<std::string, std::string> codex_imports;
  using Clock = std::chrono::steady_clock;
  auto finish = [&](records::ImportSourceStatus& st, Clock::time_point started, std::size_t from) {
    for (std::size_t i = from; i < r.threads.size(); ++i) {
      if (r.threads[i].parent_id) {
        ++st.subagent_threads;
      } else {
        ++st.threads;
      }
    }
    st.millis = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    r.sources.push_back(std::move(st));
  };
  auto source_status = [](std::string source, std::string key) {
    records::ImportSourceStatus st;
    st.source = std::move(source);
    st.instance_key = std::move(key);
    st.enabled = true;
    return st;
  };
  // The stored rows of sources not listed this time, read before a first
  // pass's chunks keep the index busy.
  std::map<std::string, std::vector<ImportedThread>> kept;
  auto keep = [&](const std::string& source_key) {
    if (stored) kept.emplace(source_key, stored(source_key));
  };
  if (settings.sources.muse && (!full || !agents.muse)) keep("muse");
  if (settings.sources.acp && !full) {
    for (const auto& a : agents.acp) {
      if (auto on = settings.acp_agents.find(a.id); on == settings.acp_agents.end() || on->second) keep("acp:" + a.id);
    }
  }
  std::vector<agentkit::DesktopSessionFile> desktop_sessions;
  if (settings.sources.claude_desktop && settings.sources.claude_cli) {
    agentkit::list_desktop_sessions(env, agentkit::desktop_sessions_dir(env), agentkit::kDesktopSessionsDepth,
                                    desktop_sessions);
  }
  for (const auto& h : homes) r.home_keys.push_back(home_instance_key(h.provider, h.path));
  // Without an app server the Codex homes' rollouts are all read, and they
  // are read beside the Claude transcripts, on readers of their own, so that
  // neither waits for the other's last large files; the Codex step takes
  // what they found.
  struct Rollouts {
    records::ImportSourceStatus st;
    std::vector<ImportedThread> threads;
  };
  // The rollouts listed so far: the Claude rows leave room for theirs, which
  // join them at the Codex step (made at that step, the room moved the
  // Claude rows, 5 ms).
  std::atomic<std::size_t> rollout_files{0};
  std::map<std::string, std::future<Rollouts>> early;
  if (settings.sources.codex && !agents.codex) {
    for (const auto& h : homes) {
      if (h.provider == "claude") continue;
      std::string key = home_instance_key(h.provider, h.path);
      // A home listed twice is read again at its second step, as before.
      if (early.count(key)) continue;
      auto& store = state.codex[key];
      auto read = [&env, &device, &store, &chunks, &rollout_files, key, path = h.path,
                   st = source_status("codex/rollouts", key)]() mutable {
        Rollouts out{std::move(st), {}};
        codex_home_threads(env, device, key, path, store, out.st, out.threads, chunks, &rollout_files);
        return out;
      };
      // Without a thread to spare, at the step itself.
      early.emplace(key, std::async(std::launch::async | std::launch::deferred, std::move(read)));
    }
  }
  for (const auto& h : homes) {
    bool claude = h.provider == "claude";
    if (!(claude ? settings.sources.claude_cli : settings.sources.codex)) continue;
    const std::string key = home_instance_key(h.provider, h.path);
    auto started = Clock::now();
    const std::size_t from = r.threads.size();
    if (claude) {
      claude_keys.insert(key);
      auto st = source_status("claude_cli", key);
      std::vector<ImportedThread> threads;
      // The file readers count their threads themselves.
      claude_home_threads(env, device, key, h.path, state.claude[key], st, threads, chunks, &rollout_files);
      if (h.source.kind == agentkit::HomeSource::Kind::default_folder && settings.sources.claude_desktop) {
        auto desktop = agentkit::desktop_session_threads(device, desktop_sessions, threads, key);
        st.threads += desktop.size();
        append_rows(threads, std::move(desktop));
        r.instances.emplace_back("claude_desktop", key);
      }
      agentkit::mark_live_threads(threads, key, agentkit::live_agent_sessions(env, h.path));
      append_rows(r.threads, std::move(threads));
      r.instances.emplace_back("claude_cli", key);
      finish(st, started, r.threads.size());
      continue;
    }
    codex_keys.insert(key);
    for (auto& [thread, path] : agentkit::read_codex_import_records(env.read, h.path)) codex_imports[thread] = path;
    bool listed = false;
    if (agents.codex) {
      auto st = source_status("codex/app-server", key);
      auto got = scan_codex_app_server_threads(env, device, *agents.codex, h.path, key);
      if (auto* ok = std::get_if<ListedThreads>(&got)) {
        st.truncated = st.stats.truncated = ok->truncated;
        r.threads.insert(r.threads.end(), std::make_move_iterator(ok->threads.begin()),
                         std::make_move_iterator(ok->threads.end()));
        listed = true;
      } else {
        st.error = std::get<std::string>(got);
      }
      finish(st, started, from);
      started = Clock::now();
    }
    if (!listed) {
      auto st = source_status("codex/rollouts", key);
      std::vector<ImportedThread> threads;
      if (auto e = early.find(key); e != early.end() && e->second.valid()) {
        Rollouts got = e->second.get();
        st = std::move(got.st);
        threads = std::move(got.threads);
      } else {
        codex_home_threads(env, device, key, h.path, state.codex[key], st, threads);
      }
      append_rows(r.threads, std::move(threads));
      finish(st, started, r.threads.size());
    }
    r.instances.emplace_back("codex", key);
  }
  std::erase_if(state.claude, [&](const auto& kv) { return !claude_keys.count(kv.first); });
  std::erase_if(state.codex, [&](const auto& kv) { return !codex_keys.count(kv.first); });
  if (state_done) state_done();

  std::vector<ImportedThread> reused;
  auto reuse = [&](const std::string& source_key) {
    if (auto it = kept.find(source_key); it != kept.end()) {
      for (auto& t : it->second) reused.push_back(std::move(t));
      kept.erase(it);
      return;
    }
    if (!stored) return;
    for (auto& t : stored(source_key)) reused.push_back(std::move(t));
  };
  if (settings.sources.muse) {
    if (!full || !agents.muse) {
      reuse("muse");
    } else {
      auto started = Clock::now();
      const std::size_t from = r.threads.size();
      auto st = source_status("muse", "");
      try {
        auto server = agentkit::open_muse_server(*agents.muse, env.var("PATH"));
        std::string key = "muse:home:" + server.muse_home.value_or("");
        auto listing = agentkit::list_muse_sessions(server);
        agentkit::close_muse_server(server);
        st.instance_key = key;
        st.truncated = listing.truncated;
        for (const auto& e : listing.entries) {
          if (auto t = muse_session_thread(device, env.keep_previews, key, e)) r.threads.push_back(std::move(*t));
        }
        r.instances.emplace_back("muse", key);
      } catch (const agentkit::AppServerError& e) {
        st.error = e.what();
      }
      finish(st, started, from);
    }
  }
  if (settings.sources.acp) {
    for (const auto& a : agents.acp) {
      if (auto on = settings.acp_agents.find(a.id); on != settings.acp_agents.end() && !on->second) continue;
      const std::string source_key = "acp:" + a.id;
      if (!full) {
        reuse(source_key);
        continue;
      }
      auto started = Clock::now();
      const std::size_t from = r.threads.size();
      const std::string key = source_key + ":default";
      auto st = source_status(source_key, key);
      try {
        auto session = agentkit::open_acp_listing(a.program, a.args, {}, env.var("PATH"));
        auto listing = agentkit::list_acp_sessions(session, std::nullopt);
        session.client->kill_child_tree();
        st.truncated = listing.truncated;
        for (const auto& e : listing.entries) {
          if (auto t = acp_listed_session(device, a.id, key, session.capabilities, e)) r.threads.push_back(std::move(*t));
        }
        r.instances.emplace_back(source_key, key);
      } catch (const agentkit::AppServerError& e) {
        st.error = e.what();
        reuse(source_key);
      }
      finish(st, started, from);
    }
  }
  r.scanned_rows = r.threads.size();
  append_rows(r.threads, std::move(reused));
  mark_duplicates(r, codex_imports, agentkit::folds_case(env.platform));

  // Projects, and the project of each thread.
  agentkit::ProjectCollector sightings;
  if (settings.editors) agentkit::read_editor_projects(env, sightings);
  agentkit::read_claude_projects(env, sightings);
  if (settings.claude_history) {
    for (const auto& h : homes) {
      if (h.provider == "claude") agentkit::read_claude_history(env, h.path, sightings);
    }
  }
  std::vector<agentkit::ProjectThread> pts;
  pts.reserve(r.threads.size());
  for (const auto& t : r.threads) {
    pts.push_back({t.cwd, t.updated_at, thread_source_key(t.source), t.parent_id.has_value() || t.duplicate_of.has_value(),
                   std::nullopt});
  }
  r.projects = agentkit::build_project_list(env, sightings, pts, agentkit::ProjectPathFilter(env, {}));
  for (std::size_t i = 0; i < r.threads.size(); ++i) r.threads[i].project_id = pts[i].project_id;
  // What the agents are set up with, in the homes and projects just found.
  {
    std::vector<stdfs::path> codex, claude, folders;
    for (const auto& h : homes) (h.provider == "codex" ? codex : claude).push_back(h.path);
    for (const auto& p : r.projects) folders.emplace_back(p.path);
    try {
      r.config = j8::json::to_value(agentkit::scan_agent_config(env, codex, claude, folders));
    } catch (const std::exception&) {
      r.config = nullptr;
    }
  }
  const std::string finished = now_rfc3339();
  for (auto& st : r.sources) st.last_scan_at = finished;
  return r;
}

}  // namespace j8::daemon::imports
