// The yamux frame reader: the input is the peer's side of a session pipe,
// read by a machine-side multiplexer until it ends.
#include <cstddef>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "remote/shared/j8-connect/constants.hpp"
#include "remote/shared/j8-connect/mux.hpp"
#include "remote/shared/j8-connect/mux_frames.hpp"

using namespace j8::connect;
namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= kMuxHeaderLen) decode_mux_header(data);
  asio::io_context ctx;
  auto in = std::make_shared<j8::async::Channel<MuxStream>>(4);
  auto [ours, theirs] = duplex_pipe(kSessionPipeBuffer);
  auto peer = std::make_shared<PipeEnd>(std::move(theirs));
  auto h = spawn_mux(ctx.get_executor(), std::move(ours), true, in);
  Bytes input(data, data + size);
  asio::co_spawn(ctx, [](std::shared_ptr<PipeEnd> peer, Bytes input) -> asio::awaitable<void> {
    try {
      co_await peer->writer.write_all(input);
    } catch (...) {
    }
    peer->writer.shutdown();
    // Drain what the multiplexer answers until it ends.
    std::array<std::uint8_t, 4096> buf;
    try {
      while (co_await peer->reader.read_some(buf) > 0) {
      }
    } catch (...) {
    }
  }(peer, std::move(input)), asio::detached);
  ctx.run_for(std::chrono::seconds(2));
  return 0;
}
