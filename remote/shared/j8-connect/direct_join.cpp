/*
 * Lets a device join over a direct TCP connection, with length-prefixed frames protected by a
 * Noise NKpsk0 handshake. On the owner's side run_join_listener accepts peers while the JoinWindow
 * is open and starts serve_join_connection for each admitted one; the first request travels inside
 * handshake message 1, later ones as transport messages. On the joiner's side send_join_request
 * tries the addresses in turn with one request. Connections share the window, whose mutex guards
 * the redeem claim and the seen ephemeral keys, and the JoinFailures table, which turns away
 * addresses that failed too often.
 */
#include "remote/shared/j8-connect/direct_join.hpp"

#include <atomic>
#include <cstring>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/async/own_strand.hpp"
#include "base/async/time.hpp"
#include "base/crypto/aead.hpp"
#include "base/crypto/sha256.hpp"
#include "base/crypto/x25519.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "remote/shared/j8-connect/constants.hpp"
#include "remote/shared/j8-connect/wire.hpp"

namespace j8::connect {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kJoinLog = "j8_connect::direct";

using Clock = std::chrono::steady_clock;

ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Noise transport messages after the handshake: ChaCha20-Poly1305 with the
// framework's nonce (4 zero bytes, then the counter little-endian), no
// associated data.
struct TransportCipher {
  Key32 key{};
  std::uint64_t n = 0;
  ~TransportCipher() { wipe(key); }
  // Each call uses up one counter value, so both ends must seal and open in the same order. For n
  // = 258 the bytes at offsets 4 and 5 are 2 and 1. The maximum counter value is refused, so the
  // counter cannot wrap and reuse a nonce under the same key.
  j8::crypto::AeadNonce nonce() {
    if (n == UINT64_MAX) throw JoinError::noise("nonce exhausted");
    j8::crypto::AeadNonce out{};
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    ++n;
    return out;
  }
  Bytes seal(ByteView plaintext) { return j8::crypto::aead_seal(key, nonce(), {}, plaintext); }
  // The nonce advances even when decryption fails, so the cipher cannot retry a message; the
  // exception ends the connection.
  Bytes open(ByteView message) {
    auto p = j8::crypto::aead_open(key, nonce(), {}, message);
    if (!p) throw JoinError::noise("decryption failed");
    return std::move(*p);
  }
};

asio::awaitable<Bytes> read_join_frame(tcp::socket& socket) {
  std::uint8_t head[4];
  boost::system::error_code ec;
  co_await asio::async_read(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) throw JoinError::early_eof();
  if (ec) throw JoinError::io(ec.message());
  // The length is checked before the buffer is allocated, so a peer's claim cannot make it exceed
  // kJoinFrameMax.
  const std::uint32_t len = check_join_frame_length(get_u32(head));
  Bytes body(len);
  co_await asio::async_read(socket, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) throw JoinError::early_eof();
  if (ec) throw JoinError::io(ec.message());
  co_return body;
}

asio::awaitable<void> write_join_frame(tcp::socket& socket, ByteView message, std::chrono::milliseconds limit) {
  // Applies the same bounds as the reader's length check. Prefix and message then go out in one
  // buffer: a 5-byte message becomes 9 bytes.
  if (message.empty() || message.size() > kJoinFrameMax) throw JoinError::frame_too_large(message.size());
  Bytes out;
  out.reserve(4 + message.size());
  append_u32(out, static_cast<std::uint32_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  boost::system::error_code ec;
  bool done = co_await j8::async::with_timeout(
      limit, [](tcp::socket& s, Bytes& out, boost::system::error_code& ec) -> asio::awaitable<void> {
        co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      }(socket, out, ec));
  if (!done) throw JoinError::timed_out();
  if (ec) throw JoinError::io(ec.message());
}

// A struct, not a variant: the race operators would flatten a variant result.
struct FrameRead {
  std::variant<Bytes, JoinError> v;
};

asio::awaitable<FrameRead> read_join_frame_result(tcp::socket& socket) {
  FrameRead out;
  try {
    Bytes b = co_await read_join_frame(socket);
    out.v = std::move(b);
  } catch (const JoinError& e) {
    out.v = e;
  }
  co_return out;
}

// A frame within `limit`; with a window, its closing ends the wait with
// NotLive. The read reports its failure as a value: the race below ends at
// the first branch that completes without an exception.
asio::awaitable<Bytes> read_frame_within(tcp::socket& socket, std::chrono::milliseconds limit, JoinWindow* window) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Starts out as a time-out, so when the timer wins the race nothing needs to be assigned and the
  // check at the end throws TimedOut.
  FrameRead got{JoinError::timed_out()};
  if (window) {
    // The result index follows the order of the operands: 0 is the read, 1 the timer, 2 the
    // window.
    auto r = co_await j8::async::on_own_strand(read_join_frame_result(socket) ||
                                               timer.async_wait(asio::use_awaitable) || window->closed_or_expired());
    if (r.index() == 2) throw JoinError::not_live();
    if (r.index() == 0) got = std::move(std::get<0>(r));
  } else {
    auto r = co_await j8::async::on_own_strand(read_join_frame_result(socket) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) got = std::move(std::get<0>(r));
  }
  if (auto* e = std::get_if<JoinError>(&got.v)) throw *e;
  co_return std::move(std::get<Bytes>(got.v));
}

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

JoinReply error_reply(std::uint16_t status, std::string_view code) {
  // The doubled braces are fmt escapes, giving {"error":"invite_used"} for that code. The code is
  // inserted without JSON escaping, so callers must pass plain identifiers.
  return {status, fmt::format("{{\"error\":\"{}\"}}", code)};
}

// Status requests go to the handler without touching the claim. A redeem must first match the
// token and then take the window's single claim, which is held while the handler runs, so two
// joiners cannot redeem at the same time.
asio::awaitable<JoinReply> dispatch_join_request(JoinWindow& window, const JoinHandler& handler, JoinRequest request) {
  if (!window.is_open()) co_return error_reply(410, "invite_closed");
  if (request.type == JoinRequestType::Status) {
    if (!status_body_is_valid(request.body)) co_return error_reply(400, "bad_request");
    co_return co_await handler(std::move(request));
  }
  if (!window.token_matches(request.body)) co_return error_reply(400, "bad_request");
  // A failed claim has two causes, told apart by asking the window again: still open means another
  // joiner holds or has used the invite (409), otherwise it has ended (410).
  if (!window.try_claim()) co_return window.is_open() ? error_reply(409, "invite_used") : error_reply(410, "invite_closed");
  JoinReply reply;
  try {
    reply = co_await handler(std::move(request));
  } catch (...) {
    // Without this release a handler that throws would leave the invite claimed, and later redeems
    // would get 409 until the window ends.
    window.finish_claim(false);
    throw;
  }
  window.finish_claim(is_2xx(reply.status));
  co_return reply;
}

struct ServeOutcome {
  std::uint32_t served = 0;
  bool redeemed = false;
};

asio::awaitable<void> serve_join_requests(tcp::socket& socket, JoinWindow& window, const JoinHandler& handler,
                                          ServeOutcome& out) {
  const JoinLimits limits;
  // The budget runs from here, so the time spent on the handshake counts against it.
  const auto start = Clock::now();
  if (!window.is_open()) throw JoinError::not_live();
  Bytes frame1 = co_await read_frame_within(socket, limits.handshake_timeout, &window);
  if (frame1.size() < kJoinFrame1Min) throw JoinError::protocol("short message 1");
  NoiseHandshake::Options o;
  o.pattern = NoisePattern::NKpsk0;
  o.initiator = false;
  // The handshake is bound to this window's token and owner key, and psk0 also requires the secret
  // behind the PSK. A joiner that differs in one of them fails at read_message.
  o.prologue = join_prologue(window.token(), window.owner_ed());
  o.static_private = window.owner_x_private();
  o.psk = window.psk();
  NoiseHandshake hs(std::move(o));
  Bytes payload;
  try {
    payload = hs.read_message(frame1);
  } catch (const NoiseError& e) {
    throw JoinError::noise(e.what());
  }
  auto parsed = parse_join_request(payload);
  const std::uint64_t now_ms = unix_time_now_ms();
  // The larger value is reduced by the smaller because the subtraction is unsigned: with now 1000
  // and a clock of 1500 the skew is 500, where now - clock would wrap to a huge number.
  const std::uint64_t skew = now_ms > parsed.clock_ms ? now_ms - parsed.clock_ms : parsed.clock_ms - now_ms;
  if (skew > kJoinClockSkewMs) throw JoinError::protocol("stale message 1");
  Key32 ephemeral;
  // In this pattern message 1 begins with the sender's ephemeral public key in the clear. It is
  // remembered only after read_message has authenticated the frame, so that garbage cannot fill
  // the window's set.
  std::memcpy(ephemeral.data(), frame1.data(), ephemeral.size());
  window.remember_ephemeral(ephemeral);
  // The window may have ended while the frame was being read, so it is checked again before the
  // handler can run.
  if (!window.is_open()) throw JoinError::not_live();
  const bool is_redeem = parsed.request.type == JoinRequestType::Redeem;
  boost::system::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  const std::string from = peer_ec ? std::string() : peer.address().to_string();
  parsed.request.from = from;
  JoinReply reply = co_await dispatch_join_request(window, handler, std::move(parsed.request));
  if (is_redeem && is_2xx(reply.status)) out.redeemed = true;
  Bytes frame2;
  TransportCipher to_owner, to_joiner;
  try {
    frame2 = hs.write_message(encode_join_reply(reply));
    // Noise's split returns the initiator's sending key first. The owner is the responder here, so
    // it opens with the first key and seals with the second. The local copies are wiped, and each
    // cipher wipes its own key when destroyed.
    auto [k1, k2] = hs.split();
    to_owner.key = k1;
    to_joiner.key = k2;
    wipe(k1);
    wipe(k2);
  } catch (const NoiseError& e) {
    throw JoinError::noise(e.what());
  }
  co_await write_join_frame(socket, frame2, limits.handshake_timeout);
  // The request carried in message 1 counts towards the limit on requests per connection.
  out.served = 1;
  for (;;) {
    if (out.served >= limits.requests) co_return;
    if (!window.is_open()) throw JoinError::not_live();
    const auto elapsed = Clock::now() - start;
    if (elapsed >= limits.budget) co_return;
    // The wait for the next frame is capped by what is left of the budget, so a slow joiner cannot
    // stretch the connection by a full request time-out.
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(limits.budget - elapsed);
    Bytes frame;
    try {
      frame = co_await read_frame_within(socket, std::min(limits.request_timeout, rest), &window);
    } catch (const JoinError& e) {
      // After a first reply, a joiner that hangs up or falls silent is a normal end. Returning
      // here keeps it from being recorded as a failure.
      if (e.is_eof() || e.kind() == JoinError::Kind::TimedOut) co_return;
      throw;
    }
    // The clock of later requests is not compared: the counter nonce already makes a repeated or
    // reordered message fail to decrypt.
    auto next = parse_join_request(to_owner.open(frame));
    next.request.from = from;
    const bool redeem = next.request.type == JoinRequestType::Redeem;
    JoinReply r = co_await dispatch_join_request(window, handler, std::move(next.request));
    if (redeem && is_2xx(r.status)) out.redeemed = true;
    co_await write_join_frame(socket, to_joiner.seal(encode_join_reply(r)), limits.request_timeout);
    ++out.served;
  }
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& ep) { return fmt::format("{}:{}", ep.address().to_string(), ep.port()); }

// Both ends must build these bytes identically, since Noise hashes the prologue into the
// handshake: the tag, the token, a newline, then the 32 key bytes.
Bytes join_prologue(std::string_view token, const Key32& owner_ed) {
  Bytes out;
  out.reserve(kJoinPrologueTag.size() + token.size() + 1 + owner_ed.size());
  out.insert(out.end(), kJoinPrologueTag.begin(), kJoinPrologueTag.end());
  out.insert(out.end(), token.begin(), token.end());
  out.push_back('\n');
  out.insert(out.end(), owner_ed.begin(), owner_ed.end());
  return out;
}

// Derives the handshake PSK from the 16-byte secret with HKDF, using an empty salt and a label of
// its own. The intermediate output is wiped after the copy; the caller owns the returned key.
Key32 join_psk(const std::array<std::uint8_t, 16>& secret) {
  auto okm = j8::crypto::hkdf({}, secret, text_bytes(kJoinPskInfo), 32);
  Key32 out;
  std::memcpy(out.data(), okm.data(), out.size());
  wipe(okm.data(), okm.size());
  return out;
}

Bytes encode_join_request(const JoinRequest& request, std::uint64_t clock_ms) {
  if (request.body.size() > kJoinBodyMax) throw JoinError::frame_too_large(request.body.size());
  Bytes out;
  // The fixed part is 13 bytes: 4 of magic, 8 of clock and 1 of type. A 20-byte body therefore
  // gives a 33-byte payload.
  out.reserve(13 + request.body.size());
  out.insert(out.end(), kJoinMagic.begin(), kJoinMagic.end());
  append_u64(out, clock_ms);
  out.push_back(static_cast<std::uint8_t>(request.type));
  out.insert(out.end(), request.body.begin(), request.body.end());
  return out;
}

ParsedJoinRequest parse_join_request(ByteView p) {
  // At least 13 bytes are needed, which allows an empty body. The size test comes first, so the
  // comparison and the reads below stay in bounds.
  if (p.size() <= 12 || std::memcmp(p.data(), kJoinMagic.data(), kJoinMagic.size()) != 0)
    throw JoinError::protocol("bad request");
  const std::uint8_t type = p[12];
  if (type != 1 && type != 2) throw JoinError::protocol("unknown request type");
  ParsedJoinRequest out;
  out.clock_ms = get_u64(p.data() + 4);
  out.request.type = static_cast<JoinRequestType>(type);
  out.request.body.assign(reinterpret_cast<const char*>(p.data()) + 13, p.size() - 13);
  return out;
}

Bytes encode_join_reply(const JoinReply& reply) {
  const bool too_large = reply.body.size() > kJoinBodyMax;
  // An oversized body is replaced by a short error with status 500 instead of throwing, so the
  // joiner still gets a well-formed answer. The view borrows from the reply, which outlives it
  // here.
  const std::string_view body = too_large ? std::string_view(R"({"error":"response_too_large"})") : reply.body;
  Bytes out;
  out.reserve(6 + body.size());
  out.insert(out.end(), kJoinMagic.begin(), kJoinMagic.end());
  append_u16(out, too_large ? 500 : reply.status);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<JoinReply> parse_join_reply(ByteView p) {
  // Six bytes, magic and status, are the minimum; a reply of exactly that size has an empty body.
  // Here a malformed reply is a nullopt rather than an exception, and the caller turns it into a
  // protocol error.
  if (p.size() < 6 || std::memcmp(p.data(), kJoinMagic.data(), kJoinMagic.size()) != 0) return std::nullopt;
  JoinReply r;
  r.status = get_u16(p.data() + 4);
  r.body.assign(reinterpret_cast<const char*>(p.data()) + 6, p.size() - 6);
  return r;
}

// Accepts an object with the single member "device", a string of 1 to 64 bytes. {"device":"a"}
// passes; an empty string or a second member fails. The size limit is applied before parsing, and
// the error code keeps malformed JSON from throwing.
bool status_body_is_valid(std::string_view body) {
  if (body.size() > kJoinStatusBodyMax) return false;
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.get_object();
  if (o.size() != 1) return false;
  auto* d = o.if_contains("device");
  if (!d || !d->is_string()) return false;
  const auto n = d->get_string().size();
  return n >= 1 && n <= 64;
}

// Runs a trial key exchange with a fixed scalar and reports whether it gives a shared secret. The
// result is discarded, so the scalar need not be secret.
bool x25519_key_usable(const Key32& public_key) {
  Key32 scalar;
  scalar.fill(0x5a);
  return j8::crypto::x25519_shared_secret(scalar, public_key).has_value();
}

std::uint64_t unix_time_now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives a negative count, which would become a huge number when
  // cast to unsigned.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint32_t check_join_frame_length(std::uint32_t length) {
  if (length < 1 || length > kJoinFrameMax) throw JoinError::frame_too_large(length);
  return length;
}

JoinWindow::JoinWindow(Token, Key32 owner_x_private, Key32 owner_ed, std::string token,
                       const std::array<std::uint8_t, 16>& secret, std::chrono::steady_clock::duration lifetime)
    : token_(std::move(token)),
      deadline_(Clock::now() + std::min<Clock::duration>(lifetime, kJoinLifetimeMax)),
      owner_x_private_(owner_x_private),
      owner_ed_(owner_ed),
      psk_(join_psk(secret)) {}

JoinWindow::~JoinWindow() {
  wipe(owner_x_private_);
  wipe(psk_);
}

std::shared_ptr<JoinWindow> JoinWindow::open(Key32 owner_x_private, Key32 owner_ed, std::string token,
                                             const std::array<std::uint8_t, 16>& secret,
                                             std::chrono::steady_clock::duration lifetime) {
  auto w = std::make_shared<JoinWindow>(Token{}, owner_x_private, owner_ed, std::move(token), secret, lifetime);
  // The window keeps its own copy of the private key and wipes it on destruction; this clears the
  // parameter's copy.
  wipe(owner_x_private);
  return w;
}

bool JoinWindow::is_open() const {
  std::lock_guard lock(m_);
  return !closed_ && Clock::now() < deadline_;
}

void JoinWindow::stop() {
  {
    std::lock_guard lock(m_);
    // The flag is set before the signal, so a waiter that wakes finds is_open() already false.
    closed_ = true;
  }
  closed_signal_.set();
}

asio::awaitable<void> JoinWindow::closed_or_expired() {
  // A window that has already ended returns at once, with no wait on a deadline in the past.
  if (!is_open()) co_return;
  // The deadline is fixed at construction; only the flag needs the wait.
  // Either end is the answer: the time limit is not a failure here.
  const auto left = deadline_ - Clock::now();
  co_await j8::async::with_timeout(left, closed_signal_.wait());
}

bool JoinWindow::try_claim() {
  std::lock_guard lock(m_);
  // Test and change happen under one lock, so of two simultaneous redeems only one gets the claim.
  // Redeemed is as final as Claimed here, because only Free can be taken.
  if (closed_ || Clock::now() >= deadline_ || claim_ != Claim::Free) return false;
  claim_ = Claim::Claimed;
  return true;
}

void JoinWindow::finish_claim(bool success) {
  std::lock_guard lock(m_);
  // A failed redeem frees the invite for another try; a successful one spends it for the life of
  // the window.
  claim_ = success ? Claim::Redeemed : Claim::Free;
}

void JoinWindow::remember_ephemeral(const Key32& key) {
  std::lock_guard lock(m_);
  if (ephemerals_.contains(key)) throw JoinError::replayed();
  // When full, the set refuses newcomers rather than dropping old keys, since a forgotten key
  // could be replayed. NotLive also means that the peer is not charged with a failure.
  if (ephemerals_.size() >= kJoinEphemeralMax) throw JoinError::not_live();
  ephemerals_.insert(key);
}

bool JoinWindow::token_matches(std::string_view body) const {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return false;
  auto* t = v.get_object().if_contains("token");
  // Only the token member is checked; other members are left for the handler to interpret.
  return t && t->is_string() && std::string_view(t->get_string()) == token_;
}

// Counts failures per address in a window that starts at the first one and does not slide. A full
// table is first cleared of lapsed entries; if that frees nothing, a new address is not recorded,
// while known ones are still counted.
void JoinFailures::record(const asio::ip::address& peer, Clock::time_point now) {
  std::lock_guard lock(m_);
  if (entries_.size() >= kJoinFailuresMax && !entries_.contains(peer)) {
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.start >= kJoinFailureWindow; });
    if (entries_.size() >= kJoinFailuresMax) return;
  }
  // A new entry starts at 0 because the increment below also runs for it, making the first failure
  // count as 1.
  auto [it, fresh] = entries_.try_emplace(peer, Entry{0, now});
  if (now - it->second.start > kJoinFailureWindow) {
    it->second = Entry{1, now};
  } else {
    ++it->second.count;
  }
}

bool JoinFailures::locked_out(const asio::ip::address& peer, Clock::time_point now) const {
  std::lock_guard lock(m_);
  auto it = entries_.find(peer);
  // The lock-out ends by itself once the window has passed since the first failure; the entry may
  // stay in the table until record() resets or erases it.
  return it != entries_.end() && it->second.count >= kJoinFailureThreshold && now - it->second.start < kJoinFailureWindow;
}

std::size_t JoinFailures::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

// Runs one connection to its end and turns standard exceptions, including the handler's, into a
// stored error. The listener frees the connection's slot only after this returns, so an escaping
// exception would keep the slot taken.
asio::awaitable<void> serve_join_connection(tcp::socket socket, std::shared_ptr<JoinWindow> window,
                                            std::shared_ptr<JoinFailures> failures, JoinHandler handler) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  ServeOutcome out;
  std::optional<JoinError> error;
  try {
    co_await serve_join_requests(socket, *window, handler, out);
  } catch (const JoinError& e) {
    error = e;
  } catch (const std::exception& e) {
    error = JoinError::io(e.what());
  }
  // A refusal is counted before the socket closes: the peer sees the close
  // and may dial again at once, and that dial must already meet the count.
  if (error && error->kind() != JoinError::Kind::NotLive) failures->record(peer.address());
  socket.close(ec);
  if (!error) {
    j8::log::info(kJoinLog, "Z8 Idadar: join connection from {} served ({} request{}{})", endpoint_text(peer), out.served,
                  out.served == 1 ? "" : "s", out.redeemed ? ", redeemed" : "");
    co_return;
  }
  if (error->kind() == JoinError::Kind::NotLive) co_return;
  j8::log::debug(kJoinLog, "Z8 Idadar: join connection from {} refused: {}", endpoint_text(peer), error->what());
}

// Tries the addresses one after another and returns the first well-formed reply, whatever its
// status: a 409 is an answer, not a reason to try the next address. Connection failures and
// JoinErrors move on to the next one.
asio::awaitable<JoinReply> send_join_request(JoinTarget target, JoinRequest request) {
  const JoinLimits limits;
  // This text is reported as it stands when the address list is empty; otherwise each failed
  // attempt overwrites it, so the final error names the last address tried.
  std::string last = "the join code carries no address";
  auto ex = co_await asio::this_coro::executor;
  for (const auto& addr : target.addresses) {
    tcp::socket socket(ex);
    boost::system::error_code ec;
    bool connected = co_await j8::async::with_timeout(
        kJoinConnectTimeout, [](tcp::socket& s, tcp::endpoint to, boost::system::error_code& ec) -> asio::awaitable<void> {
          co_await s.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
        }(socket, addr, ec));
    if (!connected) {
      last = endpoint_text(addr) + ": timed out";
      continue;
    }
    if (ec) {
      last = endpoint_text(addr) + ": " + ec.message();
      continue;
    }
    try {
      socket.set_option(tcp::no_delay(true), ec);
      if (!x25519_key_usable(target.owner_x)) throw JoinError::protocol("unusable Mac key");
      NoiseHandshake::Options o;
      o.pattern = NoisePattern::NKpsk0;
      o.initiator = true;
      o.prologue = join_prologue(target.token, target.owner_ed);
      o.remote_static = target.owner_x;
      o.psk = join_psk(target.secret);
      // A handshake object belongs to one connection, so each address gets a new one, and the
      // clock in its first message is read afresh.
      NoiseHandshake hs(std::move(o));
      Bytes frame1;
      try {
        frame1 = hs.write_message(encode_join_request(request, unix_time_now_ms()));
      } catch (const NoiseError& e) {
        throw JoinError::noise(e.what());
      }
      co_await write_join_frame(socket, frame1, limits.handshake_timeout);
      Bytes frame2 = co_await read_frame_within(socket, limits.handshake_timeout, nullptr);
      Bytes payload;
      try {
        payload = hs.read_message(frame2);
      } catch (const NoiseError& e) {
        throw JoinError::noise(e.what());
      }
      auto reply = parse_join_reply(payload);
      // Besides parsing, the reply must have completed the handshake.
      if (!reply || !hs.finished()) throw JoinError::protocol("bad response");
      socket.close(ec);
      co_return std::move(*reply);
    } catch (const JoinError& e) {
      last = fmt::format("{}: {} (is the join code still valid? it works for 10 minutes)", endpoint_text(addr), e.what());
    }
  }
  throw j8::Error("could not reach the owner's computer to join: " + last);
}

bool ipv4_in_subnet(const asio::ip::address_v4& peer, const asio::ip::address_v4& net, std::uint8_t prefix) {
  if (prefix > 32) return false;
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For prefix 24
  // the mask is 0xffffff00: addresses differing by 0x4d match, those differing by 0x100 do not.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return ((peer.to_uint() ^ net.to_uint()) & mask) == 0;
}

asio::awaitable<void> run_join_listener(tcp::acceptor& acceptor, std::shared_ptr<JoinWindow> window,
                                        std::shared_ptr<JoinFailures> failures, JoinHandler handler,
                                        std::optional<JoinSubnet> subnet) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the connection tasks, which may outlive this coroutine and still have to decrement
  // the count.
  auto running = std::make_shared<std::atomic<std::size_t>>(0);
  while (window->is_open()) {
    tcp::socket socket(ex);
    boost::system::error_code ec;
    // Accepting in short slices lets the loop notice a closed or expired window even when nobody
    // connects.
    bool accepted = co_await j8::async::with_timeout(
        kJoinAcceptSlice, [](tcp::acceptor& a, tcp::socket& s, boost::system::error_code& ec) -> asio::awaitable<void> {
          co_await a.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
        }(acceptor, socket, ec));
    if (!accepted) continue;
    if (ec) {
      // The pause keeps an accept error that repeats at once from turning this into a busy loop.
      co_await j8::async::sleep_for(kJoinAcceptPause);
      continue;
    }
    const auto peer = socket.remote_endpoint(ec);
    if (ec) continue;
    // With a subnet set, peers without an IPv4 address are refused too. This and the refusals
    // below drop the socket, whose destructor closes it, before any handshake work is done.
    if (subnet && (!peer.address().is_v4() || !ipv4_in_subnet(peer.address().to_v4(), subnet->address, subnet->prefix)))
      continue;
    if (failures->locked_out(peer.address())) continue;
    // Only this loop increments the count, while tasks merely decrement it, so checking first and
    // adding afterwards cannot exceed the limit.
    if (running->load() >= kJoinListenerSlots) continue;
    socket.set_option(tcp::no_delay(true), ec);
    running->fetch_add(1);
    // State is passed as arguments, not captured: the coroutine frame keeps its parameters,
    // whereas the lambda object is gone once this statement ends.
    asio::co_spawn(ex,
                   [](tcp::socket s, std::shared_ptr<JoinWindow> w, std::shared_ptr<JoinFailures> f, JoinHandler h,
                      std::shared_ptr<std::atomic<std::size_t>> running) -> asio::awaitable<void> {
                     co_await serve_join_connection(std::move(s), std::move(w), std::move(f), std::move(h));
                     running->fetch_sub(1);
                   }(std::move(socket), window, failures, handler, running),
                   asio::detached);
  }
}

}  // namespace j8::connect
