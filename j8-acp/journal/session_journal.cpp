/*
 * Stores one chat's events as JSON lines, with summary lines among them, and passes the same
 * events to live subscribers. append holds back text so that pieces can be joined; write_event
 * numbers an event, writes it, updates the summary, compacts when due, then sends it and adds it
 * to the backlog. JournalState's own methods take no lock: the SessionJournal methods that call
 * them hold its mutex. create and open work on a state nobody else has yet. replay_since reads the
 * past and subscribes under that mutex, which joins the two without a gap.
 */
#include "j8-acp/journal/session_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/state_file.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::acp {

namespace ev = records::event;
using records::AgentEvent;
using records::SessionSummary;
using records::Stamped;

// Wall-clock time, which can jump; the age of held-back text is measured with the steady clock
// instead.
std::uint64_t unix_millis_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

namespace {

void cut(std::string& s, std::size_t limit) {
  if (s.size() > limit) s = text::truncate_with_note(s, limit);
}

void cut_contents(std::optional<std::vector<records::ToolContent>>& contents) {
  if (!contents) return;
  for (auto& c : *contents) {
    if (auto* t = std::get_if<records::content::Text>(&c.value)) {
      cut(t->text, kTextLimit);
    } else if (auto* d = std::get_if<records::content::Diff>(&c.value)) {
      if (d->old_text) cut(*d->old_text, kDiffLimit);
      cut(d->new_text, kDiffLimit);
    } else if (auto* term = std::get_if<records::content::Terminal>(&c.value)) {
      cut(term->output, kTextLimit);
    } else if (auto* img = std::get_if<records::content::Image>(&c.value)) {
      // Part of an encoded image is of no use, so a text takes its place. The assignment destroys
      // what img points to.
      if (img->data.size() > kImageLimit) c.value = records::content::Text{kImageTooLarge};
    }
  }
}

// The text of a mergeable event: "text", "thought", and "user" without images.
std::string* merge_text(AgentEvent& e, std::size_t& kind, const std::string*& id) {
  // Set even when the event has no mergeable text; id is set only along with a returned text. Both
  // pointers lead into the event and must not be used after it is moved.
  kind = e.value.index();
  if (auto* t = e.as<ev::Text>()) return id = &t->id, &t->text;
  if (auto* t = e.as<ev::Thought>()) return id = &t->id, &t->text;
  if (auto* u = e.as<ev::User>(); u && !u->images) return id = &u->id, &u->text;
  return nullptr;
}

// Blanks the two fields that do not justify a new summary line by themselves.
SessionSummary compared(const SessionSummary& s) {
  SessionSummary c = s;
  c.updated_at = 0;
  c.pending = 0;
  return c;
}

// Calls fn(line) for each line of the file (without its line feed).
template <class Fn>
bool for_each_line(const SessionsFolder& folder, std::string_view key, Fn&& fn) {
  fs::Fd fd = folder.open_file(journal_file_name(key), O_RDONLY);
  if (!fd) return false;
  char buf[8192];
  std::string line;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    // A line may span several reads, so line keeps the unfinished part until its line feed
    // arrives.
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      // The view is good only during the call, since line is cleared next.
      fn(std::string_view(line));
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a line feed is passed on as well; the callbacks here skip it if it does
  // not parse.
  if (!line.empty()) fn(std::string_view(line));
  return true;
}

// Lets read_journal_summary pass over event lines without parsing them. It relies on the writer
// putting this key first, without spaces.
constexpr std::string_view kSummaryStart = "{\"summary\"";

}  // namespace

// A title of nothing but white space counts as no title.
std::optional<std::string> clean_title(std::string_view title) {
  std::string_view t = text::trim_white_space(title);
  if (t.empty()) return std::nullopt;
  return text::truncate_with_note(t, kTitleLimit);
}

void cut_stored_contents(AgentEvent& e) {
  if (auto* t = e.as<ev::Tool>()) cut_contents(t->content);
  if (auto* p = e.as<ev::Permission>()) cut_contents(p->content);
}

// The last readable summary wins and unreadable lines are skipped. Events must rise in number: 1,
// 2, 2, 3 is read as 1, 2, 3. Without a summary there is no journal.
std::optional<StoredJournal> read_session_journal(const SessionsFolder& folder, std::string_view key) {
  if (!is_valid_session_key(key)) return std::nullopt;
  std::optional<SessionSummary> summary;
  StoredJournal out;
  bool any = false;
  bool opened = for_each_line(folder, key, [&](std::string_view line) {
    try {
      auto l = records::read_file_line(line);
      if (auto* s = std::get_if<records::SummaryLine>(&l)) {
        summary = std::move(s->summary);
      } else {
        auto& st = std::get<Stamped>(l);
        // any lets the first event in whatever its number, even 0, which would not exceed the
        // initial last_seq.
        if (!any || st.seq > out.last_seq) {
          out.last_seq = st.seq;
          any = true;
          out.events.push_back(std::move(st));
        }
      }
    } catch (const json::ReadError&) {
    }
  });
  if (!opened || !summary) return std::nullopt;
  out.summary = std::move(*summary);
  return out;
}

std::optional<SessionSummary> read_journal_summary(const SessionsFolder& folder, std::string_view key) {
  if (!is_valid_session_key(key)) return std::nullopt;
  std::optional<SessionSummary> summary;
  for_each_line(folder, key, [&](std::string_view line) {
    if (line.size() < kSummaryStart.size() || line.substr(0, kSummaryStart.size()) != kSummaryStart) return;
    try {
      // A throw leaves the earlier summary in place.
      summary = json::from_json<records::SummaryLine>(line).summary;
    } catch (const json::ReadError&) {
    }
  });
  return summary;
}

struct JournalState {
  mutable std::mutex m;
  fs::Fd file;
  // The newest written events, at most kBacklogEvents, so that most replays need no file read.
  std::deque<Stamped> backlog;
  SessionSummary summary;
  std::shared_ptr<const SessionsFolder> folder;
  std::string key;
  // In the form compared gives, not as stored.
  std::optional<SessionSummary> last_written;
  // Text still open for joining: it has no number yet and is neither in the file nor sent.
  std::optional<AgentEvent> pending;
  std::chrono::steady_clock::time_point pending_since{};
  std::uint64_t last_seq = 0;
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  std::uint64_t compact_threshold = kCompactThreshold;
  std::uint64_t keep_bytes = kKeepBytes;
  std::uint64_t compact_lines = kCompactLines;
  std::unique_ptr<EventFeed> sender;
  bool closed = false;
  // True from try_begin_turn until the turn ends, a fatal error, a closed status or mark_idle.
  bool busy = false;

  void write_line(std::string& line) {
    line.push_back('\n');
    // write_all gives a false value on success, hence the negation; the counters move only then.
    if (file && !j8::fs::write_all(file.get(), line)) {
      lines += 1;
      bytes += line.size();
    }
  }

  // force is for moments when the new updated_at must be stored although the compared fields are
  // unchanged.
  void write_summary(bool force) {
    SessionSummary c = compared(summary);
    if (!force && last_written && *last_written == c) return;
    SessionSummary stored = summary;
    stored.pending = 0;
    std::string line = records::write_summary_line(stored);
    write_line(line);
    last_written = std::move(c);
  }

  void apply_to_summary(const AgentEvent& e) {
    if (auto* s = e.as<ev::Status>()) {
      summary.state = s->state;
      if (s->state == "closed") busy = false;
    } else if (auto* m = e.as<ev::Meta>()) {
      if (m->agent_session_id) summary.agent_session_id = m->agent_session_id;
      if (m->model) summary.model = m->model;
      if (m->identity) summary.identity = m->identity;
      if (m->title) {
        // A blank title leaves the old one standing.
        if (auto t = clean_title(*m->title)) summary.title = std::move(*t);
      }
    } else if (e.as<ev::TurnEnd>()) {
      busy = false;
    } else if (auto* err = e.as<ev::Error>(); err && err->fatal.value_or(false)) {
      busy = false;
    }
  }

  void write_event(AgentEvent e) {
    Stamped st{++last_seq, std::move(e)};
    // Comes before write_summary so that the line written there already reflects this event.
    apply_to_summary(st.event);
    summary.updated_at = unix_millis_now();
    std::string line = records::write_stamped(st);
    write_line(line);
    const bool turn_end = st.event.as<ev::TurnEnd>() != nullptr;
    write_summary(turn_end);
    // Normally waits for the end of a turn, but a long turn cannot put it off forever. With a
    // threshold of 1000 bytes, 1500 waits for the turn's end and 2001 compacts at once.
    if ((turn_end && (lines > compact_lines || bytes > compact_threshold)) || bytes > 2 * compact_threshold) {
      compact();
    }
    if (sender) sender->send(st);
    backlog.push_back(std::move(st));
    if (backlog.size() > kBacklogEvents) backlog.pop_front();
  }

  void write_pending() {
    if (pending) {
      AgentEvent e = std::move(*pending);
      // A moved-from optional still holds a value; without the reset the event would be written
      // again.
      pending.reset();
      write_event(std::move(e));
    }
  }

  // Rewrites the file as one summary line and the newest events. The summary comes from memory,
  // which may be ahead of the file.
  void compact() {
    auto stored = read_session_journal(*folder, key);
    if (!stored) return;
    SessionSummary s = summary;
    s.pending = 0;
    std::string head = records::write_summary_line(s);
    head.push_back('\n');
    std::vector<std::string> kept;
    std::uint64_t kept_bytes = 0;
    for (auto it = stored->events.rbegin(); it != stored->events.rend() && kept.size() < kKeepEventsMax; ++it) {
      std::string line = records::write_stamped(*it);
      line.push_back('\n');
      // The newest event stays even if it alone exceeds keep_bytes. With a limit of 100 and sizes
      // 60, 30, 20 from the newest back, the first two stay, as the third would make 110.
      if (!kept.empty() && kept_bytes + line.size() > keep_bytes) break;
      kept_bytes += line.size();
      kept.push_back(std::move(line));
    }
    std::string all = head;
    all.reserve(head.size() + kept_bytes);
    // kept runs from newest to oldest, and the reader needs rising numbers.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) all += *it;
    try {
      fs::write_state_file(folder->file_path(journal_file_name(key)), all);
    } catch (const std::exception& e) {
      log::warn("j8::acp::journal", "compacting the journal of chat {} failed: {}", key, j8::error_chain(e));
      // The open file and the counters stay as they were, so appending goes on.
      return;
    }
    // Opened again by name so that later lines go to the file just written.
    file = folder->open_file(journal_file_name(key), O_WRONLY | O_APPEND);
    lines = kept.size() + 1;
    bytes = all.size();
    last_written = compared(summary);
  }
};

SessionJournal SessionJournal::create(std::shared_ptr<const SessionsFolder> folder, SessionSummary summary) {
  std::string key = summary.key;
  if (!is_valid_session_key(key)) throw j8::Error("cannot store the session: the key is not valid");
  // O_EXCL makes this fail if the chat already has a journal, so an existing one is not
  // overwritten.
  fs::Fd fd = folder->open_file(journal_file_name(key), O_WRONLY | O_APPEND | O_CREAT | O_EXCL);
  if (!fd) throw j8::Error(std::string("cannot store the session: ") + std::strerror(errno));
  auto st = std::make_shared<JournalState>();
  st->file = std::move(fd);
  st->summary = std::move(summary);
  st->folder = std::move(folder);
  st->key = key;
  st->sender = std::make_unique<EventFeed>(kFeedCapacity);
  // The reader rejects a file without a summary, so one is written before any event.
  st->write_summary(true);
  return SessionJournal(std::move(key), std::move(st));
}

std::optional<SessionJournal> SessionJournal::open(std::shared_ptr<const SessionsFolder> folder,
                                                    std::string_view key) {
  if (!is_valid_session_key(key)) return std::nullopt;
  auto stored = read_session_journal(*folder, key);
  if (!stored) return std::nullopt;
  // Reading is needed for the pread below, O_APPEND for the lines that follow.
  fs::Fd fd = folder->open_file(journal_file_name(key), O_RDWR | O_APPEND);
  if (!fd) return std::nullopt;
  auto st = std::make_shared<JournalState>();
  struct stat sb {};
  st->bytes = ::fstat(fd.get(), &sb) == 0 ? static_cast<std::uint64_t>(sb.st_size) : 0;
  // A writer killed in the middle of a line left it without its line feed:
  // end it, so that the next event starts a line of its own.
  char last = '\n';
  if (st->bytes > 0 && ::pread(fd.get(), &last, 1, static_cast<off_t>(st->bytes - 1)) == 1 && last != '\n') {
    if (!j8::fs::write_all(fd.get(), "\n")) st->bytes += 1;
  }
  st->file = std::move(fd);
  st->lines = stored->events.size();
  st->last_seq = stored->last_seq;
  // Just the newest events fill the backlog: with 5 stored and a limit of 3, the first 2 are
  // skipped.
  std::size_t skip = stored->events.size() > kBacklogEvents ? stored->events.size() - kBacklogEvents : 0;
  for (std::size_t i = skip; i < stored->events.size(); ++i) st->backlog.push_back(std::move(stored->events[i]));
  // last_written stays empty, so the next write_summary writes a line in any case.
  st->summary = std::move(stored->summary);
  st->folder = std::move(folder);
  st->key = std::string(key);
  st->sender = std::make_unique<EventFeed>(kFeedCapacity);
  return SessionJournal(std::string(key), std::move(st));
}

void SessionJournal::append(AgentEvent event) {
  // Done before locking, so that shortening long texts does not hold up others.
  cut_stored_contents(event);
  std::lock_guard lock(state_->m);
  auto& st = *state_;
  if (st.closed) return;
  std::size_t kind = 0;
  const std::string* id = nullptr;
  std::string* text = merge_text(event, kind, id);
  if (!text) {
    // Held-back text came first and must get the lower number.
    st.write_pending();
    st.write_event(std::move(event));
    return;
  }
  if (st.pending) {
    std::size_t pkind = 0;
    const std::string* pid = nullptr;
    std::string* ptext = merge_text(*st.pending, pkind, pid);
    // "Hel" and "lo" of the same kind and id become one event "Hello" with one number. Anything
    // else closes the held-back text.
    if (ptext && pkind == kind && *pid == *id) {
      ptext->append(*text);
      return;
    }
    st.write_pending();
  }
  st.pending = std::move(event);
  // Set when the text starts and not on later pieces, so a steady stream is still written once it
  // reaches kPendingAge.
  st.pending_since = std::chrono::steady_clock::now();
}

void SessionJournal::flush_pending(bool force) {
  std::lock_guard lock(state_->m);
  auto& st = *state_;
  if (!st.pending) return;
  if (force || std::chrono::steady_clock::now() - st.pending_since >= kPendingAge) st.write_pending();
}

SessionSummary SessionJournal::summary() const {
  std::lock_guard lock(state_->m);
  return state_->summary;
}

bool SessionJournal::is_closed() const {
  std::lock_guard lock(state_->m);
  return state_->closed;
}

// Test and set happen under one lock, so two callers cannot both start a turn. A journal opened in
// state "closed" refuses until mark_starting changes the state.
bool SessionJournal::try_begin_turn() {
  std::lock_guard lock(state_->m);
  auto& st = *state_;
  if (st.busy || st.closed || st.summary.state == "closed") return false;
  st.busy = true;
  return true;
}

void SessionJournal::mark_idle() {
  std::lock_guard lock(state_->m);
  state_->busy = false;
}

bool SessionJournal::busy() const {
  std::lock_guard lock(state_->m);
  return state_->busy;
}

void SessionJournal::set_mode(records::SessionMode mode) {
  std::lock_guard lock(state_->m);
  state_->summary.mode = mode;
  state_->summary.updated_at = unix_millis_now();
  // An unchanged mode adds no line, even though updated_at moved.
  state_->write_summary(false);
}

void SessionJournal::mark_starting(const StartSettings& settings) {
  std::lock_guard lock(state_->m);
  auto& s = state_->summary;
  s.live = true;
  s.state = "starting";
  s.mode = settings.mode;
  s.profile = settings.profile;
  s.use_device_settings = settings.use_device_settings;
  s.started_by = settings.started_by;
  s.j8_tools = settings.j8_tools;
  s.device = settings.device;
  // Without a model in the settings the earlier one stays.
  if (settings.model) s.model = settings.model;
  s.updated_at = unix_millis_now();
  state_->write_summary(true);
}

// The order matters: held-back text and the closed status need the file and the feed, so both are
// let go afterwards. A second call just returns the summary.
SessionSummary SessionJournal::close() {
  std::lock_guard lock(state_->m);
  auto& st = *state_;
  if (st.closed) return st.summary;
  st.write_pending();
  if (st.summary.state != "closed") st.write_event(records::status_event("closed"));
  st.summary.live = false;
  st.summary.updated_at = unix_millis_now();
  st.write_summary(true);
  if (st.file) {
    ::fsync(st.file.get());
    st.file.reset();
  }
  // Destroying the feed closes it, and subscribers end after what they have queued.
  st.sender.reset();
  st.closed = true;
  return st.summary;
}

Replay SessionJournal::replay_since(std::uint64_t since) {
  std::lock_guard lock(state_->m);
  auto& st = *state_;
  Replay out;
  auto above = [&](const auto& events) {
    for (const auto& e : events) {
      if (e.seq > since) out.events.push_back(e);
    }
  };
  // The backlog is enough if it reaches back to the first event wanted. When it starts at 41,
  // since 40 is served from it, while since 39 needs the file for event 40.
  if (!st.backlog.empty() && since + 1 >= st.backlog.front().seq) {
    above(st.backlog);
  } else if (st.backlog.empty() && since >= st.last_seq) {
  } else if (auto stored = read_session_journal(*st.folder, st.key)) {
    above(stored->events);
  } else {
    // With the file unreadable, the backlog gives what it has.
    above(st.backlog);
  }
  // write_event sends under the same lock, so the first event after this snapshot arrives through
  // the receiver, neither lost nor repeated.
  if (st.sender) out.receiver = st.sender->subscribe();
  return out;
}

// Takes effect when the next event is written; nothing is compacted here.
void SessionJournal::set_compaction(std::uint64_t threshold, std::uint64_t keep_bytes, std::uint64_t lines) {
  std::lock_guard lock(state_->m);
  state_->compact_threshold = threshold;
  state_->keep_bytes = keep_bytes;
  state_->compact_lines = lines;
}

std::uint64_t SessionJournal::last_seq() const {
  std::lock_guard lock(state_->m);
  return state_->last_seq;
}

boost::asio::awaitable<void> flush_journal_loop(SessionJournal journal) {
  // Ends by itself, at the first check after close. Text may wait somewhat longer than
  // kPendingAge, since its age is looked at once per kFlushEvery.
  while (!journal.is_closed()) {
    co_await async::sleep_for(kFlushEvery);
    journal.flush_pending(false);
  }
}

}  // namespace j8::acp
