/*
 * Sends a GET to another device of the account over the connect layer's running transport and
 * hands back the parsed JSON. A requester is a callable that holds the record weakly, so each
 * request looks again for a live record, a running layer and the device's roster entry. Failures
 * found here are thrown as unavailable when the request is awaited.
 */
#include "j8/daemon/account/device_request.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/error/error.hpp"
#include "j8/daemon/connect/dial_forward.hpp"
#include "j8/daemon/connect/status.hpp"
#include "base/http/message.hpp"

namespace j8::daemon::account {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::string_view kNotRunning = "R8 Aririre is not running on this computer";

asio::awaitable<bj::value> ask_device(std::weak_ptr<connect::ConnectRecord> weak, std::string device,
                                      std::string path) {
  // The locked record stays in the coroutine's frame, so it lives until the forwarded answer is
  // in.
  auto record = weak.lock();
  auto run = record ? record->running() : nullptr;
  if (!run || !run->transport) throw ApiError::unavailable(std::string(kNotRunning));
  auto peer = record->roster()->find(device);
  if (!peer) throw ApiError::unavailable("that computer is not in this computer's copy of the account's device list");
  http::Request request;
  request.method = http::Method::get;
  request.method_name = "GET";
  request.target = path;
  request.set_body(std::string());
  http::Response answer = co_await run->transport->forward(request, *peer, path);
  if (answer.status < 200 || answer.status > 299) {
    throw ApiError::unavailable(fmt::format("that computer answered {} to {} over R8 Aririre", answer.status, path));
  }
  // Parsing reports through ec, not by throwing. A 204 with an empty body passes the status test
  // but is refused here, as empty text is not JSON.
  boost::system::error_code ec;
  bj::value v = bj::parse(answer.body, ec);
  if (ec) throw ApiError::unavailable(fmt::format("that computer's answer to {} is not JSON", path));
  co_return v;
}

}  // namespace

DeviceRequester unavailable_device_requester() {
  return [](std::string, std::string) -> asio::awaitable<bj::value> {
    throw ApiError::unavailable(std::string(kNotRunning));
    // Never reached, but the co_return makes the lambda a coroutine, so the error comes out at the
    // co_await and not at the call.
    co_return bj::value();
  };
}

DeviceRequester connect_device_requester(std::weak_ptr<connect::ConnectRecord> record) {
  return [record](std::string device, std::string path) { return ask_device(record, std::move(device), std::move(path)); };
}

}  // namespace j8::daemon::account
