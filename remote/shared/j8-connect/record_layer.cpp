/*
 * Seals and opens a session's records and keeps what is needed to carry the session over to a new
 * connection. Each data record stays in resend_ until the peer's received count covers it, and
 * that count travels inside both data and control records. Data is accepted only in exact
 * sequence, control records only with rising numbers. The sealing side decides when its key
 * ratchets to a new epoch, and the opening side follows one step at a time. Resume messages,
 * tagged with a separate key, exchange the received counts and yield the records to send again.
 */
#include "remote/shared/j8-connect/record_layer.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>

#include "base/crypto/aead.hpp"
#include "base/crypto/constant_time.hpp"
#include "base/crypto/sha256.hpp"

namespace j8::connect {

namespace cr = j8::crypto;

// ChaCha20-Poly1305 with one context per direction, kept for the session's
// life: a record pays only its nonce, the updates and the tag, and the key
// is loaded again only when the epoch changes. Each piece is one update over
// contiguous bytes: OpenSSL's bulk path is much slower on a piece split
// further than the copy that would join it.
struct RecordSession::Cipher {
  cr::AeadStream enc{cr::AeadStream::Direction::Seal};
  cr::AeadStream dec{cr::AeadStream::Direction::Open};
  Bytes scratch;  // opened plaintext, reused
  ~Cipher() {
    if (!scratch.empty()) wipe(scratch.data(), scratch.size());
  }
  // Seals in one pass the `n` plaintext bytes at `out`, in place, then the
  // pieces, written after them; the tag follows.
  void seal(const Key32& key, const cr::AeadNonce& nonce, ByteView aad, std::uint8_t* out, std::size_t n,
            std::initializer_list<ByteView> pieces = {}) {
    // The tag lands right behind the last sealed byte, so the buffer at `out` needs room for total
    // bytes plus the tag. At most two pieces are passed to the cipher.
    std::size_t total = n;
    for (ByteView p : pieces) total += p.size();
    ByteView head(out, n);
    if (pieces.size() == 0) {
      enc.seal(key, nonce, aad, {head}, out, out + total);
    } else {
      auto p = pieces.begin();
      ByteView first = *p++;
      ByteView second = p != pieces.end() ? *p : ByteView{};
      enc.seal(key, nonce, aad, {head, first, second}, out, out + total);
    }
  }
  // Opens `ct` (with its tag): its first `head` plaintext bytes into
  // `scratch`, the rest into the pieces, which hold at least that much.
  bool open(const Key32& key, const cr::AeadNonce& nonce, ByteView aad, ByteView ct, std::size_t head,
            std::initializer_list<std::span<std::uint8_t>> pieces = {}) {
    // The caller must ensure that `ct` holds at least a tag and that `head` is at most n; both
    // subtractions here are unsigned.
    const std::size_t n = ct.size() - kAeadTagLen;
    // Growing the buffer moves it, which invalidates earlier views into it. The large minimum
    // keeps that rare.
    if (scratch.size() < head + 1) scratch.resize(std::max<std::size_t>(head + 1, kMaxFramePayload));
    const std::uint8_t* tag = ct.data() + n;
    ct = ct.first(n);
    std::span<std::uint8_t> first(scratch.data(), head);
    std::size_t rest = n - head;
    std::span<std::uint8_t> out[3];
    std::size_t k = 0;
    for (auto p : pieces) {
      if (k == 3) break;
      // Each piece is cut to what is left: with 100 bytes to place, pieces of 60 and 64 take 60
      // and 40.
      out[k] = p.first(std::min(p.size(), rest));
      rest -= out[k++].size();
    }
    // Pieces too small for the plaintext are refused before any decryption, and the caller sees
    // the same result as for a bad tag.
    if (rest != 0) return false;
    return dec.open(key, nonce, aad, ct, tag, {first, out[0], out[1], out[2]});
  }
};

namespace {

Key32 epoch_zero_key(const Key32& secret) {
  auto out = cr::hkdf({}, secret, cr::as_bytes(kEpochZeroInfo), 32);
  Key32 k;
  std::memcpy(k.data(), out.data(), 32);
  // The derived bytes are a second copy of the key, so they are cleared once k holds them.
  wipe(out.data(), out.size());
  return k;
}

// The kind is part of the nonce because data and control records count separately under one key:
// data 5 and control 5 must not share a nonce. Bytes 1 to 3 stay zero and the sequence fills bytes
// 4 to 11.
cr::AeadNonce record_nonce(std::uint8_t kind, std::uint64_t seq) {
  cr::AeadNonce nonce{};
  nonce[0] = kind;
  put_u64(nonce.data() + 4, seq);
  return nonce;
}

}  // namespace

// Derives the next epoch's key from the current one through HMAC, which cannot be run backwards:
// holding the new key does not reveal the old. Both ends must step the same number of times.
Key32 ratchet_key(const Key32& key) {
  std::uint8_t info[kRatchetInfo.size() + 1];
  std::memcpy(info, kRatchetInfo.data(), kRatchetInfo.size());
  info[kRatchetInfo.size()] = 1;
  return cr::hmac_sha256(key, ByteView(info, sizeof info));
}

std::array<std::uint8_t, 32> resume_tag(const Key32& resume_key, bool ok, const SessionId& id,
                                        std::uint64_t counter, std::uint64_t received) {
  // 11 label bytes, 2 flag bytes, 16 of session id and two 8-byte counts make 45. The flag bytes
  // differ between a resume and its answer, so neither tag can stand in for the other.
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
  // The fields are type 1, id 16, counter 8, received 8 and tag 32 bytes, ending at offset 65.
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
// The keys are arrays, so moving copies them, and the moved-from object wipes its own copy when
// destroyed. Its cipher_ is gone, so it must not seal or open again.
RecordSession::RecordSession(RecordSession&&) noexcept = default;
RecordSession& RecordSession::operator=(RecordSession&&) noexcept = default;

// Call this only when a message carrying the current received_ has been built, since it marks
// every receipt so far as acknowledged.
void RecordSession::note_ack_sent() {
  last_ack_sent_ = received_;
  unacked_receipts_ = 0;
  ack_timer_.reset();
}

void RecordSession::start_ack_timer(Instant now) {
  // A running timer is left alone, so it holds the time of the first receipt since the last
  // acknowledgement, not the latest.
  if (!ack_timer_) ack_timer_ = now;
}

// Seals under the current send key without checking the epoch limits; only seal_data_kept moves
// the epoch. The header is the associated data, so changing the type, kind, epoch or sequence on
// the way makes opening fail.
Bytes RecordSession::seal_record(RecordKind kind, std::uint64_t seq, ByteView plaintext, ByteView head) {
  const std::size_t n = head.size() + plaintext.size();
  Bytes out(kRecordHeaderLen + n + kAeadTagLen);
  std::uint8_t* header = out.data();
  header[0] = static_cast<std::uint8_t>(MessageType::Record);
  header[1] = static_cast<std::uint8_t>(kind);
  put_u32(header + 2, send_epoch_);
  put_u64(header + 6, seq);
  if (!head.empty()) std::memcpy(header + kRecordHeaderLen, head.data(), head.size());
  if (!plaintext.empty()) std::memcpy(header + kRecordHeaderLen + head.size(), plaintext.data(), plaintext.size());
  const auto nonce = record_nonce(header[1], seq);
  cipher_->seal(send_key_, nonce, ByteView(header, kRecordHeaderLen), header + kRecordHeaderLen, n);
  return out;
}

ByteView RecordSession::seal_data_kept(ByteView payload, Instant now) { return seal_data_kept(payload, {}, now); }

// Returns a view into the buffer held by resend_. It is good until the record is acknowledged,
// after which the buffer may be reused for another record.
ByteView RecordSession::seal_data_kept(ByteView first, ByteView second, Instant now) {
  // The limits are tested before this record is counted, so the one that crosses the byte limit
  // still goes out under the old key and the next one ratchets.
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
  const std::size_t n = first.size() + second.size();
  // The record is sealed into the copy kept for resending, in the buffer of
  // one acknowledged before: no allocation, and the cipher reads the
  // payload where it lies.
  std::shared_ptr<RawBytes> kept;
  if (!spare_.empty()) {
    kept = std::move(spare_.back());
    spare_.pop_back();
  } else {
    kept = std::make_shared<RawBytes>();
  }
  kept->resize(kRecordHeaderLen + 8 + n + kAeadTagLen);
  std::uint8_t* header = kept->data();
  header[0] = static_cast<std::uint8_t>(MessageType::Record);
  header[1] = static_cast<std::uint8_t>(RecordKind::Data);
  put_u32(header + 2, send_epoch_);
  put_u64(header + 6, seq);
  // The plaintext is the acknowledgement, then the payload.
  put_u64(header + kRecordHeaderLen, received_);
  const auto nonce = record_nonce(header[1], seq);
  cipher_->seal(send_key_, nonce, ByteView(header, kRecordHeaderLen), header + kRecordHeaderLen, 8, {first, second});
  note_ack_sent();
  ++records_this_epoch_;
  // The epoch budget counts payload bytes only, while queued_bytes_ counts the whole sealed
  // record. trim_acknowledged subtracts the same size() later, so a kept buffer must not be
  // resized while queued.
  bytes_this_epoch_ += n;
  queued_bytes_ += kept->size();
  resend_.emplace_back(seq, std::move(kept));
  return *resend_.back().second;
}

// Control records have their own sequence and are not kept for resending, so a lost one stays
// lost.
Bytes RecordSession::seal_control(ControlKind kind, std::uint64_t value, Instant now) {
  const std::uint64_t seq = next_control_seq_++;
  std::uint8_t plain[kControlPlaintextLen];
  plain[0] = static_cast<std::uint8_t>(kind);
  put_u64(plain + 1, received_);
  // A ping carries its own sequence number, which the pong echoes; that number finds the send time
  // in pings_.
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
  // An acknowledgement is a count, which is also the next sequence the peer expects: 5 releases
  // records 0 to 4 and keeps 5. An older or repeated count releases nothing.
  while (!resend_.empty() && resend_.front().first < ack) {
    auto& kept = resend_.front().second;
    queued_bytes_ -= kept->size();
    // A buffer a transport still holds (a write not done yet) is left to
    // it; one nobody else holds is reused.
    if (spare_.size() < kSpareRecords && kept.use_count() == 1) {
      // use_count gives no ordering by itself. The fence makes another thread's last use of the
      // buffer, before it dropped its reference, happen before the buffer is overwritten.
      std::atomic_thread_fence(std::memory_order_acquire);
      spare_.push_back(std::const_pointer_cast<RawBytes>(std::move(kept)));
    }
    resend_.pop_front();
  }
}

std::vector<Bytes> RecordSession::pending_records() {
  std::vector<Bytes> out;
  out.reserve(resend_.size());
  // The records are copied as first sealed, oldest first. Sealing again under the same sequence
  // and key but with a newer acknowledgement would reuse a nonce for different plaintext. The old
  // counts inside do no harm, as trimming ignores them.
  for (const auto& [seq, msg] : resend_) out.emplace_back(msg->begin(), msg->end());
  return out;
}

OpenResult RecordSession::open_record(const RecordMsg& r, Instant now) {
  OpenResult result = open_record_view(r, now);
  // Copies the payload out of the scratch buffer, so `data` outlives the next opening while
  // `payload` does not.
  if (result.payload) result.data.emplace(result.payload->begin(), result.payload->end());
  return result;
}

OpenResult RecordSession::open_record_view(const RecordMsg& r, Instant now) { return open_record_into(r, {}, now); }

OpenResult RecordSession::open_record_into(const RecordMsg& r, PipeRoom room, Instant now) {
  return open_record_into(r, room, {}, now);
}

OpenResult RecordSession::open_record_into(const RecordMsg& r, PipeRoom room, std::span<std::uint8_t> spill,
                                           Instant now) {
  return open_laid_out(r, room, spill, 0, now);
}

OpenResult RecordSession::open_record_around(const RecordMsg& r, std::size_t before, PipeRoom room, Instant now) {
  return open_laid_out(r, room, {}, before, now);
}

const Key32* RecordSession::receive_key_for(std::uint32_t epoch) {
  if (epoch == receive_epoch_) return &receive_key_;
  // Only the current epoch and the one after it are accepted. The UINT32_MAX test keeps the
  // addition from wrapping to epoch 0.
  if (receive_epoch_ == UINT32_MAX || epoch != receive_epoch_ + 1) return nullptr;
  if (!next_receive_ready_) {
    // The next key is derived but not adopted, so a forged epoch number cannot move the session
    // forward. open_laid_out adopts it after a data record has opened.
    next_receive_key_ = ratchet_key(receive_key_);
    next_receive_ready_ = true;
  }
  return &next_receive_key_;
}

// Deciphers the first payload bytes of the next expected data record without checking its tag or
// consuming it. The result is only a hint, for instance to choose where the payload should go,
// until the record has been opened. One 64-byte block less the acknowledgement allows up to 56
// bytes.
bool RecordSession::peek_payload(const RecordMsg& r, std::span<std::uint8_t> out) {
  if (r.record_kind != 0 || r.sequence != received_ || r.ciphertext.size() < kAeadTagLen + 8 + out.size()) return false;
  const Key32* key = receive_key_for(r.epoch);
  if (!key) return false;
  // The payload follows the 8-byte acknowledgement in the key stream's
  // first block, which is block 1: block 0 keys the tag.
  std::array<std::uint8_t, 64> block;
  if (8 + out.size() > block.size()) return false;
  std::memcpy(block.data(), r.ciphertext.data(), 8 + out.size());
  cr::chacha20_xor(*key, record_nonce(r.record_kind, r.sequence), std::span(block).first(8 + out.size()), 1);
  std::memcpy(out.data(), block.data() + 8, out.size());
  wipe(block.data(), block.size());
  return true;
}

// Checks the sequence, picks the key and the plaintext layout, opens, and only then advances the
// session. A returned payload is a view into the scratch buffer, valid until the next opening.
OpenResult RecordSession::open_laid_out(const RecordMsg& r, PipeRoom room, std::span<std::uint8_t> spill,
                                        std::size_t before, Instant now) {
  OpenResult result;
  if (r.ciphertext.size() < kAeadTagLen) throw ConnectError::protocol("short record");
  const bool data = r.record_kind == 0;
  if (data) {
    // An earlier record is missing. Nothing is consumed, and the same record can be opened once
    // those before it have arrived.
    if (r.sequence > received_) {
      result.gap = true;
      return result;
    }
    if (r.sequence < received_) {
      // A duplicate suggests the peer did not see the acknowledgement, so one is made due again.
      // The record itself is dropped undeciphered.
      if (unacked_receipts_ < 1) unacked_receipts_ = 1;
      start_ack_timer(now);
      return result;
    }
  } else if (control_seen_ && r.sequence <= highest_control_) {
    return result;
  }

  const Key32* key = receive_key_for(r.epoch);
  if (!key) throw ConnectError::decrypt();
  const bool next_epoch = r.epoch != receive_epoch_;
  const auto nonce = record_nonce(r.record_kind, r.sequence);
  const std::size_t opened_len = r.ciphertext.size() - kAeadTagLen;
  // A data payload that fits the room is opened straight into it; the
  // acknowledgement before it goes to the scratch buffer. Around the room:
  // the payload's first `before` bytes and the rest after the room go to
  // the scratch buffer, one after the other; a payload too short for that
  // is opened into the scratch buffer whole.
  const std::size_t given = room.size() + spill.size();
  // With before = 12, a room of 100 and 200 opened bytes, the scratch buffer gets 8 + 12 bytes,
  // the room 100, and the scratch buffer the last 80. The payload view then covers 12 + 80 = 92
  // bytes in one run.
  const bool around = data && before > 0 && room.size() > 0 && opened_len >= 8 + before + room.size();
  // A room and spill of 100 bytes together take 108 opened bytes, the acknowledgement being 8;
  // with 109 the whole record goes to the scratch buffer.
  const bool into_room = data && before == 0 && opened_len >= 8 && given > 0 && opened_len - 8 <= given;
  bool opened_ok;
  if (around) {
    const std::size_t head = 8 + before;
    // The buffer must reach its full size before `after` points into it; a resize inside open
    // would leave that span dangling.
    if (cipher_->scratch.size() < opened_len) cipher_->scratch.resize(std::max(opened_len, kMaxFramePayload));
    const std::span<std::uint8_t> after(cipher_->scratch.data() + head, opened_len - head - room.size());
    opened_ok = cipher_->open(*key, nonce, r.header, r.ciphertext, head, {room.first, room.second, after});
  } else if (into_room) {
    opened_ok = cipher_->open(*key, nonce, r.header, r.ciphertext, 8, {room.first, room.second, spill});
  } else {
    opened_ok = cipher_->open(*key, nonce, r.header, r.ciphertext, opened_len);
  }
  // Up to here an accepted sequence has changed neither received_ nor the epoch, so a record that
  // fails its tag does not advance the session.
  if (!opened_ok) throw ConnectError::decrypt();
  const std::uint8_t* opened = cipher_->scratch.data();

  if (data) {
    // Only a data record moves the epoch. A control record of the next epoch may arrive while data
    // of the current one is still due, and that data needs the old key.
    if (next_epoch) {
      wipe(receive_key_);
      receive_key_ = next_receive_key_;
      wipe(next_receive_key_);
      next_receive_ready_ = false;
      receive_epoch_ = r.epoch;
    }
    if (opened_len < 8) throw ConnectError::protocol("short data record");
    ++received_;
    ++unacked_receipts_;
    start_ack_timer(now);
    // In all three layouts the scratch buffer starts with the 8 acknowledgement bytes.
    trim_acknowledged(get_u64(opened));
    // The acknowledgement is taken apart from the payload.
    if (around) {
      result.written = room.size();
      result.payload = ByteView(opened + 8, opened_len - 8 - room.size());
    } else if (into_room) {
      result.written = opened_len - 8;
    } else {
      result.payload = ByteView(opened + 8, opened_len - 8);
    }
    return result;
  }

  if (opened_len != kControlPlaintextLen) throw ConnectError::protocol("bad control record");
  std::uint8_t plain[kControlPlaintextLen];
  std::memcpy(plain, opened, kControlPlaintextLen);
  // Recorded only after the tag has been verified, so a forged high number cannot shut out later
  // control records.
  control_seen_ = true;
  highest_control_ = r.sequence;
  trim_acknowledged(get_u64(plain + 1));
  const std::uint64_t value = get_u64(plain + 9);
  switch (plain[0]) {
    case static_cast<std::uint8_t>(ControlKind::Ack): break;
    case static_cast<std::uint8_t>(ControlKind::Ping):
      // The pong also carries received_ and so clears the pending acknowledgement; the caller has
      // to send it.
      result.answers.push_back(seal_control(ControlKind::Pong, value, now));
      break;
    case static_cast<std::uint8_t>(ControlKind::Pong):
      // A pong whose ping was evicted or already answered gives no round-trip time.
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

// The caller owns last_ping and silence_reported. The flag is set here but never cleared, so the
// caller must reset it for a later silence to be reported. Times are cut to whole seconds, and
// past the silence limit no more pings are made.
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
  // Each attempt gets a new counter, so an answer to an earlier attempt is recognised as stale.
  ++resume_counter_;
  Bytes m = tagged_resume(MessageType::Resume, resume_counter_);
  note_ack_sent();
  return m;
}

std::vector<Bytes> RecordSession::accept_resume(const ResumeMsg& m) {
  if (role_ != SessionRole::Machine || !cr::constant_time_equal(m.session_id, session_id_))
    throw ConnectError::protocol("resume for another session");
  // The tag is checked before the counter is compared or stored, so a message without the key
  // cannot use up counters.
  auto want = resume_tag(resume_key_, false, m.session_id, m.counter, m.received);
  if (!cr::constant_time_equal(want, m.tag)) throw ConnectError::decrypt();
  if (m.counter <= last_accepted_resume_) throw ConnectError::protocol("replayed resume");
  // Equality is valid: after sending records 0 to 4 next_data_seq_ is 5, and a peer that has them
  // all reports 5; 6 is refused.
  if (m.received > next_data_seq_)
    throw ConnectError::protocol("resume claims records that were never sent");
  last_accepted_resume_ = m.counter;
  ++resumes_;
  std::vector<Bytes> out;
  // The answer must stay ahead of the resent records, as the caller gets them in sending order.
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
  // The answer must match the latest make_resume, and the second test refuses another copy of an
  // answer already accepted.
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
