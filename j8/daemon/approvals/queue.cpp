/*
 * Keeps requests in a locked map while their coroutines wait for a person's answer. `request`
 * inserts an entry, announces it and waits on the entry's event or the time-out; `decide` stores
 * the answer and sets that event. The entry is taken out by the waiter's guard, not by `decide`,
 * so a decided entry stays in the map for a short while. The lock in `Shared` covers the map and
 * the decision state of its entries, and isn't held during the wait.
 */
#include "j8/daemon/approvals/queue.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/text/quote.hpp"
#include "j8/daemon/audit/record.hpp"

namespace j8::daemon::approvals {

namespace {
constexpr std::string_view kQueueLog = "j8::daemon::approvals";
}

// Both enums list the scopes in the same order.
records::Scope record_scope(http::Scope s) noexcept { return static_cast<records::Scope>(s); }
http::Scope http_scope(records::Scope s) noexcept { return static_cast<http::Scope>(s); }
std::string_view scope_name(records::Scope s) noexcept { return http::scope_name(http_scope(s)); }

// Copied field by field, so a field added to the record must be added here too, or `get`, `list`
// and `decide` will return it empty.
PendingApproval clone_pending_approval(const PendingApproval& p) {
  PendingApproval c;
  c.id = p.id;
  c.caller = p.caller;
  c.caller_key = p.caller_key;
  c.requester_kind = p.requester_kind;
  c.requester_device = p.requester_device;
  c.scope = p.scope;
  c.endpoint = p.endpoint;
  c.summary = p.summary;
  c.detail = p.detail;
  c.created_at = p.created_at;
  c.expires_at = p.expires_at;
  return c;
}

// The 12 digits come from bytes 0 to 5, which gives 48 random bits; the version and variant bits
// sit in bytes 6 and 8, behind the cut.
std::string new_approval_id() {
  auto b = crypto::random_array<16>();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return crypto::hex_encode(b).substr(0, 12);
}

struct ApprovalQueue::Entry {
  PendingApproval record;
  bool sender_taken = false;  // decided
  bool closed = false;        // the waiter went away
  // 0 is approved, 1 is approved and remembered, 2 is denied; `decide` writes it and `request`
  // reads it, both under the lock.
  std::optional<std::uint8_t> decision;
  async::Event arrived;
};

PendingApprovalGuard::PendingApprovalGuard(std::string id, std::shared_ptr<ApprovalQueue::Shared> shared,
                                           std::shared_ptr<std::atomic<bool>> wait_mark)
    : id_(std::move(id)), shared_(std::move(shared)), wait_mark_(std::move(wait_mark)) {
  if (wait_mark_) wait_mark_->store(true);
}

// Lowers the wait mark, then removes the entry.
void PendingApprovalGuard::release() noexcept {
  if (wait_mark_) wait_mark_->store(false);
  if (!shared_) return;
  // Declared outside the locked block so that, if this is the last reference, the entry is
  // destroyed after the lock is released.
  std::shared_ptr<ApprovalQueue::Entry> gone;
  {
    std::lock_guard lock(shared_->mu);
    if (auto it = shared_->entries.find(id_); it != shared_->entries.end()) {
      gone = std::move(it->second);
      shared_->entries.erase(it);
      // Undecided: the channel closes without a decision.
      if (!gone->sender_taken) gone->closed = true;
    }
  }
  shared_.reset();
}

ApprovalQueue::ApprovalQueue(Announce announce) : announce_(std::move(announce)) {}

boost::asio::awaitable<ApprovalOutcome> ApprovalQueue::request(ApprovalRequest req,
                                                               std::function<void(const std::string&)> on_id) {
  auto entry = std::make_shared<Entry>();
  PendingApproval& r = entry->record;
  r.id = new_approval_id();
  // Rounded down to whole milliseconds, the precision of the printed times, before the time-out is
  // added, so both printed times come from the same instant.
  const audit::MicroTime created = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  r.created_at = audit::rfc3339_millis(created);
  r.caller = audit::truncate_with_ellipsis(req.caller, 128);
  r.caller_key = std::move(req.caller_key);
  r.requester_kind = std::move(req.requester_kind);
  r.requester_device = std::move(req.requester_device);
  r.scope = record_scope(req.scope);
  r.endpoint = audit::truncate_with_ellipsis(req.endpoint, 200);
  r.summary = audit::truncate_with_ellipsis(req.summary, 500);
  r.detail = audit::truncate_with_ellipsis(req.detail, 8192);
  r.expires_at = audit::rfc3339_millis(created + req.timeout);
  {
    // The count and the insertion share one lock, so simultaneous requests can't pass the limit
    // together: with 63 waiting one more is let in, with 64 it is refused.
    std::lock_guard lock(shared_->mu);
    if (shared_->entries.size() >= kMaxPendingApprovals) {
      throw ApiError::busy(fmt::format(
          "too many requests are waiting for approval ({}); resolve some with `j8 approvals`", kMaxPendingApprovals));
    }
    shared_->entries.emplace(r.id, entry);
  }
  // Created right after the insertion, so an exception from here on, or the coroutine being
  // destroyed during the wait, still removes the entry. It must stay outside the block above,
  // because its release takes the same lock.
  PendingApprovalGuard guard(r.id, shared_, std::move(req.wait_mark));

  log::warn(kQueueLog, "approval needed: {} wants to {} [scope {}] (approve with `j8 approvals approve {}`)", r.caller,
            r.summary, scope_name(r.scope), r.id);
  if (announce_) {
    try {
      announce_(r);
    } catch (...) {
      // A notification is best effort.
    }
  }
  // Unlike the announcement, an exception here isn't swallowed: it ends the request, and the guard
  // removes the entry.
  if (on_id) on_id(r.id);

  bool decided = co_await async::with_timeout(req.timeout, entry->arrived.wait());
  if (!decided) co_return ApprovalOutcome::timed_out;
  std::uint8_t byte = 2;
  {
    std::lock_guard lock(shared_->mu);
    // A missing decision reads as denied, so a wake-up without an answer can't approve anything.
    byte = entry->decision.value_or(2);
  }
  switch (byte) {
    case 0: co_return ApprovalOutcome::approved;
    case 1: co_return ApprovalOutcome::approved_remember;
    default: co_return ApprovalOutcome::denied;
  }
}

// The whole decision runs under the lock, so of two people answering at once the first wins and
// the second gets not_found.
PendingApproval ApprovalQueue::decide(const std::string& id, bool approve, bool remember) {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->entries.find(id);
  if (it == shared_->entries.end()) {
    throw ApiError::not_found(
        fmt::format("no pending approval {} (it may have expired or been decided)", text::debug_quoted(id)));
  }
  Entry& e = *it->second;
  if (e.sender_taken) throw ApiError::not_found(fmt::format("approval {} was already decided", text::debug_quoted(id)));
  e.sender_taken = true;
  if (e.closed) throw ApiError::not_found(fmt::format("approval {} is no longer waiting", text::debug_quoted(id)));
  // `remember` only matters for an approval; a denial is 2 either way. The value is stored before
  // the event is set, so the woken waiter finds it.
  e.decision = approve ? (remember ? 1 : 0) : 2;
  e.arrived.set();
  return clone_pending_approval(e.record);
}

std::optional<PendingApproval> ApprovalQueue::get(const std::string& id) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->entries.find(id);
  // A decided entry may still be in the map until its waiter runs, so it is hidden here; `list`
  // does include it.
  if (it == shared_->entries.end() || it->second->sender_taken) return std::nullopt;
  return clone_pending_approval(it->second->record);
}

std::vector<PendingApproval> ApprovalQueue::list() const {
  std::vector<PendingApproval> out;
  {
    std::lock_guard lock(shared_->mu);
    for (const auto& [id, e] : shared_->entries) out.push_back(clone_pending_approval(e->record));
  }
  // Sorting happens on the copies, after the lock is released. The id settles the order of records
  // created in the same millisecond.
  std::sort(out.begin(), out.end(), [](const PendingApproval& a, const PendingApproval& b) {
    return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
  });
  return out;
}

}  // namespace j8::daemon::approvals
