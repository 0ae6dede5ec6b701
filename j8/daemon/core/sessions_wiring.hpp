// The agent chats joined to the daemon: the session runtime over the data
// directory, the hooks through which its chats ask the person (as pending
// approvals) and report their end (to the audit log), the drivers of each
// kind of agent, and the routes.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/records/agent_session.hpp"
#include "j8-acp/runtime/session_registry.hpp"
#include "j8/daemon/sessions/services.hpp"

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}
namespace j8::daemon::state {
struct DaemonState;
}
namespace j8::daemon::approvals {
class ApprovalQueue;
}
namespace j8::daemon::audit {
class AuditLog;
struct AuditRecord;
}
namespace j8::daemon::imports {
struct ContinueContext;
}

namespace j8::daemon::core {

// The daemon's side of every chat. Holds only weak references: no chat keeps
// the daemon's queue, audit log or runtime alive.
class DaemonSessionHooks final : public acp::PermissionAsker {
 public:
  DaemonSessionHooks(std::weak_ptr<approvals::ApprovalQueue> queue, std::weak_ptr<audit::AuditLog> audit)
      : queue_(std::move(queue)), audit_(std::move(audit)) {}
  void set_registry(std::weak_ptr<acp::SessionRegistry> registry) { registry_ = std::move(registry); }

  // The question as a pending approval, answered with `j8 approvals`; a
  // failure text when none could be made ("j8d is stopping", the queue's
  // refusal).
  boost::asio::awaitable<std::variant<acp::PermissionDecision, std::string>> ask(
      acp::PermissionAskRequest request) override;
  // "ended" and "killed" append the chat's session record, from a task of
  // its own; every other word does nothing.
  void state_changed(std::string_view word, const records::SessionSummary& summary);

 private:
  std::weak_ptr<approvals::ApprovalQueue> queue_;
  std::weak_ptr<audit::AuditLog> audit_;
  std::weak_ptr<acp::SessionRegistry> registry_;
};

// The approval's texts for one question of a chat.
struct QuestionTexts {
  std::string endpoint;
  std::string summary;
  std::string detail;
};
// A command (kind "execute") of several lines shows its line count and the
// whole of it on one line first, then its lines: no run of empty lines can
// push its end out of sight.
QuestionTexts question_texts(std::string_view key, std::string_view permission_id, std::string_view agent,
                             std::string_view folder, std::string_view title, const std::optional<std::string>& detail,
                             std::string_view kind = {});
// The session record of a chat's end; nothing for words other than
// "ended" and "killed".
std::optional<audit::AuditRecord> session_end_record(std::string_view word, const records::SessionSummary& s,
                                                     std::uint64_t now_ms);

// The runtime, its hooks and the routes' services (blocking: reads nothing
// yet, makes the sessions folder).
std::shared_ptr<sessions::SessionServices> make_session_services(const std::shared_ptr<state::DaemonState>& state,
                                                                 const std::filesystem::path& data);
void bind_session_routes(http::Router& router, const std::shared_ptr<state::DaemonState>& state);

// The session services of `data` on `state` (make_session_services, on
// the blocking pool).
boost::asio::awaitable<void> open_sessions(std::shared_ptr<state::DaemonState> state, std::filesystem::path data);
// The watchers that close every chat on the kill switch and the console's
// interrupt.
void start_sessions(const std::shared_ptr<state::DaemonState>& state);
// The chats' agents end with the daemon (the chats stay stored, to
// continue).
void stop_sessions(state::DaemonState& state);

// What the machine offers for continuing an imported conversation.
imports::ContinueContext continue_context(const std::shared_ptr<state::DaemonState>& state);

}  // namespace j8::daemon::core
