/*
 * Starts and steers this machine's agent chats and answers questions about running and stored
 * ones. A start reserves a place, creates or opens a journal, enters the chat in live_ and spawns
 * a coroutine around its driver; when the driver returns, the summary goes into the index and the
 * chat leaves live_. Lookups try live_ first, then the index, which is read from the journal files
 * on first use. live_m_ guards live_ and starting_, index_m_ guards index_ and deleted_. Because
 * load_index locks index_m_ itself, callers run it before they take that mutex.
 */
#include "j8-acp/runtime/session_registry.hpp"

#include <signal.h>

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base/async/helpers.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8-acp/model/helpers.hpp"

namespace j8::acp {

namespace ev = records::event;
using records::AgentEvent;
using records::SessionSummary;

// ---- SessionRegistry ----

namespace {
// The lowest: at nice 10 the scan still kept the processor from a request's
// thread for milliseconds after that one woke.
constexpr int kLeftoverNice = 19;
}  // namespace

std::shared_ptr<SessionRegistry> SessionRegistry::create(const std::filesystem::path& data_dir,
                                                         std::string device_name,
                                                         std::shared_ptr<PermissionAsker> asker) {
  // The constructor is private, so make_shared cannot call it. A shared_ptr has to own the
  // registry because start_chat uses shared_from_this().
  auto r = std::shared_ptr<SessionRegistry>(new SessionRegistry());
  r->folder_ = SessionsFolder::open(data_dir / "acp-sessions");
  r->device_name_ = std::move(device_name);
  r->asker_ = std::move(asker);
  return r;
}

void SessionRegistry::end_leftovers() {
  // What the agents of this folder's chats left when a daemon before this
  // one ended without ending them (a crash). Reading every process's
  // environment took a fifth of the daemon's start, so it runs once the
  // start's first answer is out, beside what follows: an agent this daemon starts meanwhile names a starter that
  // lives, and is never taken for a leftover.
  if (leftovers_.joinable()) return;
  // The thread holds the folder's shared_ptr and not this, so it touches no registry state and
  // needs no lock.
  leftovers_ = std::thread([folder = folder_] {
    // The start's own work and its first requests go first.
    async::lower_thread_priority(kLeftoverNice);
    // A group counts only when its marker is a valid key with a journal in this very folder, so
    // agents of a daemon with another data directory stay alone. The key is checked before it
    // becomes part of a path.
    const std::size_t ended = process::end_groups_marked(kChatMarkerName, [&](std::string_view key) {
      std::error_code ec;
      return is_valid_session_key(key) && std::filesystem::exists(folder->file_path(std::string(key) + ".jsonl"), ec);
    });
    if (ended > 0) {
      log::warn("j8::acp::sessions", "ended {} process groups of chats' agents that the daemon before this one left",
                ended);
    }
  });
}

SessionRegistry::~SessionRegistry() {
  // Destroying a joinable std::thread would terminate the program, so the destructor waits for the
  // scan to finish.
  if (leftovers_.joinable()) leftovers_.join();
}

SessionSummary SessionRegistry::new_summary(const SessionStartOptions& o, std::string key, std::string title) const {
  SessionSummary s;
  s.key = std::move(key);
  s.provider_id = o.provider_id;
  s.provider_name = o.provider_name;
  s.kind = o.kind;
  s.cwd = o.cwd;
  s.title = std::move(title);
  s.created_at = s.updated_at = unix_millis_now();
  s.model = o.model;
  s.mode = o.mode;
  s.profile = o.profile;
  s.j8_tools = o.j8_tools;
  s.device = device_name_;
  // Written as live and starting from the first record on: if the daemon dies before the chat
  // closes, load_index recognises the cut-off chat by exactly these two fields.
  s.live = true;
  s.state = "starting";
  s.use_device_settings = o.use_device_settings;
  s.started_by = o.started_by;
  return s;
}

namespace {

SessionJournal create_journal(const std::shared_ptr<const SessionsFolder>& folder, SessionSummary s) {
  try {
    return SessionJournal::create(folder, std::move(s));
  } catch (const std::exception& e) {
    throw SessionError(SessionErrorKind::internal, e.what());
  }
}

}  // namespace

// Picks the journal by the resume variant: a fresh one, one for a session imported from the agent,
// or a stored chat continued or copied. The outcome also carries the agent's session id to go on
// from, if there is one, and whether the agent should fork it.
StartOutcome SessionRegistry::start_journal(const SessionStartOptions& o) {
  std::string title = "New chat";
  if (o.title) {
    // A title that clean_title rejects leaves "New chat" in place, which prompt() later replaces
    // with the first message's line.
    if (auto t = clean_title(*o.title)) title = std::move(*t);
  }
  if (std::holds_alternative<std::monostate>(o.resume)) {
    auto j = create_journal(folder_, new_summary(o, random_hex_id(8), title));
    return StartOutcome{j, std::nullopt, false};
  }
  if (const auto* imp = std::get_if<SessionStartOptions::Imported>(&o.resume)) {
    SessionSummary s = new_summary(o, random_hex_id(8), title);
    s.imported_thread_id = imp->thread_id;
    // A fork records only where it came from; the agent's id for it is not known yet, and storing
    // the source's id here would tie both chats to one agent session. The source id still reaches
    // the driver through the outcome.
    if (imp->fork) {
      s.forked_from = imp->thread_id;
    } else {
      s.agent_session_id = imp->agent_session_id;
    }
    return StartOutcome{create_journal(folder_, std::move(s)), imp->agent_session_id, imp->fork};
  }
  const auto& stored_chat = std::get<SessionStartOptions::StoredChat>(o.resume);
  // This check comes before the fork case, so a running chat can be neither continued nor copied.
  if (is_live(stored_chat.key)) throw SessionError(SessionErrorKind::conflict, "that session is already open");
  auto stored = stored_summary(stored_chat.key);
  if (!stored) throw SessionError(SessionErrorKind::not_found, "that session is no longer stored");
  if (stored->provider_id != o.provider_id) {
    throw SessionError(SessionErrorKind::bad_request, "a session continues with the agent it started with");
  }
  if (stored_chat.fork) {
    SessionSummary s = new_summary(o, random_hex_id(8), stored->title);
    s.forked_from = stored->key;
    s.imported_thread_id = stored->imported_thread_id;
    auto j = create_journal(folder_, std::move(s));
    // The fork gets the history as new events of its own journal, so its numbering starts again at
    // 1 and the source file stays untouched.
    if (auto file = read_session_journal(*folder_, stored_chat.key)) {
      for (auto& st : file->events) {
        auto& e = st.event;
        // Status and permission events describe the source's run. Copied, they would show states
        // and questions that this chat never had.
        if (e.as<ev::Status>() || e.as<ev::Permission>() || e.as<ev::PermissionDone>()) continue;
        if (auto* m = e.as<ev::Meta>()) {
          // The source's agent session id must not pass to the copy. A Meta event that held
          // nothing else is dropped as empty.
          m->agent_session_id.reset();
          if (!m->title && !m->model && !m->cwd && !m->identity && !m->note) continue;
        }
        j.append(std::move(e));
      }
      j.flush_pending(true);
    }
    return StartOutcome{j, stored->agent_session_id, true};
  }
  // Continuing appends to the same file under the same key; start_chat then records the new run's
  // settings with mark_starting.
  auto j = SessionJournal::open(folder_, stored_chat.key);
  if (!j) throw SessionError(SessionErrorKind::not_found, "that session is no longer stored");
  return StartOutcome{*j, stored->agent_session_id, false};
}

std::string SessionRegistry::start_chat(const SessionStartOptions& options, AgentLaunch launch, ChatDriver driver) {
  // Counted and held in one step, so that concurrent starts never pass the
  // limit; the place is given back when the start fails.
  {
    std::lock_guard lock(live_m_);
    // Starts still under way count too: with 6 live and 2 starting, the next one is refused
    // although live_ holds only 6.
    if (live_.size() + starting_ >= kMaxLive) {
      throw SessionError(SessionErrorKind::busy, std::to_string(kMaxLive) +
                                                     " agent sessions are already open on this machine; close one first");
    }
    ++starting_;
  }
  // Gives the reserved place back if anything below throws before the chat is in live_, for
  // example when start_journal finds no stored chat. Once held is false the destructor does
  // nothing.
  struct Place {
    SessionRegistry& r;
    bool held = true;
    ~Place() {
      if (!held) return;
      std::lock_guard lock(r.live_m_);
      --r.starting_;
    }
  } place{*this};
  StartOutcome out = start_journal(options);
  if (std::holds_alternative<SessionStartOptions::StoredChat>(options.resume) && !out.fork) {
    out.journal.mark_starting({options.mode, options.profile, options.use_device_settings, options.started_by,
                               options.j8_tools, device_name_, options.model});
  }
  // The folder of the journals joins the paths refused to the agent, so that a chat cannot reach
  // the stored records of chats.
  launch.refused_paths.push_back(folder_->path().string());
  auto rs = std::make_shared<RunningSession>(out.journal.key(), out.journal);
  {
    // The place turns into the entry in one step: counted once, never twice.
    std::lock_guard lock(live_m_);
    live_[rs->key()] = rs;
    --starting_;
    place.held = false;
  }
  auto self = shared_from_this();
  async::spawn(flush_journal_loop(out.journal));
  // Everything the coroutine needs goes in as parameters, which live in its frame. Captures would
  // belong to the lambda object, which is gone after this statement while the coroutine still
  // runs.
  async::spawn([](std::shared_ptr<SessionRegistry> self, std::shared_ptr<RunningSession> rs, AgentLaunch launch,
                  StartOutcome out, ChatDriver driver) -> boost::asio::awaitable<void> {
    try {
      co_await driver(rs, std::move(launch), out);
    } catch (const std::exception& e) {
      // A driver that throws ends only its own chat: the text becomes a fatal error event, and the
      // same clean-up follows as after a normal return.
      rs->journal().append(AgentEvent{ev::Error{e.what(), true}});
    }
    rs->commands().close();
    rs->terminate_process_group();
    rs->control().cancel_pending_permissions();
    // Closed last, after the processes and open questions have been dealt with, because the
    // summary it returns is the final one that the index keeps.
    SessionSummary final_summary = rs->journal().close();
    // Stored before it leaves the live map, so that no lookup in between
    // finds the chat nowhere.
    self->record_ended(final_summary);
    {
      std::lock_guard lock(self->live_m_);
      self->live_.erase(rs->key());
    }
    // Runs after the erase, so the chat that just ended counts among the stored ones.
    self->prune();
  }(self, rs, std::move(launch), std::move(out), std::move(driver)));
  return rs->key();
}

std::shared_ptr<RunningSession> SessionRegistry::find_live(const std::string& key) const {
  std::lock_guard lock(live_m_);
  auto it = live_.find(key);
  return it == live_.end() ? nullptr : it->second;
}

bool SessionRegistry::is_live(const std::string& key) const { return find_live(key) != nullptr; }

std::optional<SessionSummary> SessionRegistry::stored_summary(const std::string& key) {
  load_index();
  std::lock_guard lock(index_m_);
  auto it = index_->find(key);
  if (it == index_->end()) return std::nullopt;
  return it->second;
}

// Tells apart a chat that is stored but not running, where the final true marks the error as "not
// live" and the caller may resume, from a key that nobody knows.
std::shared_ptr<RunningSession> SessionRegistry::running(const std::string& key) {
  if (auto rs = find_live(key)) return rs;
  if (stored_summary(key)) {
    throw SessionError(SessionErrorKind::conflict,
                       "this session is not running; start it again with resume.sessionKey to continue", true);
  }
  throw SessionError(SessionErrorKind::not_found, "no such session");
}

// Checks everything about the message before it looks up the chat, then claims the turn, names the
// chat if needed, records the message and queues it for the driver.
void SessionRegistry::prompt(const std::string& key, std::string_view raw, std::vector<records::PromptImage> images) {
  std::string_view text = text::trim_white_space(raw);
  if (text.size() > kPromptMax) {
    throw SessionError(SessionErrorKind::bad_request, "the message is too long (at most 200000 bytes)");
  }
  if (text.find('\0') != std::string_view::npos) {
    throw SessionError(SessionErrorKind::bad_request, "the message contains a NUL character");
  }
  // Images alone are enough to send; such a prompt also leaves the "New chat" title for a later
  // one with text.
  if (text.empty() && images.empty()) throw SessionError(SessionErrorKind::bad_request, "nothing to send");
  bool images_ok = images.size() <= kImagesMax;
  for (const auto& i : images) {
    images_ok = images_ok && i.data.size() <= kImageDataMax && i.mime.size() >= 6 && i.mime.rfind("image/", 0) == 0;
  }
  if (!images_ok) {
    throw SessionError(SessionErrorKind::bad_request,
                       "attachments must be images (image/*) up to about 10 MB, at most 8");
  }
  auto rs = running(key);
  auto& j = rs->journal();
  // From this claim until the driver has the prompt, a failure has to give the turn back, or later
  // prompts would be refused as if the agent were still working.
  if (!j.try_begin_turn()) {
    throw SessionError(SessionErrorKind::conflict, "the agent is still working on the previous message");
  }
  if (j.summary().title == "New chat" && !text.empty()) {
    // Only the first line names the chat, without a Windows line end: "fix it\r\nplease" gives
    // "fix it".
    std::string_view first = text.substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    ev::Meta m;
    m.title = title_from_prompt_line(first);
    j.append(AgentEvent{m});
  }
  rs->control().begin_turn();
  ev::User u{"u" + random_hex_id(4), std::string(text), std::nullopt};
  if (!images.empty()) u.images = static_cast<std::uint32_t>(images.size());
  // Recorded before the command is queued, so that the message stands in the journal ahead of the
  // agent's reply to it.
  j.append(AgentEvent{u});
  if (!rs->commands().try_send(command::Prompt{std::string(text), std::move(images)})) {
    j.mark_idle();
    throw SessionError(SessionErrorKind::conflict, "the agent has stopped", true);
  }
}

void SessionRegistry::set_config(const std::string& key, const std::string& id, const std::string& value) {
  if (id.empty() || id.size() > 200 || value.size() > 500) {
    throw SessionError(SessionErrorKind::bad_request, "bad config id or value");
  }
  // Tested before the lookup and for each kind of agent, so a bypass mode is refused whether or
  // not the chat runs.
  if (id == "mode" && is_bypass_mode(value)) {
    throw SessionError(SessionErrorKind::bad_request,
                       "J8 has no mode that skips permission questions (bypass, yolo, full access...)");
  }
  auto rs = running(key);
  if (id == "mode") {
    // Claude chats take three fixed modes, Codex and Muse chats none after their start. For ACP
    // chats the value goes on unchecked, since the driver fits it to the agent's own modes.
    switch (rs->journal().summary().kind) {
      case records::AgentKind::claude:
        if (value != "ask" && value != "plan" && value != "acceptEdits") {
          throw SessionError(SessionErrorKind::bad_request, "mode must be ask, plan or acceptEdits");
        }
        break;
      case records::AgentKind::codex:
      case records::AgentKind::muse:
        throw SessionError(SessionErrorKind::bad_request,
                           "this kind of session picks its mode when it starts; start a new session (or continue "
                           "this one) with the mode you want");
      case records::AgentKind::acp: break;
    }
  }
  if (!rs->commands().try_send(command::SetConfig{id, value})) {
    throw SessionError(SessionErrorKind::conflict, "the agent has stopped", true);
  }
}

void SessionRegistry::cancel(const std::string& key) {
  auto rs = running(key);
  bool sent = rs->commands().try_send(command::Cancel{});
  // The turn's open questions are cancelled even when the queue took no command; only afterwards
  // does the caller learn that the agent has stopped.
  rs->control().cancel_turn();
  if (!sent) throw SessionError(SessionErrorKind::conflict, "the agent has stopped", true);
}

// Only asks the driver to end, so the chat may still be live on return. Closing a chat that is
// already stored succeeds and does nothing.
void SessionRegistry::close(const std::string& key) {
  if (auto rs = find_live(key)) {
    rs->control().set_closing();
    rs->control().cancel_pending_permissions();
    rs->commands().try_send(command::Close{});
    return;
  }
  if (stored_summary(key)) return;
  throw SessionError(SessionErrorKind::not_found, "no such session");
}

void SessionRegistry::stop_all() {
  // Copied under the lock and worked on without it, so that killing processes never holds up
  // lookups or the coroutines that erase ended chats.
  std::vector<std::shared_ptr<RunningSession>> all;
  {
    std::lock_guard lock(live_m_);
    for (auto& [k, rs] : live_) all.push_back(rs);
  }
  for (auto& rs : all) {
    rs->control().set_closing();
    rs->control().cancel_pending_permissions();
    rs->terminate_process_group();
    rs->commands().try_send(command::Close{});
  }
}

std::optional<SessionSummary> SessionRegistry::summary(const std::string& key) {
  if (auto rs = find_live(key)) return rs->summary();
  return stored_summary(key);
}

std::pair<SessionSummary, std::vector<records::PendingPermission>> SessionRegistry::detail(const std::string& key) {
  if (auto rs = find_live(key)) return {rs->summary(), rs->control().pending()};
  if (auto s = stored_summary(key)) return {*s, {}};
  throw SessionError(SessionErrorKind::not_found, "no such session");
}

std::vector<SessionSummary> SessionRegistry::list() {
  // Loaded before live_m_ is taken, because load_index locks that mutex too.
  load_index();
  std::vector<std::shared_ptr<RunningSession>> running;
  {
    std::lock_guard lock(live_m_);
    for (auto& [k, rs] : live_) running.push_back(rs);
  }
  std::vector<SessionSummary> out;
  std::set<std::string> keys;
  for (auto& rs : running) {
    out.push_back(rs->summary());
    // A chat that ends after the snapshot is in the index as well by the time that is read; its
    // key here keeps it from being listed twice.
    keys.insert(rs->key());
  }
  {
    std::lock_guard lock(index_m_);
    for (const auto& [k, s] : *index_) {
      if (!keys.count(k)) out.push_back(s);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  return out;
}

// Returns the events numbered above since. A running chat also gives a receiver for what follows;
// a stored one is read from its file, with live left false and the receiver default-made.
EventsSince SessionRegistry::events_since(const std::string& key, std::uint64_t since) {
  if (auto rs = find_live(key)) {
    auto r = rs->journal().replay_since(since);
    return EventsSince{std::move(r.events), std::move(r.receiver), true};
  }
  if (!stored_summary(key)) throw SessionError(SessionErrorKind::not_found, "no such session");
  auto file = read_session_journal(*folder_, key);
  if (!file) throw SessionError(SessionErrorKind::not_found, "no such session");
  EventsSince out;
  for (auto& e : file->events) {
    if (e.seq > since) out.events.push_back(std::move(e));
  }
  return out;
}

void SessionRegistry::record_ended(const SessionSummary& final_summary) {
  load_index();
  std::lock_guard lock(index_m_);
  // A chat deleted while its run was still ending must not come back into the index.
  if (std::find(deleted_.begin(), deleted_.end(), final_summary.key) != deleted_.end()) return;
  (*index_)[final_summary.key] = final_summary;
}

bool SessionRegistry::forget(const std::string& key) {
  load_index();
  std::lock_guard lock(index_m_);
  // Remembered even when the key is not in the index, as a running chat's summary arrives only at
  // its end.
  deleted_.push_back(key);
  if (deleted_.size() > kDeletedKept) deleted_.pop_front();
  return index_->erase(key) > 0;
}

void SessionRegistry::prune() {
  load_index();
  std::set<std::string> running;
  {
    // The keys are copied and live_m_ released before index_m_ is taken, so the two locks do not
    // overlap here.
    std::lock_guard lock(live_m_);
    for (auto& [k, rs] : live_) running.insert(k);
  }
  std::lock_guard lock(index_m_);
  prune_locked(running);
}

// The caller holds index_m_ and has loaded the index. Running chats neither count towards the
// limit nor lose their files.
void SessionRegistry::prune_locked(const std::set<std::string>& running) {
  std::vector<std::pair<std::uint64_t, std::string>> stored;
  for (const auto& [k, s] : *index_) {
    if (!running.count(k)) stored.emplace_back(s.updated_at, k);
  }
  // Besides saving work, this keeps the unsigned subtraction below from wrapping round.
  if (stored.size() <= kStoredKept) return;
  // Pairs sort by update time first, so the oldest stand in front: with 203 stored chats and a
  // limit of 200, the first 3 go.
  std::sort(stored.begin(), stored.end());
  for (std::size_t i = 0; i < stored.size() - kStoredKept; ++i) {
    folder_->remove(journal_file_name(stored[i].second));
    index_->erase(stored[i].second);
  }
}

void SessionRegistry::load_index() {
  std::lock_guard lock(index_m_);
  if (index_) return;
  std::set<std::string> running;
  {
    // live_m_ is taken while index_m_ is held. Code that already holds live_m_ must therefore not
    // take index_m_ or call this method, or the two could deadlock.
    std::lock_guard live_lock(live_m_);
    for (auto& [k, rs] : live_) running.insert(k);
  }
  std::map<std::string, SessionSummary> index;
  for (const auto& name : folder_->names()) {
    constexpr std::string_view ext = ".jsonl";
    if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
    std::string key = name.substr(0, name.size() - ext.size());
    // A running chat's journal is still being written, and the repair below would close it;
    // record_ended adds its summary later.
    if (!is_valid_session_key(key) || running.count(key)) continue;
    auto s = read_journal_summary(*folder_, key);
    if (!s) continue;
    if (s->live || s->state != "closed") {
      // An earlier run of the daemon did not close this chat.
      if (auto j = SessionJournal::open(folder_, key)) {
        // Closing the reopened journal writes the missing end to disk, so the next load finds it
        // closed. If it cannot be opened, only the summary in memory is corrected.
        s = j->close();
      } else {
        s->live = false;
        s->state = "closed";
      }
    }
    index[key] = std::move(*s);
  }
  index_ = std::move(index);
  // Running chats were left out of the index above, so there are none to spare.
  prune_locked({});
}

// Looks every 10 ms; the block ends the lock before the coroutine suspends, so that ending chats
// can take it to leave live_.
boost::asio::awaitable<void> SessionRegistry::wait_idle() {
  for (;;) {
    {
      std::lock_guard lock(live_m_);
      if (live_.empty()) co_return;
    }
    co_await async::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace j8::acp
