#include "j8/daemon/run/routes.hpp"

#include "base/http/client_watch.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/run/command.hpp"

namespace j8::daemon::run {

void bind_run_routes(http::Router& router, std::shared_ptr<RunServices> services) {
  router.bind<http::RouteId::run>(
      http::adapt<http::State, http::Json<RunRequest>, http::OptExt<j8::http::ClientWatch>>(
          [services](http::StatePtr, RunRequest body, std::optional<j8::http::ClientWatch> caller) {
            return run_command(services, std::move(body), std::move(caller));
          }));
}

}  // namespace j8::daemon::run
