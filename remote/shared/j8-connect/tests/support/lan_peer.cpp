// The machine end of a LAN link in its own process, for the end-to-end
// tests and the benchmark: listens on 127.0.0.1, prints "port N", serves
// every connection as a LAN byte-stream link (tag key from the names) and
// echoes (or counts, with "sink") every stream, until its input closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/async.hpp"
#include "base/crypto/sha256.hpp"
#include "remote/shared/j8-connect/stream_link.hpp"
#include "remote/shared/j8-connect/tests/support/owners.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace j8::connect;

int main(int argc, char** argv) {
  const bool sink = argc > 1 && std::strcmp(argv[1], "sink") == 0;
  j8::async::Runtime rt;
  auto ex = rt.executor();
  auto machine = std::make_shared<support::MachineEnd>(ex, support::Identity::from_name("machine"),
                                                       support::Identity::from_name("client"),
                                                       sink ? support::StreamMode::Sink : support::StreamMode::Echo);
  tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("port %u\n", static_cast<unsigned>(acc.local_endpoint().port()));
  std::fflush(stdout);
  const Key32 tag_key = j8::crypto::sha256(j8::crypto::as_bytes("lan tag key"));
  asio::co_spawn(ex, [](asio::any_io_executor ex, tcp::acceptor* acc, std::shared_ptr<support::MachineEnd> machine,
                        Key32 tag_key) -> asio::awaitable<void> {
    for (;;) {
      auto s = co_await acc->async_accept(asio::use_awaitable);
      s.set_option(tcp::no_delay(true));
      StreamLinkOptions o;
      auto link = spawn_stream_link(std::move(s), o);
      asio::co_spawn(ex, machine->serve(std::move(link), tag_key), asio::detached);
    }
  }(ex, &acc, machine, tag_key), asio::detached);
  // Runs until the parent closes our input.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
