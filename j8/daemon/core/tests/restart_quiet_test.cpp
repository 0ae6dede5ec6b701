/*
 * Builds one daemon state by hand and checks that restart_is_quiet turns false for each kind of
 * use and true again when that use ends. The uses are a run slot, a terminal slot, a clipboard
 * recording, an open code relay and an undecided approval. They share the state, so each step must
 * undo its own use before the next one starts, or a later check for quiet would fail.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "j8/daemon/approvals/queue.hpp"
#include "j8/daemon/clipboard/services.hpp"
#include "j8/daemon/core/restart_quiet.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/machine/codeproxy.hpp"
#include "j8/daemon/machine/routes.hpp"

namespace j8::daemon::core {
namespace {

// Each sign of use keeps the daemon from restarting, and its end lets it.
TEST(RestartQuiet, AnythingInUseIsBusyUntilItEnds) {
  auto st = std::make_shared<state::DaemonState>();
  st->clipboard = std::make_shared<clipboard::ClipboardServices>();
  st->approval_queue = std::make_shared<approvals::ApprovalQueue>();
  EXPECT_TRUE(restart_is_quiet(*st));
  {
    // The slot belongs to this local, so the closing brace is what gives it back.
    auto command = st->run_slots->try_take();
    EXPECT_FALSE(restart_is_quiet(*st));
  }
  EXPECT_TRUE(restart_is_quiet(*st));
  {
    // One of the eight terminal slots.
    auto terminal = st->terminal_slots->try_take();
    EXPECT_FALSE(restart_is_quiet(*st));
  }
  st->clipboard->recording_busy = true;
  EXPECT_FALSE(restart_is_quiet(*st));
  st->clipboard->recording_busy = false;
  st->machine = std::make_shared<machine::MachineServices>();
  st->machine->code = std::make_shared<machine::CodeProxy>();
  st->machine->code->open_relays = 1;
  EXPECT_FALSE(restart_is_quiet(*st));
  st->machine->code->open_relays = 0;
  EXPECT_TRUE(restart_is_quiet(*st));

  boost::asio::io_context io;
  std::string id;
  approvals::ApprovalRequest req;
  req.caller = "laptop";
  req.endpoint = "/v1/run";
  boost::asio::co_spawn(io, st->approval_queue->request(req, [&](const std::string& i) { id = i; }),
                        boost::asio::detached);
  // poll runs only what is ready and does not wait, so the request gets as far as reporting its id
  // and stays undecided.
  io.poll();
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(restart_is_quiet(*st));
  st->approval_queue->decide(id, false, false);
  // Lets the decided request run to its end before the last check.
  io.run();
  EXPECT_TRUE(restart_is_quiet(*st));
}

}  // namespace
}  // namespace j8::daemon::core
