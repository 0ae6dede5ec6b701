/*
 * Tests the approver key store against real files in a temporary folder: first changes made
 * through the store, then files edited, replaced, emptied or deleted behind its back. Stores are
 * opened with one fixed state key, so that a second store on the same path can check the tag the
 * first one wrote. The `created` flag and a null key select the start that made the key and a
 * process without it.
 */
#include "j8/daemon/security/approver_keys.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include "j8/daemon/security/tests/temp_files.hpp"

#include "base/crypto/ed25519.hpp"
#include "base/crypto/encoding.hpp"

namespace j8::daemon::security {
namespace {

using testing::read;
using testing::TempDir;
using testing::write;

namespace sfs = std::filesystem;

// The bytes are the same on every call, so separately made keys agree on a file's tag. Only
// `created` differs between callers.
std::shared_ptr<const StateIntegrity> approvers_key(bool created) {
  auto k = std::make_shared<StateIntegrity>();
  k->created = created;
  k->key.fill(9);
  return k;
}
std::string new_pubkey() { return crypto::base64_encode(crypto::ed25519_generate().public_key); }
// Puts 600 ms between the store's last use and the next current(), which must then notice the
// outside change. One test waits before the change and the other after it; both orders leave the
// same gap.
void wait_look() { std::this_thread::sleep_for(std::chrono::milliseconds(600)); }

TEST(ApproverKeys, AddRelabelLimitAndRemove) {
  TempDir d;
  auto keys = ApproverKeys::open(d.path() / "approvers.json", approvers_key(false));
  std::string first = new_pubkey();
  // The space and newline around the key must be gone from what is stored.
  auto info = keys->add(" " + first + "\n", "laptop");
  EXPECT_EQ(info.pubkey, first);
  EXPECT_EQ(info.fingerprint.size(), 16u);
  // Adding a known key changes its label but keeps added_at, and uses no further place under the
  // limit.
  auto again = keys->add(first, "new label");
  EXPECT_EQ(again.label, "new label");
  EXPECT_EQ(again.added_at, info.added_at);
  // Fifteen new keys join the first one, which makes 16, so the next add must be refused.
  for (int i = 1; i < 16; ++i) keys->add(new_pubkey(), "k" + std::to_string(i));
  try {
    keys->add(new_pubkey(), "one too many");
    ADD_FAILURE();
  } catch (const ApiError& e) {
    EXPECT_STREQ(e.what(), "at most 16 approver keys can be registered; remove one first");
  }
  // An unknown fingerprint gives false and removes nothing, so the one real removal leaves 16 - 1
  // = 15 keys.
  EXPECT_FALSE(keys->remove("0123456789abcdef"));
  EXPECT_TRUE(keys->remove(info.fingerprint));
  EXPECT_EQ(keys->current().size(), 15u);
  // Another store with the same key reads the tagged file.
  auto other = ApproverKeys::open(d.path() / "approvers.json", approvers_key(false));
  EXPECT_EQ(other->current().size(), 15u);
  EXPECT_TRUE(other->warnings().recent().empty());
  // An owner's device key comes in as base64url but is stored as plain base64, and find() accepts
  // the base64url form. The label gains a prefix and loses the control character.
  auto dev = crypto::ed25519_generate().public_key;
  auto owner = keys->add_owner(crypto::base64url_encode(dev), "my\x01 phone");
  EXPECT_EQ(owner.label, "owner device my phone");
  EXPECT_EQ(keys->find(crypto::base64url_encode(dev))->pubkey, crypto::base64_encode(dev));
  EXPECT_THROW(keys->add(crypto::base64_encode(crypto::Bytes(32, 0)), "small order"), ApiError);
}

// Without the daemon's state key (a command run while no daemon holds it)
// a change names where it is made and what that asks of this computer.
TEST(ApproverKeys, WithoutTheStateKeyAChangeIsSentToTheDaemon) {
  TempDir d;
  auto keys = ApproverKeys::open(d.path() / "approvers.json", nullptr);
  try {
    keys->add(new_pubkey(), "laptop");
    ADD_FAILURE();
  } catch (const j8::Error& e) {
    EXPECT_STREQ(e.what(),
                 "approver keys are changed through the J8 daemon on this machine (it asks you to confirm with your "
                 "password); start it with `j8 daemon` or `j8 service install`, then run this again");
  }
  // The refusal must come before anything is written, so no file appears.
  EXPECT_FALSE(sfs::exists(d.path() / "approvers.json"));
}

TEST(ApproverKeys, HandEditIsRefusedAndTheLastGoodKeysWrittenBack) {
  TempDir d;
  auto path = d.path() / "approvers.json";
  auto keys = ApproverKeys::open(path, approvers_key(false));
  std::string good = new_pubkey();
  keys->add(good, "laptop");
  std::string file = read(path);
  std::string edited = file;
  // The replacement is a well-formed key of the same length, so the file still parses and only the
  // tag can give the edit away.
  edited.replace(edited.find(good), good.size(), new_pubkey());
  wait_look();
  write(path, edited);
  // This one call has to do it all: notice the edit, set the edited file aside as .tampered,
  // record one warning and write the last good keys back.
  auto now = keys->current();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].pubkey, good);
  EXPECT_EQ(read(path.string() + ".tampered"), edited);
  auto w = keys->warnings().recent();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].kind, "approvers");
  EXPECT_EQ(w[0].reason, "its integrity tag does not match: it was changed outside J8");
  EXPECT_EQ(read(path), file);  // rewritten with the same keys and tag
}

// The cases share one path and run in order, each writing its own file content before opening a
// new store, so no earlier good state is held in memory.
TEST(ApproverKeys, UntaggedInvalidEmptyAndMissingFiles) {
  TempDir d;
  auto path = d.path() / "approvers.json";
  std::string pk = new_pubkey();
  std::string untagged = R"({"keys":[{"pubkey":")" + pk + R"(","label":"l","added_at":"2024-01-01T00:00:00Z"}]})";
  // Untagged: accepted and tagged only at the start that made the key.
  write(path, untagged);
  auto fresh = ApproverKeys::open(path, approvers_key(true));
  EXPECT_EQ(fresh->current().size(), 1u);
  EXPECT_NE(read(path).find("\"integrity\""), std::string::npos);
  // The store above has tagged the file, so the untagged text must be written again before the
  // second case.
  write(path, untagged);
  auto later = ApproverKeys::open(path, approvers_key(false));
  EXPECT_TRUE(later->current().empty());
  EXPECT_EQ(later->warnings().recent().at(0).reason, "it has no integrity tag: it was written outside J8");
  // An invalid key dropped from a tagged file changes the body: refused.
  write(path, R"({"keys":[{"pubkey":"AAAA","label":"l","added_at":"x"}],"integrity":"00"})");
  auto bad = ApproverKeys::open(path, approvers_key(false));
  EXPECT_TRUE(bad->current().empty());
  EXPECT_EQ(bad->warnings().recent().size(), 1u);
  // An empty file is neither refused nor moved.
  write(path, "");
  auto empty = ApproverKeys::open(path, approvers_key(false));
  EXPECT_TRUE(empty->warnings().recent().empty());
  EXPECT_TRUE(sfs::exists(path));
  // A missing file: no keys, no warning; a process without the key cannot write.
  sfs::remove(path);
  auto none = ApproverKeys::open(path, nullptr);
  EXPECT_TRUE(none->current().empty());
  EXPECT_THROW(none->add(new_pubkey(), "x"), Error);
}

// Deletion is treated differently from an edit: the keys in memory are not written back, and the
// store becomes empty.
TEST(ApproverKeys, DeletingTheFileRemovesTheKeysInForce) {
  TempDir d;
  auto path = d.path() / "approvers.json";
  auto keys = ApproverKeys::open(path, approvers_key(false));
  keys->add(new_pubkey(), "laptop");
  sfs::remove(path);
  wait_look();
  EXPECT_TRUE(keys->current().empty());
}

}  // namespace
}  // namespace j8::daemon::security
