// The code proxy through the real daemon: a stand-in Z8 Ozez (Python's
// http.server, with a WebSocket echo of its own) behind /v1/code/, the five
// methods, the headers each way, a WebSocket client (python3-websockets)
// across the relay, and a listener of another account that never sees the
// token.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/support/test_files.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using j8::test_files::slurp;

// argv: port, token, record file. Each request is one JSON line in the
// record: method, path, headers.
constexpr std::string_view kStandIn = R"PY(
import base64, hashlib, http.server, json, socketserver, struct, sys
port, token, record = int(sys.argv[1]), sys.argv[2], sys.argv[3]

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def note(self):
        with open(record, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": [[k.lower(), v] for k, v in self.headers.items()]}) + "\n")
    def body(self):
        n = int(self.headers.get("content-length") or 0)
        return self.rfile.read(n)
    def answer(self, status, body=b"", extra=()):
        self.send_response(status)
        for k, v in extra: self.send_header(k, v)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def handle_any(self):
        self.note()
        data = self.body()
        if self.headers.get("authorization") != "Bearer " + token:
            return self.answer(401, b"no")
        if self.path.startswith("/ws"):
            return self.websocket()
        if self.path.startswith("/moved"):
            return self.answer(302, b"", [("location", "http://127.0.0.1:%d/login" % port), ("set-cookie", "s=1")])
        if self.path.startswith("/file"):
            # The head and the first bytes of the body in one write.
            body = open(self.path.split("=")[1], "rb").read()
            self.wfile.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(body) + body[:1000])
            self.wfile.write(body[1000:])
            return
        if self.path.startswith("/short"):
            # Half of what the head announces, then the connection ends.
            n = int(self.path.split("=")[1])
            self.send_response(200)
            self.send_header("content-length", str(n))
            self.end_headers()
            self.wfile.write(b"s" * (n // 2))
            self.close_connection = True
            return
        if self.path.startswith("/big"):
            n = int(self.path.split("=")[1])
            self.send_response(200)
            self.send_header("content-length", str(n))
            self.end_headers()
            chunk = b"z" * 65536
            while n > 0:
                self.wfile.write(chunk[:min(n, len(chunk))]); n -= len(chunk)
            return
        self.answer(200, self.command.encode() + b" " + data, [("content-type", "text/plain"), ("x-app", "yes")])
    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any

    def websocket(self):
        key = self.headers["sec-websocket-key"]
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        self.send_response(101)
        self.send_header("upgrade", "websocket")
        self.send_header("connection", "Upgrade")
        self.send_header("sec-websocket-accept", accept.decode())
        self.end_headers()
        self.wfile.flush()
        while True:
            head = self.rfile.read(2)
            if len(head) < 2: return
            op, n = head[0] & 0x0F, head[1] & 0x7F
            if n == 126: n = struct.unpack(">H", self.rfile.read(2))[0]
            elif n == 127: n = struct.unpack(">Q", self.rfile.read(8))[0]
            mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(n)))
            if op == 8:
                self.close_connection = True
                self.wfile.write(bytes([0x88, len(data)]) + data); self.wfile.flush(); return
            out = data[::-1] if op == 1 else data
            self.wfile.write(bytes([0x80 | op, len(out)]) + out); self.wfile.flush()

class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
S(("127.0.0.1", port), H).serve_forever()
)PY";

constexpr std::string_view kWsClient = R"PY(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        await ws.send("hello")
        print(await ws.recv(), flush=True)
asyncio.run(main())
)PY";

struct StandIn {
  j8::process::Child child;
  std::uint16_t port = j8::e2e::free_port();
  stdfs::path record;
  // The words in as_user go in front of the python3 command line, so a wrapper such as setpriv can
  // start the server under another account. Left empty, the server runs as the test's own user.
  StandIn(const stdfs::path& dir, std::vector<std::string> as_user = {}) : record(dir / ("record-" + std::to_string(port))) {
    // The record has to exist before the server starts, so that requests() can read it even when
    // nothing was noted. The mode is then set by chmod, which the umask does not narrow, so a
    // server running under another uid can append to it.
    std::ofstream(record).close();
    ::chmod(record.c_str(), 0666);
    j8::process::SpawnOptions o;
    // The wrapper comes first, then python3 with its -c script. With -c, sys.argv[1] is the first
    // word after the script text, which makes the port, "tok" and the record path arguments 1 to
    // 3.
    o.argv = as_user;
    for (std::string a : std::vector<std::string>{"/usr/bin/python3", "-c", std::string(kStandIn), std::to_string(port), "tok", record.string()})
      o.argv.push_back(a);
    child = j8::process::spawn(o);
    // Up to 100 probes with 100 ms between them, so roughly ten seconds at most when connections
    // are refused at once. The probe carries no token and gets a 401, but curl without -f exits 0
    // on any HTTP answer, which is enough to know that the port is served. Each answered probe
    // leaves a "/" line in the record.
    for (int i = 0; i < 100; ++i) {
      if (j8::e2e::run({"curl", "-s", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(port) + "/"}).status.code == 0)
        return;
      std::this_thread::sleep_for(100ms);
    }
    // A constructor cannot use the ASSERT_ macros, since they return from the function, so this
    // marks the test as failed and lets it run on.
    ADD_FAILURE() << "the stand-in did not start";
  }
  ~StandIn() {
    // The server loops for good, so the kill has to come before the wait, or the wait would not
    // return. Waiting afterwards reaps the process.
    child.kill_group(SIGKILL);
    child.wait();
  }
  std::vector<bj::value> requests() const {
    std::vector<bj::value> out;
    std::istringstream in(slurp(record));
    for (std::string line; std::getline(in, line);) {
      auto v = bj::parse(line);
      // A test that sent "/" through the proxy would not find it here, so the tests use other
      // paths.
      if (v.at("path") != "/") out.push_back(v);  // the start-up probe
    }
    return out;
  }
};

std::optional<std::string> header(const bj::value& req, std::string_view name) {
  for (const auto& h : req.at("headers").as_array()) {
    if (h.as_array()[0].as_string() == name) return std::string(h.as_array()[1].as_string());
  }
  return std::nullopt;
}

// One real daemon per test, with its configuration in a temporary folder and a free port of its
// own. A test then starts a StandIn and points the daemon at it with write_code_json().
class CodeProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These scripts shadow the system's programs of the same name. The pkcheck one exits 0, which
    // is polkit's "authorized", so no password dialog can hold up the test; the systemd-inhibit
    // one fails, so no real sleep lock is taken on the host.
    j8::e2e::write_script(temp_.path() / "bin", "pkcheck", "exit 0");
    j8::e2e::write_script(temp_.path() / "bin", "systemd-inhibit", "exit 1");
    daemon_ = std::make_unique<j8::e2e::Daemon>(temp_.path(), std::to_string(port_));
    // Must be set before start(), as a running process keeps the environment it was given. The
    // scripts' folder comes first so that they win over /usr/bin.
    daemon_->env["PATH"] = (temp_.path() / "bin").string() + ":/usr/bin:/bin";
    daemon_->start();
    // This log line marks the daemon as up, so no request is made before it appears. A fatal
    // failure in SetUp makes gtest skip the test body.
    ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
    // Opens the scopes before the body runs. The proxy's requests count under "run", as the audit
    // line checked in the WebSocket test shows.
    ASSERT_EQ(curl({"-X", "PUT", "-H", "content-type: application/json", "-d", R"({"default":{"run":"allow","files":"allow","files_write":"allow","agents":"allow"}})"},
                   "/v1/policy").status,
              200);
  }
  void write_code_json(std::uint16_t port, std::string token = "  tok  ") {
    std::ofstream(temp_.path() / "J8" / "code.json")
        << R"({"enabled":true,"port":)" << port << R"(,"token":")" << token << "\"}";
  }
  // The -w format puts the status code on a last line of its own after the body, which is what
  // curl_answer() takes apart. The extra options go before the URL, and -m 30 ends a request that
  // hangs.
  j8::e2e::CurlAnswer curl(std::vector<std::string> extra, const std::string& path) {
    std::vector<std::string> a = {"curl", "-s", "-m", "30", "-w", "\n%{http_code}"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    return j8::e2e::curl_answer(j8::e2e::run(a).out);
  }

  // Members are destroyed in reverse order, so the daemon goes before the folder it keeps its
  // files in.
  j8::fs::test::TempDir temp_;
  std::uint16_t port_ = j8::e2e::free_port();
  std::unique_ptr<j8::e2e::Daemon> daemon_;
};

TEST_F(CodeProxyTest, FiveMethodsReachTheAppWithItsTokenAndWithoutTheCallersCredentials) {
  StandIn app(temp_.path());
  write_code_json(app.port);
  for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    // A caller's Authorization has to be replaced by the app's token, not passed on. "Connection:
    // x-gone" declares X-Gone a header for this hop alone, so a proxy has to drop it as well,
    // although nothing else marks it out.
    std::vector<std::string> extra = {"-X", method, "-H", "Cookie: c=1", "-H", "Authorization: Bearer caller",
                                      "-H", "X-Forwarded-For: 1.2.3.4",
                                      "-H", "X-J8-Device: d", "-H", "Connection: x-gone", "-H", "X-Gone: 1"};
    if (method != "GET") extra.insert(extra.end(), {"--data-binary", "body-" + method});
    auto a = curl(extra, "/v1/code/api/items?x=1&y=2");
    EXPECT_EQ(a.status, 200) << method << a.body;
    EXPECT_EQ(a.body, method + (method != "GET" ? " body-" + method : " ")) << method;
  }
  auto seen = app.requests();
  // One request per method: the start-up probe is filtered out, and a request sent twice by the
  // proxy would make this six.
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.at("path"), "/api/items?x=1&y=2");
    // The app sees its own address as the host, not the daemon's port that the caller connected
    // to.
    EXPECT_EQ(header(r, "host"), "127.0.0.1:" + std::to_string(app.port));
    EXPECT_EQ(header(r, "authorization"), "Bearer tok");
    for (auto gone : {"cookie", "x-forwarded-for", "sec-fetch-mode", "x-j8-device", "x-gone", "origin"})
      EXPECT_EQ(header(r, gone), std::nullopt) << gone;
  }
  // A question mark with nothing after it has to survive. A proxy that rebuilt the URL from parsed
  // parts could easily turn this into "/api/items".
  auto empty_query = curl({}, "/v1/code/api/items?");
  EXPECT_EQ(app.requests().back().at("path"), "/api/items?");

  auto moved = curl({"-D", "-"}, "/v1/code/moved");
  EXPECT_NE(moved.body.find("location: /v1/code/login"), std::string::npos) << moved.body;
  EXPECT_EQ(moved.body.find("set-cookie"), std::string::npos) << moved.body;

  auto big = j8::e2e::run({"curl", "-s", "-m", "30", "-o", "/dev/null", "-w", "%{size_download}",
                           "http://127.0.0.1:" + std::to_string(port_) + "/v1/code/big?n=3000000"});
  EXPECT_EQ(big.out, "3000000");

  // Without --path-as-is curl itself would shorten a/../b to b, and the daemon would be sent a
  // harmless path.
  auto refused = curl({"--path-as-is"}, "/v1/code/a/../b");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("that Z8 Ozez path is not allowed"), std::string::npos) << refused.body;

  write_code_json(app.port, "wrong");
  auto wrong = curl({}, "/v1/code/x");
  EXPECT_EQ(wrong.status, 503);
  EXPECT_NE(wrong.body.find("refused j8d's saved sign-in"), std::string::npos) << wrong.body;
}

// Answers of a declared length go from socket to socket: every byte in order,
// the connection usable for the next request, and an app that stops short
// of its length seen by the caller as a cut answer.
TEST_F(CodeProxyTest, AnswerBodiesArriveWholeOrVisiblyCut) {
  StandIn app(temp_.path());
  write_code_json(app.port);
  const stdfs::path source = temp_.path() / "source.bin";
  // Random bytes make a swapped, repeated or lost block show up in cmp, where a uniform filler
  // could hide it. At 25 MB the body is far larger than one read or one socket buffer.
  ASSERT_EQ(j8::e2e::run({"sh", "-c", "head -c 25000000 /dev/urandom > '" + source.string() + "'"}).status.code, 0);
  struct Case {
    std::string path;
    int curl_exit;  // 18: the answer ended before its length
    // The file both downloads must equal; empty skips the comparison, as for the answer that is
    // cut short.
    std::string same_as;
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/v1/code";
  // The /file answer carries its head and the first 1000 body bytes in one write, so a proxy that
  // reads the head may already hold body bytes, which it must forward first. The /short answer
  // announces 4000000 bytes and sends 2000000. The last case has a declared length of zero, where
  // there is no body to wait for.
  const Case cases[] = {
      {"/file?p=" + source.string(), 0, source.string()},
      {"/short?n=4000000", 18, ""},
      {"/big?n=0", 0, "/dev/null"},
  };
  for (const auto& c : cases) {
    const stdfs::path got = temp_.path() / "got.bin";
    // Twice on one connection: a whole answer leaves it ready for the next.
    auto r = j8::e2e::run({"curl", "-s", "-m", "60", "-o", got.string(), "-o", (temp_.path() / "again.bin").string(),
                           base + c.path, base + c.path});
    // With two URLs curl's exit code is that of the last transfer, so this judges the second
    // download. A damaged first one is caught by the cmp on got.bin.
    EXPECT_EQ(r.status.code, c.curl_exit) << c.path << "\n" << r.err;
    if (!c.same_as.empty()) {
      EXPECT_EQ(j8::e2e::run({"cmp", got.string(), c.same_as}).status.code, 0) << c.path;
      EXPECT_EQ(j8::e2e::run({"cmp", (temp_.path() / "again.bin").string(), c.same_as}).status.code, 0) << c.path;
    }
  }
}

// argv: daemon port. Opens 17 WebSockets through /v1/code/ and prints each
// status line; closes the first, then opens one more.
constexpr std::string_view kManyWs = R"PY(
import socket, sys, time
port = int(sys.argv[1])
def open_ws():
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(("GET /v1/code/ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % port).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        b = c.recv(4096)
        if not b: break
        head += b
    return c, head.split(b"\r\n")[0].decode().split(" ")[1]
held = [open_ws() for _ in range(17)]
print(" ".join(s for _, s in held), flush=True)
held[0][0].close()
for _ in range(100):
    time.sleep(0.1)
    c, s = open_ws()
    if s == "101": break
    c.close()
print(s, flush=True)
)PY";

// At most 16 WebSockets are carried at once; one that ends makes room.
TEST_F(CodeProxyTest, SixteenWebSocketsAtOnceAndOneEndingMakesRoom) {
  StandIn app(temp_.path());
  write_code_json(app.port);
  j8::process::CaptureOptions o;
  // Longer than the script's own patience: it retries up to 100 times with a 0.1 s pause, about
  // ten seconds and the time of the connections.
  o.timeout = 60s;
  auto r = j8::process::run_capture({"/usr/bin/python3", "-c", std::string(kManyWs), std::to_string(port_)}, o);
  ASSERT_EQ(r.status.code, 0) << r.err << daemon_->log();
  // The script joins 17 status codes with spaces on one line, which gives sixteen times "101 " and
  // then the refused "429". The second line is the last status of its retry loop, 101 once the
  // closed socket's place is free.
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "101 ";
  EXPECT_EQ(r.out, sixteen + "429\n101\n");
}

TEST_F(CodeProxyTest, AWebSocketIsRelayedAndRecordedWhenItEnds) {
  StandIn app(temp_.path());
  write_code_json(app.port);
  j8::process::CaptureOptions o;
  o.timeout = 30s;
  auto r = j8::process::run_capture({"/usr/bin/python3", "-c", std::string(kWsClient),
                                     "ws://127.0.0.1:" + std::to_string(port_) + "/v1/code/ws?a=1"},
                                    o);
  ASSERT_EQ(r.status.code, 0) << r.err << daemon_->log();
  EXPECT_EQ(r.out, "olleh\n");
  bool recorded = false;
  // The entry is written when the session ends, which may be after the client has exited, so the
  // log is polled for up to 50 times 100 ms, five seconds.
  for (int i = 0; i < 50 && !recorded; ++i) {
    recorded = slurp(temp_.path() / "J8" / "audit.log").find("\"decision\":\"session-end\"") != std::string::npos;
    if (!recorded) std::this_thread::sleep_for(100ms);
  }
  std::string audit = slurp(temp_.path() / "J8" / "audit.log");
  ASSERT_TRUE(recorded) << audit;
  // One search over adjoining fields ties them to the same entry. Separate searches could be
  // satisfied by different lines of the log.
  EXPECT_NE(audit.find(R"("method":"WS","endpoint":"/v1/code/ws","scope":"run","decision":"session-end")"),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find("bytes to Z8 Ozez"), std::string::npos) << audit;
}

TEST_F(CodeProxyTest, AListenerOfAnotherAccountNeverGetsTheToken) {
  // Where the other account can write its record (the temporary folder is ours alone).
  j8::fs::test::TempDir shared("/var/tmp");
  ::chmod(shared.path().c_str(), 0711);
  // Changing to uid 65534 needs root or the matching capability. Without it setpriv fails, no
  // server comes up and the constructor reports the failure. Clearing the supplementary groups
  // keeps the server from sharing a group with the test's account.
  StandIn other(shared.path(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  // The token is the one this listener would accept, so the refusal can come only from whose
  // process it is.
  write_code_json(other.port);
  auto a = curl({}, "/v1/code/x");
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_NE(a.body.find("not this account's"), std::string::npos) << a.body;
  EXPECT_TRUE(other.requests().empty()) << "the other account's program saw a request";

  // A free port with no listener: the message must differ from the one for a listener of the wrong
  // account, since the user has to do something else about it.
  write_code_json(j8::e2e::free_port());
  auto none = curl({}, "/v1/code/x");
  EXPECT_EQ(none.status, 503);
  EXPECT_NE(none.body.find("Z8 Ozez is not running on this machine (nothing answers at its local address)"),
            std::string::npos)
      << none.body;
  // With the settings gone there is no port to try, and the daemon must notice that without a
  // restart.
  std::filesystem::remove(temp_.path() / "J8" / "code.json");
  auto unset = curl({}, "/v1/code/x");
  EXPECT_NE(unset.body.find("Z8 Ozez is not set up for remote use on this machine"), std::string::npos) << unset.body;
}

}  // namespace
