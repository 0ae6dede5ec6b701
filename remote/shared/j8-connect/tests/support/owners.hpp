// Minimal owners of sessions for tests and benchmarks: a machine end that
// answers handshakes on any number of links and echoes every stream, and a
// client end that dials one session and moves it to new links. They stand
// in for the device-side client and the home socket, which sit on the same
// pieces.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/crypto/x25519.hpp"
#include "remote/shared/j8-connect/frame_link.hpp"
#include "remote/shared/j8-connect/handshake.hpp"
#include "remote/shared/j8-connect/mux.hpp"
#include "remote/shared/j8-connect/session_driver.hpp"

namespace j8::connect::support {

// Keys derived from a name, so that separate processes agree.
struct Identity {
  j8::crypto::X25519KeyPair keys;
  Key32 identity{};
  std::string id;
  static Identity from_name(std::string_view name);
};

inline constexpr std::string_view kAccount = "test-account";

// What a machine end does with each accepted stream.
// Forward: each stream becomes a TCP connection to 127.0.0.1 at the
// forward port (a real HTTP server, say).
enum class StreamMode { Echo, Sink, Forward };

class MachineEnd : public std::enable_shared_from_this<MachineEnd> {
 public:
  MachineEnd(boost::asio::any_io_executor ex, Identity self, Identity client, StreamMode mode = StreamMode::Echo);
  // Serves one link until it closes. Sessions outlive their links.
  // With a tag key, handshake and resume messages must carry the LAN tag.
  // `direct`: the link is the LAN direct relay, which waits for a Ready on a
  // channel before it lets the handshake answer through.
  boost::asio::awaitable<void> serve(FrameLink link, std::optional<Key32> tag_key = std::nullopt, bool direct = false);
  void forward_to(std::uint16_t port) {
    mode_ = StreamMode::Forward;
    forward_port_ = port;
  }
  std::shared_ptr<SessionCounters> counters() const { return counters_; }
  std::size_t sessions() const;

 private:
  struct Session;
  boost::asio::awaitable<void> on_data(std::uint32_t channel, Bytes msg, std::shared_ptr<OutboundSender> out,
                                       std::uint64_t route);
  boost::asio::any_io_executor ex_;
  Identity self_, client_;
  StreamMode mode_;
  std::uint16_t forward_port_ = 0;
  bool direct_ = false;
  ReplayGuard guard_;
  mutable std::mutex m_;
  std::map<SessionId, std::shared_ptr<Session>> sessions_;
  std::map<std::uint64_t, SessionId> route_session_;
  std::shared_ptr<SessionCounters> counters_ = std::make_shared<SessionCounters>();
  std::shared_ptr<j8::async::Channel<SessionEvent>> events_;
  std::uint64_t next_route_ = 1;
};

class ClientEnd {
 public:
  ClientEnd(boost::asio::any_io_executor ex, Identity self, Identity machine);
  ~ClientEnd();
  // Waits for the link's client hello, runs the handshake and starts the
  // session on it, with a fresh random session id unless one is given.
  boost::asio::awaitable<void> start(FrameLink link, std::optional<SessionId> session_id = std::nullopt);
  // Moves the live session onto a new link (resumption).
  boost::asio::awaitable<void> attach(FrameLink link);
  MuxHandle& mux() { return mux_; }
  std::shared_ptr<j8::async::Channel<SessionEvent>> events() const { return events_; }
  std::shared_ptr<SessionCounters> counters() const { return counters_; }

 private:
  struct LinkRun;
  boost::asio::awaitable<std::uint32_t> await_hello(LinkRun& run);
  boost::asio::any_io_executor ex_;
  Identity self_, machine_;
  SessionHandle session_;
  MuxHandle mux_;
  std::shared_ptr<j8::async::Channel<MuxStream>> inbound_;
  std::shared_ptr<j8::async::Channel<SessionEvent>> events_;
  std::shared_ptr<SessionCounters> counters_ = std::make_shared<SessionCounters>();
  std::uint64_t next_route_ = 1;
  std::shared_ptr<LinkRun> current_;
};

}  // namespace j8::connect::support
