// The record layer: one side's RecordSession of one session. Seals payloads
// into numbered, acknowledged records under epoch keys (ChaCha20-Poly1305),
// opens the peer's records, keeps unacknowledged data records for resending,
// and runs the resumption exchange. Used from its session driver's task
// only; no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/shared/j8-connect/error.hpp"
#include "remote/shared/j8-connect/handshake.hpp"
#include "remote/shared/j8-connect/relay_frames.hpp"

namespace j8::connect {

enum class ControlKind : std::uint8_t { Ack = 1, Ping = 2, Pong = 3, SessionClose = 4 };
enum class RecordKind : std::uint8_t { Data = 0, Control = 1 };

struct OpenResult {
  // A data record's payload: a view of the session's own buffer, valid
  // until its next open_record_view.
  std::optional<ByteView> payload;
  // Instead, when it fit the room given: how many bytes were written there.
  std::optional<std::size_t> written;
  // The same bytes as a copy of their own (open_record only).
  std::optional<Bytes> data;
  std::vector<Bytes> answers;
  std::optional<std::chrono::nanoseconds> rtt;
  bool gap = false;
  std::optional<std::uint64_t> close_code;
};

// HKDF-Expand(key, "j8c1 ratchet", 32).
Key32 ratchet_key(const Key32& key);
// HMAC-SHA256 tag of a Resume (ok = false) or ResumeOk (ok = true).
std::array<std::uint8_t, 32> resume_tag(const Key32& resume_key, bool ok, const SessionId& id,
                                        std::uint64_t counter, std::uint64_t received);
Bytes encode_resume_message(MessageType type, const SessionId& id, std::uint64_t counter,
                            std::uint64_t received, const std::array<std::uint8_t, 32>& tag);

struct KeepaliveResult {
  bool silent = false;  // report RouteSilent
  std::optional<Bytes> ping;
};

class RecordSession {
 public:
  RecordSession(SessionRole role, std::string peer_device_id, const SessionKeys& keys, Instant now);
  ~RecordSession();
  RecordSession(RecordSession&&) noexcept;
  RecordSession& operator=(RecordSession&&) noexcept;

  // Seals a data record straight into the copy kept for resending and
  // returns a view of it, valid until the peer acknowledges the record.
  ByteView seal_data_kept(ByteView payload, Instant now);
  // The copy kept of the record sealed last, for a transport to send where
  // it lies; it is written again only once nobody else holds it.
  const SharedRecord& last_kept() const { return resend_.back().second; }
  // The same for a payload that lies in two pieces (a ring buffer's), read
  // where it lies.
  ByteView seal_data_kept(ByteView first, ByteView second, Instant now);
  Bytes seal_control(ControlKind kind, std::uint64_t value, Instant now);
  // The plaintext is `head` then `plaintext`.
  Bytes seal_record(RecordKind kind, std::uint64_t sequence, ByteView plaintext, ByteView head = {});
  // Throws ConnectError (Decrypt or Protocol). The payload is only viewed.
  OpenResult open_record_view(const RecordMsg& record, Instant now);
  // The same, writing a data payload that fits into `room` (only once the
  // record is found genuine) and giving its length in `written`. Without
  // room the payload is viewed as above.
  OpenResult open_record_into(const RecordMsg& record, PipeRoom room, Instant now);
  // The same, with what does not fit the room opened into `spill` after it.
  OpenResult open_record_into(const RecordMsg& record, PipeRoom room, std::span<std::uint8_t> spill, Instant now);
  // The first bytes of the payload of the data record that comes next, as
  // they would open, into `out`, its tag not checked: for a reader that
  // prepares where the payload goes before it opens it. False when the
  // record is not the next or holds less.
  bool peek_payload(const RecordMsg& record, std::span<std::uint8_t> out);
  // The same as open_record_into, with the payload's first `before` bytes
  // and what follows the room viewed in `payload`, one after the other,
  // and the room's bytes in between written there (`written`).
  OpenResult open_record_around(const RecordMsg& record, std::size_t before, PipeRoom room, Instant now);
  // The same, with the payload also copied out into `data`.
  OpenResult open_record(const RecordMsg& record, Instant now);
  void trim_acknowledged(std::uint64_t ack);
  std::vector<Bytes> pending_records();
  // Called at the driver's tick while a route is current.
  KeepaliveResult keepalive_tick(Instant now, Instant last_heard, Instant& last_ping,
                                 bool& silence_reported);

  // Resumption.
  Bytes make_resume();
  std::vector<Bytes> accept_resume(const ResumeMsg& msg);
  std::vector<Bytes> accept_resume_ok(const ResumeMsg& msg);

  SessionRole role() const { return role_; }
  const std::string& peer_device_id() const { return peer_; }
  const SessionId& session_id() const { return session_id_; }
  std::uint32_t receive_epoch() const { return receive_epoch_; }
  std::uint64_t queued_bytes() const { return queued_bytes_; }
  std::size_t resend_queue_len() const { return resend_.size(); }
  std::uint64_t next_data_sequence() const { return next_data_seq_; }
  std::uint64_t received_count() const { return received_; }
  std::uint64_t last_ack_sent() const { return last_ack_sent_; }
  std::uint64_t unacked_receipts() const { return unacked_receipts_; }
  std::optional<Instant> ack_timer() const { return ack_timer_; }
  std::uint64_t resumes() const { return resumes_; }
  std::size_t pending_pings() const { return pings_.size(); }

  // Tests: start the next send epoch at once.
  void test_set_epoch_counts(std::uint64_t records, std::uint64_t bytes) {
    records_this_epoch_ = records;
    bytes_this_epoch_ = bytes;
  }

 private:
  void note_ack_sent();
  void start_ack_timer(Instant now);
  Bytes tagged_resume(MessageType type, std::uint64_t counter);
  // The key a record of `epoch` opens with, or nothing when that epoch is
  // neither the current nor the next.
  const Key32* receive_key_for(std::uint32_t epoch);
  OpenResult open_laid_out(const RecordMsg& record, PipeRoom room, std::span<std::uint8_t> spill, std::size_t before,
                           Instant now);

  struct Cipher;
  std::unique_ptr<Cipher> cipher_;
  SessionRole role_;
  std::string peer_;
  SessionId session_id_{};
  Key32 send_key_{};
  std::uint32_t send_epoch_ = 0;
  Instant epoch_start_;
  std::uint64_t records_this_epoch_ = 0;
  std::uint64_t bytes_this_epoch_ = 0;
  std::uint64_t next_data_seq_ = 0;
  std::uint64_t next_control_seq_ = 0;
  std::deque<std::pair<std::uint64_t, SharedRecord>> resend_;
  // Buffers of acknowledged records, reused for the copies kept: about what
  // one acknowledgement frees.
  static constexpr std::size_t kSpareRecords = 2 * kAckEvery;
  std::vector<std::shared_ptr<RawBytes>> spare_;
  std::uint64_t queued_bytes_ = 0;
  Key32 receive_key_{};
  std::uint32_t receive_epoch_ = 0;
  Key32 next_receive_key_{};
  bool next_receive_ready_ = false;
  std::uint64_t received_ = 0;
  std::uint64_t last_ack_sent_ = 0;
  std::uint64_t unacked_receipts_ = 0;
  std::optional<Instant> ack_timer_;
  bool control_seen_ = false;
  std::uint64_t highest_control_ = 0;
  std::map<std::uint64_t, Instant> pings_;
  Key32 resume_key_{};
  std::uint64_t resume_counter_ = 0;
  std::uint64_t last_accepted_resume_ = 0;
  std::uint64_t resumes_ = 0;
};

}  // namespace j8::connect
