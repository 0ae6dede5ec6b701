/*
 * Checks how an answer to an approval request is proven and who may give it: the exact text that
 * is signed, the check of a signature against the list of approver keys, the kinds of refusal, and
 * the rule on answering one's own request. The signature is made by PyNaCl in a child process, so
 * the verification here is held against a separate implementation. The clock is a plain argument,
 * which lets the tests hit the time limit to the second.
 */
#include "j8/daemon/approvals/decisions.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"

namespace j8::daemon::approvals {
namespace {

// Returns standard output without its trailing newlines. The exit status is dropped, so a command
// that fails looks like one that printed little or nothing.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Signs `text` with a fixed seed using PyNaCl; prints "<pubkey b64> <sig b64>".
std::pair<std::string, std::string> nacl_sign(const std::string& text) {
  // The script holds no single quote, because it is passed to the shell inside single quotes.
  // print puts one space between the two values, and the split below relies on it.
  std::string script =
      "import sys,base64,nacl.signing;"
      "k=nacl.signing.SigningKey(bytes(range(32)));"
      "s=k.sign(sys.argv[1].encode()).signature;"
      "print(base64.b64encode(bytes(k.verify_key)).decode(),base64.b64encode(s).decode())";
  // The quotes around text keep the shell from reading its | signs as pipes. A text with a single
  // quote in it would break the command.
  std::string out = run("/usr/bin/python3 -c '" + script + "' '" + text + "'");
  auto sp = out.find(' ');
  // Without a space the script did not print its pair; two empty strings come back and the
  // caller's ASSERT reports it.
  if (sp == std::string::npos) return {};
  return {out.substr(0, sp), out.substr(sp + 1)};
}

TEST(SignedDecision, Version2SignedByPyNaClIsAcceptedOnceAndTamperingRefused) {
  const std::int64_t ts = 1'750'000'000;
  // The request itself enters the signed text only through this digest, so a change to any of the
  // four parts changes what has to be signed.
  std::string digest = hash_request_lines("laptop", "run", "/v1/run", "run `ls`");
  std::string text = signed_text_v2("100.64.0.7", "0123456789ab", "approve", false, ts, digest);
  EXPECT_EQ(text, "j8-approval-v2|100.64.0.7|0123456789ab|approve|false|1750000000|" + digest);
  auto [pub, sig] = nacl_sign(text);
  ASSERT_FALSE(pub.empty()) << "python3-nacl did not run";
  // The signer stands second, so verification has to go on past a key that does not match. The
  // newline after its key must not disturb the decoding.
  std::vector<ApproverKey> keys = {{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "other", "", {}},
                                   {pub + "\n", "phone", "2025-01-01T00:00:00Z", {}}};

  struct Case {
    std::string name, text, sig;
    std::int64_t now;
    std::optional<SignatureErrorKind> refused;
  };
  std::string flipped = sig;
  // The replacement is still a base64 character, so the signature decodes and fails as no_match
  // rather than as malformed.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  // The order matters, since all cases share one UsedApprovals. The refused ones come first and
  // must not use up the approval. The case at ts - 60 lies exactly on the 60 s limit, is accepted
  // and uses it up. The last case has a perfect time and signature and is refused only because of
  // that.
  std::vector<Case> cases = {
      {"other answer", signed_text_v2("100.64.0.7", "0123456789ab", "approve", true, ts, digest), sig, ts,
       SignatureErrorKind::no_match},
      {"other machine", signed_text_v2("100.64.0.8", "0123456789ab", "approve", false, ts, digest), sig, ts,
       SignatureErrorKind::no_match},
      {"flipped signature", text, flipped, ts, SignatureErrorKind::no_match},
      {"not base64", text, "%%%", ts, SignatureErrorKind::malformed},
      {"61 s late", text, sig, ts + 61, SignatureErrorKind::skew},
      {"accepted at 60 s early", text, sig, ts - 60, std::nullopt},
      {"replayed", text, sig, ts, SignatureErrorKind::replayed},
  };
  UsedApprovals used;
  for (const auto& c : cases) {
    auto r = verify_decision(keys, used, "0123456789ab", ts, c.sig, c.now, c.text);
    if (c.refused) {
      ASSERT_TRUE(std::holds_alternative<SignatureError>(r)) << c.name;
      EXPECT_EQ(std::get<SignatureError>(r).kind, *c.refused) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<ApproverKeyInfo>(r)) << c.name;
      EXPECT_EQ(std::get<ApproverKeyInfo>(r).label, "phone");
      // The fingerprint is taken from the key without its newline and still equals the one from
      // the stored entry.
      EXPECT_EQ(std::get<ApproverKeyInfo>(r).fingerprint, key_fingerprint(pub));
    }
  }
  EXPECT_EQ(signature_refusal({SignatureErrorKind::skew, {}, -61}).display(),
            "the signed timestamp is -61 s away from this machine's clock (limit 60 s); check both clocks");
}

TEST(SignedDecision, MissingPartsAndNoKeys) {
  UsedApprovals used;
  std::vector<ApproverKey> none;
  // With no keys this is the answer even though the signature "s" is unusable, so the key list is
  // looked at first.
  EXPECT_EQ(std::get<SignatureError>(verify_decision(none, used, "x", 1, "s", 1, "t")).kind,
            SignatureErrorKind::no_keys);
  std::vector<ApproverKey> one = {{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "k", "", {}}};
  EXPECT_EQ(std::get<SignatureError>(verify_decision(one, used, "x", std::nullopt, "s", 1, "t")).text,
            "missing `ts` (unix seconds)");
  EXPECT_EQ(std::get<SignatureError>(verify_decision(one, used, "x", 1, std::nullopt, 1, "t")).text,
            "missing `sig` (base64 ed25519 signature)");
  // "AAAA" is valid base64 for 3 bytes, so the length check refuses it, not the decoding.
  EXPECT_EQ(std::get<SignatureError>(verify_decision(one, used, "x", 1, "AAAA", 1, "t")).text,
            "`sig` must be 64 bytes");
}

TEST(Digests, FormsAndFingerprints) {
  // Four empty parts hash as three newlines: the newline separates the parts and does not end the
  // last one.
  EXPECT_EQ(hash_request_lines("", "", "", ""), crypto::hex_encode(crypto::sha256(crypto::as_bytes("\n\n\n"))));
  EXPECT_EQ(key_fingerprint("not base64!"), "invalid");
  std::string k = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  EXPECT_EQ(key_fingerprint(k + "\n"), key_fingerprint(k));
  EXPECT_EQ(key_fingerprint(k).size(), 16u);
  // The signing time is not part of the binding. It is passed beside it and lands before the 99,
  // giving |7|99|. The oldest form, checked last, has no version prefix at all.
  V3Binding b{"dev", "id", "ck", "run", "approve", false, 99, "dg"};
  EXPECT_EQ(signed_text_v3(b, 7), "j8-approval-v3|dev|id|ck|run|approve|false|7|99|dg");
  EXPECT_EQ(signed_text_v1("id", "deny", true, 5), "id|deny|true|5");
}

TEST(OwnerDecision, SelfAnswerRules) {
  struct Case {
    std::string kind;
    std::optional<std::string> device;
    std::string endpoint;
    bool refused;
  };
  // A connect device may not answer its own request, with two exceptions by endpoint: paths under
  // /v1/code/ and /v1/stream/pair. A tailnet request without a device is refused as well.
  std::vector<Case> cases = {
      {"tailnet", std::nullopt, "/v1/run", true},
      {"connect", "other", "/v1/run", false},
      {"connect", "me", "/v1/run", true},
      {"connect", "me", "/v1/code/x", false},
      {"connect", "me", "/v1/stream/pair", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(self_answer_refusal(c.kind, c.device, c.endpoint, "me").has_value(), c.refused) << c.endpoint;
  }
}

}  // namespace
}  // namespace j8::daemon::approvals
