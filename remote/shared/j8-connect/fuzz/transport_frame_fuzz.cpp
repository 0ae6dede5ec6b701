// The length-prefixed frame reader of LAN links, over an in-memory stream
// that hands out the input in pieces of varying size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "remote/shared/j8-connect/stream_link.hpp"

using namespace j8::connect;
namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context ctx;
  std::size_t pos = 0;
  // The input's length picks a reader of one buffer or a scattered one;
  // reads end at varying places either way.
  const bool scattered = size % 2 == 1;
  auto piece = [&](std::span<std::uint8_t> out) {
    std::size_t n = std::min({out.size(), size - pos, std::size_t{1} + (pos % 97) * (pos % 7 == 0 ? 700 : 1)});
    std::memcpy(out.data(), data + pos, n);
    pos += n;
    return n;
  };
  auto reader =
      scattered
          ? TransportFrameReader([&](std::span<const std::span<std::uint8_t>> into) -> asio::awaitable<std::size_t> {
              std::size_t got = 0;
              for (auto b : into) {
                const std::size_t n = piece(b);
                got += n;
                if (n < b.size()) break;
              }
              co_return got;
            })
          : TransportFrameReader(
                [&](std::span<std::uint8_t> out) -> asio::awaitable<std::size_t> { co_return piece(out); });
  const std::vector<std::uint32_t> allowed{184, 86};
  asio::co_spawn(ctx, [](TransportFrameReader* reader, const std::vector<std::uint32_t>* allowed) -> asio::awaitable<void> {
    try {
      for (int i = 0; i < 1000; ++i) co_await reader->next(i % 3 == 2 ? allowed : nullptr);
    } catch (const TransportFrameError&) {
    }
  }(&reader, &allowed), asio::detached);
  ctx.run();
  return 0;
}
