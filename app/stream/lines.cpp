/*
 * Splits a descriptor's byte stream into lines for coroutines. next() hands out lines from the
 * pending text and reads more only when that holds no full line. Once the stream has ended, it
 * gives out what is left and then nothing.
 */
#include "app/stream/lines.hpp"

#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text/utf8.hpp"

namespace j8::app::stream {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kBuffer = 8192;
}

struct LineReader::Impl {
  int fd = -1;
  std::optional<asio::posix::stream_descriptor> sd;
  std::string pending;
  bool ended = false;
  ~Impl() {
    // Until the first next() the raw descriptor belongs to Impl; from then on sd owns and closes
    // it, so closing here too would close it twice.
    if (!sd && fd >= 0) ::close(fd);
  }
};

LineReader::LineReader(int fd) : impl_(std::make_unique<Impl>()) { impl_->fd = fd; }
LineReader::~LineReader() = default;
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;

asio::awaitable<std::optional<std::string>> LineReader::next() {
  Impl& d = *impl_;
  if (!d.sd && d.fd >= 0) d.sd.emplace(co_await asio::this_coro::executor, d.fd);
  for (;;) {
    std::size_t nl = d.pending.find('\n');
    // With "a\r\nb" pending at the end of the stream, the calls give "a", then "b", then nothing.
    if (nl != std::string::npos || (d.ended && !d.pending.empty())) {
      std::string line = d.pending.substr(0, nl == std::string::npos ? d.pending.size() : nl);
      d.pending.erase(0, nl == std::string::npos ? d.pending.size() : nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!text::is_valid_utf8(line)) {
        d.ended = true;
        d.pending.clear();
        co_return std::nullopt;
      }
      co_return line;
    }
    if (d.ended || !d.sd) co_return std::nullopt;
    char buf[kBuffer];
    boost::system::error_code ec;
    std::size_t n = co_await d.sd->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation is thrown, so that it does not look like the end of the stream.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec || n == 0) {
      d.ended = true;
      // Goes round again instead of returning, so that a last line without "\n" is still handed
      // out.
      continue;
    }
    d.pending.append(buf, n);
  }
}

}  // namespace j8::app::stream
