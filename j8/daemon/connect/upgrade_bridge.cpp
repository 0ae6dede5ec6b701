/*
 * Sends one dialled request over a mux stream and turns the device's answer into a response.
 * exchange_dial picks between the plain exchange and exchange_upgrade, which writes the request
 * head and then reads the answer head under a time limit. The stream's reading half sits in
 * AnswerHalf for that; on a 101 it moves on, with the writing half, into an UpgradedStream that
 * the response carries in a RawUpgrade callback. Running that callback starts two copy_one_way
 * loops, one for each direction.
 */
#include "j8/daemon/connect/upgrade_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/own_strand.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/http/content_length.hpp"
#include "base/http/head.hpp"
#include "base/http/raw_upgrade.hpp"
#include "base/http/websocket_upgrade.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/connect/dial_forward.hpp"
#include "j8/daemon/connect/dial_lan.hpp"
#include "j8/daemon/connect/dial_lan_answer.hpp"
#include "j8/daemon/connect/log_target.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kCopyStep = 64 * 1024;

// The device's end of an upgraded stream; what the answer's reader read past
// the head comes first.
class UpgradedStream final : public http::ByteStream {
 public:
  UpgradedStream(j8::connect::PipeReader reader, j8::connect::PipeWriter writer, std::string early,
                 std::shared_ptr<void> keep)
      : reader_(std::move(reader)), writer_(std::move(writer)), early_(std::move(early)), keep_(std::move(keep)) {}

  asio::awaitable<std::size_t> read_some(std::span<char> into) override {
    if (into.empty()) co_return 0;
    // Returns at once when early bytes are there, so they reach the caller even if the device
    // sends nothing more for now.
    if (std::size_t n = early_.take(into)) co_return n;
    co_return co_await reader_.read_some(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(into.data()), into.size()));
  }
  asio::awaitable<std::size_t> write_some(std::span<const char> from) override {
    co_return co_await writer_.write_some(bytes_of(std::string_view(from.data(), from.size())));
  }
  void shutdown_send() override { writer_.shutdown(); }
  void close() override {
    reader_.close();
    writer_.shutdown();
  }

 private:
  j8::connect::PipeReader reader_;
  j8::connect::PipeWriter writer_;
  http::EarlyBytes early_;
  std::shared_ptr<void> keep_;
};

// The answer being read: the stream's reading half and the reader over it.
struct AnswerHalf {
  j8::connect::PipeReader reader;
  // Its read callback holds a plain pointer to this struct and reads from `reader`, so the struct
  // must stay at one address. Declared after `reader`, it is also destroyed before it.
  std::unique_ptr<AnswerReader> answer;
  std::shared_ptr<void> keep;
};

// One direction of the bridge. The end of what `from` sends becomes the end
// of sending on `to`; a failure ends both streams, which ends the other
// direction too.
asio::awaitable<void> copy_one_way(std::shared_ptr<http::ByteStream> from, std::shared_ptr<http::ByteStream> to) {
  try {
    std::vector<char> buf(kCopyStep);
    for (;;) {
      std::size_t n = co_await from->read_some(std::span<char>(buf.data(), buf.size()));
      if (n == 0) break;
      // A write may take less than it was given: of 100 bytes, a write of 60 leaves `at` at 60 and
      // the next one offers the other 40.
      std::size_t at = 0;
      while (at < n) at += co_await to->write_some(std::span<const char>(buf.data() + at, n - at));
    }
    to->shutdown_send();
  } catch (...) {
    // The exception goes no further, so the `&&` in bridge_upgraded_connections waits for the
    // other direction instead of cancelling it.
    from->close();
    to->close();
  }
}

}  // namespace

bool carries_upgrade(const http::Request& request) {
  if (!wants_upgrade(request.headers) || !request.extensions.contains<http::Upgradable>()) return false;
  if (request.headers.get("transfer-encoding")) return false;
  // Nothing may follow the head but the upgraded bytes.
  auto length = http::declared_body_length(request.headers);
  // No content-length or one of 0 passes; a length of 5, or a field that is present but not valid,
  // sends the request down the ordinary path.
  return length.state == http::ContentLength::State::absent ||
         (length.state == http::ContentLength::State::valid && length.value == 0);
}

asio::awaitable<void> bridge_upgraded_connections(std::shared_ptr<http::ByteStream> caller,
                                                  std::shared_ptr<http::ByteStream> device) {
  using namespace asio::experimental::awaitable_operators;
  // Both directions on one strand: the streams' halves are never used from
  // two threads at once.
  try {
    // Completes when both copies have returned, so a caller that has stopped sending still gets
    // the rest of the device's bytes.
    co_await async::on_own_strand(copy_one_way(caller, device) && copy_one_way(device, caller));
  } catch (...) {
  }
  caller->close();
  device->close();
}

asio::awaitable<http::Response> exchange_upgrade(j8::connect::MuxStream stream, http::Request& request,
                                                 std::string target, http::Headers headers, std::string host,
                                                 std::chrono::milliseconds head_limit, std::shared_ptr<void> keep) {
  std::string method(request.method_text());
  std::string head = http::request_head(method, target, host, headers, {});
  try {
    // The whole head goes out before the answer is read; a write that fails is reported as a
    // closed stream, with the cause as its text.
    co_await stream.writer.write_all(bytes_of(head));
  } catch (const std::exception& e) {
    throw ExchangeFailure{ExchangeFailure::Kind::closed, e.what()};
  }

  auto half = std::make_shared<AnswerHalf>();
  half->reader = std::move(stream.reader);
  half->keep = std::move(keep);
  // A plain pointer because `half` owns the reader that owns this callback: a shared_ptr here
  // would form a cycle and the struct would not be freed.
  AnswerHalf* raw = half.get();
  half->answer = std::make_unique<AnswerReader>(
      [raw](std::span<char> into) -> asio::awaitable<std::size_t> {
        co_return co_await raw->reader.read_some(
            std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(into.data()), into.size()));
      },
      false);
  bool answered = false;
  try {
    // Captures nothing and takes the shared_ptr as a parameter, which the coroutine keeps in its
    // own frame; the struct thus lives as long as the read does.
    auto reading = [](std::shared_ptr<AnswerHalf> h) -> asio::awaitable<void> { co_await h->answer->read_head(); };
    answered = co_await async::with_timeout(head_limit, reading(half));
  } catch (const std::exception& e) {
    std::string text = e.what();
    throw ExchangeFailure{ExchangeFailure::Kind::closed, text.empty() ? "the stream failed" : text};
  }
  if (!answered) throw ExchangeFailure{ExchangeFailure::Kind::timed_out, "timed out"};

  http::Response r;
  r.status = half->answer->status();
  if (r.status == 101) {
    // Every field of the device's answer, as it stands: the caller's
    // WebSocket client checks them (sec-websocket-accept among them).
    for (auto& [name, value] : half->answer->fields()) r.headers.add(name, value);
    // Takes the reader out of `half`, so the AnswerReader must not read again after this; whatever
    // it had buffered goes along as the early bytes.
    auto device = std::make_shared<UpgradedStream>(std::move(half->reader), std::move(stream.writer),
                                                   half->answer->take_buffered(), std::move(half->keep));
    http::RawUpgrade joined;
    joined.run = [device](std::shared_ptr<http::ByteStream> caller) {
      return bridge_upgraded_connections(std::move(caller), device);
    };
    r.extensions.insert(std::move(joined));
    co_return r;
  }
  // Refused: the answer comes back as any other.
  for (auto& [name, value] : half->answer->fields()) {
    if (answer_field_passes(name)) r.headers.add(name, value);
  }
  // Owning `half` keeps the reader, its buffer and `keep` alive as long as the response's body can
  // still be read.
  r.body_stream = [half](std::span<char> into) -> asio::awaitable<std::size_t> {
    try {
      co_return co_await half->answer->read_body(into);
    } catch (const AnswerError& e) {
      throw j8::Error(e.what());
    }
  };
  co_return r;
}

asio::awaitable<http::Response> exchange_dial(j8::connect::MuxStream stream, http::Request& request,
                                              std::string target, http::Headers headers, std::string host,
                                              std::chrono::milliseconds head_limit, std::shared_ptr<void> keep) {
  if (carries_upgrade(request)) {
    // Logs the path without its query: /ws?a=1 gives /ws, and a target with no question mark is
    // logged whole.
    log::debug(kLog, "R8 Aririre: carrying a connection upgrade to {}", target.substr(0, target.find('?')));
    co_return co_await exchange_upgrade(std::move(stream), request, std::move(target), std::move(headers),
                                        std::move(host), head_limit, std::move(keep));
  }
  co_return co_await exchange_over_stream(std::move(stream), request, std::move(target), std::move(headers),
                                          std::move(host), head_limit, std::move(keep));
}

}  // namespace j8::daemon::connect
