// The home-network road to another device of the account: one kept R8
// Aririre session per device, dialled with the LanDialer at the addresses
// discovery knows (redialled by the client when it drops), and one HTTP/1.1
// exchange per stream. The loopback dial endpoint forwards through it
// (DialTransport), and the account shim reaches the owner's computer through
// it by key and addresses (LanLinks); both share the session cache and the
// exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/crypto/bytes.hpp"
#include "j8/daemon/connect/dial_forward.hpp"
#include "j8/daemon/connect/discovery_files.hpp"
#include "j8/daemon/connect/lan_links.hpp"
#include "base/http/message.hpp"
#include "remote/shared/j8-connect/mux.hpp"

namespace j8::connect {
class ConnectClient;
}

namespace j8::daemon::connect {

// Why an exchange got no answer head. `withdrawn`: the exchange was
// cancelled (its caller gave up) and the stream dropped, so the device
// withdraws the request; `device_waiting` says whether the device had said
// the request waits for a person. A device that said nothing at all while
// its caller waited is no proof of a live session.
struct ExchangeFailure {
  enum class Kind { timed_out, closed, withdrawn };
  Kind kind = Kind::closed;
  std::string text;
  bool device_waiting = false;
};

// One request over `stream`: the head (method, `target`, `headers` as given
// with `host`, the body's own framing), the body streamed from `request`
// while the answer head is awaited; the head must come within `head_limit`
// of the body's end, or within kAnswerHeadWait once the device sent an
// interim answer (it is asking a person). The answer's body streams from
// the stream as the response is written (content-length kept, hop-by-hop
// fields dropped). Throws ExchangeFailure, also when cancelled before the
// answer head came; `keep` stays alive as long as the answer's body.
boost::asio::awaitable<http::Response> exchange_over_stream(j8::connect::MuxStream stream, http::Request& request,
                                                            std::string target, http::Headers headers,
                                                            std::string host, std::chrono::milliseconds head_limit,
                                                            std::shared_ptr<void> keep = {});

// Reads a streamed answer's whole body into `response.body`, at most
// `limit` bytes, before `deadline`. Throws ExchangeFailure.
boost::asio::awaitable<void> read_whole_answer(http::Response& response, std::uint64_t limit,
                                               std::chrono::steady_clock::time_point deadline);

// This device as its sessions name it.
struct LanSelf {
  std::string account_id;
  std::string device_id;
  crypto::Key32 private_key{};
};

struct LanDialOptions {
  LanSelf self;
  // Where a device may be found (remembered, announced, the owner's
  // bootstrap), newest first.
  std::function<std::vector<SocketV4>(const std::string& device_id)> candidates;
  // A device answered at this address.
  std::function<void(const std::string& device_id, SocketV4 address)> reached;
  std::chrono::milliseconds dial_timeout{20'000};
  std::chrono::milliseconds answer_timeout{45'000};
};

class LanDialTransport final : public DialTransport, public LanLinks {
 public:
  explicit LanDialTransport(LanDialOptions options);
  ~LanDialTransport() override;

  boost::asio::awaitable<http::Response> forward(http::Request& request, const RosterPeer& device,
                                                 std::string path) override;
  // As forward, with `open_limit` for opening the stream. An answer that
  // carries RouteUnreached left the request untouched.
  boost::asio::awaitable<http::Response> forward_within(http::Request& request, const RosterPeer& device,
                                                        std::string path, std::chrono::milliseconds open_limit);
  std::size_t cached_count() const override;

  boost::asio::awaitable<http::Response> exchange(const LanTarget& target, http::Request& request,
                                                  std::chrono::milliseconds budget) override;

  // Drops the device's session; the next request dials afresh.
  void forget_device(const std::string& device_id);
  // Ends every session (the network changed); later requests dial afresh.
  void close_all();
  // Ends every session for good: the connect layer stops. A request still
  // under way cannot dial a new session after this.
  void stop();

 private:
  struct Entry;
  std::shared_ptr<Entry> entry_for(const std::string& device_id, const crypto::Key32& key,
                                   const std::vector<SocketV4>& extra);
  // Opens a stream to the device: the stream, or the failure's answer.
  boost::asio::awaitable<std::variant<j8::connect::MuxStream, http::Response>> open(std::shared_ptr<Entry> entry,
                                                                                  const std::string& name,
                                                                                  std::chrono::milliseconds limit);

  LanDialOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  bool stopped_ = false;
};

}  // namespace j8::daemon::connect
