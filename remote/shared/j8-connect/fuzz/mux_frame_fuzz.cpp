// The yamux frame reader: the input is the peer's side of a session pipe,
// read by a machine-side multiplexer until it ends. Written into the pipe
// whole; or, after a first byte of 1, 2 or 3 (not a frame's version 0),
// fed to the waiting reader in pieces, or fed with the bodies made where
// the reader placed them, for a head that is the piece's own or (as a
// forged record's would be) not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  asio::co_spawn(
      ctx,
      [](std::shared_ptr<PipeEnd> peer, Bytes input) -> asio::awaitable<void> {
        const int way = input.empty() ? 0 : input[0] % 4;
        try {
          if (way == 0) {
            co_await peer->writer.write_all(input);
          } else {
            for (std::size_t at = 1, k = 0; at < input.size(); ++k) {
              const std::size_t n =
                  std::min<std::size_t>(input.size() - at, 1 + (input[(at + k) % input.size()] * 131u));
              const ByteView piece = ByteView(input).subspan(at, n);
              at += n;
              // The reader parks once it has taken what was written.
              for (int i = 0; i < 8 && !peer->writer.feedable(); ++i)
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
              bool fed = false;
              if (way == 1) {
                fed = peer->writer.try_feed(piece, k % 3 != 0);
              } else if (piece.size() >= kMuxHeaderLen) {
                std::array<std::uint8_t, kMuxHeaderLen> head;
                std::memcpy(head.data(), piece.data(), head.size());
                if (way == 3) head[11] ^= 1;  // a body length that is not the frame's
                fed = peer->writer.try_feed_made(
                    ByteView(head), piece.size() - kMuxHeaderLen,
                    [&](PipeRoom room) {
                      if (room.size() == 0 || piece.size() < kMuxHeaderLen + room.size())
                        return std::array<ByteView, 4>{piece};
                      ByteView body = piece.subspan(kMuxHeaderLen, room.size());
                      std::copy(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(room.first.size()),
                                room.first.begin());
                      std::copy(body.begin() + static_cast<std::ptrdiff_t>(room.first.size()), body.end(),
                                room.second.begin());
                      return std::array<ByteView, 4>{piece.first(kMuxHeaderLen), room.first, room.second,
                                                     piece.subspan(kMuxHeaderLen + room.size())};
                    },
                    true);
              }
              if (!fed) co_await peer->writer.write_all(piece);
            }
            peer->writer.try_feed({}, false);
          }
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
      }(peer, std::move(input)),
      asio::detached);
  ctx.run_for(std::chrono::seconds(2));
  return 0;
}
