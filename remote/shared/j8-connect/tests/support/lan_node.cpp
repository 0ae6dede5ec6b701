// Both ends of the LAN direct road and of the direct join in a process of
// their own, for the end-to-end tests (run inside a network namespace):
//   machine IP PREFIX PORT FORWARD_PORT: the LAN direct server listening on
//     IP:PORT, its home socket attached through the direct relay, every
//     stream forwarded to 127.0.0.1:FORWARD_PORT; prints "listening ..." or
//     "cannot listen: ...", answers "stats" on its input with
//     "refused N connections M", ends when its input closes.
//   device IP PORT PATH: dials the machine with the LanDialer, sends
//     "GET PATH" on one stream and prints the answer.
//   get IP PORT PATH: the same, counting the answer's bytes; prints
//     "bytes N seconds S cpu C" (C: this process's CPU seconds).
//   owner SECRET_HEX: a join window and listener on 127.0.0.1; prints
//     "port N", answers "stats" with "failures N", ends when its input closes.
//   join PORT SECRET_HEX TYPE BODY: one join request; prints
//     "status N BODY" or "error: TEXT".
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/async.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "remote/shared/j8-connect/direct_join.hpp"
#include "remote/shared/j8-connect/lan_listener.hpp"
#include "remote/shared/j8-connect/tests/support/owners.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace j8::connect;

namespace {

constexpr std::string_view kToken = "j8i1.test-account.0123456789abcdef0123456789abcdef";

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::array<std::uint8_t, 16> secret_from_hex(const std::string& hex) {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

Key32 owner_ed() { return j8::crypto::sha256(j8::crypto::as_bytes("owner/ed25519")); }

// Lines on standard input until it closes.
template <class F>
void serve_input(F on_line) {
  std::string line;
  while (std::getline(std::cin, line)) on_line(line);
}

int machine(char** argv) {
  j8::async::Runtime rt;
  auto ex = rt.executor();
  auto self = support::Identity::from_name("machine");
  auto handle = DirectServerHandle::create(self.keys.public_key, DirectServerConfig{});
  LanCandidate c{"tn0", asio::ip::make_address_v4(argv[2]), static_cast<std::uint16_t>(std::stoi(argv[4])),
                 static_cast<std::uint8_t>(std::stoi(argv[3]))};
  // On the workers: the listeners and the relay pump live on after this call.
  auto results = asio::co_spawn(ex, handle->listen_on({c}), asio::use_future).get();
  if (auto* err = std::get_if<std::string>(&results.at(0).result)) {
    std::printf("cannot listen: %s\n", err->c_str());
    std::fflush(stdout);
    return 1;
  }
  auto home = std::make_shared<support::MachineEnd>(ex, self, support::Identity::from_name("client"));
  home->forward_to(static_cast<std::uint16_t>(std::stoi(argv[5])));
  auto relay = std::make_shared<DirectRelay>(handle->server());
  auto link = asio::co_spawn(ex, relay->connect(DialTarget{true, {}}), asio::use_future).get();
  asio::co_spawn(ex, home->serve(std::move(link), std::nullopt, true), asio::detached);
  auto at = std::get<tcp::endpoint>(results.at(0).result);
  std::printf("listening %s:%u\n", at.address().to_string().c_str(), static_cast<unsigned>(at.port()));
  std::fflush(stdout);
  serve_input([&](const std::string& line) {
    if (line != "stats") return;
    std::printf("refused %llu connections %zu cpu %.3f\n",
                static_cast<unsigned long long>(handle->server()->counters().refused.load()),
                handle->server()->connection_count(), cpu_seconds());
    std::fflush(stdout);
  });
  handle->stop();
  return 0;
}

int device(char** argv, bool count_only) {
  j8::async::Runtime rt;
  auto ex = rt.executor();
  auto machine_id = support::Identity::from_name("machine");
  LanDialer dialer;
  dialer.machine = machine_id.id;
  dialer.key_lookup = [machine_id](const std::string& id) -> std::optional<Key32> {
    if (id == machine_id.id) return machine_id.keys.public_key;
    return std::nullopt;
  };
  LanAddress to{asio::ip::make_address_v4(argv[2]), static_cast<std::uint16_t>(std::stoi(argv[3]))};
  dialer.addresses = [to] { return std::vector<LanAddress>{to}; };
  const std::string path = argv[4];
  const auto t0 = std::chrono::steady_clock::now();
  try {
    // On the workers, so that the link's socket and timers live on the
    // runtime's own context.
    std::string answer = asio::co_spawn(ex, [](asio::any_io_executor ex, LanDialer& dialer, support::Identity machine_id,
                                        std::string path, bool count_only) -> asio::awaitable<std::string> {
      DialTarget target;
      FrameLink link = co_await dialer.connect(target);
      auto client = std::make_shared<support::ClientEnd>(ex, support::Identity::from_name("client"), machine_id);
      co_await client->start(std::move(link));
      auto stream = co_await client->mux().open();
      const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
      co_await stream.write_all(j8::crypto::as_bytes(request));
      std::string answer;
      std::uint64_t total = 0;
      std::vector<std::uint8_t> buf(262'144);
      for (;;) {
        std::size_t n = co_await stream.read_some(buf);
        if (n == 0) break;
        total += n;
        if (!count_only) answer.append(reinterpret_cast<const char*>(buf.data()), n);
      }
      if (count_only) answer = std::to_string(total);
      co_return answer;
    }(ex, dialer, machine_id, path, count_only), asio::use_future).get();
    if (count_only) {
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("bytes %s seconds %.3f cpu %.3f\n", answer.c_str(), secs, cpu_seconds());
    } else {
      std::fwrite(answer.data(), 1, answer.size(), stdout);
    }
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 1;
  }
}

int owner(char** argv) {
  j8::async::Runtime rt;
  auto ex = rt.executor();
  auto keys = support::Identity::from_name("owner").keys;
  auto window = JoinWindow::open(keys.secret_key, owner_ed(), std::string(kToken), secret_from_hex(argv[2]),
                                 std::chrono::seconds(600));
  auto failures = std::make_shared<JoinFailures>();
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  JoinHandler handler = [](JoinRequest r) -> asio::awaitable<JoinReply> {
    if (r.type == JoinRequestType::Redeem) co_return JoinReply{200, R"({"device":"joined"})"};
    co_return JoinReply{200, R"({"status":"pending"})"};
  };
  asio::co_spawn(ex, run_join_listener(acceptor, window, failures, handler, std::nullopt), asio::detached);
  serve_input([&](const std::string& line) {
    if (line != "stats") return;
    std::printf("failures %zu\n", failures->size());
    std::fflush(stdout);
  });
  window->stop();
  return 0;
}

int join(char** argv) {
  j8::async::Runtime rt;
  JoinTarget t;
  t.token = std::string(kToken);
  t.secret = secret_from_hex(argv[3]);
  t.owner_ed = owner_ed();
  t.owner_x = support::Identity::from_name("owner").keys.public_key;
  t.addresses = {tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(argv[2])))};
  JoinRequest req{std::string(argv[4]) == "status" ? JoinRequestType::Status : JoinRequestType::Redeem, argv[5]};
  try {
    auto reply = rt.block_on(send_join_request(t, req));
    std::printf("status %u %s\n", static_cast<unsigned>(reply.status), reply.body.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "machine" && argc == 6) return machine(argv);
  if (mode == "device" && argc == 5) return device(argv, false);
  if (mode == "get" && argc == 5) return device(argv, true);
  if (mode == "owner" && argc == 3) return owner(argv);
  if (mode == "join" && argc == 6) return join(argv);
  std::fprintf(stderr, "usage: see the head of lan_node.cpp\n");
  return 2;
}
