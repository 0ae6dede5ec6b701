// The app's daemon bridge: the commands through which the page reaches
// daemons (daemon_call, ws_*, direct_devices, tailscale_status), the account,
// sign-in, approver and presence commands, and the clean-up of what they
// started. No GTK: dialogs go through AppContext::dialogs. The AppContext and
// its runtime must outlive the Bridge (its connections and tasks are the
// runtime's).
#pragma once

#include <memory>

#include "app/core/command.hpp"

namespace j8::platform {
class Keystore;
class PresenceVerifier;
}  // namespace j8::platform

namespace j8::app::bridge {

struct BridgeState;

class Bridge {
 public:
  // Where the approver key is kept and who confirms presence: the system's
  // by default; tests pass their own.
  struct Options {
    std::shared_ptr<platform::Keystore> keystore;
    std::shared_ptr<platform::PresenceVerifier> presence;
  };
  explicit Bridge(AppContext& app);
  Bridge(AppContext& app, Options options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void register_commands(CommandTable& table);
  // Ends the sign-in child (waiting up to 2 s for its reader), closes the
  // open WebSockets and the kept-alive connections. Idempotent; call it on
  // the main thread at exit, while the runtime still runs.
  void shutdown();

 private:
  std::shared_ptr<BridgeState> state_;
};

// The run mode --presence-test: asks for presence once with no owner window,
// prints "confirmed", "cancelled", "timed out" or "unavailable: <why>" and
// answers the exit code (0 only when confirmed).
int presence_test();

}  // namespace j8::app::bridge
