#include "remote/shared/j8-connect/record_layer.hpp"

#include <gtest/gtest.h>

#include <array>

#include "base/crypto/random.hpp"

namespace j8::connect {
namespace {

using namespace std::chrono_literals;

// A data record as a copy of its own, to hold several at once.
Bytes seal_data(RecordSession& s, ByteView payload, Instant now) {
  ByteView sealed = s.seal_data_kept(payload, now);
  return Bytes(sealed.begin(), sealed.end());
}

RecordMsg as_record(const Bytes& m) {
  auto d = decode_channel_message(m);
  EXPECT_TRUE(d && d->type == MessageType::Record);
  return std::get<RecordMsg>(d->body);
}
ResumeMsg as_resume(const Bytes& m) {
  auto d = decode_channel_message(m);
  EXPECT_TRUE(d && (d->type == MessageType::Resume || d->type == MessageType::ResumeOk));
  return std::get<ResumeMsg>(d->body);
}

struct Pair : ::testing::Test {
  Instant t0 = Clock::now();
  SessionKeys ck, mk;
  std::optional<RecordSession> client, machine;
  void SetUp() override {
    ck.send_secret = j8::crypto::random_array<32>();
    ck.receive_secret = j8::crypto::random_array<32>();
    ck.resume_key = j8::crypto::random_array<32>();
    ck.session_id = j8::crypto::random_array<16>();
    mk = ck;
    std::swap(mk.send_secret, mk.receive_secret);
    client.emplace(SessionRole::Client, "machine", ck, t0);
    machine.emplace(SessionRole::Machine, "client", mk, t0);
  }
  Bytes payload(std::size_t n, std::uint8_t v = 1) { return Bytes(n, v); }
};

TEST_F(Pair, SealedOpensOnlyAtThePeer) {
  auto m = seal_data(*client, payload(100), t0);
  EXPECT_EQ(m.size(), 14u + 8 + 100 + 16);
  auto r = machine->open_record(as_record(m), t0);
  ASSERT_TRUE(r.data);
  EXPECT_EQ(*r.data, payload(100));
  EXPECT_EQ(machine->received_count(), 1u);
  // The client's own receive key does not open its own record.
  auto m2 = seal_data(*client, payload(5), t0);
  // At the expected sequence, so that the key is what refuses it.
  EXPECT_THROW(client->open_record(as_record(client->seal_record(RecordKind::Data, 0, Bytes(9, 0))), t0),
               ConnectError);
  // The reverse direction.
  auto back = seal_data(*machine, payload(3, 9), t0);
  auto rb = client->open_record(as_record(back), t0);
  EXPECT_EQ(*rb.data, payload(3, 9));
  (void)m2;
}

TEST_F(Pair, DamagedRecordGivesDecryptAndChangesNothing) {
  auto m = seal_data(*client, payload(10), t0);
  m.back() ^= 1;
  try {
    machine->open_record(as_record(m), t0);
    FAIL();
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.kind(), ConnectError::Kind::Decrypt);
    EXPECT_EQ(e.text(), "decryption failed");
  }
  EXPECT_EQ(machine->received_count(), 0u);
}

TEST_F(Pair, EpochChangesAfterTheRecordLimit) {
  seal_data(*client, payload(1), t0);
  machine->open_record(as_record(client->pending_records()[0]), t0);
  client->trim_acknowledged(1);
  // Pretend the epoch already carried 2^20 records.
  client->test_set_epoch_counts(kEpochMaxRecords - 1, 0);
  auto last_old = seal_data(*client, payload(1), t0);
  EXPECT_EQ(as_record(last_old).epoch, 0u);
  auto first_new = seal_data(*client, payload(1), t0);
  EXPECT_EQ(as_record(first_new).epoch, 1u);
  machine->open_record(as_record(last_old), t0);
  EXPECT_EQ(machine->receive_epoch(), 0u);
  machine->open_record(as_record(first_new), t0);
  EXPECT_EQ(machine->receive_epoch(), 1u);

  // A control record carrying the old epoch no longer opens.
  RecordSession old_client(SessionRole::Client, "m", ck, t0);
  auto ctl = old_client.seal_control(ControlKind::Ack, 0, t0);
  EXPECT_THROW(machine->open_record(as_record(ctl), t0), ConnectError);
}

TEST_F(Pair, EpochByBytesAndTime) {
  client->test_set_epoch_counts(0, kEpochMaxBytes - 1);
  EXPECT_EQ(as_record(seal_data(*client, payload(10), t0)).epoch, 0u);  // reaches 2^30 in the old epoch
  EXPECT_EQ(as_record(seal_data(*client, payload(1), t0)).epoch, 1u);
  EXPECT_EQ(as_record(seal_data(*client, payload(1), t0 + 3599s)).epoch, 1u);
  EXPECT_EQ(as_record(seal_data(*client, payload(1), t0 + 3600s)).epoch, 2u);
}

TEST_F(Pair, ControlOfNextEpochDoesNotMoveTheReceiveEpoch) {
  client->test_set_epoch_counts(kEpochMaxRecords, 0);
  auto data = seal_data(*client, payload(1), t0);  // epoch 1, sequence 0
  auto ctl = client->seal_control(ControlKind::Ack, 0, t0);
  machine->open_record(as_record(ctl), t0);
  EXPECT_EQ(machine->receive_epoch(), 0u);
  machine->open_record(as_record(data), t0);
  EXPECT_EQ(machine->receive_epoch(), 1u);
}

TEST_F(Pair, TwoEpochsAheadGivesDecrypt) {
  client->test_set_epoch_counts(kEpochMaxRecords, 0);
  seal_data(*client, payload(1), t0);  // epoch 1
  client->test_set_epoch_counts(kEpochMaxRecords, 0);
  seal_data(*client, payload(1), t0);  // epoch 2
  auto ahead = client->seal_record(RecordKind::Data, 0, Bytes(8, 0));  // the sequence the machine expects
  EXPECT_EQ(as_record(ahead).epoch, 2u);
  try {
    machine->open_record(as_record(ahead), t0);
    FAIL();
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.kind(), ConnectError::Kind::Decrypt);
  }
}

TEST_F(Pair, GapsAndDuplicates) {
  std::vector<Bytes> m;
  for (int i = 0; i < 6; ++i) m.push_back(seal_data(*client, payload(1, static_cast<std::uint8_t>(i)), t0));
  for (int i = 0; i < 3; ++i) machine->open_record(as_record(m[i]), t0);
  machine->seal_control(ControlKind::Ack, 0, t0);  // resets the acknowledgement state
  auto gap = machine->open_record(as_record(m[5]), t0);
  EXPECT_TRUE(gap.gap);
  EXPECT_FALSE(gap.data);
  EXPECT_EQ(machine->received_count(), 3u);
  EXPECT_FALSE(machine->ack_timer());
  auto dup = machine->open_record(as_record(m[2]), t0 + 1s);
  EXPECT_FALSE(dup.data);
  EXPECT_FALSE(dup.gap);
  EXPECT_EQ(machine->unacked_receipts(), 1u);
  EXPECT_EQ(machine->ack_timer(), t0 + 1s);
}

TEST_F(Pair, ControlRecords) {
  auto ping = client->seal_control(ControlKind::Ping, 0, t0);
  EXPECT_EQ(ping.size(), 47u);
  EXPECT_EQ(client->pending_pings(), 1u);
  auto r = machine->open_record(as_record(ping), t0);
  ASSERT_EQ(r.answers.size(), 1u);
  // The same sequence again is dropped silently.
  auto again = machine->open_record(as_record(ping), t0);
  EXPECT_TRUE(again.answers.empty());
  auto pong = client->open_record(as_record(r.answers[0]), t0 + 30ms);
  ASSERT_TRUE(pong.rtt);
  EXPECT_EQ(*pong.rtt, 30ms);
  EXPECT_EQ(client->pending_pings(), 0u);
  // A pong for an unknown id gives no round-trip time.
  auto stray = machine->seal_control(ControlKind::Pong, 999, t0);
  EXPECT_FALSE(client->open_record(as_record(stray), t0).rtt);

  auto close = client->seal_control(ControlKind::SessionClose, 4403, t0);
  EXPECT_EQ(machine->open_record(as_record(close), t0).close_code, 4403u);

  // Unknown kind and a wrong length are protocol errors.
  auto unknown = client->seal_record(RecordKind::Control, 10, Bytes(17, 9));
  try {
    machine->open_record(as_record(unknown), t0);
    FAIL();
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.text(), "protocol: unknown control kind");
  }
  auto short_ctl = client->seal_record(RecordKind::Control, 11, Bytes(16, 1));
  try {
    machine->open_record(as_record(short_ctl), t0);
    FAIL();
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.text(), "protocol: bad control record");
  }
}

TEST_F(Pair, PingTableIsBounded) {
  for (std::size_t i = 0; i < kMaxPendingPings + 10; ++i) client->seal_control(ControlKind::Ping, 0, t0);
  EXPECT_EQ(client->pending_pings(), kMaxPendingPings);
}

TEST_F(Pair, DataRecordPlaintextLimits) {
  auto empty = client->seal_record(RecordKind::Data, 0, Bytes(8, 0));
  auto r = machine->open_record(as_record(empty), t0);
  ASSERT_TRUE(r.data);
  EXPECT_TRUE(r.data->empty());
  auto seven = client->seal_record(RecordKind::Data, 1, Bytes(7, 0));
  try {
    machine->open_record(as_record(seven), t0);
    FAIL();
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.text(), "protocol: short data record");
  }
}

TEST_F(Pair, AcknowledgementsTrimTheResendQueue) {
  for (int i = 0; i < 4; ++i) seal_data(*client, payload(10), t0);
  const auto q = client->queued_bytes();
  client->trim_acknowledged(0);
  EXPECT_EQ(client->queued_bytes(), q);
  client->trim_acknowledged(2);
  EXPECT_EQ(client->resend_queue_len(), 2u);
  client->trim_acknowledged(client->next_data_sequence());
  EXPECT_EQ(client->resend_queue_len(), 0u);
  EXPECT_EQ(client->queued_bytes(), 0u);
}

// The driver's path: records sealed into the kept copies (reusing the
// buffers of acknowledged ones, of other sizes), from payloads in one piece
// or cut in two anywhere, are what is resent, and open into views that each
// hold their own payload.
TEST_F(Pair, KeptCopiesAreTheRecordsAndBuffersAreReused) {
  std::uint8_t v = 0;
  for (std::size_t size : {16'384u, 3u, 40'000u, 0u, 16'384u, 700u}) {
    for (int i = 0; i < 4; ++i, ++v) {
      Bytes sent = payload(size, v);
      const std::size_t cut = std::min<std::size_t>(size, i == 1 ? 1 : i == 2 ? 63 : size / 3);
      ByteView kept = i == 0 ? client->seal_data_kept(sent, t0)
                             : client->seal_data_kept(ByteView(sent).first(cut), ByteView(sent).subspan(cut), t0);
      auto pending = client->pending_records();
      ASSERT_FALSE(pending.empty());
      EXPECT_TRUE(std::equal(kept.begin(), kept.end(), pending.back().begin(), pending.back().end()));
      auto r = machine->open_record_view(as_record(Bytes(kept.begin(), kept.end())), t0);
      ASSERT_TRUE(r.payload);
      EXPECT_FALSE(r.data);
      EXPECT_TRUE(std::equal(r.payload->begin(), r.payload->end(), sent.begin(), sent.end()));
    }
    // The peer acknowledged all: their buffers serve the next records.
    client->trim_acknowledged(client->next_data_sequence());
    EXPECT_EQ(client->queued_bytes(), 0u);
  }
}

// A kept record that a transport still holds (its frame not yet written)
// is never written over by later records, even once acknowledged; once let
// go, its buffer serves again.
TEST_F(Pair, KeptRecordHeldByATransportIsNotReused) {
  client->seal_data_kept(payload(16'384, 1), t0);
  SharedRecord queued = client->last_kept();
  const RawBytes before = *queued;
  client->trim_acknowledged(client->next_data_sequence());
  for (std::uint8_t v = 2; v < 40; ++v) {
    client->seal_data_kept(payload(16'384, v), t0);
    EXPECT_NE(client->last_kept(), queued);
    client->trim_acknowledged(client->next_data_sequence());
  }
  EXPECT_EQ(*queued, before);
  auto r = machine->open_record_view(as_record(Bytes(queued->begin(), queued->end())), t0);
  ASSERT_TRUE(r.payload);
  EXPECT_EQ(Bytes(r.payload->begin(), r.payload->end()), payload(16'384, 1));
}

// A payload opened into room given: in one piece or two where it fits, to
// the scratch buffer where it does not; a forged record writes nothing that
// counts and is refused.
TEST_F(Pair, PayloadsOpenIntoTheRoomGivenWhenTheyFit) {
  struct Case {
    std::size_t size, first, second, spill;
    bool fits;
  };
  int v = 0;
  for (const Case& c : std::vector<Case>{{1000, 2000, 0, 0, true},
                                         {1000, 600, 400, 0, true},
                                         {1000, 0, 1000, 0, true},
                                         {1000, 600, 399, 0, false},
                                         {1000, 600, 0, 400, true},
                                         {1000, 300, 200, 500, true},
                                         {1000, 0, 0, 1000, true},
                                         {1000, 300, 200, 499, false},
                                         {0, 10, 0, 0, true},
                                         {0, 0, 0, 0, false},
                                         {16'384, 16'384, 0, 0, true},
                                         {16'384, 100, 0, 16'284, true}}) {
    Bytes sent = payload(c.size, static_cast<std::uint8_t>(++v));
    Bytes msg = seal_data(*client, sent, t0);
    Bytes a(c.first, 0xEE), b(c.second, 0xEE), spill(c.spill, 0xEE);
    auto r = machine->open_record_into(as_record(msg), PipeRoom{a, b}, spill, t0);
    if (!c.fits) {
      ASSERT_TRUE(r.payload);
      EXPECT_FALSE(r.written);
      EXPECT_TRUE(std::equal(r.payload->begin(), r.payload->end(), sent.begin(), sent.end()));
      continue;
    }
    ASSERT_TRUE(r.written) << c.size << " " << c.first << " " << c.second << " " << c.spill;
    EXPECT_FALSE(r.payload);
    ASSERT_EQ(*r.written, c.size);
    // Filled in order: the room's two pieces, then the spill.
    Bytes got;
    for (const Bytes* piece : {&a, &b, &spill}) {
      const std::size_t take = std::min(piece->size(), c.size - got.size());
      got.insert(got.end(), piece->begin(), piece->begin() + static_cast<std::ptrdiff_t>(take));
    }
    EXPECT_EQ(got, sent);
  }
  Bytes forged = seal_data(*client, payload(100, 1), t0);
  forged[40] ^= 1;
  Bytes room(200);
  EXPECT_THROW(machine->open_record_into(as_record(forged), PipeRoom{room, {}}, t0), ConnectError);
  // The genuine record still opens after the forged one was refused.
  auto ok = machine->open_record_view(as_record(client->pending_records().back()), t0);
  EXPECT_TRUE(ok.payload);
}

// The first bytes of the next data record's payload are seen before it is
// opened, its tag unchecked (a forged record shows them too, and then does
// not open); opened around room, its first bytes and the rest after the
// room are viewed one after the other and the room holds what lies between.
TEST_F(Pair, APayloadPeekedAndOpenedAroundRoom) {
  Bytes sent(1'000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + 1);
  Bytes forged = seal_data(*client, sent, t0);
  forged[forged.size() - 30] ^= 1;
  std::array<std::uint8_t, 12> head{};
  ASSERT_TRUE(machine->peek_payload(as_record(forged), head));
  EXPECT_TRUE(std::equal(head.begin(), head.end(), sent.begin()));
  Bytes a(300, 0xEE), b(200, 0xEE);
  EXPECT_THROW(machine->open_record_around(as_record(forged), head.size(), PipeRoom{a, b}, t0), ConnectError);
  EXPECT_EQ(machine->received_count(), 0u);

  const Bytes genuine = client->pending_records().back();
  auto r = machine->open_record_around(as_record(genuine), head.size(), PipeRoom{a, b}, t0);
  ASSERT_TRUE(r.payload && r.written);
  EXPECT_EQ(*r.written, 500u);
  Bytes got(r.payload->begin(), r.payload->begin() + 12);
  got.insert(got.end(), a.begin(), a.end());
  got.insert(got.end(), b.begin(), b.end());
  got.insert(got.end(), r.payload->begin() + 12, r.payload->end());
  EXPECT_EQ(got, sent);
  // Not the next record any more, nor a record that short.
  EXPECT_FALSE(machine->peek_payload(as_record(genuine), head));
  const Bytes tiny = seal_data(*client, Bytes(5, 1), t0);
  EXPECT_FALSE(machine->peek_payload(as_record(tiny), head));
}

TEST_F(Pair, Keepalive) {
  Instant last_ping = t0;
  bool silent = false;
  auto k = client->keepalive_tick(t0 + 24s, t0, last_ping, silent);
  EXPECT_FALSE(k.ping);
  k = client->keepalive_tick(t0 + 25s, t0, last_ping, silent);
  EXPECT_TRUE(k.ping);
  EXPECT_EQ(last_ping, t0 + 25s);
  k = client->keepalive_tick(t0 + 30s, t0, last_ping, silent);
  EXPECT_FALSE(k.ping);
  k = client->keepalive_tick(t0 + 75s, t0, last_ping, silent);
  EXPECT_TRUE(k.silent);
  k = client->keepalive_tick(t0 + 80s, t0, last_ping, silent);
  EXPECT_FALSE(k.silent);
  EXPECT_FALSE(k.ping);
}

TEST_F(Pair, ResumeExchange) {
  for (int i = 0; i < 3; ++i) seal_data(*client, payload(5), t0);
  for (int i = 0; i < 4; ++i) seal_data(*machine, payload(6), t0);
  // The machine received one of the client's records; the client none.
  machine->open_record(as_record(client->pending_records()[0]), t0);
  auto resume = client->make_resume();
  EXPECT_EQ(resume.size(), 65u);
  EXPECT_EQ(as_resume(resume).counter, 1u);
  auto out = machine->accept_resume(as_resume(resume));
  ASSERT_EQ(out.size(), 5u);  // ResumeOk and the four records the client lacks
  EXPECT_EQ(out[0][0], static_cast<std::uint8_t>(MessageType::ResumeOk));
  auto resent = client->accept_resume_ok(as_resume(out[0]));
  EXPECT_EQ(resent.size(), 2u);  // the machine has the first of three
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_TRUE(client->open_record(as_record(out[i]), t0).data);
  for (auto& r : resent) EXPECT_TRUE(machine->open_record(as_record(r), t0).data);
  EXPECT_EQ(client->resumes(), 1u);
  EXPECT_EQ(machine->resumes(), 1u);
}

TEST_F(Pair, ResumeChecks) {
  auto expect = [](auto f, std::string text) {
    try {
      f();
      ADD_FAILURE() << "accepted";
    } catch (const ConnectError& e) {
      EXPECT_EQ(e.text(), text);
    }
  };
  auto r1 = client->make_resume();
  machine->accept_resume(as_resume(r1));
  expect([&] { machine->accept_resume(as_resume(r1)); }, "protocol: replayed resume");
  client->make_resume();
  auto r3 = client->make_resume();
  EXPECT_NO_THROW(machine->accept_resume(as_resume(r3)));

  // A ResumeOk replayed as a Resume: tag of the other direction.
  auto ok_msg = machine->accept_resume(as_resume(client->make_resume()))[0];
  Bytes as_resume_type = ok_msg;
  as_resume_type[0] = 3;
  expect([&] { machine->accept_resume(as_resume(as_resume_type)); }, "decryption failed");
  expect([&] { client->accept_resume(as_resume(r1)); }, "protocol: resume for another session");
  expect([&] { machine->accept_resume_ok(as_resume(ok_msg)); }, "protocol: resume_ok for another session");

  // Claims beyond what was sent.
  for (int i = 0; i < 9; ++i) seal_data(*machine, payload(1), t0);
  auto claim = [&](std::uint64_t received, std::uint64_t counter) {
    return encode_resume_message(MessageType::Resume, ck.session_id, counter, received,
                                 resume_tag(ck.resume_key, false, ck.session_id, counter, received));
  };
  expect([&] { machine->accept_resume(as_resume(claim(10, 100))); },
         "protocol: resume claims records that were never sent");
  auto ok = machine->accept_resume(as_resume(claim(9, 101)));
  EXPECT_EQ(ok.size(), 1u);
  EXPECT_EQ(machine->resend_queue_len(), 0u);

  // A stale answer.
  RecordSession c(SessionRole::Client, "m", ck, t0);
  RecordSession m(SessionRole::Machine, "c", mk, t0);
  auto a1 = m.accept_resume(as_resume(c.make_resume()))[0];
  c.make_resume();
  expect([&] { c.accept_resume_ok(as_resume(a1)); }, "protocol: stale resume_ok");
}

}  // namespace
}  // namespace j8::connect
