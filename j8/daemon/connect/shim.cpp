#include "j8/daemon/connect/shim.hpp"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "j8/daemon/http/error_response.hpp"
#include "remote/net/j8home/direct/responses.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;

namespace {
using Clock = std::chrono::steady_clock;
}

asio::awaitable<http::Response> serve_shim_request(const DialGate& gate, const ShimRoutes& routes,
                                                   http::Request& request) {
  auto start = Clock::now();
  try {
    http::PeerAddress peer;
    if (const auto* p = request.extensions.get<http::PeerAddress>()) peer = *p;
    auto* audit = gate.audit.get();
    if (auto reason = gate.browser_refusal(request.headers)) {
      auto e = ApiError::forbidden(*reason + "; this endpoint only answers J8's own clients");
      co_return co_await record_dial_refusal(e, "deny:browser", *reason, request, start, peer.peer_ip, audit);
    }
    // Only the shim's own port: a Host naming another loopback port is a
    // request meant for another program.
    if (!home::direct::loopback_host_ok(request.headers, peer.local_port)) {
      std::string m = "the request is not addressed to this loopback endpoint (DNS rebinding?)";
      co_return co_await record_dial_refusal(ApiError::forbidden(m), "deny:host", m, request, start, peer.peer_ip,
                                             audit);
    }
    PeerVerdict verdict = co_await gate.peer_account(peer);
    if (verdict.kind != PeerVerdict::Kind::same) {
      std::string sentence =
          verdict.kind == PeerVerdict::Kind::other
              ? fmt::format("the connection comes from another account on this machine ({})", verdict.detail)
              : fmt::format("could not tell which account on this machine opened the connection ({})", verdict.detail);
      auto e = ApiError::forbidden(sentence + "; only the account that runs J8 may use it from this machine");
      co_return co_await record_dial_refusal(e, "deny:peer", sentence, request, start, peer.peer_ip, audit);
    }
    if (auto home = routes.home ? routes.home() : std::nullopt) co_return co_await (*home)(request);
    std::string_view path = request.path();
    if (path == "/v1/ws") {
      co_return home::direct::error_json_response(
          501, "not_supported", "live account events are not forwarded in Direct mode; the device list is polled");
    }
    if (routes.owner) co_return co_await routes.owner(request);
    co_return home::direct::error_json_response(503, "home_unreachable",
                                                "the owner's computer did not answer on the home network");
  } catch (...) {
    co_return http::response_for_exception(std::current_exception());
  }
}

namespace {

class RunningShim final : public AccountShim {
 public:
  ~RunningShim() override {
    if (server_) server_->stop();
    task_.cancel();
  }

  std::optional<std::string> start(DialGate gate, ShimRoutes routes, std::uint16_t port) {
    auto g = std::make_shared<DialGate>(std::move(gate));
    auto r = std::make_shared<ShimRoutes>(std::move(routes));
    http::Handler handler = [g, r](http::Request& req) { return serve_shim_request(*g, *r, req); };
    server_ = std::make_shared<http::Server>(async::Runtime::current()->executor(), handler);
    try {
      port_ = server_->listen("127.0.0.1", port);
    } catch (const boost::system::system_error& e) {
      return fmt::format("cannot listen on 127.0.0.1:{}: {}", port, e.code().message());
    } catch (const std::exception& e) {
      return fmt::format("cannot listen on 127.0.0.1:{}: {}", port, error_chain(e));
    }
    task_ = async::spawn_cancellable(async::Runtime::current()->executor(),
                                     [](std::shared_ptr<http::Server> s) -> asio::awaitable<void> {
                                       co_await s->run();
                                     }(server_));
    return std::nullopt;
  }

  std::uint16_t port() const override { return port_; }
  bool ended() const override { return task_.done(); }

 private:
  std::shared_ptr<http::Server> server_;
  async::TaskHandle task_;
  std::uint16_t port_ = 0;
};

}  // namespace

std::variant<std::unique_ptr<AccountShim>, std::string> start_account_shim(DialGate gate, ShimRoutes routes,
                                                                           std::uint16_t port) {
  auto shim = std::make_unique<RunningShim>();
  if (auto failure = shim->start(std::move(gate), std::move(routes), port)) return *failure;
  return std::unique_ptr<AccountShim>(std::move(shim));
}

}  // namespace j8::daemon::connect
