/*
 * Exercises the key that protects J8's state files and the policy store that relies on it, using
 * real files in a temporary folder. The key comes from a keystore or from a private file; the
 * store tags policy.json with it, and a file whose tag is missing or wrong is moved aside and
 * reported as a warning. The store tests change the file from outside, pause so that the store
 * will look again, and then read the policy, which is when the change is noticed. Failed saves are
 * provoked through a rename hook that must be cleared afterwards.
 */
#include "j8/daemon/security/policy_store.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include "j8/daemon/security/tests/temp_files.hpp"

#include "base/crypto/encoding.hpp"
#include "base/fs/state_file.hpp"
#include "platform/keystore.hpp"

namespace j8::daemon::security {
namespace {

using testing::read;
using testing::TempDir;
using testing::write;

namespace sfs = std::filesystem;

// Let the store look at the file again, with a distinct modification time.
void let_a_look_pass() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

// Every call gives the same key bytes, so separate stores and readers accept each other's tags.
// The flag stands for a start that has just made its key, the one case where an untagged policy
// file is accepted.
std::shared_ptr<const StateIntegrity> key(bool created) {
  auto k = std::make_shared<StateIntegrity>();
  k->created = created;
  k->key.fill(7);
  return k;
}

TEST(StateIntegrity, FileKeyIsMadeOnceThenReadAndDamageStopsTheStart) {
  TempDir d;
  // With a keystore that never answers, the key has to come from the file.
  auto none = platform::unavailable_keystore("no keyring");
  auto first = StateIntegrity::key_for(d.path(), *none);
  EXPECT_EQ(first.source, KeySource::File);
  EXPECT_TRUE(first.created);
  // 32 bytes make 11 base64 groups of 4 characters, hence 44, with no newline after them.
  EXPECT_EQ(read(d.path() / "integrity.key").size(), 44u);
  auto second = StateIntegrity::key_for(d.path(), *none);
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.key, first.key);
  // 31 and 33 bytes also encode to 44 characters, so the text's length cannot give them away; only
  // the decoded size can.
  for (std::size_t n : {31u, 33u}) {
    write(d.path() / "integrity.key", crypto::base64_encode(crypto::Bytes(n, 1)));
    try {
      StateIntegrity::key_for(d.path(), *none);
      FAIL() << n;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), (d.path() / "integrity.key").string() +
                                           " is damaged or not private; refusing to trust J8's state files until "
                                           "it is removed");
    }
  }
  // The right key is put back first, so the file's mode is the only reason left to refuse it.
  write(d.path() / "integrity.key", crypto::base64_encode(first.key));
  ::chmod((d.path() / "integrity.key").c_str(), 0666);
  EXPECT_THROW(StateIntegrity::key_for(d.path(), *none), Error);
}

// The key file as a person may leave it after an editor, and the forms it
// must not be read from.
TEST(StateIntegrity, KeyFileForms) {
  TempDir d;
  auto none = platform::unavailable_keystore("no keyring");
  auto first = StateIntegrity::key_for(d.path(), *none);
  const std::string text = read(d.path() / "integrity.key");
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(text[43], '=');
  EXPECT_NE(text[42], '=');
  // White space around the key is accepted. A missing or extra padding sign, a line break inside
  // the key and an empty file are not.
  const struct {
    std::string content;
    bool accepted;
  } cases[] = {
      {text + "\n", true},
      {text + "\r\n", true},
      {"  " + text + "\n\n", true},
      {text.substr(0, 43), false},
      {text.substr(0, 43) + "==", false},
      {text.substr(0, 20) + "\n" + text.substr(20), false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The mode is set to 0600 after each write, so a refusal can only come from the content.
    write(d.path() / "integrity.key", c.content);
    ::chmod((d.path() / "integrity.key").c_str(), 0600);
    if (c.accepted) {
      auto again = StateIntegrity::key_for(d.path(), *none);
      EXPECT_EQ(again.key, first.key) << c.content;
      // An accepted form must be read as the old key, not replaced by a new one.
      EXPECT_FALSE(again.created) << c.content;
    } else {
      EXPECT_THROW(StateIntegrity::key_for(d.path(), *none), Error) << c.content;
    }
  }
}

TEST(StateIntegrity, KeystoreEntryIsPreferredAndADamagedOneReplaced) {
  TempDir d;
  auto ks = platform::memory_keystore();
  auto first = StateIntegrity::key_for(d.path(), *ks);
  EXPECT_EQ(first.source, KeySource::Keystore);
  EXPECT_TRUE(first.created);
  // While the keystore holds the key, no copy is written to disk.
  EXPECT_FALSE(sfs::exists(d.path() / "integrity.key"));
  auto again = StateIntegrity::key_for(d.path(), *ks);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.key, first.key);
  ks->write("j8-state-integrity", "v1", "not base64");
  // There is no key file to fall back on here, so the damaged entry leads to a new key. Compare
  // the next test, where a file exists and its key wins.
  auto fresh = StateIntegrity::key_for(d.path(), *ks);
  EXPECT_TRUE(fresh.created);
  EXPECT_NE(fresh.key, first.key);
}

// The key made while no keystore answered stays the key once one does, in
// the keystore and in its file, whichever answers next time.
TEST(StateIntegrity, AFileKeyStaysTheKeyWhenAKeystoreAppears) {
  TempDir d;
  auto none = platform::unavailable_keystore("no keyring");
  auto ks = platform::memory_keystore();
  auto first = StateIntegrity::key_for(d.path(), *none);
  auto kept = StateIntegrity::key_for(d.path(), *ks);
  EXPECT_EQ(kept.source, KeySource::Keystore);
  // The key has only moved, so it does not count as new; a new key would let untagged policy files
  // through.
  EXPECT_FALSE(kept.created);
  EXPECT_EQ(kept.key, first.key);
  EXPECT_EQ(ks->read("j8-state-integrity", "v1"), crypto::base64_encode(first.key));
  EXPECT_EQ(StateIntegrity::key_for(d.path(), *ks).key, first.key);
  // The file was kept when its key was copied, so losing the keystore again does not change the
  // key.
  EXPECT_EQ(StateIntegrity::key_for(d.path(), *none).key, first.key);
  // A damaged entry gives way to the file's key too.
  ks->write("j8-state-integrity", "v1", "not base64");
  EXPECT_EQ(StateIntegrity::key_for(d.path(), *ks).key, first.key);
}

TEST(IntegrityWarnings, KeepsTheLast32AndTakeEmpties) {
  IntegrityWarnings w;
  // Reasons run from 0 to 32, which is one more than fits, so the oldest, 0, is dropped and 1 is
  // at the front.
  for (int i = 0; i < 33; ++i) w.push({"t", std::to_string(i), "m", "policy"});
  auto r = w.recent();
  ASSERT_EQ(r.size(), 32u);
  EXPECT_EQ(r.front().reason, "1");
  // Reading the recent warnings left them in place; taking them empties the list.
  EXPECT_EQ(w.take_all().size(), 32u);
  EXPECT_TRUE(w.recent().empty());
}

TEST(MoveAside, ReplacesAnEarlierTwin) {
  TempDir d;
  write(d.path() / "policy.json", "new");
  write(d.path() / "policy.json.tampered", "old");
  EXPECT_EQ(move_aside(d.path() / "policy.json"), (d.path() / "policy.json.tampered").string());
  EXPECT_EQ(read(d.path() / "policy.json.tampered"), "new");
  // The file has already gone, so this second move fails. The failure comes back as text in place
  // of the new path and is not thrown.
  EXPECT_TRUE(move_aside(d.path() / "policy.json").starts_with("(could not move it: "));
}

TEST(PolicyStore, MissingFileGivesDefaultsWrittenWithATag) {
  TempDir d;
  auto store = PolicyStore::load(d.path() / "policy.json", key(false));
  EXPECT_EQ(store->current(), Policy::defaults());
  // The last argument says whether the key is new. Here it is not, so the file loads only because
  // its tag is right.
  auto r = read_policy_file(d.path() / "policy.json", key(false).get(), false);
  ASSERT_TRUE(std::holds_alternative<PolicyLoaded>(r));
  EXPECT_FALSE(std::get<PolicyLoaded>(r).rewrite);
  EXPECT_NE(read(d.path() / "policy.json").find("\n  \"integrity\": \""), std::string::npos);
}

TEST(PolicyStore, ReadRefusals) {
  TempDir d;
  auto p = d.path() / "policy.json";
  auto k = key(false);
  // The first two rows hold the same untagged body: under an old key it is untrusted, under a new
  // one it is loaded and marked for rewriting. A new key does not excuse a mode that is invalid
  // for its scope, or a body that cannot be parsed.
  struct Case {
    std::string body;
    bool key_is_new;
    std::string want;  // "loaded", "rewrite", or the untrusted/failed text
  } cases[] = {
      {R"({"default":{"files":"allow"}})", false, "it has no integrity tag: it was written outside J8"},
      {R"({"default":{"files":"allow"}})", true, "rewrite"},
      {R"({"default":{},"integrity":"00"})", false, "its integrity tag does not match: it was changed outside J8"},
      {R"({"approval_timeout_s":0,"integrity":7})", true, "rewrite"},
      {R"({"default":{"admin":"ask"}})", true,
       p.string() + ": `ask` is not valid for the admin scope (default); use allow, deny or local-only"},
      {R"({"version":"2"})", true, "parsing " + p.string() + ": "},
      {"{", true, "parsing " + p.string() + ": "},
  };
  for (const auto& c : cases) {
    write(p, c.body);
    auto r = read_policy_file(p, k.get(), c.key_is_new);
    // The three possible results are flattened to one string, so that a single prefix comparison
    // serves all rows. A prefix is enough because the parser's own words follow the path.
    std::string got;
    if (auto* l = std::get_if<PolicyLoaded>(&r)) got = l->rewrite ? "rewrite" : "loaded";
    if (auto* u = std::get_if<PolicyUntrusted>(&r)) got = u->reason;
    if (auto* f = std::get_if<PolicyFailed>(&r)) got = error_chain(f->error);
    EXPECT_TRUE(got.starts_with(c.want)) << c.body << " -> " << got;
  }
  // 1 MiB is read; one byte more is refused.
  std::string big = R"({"version":2})";
  // Trailing spaces are legal in JSON, so the body stays valid and only its size changes.
  big.resize(kMaxPolicyFileBytes, ' ');
  write(p, big);
  // Without a key the tag is not checked, so this untagged body loads although the key is not said
  // to be new.
  EXPECT_TRUE(std::holds_alternative<PolicyLoaded>(read_policy_file(p, nullptr, false)));
  write(p, big + " ");
  auto r = read_policy_file(p, nullptr, false);
  ASSERT_TRUE(std::holds_alternative<PolicyFailed>(r));
  EXPECT_EQ(error_chain(std::get<PolicyFailed>(r).error),
            p.string() + " is unreasonably large (1048577 bytes)");
  write(p, "{}");
  ::chmod(p.c_str(), 0620);
  // Mode 0620 lets the group write, which is refused although the body itself is fine.
  r = read_policy_file(p, nullptr, false);
  EXPECT_EQ(error_chain(std::get<PolicyFailed>(r).error), p.string() + " is not trusted: other accounts may write to it");
}

TEST(PolicyStore, HandEditIsRefusedMovedAsideAndTheLastGoodPolicyWrittenBack) {
  TempDir d;
  auto p = d.path() / "policy.json";
  auto store = PolicyStore::load(p, key(false));
  // This gives the file its only run entry set to allow, since the default for run is ask. The
  // edit below searches for that text.
  store->update([](Policy& pol) { pol.remember_allow("box", Scope::run); });
  Policy good = store->current();
  // A valid policy, but written by hand.
  let_a_look_pass();
  std::string edited = read(p);
  // Both texts are 14 characters long, the new one padded with a space, so the file keeps its size
  // and still has valid JSON.
  edited.replace(edited.find("\"run\": \"allow\""), 14, "\"run\": \"deny\" ");
  write(p, edited);
  let_a_look_pass();
  // This read makes the store look at the file, so the move, the warning and the write-back have
  // all happened once it returns.
  EXPECT_EQ(store->current(), good);
  EXPECT_EQ(read(p.string() + ".tampered"), edited);
  auto w = store->warnings().recent();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].kind, "policy");
  EXPECT_EQ(w[0].reason, "its integrity tag does not match: it was changed outside J8");
  EXPECT_EQ(w[0].moved_to, p.string() + ".tampered");
  // The file was written back with a valid tag, so a separate reader with the same key accepts it.
  auto back = read_policy_file(p, key(false).get(), false);
  ASSERT_TRUE(std::holds_alternative<PolicyLoaded>(back));
  EXPECT_EQ(std::get<PolicyLoaded>(back).policy, good);
}

TEST(PolicyStore, CaseOnlyEditKeepsTheTagAndDeletingKeepsThePolicy) {
  TempDir d;
  auto p = d.path() / "policy.json";
  auto store = PolicyStore::load(p, key(false));
  store->update([](Policy& pol) { pol.remember_allow("box", Scope::run); });
  let_a_look_pass();
  std::string edited = read(p);
  // The name BOX. has the normal form box. The tag still matches, so it must cover the normalised
  // policy and not the bytes of the file.
  edited.replace(edited.find("\"box\""), 5, "\"BOX.\"");
  write(p, edited);
  let_a_look_pass();
  EXPECT_EQ(store->current().decide("box", Scope::run), Mode::allow);
  EXPECT_TRUE(store->warnings().recent().empty());
  // A deleted file is not taken as a wish for the defaults: the policy in memory stays in force,
  // and reading it does not create the file again.
  sfs::remove(p);
  let_a_look_pass();
  EXPECT_EQ(store->current().decide("box", Scope::run), Mode::allow);
  EXPECT_FALSE(sfs::exists(p));
}

TEST(PolicyStore, StartRefusalsAndMigration) {
  TempDir d;
  auto p = d.path() / "policy.json";
  write(p, "not json");
  // Text that is not JSON gets the ending .corrupt; .tampered is kept for a file that parses but
  // fails the tag check.
  auto a = PolicyStore::load(p, key(false));
  EXPECT_EQ(read(d.path() / "policy.json.corrupt"), "not json");
  EXPECT_EQ(a->current(), Policy::defaults());

  // A version-1 file from before tags, at the start that made the key.
  write(p, R"({"default":{"files":"allow"},"callers":{"connect:box":{}}})");
  // The new key lets the untagged file in, and migration then turns files from allow to ask and
  // drops connect:box, which is a name and not a device key.
  auto b = PolicyStore::load(p, key(true));
  Policy now = b->current();
  EXPECT_EQ(now.version, 2u);
  EXPECT_EQ(now.default_[Scope::files], Mode::ask);
  EXPECT_TRUE(now.callers.empty());
  auto r = read_policy_file(p, key(false).get(), false);
  ASSERT_TRUE(std::holds_alternative<PolicyLoaded>(r));
  // Loading has saved the migrated policy with a tag, so an old key is enough to read it from now
  // on.
  EXPECT_FALSE(std::get<PolicyLoaded>(r).rewrite);

  // The same untagged file at a later start is refused.
  write(p, R"({"default":{"files":"allow"}})");
  auto c = PolicyStore::load(p, key(false));
  EXPECT_EQ(c->current(), Policy::defaults());
  EXPECT_EQ(c->warnings().recent().size(), 1u);
  EXPECT_TRUE(sfs::exists(p.string() + ".tampered"));
}

TEST(PolicyStore, FailedSaveLeavesCacheAndFileAsTheyWere) {
  TempDir d;
  auto p = d.path() / "policy.json";
  auto store = PolicyStore::load(p, key(false));
  std::string before = read(p);
  // The hook fails the save just before the new file would replace the old one. It stays set until
  // it is cleared, and would break later saves.
  fs::testing::set_before_rename_hook([](const sfs::path&) { return std::make_error_code(std::errc::io_error); });
  try {
    store->update([](Policy& pol) { pol.remember_allow("box", Scope::run); });
    ADD_FAILURE();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind(), ApiErrorKind::Internal);
    EXPECT_TRUE(std::string(e.what()).starts_with("saving policy: replacing ")) << e.what();
  }
  fs::testing::set_before_rename_hook({});
  // The edit must not be visible in memory when it could not be saved.
  EXPECT_EQ(store->current(), Policy::defaults());
  EXPECT_EQ(read(p), before);
  // A refusing edit changes nothing either.
  EXPECT_THROW(store->update([](Policy&) -> int { throw ApiError::bad_request("no"); }), ApiError);
  // A reader without the key cannot write.
  auto ro = PolicyStore::load(p, nullptr);
  EXPECT_THROW(ro->save(), Error);
}

// What a thread reads in place follows every change of the policy in
// force, and a store's reading is never taken for another's.
TEST(PolicyStore, InForceFollowsEveryChange) {
  TempDir d;
  auto p = d.path() / "policy.json";
  auto other_path = d.path() / "other.json";
  // This store exists only to fill other.json, so that the two policies compared below differ.
  PolicyStore::load(other_path, key(false))->update([](Policy& pol) { pol.remember_allow("desk", Scope::files); });
  auto store = PolicyStore::load(p, key(false));
  auto other = PolicyStore::load(other_path, key(false));
  auto reads_in_force = [](PolicyStore& s) { EXPECT_EQ(s.in_force(), s.current()); };
  reads_in_force(*store);
  reads_in_force(*other);
  // Both stores are read in turn on one thread; the repeated read of the first shows that the
  // second has not displaced it.
  EXPECT_NE(store->in_force(), other->in_force());
  reads_in_force(*store);

  store->update([](Policy& pol) { pol.remember_allow("box", Scope::run); });
  reads_in_force(*store);
  // This change never reaches the file, so the reading in force cannot depend on the file alone.
  store->update_in_memory([](Policy& pol) { pol.remember_allow("box", Scope::files); });
  reads_in_force(*store);
  fs::testing::set_before_rename_hook([](const sfs::path&) { return std::make_error_code(std::errc::io_error); });
  EXPECT_THROW(store->update([](Policy& pol) { pol.remember_allow("box", Scope::agents); }), ApiError);
  fs::testing::set_before_rename_hook({});
  reads_in_force(*store);
  // Agents falls back to the default, ask, because the failed save left no trace.
  EXPECT_NE(store->in_force().decide("box", Scope::agents), Mode::allow);

  // Saved by another store with the same key: taken once the store looks.
  let_a_look_pass();
  // The writer starts from the file, which lacks the files grant made only in memory.
  auto writer = PolicyStore::load(p, key(false));
  writer->update([](Policy& pol) { pol.remember_allow("box", Scope::control); });
  let_a_look_pass();
  // Taking the writer's policy replaces the whole policy, so the grant made only in memory is gone
  // as well.
  EXPECT_EQ(store->in_force(), writer->current());
  // A new thread has no earlier reading to reuse and must still see the policy in force.
  std::thread([&] { reads_in_force(*store); }).join();
  reads_in_force(*store);
}

}  // namespace
}  // namespace j8::daemon::security
