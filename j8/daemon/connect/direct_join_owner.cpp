/*
 * Answers the join messages that reach the owner's computer, using the home store for both kinds.
 * The handler from home_join_handler starts answer_join for each message, which spends the message
 * budget, then passes a parsed poll or a redeem body to joins::direct_join_reply. That function
 * gets a HomeJoinOwner, which reads a device's status from the store's list or runs the redeem as
 * a request on the store.
 */
#include "j8/daemon/connect/direct_join_owner.hpp"

#include <boost/json/parse.hpp>

#include "j8/daemon/connect/direct_join_member.hpp"
#include "remote/net/j8home/direct/responses.hpp"
#include "remote/net/j8home/request.hpp"
#include "remote/net/j8home/store.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;
namespace bj = boost::json;
using j8::connect::JoinReply;
using j8::connect::JoinRequest;
using j8::connect::JoinRequestType;
using j8::connect::JoinWindow;

namespace {

// Takes its arguments by value because the coroutine can still be running after the handler call
// has returned. Copies of `limits` share the same counters through their pointers.
asio::awaitable<JoinReply> answer_join(std::shared_ptr<home::HomeStore> store, std::shared_ptr<JoinWindow> window,
                                       JoinAnswerLimits limits, std::function<void()> redeemed, JoinRequest request) {
  // One budget of join messages per listener, whatever the connection.
  if (!limits.messages->allow()) co_return JoinReply{429, R"({"error":"rate_limited"})"};
  // Stays empty for a redeem; a status request sets it, to null if its JSON cannot be read.
  std::optional<bj::value> poll;
  std::string body;
  if (request.type == JoinRequestType::Status) {
    boost::system::error_code ec;
    poll = bj::parse(request.body, ec);
    if (ec) poll = bj::value(nullptr);  // looked up under the empty name
  } else {
    body = std::move(request.body);
  }
  HomeJoinOwner owner(store, std::move(body), std::move(request.from));
  auto stop_link = [window] { window->stop(); };
  // `owner` and the poll limiter go in by reference; both are kept alive by this coroutine's frame
  // until the await is done.
  auto reply = co_await joins::direct_join_reply(std::move(poll), owner, *limits.polls, stop_link);
  // Runs before the reply is handed back, and not for a status poll or a failed redeem.
  if (request.type == JoinRequestType::Redeem && reply.success() && redeemed) redeemed();
  co_return JoinReply{reply.status, std::move(reply.body)};
}

}  // namespace

// Nothing is returned for an empty name, a missing list or an unknown device alike. An entry whose
// status is not text is passed over and the search goes on.
std::optional<std::string> HomeJoinOwner::join_status(const std::string& device) {
  if (device.empty()) return std::nullopt;
  auto list = store_->device_list_json("");
  if (!list) return std::nullopt;
  const auto* devices = list->if_contains("devices");
  if (!devices || !devices->is_array()) return std::nullopt;
  for (const auto& d : devices->get_array()) {
    const auto* o = d.if_object();
    const auto* id = o ? o->if_contains("id") : nullptr;
    const auto* status = o ? o->if_contains("status") : nullptr;
    if (id && id->is_string() && id->get_string() == device && status && status->is_string())
      return std::string(status->get_string());
  }
  return std::nullopt;
}

// Hands the stored body to the store unchanged, as a POST to the redeem path.
joins::DirectJoinAnswer HomeJoinOwner::join_step() {
  home::HomeRequest r;
  r.method = "POST";
  r.target = "/v1/join/redeem";
  r.body = body_;
  // The store counts redeems per caller address: a joining computer is
  // known by the synthetic address of its key, as on the signed road.
  auto key = redeem_device_text(body_);
  r.peer = home::direct::direct_peer_address(key);
  // Left unset when the joining computer's address is not known.
  if (!from_.empty()) r.origin = from_;
  auto answer = store_->handle_request(r);
  return {bj::value(std::move(answer.body)), answer.status};
}

// Each call copies the shared pointers into its own answer, so one handler can serve many messages
// and an answer in progress keeps the store and window alive.
j8::connect::JoinHandler home_join_handler(std::shared_ptr<home::HomeStore> store, std::shared_ptr<JoinWindow> window,
                                           JoinAnswerLimits limits, std::function<void()> redeemed) {
  return [store, window, limits, redeemed](JoinRequest request) {
    return answer_join(store, window, limits, redeemed, std::move(request));
  };
}

}  // namespace j8::daemon::connect
