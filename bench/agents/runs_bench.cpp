// The client side of the agent run benchmarks (bench/agents/runs.sh starts
// the daemon, the fake agent and socat):
//
//   j8_bench_agent_runs start <port> <cwd> <fake-agent> <rounds>
//     POST /v1/agents to the agent's first line on the run's log WebSocket,
//     against a shell starting the same fake agent and reading its first
//     line; rounds alternate the two.
//   j8_bench_agent_runs follow <port> <cwd> <fifo> <socat-port> <last-line> <rounds>
//     A follower on the WebSocket while the fake agent prints its lines,
//     against socat carrying the same lines over loopback: from the moment
//     the agent is told to go (a line into <fifo>) to the last line at the
//     follower.
//
// Prints one summary line per benchmark: the medians and their ratio.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// POST /v1/agents; the run's id.
std::string start_run(asio::io_context& io, unsigned short port, const std::string& cwd, const std::string& prompt) {
  tcp::socket s(io);
  s.connect(loopback(port));
  s.set_option(tcp::no_delay(true));
  http::request<http::string_body> req{http::verb::post, "/v1/agents", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  boost::json::object b{{"tool", "claude"}, {"prompt", prompt}, {"cwd", cwd}};
  req.body() = boost::json::serialize(b);
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  if (res.result_int() != 200) throw std::runtime_error("POST /v1/agents: " + res.body());
  return std::string(boost::json::parse(res.body()).at("id").as_string());
}

// A follower of a run's log: the opening handshake, then the daemon's
// frames read straight from the socket, so that the benchmark's own reading
// costs little beside the daemon's sending.
struct Follower {
  explicit Follower(asio::io_context& io) : s(io) {}
  tcp::socket s;
  std::string in;  // bytes read and not yet taken
  std::size_t at = 0;

  void open(unsigned short port, const std::string& id) {
    s.connect(loopback(port));
    s.set_option(tcp::no_delay(true));
    std::string head = "GET /v1/agents/" + id +
                       "/log HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    asio::write(s, asio::buffer(head));
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) fill();
    if (!in.starts_with("HTTP/1.1 101")) throw std::runtime_error("no upgrade: " + in.substr(0, in.find('\r')));
    at = end + 4;
  }
  void fill() {
    if (at > 0 && at == in.size()) {
      in.clear();
      at = 0;
    }
    char buf[1 << 16];
    std::size_t n = s.read_some(asio::buffer(buf));
    in.append(buf, n);
  }
  // At least n bytes past `at`.
  void need(std::size_t n) {
    while (in.size() - at < n) fill();
  }
  // The next message; false once the daemon closed the stream.
  bool next(std::string& out) {
    out.clear();
    for (;;) {
      need(2);
      const auto b0 = static_cast<unsigned char>(in[at]), b1 = static_cast<unsigned char>(in[at + 1]);
      std::size_t len = b1 & 0x7f, hdr = 2;
      if (len == 126) {
        need(4);
        len = (static_cast<unsigned char>(in[at + 2]) << 8) | static_cast<unsigned char>(in[at + 3]);
        hdr = 4;
      } else if (len == 127) {
        need(10);
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in[at + 2 + i]);
        hdr = 10;
      }
      need(hdr + len);
      const unsigned opcode = b0 & 0x0f;
      if (opcode == 8) return false;
      if (opcode <= 2) out.append(in, at + hdr, len);
      at += hdr + len;
      if (opcode <= 2 && (b0 & 0x80)) return true;
    }
  }
  void drain() {
    std::string m;
    while (next(m)) {
    }
  }
};

struct StartRound {
  double answered = 0;  // POST answered
  double opened = 0;    // the log's WebSocket open
  double line = 0;      // the agent's first line there
};

// The run's log up to the agent's first line (past "[start] ...").
StartRound one_run_start(asio::io_context& io, unsigned short port, const std::string& cwd) {
  StartRound r;
  auto t0 = Clock::now();
  std::string id = start_run(io, port, cwd, "first");
  r.answered = seconds(Clock::now() - t0);
  Follower f(io);
  f.open(port, id);
  r.opened = seconds(Clock::now() - t0);
  std::string m;
  while (f.next(m)) {
    if (!m.starts_with("[start] ")) break;
  }
  r.line = seconds(Clock::now() - t0);
  f.drain();  // the run has ended before the next one starts
  return r;
}

// `sh -c 'echo first | "$0" | head -n 1' <fake>` up to its line.
double one_shell_start(const std::string& fake) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::string script = "echo first | \"$0\" | head -n 1";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), fake.c_str(), nullptr};
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    throw std::runtime_error("spawn /bin/sh");
  }
  ::close(p[1]);
  char c = 0;
  std::string line;
  while (::read(p[0], &c, 1) == 1 && c != '\n') line += c;
  auto t1 = Clock::now();
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  posix_spawn_file_actions_destroy(&fa);
  if (line.empty()) throw std::runtime_error("the shell printed no line");
  return seconds(t1 - t0);
}

int bench_start(unsigned short port, const std::string& cwd, const std::string& fake, int rounds) {
  asio::io_context io;
  std::vector<double> daemon, shell, answered, opened;
  one_run_start(io, port, cwd);  // warm: the first run creates the agents folder
  one_shell_start(fake);
  for (int i = 0; i < rounds; ++i) {
    StartRound r = one_run_start(io, port, cwd);
    daemon.push_back(r.line);
    answered.push_back(r.answered);
    opened.push_back(r.opened);
    shell.push_back(one_shell_start(fake));
  }
  double d = median(daemon), s = median(shell);
  std::printf(
      "run start (POST /v1/agents to the agent's first line on the log WebSocket), median of %d: daemon %.2f ms "
      "(POST answered at %.2f, log open at %.2f), shell starting the fake agent %.2f ms; ratio %.2f (target at most "
      "2)\n",
      rounds, d * 1e3, median(answered) * 1e3, median(opened) * 1e3, s * 1e3, d / s);
  return 0;
}

// Tells the fake agent, waiting on the fifo, to print its lines.
Clock::time_point go(const std::string& fifo) {
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the agent to open it
  if (fd < 0) throw std::runtime_error("open " + fifo);
  auto t0 = Clock::now();
  if (::write(fd, "\n", 1) != 1) throw std::runtime_error("write " + fifo);
  ::close(fd);
  return t0;
}

struct FollowRound {
  double seconds = 0;
  std::size_t lines = 0;    // lines of the agent received
  std::size_t skipped = 0;  // lines the daemon said it skipped
};

FollowRound one_daemon_follow(asio::io_context& io, unsigned short port, const std::string& cwd,
                              const std::string& fifo, const std::string& last) {
  std::string id = start_run(io, port, cwd, "follow");
  Follower f(io);
  f.open(port, id);
  std::string m;
  // Subscribed once the backlog's first line is here.
  if (!f.next(m)) throw std::runtime_error("the log closed at once");
  FollowRound r;
  auto t0 = go(fifo);
  const std::string want = "[output] " + last;
  while (f.next(m)) {
    if (m.starts_with("[output] ")) ++r.lines;
    if (m.starts_with("[log] skipped ")) r.skipped += std::stoul(m.substr(14));
    if (m == want) break;
  }
  r.seconds = seconds(Clock::now() - t0);
  f.drain();
  return r;
}

FollowRound one_socat_follow(asio::io_context& io, unsigned short socat_port, const std::string& fifo,
                             const std::string& last) {
  tcp::socket s(io);
  s.connect(loopback(socat_port));
  FollowRound r;
  auto t0 = go(fifo);
  // Lines as they come, a cut one kept for the next read.
  std::vector<char> buf(1 << 16);
  std::string pending;
  for (;;) {
    ssize_t n = ::read(s.native_handle(), buf.data(), buf.size());
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      pending.append(chunk.substr(0, nl));
      ++r.lines;
      if (pending == last) {
        r.seconds = seconds(Clock::now() - t0);
        return r;
      }
      pending.clear();
    }
    pending.append(chunk);
  }
  throw std::runtime_error("socat ended before the last line");
}

// Every round must deliver every line to the follower (the daemon's
// reader waits for a follower that keeps reading), so that both sides carry
// the same work; a round that skipped lines fails the benchmark.
int bench_follow(unsigned short port, const std::string& cwd, const std::string& fifo, unsigned short socat_port,
                 const std::string& last, int rounds) {
  asio::io_context io;
  std::vector<double> daemon, socat;
  std::size_t lines = 0, short_rounds = 0;
  for (int i = 0; i < rounds; ++i) {
    FollowRound d = one_daemon_follow(io, port, cwd, fifo, last);
    FollowRound s = one_socat_follow(io, socat_port, fifo, last);
    daemon.push_back(d.seconds);
    socat.push_back(s.seconds);
    lines = s.lines;
    if (d.skipped > 0 || d.lines != s.lines) ++short_rounds;
    std::fprintf(stderr, "round %d: daemon %.1f ms (%zu lines, %zu skipped), socat %.1f ms (%zu lines)\n", i + 1,
                 d.seconds * 1e3, d.lines, d.skipped, s.seconds * 1e3, s.lines);
  }
  double d = median(daemon), s = median(socat);
  if (short_rounds > 0) {
    std::printf("log follow: in %zu of %d rounds the follower did not get all %zu lines; no ratio of unequal work\n",
                short_rounds, rounds, lines);
    return 1;
  }
  std::printf(
      "log follow (all %zu lines to the follower in every round), median of %d: daemon WebSocket %.1f ms, socat over "
      "loopback %.1f ms; ratio %.2f (socat / daemon, target at least 0.5)\n",
      lines, rounds, d * 1e3, s * 1e3, s / d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 5 && a[0] == "start") {
      return bench_start(static_cast<unsigned short>(std::stoi(a[1])), a[2], a[3], std::stoi(a[4]));
    }
    if (a.size() == 7 && a[0] == "follow") {
      return bench_follow(static_cast<unsigned short>(std::stoi(a[1])), a[2], a[3],
                          static_cast<unsigned short>(std::stoi(a[4])), a[5], std::stoi(a[6]));
    }
    std::cerr << "usage: j8_bench_agent_runs start <port> <cwd> <fake-agent> <rounds>\n"
                 "       j8_bench_agent_runs follow <port> <cwd> <fifo> <socat-port> <last-line> <rounds>\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "j8_bench_agent_runs: " << e.what() << "\n";
    return 1;
  }
}
