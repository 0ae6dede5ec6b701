// The agent programs ("providers") found on this machine, their login homes
// and the notices of what changed between two discoveries. Discovery starts
// outside programs, so it never runs on a request's task: it runs on a thread
// of its own ("j8-discover"), one run at a time whatever started it.
// Shared (reference-counted) by the daemon, the discovery threads and the
// periodic task; every member function may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/records/change_notes.hpp"
#include "remote/shared/j8-agentkit/src/discover/discovery.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"

namespace j8::daemon::agents {

// Builds a fresh discovery environment; called for every run and answer.
using EnvSource = std::function<agentkit::AgentEnv()>;

// What one discovery run found.
struct DiscoveryResult {
  std::vector<agentkit::AgentDiscovery> providers;
  std::vector<agentkit::LoginHome> homes;
};
using Discover = std::function<DiscoveryResult(const agentkit::AgentEnv&)>;

// The real one: every catalogue agent with its sign-in state, and the login homes.
DiscoveryResult discover_on_this_machine(const agentkit::AgentEnv& env);

class ProviderRegistry : public std::enable_shared_from_this<ProviderRegistry> {
 public:
  // `device` in lower case; `discover` defaults to discover_on_this_machine.
  static std::shared_ptr<ProviderRegistry> create(std::string device, EnvSource env_source, Discover discover = {});

  // Starts discovery, the half-hourly refresh and the watch of the program
  // folders; returns at once. Called once, from a task on the runtime.
  void start();

  // Starts a run on its own thread unless one is going. True when started.
  bool spawn_discovery();
  // Claims the one run (true when none was going); the claimer runs
  // run_discovery and then calls end_run.
  bool claim_run();
  void end_run();
  // One run on the calling thread; only the claimer calls it.
  void run_discovery();

  bool running() const { return running_.load(); }
  // No result yet, or one older than 30 minutes.
  bool stale() const;
  // A caller's refresh is accepted at most once a minute.
  bool accept_refresh();

  std::vector<agentkit::LoginHome> homes() const;
  // The answer of GET /v1/agents/providers.
  boost::json::object to_json() const;

 private:
  ProviderRegistry(std::string device, EnvSource env_source, Discover discover);
  void watch_loop();

  using Snapshot = std::map<std::string, std::pair<std::string, std::map<std::string, std::optional<std::string>>>>;
  static Snapshot snapshot_of(const std::vector<agentkit::AgentDiscovery>& providers);
  void add_notices(const Snapshot& before, const Snapshot& after, std::chrono::system_clock::time_point at);

  const std::string device_;
  const EnvSource env_source_;
  const Discover discover_;
  mutable std::mutex mutex_;
  std::optional<std::vector<agentkit::AgentDiscovery>> providers_;
  std::optional<Snapshot> snapshot_;
  std::vector<agentkit::LoginHome> homes_;
  records::ChangeFeed notices_;
  std::optional<std::chrono::steady_clock::time_point> last_refresh_;
  std::optional<std::chrono::system_clock::time_point> checked_at_;
  std::atomic<bool> running_{false};
};

// Runs a new discovery every 30 minutes until the daemon stops, the first
// 30 minutes after it starts (the start runs its own). Started by start().
boost::asio::awaitable<void> provider_rediscovery_task(std::shared_ptr<ProviderRegistry> registry);

// The login state as the answer shows it.
boost::json::object login_json(const agentkit::SignInStatus& status);

}  // namespace j8::daemon::agents
