// The LAN byte-stream link: relay frames over a TCP connection with a 4-byte
// big-endian length prefix (0 = heartbeat, at most 65,541), heartbeats, a
// silence limit, and an optional keyed BLAKE2s tag on handshake and resume
// messages. spawn_stream_link hands up the same FrameLink as the relay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "remote/shared/j8-connect/frame_link.hpp"
#include "remote/shared/j8-connect/noise.hpp"

namespace j8::connect {

// A format error of the stream ("frame too large", "unexpected frame
// length", "heartbeat not allowed here") or its unexpected end.
class TransportFrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Heartbeat {};
using TransportFrame = std::variant<Bytes, Heartbeat>;

// Reads whatever is available (0 at end of stream).
using ReadSome = std::function<boost::asio::awaitable<std::size_t>(std::span<std::uint8_t>)>;
// The same into several buffers, filled in order (a scattered read).
using ReadSomeInto = std::function<boost::asio::awaitable<std::size_t>(std::span<const std::span<std::uint8_t>>)>;

// Reader state kept across calls: the stream and the reusable buffer; bytes
// after a frame stay for the next call. A refused frame is not consumed.
// Under a bulk transfer (long frames, no restriction) a frame's body is read
// straight into its own buffer, and so are the frames behind it while they
// are as long as it, instead of through the reader's buffer and a copy.
class TransportFrameReader {
 public:
  explicit TransportFrameReader(ReadSome read);
  explicit TransportFrameReader(ReadSomeInto read) : read_(std::move(read)) {}
  boost::asio::awaitable<TransportFrame> next(const std::vector<std::uint32_t>* allowed = nullptr);
  // The same, with the restriction dropped once `lifted` is true (looked at
  // when a length is read, so a reader waiting for data sees the change).
  boost::asio::awaitable<TransportFrame> next(const std::vector<std::uint32_t>* allowed,
                                              const std::atomic<bool>* lifted);
  // Bytes read and not yet handed out.
  std::size_t buffered() const;

 private:
  boost::asio::awaitable<void> read_more(std::size_t want);
  // One read into the rest of `partial_`, then into frames of the length
  // `guess_`, then into the reader's buffer; `buf_` is empty.
  boost::asio::awaitable<void> read_ahead();
  // The `got` bytes of a read ahead, from the buffers in `into`, where a
  // frame read ahead was not as guessed: into `buf_`, to be read as usual.
  void keep_unread(std::span<const std::span<std::uint8_t>> into, std::size_t got);
  // Frames behind a long one are guessed to be `len` long (0: no guess).
  void guess(std::size_t len);
  ReadSomeInto read_;
  Bytes buf_ = Bytes(kStreamReadStepInit);
  std::size_t start_ = 0, end_ = 0;
  // Frames whose bodies were read straight into their own buffers, in
  // order; then one whose body is read so far, and buffers of the guessed
  // length for the frames behind it. Bytes in `buf_` come after these.
  std::deque<Bytes> ready_;
  std::optional<Bytes> partial_;
  std::size_t partial_filled_ = 0;
  std::vector<Bytes> spare_;
  std::size_t guess_ = 0;
  static constexpr std::size_t kStreamReadStepInit = 512;
};

// Frames queued at once go out in one gathered write (one system call and
// one time limit per batch), up to these bounds.
inline constexpr std::size_t kWriteBatchFrames = 64;
inline constexpr std::size_t kWriteBatchBytes = 512 * 1024;
// The buffers of one gathered write of `frames`, each behind its 4-byte
// length (kept in `prefixes`).
void gather_transport_frames(const std::vector<OutFrame>& frames, std::vector<std::array<std::uint8_t, 4>>& prefixes,
                             std::vector<boost::asio::const_buffer>& buffers);
// Appends the 16-byte tag to a Data frame carrying HandshakeInit or Resume.
Bytes seal_handshake_frame(Bytes frame, const Key32& tag_key);
std::array<std::uint8_t, 16> mac1_tag(const Key32& key, ByteView message);
// The receiving side of the tag: a Data frame carrying HandshakeInit or
// Resume must end with a valid tag, which is removed; nothing when the tag is
// missing or wrong. Other frames pass unchanged.
std::optional<Bytes> open_handshake_frame(Bytes frame, const Key32& tag_key);

struct StreamLinkOptions {
  std::optional<std::uint32_t> hello_channel;
  std::chrono::milliseconds heartbeat{15'000};
  std::chrono::milliseconds silence_limit{35'000};
  std::optional<Key32> tag_key;
};

FrameLink spawn_stream_link(boost::asio::ip::tcp::socket socket, StreamLinkOptions options);

// One read of a socket in non-blocking mode, for a link's reader task: what
// the socket holds is taken at once (an asynchronous read that completes at
// once still hands its completion to another thread), then the task lets
// the tasks its last frames woke run first; only an empty socket is waited
// on. 0 at end of stream; other errors are thrown.
boost::asio::awaitable<std::size_t> read_available(boost::asio::ip::tcp::socket& socket, std::span<std::uint8_t> out);
// The same into several buffers, in order.
boost::asio::awaitable<std::size_t> read_available(boost::asio::ip::tcp::socket& socket,
                                                   std::span<const std::span<std::uint8_t>> into);

}  // namespace j8::connect
