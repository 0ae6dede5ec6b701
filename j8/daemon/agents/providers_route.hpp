// GET /v1/agents/providers: the agent programs found on this machine, from
// the provider registry's last discovery (a plain read never waits for one;
// ?refresh=true or 1 waits at most 45 s).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/http/message.hpp"
#include "base/json/record.hpp"
#include "j8/daemon/agents/provider_registry.hpp"

namespace j8::daemon::agents {

struct ProvidersQuery {
  std::optional<std::string> refresh;
};

// The route's handler (the daemon binds it with its query as read by the
// framework). A plain read answers at once, starting a run when the stored
// result is stale; a refresh waits for its own run at most 45 s.
boost::asio::awaitable<j8::http::Response> providers_answer(std::shared_ptr<ProviderRegistry> registry,
                                                            ProvidersQuery query);

}  // namespace j8::daemon::agents

template <>
struct j8::json::Record<j8::daemon::agents::ProvidersQuery> {
  static constexpr std::string_view name = "ProvidersQuery";
  static constexpr auto members = std::make_tuple(field("refresh", &j8::daemon::agents::ProvidersQuery::refresh));
};
