#include "j8/daemon/core/restart_quiet.hpp"

#include "j8/daemon/agents/manager.hpp"
#include "j8/daemon/approvals/queue.hpp"
#include "j8/daemon/clipboard/services.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/machine/codeproxy.hpp"
#include "j8/daemon/machine/routes.hpp"

namespace j8::daemon::core {

bool restart_is_quiet(const state::DaemonState& s) {
  if (s.agents && s.agents->count_running() != 0) return false;
  if (s.run_slots->used() != 0 || s.terminal_slots->used() != 0) return false;
  if (s.approval_queue && !s.approval_queue->list().empty()) return false;
  if (s.clipboard && s.clipboard->recording_busy.load()) return false;
  // A Z8 Ozez WebSocket carried for someone, like a terminal.
  if (s.machine && s.machine->code && s.machine->code->open_relays.load() != 0) return false;
  return true;
}

}  // namespace j8::daemon::core
