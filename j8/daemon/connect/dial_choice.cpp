#include "j8/daemon/connect/dial_choice.hpp"

#include "base/error/error.hpp"
#include "j8/daemon/http/error_response.hpp"

namespace j8::daemon::connect {

namespace {

class Choice final : public DialTransport {
 public:
  explicit Choice(DialRoads r) : r_(std::move(r)) {}

  boost::asio::awaitable<http::Response> forward(http::Request& request, const RosterPeer& device,
                                                 std::string path) override {
    if (r_.mode == ConnectMode::direct || (r_.mode == ConnectMode::both && !r_.relay)) {
      if (!r_.lan) co_return http::error_response(ApiError::unavailable("Z8 Idadar is not running on this computer"));
      co_return co_await r_.lan->forward(request, device, std::move(path));
    }
    if (r_.mode == ConnectMode::both && r_.lan && r_.on_lan(device.id)) {
      // Kept for the relay: the LAN road may not take it.
      std::string again = path;
      auto answer = co_await r_.lan->forward(request, device, std::move(path));
      if (!answer.extensions.contains<RouteUnreached>() || !r_.relay) co_return answer;
      co_return co_await r_.relay->forward(request, device, std::move(again));
    }
    if (!r_.relay) co_return http::error_response(ApiError::unavailable("R8 Aririre is not running on this computer"));
    co_return co_await r_.relay->forward(request, device, std::move(path));
  }

  std::size_t cached_count() const override {
    return (r_.lan ? r_.lan->cached_count() : 0) + (r_.relay ? r_.relay->cached_count() : 0);
  }

 private:
  DialRoads r_;
};

}  // namespace

std::shared_ptr<DialTransport> choose_dial_road(DialRoads roads) { return std::make_shared<Choice>(std::move(roads)); }

}  // namespace j8::daemon::connect
