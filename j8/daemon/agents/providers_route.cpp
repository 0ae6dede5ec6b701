#include "j8/daemon/agents/providers_route.hpp"

#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/records/route_queries.hpp"

namespace j8::daemon::agents {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kRefreshWait = 45s;

// The refresh's run, on a thread of its own so that the request can stop
// waiting for it; the registry's running flag is cleared when it returns.
void run_claimed(std::shared_ptr<ProviderRegistry> registry) {
  try {
    std::thread([registry] {
      try {
        registry->run_discovery();
      } catch (const std::exception&) {
        // A failed run leaves the stored lists as they were.
      }
      registry->end_run();
    }).detach();
  } catch (const std::system_error&) {
    registry->end_run();
  }
}

}  // namespace

asio::awaitable<j8::http::Response> providers_answer(std::shared_ptr<ProviderRegistry> registry, ProvidersQuery query) {
  const bool refresh = records::providers_refresh(query.refresh);
  if (!refresh) {
    if (registry->stale()) registry->spawn_discovery();
  } else if (registry->accept_refresh() && registry->claim_run()) {
    run_claimed(registry);
    auto waited = std::chrono::steady_clock::now();
    while (registry->running() && std::chrono::steady_clock::now() - waited < kRefreshWait) {
      co_await async::sleep_for(100ms);
    }
    if (registry->running()) {
      log::warn("j8::daemon::agents", "agent discovery is taking longer than 45 s; answering with the cached list");
    }
  }
  // Built under the registry's lock; it may read an agent's models cache.
  auto build_answer = [registry] { return registry->to_json(); };
  auto answer = co_await async::run_blocking(std::move(build_answer));
  auto r = j8::http::Response::json(200, answer);
  r.extensions.insert(j8::http::AuditNote{refresh ? "providers refresh" : "providers"});
  co_return r;
}

}  // namespace j8::daemon::agents
