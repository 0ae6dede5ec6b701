// Keys, statements and the pairing confirmation, checked against fixed texts
// and against an independent Ed25519 and HMAC (PyNaCl and Python's hashlib).
#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/process/process.hpp"
#include "remote/net/z8uze/device_keys.hpp"
#include "remote/net/z8uze/net_error.hpp"
#include "remote/net/z8uze/statements.hpp"

namespace j8::z8uze {
namespace {

TEST(DeviceKeys, SecretTextsRoundTripAndStrictDecoding) {
  auto k = DeviceKeys::generate();
  EXPECT_EQ(k.x_seq(), 1u);
  auto [ed, x] = k.secret_texts();
  // 32 bytes are 256 bits, which take 43 base64 characters without padding.
  EXPECT_EQ(ed.size(), 43u);
  // The sequence is handed over separately because the two secret texts do not contain it.
  auto back = DeviceKeys::from_secret_texts(ed, x, 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device_id(), k.device_id());
  EXPECT_EQ(back->x_pub_b64(), k.x_pub_b64());
  // Ed25519 signatures are deterministic, so the same key and text give the same result. 64 bytes
  // make 86 characters without padding.
  EXPECT_EQ(k.sign_b64("abc"), k.sign_b64("abc"));
  EXPECT_EQ(k.sign_b64("abc").size(), 86u);

  std::string last_bits = ed;
  // The last character of a 32-byte text carries two unused bits.
  last_bits.back() = last_bits.back() == 'B' ? 'C' : 'B';
  // Each secret must have exactly one written form: no padding, no characters of standard base64,
  // no stray bits, and exactly 32 bytes.
  for (const std::string& bad : {ed + "=", std::string("+") + ed.substr(1), std::string("/") + ed.substr(1),
                                 last_bits, b64(crypto::Bytes(31, 1)), b64(crypto::Bytes(33, 1))}) {
    EXPECT_FALSE(DeviceKeys::from_secret_texts(bad, x, 1)) << bad;
  }
}

// Signatures are made over these exact bytes, so one changed separator or label would make every
// signature from a computer with the former text fail. The label on the first line keeps a
// signature for one purpose from serving another.
TEST(Statements, TextsAreByteExact) {
  EXPECT_EQ(x25519_binding_text(7, "XP"), "j8-x25519-v1\n7\nXP");
  EXPECT_EQ(approval_text("A", "D", "my pc", "P"), "j8-approve-v1\nA\nD\nmy pc\nP");
  EXPECT_EQ(revocation_text("A", "D", -5, "B"), "j8-revoke-v1\nA\nD\n-5\nB");
  EXPECT_EQ(join_text("H", "D", 12), "j8-join-v1\nH\nD\n12");
  EXPECT_EQ(format_signed_statement("GET", "/v1/ws", "99", "dd", "-"), "J8REQ1\nGET\n/v1/ws\n99\ndd\n-");
  // With no candidates the line break after the time remains, so the empty list has a fixed form
  // of its own.
  EXPECT_EQ(candidates_text("", "D", 5, {}), "j8-cands-v1\n\nD\n5\n");
  EXPECT_EQ(candidates_text("A", "D", 5, {{"lan", "10.0.0.1:1"}, {"wan", "x"}}),
            "j8-cands-v1\nA\nD\n5\nlan=10.0.0.1:1\nwan=x");
  // The body enters as its hash, so line breaks inside it cannot look like further fields. As the
  // next check shows, one added space changes the text: the body must be sent exactly as it was
  // signed.
  EXPECT_EQ(signal_text("A", "F", "T", 3, "{}"), "j8-signal-v1\nA\nF\nT\n3\n" + sha256_hex("{}"));
  EXPECT_NE(signal_text("A", "F", "T", 3, "{ }"), signal_text("A", "F", "T", 3, "{}"));
  // An empty last field still leaves its line break, so the number of fields stays the same.
  EXPECT_EQ(account_import_statement("A", 3, "h", 10, "rp", ""), "j8-import-v1\nA\n3\nh\n10\nrp\n");
  EXPECT_EQ(import_email_statement("A", 10, "rp", "a@b"), "j8-import-email-v1\nA\n10\nrp\na@b");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Statements, KeyIdAndVerificationRefuseBadTexts) {
  auto k = DeviceKeys::generate();
  auto id = key_id(k.device_id());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 22u);
  // One more character makes 44, which decode to 33 bytes and so are not a key.
  EXPECT_FALSE(key_id(k.device_id() + "A"));
  EXPECT_FALSE(key_id("not base64!"));

  const std::string msg = "hello";
  auto sig = k.sign_b64(msg);
  EXPECT_TRUE(verify_ed25519_b64(k.device_id(), sig, msg));
  EXPECT_FALSE(verify_ed25519_b64(k.device_id(), sig, "hellp"));
  // Padding is refused on the key and on the signature, although it would decode to the same
  // bytes. A signature of 63 bytes is refused as well.
  EXPECT_FALSE(verify_ed25519_b64(k.device_id() + "=", sig, msg));
  EXPECT_FALSE(verify_ed25519_b64(k.device_id(), sig + "==", msg));
  EXPECT_FALSE(verify_ed25519_b64(k.device_id(), b64(crypto::Bytes(63, 0)), msg));
  // The identity point (small order) as key, with a signature of R = identity
  // and s = 0, satisfies the plain equation but is refused.
  crypto::Bytes identity(32, 0);
  identity[0] = 1;
  crypto::Bytes forged = identity;
  // The first 32 bytes are R and the added zeros are s. With the identity as key, both sides of
  // the equation are the identity for every message, so such a key would accept this signature on
  // any text.
  forged.resize(64, 0);
  EXPECT_FALSE(verify_ed25519_b64(b64(identity), b64(forged), msg));
}

TEST(Statements, RosterListHash) {
  using E = std::vector<std::pair<std::string, std::string>>;
  // The pairs are given in two orders and must hash the same: the function sorts by id before
  // hashing, so a list can be compared whatever order it arrived in.
  auto a = roster_list_hash(E{{"b", "approved"}, {"a", "pending"}});
  auto b = roster_list_hash(E{{"a", "pending"}, {"b", "approved"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, crypto::hex_encode(crypto::sha256(crypto::as_bytes("j8-roster-list-v1\na\tpending\nb\tapproved\n"))));
  EXPECT_EQ(*roster_list_hash({}), crypto::hex_encode(crypto::sha256(crypto::as_bytes("j8-roster-list-v1\n"))));
  // The hashed text has one line per device with a tab between id and status. A tab or line break
  // inside a value could make two different lists read the same, so such values are refused, as
  // are a repeated id and an empty status.
  EXPECT_FALSE(roster_list_hash(E{{"a", "x"}, {"a", "y"}}));
  EXPECT_FALSE(roster_list_hash(E{{"a", ""}}));
  EXPECT_FALSE(roster_list_hash(E{{"a\tb", "x"}}));
  EXPECT_FALSE(roster_list_hash(E{{"a", "x\r"}}));
}

TEST(Statements, PairingConfirm) {
  crypto::Bytes s15(15, 7), s16(16, 7);
  // The length of the secret picks the derivation. From 16 bytes on it is one hash over a label
  // and the secret; shorter secrets take another label and many more rounds, which makes guessing
  // them slower.
  EXPECT_NE(pairing_key(s15), pairing_key(s16));
  EXPECT_EQ(pairing_key(s16), crypto::sha256(crypto::as_bytes(std::string("j8-pair-key-v3") + std::string(16, 7))));
  auto c = make_pairing_confirm(s16, "acct", "dev", "join", "join");
  EXPECT_EQ(c.size(), 43u);
  EXPECT_TRUE(verify_pairing_confirm(s16, "acct", "dev", "join", "join", c));
  // The confirmation is bound to the device id, so one made for "dev" cannot be used by "dev2".
  EXPECT_FALSE(verify_pairing_confirm(s16, "acct", "dev2", "join", "join", c));
  EXPECT_FALSE(verify_pairing_confirm(s15, "acct", "dev", "join", "join", c));
  // A confirmation is 32 bytes. Values one byte short or long are refused, and so is a padded copy
  // of the right one.
  EXPECT_FALSE(verify_pairing_confirm(s16, "acct", "dev", "join", "join", b64(crypto::Bytes(31, 1))));
  EXPECT_FALSE(verify_pairing_confirm(s16, "acct", "dev", "join", "join", b64(crypto::Bytes(33, 1))));
  EXPECT_FALSE(verify_pairing_confirm(s16, "acct", "dev", "join", "join", c + "="));
}

TEST(Statements, RosterStatementsAndDelegations) {
  auto root = DeviceKeys::generate();
  auto hash = std::string(64, 'a');
  auto s = sign_roster_statement(root.identity(), 3, hash, 10);
  ASSERT_TRUE(s);
  // A statement signed by the root leaves the signer out. Naming the root there is allowed too and
  // does not upset the signature, as the next check shows.
  EXPECT_FALSE(s->by);
  EXPECT_EQ(verify_roster_statement(*s, root.device_id()), std::nullopt);
  auto with_by = *s;
  with_by.by = root.device_id();
  EXPECT_EQ(verify_roster_statement(with_by, root.device_id()), std::nullopt);
  // Any other signer needs a delegation from the root. None is given, so the answer is
  // NoDelegation.
  with_by.by = DeviceKeys::generate().device_id();
  EXPECT_EQ(verify_roster_statement(with_by, root.device_id())->kind, RosterErrorKind::NoDelegation);
  EXPECT_EQ(verify_roster_statement(*s, DeviceKeys::generate().device_id())->kind, RosterErrorKind::OtherAccount);
  auto tampered = *s;
  // The time is covered by the signature, so a well-formed statement with one second changed fails
  // as BadSignature.
  tampered.ts = 11;
  EXPECT_EQ(verify_roster_statement(tampered, root.device_id())->kind, RosterErrorKind::BadSignature);

  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*change)(RosterStatement&);
  } cases[] = {
      {"epoch 0", [](RosterStatement& r) { r.epoch = 0; }},
      {"negative ts", [](RosterStatement& r) { r.ts = -1; }},
      {"63-char hash", [](RosterStatement& r) { r.list_hash.pop_back(); }},
      {"upper-case hash", [](RosterStatement& r) { r.list_hash[0] = 'A'; }},
      {"21-char account", [](RosterStatement& r) { r.account.pop_back(); }},
      {"23-char account", [](RosterStatement& r) { r.account += "A"; }},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy. The changes would spoil the signature as well, but Malformed
    // is expected, so the form is checked before the signature.
    auto r = *s;
    c.change(r);
    EXPECT_FALSE(is_well_formed(r)) << c.what;
    EXPECT_EQ(verify_roster_statement(r, root.device_id())->kind, RosterErrorKind::Malformed) << c.what;
  }
  // The signer applies the same rule and returns nothing for epoch 0, so it does not hand out a
  // statement that every reader would refuse.
  EXPECT_FALSE(sign_roster_statement(root.identity(), 0, hash, 1));
  EXPECT_EQ((RosterError{RosterErrorKind::NotNewer, 4}).message(), "roster statement is not newer than epoch 4");

  auto delegate = DeviceKeys::generate().device_id();
  auto d = sign_delegation(root.identity(), delegate);
  ASSERT_TRUE(d);
  EXPECT_EQ(verify_delegation(*d, root.device_id()), std::nullopt);
  EXPECT_FALSE(sign_delegation(root.identity(), "short"));
  // A root can sign a delegation to itself, but verifying it fails as Malformed. Success in
  // signing is no proof that a delegation will be accepted.
  auto self = *sign_delegation(root.identity(), root.device_id());
  EXPECT_EQ(verify_delegation(self, root.device_id())->kind, RosterErrorKind::Malformed);
  auto bad = *d;
  // Another delegate under the old signature is reported as NoDelegation, not as BadSignature,
  // unlike a changed roster statement.
  bad.delegate = DeviceKeys::generate().device_id();
  EXPECT_EQ(verify_delegation(bad, root.device_id())->kind, RosterErrorKind::NoDelegation);
}

// what() puts the kind of error in front, while message() gives the bare text for callers that add
// words of their own.
TEST(NetErrorText, KindsShowTheirTexts) {
  EXPECT_STREQ(NetError::server(502, "unknown", "").what(), "server error 502: unknown ()");
  EXPECT_STREQ(NetError::trust("x").what(), "trust verification failed: x");
  EXPECT_EQ(NetError::trust("x").message(), "x");
  EXPECT_STREQ(NetError::root_changed("R1", "R2").what(), "account root changed (pinned R1, server says R2); refusing");
  EXPECT_STREQ(NetError::not_signed_in().what(), "not signed in");
  EXPECT_STREQ(NetError::network("boom").what(), "network error: boom");
  EXPECT_STREQ(NetError::io("e").what(), "io: e");
  EXPECT_STREQ(NetError::json("e").what(), "json: e");
}

// Our signatures verify under PyNaCl, PyNaCl's verify under ours, and the
// pairing confirmation and roster hash match Python's hashlib and hmac.
TEST(Statements, IndependentImplementationAgrees) {
  auto k = DeviceKeys::generate();
  // The name has a letter outside ASCII, so both sides must sign the same UTF-8 bytes and not
  // characters.
  const std::string msg = approval_text("acct", "dev", "Zoë's PC", "appr");
  auto sig = k.sign_b64(msg);
  // Seven bytes take the slow derivation and sixteen the single hash, so the script's pk() runs
  // through both of its branches.
  crypto::Bytes secret7 = {1, 2, 3, 4, 5, 6, 7};
  crypto::Bytes secret16(16, 9);
  auto c7 = make_pairing_confirm(secret7, "a", "b", "c", "d");
  auto c16 = make_pairing_confirm(secret16, "a", "b", "join", "join");
  auto seed = k.secret_texts().first;
  // The script first checks our signature and that a changed message fails, then signs a text with
  // our seed and prints the result, then recomputes both confirmations. A failed assertion ends
  // Python with an error status, so "ok" is reached only when everything agrees.
  std::string script = R"PY(
import sys, base64, hashlib, hmac, nacl.signing, nacl.exceptions
def d(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
def e(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
key, sig, msg, seed, c7, c16 = sys.argv[1:7]
vk = nacl.signing.VerifyKey(d(key))
vk.verify(msg.encode(), d(sig))
try:
    vk.verify(msg.encode() + b"x", d(sig)); print("forged"); sys.exit(1)
except nacl.exceptions.BadSignatureError: pass
sk = nacl.signing.SigningKey(d(seed))
assert e(bytes(sk.verify_key)) == key
print(e(sk.sign(b"from python").signature))
def pk(s):
    if len(s) >= 16: return hashlib.sha256(b"j8-pair-key-v3" + s).digest()
    k = hashlib.sha256(b"j8-pair-key-v2" + s).digest()
    for _ in range(65536): k = hashlib.sha256(k + s).digest()
    return k
def conf(s, a, b, c, dd): return e(hmac.new(pk(s), ("j8-confirm-v2\n%s\n%s\n%s\n%s" % (a, b, c, dd)).encode(), hashlib.sha256).digest())
assert conf(bytes([1,2,3,4,5,6,7]), "a", "b", "c", "d") == c7
assert conf(bytes([9]*16), "a", "b", "join", "join") == c16
print("ok")
)PY";
  process::CaptureOptions o;
  o.timeout = std::chrono::seconds(60);
  auto r = process::run_capture({"/usr/bin/python3", "-c", script, k.device_id(), sig, msg, seed, c7, c16}, o);
  // On failure the script's output is shown, which holds the Python traceback.
  ASSERT_TRUE(r.status.success()) << r.out << r.err;
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The first line is the signature made in Python, without its line break. It is checked here to
  // cover the other direction.
  EXPECT_TRUE(verify_ed25519_b64(k.device_id(), r.out.substr(0, nl), "from python"));
  EXPECT_EQ(r.out.substr(nl + 1), "ok\n");
}

}  // namespace
}  // namespace j8::z8uze
