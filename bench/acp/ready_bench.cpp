// Starts chats with the scripted agent on the ACP SDK's agent side and
// times each from the start to its "ready" event (the agent started, its
// "initialize" and "session/new" answered); prints the mean seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/async/runtime.hpp"
#include "j8-acp/client/acp_driver.hpp"
#include "j8-acp/runtime/session_registry.hpp"

namespace {

// Answers a permission request at once with the string alternative, not a decision, so that no
// round waits for a person.
class NoAsker : public j8::acp::PermissionAsker {
 public:
  boost::asio::awaitable<std::variant<j8::acp::PermissionDecision, std::string>> ask(
      j8::acp::PermissionAskRequest) override {
    co_return std::string("no person in a benchmark");
  }
};

// Looks through the events already recorded, then waits on the live ones: a "ready" that came
// before the subscription shows up just in seen. Both are taken by value, so that the coroutine
// owns them while suspended. A live "closed", or the end of the stream, stops the wait too, so a
// chat that ends before it is ready does not leave it hanging.
boost::asio::awaitable<void> until_ready(j8::acp::EventReceiver receiver, std::vector<j8::records::Stamped> seen) {
  for (const auto& e : seen) {
    if (auto* s = e.event.as<j8::records::event::Status>(); s && s->state == "ready") co_return;
  }
  while (auto item = co_await receiver.receive()) {
    auto* st = std::get_if<j8::records::Stamped>(&*item);
    if (!st) continue;
    if (auto* s = st->event.as<j8::records::event::Status>(); s && (s->state == "ready" || s->state == "closed")) {
      co_return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::filesystem::path root = argc > 2 ? argv[2] : ".";
  const std::filesystem::path work = argc > 3 ? argv[3] : "/tmp/j8-bench-ready";
  std::filesystem::create_directories(work);
  j8::acp::AgentLaunch launch;
  launch.program = "node";
  launch.args = {(root / "j8-acp/tests/data/scripted_agent.mjs").string(), "basic"};
  launch.env_add = {{"J8_ACP_SDK",
                     (root / "build/agent-peers/lib/node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js").string()}};
  j8::async::Runtime rt;
  auto asker = std::make_shared<NoAsker>();
  auto registry = j8::acp::SessionRegistry::create(work / "data", "bench", asker);
  double total = 0;
  for (int i = 0; i < rounds; ++i) {
    j8::acp::SessionStartOptions o;
    o.provider_id = "scripted";
    o.provider_name = "Scripted";
    o.cwd = work.string();
    // The clock starts before the launch, so that starting the agent's process is counted.
    auto start = std::chrono::steady_clock::now();
    auto key = registry->start_chat(o, launch, j8::acp::acp_driver(asker));
    // From 0, so that events sent since start_chat are in the replay rather than missed.
    auto replay = registry->events_since(key, 0);
    rt.block_on(until_ready(std::move(replay.receiver), std::move(replay.events)));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Closing and waiting for idle fall outside the timed span, and keep one chat's shutdown out
    // of the next round's time.
    registry->close(key);
    rt.block_on(registry->wait_idle());
  }
  std::printf("%.6f\n", total / rounds);
  return 0;
}
