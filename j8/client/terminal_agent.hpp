// polkit's text agent (pkttyagent) for this j8 process, so that a security
// change asked of this computer's daemon can be confirmed with the account's
// password in this terminal, over SSH too, as systemctl does. The daemon's
// polkit check names this process; the agent answers for it alone.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace j8::client {

// Once per process, when this process runs in the foreground of a terminal:
// starts pkttyagent for it and waits (at most 5 s) until polkit has it, and
// (at most 3 s more) until it can put the terminal back when it is ended.
// Every failure is only logged at debug level: without an agent the daemon's
// refusal says what polkit said. The agent ends with this process and the
// terminal is left as it was found.
boost::asio::awaitable<void> start_terminal_agent();

}  // namespace j8::client
