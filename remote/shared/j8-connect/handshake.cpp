/*
 * Carries a session from two static keys to matching key sets on both ends. initiate_handshake
 * writes the first message and returns the state that complete_handshake later consumes with the
 * answer; respond_handshake does the other end in one call. Both ends must pass the same prologue,
 * and both finish in finish_keys, which mirrors the send and receive secrets. respond_handshake
 * returns the initiator's stamp without judging its age or reuse: that is the work of ReplayGuard,
 * which the caller runs separately.
 */
#include "remote/shared/j8-connect/handshake.hpp"

#include <chrono>
#include <cstring>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/crypto/x25519.hpp"

namespace j8::connect {

namespace cr = j8::crypto;

std::optional<Key32> decode_device_id(std::string_view text) {
  auto b = cr::base64url_decode(text);
  // The copy below reads exactly 32 bytes, so text that decodes to any other length is refused.
  if (!b || b->size() != 32) return std::nullopt;
  Key32 k;
  std::memcpy(k.data(), b->data(), 32);
  return k;
}

std::string encode_device_id(const Key32& key) { return cr::base64url_encode(key); }

Bytes connect_prologue(std::string_view account_id, std::string_view machine_id) {
  std::string s;
  // The newlines mark where each part ends: account "ab" with machine "c" gives other bytes than
  // "a" with "bc".
  s.append(kPrologueTag).append("\n").append(account_id).append("\n").append(machine_id);
  return Bytes(s.begin(), s.end());
}

Tai64n tai64n_now() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  // A clock set before 1970 gives zero seconds and nanoseconds instead of a negative count turned
  // into a huge unsigned one.
  if (since.count() > 0) {
    auto ns = duration_cast<nanoseconds>(since).count();
    secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
    // Rounded down to 100 ns steps: 123,456,789 becomes 123,456,700.
    nanos = static_cast<std::uint32_t>((ns % 1'000'000'000) / 100 * 100);
  }
  Tai64n t;
  put_u64(t.data(), kTai64Base + secs);
  put_u32(t.data() + 8, nanos);
  return t;
}

bool valid_static_key(const Key32& own_private, const Key32& peer_public) {
  auto shared = cr::x25519_shared_secret(own_private, peer_public);
  if (!shared) return false;
  // Only the yes or no is wanted, so the secret doesn't outlive the test.
  wipe(*shared);
  return true;
}

SessionKeys::~SessionKeys() {
  wipe(send_secret);
  wipe(receive_secret);
  wipe(resume_key);
}

namespace {

// k1 and k2 are joined in the order of the split, not as send and receive, so both ends derive the
// same resume key.
Key32 derive_resume_key(const Key32& hash, const Key32& k1, const Key32& k2) {
  std::array<std::uint8_t, 64> ikm;
  std::memcpy(ikm.data(), k1.data(), 32);
  std::memcpy(ikm.data() + 32, k2.data(), 32);
  auto out = cr::hkdf(hash, ikm, cr::as_bytes(kResumeKeyInfo), 32);
  wipe(ikm);
  Key32 k;
  std::memcpy(k.data(), out.data(), 32);
  wipe(out.data(), out.size());
  return k;
}

SessionKeys finish_keys(const NoiseHandshake& noise, const SessionId& id, bool initiator) {
  auto [k1, k2] = noise.split();
  SessionKeys keys;
  // The initiator sends under k1 and the responder receives under k1; k2 serves the other
  // direction.
  keys.send_secret = initiator ? k1 : k2;
  keys.receive_secret = initiator ? k2 : k1;
  keys.resume_key = derive_resume_key(noise.handshake_hash(), k1, k2);
  keys.session_id = id;
  wipe(k1);
  wipe(k2);
  return keys;
}

bool has_magic(const Bytes& p) {
  return p.size() >= 4 && std::memcmp(p.data(), kPayloadMagic.data(), 4) == 0;
}

}  // namespace

// The reader uses fixed offsets: magic at 0, version at 4, device id at 6, stamp at 38, session id
// at 50. A change of order or size here must be matched in respond_handshake.
Bytes build_init_payload(const Key32& own_id, const Tai64n& stamp, const SessionId& session_id,
                         std::uint16_t version) {
  Bytes p(kPayloadMagic.begin(), kPayloadMagic.end());
  append_u16(p, version);
  p.insert(p.end(), own_id.begin(), own_id.end());
  p.insert(p.end(), stamp.begin(), stamp.end());
  p.insert(p.end(), session_id.begin(), session_id.end());
  return p;
}

// With no stamp in it, the session id follows the device id directly, at 38.
Bytes build_response_payload(const Key32& own_id, const SessionId& session_id, std::uint16_t version) {
  Bytes p(kPayloadMagic.begin(), kPayloadMagic.end());
  append_u16(p, version);
  p.insert(p.end(), own_id.begin(), own_id.end());
  p.insert(p.end(), session_id.begin(), session_id.end());
  return p;
}

InitiatorState initiate_handshake(const Key32& own_private, const Key32& machine_public,
                                  ByteView prologue, std::string_view own_device_id,
                                  std::string_view machine_device_id, const SessionId& session_id) {
  auto own_id = decode_device_id(own_device_id);
  if (!own_id) throw ConnectError::protocol("bad client id");
  auto machine_id = decode_device_id(machine_device_id);
  if (!machine_id) throw ConnectError::protocol("bad machine id");
  // Tested ahead of the Noise steps, so an unusable machine key is reported as not approved and
  // not as a Noise error.
  if (!valid_static_key(own_private, machine_public)) throw ConnectError::not_approved();
  try {
    NoiseHandshake::Options o;
    o.pattern = NoisePattern::IK;
    o.initiator = true;
    o.prologue.assign(prologue.begin(), prologue.end());
    o.static_private = own_private;
    o.remote_static = machine_public;
    NoiseHandshake noise(std::move(o));
    auto first = noise.write_message(build_init_payload(*own_id, tai64n_now(), session_id));
    return InitiatorState{std::move(noise), session_id, *machine_id, std::move(first)};
  } catch (const NoiseError& e) {
    throw ConnectError::noise(e.what());
  }
}

SessionKeys complete_handshake(InitiatorState state, ByteView response) {
  Bytes payload;
  try {
    payload = state.noise.read_message(response);
  } catch (const NoiseError& e) {
    throw ConnectError::noise(e.what());
  }
  // The exact length keeps the fixed offsets read below within the payload.
  if (payload.size() != kResponsePayloadLen || !has_magic(payload))
    throw ConnectError::protocol("bad handshake response");
  if (get_u16(payload.data() + 4) != kProtocolVersion)
    throw ConnectError::protocol("unsupported version");
  // Ties the answer to the machine dialled and to the session id sent in the first message.
  if (std::memcmp(payload.data() + 6, state.machine_id.data(), 32) != 0 ||
      std::memcmp(payload.data() + 38, state.session_id.data(), kSessionIdLen) != 0)
    throw ConnectError::protocol("handshake response for another machine or session");
  try {
    return finish_keys(state.noise, state.session_id, true);
  } catch (const NoiseError& e) {
    throw ConnectError::noise(e.what());
  }
}

ResponderResult respond_handshake(const Key32& own_private, ByteView prologue,
                                  std::string_view own_device_id, ByteView first_message,
                                  const ApprovalLookup& approved) {
  auto own_id = decode_device_id(own_device_id);
  if (!own_id) throw ConnectError::protocol("bad machine id");
  std::optional<NoiseHandshake> noise;
  Bytes payload;
  try {
    NoiseHandshake::Options o;
    o.pattern = NoisePattern::IK;
    o.initiator = false;
    o.prologue.assign(prologue.begin(), prologue.end());
    o.static_private = own_private;
    noise.emplace(std::move(o));
    payload = noise->read_message(first_message);
  } catch (const NoiseError& e) {
    throw ConnectError::noise(e.what());
  }
  if (payload.size() != kInitPayloadLen || !has_magic(payload))
    throw ConnectError::protocol("bad handshake init");
  // In the IK pattern the initiator's static key travels inside the first message, so it is known
  // only after read_message.
  auto rs = noise->remote_static();
  if (!rs) throw ConnectError::protocol("no remote static");
  if (!valid_static_key(own_private, *rs)) throw ConnectError::not_approved();
  // An empty lookup approves nobody.
  auto device = approved ? approved(*rs) : std::nullopt;
  if (!device) throw ConnectError::not_approved();
  Key32 payload_id;
  std::memcpy(payload_id.data(), payload.data() + 6, 32);
  // The id claimed in the payload must be the one approved for this static key, so one approved
  // device can't pass as another.
  if (encode_device_id(payload_id) != *device) throw ConnectError::not_approved();
  const std::uint16_t version = get_u16(payload.data() + 4);
  // Compared only after approval: an unapproved peer gets not_approved whatever version it sent.
  if (version != kProtocolVersion) throw ConnectError::version_mismatch(version, kProtocolVersion);

  ResponderResult r;
  std::memcpy(r.stamp.data(), payload.data() + 38, 12);
  std::memcpy(r.session_id.data(), payload.data() + 50, kSessionIdLen);
  r.initiator_static = *rs;
  r.initiator_device_id = *device;
  try {
    r.response = noise->write_message(build_response_payload(*own_id, r.session_id));
    // The split needs the finished handshake, so the response has to be written first.
    r.keys = finish_keys(*noise, r.session_id, false);
  } catch (const NoiseError& e) {
    throw ConnectError::noise(e.what());
  }
  return r;
}

bool ReplayGuard::admit(const std::string& device_id, const Tai64n& stamp) {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  std::uint64_t now = since.count() > 0 ? static_cast<std::uint64_t>(duration_cast<seconds>(since).count()) : 0;
  return admit_at(device_id, stamp, now);
}

bool ReplayGuard::admit_at(const std::string& device_id, const Tai64n& stamp, std::uint64_t now) {
  const std::uint64_t t = get_u64(stamp.data()) - kTai64Base;  // wraps for labels below the base
  // The difference is taken only when t is ahead, as it is unsigned. With a window of 300 and now
  // at 1000, stamps from 700 to 1300 pass, while 699 and 1301 are refused. A wrapped t is far
  // ahead and fails here.
  if (t > now && t - now > kReplayWindowSecs) return false;
  if (t + kReplayWindowSecs < now) return false;  // t <= now + 300 here: no overflow
  auto it = table_.find(device_id);
  // An equal stamp is refused too, which stops a repeated first message. Comparing bytes orders
  // stamps by time because the seconds come first, high byte leading, then the nanoseconds.
  if (it != table_.end() && std::memcmp(stamp.data(), it->second.data(), 12) <= 0) return false;
  // Only a device not yet in the table can empty it; a known one just has its entry replaced.
  if (it == table_.end() && table_.size() > kReplayGuardMaxDevices) table_.clear();
  // Reached after all checks, so a refused stamp leaves the table as it was.
  table_[device_id] = stamp;
  return true;
}

}  // namespace j8::connect
