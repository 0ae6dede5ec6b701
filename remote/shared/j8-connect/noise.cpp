/*
 * Runs a two-message Noise handshake by walking the token list of each message. Writer and reader
 * do the same hash and key mixing in the same order, so both ends reach the same state only if
 * they saw the same bytes. The initiator writes message 0 and reads message 1; the responder does
 * the reverse. Once both are done, split derives the two transport keys. A message that fails
 * partway is not rolled back, so the object cannot retry it.
 */
#include "remote/shared/j8-connect/noise.hpp"

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>

#include "base/crypto/aead.hpp"
#include "base/crypto/sha256.hpp"
#include "base/crypto/x25519.hpp"
#include "remote/shared/j8-connect/constants.hpp"

namespace j8::connect {

namespace cr = j8::crypto;

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

namespace {

enum class Token : std::uint8_t { e, s, ee, es, se, ss, psk };

struct Pattern {
  std::string_view name;
  std::vector<std::vector<Token>> messages;
  bool psk;
};

// The patterns are function statics, so the pointer State keeps to one stays valid for the
// program's life.
const Pattern& pattern_of(NoisePattern p) {
  static const Pattern ik{kNoiseIkName,
                          {{Token::e, Token::es, Token::s, Token::ss}, {Token::e, Token::ee, Token::se}},
                          false};
  static const Pattern nk{kNoiseNkPsk0Name,
                          {{Token::psk, Token::e, Token::es}, {Token::e, Token::ee}},
                          true};
  return p == NoisePattern::IK ? ik : nk;
}

// The first four bytes stay zero and the counter follows with its low byte first: n = 1 sets
// out[4] to 1 and leaves the rest zero.
cr::AeadNonce noise_nonce(std::uint64_t n) {
  cr::AeadNonce out{};
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

}  // namespace

struct NoiseHandshake::State {
  const Pattern* pattern = nullptr;
  bool initiator = true;
  Key32 ck{};
  Key32 h{};
  Key32 k{};
  bool has_k = false;
  std::uint64_t n = 0;
  std::optional<cr::X25519KeyPair> s, e;
  std::optional<Key32> rs, re, psk, fixed_e;
  std::size_t next_message = 0;

  ~State() {
    wipe(ck);
    wipe(h);
    wipe(k);
    if (s) wipe(s->secret_key);
    if (e) wipe(e->secret_key);
    if (psk) wipe(*psk);
    if (fixed_e) wipe(*fixed_e);
  }

  // Chains data onto the transcript: the new h covers the old h and then data, so both sides must
  // mix the same items in the same order.
  void mix_hash(ByteView data) {
    cr::Sha256 hash;
    hash.update(h).update(data);
    h = hash.finalize();
  }

  // HKDF of the Noise framework (HMAC-SHA256 chain), two or three outputs.
  void hkdf(ByteView ikm, Key32* o1, Key32* o2, Key32* o3) {
    Key32 temp = cr::hmac_sha256(ck, ikm);
    const std::uint8_t one = 1;
    *o1 = cr::hmac_sha256(temp, ByteView(&one, 1));
    std::uint8_t buf[33];
    std::memcpy(buf, o1->data(), 32);
    buf[32] = 2;
    *o2 = cr::hmac_sha256(temp, ByteView(buf, 33));
    if (o3) {
      std::memcpy(buf, o2->data(), 32);
      buf[32] = 3;
      *o3 = cr::hmac_sha256(temp, ByteView(buf, 33));
    }
    wipe(buf, sizeof buf);
    wipe(temp);
  }

  // Feeds a secret into the chaining key and installs a new cipher key. The nonce counter may
  // restart at 0 only because the key is new.
  void mix_key(ByteView ikm) {
    Key32 new_ck, temp_k;
    hkdf(ikm, &new_ck, &temp_k, nullptr);
    ck = new_ck;
    k = temp_k;
    has_k = true;
    n = 0;
    wipe(new_ck);
    wipe(temp_k);
  }

  void mix_key_and_hash(ByteView ikm) {
    Key32 new_ck, temp_h, temp_k;
    hkdf(ikm, &new_ck, &temp_h, &temp_k);
    ck = new_ck;
    // The middle output goes into the transcript, so a differing pre-shared key also makes h
    // differ and later tags fail.
    mix_hash(temp_h);
    k = temp_k;
    has_k = true;
    n = 0;
    wipe(new_ck);
    wipe(temp_k);
  }

  Bytes encrypt_and_hash(ByteView plaintext) {
    Bytes out;
    if (has_k) {
      if (n == UINT64_MAX) throw NoiseError("nonce exhausted");
      // h is the associated data as it stood before this ciphertext is mixed in; the reader must
      // open first and mix after. Until a key exists the bytes pass in clear but are still hashed.
      out = cr::aead_seal(k, noise_nonce(n++), h, plaintext);
    } else {
      out.assign(plaintext.begin(), plaintext.end());
    }
    mix_hash(out);
    return out;
  }

  Bytes decrypt_and_hash(ByteView ciphertext) {
    Bytes out;
    if (has_k) {
      if (n == UINT64_MAX) throw NoiseError("nonce exhausted");
      auto p = cr::aead_open(k, noise_nonce(n), h, ciphertext);
      if (!p) throw NoiseError("decryption failed");
      ++n;
      out = std::move(*p);
    } else {
      out.assign(ciphertext.begin(), ciphertext.end());
    }
    // Hashes the ciphertext as received, since that is what the writer hashed.
    mix_hash(ciphertext);
    return out;
  }

  void dh_mix(const cr::X25519KeyPair& local, const Key32& remote) {
    auto shared = cr::x25519_shared_secret(local.secret_key, remote);
    if (!shared) throw NoiseError("invalid public key");
    mix_key(*shared);
    wipe(*shared);
  }

  const cr::X25519KeyPair& need_s() {
    if (!s) throw NoiseError("missing local static key");
    return *s;
  }
  const Key32& need_rs() {
    if (!rs) throw NoiseError("missing remote static key");
    return *rs;
  }

  // The DH tokens, written from this side's point of view.
  void token_dh(Token t) {
    switch (t) {
      case Token::ee: dh_mix(*e, *re); break;
      // In es the e key is the initiator's and the s key the responder's, so each side pairs its
      // own private half with the other's public one. For se the roles swap.
      case Token::es: initiator ? dh_mix(*e, need_rs()) : dh_mix(need_s(), *re); break;
      case Token::se: initiator ? dh_mix(need_s(), *re) : dh_mix(*e, need_rs()); break;
      case Token::ss: dh_mix(need_s(), need_rs()); break;
      case Token::psk:
        if (!psk) throw NoiseError("missing pre-shared key");
        mix_key_and_hash(*psk);
        break;
      default: break;
    }
  }
};

NoiseHandshake::NoiseHandshake(Options o) : st_(std::make_unique<State>()) {
  auto& st = *st_;
  st.pattern = &pattern_of(o.pattern);
  st.initiator = o.initiator;
  const auto name = cr::as_bytes(st.pattern->name);
  // A name of up to 32 bytes is zero-padded, a longer one hashed. Noise_IK_25519_ChaChaPoly_SHA256
  // has exactly 32 characters and is copied; the NKpsk0 name has 36 and is hashed.
  if (name.size() <= 32) {
    std::memcpy(st.h.data(), name.data(), name.size());
  } else {
    st.h = cr::sha256(name);
  }
  st.ck = st.h;
  st.mix_hash(o.prologue);
  if (o.static_private) st.s = cr::x25519_from_secret(*o.static_private);
  st.rs = o.remote_static;
  st.psk = o.psk;
  st.fixed_e = o.ephemeral_private;
  // State has its own copies by now, so those in the by-value options are cleared.
  if (o.static_private) wipe(*o.static_private);
  if (o.psk) wipe(*o.psk);
  // Both patterns have the pre-message "<- s": the responder's static key.
  if (st.initiator) {
    st.mix_hash(st.need_rs());
  } else {
    st.mix_hash(st.need_s().public_key);
  }
}

NoiseHandshake::~NoiseHandshake() = default;
NoiseHandshake::NoiseHandshake(NoiseHandshake&&) noexcept = default;
NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&&) noexcept = default;

bool NoiseHandshake::finished() const { return st_->next_message >= st_->pattern->messages.size(); }

Bytes NoiseHandshake::write_message(ByteView payload) {
  auto& st = *st_;
  if (finished()) throw NoiseError("handshake already finished");
  // Even messages belong to the initiator: at message 1 the comparison gives false, so it is the
  // responder's turn.
  const bool mine = (st.next_message % 2 == 0) == st.initiator;
  if (!mine) throw NoiseError("not this side's turn to write");
  Bytes out;
  for (Token t : st.pattern->messages[st.next_message]) {
    if (t == Token::e) {
      st.e = st.fixed_e ? cr::x25519_from_secret(*st.fixed_e) : cr::x25519_generate();
      out.insert(out.end(), st.e->public_key.begin(), st.e->public_key.end());
      st.mix_hash(st.e->public_key);
      // With a pre-shared key the ephemeral public key is mixed into the cipher key as well as the
      // hash; read_message must mirror this.
      if (st.pattern->psk) st.mix_key(st.e->public_key);
    } else if (t == Token::s) {
      auto c = st.encrypt_and_hash(st.need_s().public_key);
      out.insert(out.end(), c.begin(), c.end());
    } else {
      st.token_dh(t);
    }
  }
  // A key exists by here in both patterns, so even an empty payload adds a 16-byte tag.
  auto c = st.encrypt_and_hash(payload);
  out.insert(out.end(), c.begin(), c.end());
  ++st.next_message;
  return out;
}

Bytes NoiseHandshake::read_message(ByteView msg) {
  auto& st = *st_;
  if (finished()) throw NoiseError("handshake already finished");
  const bool mine = (st.next_message % 2 == 0) == st.initiator;
  if (mine) throw NoiseError("not this side's turn to read");
  std::size_t pos = 0;
  for (Token t : st.pattern->messages[st.next_message]) {
    if (t == Token::e) {
      // pos never exceeds msg.size(), so the subtraction cannot wrap.
      if (msg.size() - pos < 32) throw NoiseError("message too short");
      Key32 re;
      std::memcpy(re.data(), msg.data() + pos, 32);
      pos += 32;
      st.re = re;
      st.mix_hash(re);
      if (st.pattern->psk) st.mix_key(re);
    } else if (t == Token::s) {
      // A sealed static key is 32 bytes plus a 16-byte tag. In IK the es token comes first, so 48
      // applies.
      const std::size_t len = st.has_k ? 48 : 32;
      if (msg.size() - pos < len) throw NoiseError("message too short");
      auto p = st.decrypt_and_hash(msg.subspan(pos, len));
      pos += len;
      Key32 rs;
      std::memcpy(rs.data(), p.data(), 32);
      // Set before the ss token and the payload tag have been checked; the key counts as proven
      // only when read_message returns.
      st.rs = rs;
    } else {
      st.token_dh(t);
    }
  }
  if (st.has_k && msg.size() - pos < 16) throw NoiseError("message too short");
  auto payload = st.decrypt_and_hash(msg.subspan(pos));
  ++st.next_message;
  return payload;
}

Key32 NoiseHandshake::handshake_hash() const { return st_->h; }

std::pair<Key32, Key32> NoiseHandshake::split() const {
  if (!finished()) throw NoiseError("handshake not finished");
  Key32 k1, k2;
  // An empty input leaves the state unchanged, so split can be repeated. Both sides get the same
  // order: the initiator sends with k1, the responder with k2.
  st_->hkdf({}, &k1, &k2, nullptr);
  return {k1, k2};
}

std::optional<Key32> NoiseHandshake::remote_static() const { return st_->rs; }

}  // namespace j8::connect
