#include "remote/shared/j8-connect/record_layer.hpp"

#include <cstring>

#include <openssl/evp.h>

#include "base/crypto/constant_time.hpp"
#include "base/crypto/sha256.hpp"

namespace j8::connect {

namespace cr = j8::crypto;

// ChaCha20-Poly1305 on OpenSSL with contexts kept for the session's life, so
// that sealing and opening allocate nothing beyond the output.
struct RecordSession::Cipher {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  Cipher() {
    if (!enc || !dec || EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1)
      throw std::bad_alloc();
  }
  ~Cipher() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  // Writes ciphertext and tag (head.size() + plaintext.size() + 16 bytes)
  // to out; the plaintext is `head` followed by `plaintext`, sealed as one
  // without joining them first.
  void seal(const Key32& key, const std::uint8_t nonce[12], ByteView aad, ByteView head, ByteView plaintext,
            std::uint8_t* out) {
    int len = 0, more = 0;
    if (EVP_EncryptInit_ex(enc, nullptr, nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(enc, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
      throw std::runtime_error("ChaCha20-Poly1305 encryption failed");
    std::size_t done = 0;
    if (!head.empty()) {
      if (EVP_EncryptUpdate(enc, out, &len, head.data(), static_cast<int>(head.size())) != 1)
        throw std::runtime_error("ChaCha20-Poly1305 encryption failed");
      done += static_cast<std::size_t>(len);
    }
    if (!plaintext.empty()) {
      if (EVP_EncryptUpdate(enc, out + done, &more, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        throw std::runtime_error("ChaCha20-Poly1305 encryption failed");
      done += static_cast<std::size_t>(more);
    }
    const std::size_t total = head.size() + plaintext.size();
    if (EVP_EncryptFinal_ex(enc, out + done, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, out + total) != 1)
      throw std::runtime_error("ChaCha20-Poly1305 encryption failed");
  }
  // The first head.size() bytes of the plaintext go to `head` (when the
  // plaintext is that long), the rest to `out`.
  bool open(const Key32& key, const std::uint8_t nonce[12], ByteView aad, ByteView ct, std::span<std::uint8_t> head,
            Bytes& out) {
    const std::size_t n = ct.size() - kAeadTagLen;
    const std::size_t h = n >= head.size() ? head.size() : 0;
    out.resize(n - h);
    int len = 0;
    std::uint8_t tag[16];
    std::memcpy(tag, ct.data() + n, 16);
    std::uint8_t scratch;
    if (EVP_DecryptInit_ex(dec, nullptr, nullptr, key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(dec, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
      return false;
    if (h && EVP_DecryptUpdate(dec, head.data(), &len, ct.data(), static_cast<int>(h)) != 1) return false;
    return EVP_DecryptUpdate(dec, n - h ? out.data() : &scratch, &len, ct.data() + h, static_cast<int>(n - h)) == 1 &&
           EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
           EVP_DecryptFinal_ex(dec, &scratch, &len) == 1;
  }
};

namespace {

Key32 epoch_zero_key(const Key32& secret) {
  auto out = cr::hkdf({}, secret, cr::as_bytes(kEpochZeroInfo), 32);
  Key32 k;
  std::memcpy(k.data(), out.data(), 32);
  wipe(out.data(), out.size());
  return k;
}

void record_nonce(std::uint8_t nonce[12], std::uint8_t kind, std::uint64_t seq) {
  nonce[0] = kind;
  nonce[1] = nonce[2] = nonce[3] = 0;
  put_u64(nonce + 4, seq);
}

}  // namespace

Key32 ratchet_key(const Key32& key) {
  std::uint8_t info[kRatchetInfo.size() + 1];
  std::memcpy(info, kRatchetInfo.data(), kRatchetInfo.size());
  info[kRatchetInfo.size()] = 1;
  return cr::hmac_sha256(key, ByteView(info, sizeof info));
}

std::array<std::uint8_t, 32> resume_tag(const Key32& resume_key, bool ok, const SessionId& id,
                                        std::uint64_t counter, std::uint64_t received) {
  std::uint8_t msg[45];
  std::memcpy(msg, kResumeTagLabel.data(), 11);
  msg[11] = msg[12] = ok ? 1 : 0;
  std::memcpy(msg + 13, id.data(), 16);
  put_u64(msg + 29, counter);
  put_u64(msg + 37, received);
  return cr::hmac_sha256(resume_key, ByteView(msg, sizeof msg));
}

Bytes encode_resume_message(MessageType type, const SessionId& id, std::uint64_t counter,
                            std::uint64_t received, const std::array<std::uint8_t, 32>& tag) {
  Bytes out(kResumeMessageLen);
  out[0] = static_cast<std::uint8_t>(type);
  std::memcpy(out.data() + 1, id.data(), 16);
  put_u64(out.data() + 17, counter);
  put_u64(out.data() + 25, received);
  std::memcpy(out.data() + 33, tag.data(), 32);
  return out;
}

RecordSession::RecordSession(SessionRole role, std::string peer, const SessionKeys& keys, Instant now)
    : cipher_(std::make_unique<Cipher>()),
      role_(role),
      peer_(std::move(peer)),
      session_id_(keys.session_id),
      send_key_(epoch_zero_key(keys.send_secret)),
      epoch_start_(now),
      receive_key_(epoch_zero_key(keys.receive_secret)),
      resume_key_(keys.resume_key) {}

RecordSession::~RecordSession() {
  wipe(send_key_);
  wipe(receive_key_);
  wipe(next_receive_key_);
  wipe(resume_key_);
}
RecordSession::RecordSession(RecordSession&&) noexcept = default;
RecordSession& RecordSession::operator=(RecordSession&&) noexcept = default;

void RecordSession::note_ack_sent() {
  last_ack_sent_ = received_;
  unacked_receipts_ = 0;
  ack_timer_.reset();
}

void RecordSession::start_ack_timer(Instant now) {
  if (!ack_timer_) ack_timer_ = now;
}

Bytes RecordSession::seal_record(RecordKind kind, std::uint64_t seq, ByteView plaintext, ByteView head) {
  Bytes out(kRecordHeaderLen + head.size() + plaintext.size() + kAeadTagLen);
  out[0] = static_cast<std::uint8_t>(MessageType::Record);
  out[1] = static_cast<std::uint8_t>(kind);
  put_u32(out.data() + 2, send_epoch_);
  put_u64(out.data() + 6, seq);
  std::uint8_t nonce[12];
  record_nonce(nonce, out[1], seq);
  cipher_->seal(send_key_, nonce, ByteView(out.data(), kRecordHeaderLen), head, plaintext,
                out.data() + kRecordHeaderLen);
  return out;
}

Bytes RecordSession::seal_data(ByteView payload, Instant now) {
  if (records_this_epoch_ >= kEpochMaxRecords || bytes_this_epoch_ >= kEpochMaxBytes ||
      now - epoch_start_ >= kEpochMaxAge) {
    Key32 next = ratchet_key(send_key_);
    wipe(send_key_);
    send_key_ = next;
    wipe(next);
    ++send_epoch_;
    epoch_start_ = now;
    records_this_epoch_ = 0;
    bytes_this_epoch_ = 0;
  }
  const std::uint64_t seq = next_data_seq_++;
  // The plaintext is the acknowledgement, then the payload, sealed in place.
  std::uint8_t ack[8];
  put_u64(ack, received_);
  Bytes sealed = seal_record(RecordKind::Data, seq, payload, ByteView(ack, 8));
  note_ack_sent();
  ++records_this_epoch_;
  bytes_this_epoch_ += payload.size();
  queued_bytes_ += sealed.size();
  resend_.emplace_back(seq, sealed);
  return sealed;
}

Bytes RecordSession::seal_control(ControlKind kind, std::uint64_t value, Instant now) {
  const std::uint64_t seq = next_control_seq_++;
  std::uint8_t plain[kControlPlaintextLen];
  plain[0] = static_cast<std::uint8_t>(kind);
  put_u64(plain + 1, received_);
  if (kind == ControlKind::Ping) value = seq;
  put_u64(plain + 9, value);
  note_ack_sent();
  if (kind == ControlKind::Ping) {
    pings_[seq] = now;
    // A peer that never answers must not grow the table: the oldest goes.
    while (pings_.size() > kMaxPendingPings) pings_.erase(pings_.begin());
  }
  return seal_record(RecordKind::Control, seq, ByteView(plain, sizeof plain));
}

void RecordSession::trim_acknowledged(std::uint64_t ack) {
  while (!resend_.empty() && resend_.front().first < ack) {
    queued_bytes_ -= resend_.front().second.size();
    resend_.pop_front();
  }
}

std::vector<Bytes> RecordSession::pending_records() {
  std::vector<Bytes> out;
  out.reserve(resend_.size());
  for (const auto& [seq, msg] : resend_) out.push_back(msg);
  resent_ += out.size();
  return out;
}

OpenResult RecordSession::open_record(const RecordMsg& r, Instant now) {
  OpenResult result;
  if (r.ciphertext.size() < kAeadTagLen) throw ConnectError::protocol("short record");
  const bool data = r.record_kind == 0;
  if (data) {
    if (r.sequence > received_) {
      result.gap = true;
      return result;
    }
    if (r.sequence < received_) {
      if (unacked_receipts_ < 1) unacked_receipts_ = 1;
      start_ack_timer(now);
      return result;
    }
  } else if (control_seen_ && r.sequence <= highest_control_) {
    return result;
  }

  bool next_epoch = false;
  const Key32* key = nullptr;
  if (r.epoch == receive_epoch_) {
    key = &receive_key_;
  } else if (receive_epoch_ != UINT32_MAX && r.epoch == receive_epoch_ + 1) {
    if (!next_receive_ready_) {
      next_receive_key_ = ratchet_key(receive_key_);
      next_receive_ready_ = true;
    }
    key = &next_receive_key_;
    next_epoch = true;
  } else {
    throw ConnectError::decrypt();
  }
  std::uint8_t nonce[12];
  record_nonce(nonce, r.record_kind, r.sequence);
  Bytes plain;
  // A data record's acknowledgement is taken apart from its payload.
  std::uint8_t ack[8];
  std::span<std::uint8_t> head = data ? std::span<std::uint8_t>(ack, 8) : std::span<std::uint8_t>();
  if (!cipher_->open(*key, nonce, r.header, r.ciphertext, head, plain)) throw ConnectError::decrypt();

  if (data) {
    if (next_epoch) {
      wipe(receive_key_);
      receive_key_ = next_receive_key_;
      wipe(next_receive_key_);
      next_receive_ready_ = false;
      receive_epoch_ = r.epoch;
    }
    if (r.ciphertext.size() < kAeadTagLen + 8) throw ConnectError::protocol("short data record");
    ++received_;
    ++unacked_receipts_;
    start_ack_timer(now);
    trim_acknowledged(get_u64(ack));
    result.data = std::move(plain);
    return result;
  }

  if (plain.size() != kControlPlaintextLen) throw ConnectError::protocol("bad control record");
  control_seen_ = true;
  highest_control_ = r.sequence;
  trim_acknowledged(get_u64(plain.data() + 1));
  const std::uint64_t value = get_u64(plain.data() + 9);
  switch (plain[0]) {
    case static_cast<std::uint8_t>(ControlKind::Ack): break;
    case static_cast<std::uint8_t>(ControlKind::Ping):
      result.answers.push_back(seal_control(ControlKind::Pong, value, now));
      break;
    case static_cast<std::uint8_t>(ControlKind::Pong):
      if (auto it = pings_.find(value); it != pings_.end()) {
        result.rtt = now >= it->second ? now - it->second : Clock::duration::zero();
        pings_.erase(it);
      }
      break;
    case static_cast<std::uint8_t>(ControlKind::SessionClose): result.close_code = value; break;
    default: throw ConnectError::protocol("unknown control kind");
  }
  return result;
}

KeepaliveResult RecordSession::keepalive_tick(Instant now, Instant last_heard, Instant& last_ping,
                                              bool& silence_reported) {
  using std::chrono::seconds;
  KeepaliveResult r;
  const auto heard = std::chrono::duration_cast<seconds>(now - last_heard).count();
  const auto pinged = std::chrono::duration_cast<seconds>(now - last_ping).count();
  if (heard >= static_cast<long long>(kSilenceSecs)) {
    if (!silence_reported) {
      silence_reported = true;
      r.silent = true;
    }
  } else if (heard >= static_cast<long long>(kPingAfterSecs) &&
             pinged >= static_cast<long long>(kPingAfterSecs)) {
    r.ping = seal_control(ControlKind::Ping, 0, now);
    last_ping = now;
  }
  return r;
}

Bytes RecordSession::tagged_resume(MessageType type, std::uint64_t counter) {
  auto tag = resume_tag(resume_key_, type == MessageType::ResumeOk, session_id_, counter, received_);
  return encode_resume_message(type, session_id_, counter, received_, tag);
}

Bytes RecordSession::make_resume() {
  ++resume_counter_;
  Bytes m = tagged_resume(MessageType::Resume, resume_counter_);
  note_ack_sent();
  return m;
}

std::vector<Bytes> RecordSession::accept_resume(const ResumeMsg& m) {
  if (role_ != SessionRole::Machine || !cr::constant_time_equal(m.session_id, session_id_))
    throw ConnectError::protocol("resume for another session");
  auto want = resume_tag(resume_key_, false, m.session_id, m.counter, m.received);
  if (!cr::constant_time_equal(want, m.tag)) throw ConnectError::decrypt();
  if (m.counter <= last_accepted_resume_) throw ConnectError::protocol("replayed resume");
  if (m.received > next_data_seq_)
    throw ConnectError::protocol("resume claims records that were never sent");
  last_accepted_resume_ = m.counter;
  ++resumes_;
  std::vector<Bytes> out;
  out.push_back(tagged_resume(MessageType::ResumeOk, m.counter));
  note_ack_sent();
  trim_acknowledged(m.received);
  auto rest = pending_records();
  for (auto& r : rest) out.push_back(std::move(r));
  return out;
}

std::vector<Bytes> RecordSession::accept_resume_ok(const ResumeMsg& m) {
  if (role_ != SessionRole::Client || !cr::constant_time_equal(m.session_id, session_id_))
    throw ConnectError::protocol("resume_ok for another session");
  auto want = resume_tag(resume_key_, true, m.session_id, m.counter, m.received);
  if (!cr::constant_time_equal(want, m.tag)) throw ConnectError::decrypt();
  if (m.counter != resume_counter_ || m.counter <= last_accepted_resume_)
    throw ConnectError::protocol("stale resume_ok");
  if (m.received > next_data_seq_)
    throw ConnectError::protocol("resume_ok claims records that were never sent");
  last_accepted_resume_ = m.counter;
  ++resumes_;
  trim_acknowledged(m.received);
  return pending_records();
}

}  // namespace j8::connect
