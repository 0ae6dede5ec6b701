/*
 * Answers one request from the home store's router on behalf of a peer and, when it is a
 * successful device list, adds the owner's signed statement to the body. The request is classified
 * first, then answered, and only then is the body parsed, amended and written back. Signing runs
 * as a blocking job, so the coroutine waits without holding its thread. If signing throws or gives
 * nothing, the list still goes out.
 */
#include "j8/daemon/connect/home_request.hpp"

#include <utility>

#include <boost/json/parse.hpp>

#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "remote/net/j8home/direct/home.hpp"
#include "remote/net/j8home/direct/responses.hpp"
#include "remote/net/j8home/http/front.hpp"
#include "j8/daemon/connect/log_target.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

bool is_device_list_request(const http::Request& request) {
  return request.method_text() == "GET" && request.path() == "/v1/devices";
}

}  // namespace

asio::awaitable<http::Response> serve_home_request(std::shared_ptr<home::direct::DirectHome> home, std::string peer,
                                                   http::Request& request) {
  // Decided before the router gets the request, so it rests on the method and path as they
  // arrived.
  const bool list = is_device_list_request(request);
  http::Handler router = home::home_router(home->store_ptr(), std::move(peer));
  http::Response answer = co_await router(request);
  // This answer may be changed below, and goes on through code that reads
  // its body as text.
  if (answer.shared_body) answer.body = *std::exchange(answer.shared_body, nullptr);
  if (!list || answer.status != 200) co_return answer;
  // A streamed body is not at hand to parse; a body of exactly 262,144 bytes still passes, one
  // byte more gives 502.
  if (answer.body_stream || answer.body.size() > kHomeListAnswerLimit)
    co_return home::direct::error_json_response(502, "bad_gateway", "the device list could not be read");
  boost::system::error_code ec;
  json::value v = json::parse(answer.body, ec);
  // A 200 body that is no JSON object keeps its status and text, with no statement added.
  if (ec || !v.is_object()) co_return home::direct::json_response_no_store(answer.status, std::move(answer.body));

  json::object& o = v.as_object();
  std::string self;
  // A missing or non-string "self" leaves the id empty, and signing is still tried with it.
  if (const auto* s = o.if_contains("self"); s && s->is_string()) self = std::string(s->get_string());
  // Only the statement is taken: the list stays the one the store answered.
  std::optional<device_records::RosterStatement> statement;
  try {
    auto sign = [home, self] {
      auto pair = home::direct::home_device_list(*home, self);
      return pair ? std::optional(pair->first) : std::nullopt;
    };
    statement = co_await async::run_blocking(std::move(sign));
  } catch (const std::exception& e) {
    log::debug(kLog, "Z8 Idadar: the device list goes out without its statement: {}", e.what());
  }
  if (statement) o["roster_statement"] = device_records::roster_statement_value(*statement);
  answer.body = j8::json::write_compact(o);
  // The body has just changed, so a length counted for the old text must not go out with it.
  answer.headers.erase("content-length");
  answer.headers.set("content-type", "application/json");
  co_return answer;
}

}  // namespace j8::daemon::connect
