#include "j8/daemon/connect/dial_choice.hpp"

#include <algorithm>

#include "base/error/error.hpp"
#include "j8/daemon/connect/dial_lan.hpp"
#include "base/http/error_response.hpp"

namespace j8::daemon::connect {

namespace {

class Choice final : public DialTransport {
 public:
  explicit Choice(DialRoads r) : r_(std::move(r)) {}

  boost::asio::awaitable<http::Response> forward(http::Request& request, const RosterPeer& device,
                                                 std::string path) override {
    if (r_.mode == ConnectMode::direct) {
      if (!r_.lan) co_return http::error_response(ApiError::unavailable("Z8 Idadar is not running on this computer"));
      co_return co_await r_.lan->forward_within(request, device, std::move(path), r_.dial_timeout);
    }
    if (r_.mode == ConnectMode::both && r_.lan) {
      // A device not reached on the home network has not seen the request:
      // the relay may still carry it.
      std::string again = path;
      auto answer = co_await r_.lan->forward_within(request, device, std::move(path),
                                                    std::min(r_.dial_timeout, kBothLanBudget));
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
