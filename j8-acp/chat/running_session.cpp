/*
 * Keeps a chat's permission questions and its agent's processes. A question goes through ask(): it
 * is checked against closing, a cancelled turn and earlier withdrawals, handed to the asker, put
 * in the open list and the journal, and then waits for a decision, a cancel or the time-out.
 * Whoever takes the entry out of the open list writes its "permission_done", so a recorded
 * question gets a single ending. Process guards and clean-up actions are collected until the chat
 * is terminated; those that come later are dealt with at once.
 */
#include "j8-acp/chat/running_session.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::acp {

namespace ev = records::event;
using records::AgentEvent;
using records::SessionSummary;

// ---- SessionControl ----

std::uint8_t SessionControl::mode_class() const {
  std::lock_guard lock(mode_m_);
  return mode_class_;
}

void SessionControl::set_mode_class(records::SessionMode mode) {
  std::lock_guard lock(mode_m_);
  // Plan gives 1, acceptEdits 2 and every other mode 0, so a mode added to the enum would count as
  // ask here.
  mode_class_ = mode == records::SessionMode::plan ? 1 : mode == records::SessionMode::accept_edits ? 2 : 0;
}

bool SessionControl::closing() const {
  std::lock_guard lock(m_);
  return closing_;
}

void SessionControl::set_closing() {
  std::lock_guard lock(m_);
  closing_ = true;
}

std::uint32_t SessionControl::pending_count() const {
  std::lock_guard lock(m_);
  return static_cast<std::uint32_t>(open_.size());
}

std::vector<records::PendingPermission> SessionControl::pending() const {
  std::lock_guard lock(m_);
  std::vector<records::PendingPermission> out;
  for (const auto& o : open_) out.push_back(o.record);
  return out;
}

void SessionControl::cancel_pending_permissions() {
  std::vector<Open> open;
  {
    std::lock_guard lock(m_);
    // Taking the entries out under the lock claims their ending: ask() finds its entry gone when
    // it wakes and writes no second "permission_done".
    open.swap(open_);
  }
  for (auto& o : open) {
    // Written before the event is set, so the waiter woken by it finds the ending already in the
    // journal.
    journal_.append(AgentEvent{ev::PermissionDone{o.record.request_id, "cancelled", std::nullopt}});
    o.cancelled->set();
  }
}

void SessionControl::withdraw_permission(const std::string& request_id) {
  std::optional<Open> found;
  {
    std::lock_guard lock(m_);
    auto it = std::find_if(open_.begin(), open_.end(), [&](const Open& o) { return o.record.request_id == request_id; });
    if (it == open_.end()) {
      // Not open, so ask() may still be on its way to registering it: the id is kept for ask() to
      // find. At 64 ids the oldest is dropped first, which bounds the list.
      if (withdrawn_.size() >= 64) withdrawn_.pop_front();
      withdrawn_.push_back(request_id);
      return;
    }
    found = std::move(*it);
    open_.erase(it);
  }
  journal_.append(AgentEvent{ev::PermissionDone{found->record.request_id, "cancelled", std::nullopt}});
  found->cancelled->set();
}

void SessionControl::cancel_turn() {
  {
    std::lock_guard lock(m_);
    // Set before the open questions are ended. In the other order a question could be registered
    // between the two steps and stay open in a cancelled turn.
    turn_cancelled_ = true;
  }
  cancel_pending_permissions();
}

void SessionControl::begin_turn() {
  std::lock_guard lock(m_);
  turn_cancelled_ = false;
}

namespace {

// Tries the kinds in order of preference, so that order counts before the order of the agent's
// options. With options allow_always, then allow_once, the decision allow_once gives the second
// one's id. A refusal without a reject option gives kNoRejectOption, which keeps it apart from no
// decision.
std::optional<std::string> option_for(const std::vector<records::PermissionOption>& options, PermissionDecision d) {
  auto find = [&](std::initializer_list<std::string_view> kinds) -> std::optional<std::string> {
    for (auto k : kinds) {
      for (const auto& o : options) {
        if (o.kind == k) return o.id;
      }
    }
    return std::nullopt;
  };
  switch (d) {
    case PermissionDecision::allow_once: return find({"allow_once", "allow_always"});
    case PermissionDecision::allow_always: return find({"allow_always", "allow_once"});
    case PermissionDecision::reject: return find({"reject_once", "reject_always"}).value_or(std::string(kNoRejectOption));
    case PermissionDecision::no_decision: break;
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> SessionControl::ask(PermissionAsker& asker,
                                                                        records::event::Permission question,
                                                                        std::chrono::seconds expires_in) {
  auto cancelled = std::make_shared<async::Event>();
  const std::string id = question.id;
  {
    std::lock_guard lock(m_);
    // Checked before the asker is called, so the person never sees a question that is already
    // over. The lock's block holds no co_await: the mutex must not be held while the coroutine is
    // suspended.
    if (closing_ || turn_cancelled_) co_return std::nullopt;
    if (auto w = std::find(withdrawn_.begin(), withdrawn_.end(), id); w != withdrawn_.end()) {
      // A withdrawal is used up by the question it names.
      withdrawn_.erase(w);
      co_return std::nullopt;
    }
  }
  // The decision, the cancel and the time-out race; the first ends the wait.
  // The id the asker gives comes first: the question is recorded under it.
  struct Race {
    async::Event done;
    async::Event id_known;
    std::mutex m;
    std::optional<std::variant<PermissionDecision, std::string>> decision;
    std::optional<std::string> approval_id;
  };
  // Shared, because the asker's callback and the two tasks below hold it too and may still do so
  // when this coroutine has returned.
  auto race = std::make_shared<Race>();
  // The asker gets 5 seconds more than the wait here, 905 for 900, so when its id comes promptly
  // this side's time-out fires first and the question ends as "expired". The title is shortened
  // for the asker only; the journal gets it whole.
  PermissionAskRequest req{journal_.key(), id, text::truncate_with_note(question.title, 300), question.kind,
                           question.detail, question.options, expires_in + std::chrono::seconds(5),
                           [race](const std::string& given) {
                             {
                               std::lock_guard lock(race->m);
                               if (!race->approval_id) race->approval_id = given;
                             }
                             race->id_known.set();
                           }};
  auto ex = co_await boost::asio::this_coro::executor;
  // The lambda captures nothing: its arguments are kept in the coroutine's frame, while captures
  // would be gone with the temporary lambda. The asker is passed by reference and must outlive the
  // task.
  auto ask_task = async::spawn_cancellable(
      ex, [](PermissionAsker& a, PermissionAskRequest r, std::shared_ptr<Race> race) -> boost::asio::awaitable<void> {
        auto d = co_await a.ask(std::move(r));
        {
          std::lock_guard lock(race->m);
          if (!race->decision) race->decision = std::move(d);
        }
        // Also set here, so an asker that decides or fails without giving an id does not hold up
        // the wait for the id.
        race->id_known.set();
        race->done.set();
      }(asker, std::move(req), race));
  bool id_in_time = co_await async::with_timeout(expires_in, race->id_known.wait());
  std::optional<std::string> approval_id;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(race->m);
    approval_id = race->approval_id;
    if (race->decision) {
      if (auto* f = std::get_if<std::string>(&*race->decision)) failure = *f;
    }
  }
  // An asker that could not ask leaves no question behind, only the error.
  if (failure && !approval_id) {
    journal_.append(AgentEvent{ev::Error{"J8 could not ask for permission: " + *failure, std::nullopt}});
    co_return std::nullopt;
  }
  bool dropped = false;
  {
    std::lock_guard lock(m_);
    // Closed, cancelled or settled by the agent while the asker was asking.
    auto w = std::find(withdrawn_.begin(), withdrawn_.end(), id);
    // Checked again in the same locked block as the push: a cancel either has set its flag by now
    // or will find the question in open_.
    if (closing_ || turn_cancelled_ || w != withdrawn_.end() || !id_in_time) {
      if (w != withdrawn_.end()) withdrawn_.erase(w);
      dropped = true;
    } else {
      // The asker's id comes first, then the question's own approval id, then the request id.
      question.approval_id = approval_id ? *approval_id : question.approval_id.value_or(id);
      open_.push_back(Open{records::PendingPermission{id, *question.approval_id, question.title, question.kind,
                                                      question.detail, question.options, unix_millis_now()},
                           cancelled});
    }
  }
  if (dropped) {
    ask_task.cancel();
    co_return std::nullopt;
  }
  journal_.append(AgentEvent{question});
  // Passes the cancel on to the race's event, so that one wait covers both the decision and the
  // cancel.
  auto cancel_task = async::spawn_cancellable(
      ex, [](std::shared_ptr<async::Event> c, std::shared_ptr<Race> race) -> boost::asio::awaitable<void> {
        co_await c->wait();
        race->done.set();
      }(cancelled, race));
  bool in_time = co_await async::with_timeout(expires_in, race->done.wait());
  ask_task.cancel();
  cancel_task.cancel();

  bool still_open = false;
  {
    std::lock_guard lock(m_);
    // Removing the entry claims the ending for this coroutine: a cancel that comes later finds
    // nothing open.
    auto it = std::find_if(open_.begin(), open_.end(), [&](const Open& o) { return o.record.request_id == id; });
    if (it != open_.end()) {
      still_open = true;
      open_.erase(it);
    }
  }
  // Cancelled: its "permission_done" is already in the journal.
  if (!still_open) co_return std::nullopt;
  std::optional<std::variant<PermissionDecision, std::string>> decision;
  {
    std::lock_guard lock(race->m);
    decision = race->decision;
  }
  // A time-out wins even over a decision that arrives right after it.
  if (!in_time || !decision) {
    journal_.append(AgentEvent{ev::PermissionDone{id, in_time ? "cancelled" : "expired", std::nullopt}});
    co_return std::nullopt;
  }
  if (auto* failure = std::get_if<std::string>(&*decision)) {
    journal_.append(AgentEvent{ev::Error{"J8 could not ask for permission: " + *failure, std::nullopt}});
    journal_.append(AgentEvent{ev::PermissionDone{id, "cancelled", std::nullopt}});
    co_return std::nullopt;
  }
  std::optional<std::string> chosen = option_for(question.options, std::get<PermissionDecision>(*decision));
  // The marker is no option of the agent's, so the journal shows "selected" without an option id,
  // while the caller still gets the marker.
  std::optional<std::string> shown = chosen == kNoRejectOption ? std::nullopt : chosen;
  journal_.append(AgentEvent{ev::PermissionDone{id, chosen ? "selected" : "cancelled", shown}});
  co_return chosen;
}

// ---- RunningSession ----

RunningSession::RunningSession(std::string key, SessionJournal journal)
    : key_(std::move(key)),
      journal_(journal),
      control_(std::make_shared<SessionControl>(journal)),
      commands_(std::make_shared<async::Channel<SessionCommand>>(0)) {
  control_->set_mode_class(journal.summary().mode);
}

SessionSummary RunningSession::summary() const {
  SessionSummary s = journal_.summary();
  s.pending = control_->pending_count();
  return s;
}

void RunningSession::register_process(std::shared_ptr<ProcessTreeGuard> guard) {
  std::lock_guard lock(m_);
  // Tested under the lock that guards the setting of the flag, so a guard is either in the list
  // that terminate_process_group() takes or killed here.
  if (terminated_) {
    guard->terminate();
    return;
  }
  processes_.push_back(std::move(guard));
}

void RunningSession::on_terminate(std::function<void()> action) {
  {
    std::lock_guard lock(m_);
    if (!terminated_) {
      cleanups_.push_back(std::move(action));
      return;
    }
  }
  // Called without the lock, so the action may use this session again without a deadlock.
  action();
}

void RunningSession::terminate_process_group() {
  std::vector<std::shared_ptr<ProcessTreeGuard>> ps;
  std::vector<std::function<void()>> cleanups;
  {
    std::lock_guard lock(m_);
    terminated_ = true;
    // The lists are emptied here, so a second call finds nothing to kill and repeats no clean-up.
    ps.swap(processes_);
    cleanups.swap(cleanups_);
  }
  for (auto& g : ps) g->terminate();
  for (auto& c : cleanups) c();
}

}  // namespace j8::acp
