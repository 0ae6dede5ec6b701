/*
 * Makes one dial and pumps what comes out of it into an owner's loop. dial_once folds thrown
 * errors into its result, so a caller has one value to examine; the link it yields can then be
 * drained by forward_link_items, which takes a slot before each item when slots are given.
 */
#include "remote/shared/j8-connect/dialling.hpp"

#include <cmath>
#include <optional>

#include "base/crypto/random.hpp"

namespace j8::connect {

namespace asio = boost::asio;

asio::awaitable<DialResult> dial_once(DialPlan plan) {
  std::optional<ConnectError> failure;
  try {
    if (plan.connector) {
      FrameLink link = co_await plan.connector->connect(std::move(plan.target));
      co_return DialResult(std::move(link));
    }
    std::string method = "GET";
    HeaderList headers;
    if (plan.authorizer) headers = co_await plan.authorizer->headers(method, plan.path);
    std::string url = plan.base + plan.path;
    FrameLink link = co_await connect_relay(std::move(url), std::move(headers), std::move(plan.options));
    co_return DialResult(std::move(link));
  } catch (const ConnectError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = ConnectError::network(e.what());
  }
  co_return DialResult(std::move(*failure));
}

asio::awaitable<void> forward_link_items(std::shared_ptr<FrameLink> link, std::uint64_t id,
                                         std::function<void(std::uint64_t, LinkItem)> post, HandOverSlots slots) {
  for (;;) {
    if (slots) {
      try {
        co_await slots->send(true);
      } catch (const j8::async::ChannelClosed&) {
        co_return;
      }
    }
    auto item = co_await link->receive();
    if (!item) {
      post(id, LinkClose{1006, "link ended"});
      break;
    }
    // Read before the move below, which leaves the item's contents unspecified.
    bool closed = std::holds_alternative<LinkClose>(*item);
    post(id, std::move(*item));
    if (closed) break;
  }
}

asio::awaitable<void> forward_session_events(EventQueue q, std::function<void(SessionEvent)> post) {
  while (auto e = co_await q->receive()) post(*e);
}

double random_fraction() {
  auto b = j8::crypto::random_array<8>();
  std::uint64_t v = 0;
  for (auto c : b) v = (v << 8) | c;
  // Dropping 11 of the 64 bits leaves 53, which a double holds exactly. The largest value is (2^53
  // - 1) / 2^53, so rounding never yields 1.0.
  return static_cast<double>(v >> 11) * std::ldexp(1.0, -53);
}

}  // namespace j8::connect
