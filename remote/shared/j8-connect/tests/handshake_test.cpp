#include "remote/shared/j8-connect/handshake.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "base/crypto/random.hpp"
#include "base/crypto/sha256.hpp"
#include "base/crypto/x25519.hpp"
#include "remote/shared/j8-connect/tests/test_util.hpp"

namespace j8::connect {
namespace {

using testing::hex;
using testing::LineChild;

struct Device {
  j8::crypto::X25519KeyPair keys = j8::crypto::x25519_generate();
  Key32 identity = j8::crypto::random_array<32>();
  std::string id = encode_device_id(identity);
};

struct HandshakeFixture : ::testing::Test {
  Device client, machine;
  std::string account = "acct-1";
  Bytes prologue = connect_prologue(account, machine.id);
  SessionId sid = j8::crypto::random_array<16>();

  ApprovalLookup approve_client() {
    return [this](const Key32& k) -> std::optional<std::string> {
      if (k == client.keys.public_key) return client.id;
      return std::nullopt;
    };
  }
  InitiatorState start() {
    return initiate_handshake(client.keys.secret_key, machine.keys.public_key, prologue, client.id, machine.id, sid);
  }
};

TEST(DeviceId, UrlSafeUnpaddedOnly) {
  Key32 k{};
  k[0] = 0xfb;
  k[1] = 0xff;
  auto id = encode_device_id(k);
  EXPECT_EQ(id.size(), 43u);
  EXPECT_EQ(decode_device_id(id), k);
  EXPECT_FALSE(decode_device_id(id + "="));
  std::string plus = id;
  plus[0] = '+';
  EXPECT_FALSE(decode_device_id(plus));
  std::string slash = id;
  slash[0] = '/';
  EXPECT_FALSE(decode_device_id(slash));
  EXPECT_FALSE(decode_device_id(id + "A"));
}

TEST(Tai64n, LabelAndOrdering) {
  auto a = tai64n_now();
  EXPECT_GE(get_u64(a.data()), kTai64Base + 1'700'000'000ULL);
  EXPECT_EQ(get_u32(a.data() + 8) % 100, 0u);
  EXPECT_LT(get_u32(a.data() + 8), 1'000'000'000u);
}

TEST_F(HandshakeFixture, BothSidesAgree) {
  auto init = start();
  Bytes first = encode_channel_message(MessageType::HandshakeInit, init.first_message);
  EXPECT_EQ(init.first_message.size(), kInitNoiseLen);
  EXPECT_EQ(first.size(), 163u);
  auto r = respond_handshake(machine.keys.secret_key, prologue, machine.id, init.first_message, approve_client());
  EXPECT_EQ(r.response.size(), kResponseNoiseLen);
  EXPECT_EQ(r.initiator_device_id, client.id);
  EXPECT_EQ(r.session_id, sid);
  EXPECT_EQ(r.initiator_static, client.keys.public_key);
  auto keys = complete_handshake(std::move(init), r.response);
  EXPECT_EQ(keys.send_secret, r.keys.receive_secret);
  EXPECT_EQ(keys.receive_secret, r.keys.send_secret);
  EXPECT_EQ(keys.resume_key, r.keys.resume_key);
  EXPECT_NE(keys.send_secret, keys.receive_secret);
  EXPECT_EQ(keys.session_id, sid);
}

TEST_F(HandshakeFixture, InitiatorFailures) {
  EXPECT_THROW(
      {
        try {
          initiate_handshake(client.keys.secret_key, machine.keys.public_key, prologue, "bad", machine.id, sid);
        } catch (const ConnectError& e) {
          EXPECT_EQ(e.text(), "protocol: bad client id");
          throw;
        }
      },
      ConnectError);
  try {
    initiate_handshake(client.keys.secret_key, machine.keys.public_key, prologue, client.id, "x", sid);
    FAIL();
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.text(), "protocol: bad machine id");
  }
  try {
    initiate_handshake(client.keys.secret_key, Key32{}, prologue, client.id, machine.id, sid);
    FAIL();
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.kind(), ConnectError::Kind::NotApproved);
  }
}

TEST_F(HandshakeFixture, ResponderRefusals) {
  auto expect = [&](const Bytes& first, ApprovalLookup lookup, std::string text, Bytes pro = {}) {
    try {
      respond_handshake(machine.keys.secret_key, pro.empty() ? prologue : pro, machine.id, first, lookup);
      ADD_FAILURE() << "accepted";
    } catch (const ConnectError& e) {
      EXPECT_EQ(e.text(), text);
    }
  };
  auto init = start();
  // Not approved, and approved under another id.
  expect(init.first_message, [](const Key32&) { return std::nullopt; }, "peer is not an approved device of this account");
  expect(init.first_message, [](const Key32&) { return std::optional<std::string>("someone-else"); },
         "peer is not an approved device of this account");
  // Another prologue: the framework refuses.
  auto other = connect_prologue("acct-2", machine.id);
  try {
    respond_handshake(machine.keys.secret_key, other, machine.id, init.first_message, approve_client());
    FAIL();
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.kind(), ConnectError::Kind::Noise);
  }
  // Damaged and truncated messages.
  Bytes damaged = init.first_message;
  damaged[100] ^= 1;
  try {
    respond_handshake(machine.keys.secret_key, prologue, machine.id, damaged, approve_client());
    FAIL();
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.kind(), ConnectError::Kind::Noise);
  }
  for (std::size_t n : {0, 1, 31, 32, 79, 80, 95}) {
    try {
      respond_handshake(machine.keys.secret_key, prologue, machine.id, ByteView(init.first_message).first(n),
                        approve_client());
      FAIL();
    } catch (const ConnectError& e) {
      EXPECT_EQ(e.kind(), ConnectError::Kind::Noise);
    }
  }
}

// A first message built by hand with another version or payload size.
Bytes handmade_first(const Device& client, const Device& machine, const Bytes& prologue, const Bytes& payload) {
  NoiseHandshake::Options o;
  o.pattern = NoisePattern::IK;
  o.initiator = true;
  o.prologue = prologue;
  o.static_private = client.keys.secret_key;
  o.remote_static = machine.keys.public_key;
  NoiseHandshake n(std::move(o));
  return n.write_message(payload);
}

TEST_F(HandshakeFixture, VersionCheckComesAfterApproval) {
  auto v3 = handmade_first(client, machine, prologue, build_init_payload(client.identity, tai64n_now(), sid, 3));
  try {
    respond_handshake(machine.keys.secret_key, prologue, machine.id, v3, approve_client());
    FAIL();
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.kind(), ConnectError::Kind::VersionMismatch);
    EXPECT_EQ(e.theirs(), 3);
    EXPECT_EQ(e.ours(), 2);
  }
  try {
    respond_handshake(machine.keys.secret_key, prologue, machine.id, v3, [](const Key32&) { return std::nullopt; });
    FAIL();
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.kind(), ConnectError::Kind::NotApproved);
  }
  Bytes bad = build_init_payload(client.identity, tai64n_now(), sid);
  bad[0] = 'x';
  try {
    respond_handshake(machine.keys.secret_key, prologue, machine.id, handmade_first(client, machine, prologue, bad),
                      approve_client());
    FAIL();
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.text(), "protocol: bad handshake init");
  }
}

// The responder's half built by hand, to send odd responses.
struct HandmadeResponder {
  NoiseHandshake n;
  HandmadeResponder(const Device& machine, const Bytes& prologue, const Bytes& first)
      : n([&] {
          NoiseHandshake::Options o;
          o.pattern = NoisePattern::IK;
          o.initiator = false;
          o.prologue = prologue;
          o.static_private = machine.keys.secret_key;
          return NoiseHandshake(std::move(o));
        }()) {
    n.read_message(first);
  }
};

TEST_F(HandshakeFixture, ResponseChecks) {
  struct Case {
    std::string name;
    std::function<Bytes(const Device&, const SessionId&)> payload;
    std::string text;
  };
  const Case cases[] = {
      {"53 bytes", [](const Device& m, const SessionId& s) { auto p = build_response_payload(m.identity, s); p.pop_back(); return p; },
       "protocol: bad handshake response"},
      {"55 bytes", [](const Device& m, const SessionId& s) { auto p = build_response_payload(m.identity, s); p.push_back(0); return p; },
       "protocol: bad handshake response"},
      {"magic", [](const Device& m, const SessionId& s) { auto p = build_response_payload(m.identity, s); p[3] = '2'; return p; },
       "protocol: bad handshake response"},
      {"version", [](const Device& m, const SessionId& s) { return build_response_payload(m.identity, s, 3); },
       "protocol: unsupported version"},
      {"session", [](const Device& m, const SessionId& s) { auto o = s; o[0] ^= 1; return build_response_payload(m.identity, o); },
       "protocol: handshake response for another machine or session"},
      {"machine", [](const Device& m, const SessionId& s) { auto id = m.identity; id[5] ^= 1; return build_response_payload(id, s); },
       "protocol: handshake response for another machine or session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto init = start();
    HandmadeResponder resp(machine, prologue, init.first_message);
    auto second = resp.n.write_message(c.payload(machine, sid));
    try {
      complete_handshake(std::move(init), second);
      ADD_FAILURE() << "accepted";
    } catch (const ConnectError& e) {
      EXPECT_EQ(e.text(), c.text);
    }
  }
  // A second message not made for this handshake.
  auto init = start();
  try {
    complete_handshake(std::move(init), Bytes(102, 7));
    FAIL();
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.kind(), ConnectError::Kind::Noise);
  }
}

Tai64n stamp(std::uint64_t secs, std::uint32_t nanos) {
  Tai64n t;
  put_u64(t.data(), kTai64Base + secs);
  put_u32(t.data() + 8, nanos);
  return t;
}

TEST(ReplayGuard, WindowOrderAndBound) {
  ReplayGuard g;
  const std::uint64_t now = 1'800'000'000;
  EXPECT_FALSE(g.admit_at("a", stamp(now + 301, 0), now));
  EXPECT_TRUE(g.admit_at("a", stamp(now + 300, 0), now));
  EXPECT_FALSE(g.admit_at("a", stamp(now + 300, 0), now));
  EXPECT_TRUE(g.admit_at("a", stamp(now + 300, 100), now));
  EXPECT_TRUE(g.admit_at("b", stamp(now - 300, 0), now));
  EXPECT_FALSE(g.admit_at("c", stamp(now - 301, 0), now));
  Tai64n low{};  // a label below the base
  EXPECT_FALSE(g.admit_at("d", low, now));

  ReplayGuard bound;
  for (int i = 0; i < 4'097; ++i) ASSERT_TRUE(bound.admit_at("dev" + std::to_string(i), stamp(now, 500), now));
  EXPECT_EQ(bound.size(), 4'097u);
  EXPECT_TRUE(bound.admit_at("new", stamp(now, 0), now));
  EXPECT_EQ(bound.size(), 1u);
  EXPECT_TRUE(bound.admit_at("dev0", stamp(now, 100), now));  // older than before, admitted again
}

// The resume key from the peer's handshake hash and split keys: HKDF with
// the hash as salt over k1 || k2. Two sides that agree on the keys but not
// on the hash would fail every resumption.
Bytes resume_key_from(const Bytes& hash, const Bytes& k1, const Bytes& k2) {
  EXPECT_EQ(hash.size(), 32u);
  Bytes ikm = k1;
  ikm.insert(ikm.end(), k2.begin(), k2.end());
  return j8::crypto::hkdf(hash, ikm, j8::crypto::as_bytes(kResumeKeyInfo), 32);
}

// Against dissononce: our initiator with its responder and the reverse.
struct PythonPeer : HandshakeFixture {
  std::vector<std::string> argv(std::string pattern, std::string role, const Bytes& pro) {
    return {"/usr/bin/python3", testing::peers_dir() + "/noise_peer.py", pattern, role, hex(pro)};
  }
};

TEST_F(PythonPeer, OurInitiatorTheirResponder) {
  auto a = argv("IK", "responder", prologue);
  a.push_back("s=" + hex(machine.keys.secret_key));
  LineChild py(a);
  auto init = start();
  py.write_line(hex(init.first_message));
  Bytes payload = py.read_tagged("payload");
  ASSERT_EQ(payload.size(), kInitPayloadLen);
  EXPECT_EQ(std::memcmp(payload.data(), "j8c1\0\2", 6), 0);
  EXPECT_EQ(Bytes(payload.begin() + 6, payload.begin() + 38), Bytes(client.identity.begin(), client.identity.end()));
  EXPECT_EQ(Bytes(payload.begin() + 50, payload.end()), Bytes(sid.begin(), sid.end()));
  EXPECT_EQ(py.read_tagged("rs"), Bytes(client.keys.public_key.begin(), client.keys.public_key.end()));
  py.write_line(hex(build_response_payload(machine.identity, sid)));
  Bytes second = py.read_tagged("msg");
  Bytes h = py.read_tagged("hash");
  Bytes k1 = py.read_tagged("k1");
  Bytes k2 = py.read_tagged("k2");
  auto keys = complete_handshake(std::move(init), second);
  EXPECT_EQ(Bytes(keys.send_secret.begin(), keys.send_secret.end()), k1);
  EXPECT_EQ(Bytes(keys.receive_secret.begin(), keys.receive_secret.end()), k2);
  EXPECT_EQ(Bytes(keys.resume_key.begin(), keys.resume_key.end()), resume_key_from(h, k1, k2));
}

TEST_F(PythonPeer, TheirInitiatorOurResponder) {
  auto a = argv("IK", "initiator", prologue);
  a.push_back("s=" + hex(client.keys.secret_key));
  a.push_back("rs=" + hex(machine.keys.public_key));
  LineChild py(a);
  py.write_line(hex(build_init_payload(client.identity, tai64n_now(), sid)));
  Bytes first = py.read_tagged("msg");
  EXPECT_EQ(first.size(), kInitNoiseLen);
  auto r = respond_handshake(machine.keys.secret_key, prologue, machine.id, first, approve_client());
  py.write_line(hex(r.response));
  Bytes payload = py.read_tagged("payload");
  EXPECT_EQ(payload, build_response_payload(machine.identity, sid));
  Bytes h = py.read_tagged("hash");
  Bytes k1 = py.read_tagged("k1"), k2 = py.read_tagged("k2");
  EXPECT_EQ(Bytes(r.keys.receive_secret.begin(), r.keys.receive_secret.end()), k1);
  EXPECT_EQ(Bytes(r.keys.send_secret.begin(), r.keys.send_secret.end()), k2);
  EXPECT_EQ(Bytes(r.keys.resume_key.begin(), r.keys.resume_key.end()), resume_key_from(h, k1, k2));
}

TEST_F(PythonPeer, WrongPrologueFailsAtTheirResponder) {
  auto a = argv("IK", "responder", connect_prologue("other", machine.id));
  a.push_back("s=" + hex(machine.keys.secret_key));
  LineChild py(a);
  auto init = start();
  py.write_line(hex(init.first_message));
  EXPECT_EQ(py.read_line().rfind("error", 0), 0u);
}

TEST_F(PythonPeer, NkPsk0BothDirections) {
  const Key32 psk = j8::crypto::random_array<32>();
  const Bytes pro = {'j', '8', 'j', 'n'};
  const Bytes p1 = {1, 2, 3}, p2 = {4, 5};
  for (bool we_initiate : {true, false}) {
    SCOPED_TRACE(we_initiate);
    NoiseHandshake::Options o;
    o.pattern = NoisePattern::NKpsk0;
    o.initiator = we_initiate;
    o.prologue = pro;
    o.psk = psk;
    if (we_initiate) {
      o.remote_static = machine.keys.public_key;
    } else {
      o.static_private = machine.keys.secret_key;
    }
    NoiseHandshake ours(std::move(o));
    auto a = argv("NKpsk0", we_initiate ? "responder" : "initiator", pro);
    a.push_back("psk=" + hex(psk));
    if (we_initiate) {
      a.push_back("s=" + hex(machine.keys.secret_key));
    } else {
      a.push_back("rs=" + hex(machine.keys.public_key));
    }
    LineChild py(a);
    if (we_initiate) {
      py.write_line(hex(ours.write_message(p1)));
      EXPECT_EQ(py.read_tagged("payload"), p1);
      py.read_tagged("rs");
      py.write_line(hex(p2));
      EXPECT_EQ(ours.read_message(py.read_tagged("msg")), p2);
    } else {
      py.write_line(hex(p1));
      EXPECT_EQ(ours.read_message(py.read_tagged("msg")), p1);
      py.write_line(hex(ours.write_message(p2)));
      EXPECT_EQ(py.read_tagged("payload"), p2);
    }
    const auto h = ours.handshake_hash();
    EXPECT_EQ(py.read_tagged("hash"), Bytes(h.begin(), h.end()));
    auto [k1, k2] = ours.split();
    EXPECT_EQ(py.read_tagged("k1"), Bytes(k1.begin(), k1.end()));
    EXPECT_EQ(py.read_tagged("k2"), Bytes(k2.begin(), k2.end()));
  }
}

}  // namespace
}  // namespace j8::connect
