/*
 * Sends blocking HTTP requests through libcurl and collects each answer in memory. send() turns
 * the limit into one deadline, then loops: each hop borrows a handle from the Pool, sets its
 * options, runs the transfer through on_data, and either returns the answer or goes on to a
 * redirect target whose url_origin equals that of the first URL. The Pool's mutex guards just the
 * idle list. Between take and give_back a handle belongs to a single hop, so transfers on
 * different threads run side by side without a lock.
 */
#include "remote/net/z8uze/http_agent.hpp"

#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text/quote.hpp"
#include "remote/net/z8uze/net_error.hpp"

namespace j8::z8uze {

namespace {

constexpr std::size_t kMaxIdleHandles = 4;
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// libcurl's global setup is not thread-safe in every build, so threads that need their first
// handle meet at this flag instead of leaving the setup to curl_easy_init.
void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* out;
  bool too_big = false;
};

// Returning fewer bytes than were handed over makes libcurl fail the transfer, so 0 aborts it, and
// too_big lets send() name the cause. The check comes before the append: a body of exactly
// 16777216 bytes passes, one byte more does not.
std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->out->size() + size * n > kMaxAnswerBytes) {
    sink->too_big = true;
    return 0;
  }
  sink->out->append(data, size * n);
  return size * n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact. Checking before
    // the assignment keeps the earlier lines reachable for the destructor.
    auto* next = curl_slist_append(list, line.c_str());
    if (!next) throw NetError::network("out of memory");
    list = next;
  }
};

}  // namespace

std::string url_origin(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return {};
  std::string scheme(r->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string host(r->encoded_host());
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port(r->port());
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + host + ":" + port;
}

struct HttpAgent::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;
  ~Pool() {
    for (auto* h : idle) curl_easy_cleanup(h);
  }
  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        // The reset drops the previous request's options, among them pointers to its finished
        // stack frame, but keeps open connections for reuse.
        curl_easy_reset(h);
        return h;
      }
    }
    curl_global();
    CURL* h = curl_easy_init();
    if (!h) throw NetError::network("cannot start an HTTP request");
    return h;
  }
  void give_back(CURL* h) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }
};

HttpAgent::HttpAgent(std::chrono::milliseconds limit, Redirects redirects)
    : limit_(limit), redirects_(redirects), pool_(std::make_unique<Pool>()) {}
HttpAgent::~HttpAgent() = default;

HttpAnswer HttpAgent::send(std::string_view method, const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  const std::string origin = url_origin(url);
  std::string target = url;
  for (int hop = 0;; ++hop) {
    // Worked out anew for each hop, so redirects share one limit: after a first hop of 15 s out of
    // 20 s, the next gets about 5 s. Zero must not reach CURLOPT_TIMEOUT_MS, where it means no
    // limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw NetError::network("the request timed out");
    CURL* h = pool_->take();
    // Gives the handle back however the hop ends: return, continue or throw.
    struct Return {
      Pool* pool;
      CURL* h;
      ~Return() { pool->give_back(h); }
    } give_back{pool_.get(), h};

    HttpAnswer answer;
    Sink sink{&answer.body};
    HeaderList list;
    for (const auto& [name, value] : headers) list.add(name + ": " + value);
    // libcurl adds these by itself otherwise.
    list.add("Expect:");
    list.add("Accept:");
    char error[CURL_ERROR_SIZE] = {0};
    const std::string method_text(method);
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // environment proxies are not consulted
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // The loop follows redirects itself, so that the origin is checked before the headers go out
    // again.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "j8-account-client");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (method == "GET" && body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      // libcurl keeps this pointer without copying, so body has to live until the transfer ends.
      // This option also makes the method POST, which is why other methods, including a GET with a
      // body, are named separately below.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      if (sink.too_big) throw NetError::network("the answer is too large");
      throw NetError::network(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<unsigned>(status);
    // libcurl resolves a relative Location into a full URL here. The string belongs to the handle,
    // so it is copied into next before the handle goes back.
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status < 400 && location && redirects_ == Redirects::same_origin) {
      std::string next = location;
      // The comparison is with the first URL, not the previous hop. Two URLs that do not parse
      // would both give an empty origin and match, hence the second test.
      if (url_origin(next) != origin || origin.empty()) {
        throw NetError::unavailable(fmt::format(
            "the coordination server redirected a signed request to another address ({}); refusing",
            text::debug_quoted(next)));
      }
      // With a limit of 5, a redirect answer at hop 4 throws: five requests at most, four
      // redirects followed. Each repeats the same method, headers and body.
      if (hop + 1 >= kMaxRedirects) throw NetError::network("too many redirects");
      target = std::move(next);
      continue;
    }
    return answer;
  }
}

}  // namespace j8::z8uze
