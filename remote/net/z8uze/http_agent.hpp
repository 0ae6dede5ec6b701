// The account client's blocking HTTP client (libcurl): one overall time
// limit per request, no proxy, TLS with verified certificates, idle
// connections kept in a small pool of handles. Redirects are followed only
// within the request's own origin, because every request carries the
// device's signed headers (and often a bearer token). Safe to use from
// several threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace j8::z8uze {

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

class HttpAgent {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{20000};
  static constexpr int kMaxRedirects = 5;

  // `none`: a 3xx answer is given back as it came, never followed.
  enum class Redirects : bool { same_origin, none };

  explicit HttpAgent(std::chrono::milliseconds limit = kDefaultLimit, Redirects redirects = Redirects::same_origin);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  std::chrono::milliseconds limit() const noexcept { return limit_; }

  // Sends the request; the headers go out in the given order. A GET with an
  // empty body goes without one. Throws NetError::Network when no answer
  // came (its text is libcurl's description) and NetError::Unavailable for a
  // redirect that leaves the origin.
  HttpAnswer send(std::string_view method, const std::string& url,
                  const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body);

 private:
  struct Pool;
  std::chrono::milliseconds limit_;
  Redirects redirects_;
  std::unique_ptr<Pool> pool_;
};

// "scheme://host:port" with the default port made explicit; empty for a URL
// that does not parse.
std::string url_origin(std::string_view url);

}  // namespace j8::z8uze
