// Reads arbitrary bytes as another device's answer over a stream: the head
// within its limit, then the whole body through small reads. The exchange
// must end in an answer or one of its failures, never crash or hang.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "j8/daemon/http/stream_exchange.hpp"

namespace {

namespace asio = boost::asio;
using namespace j8::daemon::http;

// The device's side: hands out the input in pieces of up to 7 bytes, takes
// whatever is written.
class Canned final : public ByteStream {
 public:
  explicit Canned(std::string in) : in_(std::move(in)) {}
  asio::awaitable<std::size_t> read_some(std::span<char> into) override {
    std::size_t n = std::min({into.size(), in_.size() - at_, std::size_t(7)});
    std::memcpy(into.data(), in_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  asio::awaitable<std::size_t> write_some(std::span<const char> from) override { co_return from.size(); }
  void shutdown_send() override {}
  void close() override { at_ = in_.size(); }

 private:
  std::string in_;
  std::size_t at_ = 0;
};

asio::awaitable<void> exchange(std::shared_ptr<ByteStream> s, bool head) {
  OutgoingRequest out;
  out.method = head ? "HEAD" : "GET";
  out.target = "/v1/info";
  try {
    Response r = co_await exchange_over_stream(s, std::move(out), std::chrono::seconds(5));
    if (!r.body_stream) co_return;
    char buf[97];
    while (co_await r.body_stream(std::span<char>(buf, sizeof buf)) > 0) {
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool head = data[0] & 1;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  asio::io_context io;
  asio::co_spawn(io, exchange(std::make_shared<Canned>(std::move(in)), head), asio::detached);
  io.run();
  return 0;
}
