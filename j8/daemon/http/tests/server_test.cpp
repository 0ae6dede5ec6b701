#include "base/http/server.hpp"

#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/http/connections.hpp"
#include "base/http/request_target.hpp"
#include "base/http/websocket.hpp"
#include "j8/daemon/http/bodies.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"

namespace j8::daemon::http {
namespace {

struct TestCaller {
  static constexpr std::string_view extension_type_name = "j8::daemon::state::Caller";
  std::string name;
};
// Also the files_put handler's query, which names the file it writes.
struct TerminalQuery {
  std::optional<std::uint16_t> cols;
  std::optional<std::string> path;
};
// A query that names no file.
struct ShellQuery {
  std::optional<std::string> shell;
};

}  // namespace
}  // namespace j8::daemon::http

template <>
struct j8::json::Record<j8::daemon::http::TerminalQuery> {
  static constexpr std::string_view name = "TerminalQuery";
  static constexpr auto members = std::make_tuple(field("cols", &j8::daemon::http::TerminalQuery::cols),
                                                  field("path", &j8::daemon::http::TerminalQuery::path));
};
template <>
struct j8::json::Record<j8::daemon::http::ShellQuery> {
  static constexpr std::string_view name = "ShellQuery";
  static constexpr auto members = std::make_tuple(field("shell", &j8::daemon::http::ShellQuery::shell));
};

namespace j8::daemon::http {
namespace {

// A server on 127.0.0.1 with the table's placeholders, a gate that stores a
// caller unless the request asks it not to, and a few routes bound to test
// handlers that echo their inputs.
class ServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto router = std::make_shared<Router>();
    router->set_gate([](Request& req, const RouteEntry* e, const Next& next) -> asio::awaitable<Response> {
      if (!req.headers.get("x-test-no-caller")) req.extensions.insert(TestCaller{"tester"});
      Response r = co_await next(req);
      if (const AuditNote* note = r.extensions.get<AuditNote>()) r.headers.set("x-audit-note", note->text);
      r.headers.set("x-route", e ? std::string(e->name) : "n/a");
      co_return r;
    });
    router->bind<RouteId::input>(adapt<State, Ext<TestCaller>, Json<InputBody>>(
                              [](StatePtr, TestCaller c, InputBody b) -> asio::awaitable<Response> {
                                co_return Response::text(200, c.name + " " +
                                                                  std::string(json::to_string(b.action)));
                              }));
    router->bind<RouteId::clipboard_put>(adapt<Json<ClipboardPutBody>>([](ClipboardPutBody b) -> asio::awaitable<Response> {
                   co_return Response::text(200, std::to_string(b.text.value_or("").size()));
                 }));
    router->bind<RouteId::accounts_share>(adapt<State, OptExt<TestCaller>, PathParam, Json<ShareBody>>(
                     [](StatePtr, std::optional<TestCaller> c, std::string id, ShareBody b) -> asio::awaitable<Response> {
                       co_return Response::text(200, (c ? c->name : "none") + " " + id + " " + b.device);
                     }));
    router->bind<RouteId::files_put>(adapt<State, Ext<TestCaller>, Query<TerminalQuery>, HeadersIn, BodyStream>(
                                  [](StatePtr, TestCaller, TerminalQuery, Headers, std::reference_wrapper<BodySource> body)
                                      -> asio::awaitable<Response> {
                                    std::array<char, 4096> buf;
                                    std::size_t total = 0;
                                    while (auto n = co_await body.get().read_some(buf)) total += n;
                                    co_return Response::text(200, std::to_string(total));
                                  }));
    router->bind<RouteId::usage_limits>(adapt<State, FQuery<TerminalQuery>>([](StatePtr, TerminalQuery q) -> asio::awaitable<Response> {
                   co_return Response::text(200, std::to_string(q.cols.value_or(0)));
                 }));
    router->bind<RouteId::info>(adapt<State, Ext<TestCaller>>([](StatePtr, TestCaller) -> asio::awaitable<Response> {
                   co_return Response::json(200, boost::json::object{{"ok", true}});
                 }));
    // A field value with line breaks in it must not end the field early.
    router->bind<RouteId::displays>(adapt<>([]() -> asio::awaitable<Response> {
                   Response r = Response::text(200, "shown");
                   r.headers.add("x-note", "a\r\nx-injected: yes");
                   r.headers.add("content-length", "99");
                   co_return r;
                 }));
    router->bind<RouteId::import_rescan>(adapt<State, OptJson<boost::json::object>>(
                                      [](StatePtr, std::optional<boost::json::object> b) -> asio::awaitable<Response> {
                                        co_return Response::text(200, b ? "body" : "none");
                                      }));
    router->bind<RouteId::clipboard_sync>(adapt<State, Ext<TestCaller>, WsUpgradeIn>(
                                       [](StatePtr, TestCaller, WsUpgrade up) -> asio::awaitable<Response> {
                                         co_return up.accept([](WebSocket& ws) -> asio::awaitable<void> {
                                           while (auto m = co_await ws.read()) co_await ws.send(*m);
                                         });
                                       }));
    router->bind<RouteId::terminal>(adapt<State, Ext<TestCaller>, Query<TerminalQuery>, WsUpgradeIn>(
                                 [](StatePtr, TestCaller, TerminalQuery, WsUpgrade) -> asio::awaitable<Response> {
                                   co_return Response::text(200, "no upgrade");
                                 }));
    server_ = new Server(io_.get_executor(), [router](Request& r) { return router->handle(r); });
    port_ = server_->listen("127.0.0.1", 0);
    asio::co_spawn(io_, server_->run(), [](std::exception_ptr) { stopped_ = true; });
    for (int i = 0; i < 3; ++i) threads_.emplace_back([] { io_.run(); });
  }
  static void TearDownTestSuite() {
    server_->stop();
    for (auto& t : threads_) t.join();
    EXPECT_TRUE(stopped_);
    delete server_;
  }

  // Runs the Python client on a job and returns its answer.
  static boost::json::object play(boost::json::object job) {
    job["port"] = port_;
    std::string in = std::string(J8_BINARY_DIR) + "/http_client_job.json";
    std::ofstream(in) << boost::json::serialize(job);
    std::string cmd = "/usr/bin/python3 " + std::string(J8_SOURCE_DIR) +
                      "/j8/daemon/http/tests/data/client.py < " + in;
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[65536];
    while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return boost::json::parse(out).as_object();
  }

  static inline asio::io_context io_;
  static inline Server* server_ = nullptr;
  static inline std::uint16_t port_ = 0;
  static inline std::vector<std::thread> threads_;
  static inline std::atomic<bool> stopped_{false};
};

struct HttpCase {
  const char* method;
  std::string path;
  std::vector<std::pair<const char*, const char*>> headers;
  std::optional<std::string> body;
  int status;
  std::string body_start;      // the answer's body begins with this
  const char* content_type;    // expected, or nullptr
};

TEST_F(ServerTest, AnswersEveryKindOfRequest) {
  const std::string json = "application/json";
  const std::string big_text(37748736 - 11, 'a');  // {"text":"…"} of exactly 36 MiB
  std::vector<HttpCase> cases{
      {"GET", "/v1/info", {}, {}, 200, R"({"ok":true})", "application/json"},
      {"HEAD", "/v1/info", {}, {}, 200, "", "application/json"},
      {"GET", "/v1/nothing", {}, {}, 404, R"({"error":"not_found","message":"no such endpoint"})", "application/json"},
      {"GET", "/v1/info/", {}, {}, 404, R"({"error":"not_found")", nullptr},
      {"POST", "/v1/info", {}, {}, 405, R"({"error":"bad_request","message":"method not allowed for this endpoint"})",
       "application/json"},
      {"BREW", "/v1/info", {}, {}, 405, R"({"error":"bad_request")", nullptr},
      // A browser's preflight gets no grant.
      {"OPTIONS", "/v1/info", {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "PUT"}}, {}, 405,
       "", nullptr},
      {"GET", "/v1/windows", {}, {}, 501,
       R"({"error":"unsupported","message":"`windows` is not available in this build yet"})", nullptr},
      {"POST", "/v1/fs/workspaces/w/gc", {{"Content-Type", "text/plain"}}, "junk", 501,
       R"({"error":"unsupported","message":"J8 FS is not available on this operating system yet"})", nullptr},
      {"POST", "/v1/input", {{"Content-Type", "application/json"}}, R"({"action":"drag"})", 200, "tester drag", nullptr},
      {"POST", "/v1/input", {}, R"({"action":"drag"})", 400,
       R"({"error":"bad_request","message":"invalid JSON body: Expected request with `Content-Type: application/json`"})",
       nullptr},
      {"POST", "/v1/input", {{"Content-Type", "application/json"}}, R"({"action":"Click"})", 400,
       R"({"error":"bad_request","message":"invalid JSON body: Failed to deserialize the JSON body into the target type: action: unknown variant `Click`)",
       nullptr},
      // Without a caller the body is not read: the malformed body gives no 400.
      {"POST", "/v1/input", {{"Content-Type", "application/json"}, {"x-test-no-caller", "1"}}, "{", 500,
       "Missing request extension", "text/plain; charset=utf-8"},
      {"POST", "/v1/accounts/a%20b/share", {{"Content-Type", "application/json"}, {"x-test-no-caller", "1"}},
       R"({"device":"d"})", 200, "none a b d", nullptr},
      {"POST", "/v1/accounts/%FF/share", {{"Content-Type", "application/json"}}, "{", 400, "Invalid URL: ", nullptr},
      {"PUT", "/v1/clipboard", {{"Content-Type", "application/json"}}, R"({"text":")" + big_text + R"("})", 200,
       std::to_string(big_text.size()), nullptr},
      {"PUT", "/v1/clipboard", {{"Content-Type", "application/json"}}, R"({"text":")" + big_text + R"(x"})", 400,
       R"({"error":"bad_request","message":"invalid JSON body: Failed to buffer the request body: length limit exceeded"})",
       nullptr},
      {"PUT", "/v1/files/put?cols=3", {}, std::string(50'000'000, 'z'), 200, "50000000", nullptr},
      {"GET", "/v1/files/put?cols=x", {}, {}, 405, "", nullptr},
      {"PUT", "/v1/files/put?cols=x", {}, "abc", 400,
       R"({"error":"bad_request","message":"invalid query string: Failed to deserialize query string: cols: invalid digit found in string"})",
       nullptr},
      {"GET", "/v1/usage/limits?cols=x", {}, {}, 400, "Failed to deserialize query string: cols: invalid digit found in string",
       "text/plain; charset=utf-8"},
      {"GET", "/v1/usage/limits?cols=80", {}, {}, 200, "80", nullptr},
      {"POST", "/v1/import/rescan", {}, " \n", 200, "none", nullptr},
      {"POST", "/v1/import/rescan", {}, R"({"a":1})", 200, "body", nullptr},
      {"POST", "/v1/import/rescan", {}, "x", 400, R"({"error":"bad_request","message":"invalid JSON body: expected value at line 1 column 1"})",
       nullptr},
      {"GET", "/v1/clipboard/sync", {}, {}, 400, "Connection header did not include 'upgrade'", nullptr},
      {"GET", "/v1/clipboard/sync", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}},
       {}, 400, "`Sec-WebSocket-Key` header missing", nullptr},
      {"HEAD", "/v1/terminal?cols=x", {}, {}, 400, "", "application/json"},
      {"HEAD", "/v1/terminal?cols=80", {}, {}, 405, "", "text/plain; charset=utf-8"},
      {"GET", "/v1/displays", {}, {}, 200, "shown", "text/plain; charset=utf-8"},
  };
  boost::json::array reqs;
  for (const auto& c : cases) {
    boost::json::object r{{"method", c.method}, {"path", c.path}};
    boost::json::object h;
    for (auto [k, v] : c.headers) h[k] = v;
    r["headers"] = h;
    if (c.body) r["body"] = *c.body;
    reqs.push_back(r);
  }
  auto out = play({{"requests", reqs}, {"keepalive", true}, {"ws", boost::json::array{"/v1/clipboard/sync"}}});
  auto& answers = out["http"].as_array();
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto& a = answers[i].as_object();
    SCOPED_TRACE(std::string(c.method) + " " + c.path.substr(0, 80));
    EXPECT_EQ(a["status"].as_int64(), c.status) << boost::json::serialize(a).substr(0, 400);
    if (a["status"].as_int64() == 0) continue;
    std::string body(a["body"].as_string());
    EXPECT_TRUE(body.starts_with(c.body_start)) << body.substr(0, 300);
    auto& headers = a["headers"].as_object();
    if (c.content_type) EXPECT_EQ(headers["content-type"], c.content_type);
    EXPECT_FALSE(headers.contains("access-control-allow-origin"));
    if (c.status >= 400 && c.status != 405 && headers["content-type"] == "application/json") {
      EXPECT_TRUE(headers.contains("x-audit-note")) << "the gate sees the error's audit note";
    }
  }
  // HEAD keeps the GET answer's length.
  EXPECT_EQ(answers[1].as_object()["headers"].as_object()["content-length"], "11");
  EXPECT_EQ(answers[0].as_object()["headers"].as_object()["x-route"], "info");
  EXPECT_EQ(answers[2].as_object()["headers"].as_object()["x-route"], "n/a");
  EXPECT_EQ(answers[2].as_object()["headers"].as_object()["x-audit-note"], "not_found: no such endpoint");
  const auto& shown = answers.back().as_object()["headers"].as_object();
  EXPECT_EQ(shown.at("x-note"), "a  x-injected: yes");
  EXPECT_FALSE(shown.contains("x-injected"));
  EXPECT_EQ(shown.at("content-length"), "5");
  EXPECT_EQ(out["keepalive"], (boost::json::array{200, 200}));
  EXPECT_EQ(out["ws"], (boost::json::array{"hello"}));
}

// A connection on 127.0.0.1 with a five-second read time-out; -1 on failure.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client that sends half a request head, or nothing, loses its connection
// once it has waited past the idle limit; one that asks in time is answered.
TEST(ServerIdle, EndsConnectionsWaitingPastTheLimit) {
  asio::io_context io;
  auto router = std::make_shared<Router>();
  router->bind<RouteId::displays>(adapt<>([]() -> asio::awaitable<Response> { co_return Response::text(200, "shown"); }));
  Server server(io.get_executor(), [router](Request& r) { return router->handle(r); });
  server.set_idle_limit(std::chrono::milliseconds(400));
  std::uint16_t port = server.listen("127.0.0.1", 0);
  asio::co_spawn(io, server.run(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  int half = connect_to(port);
  int silent = connect_to(port);
  ASSERT_GE(half, 0);
  ASSERT_GE(silent, 0);
  const std::string part = "GET /v1/displays HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(half, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
  auto start = std::chrono::steady_clock::now();
  char buf[512];
  for (int fd : {half, silent}) EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "the server closed it";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  int asks = connect_to(port);
  const std::string whole = "GET /v1/displays HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(asks, whole.data(), whole.size(), 0), static_cast<ssize_t>(whole.size()));
  ssize_t n = ::recv(asks, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200 OK\r\n"));
  for (int fd : {half, silent, asks}) ::close(fd);
  server.stop();
  for (auto& t : threads) t.join();
}

// The server's end of an accepted connection sends without waiting to fill
// a segment: found among this process's descriptors by the client's port.
TEST(ServerSockets, AcceptedConnectionsSendAtOnce) {
  asio::io_context io;
  auto router = std::make_shared<Router>();
  router->bind<RouteId::displays>(adapt<>([]() -> asio::awaitable<Response> { co_return Response::text(200, "shown"); }));
  Server server(io.get_executor(), [router](Request& r) { return router->handle(r); });
  std::uint16_t port = server.listen("127.0.0.1", 0);
  asio::co_spawn(io, server.run(), asio::detached);
  std::thread runner([&io] { io.run(); });
  int client = connect_to(port);
  ASSERT_GE(client, 0);
  const std::string whole = "GET /v1/displays HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client, whole.data(), whole.size(), 0), static_cast<ssize_t>(whole.size()));
  char buf[512];
  ASSERT_GT(::recv(client, buf, sizeof buf, 0), 0);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  int found = -1, nodelay = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (fd == client || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    if (peer.sin_family != AF_INET || peer.sin_port != mine.sin_port) continue;
    socklen_t olen = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &olen), 0);
    found = fd;
  }
  EXPECT_GE(found, 0) << "the server's end of the connection";
  EXPECT_NE(nodelay, 0);
  ::close(client);
  server.stop();
  runner.join();
}

// A server with small limits on its own io_context; `files_put` reads its
// body and answers with its size, or keeps why the body could not be read.
class LimitedServer {
 public:
  explicit LimitedServer(ServerLimits limits, AdmissionCheck admission = {}, ReservedRequest reserved = {}) {
    auto router = std::make_shared<Router>();
    router->bind<RouteId::displays>(adapt<>([]() -> asio::awaitable<Response> { co_return Response::text(200, "shown"); }));
    router->bind<RouteId::files_put>(adapt<State, Ext<TestCaller>, Query<TerminalQuery>, HeadersIn, BodyStream>(
                                  [errors = errors_](StatePtr, TestCaller, TerminalQuery, Headers,
                                                     std::reference_wrapper<BodySource> body)
                                      -> asio::awaitable<Response> {
                                    std::array<char, 4096> buf;
                                    std::size_t total = 0;
                                    try {
                                      while (auto n = co_await body.get().read_some(buf)) total += n;
                                    } catch (const BodyReadError& e) {
                                      errors->add(e.what());
                                      throw;
                                    }
                                    co_return Response::text(200, std::to_string(total));
                                  }));
    router->set_gate([](Request& req, const RouteEntry*, const Next& next) -> asio::awaitable<Response> {
      req.extensions.insert(TestCaller{"tester"});
      co_return co_await next(req);
    });
    server_ = std::make_unique<Server>(io_.get_executor(), [router](Request& r) { return router->handle(r); });
    server_->set_limits(limits);
    server_->set_admission(std::move(admission), std::move(reserved));
    port_ = server_->listen("127.0.0.1", 0);
    asio::co_spawn(io_, server_->run(), [this](std::exception_ptr) { ran_ = true; });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LimitedServer() {
    server_->stop();
    for (auto& t : threads_) t.join();
  }
  // Stops and waits for run() to complete; false when it did not in `limit`.
  bool stop_within(std::chrono::seconds limit) {
    server_->stop();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ran_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ran_;
  }
  std::uint16_t port() const { return port_; }
  Server& server() { return *server_; }
  std::vector<std::string> body_errors() const { return errors_->all(); }

 private:
  struct Errors {
    void add(std::string e) {
      std::lock_guard lock(mu);
      seen.push_back(std::move(e));
    }
    std::vector<std::string> all() const {
      std::lock_guard lock(mu);
      return seen;
    }
    mutable std::mutex mu;
    std::vector<std::string> seen;
  };
  std::shared_ptr<Errors> errors_ = std::make_shared<Errors>();
  asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> ran_{false};
};

std::string receive_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Polls every 20 ms until `done` holds or `tries` polls have passed.
template <typename Done>
void poll_until(Done done, int tries = 50) {
  for (int i = 0; i < tries && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// What comes until the server closes; false when the read timed out first.
bool receive_until_closed(int fd, std::string& out) {
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool send_text(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// `count` connections, each sending a body declared as a megabyte at 20 kB a
// second, far above the minimum rate, for `tenths` tenths of a second.
std::vector<int> fast_bodies(std::uint16_t port, int count, int tenths) {
  std::vector<int> busy;
  for (int i = 0; i < count; ++i) {
    busy.push_back(connect_to(port));
    EXPECT_TRUE(send_text(busy.back(), "PUT /v1/files/put HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
  }
  for (int round = 0; round < tenths; ++round) {
    for (int fd : busy) EXPECT_TRUE(send_text(fd, std::string(2000, 'x')));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return busy;
}

// A client that stops sending in the middle of a body loses its connection
// after the body time-out; one that keeps sending is served.
TEST(ServerLimits, EndsABodyThatStalls) {
  ServerLimits l;
  l.body_timeout = std::chrono::milliseconds(500);
  LimitedServer s(l);
  int stalled = connect_to(s.port());
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(send_text(stalled, "PUT /v1/files/put HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  auto start = std::chrono::steady_clock::now();
  std::string got = receive_all(stalled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
  ::close(stalled);

  int whole = connect_to(s.port());
  ASSERT_TRUE(send_text(whole, "PUT /v1/files/put HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 6\r\n\r\nabc"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(send_text(whole, "def"));
  got = receive_all(whole);
  EXPECT_NE(got.find("\r\n\r\n6"), std::string::npos) << got;
  ::close(whole);
  EXPECT_EQ(s.server().connection_count(), 0u);
}

// Reads until the peer ends the connection or `limit` passes; false on the
// time limit.
bool ended_within(int fd, std::chrono::seconds limit, std::string& got) {
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

// A body that keeps coming, but in pieces too small and far apart for the
// pause limit ever to end it, is ended once the grace is over and its
// average falls below the minimum rate; one that comes fast enough is read
// to its end even though it takes longer than the grace.
TEST(ServerLimits, EndsABodyTrickledBelowTheMinimumRate) {
  ServerLimits l;
  l.body_grace = std::chrono::milliseconds(1000);
  l.body_min_rate = 500;
  LimitedServer s(l);
  const std::string put = "PUT /v1/files/put HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string piece;  // sent every 100 ms (at most 100 of them)
    std::size_t pieces;
    bool read_whole;
  };
  const Case cases[] = {
      {"declared length, a byte at a time", put + "Content-Length: 100\r\n\r\n", "x", 100, false},
      {"chunks of one byte", put + "Transfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n", 100, false},
      {"declared length, 1000 bytes at a time", put + "Content-Length: 15000\r\n\r\n", std::string(1000, 'x'), 15,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, c.head));
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    while (sent < c.pieces && send_text(fd, c.piece)) {
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) break;  // answered or ended
    }
    if (c.read_whole) {
      if (c.head.find("chunked") != std::string::npos) send_text(fd, "0\r\n\r\n");
      std::string got = receive_all(fd);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
      EXPECT_NE(got.find("\r\n\r\n" + std::to_string(c.piece.size() * c.pieces)), std::string::npos) << got;
    } else {
      std::string got;
      EXPECT_TRUE(ended_within(fd, std::chrono::seconds(20), got)) << "the trickled body is still read";
      EXPECT_EQ(got, "") << "ended without an answer";
      // Not before the grace: the server cannot have waited longer than
      // the time that passed.
      EXPECT_GE(std::chrono::steady_clock::now() - start, l.body_grace);
      EXPECT_LT(sent, c.pieces) << "it was ended before the body came whole";
    }
    ::close(fd);
  }
  auto errors = s.body_errors();
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_TRUE(e.starts_with("the client sent the body too slowly: ") && e.ends_with("below 500 bytes a second"))
        << e;
  }
}

// At the cap a new connection is admitted in place of one that holds its
// slot without using it: one waiting long for a head, or a body below the
// minimum rate (even within its grace). Connections that use their slot
// keep it, and the newcomer is refused.
TEST(ServerLimits, NewConnectionTakesTheSlotOfAnUnusedOne) {
  ServerLimits l;
  l.max_connections = 100;
  l.max_per_peer = 3;
  l.idle_before_replaced = std::chrono::milliseconds(300);
  l.body_grace = std::chrono::seconds(60);
  struct Case {
    std::string name;
    std::string sent;  // by each of the connections that fill the cap
  };
  const Case cases[] = {
      {"idle before a head", ""},
      {"half a head", "GET /v1/displays HTTP/1.1\r\nHost: x\r\n"},
      {"a body that stopped", "PUT /v1/files/put HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedServer s(l);
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(connect_to(s.port()));
      ASSERT_TRUE(send_text(held.back(), c.sent));
    }
    poll_until([&] { return s.server().connection_count() >= 3; });
    // Well past the 300 ms, also when the server starts serving them late.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    int fresh = connect_to(s.port());
    ASSERT_TRUE(send_text(fresh, "GET /v1/displays HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got = receive_all(fresh);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    ::close(fresh);
    // The one that waited the longest made room; the others are kept.
    int ended = 0;
    for (int fd : held) {
      pollfd p{fd, POLLIN, 0};
      char b;
      if (::poll(&p, 1, 1000) == 1 && ::recv(fd, &b, 1, MSG_PEEK) == 0) ++ended;
    }
    EXPECT_EQ(ended, 1);
    for (int fd : held) ::close(fd);
  }
  // Connections whose bodies come fast enough are not replaced.
  LimitedServer s(l);
  std::vector<int> busy = fast_bodies(s.port(), 3, 8);
  int extra = connect_to(s.port());
  std::string got = receive_all(extra);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
  ::close(extra);
  for (int fd : busy) ::close(fd);
}

// At the cap, a body under way longer than the total time gives its place to
// a newcomer, however fast it comes; away from the cap it goes on.
TEST(ServerLimits, ABodyPastTheTotalTimeGivesWayAtTheCap) {
  ServerLimits l;
  l.max_connections = 100;
  l.max_per_peer = 2;
  l.body_total_at_cap = std::chrono::milliseconds(800);
  LimitedServer s(l);
  std::vector<int> busy = fast_bodies(s.port(), 2, 12);
  int extra = connect_to(s.port());
  ASSERT_TRUE(send_text(extra, "GET /v1/displays HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got = receive_all(extra);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  ::close(extra);
  int ended = 0;
  for (int fd : busy) {
    pollfd p{fd, POLLIN, 0};
    char b;
    if (::poll(&p, 1, 1000) == 1 && ::recv(fd, &b, 1, MSG_PEEK) == 0) ++ended;
    ::close(fd);
  }
  EXPECT_EQ(ended, 1) << "one body made room, the other went on";
}

// With every place of a share held, its reserve still serves the requests
// the server's owner names, one per connection; any other request there is
// refused as the cap would have been, and a reserve place held without a
// request is soon taken by a newcomer.
TEST(ServerLimits, TheReserveServesOnlyTheNamedRequests) {
  ServerLimits l;
  l.max_connections = 100;
  l.max_per_peer = 2;
  l.reserved_per_share = 2;
  // Long enough that a loaded machine opens the next connection before the
  // idle reserve places may be taken.
  l.reserved_idle_before_replaced = std::chrono::seconds(3);
  // The two that fill the share hold it for the whole test: past this a
  // newcomer would take one of their places instead of the reserve, which a
  // loaded machine reached before the idle ones were opened.
  l.idle_before_replaced = std::chrono::minutes(10);
  LimitedServer s(l, {}, [](const Request& r) { return r.path() == "/v1/displays"; });
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) held.push_back(connect_to(s.port()));
  poll_until([&] { return s.server().connection_count() >= 2; }, 500);
  struct Case {
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      // Kept alive as asked, yet closed after its answer.
      {"GET /v1/displays HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
      {"PUT /v1/files/put HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    int fd = connect_to(s.port());
    ASSERT_TRUE(send_text(fd, c.request));
    std::string got;
    EXPECT_TRUE(receive_until_closed(fd, got)) << got;
    EXPECT_TRUE(got.starts_with(c.status)) << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
    ::close(fd);
  }
  // The cases' connections leave the server's table only once its side of
  // each has ended, which a loaded machine does after the client has seen
  // the close: until then the reserve still counts them.
  poll_until([&] { return s.server().connection_count() <= 2; }, 500);
  ASSERT_EQ(s.server().connection_count(), 2u);
  // Both reserve places held without a request: the next newcomer is
  // refused at once, one after their idle time takes a place.
  std::vector<int> idle;
  for (int i = 0; i < 2; ++i) idle.push_back(connect_to(s.port()));
  // A loaded machine may take a while to accept them.
  poll_until([&] { return s.server().connection_count() >= 4; }, 500);
  ASSERT_EQ(s.server().connection_count(), 4u);
  int refused = connect_to(s.port());
  EXPECT_TRUE(receive_all(refused).starts_with("HTTP/1.1 503"));
  ::close(refused);
  std::this_thread::sleep_for(l.reserved_idle_before_replaced + std::chrono::milliseconds(300));
  int later = connect_to(s.port());
  ASSERT_TRUE(send_text(later, "GET /v1/displays HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(receive_until_closed(later, got)) << "it took the place on the reserve";
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  ::close(later);
  for (int fd : held) ::close(fd);
  for (int fd : idle) ::close(fd);
}

// The owner's admission check settles at accept what a connection counts
// against: a share with a cap of its own is answered its own refusal at once
// beyond that cap, holding no place; connections from two loopback addresses
// counted in one share meet one cap.
TEST(ServerLimits, AdmissionSharesBeforeAPlaceIsTaken) {
  ServerLimits l;
  l.max_connections = 100;
  l.max_per_peer = 2;
  LimitedServer s(
      l,
      [](const PeerAddress& p) {
        AdmissionVerdict v;
        v.share = "one account";
        if (p.peer_ip == "127.0.0.3") {
          v.share = "another account";
          v.share_cap = 1;
          v.at_cap = Response::text(403, "not you");
        }
        return v;
      },
      [](const Request& r) { return r.path() == "/v1/displays"; });
  auto connect_from = [&](const char* ip) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &me.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  std::vector<int> foreign{connect_from("127.0.0.3")};
  poll_until([&] { return s.server().connection_count() >= 1; });
  for (int i = 0; i < 4; ++i) {
    foreign.push_back(connect_from("127.0.0.3"));
    EXPECT_TRUE(receive_all(foreign.back()).starts_with("HTTP/1.1 403")) << "refused before it was read";
  }
  std::vector<int> held{connect_from("127.0.0.1"), connect_from("127.0.0.2")};
  poll_until([&] { return s.server().connection_count() >= 3; });
  EXPECT_EQ(s.server().connection_count(), 3u) << "the refused ones hold no place";
  // The one place of the other share serves as any.
  ASSERT_TRUE(send_text(foreign[0], "GET /v1/displays HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(receive_all(foreign[0]).starts_with("HTTP/1.1 200"));
  int over = connect_from("127.0.0.4");
  ASSERT_TRUE(send_text(over, "PUT /v1/files/put HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx"));
  EXPECT_TRUE(receive_all(over).starts_with("HTTP/1.1 503")) << "one cap for the share, its reserve for /v1/displays";
  for (int fd : foreign) ::close(fd);
  for (int fd : held) ::close(fd);
  ::close(over);
}

// Running out of descriptors is told once per episode: accepts that slip in
// between failures (a descriptor freed for a moment) do not end it; only
// accepting for the quiet period without a failure does. The back-off grows
// through the episode and starts afresh after it.
TEST(AcceptStarvation, TellsOncePerEpisode) {
  using namespace std::chrono_literals;
  j8::http::detail::AcceptStarvation s(10s);
  auto t = j8::http::detail::AcceptStarvation::Clock::time_point{} + 1h;
  int begun = 0, ended = 0;
  // As under a full table: every accept that works is followed by a failure.
  for (int i = 0; i < 500; ++i) {
    begun += s.failed(t);
    t += s.backoff();
    ended += s.accepted(t);
    t += 1ms;
  }
  EXPECT_EQ(begun, 1);
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(s.starved());
  EXPECT_EQ(s.backoff(), j8::http::detail::AcceptStarvation::kBackoffMost);
  ended += s.accepted(t + 8s);
  EXPECT_EQ(ended, 0);
  ended += s.accepted(t + 11s);
  ended += s.accepted(t + 12s);
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(s.starved());
  EXPECT_TRUE(s.failed(t + 13s)) << "a new episode";
  EXPECT_EQ(s.backoff(), j8::http::detail::AcceptStarvation::kBackoffFirst);
}

// Bad chunked bodies and trailers past the field bounds are the client's
// fault: 400, never 500, and the server goes on.
TEST(ServerLimits, RefusesBadChunksAndTrailers) {
  ServerLimits l;
  l.max_fields = 10;
  l.max_field_bytes = 1000;
  LimitedServer s(l);
  const std::string head = "PUT /v1/files/put HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string body;
    const char* status;
    std::string says = {};  // in the answer's message
  };
  std::string many;
  for (int i = 0; i < 11; ++i) many += "t" + std::to_string(i) + ": v\r\n";
  const Case cases[] = {
      {"3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200"},
      {"3\r\nabc\r\n0\r\nt: v\r\n\r\n", "HTTP/1.1 200"},
      {"zz\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"3\r\nabcXX0\r\n\r\n", "HTTP/1.1 400"},
      {"3;" + std::string(70000, 'e') + "\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"3\r\nabc\r\n0\r\nbig: " + std::string(2000, 'v') + "\r\n\r\n", "HTTP/1.1 400",
       "the trailer is too large: a field is larger than 1000 bytes"},
      {"3\r\nabc\r\n0\r\nbig: " + std::string(70000, 'v') + "\r\n\r\n", "HTTP/1.1 400"},
      {"3\r\nabc\r\n0\r\n" + many + "\r\n", "HTTP/1.1 400", "the trailer is too large: more than 10 fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    send_text(fd, head + c.body);
    std::string got = receive_all(fd);
    EXPECT_TRUE(got.starts_with(c.status)) << got.substr(0, 300);
    EXPECT_NE(got.find(c.says), std::string::npos) << got.substr(0, 300);
    ::close(fd);
  }
}

// A Transfer-Encoding that is not `chunked` alone is refused with 400 and the
// connection closes: what follows the head (here a second request) is never
// answered, and the handler that would write the body never runs.
TEST(ServerLimits, RefusesTransferEncodingsOtherThanChunked) {
  LimitedServer s(ServerLimits{});
  const std::string next = "GET /v1/displays HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string chunks = "2\r\nab\r\n0\r\n\r\n";
  struct Case {
    std::string version, fields, body;
    std::size_t answers;  // 2: the body was read as sent and `next` answered
  };
  const Case cases[] = {
      {"1.1", "Transfer-Encoding: chunked\r\n", chunks, 2},
      {"1.1", "Transfer-Encoding: identity\r\n", "ab", 1},
      {"1.1", "Transfer-Encoding: chunked, identity\r\n", chunks, 1},
      {"1.1", "Transfer-Encoding: gzip, chunked\r\n", chunks, 1},
      {"1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunks, 1},
      {"1.1", "Transfer-Encoding: identity\r\nContent-Length: 2\r\n", "ab", 1},
      {"1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", chunks, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("HTTP/" + c.version + " " + c.fields);
    int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    send_text(fd, "PUT /v1/files/put HTTP/" + c.version + "\r\nHost: x\r\n" + c.fields + "\r\n" + c.body + next);
    std::string got = receive_all(fd);
    ::close(fd);
    std::size_t answers = 0;
    for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++answers;
    EXPECT_EQ(answers, c.answers) << got;
    if (c.answers == 2) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
      EXPECT_NE(got.find("\r\n\r\n2HTTP/1.1 200"), std::string::npos) << "the two bytes were read" << got;
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
      EXPECT_NE(got.find("malformed request framing: "), std::string::npos) << got;
    }
  }
}

// Beyond the cap from one address a connection is answered 503 at once; the
// ones admitted are served.
TEST(ServerLimits, RefusesConnectionsBeyondTheCap) {
  ServerLimits l;
  l.max_connections = 100;
  l.max_per_peer = 3;
  LimitedServer s(l);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_to(s.port()));
  poll_until([&] { return s.server().connection_count() >= 3; });
  int extra = connect_to(s.port());
  std::string got = receive_all(extra);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
  EXPECT_NE(got.find("too many open connections from this address"), std::string::npos) << got;
  ::close(extra);
  ASSERT_TRUE(send_text(held[0], "GET /v1/displays HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(receive_all(held[0]).starts_with("HTTP/1.1 200")) << "an admitted connection is served";
  for (int fd : held) ::close(fd);
}

// A stop gives a request in flight its grace, then ends it: run() completes
// even while a client holds half a body.
TEST(ServerLimits, StopEndsHeldRequestsAfterTheGrace) {
  ServerLimits l;
  l.stop_grace = std::chrono::milliseconds(300);
  LimitedServer s(l);
  int fd = connect_to(s.port());
  ASSERT_TRUE(send_text(fd, "PUT /v1/files/put HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
  poll_until([&] { return s.server().connection_count() >= 1; });
  EXPECT_TRUE(s.stop_within(std::chrono::seconds(10)));
  ::close(fd);
}

// Requests sent back to back in one packet: a body of a declared length is
// read to its end and no further, so the next head is parsed whole, also
// after a 100-continue.
TEST(ServerLimits, AnswersPipelinedRequestsAfterDeclaredBodies) {
  LimitedServer s(ServerLimits{});
  int fd = connect_to(s.port());
  ASSERT_GE(fd, 0);
  const std::string big(300000, 'b');
  ASSERT_TRUE(send_text(fd, "PUT /v1/files/put HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
                            "PUT /v1/files/put HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nxyz"
                            "PUT /v1/files/put HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" +
                                big + "GET /v1/displays HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got = receive_all(fd);
  ::close(fd);
  std::vector<std::string> bodies;
  for (std::size_t at = 0; (at = got.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) {
    std::size_t b = got.find("\r\n\r\n", at) + 4;
    std::size_t len = std::stoul(got.substr(got.find("Content-Length: ", at) + 16));
    bodies.push_back(got.substr(b, len));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"5", "3", "300000", "shown"})) << got;
}

// Answers the socket does not take at once go out whole and unchanged while
// other connections are answered on the same threads: a client that reads
// nothing until it has sent every request, beside one that reads as it goes.
TEST(ServerLimits, AnswersLeftWaitingForTheSocketGoOutUnchanged) {
  LimitedServer s(ServerLimits{});
  const int slow = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval tv{5, 0};
  ::setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string one_zero = "GET /v1/displays HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n";
  // More answers than the sending side's buffer takes at most (4 MB).
  const int count = 60000;
  std::string requests;
  for (int i = 0; i < count; ++i) requests += one_zero;
  requests += "GET /v1/displays HTTP/1.0\r\nHost: x\r\n\r\n";
  std::thread sender([&] { EXPECT_TRUE(send_text(slow, requests)); });
  // The slow client's answers fill its socket; the others' are written
  // meanwhile.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    const int fast = connect_to(s.port());
    ASSERT_GE(fast, 0);
    std::string more;
    for (int i = 0; i < 20; ++i) more += "GET /v1/displays HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(i * 7, 'p') + "\r\n\r\n";
    more += "GET /v1/displays HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(send_text(fast, more));
    const std::string got = receive_all(fast);
    ::close(fast);
    std::size_t answers = 0;
    for (std::size_t at = 0; (at = got.find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos; ++at) ++answers;
    EXPECT_EQ(answers, 21u);
  }
  std::string got = receive_all(slow);
  sender.join();
  ::close(slow);
  // Every answer the same bytes: the first one's.
  const std::size_t first_end = got.find("shown");
  ASSERT_NE(first_end, std::string::npos) << got.substr(0, 200);
  const std::string kept_alive = got.substr(0, first_end + 5);
  EXPECT_NE(kept_alive.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << kept_alive;
  EXPECT_NE(kept_alive.find("Connection: keep-alive\r\n"), std::string::npos) << kept_alive;
  std::size_t at = 0;
  int same = 0;
  while (got.compare(at, kept_alive.size(), kept_alive) == 0) {
    at += kept_alive.size();
    ++same;
  }
  EXPECT_EQ(same, count) << got.substr(at, 300);
  // The last, closing, differs from the others only in its connection field.
  std::string closing = kept_alive;
  closing.erase(closing.find("Connection: keep-alive\r\n"), 24);
  EXPECT_TRUE(got.compare(at, std::string::npos, closing) == 0) << got.substr(at, 300);
}

// A file body goes out exactly as the range says, HEAD sends none, and a
// file shorter than its announced length ends the connection, which curl
// reports as a partial transfer.
// What curl got from a GET (or HEAD) of `path`: its exit status, what it
// printed (status and content-length) and the bytes it wrote.
struct CurlGot {
  int exit = 0;
  std::string printed;
  std::string body;
};

CurlGot curl_get(std::uint16_t port, const std::string& path, bool head, const std::filesystem::path& out) {
  std::filesystem::remove(out);
  std::string cmd = "curl -s -m 60 -o " + out.string() + (head ? " -I" : "") +
                    " -w '%{http_code} %header{content-length}' http://127.0.0.1:" + std::to_string(port) + path;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256];
  CurlGot got;
  got.printed.assign(buf, fread(buf, 1, sizeof buf, p));
  got.exit = WEXITSTATUS(pclose(p));
  std::ifstream in(out, std::ios::binary);
  got.body.assign(std::istreambuf_iterator<char>(in), {});
  return got;
}

TEST(ServerFileBody, SendsTheRangeByteForByte) {
  const auto dir = std::filesystem::temp_directory_path() / ("j8-file-body-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string bytes(5 * 1048576 + 123, '\0');
  std::uint32_t x = 12345;
  for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  std::ofstream(dir / "src.bin", std::ios::binary) << bytes;
  struct Case {
    std::string path;
    std::uint64_t offset, length;
    std::string method;
    int curl_exit;
    bool shared = false;  // a descriptor held by others too, beside the same body in memory
  } cases[] = {
      {"/whole", 0, bytes.size(), "GET", 0},
      {"/part", 1000001, 3 * 1048576, "GET", 0},
      {"/empty", 7, 0, "GET", 0},
      {"/head", 0, bytes.size(), "HEAD", 0},
      {"/short", 10, bytes.size(), "GET", 18},
      {"/shared", 0, bytes.size(), "GET", 0, true},
      {"/shared-part", 4097, 70'000, "GET", 0, true},
      {"/shared-head", 0, bytes.size(), "HEAD", 0, true},
  };
  auto held = std::make_shared<const j8::fs::Fd>(::open((dir / "src.bin").c_str(), O_RDONLY | O_CLOEXEC));
  asio::io_context io;
  Server server(io.get_executor(), [&](Request& req) -> asio::awaitable<Response> {
    Response r;
    for (const auto& c : cases) {
      if (req.path() != c.path) continue;
      r.headers.set("content-type", "application/octet-stream");
      if (c.shared) {
        r.body_file = std::make_shared<FileBody>(held, c.offset, c.length);
        r.shared_body = std::make_shared<const std::string>(bytes.substr(c.offset, c.length));
      } else {
        r.body_file = std::make_shared<FileBody>(::open((dir / "src.bin").c_str(), O_RDONLY | O_CLOEXEC), c.offset,
                                                 c.length);
      }
    }
    co_return r;
  });
  std::uint16_t port = server.listen("127.0.0.1", 0);
  asio::co_spawn(io, server.run(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = curl_get(port, c.path, c.method == "HEAD", dir / "out.bin");
    EXPECT_EQ(got.exit, c.curl_exit) << got.printed;
    EXPECT_EQ(got.printed, "200 " + std::to_string(c.length));
    if (c.curl_exit != 0) continue;
    if (c.method == "HEAD") {
      EXPECT_EQ(got.body.find("\r\n\r\n") + 4, got.body.size()) << "a head and no body";
    } else {
      EXPECT_TRUE(got.body == bytes.substr(c.offset, c.length)) << got.body.size();
    }
  }
  EXPECT_GE(::fcntl(held->get(), F_GETFD), 0) << "the answers left the shared descriptor open";
  server.stop();
  for (auto& t : threads) t.join();
  std::filesystem::remove_all(dir);
}

// A body from a producer: with a declared length it goes out as it comes,
// and a producer that ends short of the length ends the connection rather
// than leave the client waiting; without a length it goes out chunked.
TEST(ServerStreamedBody, SendsWhatTheProducerMakes) {
  std::string bytes(3 * 1048576 + 7, '\0');
  std::uint32_t x = 777;
  for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  struct Case {
    std::string path;
    std::size_t produced;  // what the producer gives before it ends
    bool declared;         // a content-length field
    std::string method;
    int curl_exit;
  } cases[] = {
      {"/whole", bytes.size(), true, "GET", 0},
      {"/chunked", bytes.size(), false, "GET", 0},
      {"/head", bytes.size(), true, "HEAD", 0},
      {"/short", bytes.size() / 2, true, "GET", 18},
      {"/empty", 0, true, "GET", 0},
  };
  asio::io_context io;
  Server server(io.get_executor(), [&](Request& req) -> asio::awaitable<Response> {
    Response r;
    for (const auto& c : cases) {
      if (req.path() != c.path) continue;
      if (c.declared) r.headers.set("content-length", std::to_string(c.path == "/empty" ? 0 : bytes.size()));
      auto at = std::make_shared<std::size_t>(0);
      std::size_t end = c.produced;
      // Pieces of odd sizes, as a stream from another device gives them.
      r.body_stream = [&bytes, at, end](std::span<char> into) -> asio::awaitable<std::size_t> {
        std::size_t n = std::min({into.size(), end - *at, std::size_t(70001)});
        std::copy_n(bytes.data() + *at, n, into.data());
        *at += n;
        co_return n;
      };
    }
    co_return r;
  });
  std::uint16_t port = server.listen("127.0.0.1", 0);
  asio::co_spawn(io, server.run(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  const auto out = std::filesystem::temp_directory_path() / ("j8-streamed-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = curl_get(port, c.path, c.method == "HEAD", out);
    EXPECT_EQ(got.exit, c.curl_exit) << got.printed;
    std::string length = !c.declared ? "" : c.path == "/empty" ? "0" : std::to_string(bytes.size());
    EXPECT_EQ(got.printed, "200 " + length);
    if (c.curl_exit != 0) continue;
    if (c.method == "HEAD") {
      EXPECT_EQ(got.body.find("\r\n\r\n") + 4, got.body.size()) << "a head and no body";
    } else {
      EXPECT_TRUE(got.body == bytes.substr(0, c.path == "/empty" ? 0 : bytes.size())) << got.body.size();
    }
  }
  server.stop();
  for (auto& t : threads) t.join();
  std::filesystem::remove(out);
}

TEST(RequestTarget, SplitsAbsoluteForm) {
  struct Case {
    const char* target;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7313/v1/info", std::pair<std::string, std::string>{"127.0.0.1:7313", "/v1/info"}},
      {"HTTPS://host/v1/a?b=c#frag", std::pair<std::string, std::string>{"host", "/v1/a?b=c"}},
      {"http://host", std::pair<std::string, std::string>{"host", "/"}},
      {"http://host?x=1", std::pair<std::string, std::string>{"host", "/?x=1"}},
      {"/v1/info", std::nullopt},
      {"ftp://host/v1/info", std::nullopt},
      {"*", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = split_absolute_target(c.target);
    ASSERT_EQ(t.has_value(), c.parts.has_value());
    if (t) {
      EXPECT_EQ(t->authority, c.parts->first);
      EXPECT_EQ(t->origin_form, c.parts->second);
    }
  }
}

template <RouteId id, class A>
concept Bindable = requires(Router& r, A a) { r.bind<id>(std::move(a)); };

// A handler wired with other inputs than its row's, or one that does not
// read the file path its row checks, does not compile.
TEST(RouterBind, RefusesAnAdapterWithOtherInputs) {
  static_assert(!Bindable<RouteId::agents_start, TypedAdapter<State, OptExt<TestCaller>, Json<StartBody>>>);
  static_assert(!Bindable<RouteId::agents_start, TypedAdapter<State, Json<StartBody>, Ext<TestCaller>>>);
  static_assert(!Bindable<RouteId::agents_start, Adapter>);
  static_assert(Bindable<RouteId::agents_start, TypedAdapter<State, Ext<TestCaller>, Json<StartBody>>>);
  static_assert(!Bindable<RouteId::files_put, TypedAdapter<State, Ext<TestCaller>, Query<ShellQuery>, HeadersIn, BodyStream>>);
  static_assert(Bindable<RouteId::files_put, TypedAdapter<State, Ext<TestCaller>, Query<TerminalQuery>, HeadersIn, BodyStream>>);
  Router r;
  EXPECT_FALSE(r.bound(RouteId::agents_start));
  EXPECT_NO_THROW(r.bind<RouteId::agents_start>(adapt<State, Ext<TestCaller>, Json<StartBody>>(
                                             [](StatePtr, TestCaller, StartBody) -> asio::awaitable<Response> {
                                               co_return Response{};
                                             })));
  EXPECT_TRUE(r.bound(RouteId::agents_start));
}

}  // namespace
}  // namespace j8::daemon::http
