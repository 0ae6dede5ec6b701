/*
 * Supplies the HTTP headers for a relay dial: either an empty list or the answer of the account
 * source, whose refusal, network failure or other failure becomes the matching ConnectError for
 * the dialler to catch.
 */
#include "remote/shared/j8-connect/dial_authorizer.hpp"

#include "base/async/runtime.hpp"
#include "remote/shared/j8-connect/error.hpp"

namespace j8::connect {

namespace asio = boost::asio;

asio::awaitable<HeaderList> EmptyDialAuthorizer::headers(std::string, std::string) { co_return HeaderList{}; }

asio::awaitable<HeaderList> AccountDialAuthorizer::headers(std::string method, std::string path) {
  AccountHeaders got;
  try {
    // The job owns copies of the source and both strings, so the blocking thread never reaches
    // into this object.
    auto source = source_;
    auto job = [source, method, path] { return source(method, path); };
    got = co_await j8::async::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    throw ConnectError::auth(std::string("join: ") + e.what());
  }
  if (auto* h = std::get_if<HeaderList>(&got)) co_return std::move(*h);
  if (auto* r = std::get_if<AccountRefusal>(&got)) throw ConnectError::relay_refused(r->status, r->text);
  if (auto* n = std::get_if<AccountNetworkFailure>(&got)) throw ConnectError::network(n->text);
  throw ConnectError::auth(std::get<AccountOtherFailure>(got).text);
}

}  // namespace j8::connect
