// The connect layer in the daemon: its service made from the daemon's
// state (audit log, kill switch, the local caller checks), and its routes
// on the daemon's router.
#pragma once

#include <filesystem>
#include <memory>

#include "j8/daemon/core/state.hpp"
#include "j8/daemon/http/router.hpp"

namespace j8::daemon::connect {
class ConnectService;
}
namespace j8::http {
class Server;
}

namespace j8::daemon::core {

std::shared_ptr<connect::ConnectService> make_connect_service(const std::shared_ptr<state::DaemonState>& state,
                                                              const std::filesystem::path& data_dir);

// GET /v1/connect and POST /v1/direct/gossip.
void bind_connect_routes(http::Router& router, std::shared_ptr<connect::ConnectService> service);

// Starts the connect supervisor, after the application is linked.
void start_connect_service(const std::shared_ptr<state::DaemonState>& state);

// The application and server the connect layer serves its streams with,
// for as long as this lives. The service holds the application, whose
// routes hold the state that holds the service: the link ends before the
// daemon lets go of them, so that all of them can end.
class ConnectAppLink {
 public:
  ConnectAppLink(std::shared_ptr<connect::ConnectService> service, std::shared_ptr<const http::Router> app,
                 std::shared_ptr<j8::http::Server> server);
  ~ConnectAppLink();
  ConnectAppLink(const ConnectAppLink&) = delete;
  ConnectAppLink& operator=(const ConnectAppLink&) = delete;

 private:
  std::shared_ptr<connect::ConnectService> service_;
};

}  // namespace j8::daemon::core
