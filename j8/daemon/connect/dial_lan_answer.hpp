// Reading another device's HTTP/1.1 answer off a stream: the head, then the
// body as the caller asks for it (fixed length, chunked, or up to the end of
// the stream), decoded by Beast's parser. The answer comes from another
// computer: every size is bounded and every malformation is an AnswerError.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace j8::daemon::connect {

struct AnswerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The largest answer head taken from another device.
inline constexpr std::size_t kAnswerHeadLimit = 64 * 1024;
// A stream the device ended before its answer began, however that was seen.
inline constexpr const char* kEndedBeforeAnswer = "the stream ended before the answer began";

// The synchronous decoder: bytes in, head and body bytes out.
class AnswerDecoder {
 public:
  // `head_request`: the answer to a HEAD has no body whatever its head says.
  explicit AnswerDecoder(bool head_request);
  ~AnswerDecoder();
  AnswerDecoder(AnswerDecoder&&) noexcept;
  AnswerDecoder& operator=(AnswerDecoder&&) noexcept;

  // Takes bytes from `in` and returns how many; body bytes decoded on the
  // way go to `body_out`, their count to `produced`. Throws AnswerError.
  std::size_t put(std::string_view in, std::span<char> body_out, std::size_t& produced);
  // The stream ended; throws AnswerError when the answer is not complete.
  void put_eof();

  bool head_done() const;
  bool done() const;
  unsigned status() const;
  // The body bytes still to come when the head declared a length.
  std::optional<std::uint64_t> length_remaining() const;
  // The head's fields in order, names in lower case.
  std::vector<std::pair<std::string, std::string>> fields() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using ReadSomeFn = std::function<boost::asio::awaitable<std::size_t>(std::span<char>)>;

// The asynchronous side over a stream's reads. Interim 1xx answers other
// than 101 are skipped, each told to the on_interim callback first.
class AnswerReader {
 public:
  AnswerReader(ReadSomeFn read, bool head_request);
  void on_interim(std::function<void(unsigned status)> f) { on_interim_ = std::move(f); }
  boost::asio::awaitable<void> read_head();
  unsigned status() const { return decoder_.status(); }
  std::vector<std::pair<std::string, std::string>> fields() const { return decoder_.fields(); }
  // Body bytes; 0 once the body is complete. Throws AnswerError.
  boost::asio::awaitable<std::size_t> read_body(std::span<char> into);
  // The body lent where it lies, for a body of declared length
  // (body_lendable): first what was read with the head, then what `peek`
  // shows of the stream, at most `max` bytes and never past the body's end;
  // both pieces empty once it is complete. take_body gives back the first
  // `n` bytes of what was shown. Throws AnswerError.
  using PeekFn = std::function<boost::asio::awaitable<std::array<std::string_view, 2>>(std::size_t max)>;
  void lend_from(PeekFn peek, std::function<void(std::size_t)> take) {
    peek_ = std::move(peek);
    take_ = std::move(take);
  }
  bool body_lendable() const {
    return peek_ && (body_started_ ? direct_left_.has_value() : decoder_.length_remaining().has_value());
  }
  boost::asio::awaitable<std::array<std::string_view, 2>> peek_body(std::size_t max);
  void take_body(std::size_t n);
  // Upgrades: the bytes read past the head and not taken yet (after a 101,
  // the first bytes of the upgraded protocol).
  std::string take_buffered();

 private:
  boost::asio::awaitable<bool> fill();
  ReadSomeFn read_;
  std::function<void(unsigned)> on_interim_;
  bool head_request_;
  AnswerDecoder decoder_;
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  bool body_started_ = false;
  // A body of declared length is read straight into the caller's buffer.
  std::optional<std::uint64_t> direct_left_;
  PeekFn peek_;
  std::function<void(std::size_t)> take_;
  // What peek_body showed last came from buf_, not the stream.
  bool lent_buffered_ = false;
};

// Whether a header of the device's answer is passed on to the local caller:
// the hop-by-hop fields stay behind (the local connection frames its own
// body).
bool answer_field_passes(std::string_view lower_name);

}  // namespace j8::daemon::connect
