// The two dial authorizers: none on the home network, and the account's
// signed headers for the cloud relay.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "remote/shared/j8-connect/backoff.hpp"
#include "remote/shared/j8-connect/relay_transport.hpp"

namespace j8::connect {

class EmptyDialAuthorizer final : public DialAuthorizer {
 public:
  boost::asio::awaitable<HeaderList> headers(std::string method, std::string path) override;
};

// What the account client answers when asked for the headers of a relay
// dial: the headers, the account service's refusal, a network failure, or
// another failure.
struct AccountRefusal {
  std::uint16_t status = 0;
  std::string text;
};
struct AccountNetworkFailure {
  std::string text;
};
struct AccountOtherFailure {
  std::string text;
};
using AccountHeaders = std::variant<HeaderList, AccountRefusal, AccountNetworkFailure, AccountOtherFailure>;

// The account client's connect_request_headers (it refreshes its token
// first when needed); blocking, so it runs on the blocking pool.
using AccountHeaderSource = std::function<AccountHeaders(const std::string& method, const std::string& path)>;

class AccountDialAuthorizer final : public DialAuthorizer {
 public:
  explicit AccountDialAuthorizer(AccountHeaderSource source) : source_(std::move(source)) {}
  boost::asio::awaitable<HeaderList> headers(std::string method, std::string path) override;

 private:
  AccountHeaderSource source_;
};

}  // namespace j8::connect
