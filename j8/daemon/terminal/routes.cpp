#include "j8/daemon/terminal/routes.hpp"

#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"

namespace j8::daemon::terminal {

void bind_terminal_route(http::Router& router, std::shared_ptr<TerminalServices> services,
                         std::function<TerminalCaller(const state::Caller&)> describe) {
  using namespace http;
  router.bind<RouteId::terminal>(adapt<State, Ext<state::Caller>, Query<records::TerminalQuery>, WsUpgradeIn>(
      [services, describe](StatePtr, state::Caller caller, records::TerminalQuery query, WsUpgrade upgrade) {
        return open_terminal(services, describe(caller), std::move(query), upgrade);
      }));
}

}  // namespace j8::daemon::terminal
