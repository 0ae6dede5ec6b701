#include "base/crypto/aead.hpp"

#include <gtest/gtest.h>

#include "base/crypto/tests/test_util.hpp"

namespace j8::crypto {
namespace {

using testing_util::unhex;
using testing_util::unhex_array;

// RFC 8439 section 2.8.2.
struct Rfc8439 {
  Key32 key = unhex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  AeadNonce nonce = unhex_array<12>("070000004041424344454647");
  Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  std::string sealed_hex =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
      "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
      "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
};

TEST(Aead, Rfc8439Vector) {
  const Rfc8439 v;
  const Bytes sealed = aead_seal(v.key, v.nonce, v.aad, as_bytes(v.plaintext));
  EXPECT_EQ(hex_encode(sealed), v.sealed_hex);
  const auto opened = aead_open(v.key, v.nonce, v.aad, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_string(*opened), v.plaintext);
}

// RFC 8439 section 2.4.2, whose block counter starts at 1: block 0 of the
// key stream is spent on 64 leading zero bytes.
TEST(Chacha20, Rfc8439StreamVectorAndItsInverse) {
  const Key32 key = unhex_array<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const AeadNonce nonce = unhex_array<12>("000000000000004a00000000");
  const std::string text = Rfc8439{}.plaintext;
  Bytes data(64, 0);
  data.insert(data.end(), text.begin(), text.end());
  chacha20_xor(key, nonce, data);
  EXPECT_EQ(hex_encode(ByteView(data).subspan(64, 16)), "6e2e359a2568f98041ba0728dd0d6981");
  chacha20_xor(key, nonce, data);
  EXPECT_EQ(to_string(Bytes(data.begin() + 64, data.end())), text);
  // The same from counter 1, without the leading block.
  Bytes from_one(text.begin(), text.end());
  chacha20_xor(key, nonce, from_one, 1);
  EXPECT_EQ(hex_encode(ByteView(from_one).first(16)), "6e2e359a2568f98041ba0728dd0d6981");
}

TEST(Aead, RefusesTampering) {
  const Rfc8439 v;
  const Bytes sealed = unhex(v.sealed_hex);
  Bytes bad_tag = sealed;
  bad_tag.back() ^= 1;
  Bytes bad_ciphertext = sealed;
  bad_ciphertext[5] ^= 0x20;
  Bytes bad_aad = v.aad;
  bad_aad[0] ^= 1;
  Key32 other_key = v.key;
  other_key[31] ^= 1;
  AeadNonce other_nonce = v.nonce;
  other_nonce[0] ^= 1;

  struct Case {
    const char* what;
    Key32 key;
    AeadNonce nonce;
    Bytes aad;
    Bytes sealed;
  };
  const Case cases[] = {
      {"tag", v.key, v.nonce, v.aad, bad_tag},
      {"ciphertext", v.key, v.nonce, v.aad, bad_ciphertext},
      {"aad", v.key, v.nonce, bad_aad, sealed},
      {"no aad", v.key, v.nonce, {}, sealed},
      {"key", other_key, v.nonce, v.aad, sealed},
      {"nonce", v.key, other_nonce, v.aad, sealed},
      {"truncated", v.key, v.nonce, v.aad, Bytes(sealed.begin(), sealed.end() - 1)},
      {"shorter than a tag", v.key, v.nonce, v.aad, Bytes(sealed.begin(), sealed.begin() + 15)},
      {"empty", v.key, v.nonce, v.aad, {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(aead_open(c.key, c.nonce, c.aad, c.sealed)) << c.what;
}

TEST(Aead, EmptyPlaintextIsJustATag) {
  const Rfc8439 v;
  const Bytes sealed = aead_seal(v.key, v.nonce, {}, {});
  EXPECT_EQ(sealed.size(), kAeadTagLen);
  const auto opened = aead_open(v.key, v.nonce, {}, sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}


// A kept context gives the one-shot seal's bytes, whatever the pieces and
// whichever key came before, and refuses what the one-shot open refuses.
TEST(AeadStream, MatchesOneShotAcrossPiecesAndKeys) {
  const Rfc8439 v;
  Key32 other = v.key;
  other[0] ^= 0x55;
  AeadNonce nonce2 = v.nonce;
  nonce2[11] ^= 1;
  const ByteView text = as_bytes(v.plaintext);
  struct Case {
    const char* what;
    Key32 key;
    AeadNonce nonce;
    std::vector<std::size_t> cuts;  // piece boundaries
  };
  const Case cases[] = {
      {"one piece", v.key, v.nonce, {}},
      {"8-byte head", v.key, v.nonce, {8}},
      {"three pieces", v.key, v.nonce, {8, 64}},
      {"next nonce, same key", v.key, nonce2, {8}},
      {"another key", other, v.nonce, {8, 100}},
      {"the first key again", v.key, nonce2, {}},
  };
  AeadStream seal(AeadStream::Direction::Seal), open(AeadStream::Direction::Open);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ByteView> pieces;
    std::size_t at = 0;
    for (std::size_t cut : c.cuts) {
      pieces.push_back(text.subspan(at, cut - at));
      at = cut;
    }
    pieces.push_back(text.subspan(at));
    Bytes out(text.size() + kAeadTagLen);
    ASSERT_LE(pieces.size(), 3u);
    pieces.resize(3);
    seal.seal(c.key, c.nonce, v.aad, {pieces[0], pieces[1], pieces[2]}, out.data(), out.data() + text.size());
    EXPECT_EQ(out, aead_seal(c.key, c.nonce, v.aad, text));

    Bytes a(10), b(text.size() - 10);
    const ByteView ct(out.data(), text.size());
    ASSERT_TRUE(open.open(c.key, c.nonce, v.aad, ct, out.data() + text.size(), {a, b}));
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(to_string(a), v.plaintext);

    // Refused: a flipped tag, ciphertext or additional data, or a wrong
    // key; the context opens the genuine record afterwards all the same.
    Bytes bad = out;
    bad.back() ^= 1;
    Bytes bad_aad = v.aad;
    bad_aad[3] ^= 1;
    Key32 bad_key = c.key;
    bad_key[7] ^= 1;
    Bytes whole(text.size());
    EXPECT_FALSE(open.open(c.key, c.nonce, v.aad, ct, bad.data() + text.size(), {whole}));
    bad = out;
    bad[2] ^= 1;
    EXPECT_FALSE(open.open(c.key, c.nonce, v.aad, ByteView(bad.data(), text.size()), out.data() + text.size(), {whole}));
    EXPECT_FALSE(open.open(c.key, c.nonce, bad_aad, ct, out.data() + text.size(), {whole}));
    EXPECT_FALSE(open.open(bad_key, c.nonce, v.aad, ct, out.data() + text.size(), {whole}));
    EXPECT_TRUE(open.open(c.key, c.nonce, v.aad, ct, out.data() + text.size(), {whole}));
    // Room short of the ciphertext is refused.
    Bytes small(text.size() - 1);
    EXPECT_FALSE(open.open(c.key, c.nonce, v.aad, ct, out.data() + text.size(), {small}));
  }
}

// Messages of a record's size, cut where the first 1 KiB is joined before
// one update (a small head, cuts just before, at and after 1 KiB, a second
// piece ending inside the first 1 KiB): sealed as the one-shot seal seals,
// opened into pieces cut the same ways, and refused when the pieces hold
// less than the ciphertext.
TEST(AeadStream, RecordSizedMessagesAcrossTheFirstKiB) {
  const Rfc8439 v;
  Bytes text(16'392);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const std::vector<std::vector<std::size_t>> cuts = {
      {}, {8}, {8, 5'000}, {8, 1'020}, {8, 9}, {1'023}, {1'024}, {1'025}, {3, 1'030}, {16'391},
  };
  AeadStream seal(AeadStream::Direction::Seal), open(AeadStream::Direction::Open);
  const Bytes expected = aead_seal(v.key, v.nonce, v.aad, text);
  for (const auto& c : cuts) {
    SCOPED_TRACE(::testing::PrintToString(c));
    std::vector<ByteView> pieces;
    std::size_t at = 0;
    for (std::size_t cut : c) {
      pieces.push_back(ByteView(text).subspan(at, cut - at));
      at = cut;
    }
    pieces.push_back(ByteView(text).subspan(at));
    pieces.resize(3);
    Bytes out(text.size() + kAeadTagLen);
    seal.seal(v.key, v.nonce, v.aad, {pieces[0], pieces[1], pieces[2]}, out.data(), out.data() + text.size());
    EXPECT_EQ(out, expected);

    // Opened into pieces cut the same way.
    std::vector<Bytes> rooms;
    at = 0;
    for (std::size_t cut : c) {
      rooms.emplace_back(cut - at);
      at = cut;
    }
    rooms.emplace_back(text.size() - at);
    rooms.resize(3);
    const ByteView ct(expected.data(), text.size());
    const std::uint8_t* tag = expected.data() + text.size();
    ASSERT_TRUE(open.open(v.key, v.nonce, v.aad, ct, tag, {rooms[0], rooms[1], rooms[2]}));
    Bytes joined;
    for (const auto& r : rooms) joined.insert(joined.end(), r.begin(), r.end());
    EXPECT_EQ(joined, text);

    // One byte short, in the last piece that has room.
    for (auto r = rooms.rbegin(); r != rooms.rend(); ++r)
      if (!r->empty()) {
        r->pop_back();
        break;
      }
    EXPECT_FALSE(open.open(v.key, v.nonce, v.aad, ct, tag, {rooms[0], rooms[1], rooms[2]}));
  }
  // Pieces that end inside the first 1 KiB, short of the ciphertext: of
  // this message, and of one shorter than 1 KiB.
  Bytes a(8), b(500);
  EXPECT_FALSE(open.open(v.key, v.nonce, v.aad, ByteView(expected.data(), text.size()), expected.data() + text.size(),
                         {a, b}));
  const Bytes short_one = aead_seal(v.key, v.nonce, v.aad, ByteView(text).first(600));
  EXPECT_FALSE(open.open(v.key, v.nonce, v.aad, ByteView(short_one.data(), 600), short_one.data() + 600, {a, b}));
}

}  // namespace
}  // namespace j8::crypto
