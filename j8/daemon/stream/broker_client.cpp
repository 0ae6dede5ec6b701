#include "j8/daemon/stream/broker_client.hpp"

#include <variant>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "platform/peer_credentials.hpp"

namespace j8::daemon::stream {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;
constexpr std::string_view kBrokerLog = "j8::daemon::stream::broker";
constexpr int kBusyRetries = 20;

// What one exchange on an open connection gave.
struct ExchangeFailure {
  std::string text;  // the I/O failure
};
struct ExchangeTimedOut {};
using ExchangeOutcome = std::variant<std::string, ExchangeFailure, ExchangeTimedOut>;

asio::awaitable<ExchangeOutcome> exchange_on(local::socket& s, std::string line) {
  boost::system::error_code ec;
  std::size_t written = co_await asio::async_write(s, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ExchangeFailure{ec.message()};
  if (written == 0) co_return ExchangeFailure{"write zero"};
  std::string answer;
  char buf[8192];
  while (true) {
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      std::size_t before = answer.size();
      answer.append(buf, n);
      if (auto nl = answer.find('\n', before); nl != std::string::npos) {
        answer.resize(nl);
        co_return answer;
      }
      if (answer.size() > kBrokerAnswerLimit) co_return ExchangeFailure{"answer too large"};
    }
    if (ec == asio::error::eof) co_return answer;
    if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset) {
      if (!answer.empty()) co_return answer;
      co_return ExchangeFailure{ec.message()};
    }
    if (ec) co_return ExchangeFailure{ec.message()};
  }
}

asio::awaitable<ExchangeOutcome> exchange_with_limit(local::socket& s, const boost::json::value& request,
                                                     std::chrono::milliseconds limit) {
  std::string line = json::write_compact(request) + "\n";
  auto got = co_await async::with_timeout(limit, exchange_on(s, std::move(line)));
  if (!got) co_return ExchangeTimedOut{};
  co_return std::move(*got);
}

[[noreturn]] void not_running() { throw ApiError::unavailable(std::string(kNotRunning)); }

}  // namespace

asio::awaitable<StreamHostAnswer> stream_broker_call(const std::filesystem::path& socket, boost::json::value request,
                                                     std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  local::socket s(ex);
  boost::system::error_code ec;
  for (int retries = 0;; ++retries) {
    s = local::socket(ex);
    co_await s.async_connect(local::endpoint(socket.string()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec != asio::error::try_again || retries >= kBusyRetries) break;
    co_await async::sleep_for(50ms);
  }
  if (ec) {
    log::warn(kBrokerLog, "stream broker: cannot open {}: {}", socket.string(), ec.message());
    not_running();
  }
  // Only root may serve the name; anyone else gets no byte of the request.
  auto peer = platform::peer_credentials(s.native_handle());
  if (!peer || peer->uid != 0) {
    log::warn(kBrokerLog, "stream broker: socket server pid {} (uid {}) is not the {} service", peer ? peer->pid : 0,
              peer ? std::to_string(peer->uid) : std::string("unknown"), "j8-stream-host-svc");
    throw ApiError::unavailable(std::string(kNotServed));
  }
  auto outcome = co_await exchange_with_limit(s, request, limit);
  if (std::holds_alternative<ExchangeTimedOut>(outcome)) {
    log::warn(kBrokerLog, "stream broker: no answer within {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    not_running();
  }
  if (auto* f = std::get_if<ExchangeFailure>(&outcome)) {
    log::warn(kBrokerLog, "stream broker: pipe I/O failed: {}", f->text);
    not_running();
  }
  const std::string& raw = std::get<std::string>(outcome);
  boost::system::error_code pec;
  boost::json::value answer = boost::json::parse(raw, pec);
  if (pec) {
    log::warn(kBrokerLog, "stream broker: answer is not JSON ({}): {} bytes", pec.message(), raw.size());
    not_running();
  }
  StreamHostAnswer out;
  out.status = answer_status(answer);
  if (const auto* o = answer.if_object()) {
    if (const auto* b = o->if_contains("body")) out.body = *b;
  }
  if (out.status == 429) throw ApiError::conflict("too many pairing or unpair requests; wait a few minutes");
  if (out.status == 503) {
    const auto* bo = out.body.if_object();
    const auto* e = bo ? bo->if_contains("error") : nullptr;
    throw ApiError::unavailable("the V8 Edavid Ariz service refused: " +
                                (e && e->is_string() ? std::string(e->get_string()) : std::string("the host is not reachable")));
  }
  co_return out;
}

}  // namespace j8::daemon::stream
