// The direct join: a new computer joins the owner's account over the home
// network with a join code, in a Noise_NKpsk0_25519_ChaChaPoly_SHA256
// exchange whose pre-shared key comes from the code's join secret. The owner
// side holds one JoinWindow per code, serves each accepted connection with
// serve_join_connection and screens peers with a JoinFailures table; the
// joining side calls send_join_request.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/async/sync.hpp"
#include "remote/shared/j8-connect/noise.hpp"

namespace j8::connect {

inline constexpr std::size_t kJoinFrameMax = 4144;
inline constexpr std::size_t kJoinBodyMax = 4083;
inline constexpr std::size_t kJoinStatusBodyMax = 256;
inline constexpr std::size_t kJoinFrame1Min = 48;
inline constexpr std::size_t kJoinEphemeralMax = 256;
inline constexpr std::size_t kJoinFailuresMax = 256;
inline constexpr std::uint32_t kJoinFailureThreshold = 5;
inline constexpr std::chrono::seconds kJoinFailureWindow{300};
inline constexpr std::chrono::seconds kJoinLifetimeMax{600};
inline constexpr std::uint64_t kJoinClockSkewMs = 300'000;
inline constexpr std::size_t kJoinListenerSlots = 8;

struct JoinLimits {
  std::uint32_t requests = 16;
  std::chrono::milliseconds handshake_timeout{5'000};
  std::chrono::milliseconds request_timeout{15'000};
  std::chrono::milliseconds budget{60'000};
};

class JoinError : public std::exception {
 public:
  enum class Kind : std::uint8_t { Io, Noise, TimedOut, FrameTooLarge, Protocol, Replayed, NotLive };
  static JoinError io(std::string text) { return {Kind::Io, "io: " + text}; }
  static JoinError noise(std::string text) { return {Kind::Noise, "noise: " + text}; }
  static JoinError timed_out() { return {Kind::TimedOut, "timed out"}; }
  static JoinError frame_too_large(std::size_t n) {
    return {Kind::FrameTooLarge, "frame of " + std::to_string(n) + " bytes is not allowed"};
  }
  static JoinError protocol(std::string text) { return {Kind::Protocol, "protocol: " + text}; }
  static JoinError replayed() { return {Kind::Replayed, "replayed message"}; }
  static JoinError not_live() { return {Kind::NotLive, "invite not live"}; }
  static JoinError early_eof() { return {Kind::Io, "io: early eof", true}; }

  Kind kind() const { return kind_; }
  // The unexpected end of the stream inside a frame.
  bool is_eof() const { return eof_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  JoinError(Kind kind, std::string text, bool eof = false) : kind_(kind), text_(std::move(text)), eof_(eof) {}
  Kind kind_;
  std::string text_;
  bool eof_ = false;
};

enum class JoinRequestType : std::uint8_t { Redeem = 1, Status = 2 };

struct JoinRequest {
  JoinRequestType type = JoinRequestType::Redeem;
  std::string body;
  // The joining computer's address as the owner's socket sees it; filled
  // in by the owner side, never sent.
  std::string from;
};

struct JoinReply {
  std::uint16_t status = 0;
  std::string body;
};

// The owner's answer to one request (the daemon's join handler).
using JoinHandler = std::function<boost::asio::awaitable<JoinReply>(JoinRequest)>;

// Wire pieces, exposed for the tests and the fuzz target.
Bytes join_prologue(std::string_view token, const Key32& owner_ed);
Key32 join_psk(const std::array<std::uint8_t, 16>& secret);
// Throws JoinError FrameTooLarge for a body of 4084 bytes or more.
Bytes encode_join_request(const JoinRequest& request, std::uint64_t clock_ms);
struct ParsedJoinRequest {
  std::uint64_t clock_ms = 0;
  JoinRequest request;
};
// Throws JoinError Protocol "bad request" / "unknown request type".
ParsedJoinRequest parse_join_request(ByteView plaintext);
// A body above 4083 bytes becomes 500 {"error":"response_too_large"}.
Bytes encode_join_reply(const JoinReply& reply);
std::optional<JoinReply> parse_join_reply(ByteView plaintext);
bool status_body_is_valid(std::string_view body);
bool x25519_key_usable(const Key32& public_key);
std::uint64_t unix_time_now_ms();
// "address:port", for logs.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);
// Checks a frame length from its 4-byte prefix; throws FrameTooLarge.
std::uint32_t check_join_frame_length(std::uint32_t length);

class JoinWindow {
 public:
  struct Token {};
  JoinWindow(Token, Key32 owner_x_private, Key32 owner_ed, std::string token, const std::array<std::uint8_t, 16>& secret,
             std::chrono::steady_clock::duration lifetime);
  ~JoinWindow();
  static std::shared_ptr<JoinWindow> open(Key32 owner_x_private, Key32 owner_ed, std::string token,
                                          const std::array<std::uint8_t, 16>& secret,
                                          std::chrono::steady_clock::duration lifetime);

  bool is_open() const;
  void stop();
  // Completes once the window is stopped or its deadline has passed (at
  // once when either is already so); it changes nothing.
  boost::asio::awaitable<void> closed_or_expired();
  bool try_claim();
  void finish_claim(bool success);
  // Throws JoinError Replayed or NotLive.
  void remember_ephemeral(const Key32& key);
  bool token_matches(std::string_view body) const;

  const std::string& token() const { return token_; }
  const Key32& owner_ed() const { return owner_ed_; }
  const Key32& owner_x_private() const { return owner_x_private_; }
  const Key32& psk() const { return psk_; }

 private:
  enum class Claim : std::uint8_t { Free, Claimed, Redeemed };
  std::string token_;
  std::chrono::steady_clock::time_point deadline_;
  Key32 owner_x_private_;
  Key32 owner_ed_;
  Key32 psk_;
  // Set once by stop(); connections waiting for a frame wake on it.
  j8::async::Event closed_signal_;
  mutable std::mutex m_;
  std::set<Key32> ephemerals_;
  Claim claim_ = Claim::Free;
  bool closed_ = false;
};

// Failed join connections per peer address; the listener turns away an
// address with 5 failures in a window younger than 300 s. At most 256
// addresses are tracked.
class JoinFailures {
 public:
  using Clock = std::chrono::steady_clock;
  void record(const boost::asio::ip::address& peer, Clock::time_point now = Clock::now());
  bool locked_out(const boost::asio::ip::address& peer, Clock::time_point now = Clock::now()) const;
  std::size_t size() const;

 private:
  struct Entry {
    std::uint32_t count = 0;
    Clock::time_point start;
  };
  mutable std::mutex m_;
  std::map<boost::asio::ip::address, Entry> entries_;
};

// Serves one accepted connection to its end; reports only through the log
// and `failures`.
boost::asio::awaitable<void> serve_join_connection(boost::asio::ip::tcp::socket socket,
                                                   std::shared_ptr<JoinWindow> window,
                                                   std::shared_ptr<JoinFailures> failures, JoinHandler handler);

// What the joining side needs of a parsed join code.
struct JoinTarget {
  std::string token;
  std::array<std::uint8_t, 16> secret{};
  Key32 owner_ed{};
  Key32 owner_x{};
  std::vector<boost::asio::ip::tcp::endpoint> addresses;
};

// The owner's reply (any status); throws j8::Error with the text of the last
// address's failure when no address answered.
boost::asio::awaitable<JoinReply> send_join_request(JoinTarget target, JoinRequest request);

// The owner's accept loop on the join port, while the window is open. With
// `subnet` (address and prefix length, at most 32) peers outside it and IPv6
// peers are dropped; locked-out peers are dropped; at most 8 connections
// are served at once.
struct JoinSubnet {
  boost::asio::ip::address_v4 address;
  std::uint8_t prefix = 0;
};
boost::asio::awaitable<void> run_join_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                               std::shared_ptr<JoinWindow> window,
                                               std::shared_ptr<JoinFailures> failures, JoinHandler handler,
                                               std::optional<JoinSubnet> subnet);

// Whether an IPv4 address lies in address/prefix (prefix 0: everything;
// above 32: nothing).
bool ipv4_in_subnet(const boost::asio::ip::address_v4& peer, const boost::asio::ip::address_v4& net,
                    std::uint8_t prefix);

}  // namespace j8::connect
