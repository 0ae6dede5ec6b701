// Kept connections against Python's HTTP/1.1 server: requests share one
// connection, and a connection the server closed is replaced without a
// failure.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "j8/client/http.hpp"
#include "j8/client/tests/standin.hpp"

namespace j8::client {
namespace {

using testing::run;
using testing::slurp;

// Answers every GET with {"n": <requests so far>, "port": <client port>};
// after answering "/drop" it closes the connection without saying so.
constexpr const char* kServer = R"(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    n = 0
    def do_GET(self):
        H.n += 1
        body = json.dumps({"n": H.n, "port": self.client_address[1]}).encode()
        self.send_response(200)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if self.path == "/drop":
            self.close_connection = True
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(sys.argv[1] + ".tmp", "w").write(str(s.server_address[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
s.serve_forever()
)";

class KeptConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    process::SpawnOptions o;
    o.argv = {"/usr/bin/python3", "-c", kServer, (dir_ / "port").string()};
    server_ = process::spawn(o);
    for (int i = 0; i < 400 && !std::filesystem::exists(dir_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    port_ = static_cast<std::uint16_t>(std::stoi(slurp(dir_ / "port")));
  }
  void TearDown() override {
    server_.kill_group(SIGKILL);
    server_.wait();
  }
  j8::fs::test::TempDir temp_;
  const std::filesystem::path dir_ = temp_.path();
  process::Child server_;
  std::uint16_t port_ = 0;
};

// The client port of each request of `paths`, sent in order on one
// HttpConnection.
boost::asio::awaitable<std::vector<std::int64_t>> ports_of(std::uint16_t port, std::vector<std::string> paths) {
  HttpConnection c;
  std::vector<std::int64_t> out;
  for (const auto& p : paths) {
    RawRequest r;
    r.method = "GET";
    r.ip = "127.0.0.1";
    r.port = port;
    r.target = p;
    r.limit = std::chrono::seconds(60);
    RawAnswer a = co_await c.exchange(std::move(r));
    EXPECT_EQ(a.status, 200u) << p;
    out.push_back(boost::json::parse(a.text()).at("port").as_int64());
  }
  co_return out;
}

TEST_F(KeptConnection, RequestsShareOneConnectionUntilTheServerEndsIt) {
  struct Case {
    std::vector<std::string> paths;
    // Whether request i went out on the connection of request i - 1.
    std::vector<bool> same_as_before;
  } cases[] = {
      {{"/a", "/b", "/c"}, {true, true}},
      // The server closed the connection after /drop: the next request
      // finds it dead and goes out on a new one.
      {{"/a", "/drop", "/b", "/c"}, {true, false, true}},
  };
  for (const auto& c : cases) {
    auto ports = run(ports_of(port_, c.paths));
    ASSERT_EQ(ports.size(), c.paths.size());
    for (std::size_t i = 1; i < ports.size(); ++i)
      EXPECT_EQ(ports[i] == ports[i - 1], c.same_as_before[i - 1]) << c.paths[i];
  }
}

}  // namespace
}  // namespace j8::client
