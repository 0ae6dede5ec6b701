/*
 * Tests the device list cache against real files and real Ed25519 signatures. Dir gives a test its
 * own folder, and Owner supplies a root key, a list and the check that load applies. The cases
 * cover which files load accepts, what is answered with and without a list, the exact form on
 * disk, writers on several threads, and the unreachable pause. A restart is played by making a
 * second cache over the same folder.
 */
#include "j8/daemon/connect/direct/roster_cache.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/encoding.hpp"
#include "base/fs/state_file.hpp"
#include "remote/net/z8uze/statements.hpp"

namespace j8::daemon::connect::direct {
namespace {

namespace fsys = std::filesystem;

struct Dir {
  fsys::path path;
  Dir() {
    // The process id keeps parallel test runs apart, and the object's address keeps apart the
    // folders alive within one run.
    path = fsys::temp_directory_path() / ("j8-roster-cache-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fsys::create_directories(path);
    // Replaces whatever the umask gave with access for the owner alone.
    fsys::permissions(path, fsys::perms::owner_all);
  }
  ~Dir() { fsys::remove_all(path); }
};

// An owner root key, a list and its statement signed by the root.
struct Owner {
  crypto::Ed25519KeyPair root = crypto::ed25519_generate();
  std::string root_text = crypto::base64url_encode(crypto::ByteView(root.public_key.data(), root.public_key.size()));
  boost::json::value list = boost::json::parse(R"({"devices":[{"id":"dev-1","name":"laptop","status":"approved"}]})");

  Held held(const crypto::Ed25519KeyPair& signer) const {
    auto st = z8uze::sign_roster_statement(signer, 3, std::string(64, 'a'), 1'700'000'000);
    EXPECT_TRUE(st.has_value());
    // live_ms is 42 and the signed epoch is 3; the tests below change these or leave them behind
    // on purpose.
    return Held{list, *st, 42};
  }
  // The check the shim's list adoption makes: the owner signed it.
  ListCheck check() const {
    // The key text is copied into the lambda, so the check does not depend on the Owner staying
    // alive. The list argument is not looked at: the signature alone decides.
    return [root = root_text](const boost::json::value&, const device_records::RosterStatement& s)
               -> std::optional<std::string> {
      if (auto e = z8uze::verify_roster_statement(s, root)) return e->message();
      return std::nullopt;
    };
  }
};

void write_file(const fsys::path& p, const std::string& text, fsys::perms perms) {
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // permissions change.
  std::ofstream(p) << text;
  fsys::permissions(p, perms);
}

TEST(OwnerDeviceListCache, TheFileIsTrustedOnlyWhenPrivateAndSigned) {
  Owner owner;
  auto stranger = crypto::ed25519_generate();
  struct Case {
    std::string name;
    std::function<void(const fsys::path& file)> make;
    // Whether load should keep the list and its statement; false also stands for a file that is
    // missing.
    bool trusted;
  };
  std::vector<Case> cases = {
      {"a private file signed by the owner",
       [&](const fsys::path& f) { fs::write_state_file(f, held_json(owner.held(owner.root))); }, true},
      {"a file others may write to",
       [&](const fsys::path& f) { write_file(f, held_json(owner.held(owner.root)), fsys::perms::all); }, false},
      {"a private file signed by another key",
       [&](const fsys::path& f) { fs::write_state_file(f, held_json(owner.held(stranger))); }, false},
      {"a private file whose list was replaced after signing",
       [&](const fsys::path& f) {
         Held h = owner.held(owner.root);
         // The epoch goes from 3 to 4 under the old signature, so verification fails although the
         // signer was the owner.
         h.statement->epoch = 4;  // no longer what was signed
         fs::write_state_file(f, held_json(h));
       },
       false},
      {"a file that is not JSON", [&](const fsys::path& f) { fs::write_state_file(f, "{not json"); }, false},
      {"a link to a signed file",
       [&](const fsys::path& f) {
         // The target is itself private and properly signed, so the link is the one reason left to
         // refuse it.
         auto real = f.parent_path() / "elsewhere.json";
         fs::write_state_file(real, held_json(owner.held(owner.root)));
         fsys::create_symlink(real, f);
       },
       false},
      {"no file", [](const fsys::path&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no file or link is left over from the one before.
    Dir d;
    c.make(d.path / kRosterCacheFile);
    OwnerDeviceListCache cache(d.path);
    cache.load(owner.check());
    // List and statement are checked apart because a record must hold both or neither.
    EXPECT_EQ(cache.held().list.has_value(), c.trusted);
    EXPECT_EQ(cache.held().statement.has_value(), c.trusted);
    auto answer = cache.answer_from_cached_device_list("me");
    EXPECT_EQ(answer.status, c.trusted ? 200u : 503u) << answer.body;
  }
}

TEST(OwnerDeviceListCache, AnswersFromTheHeldListAndKeepsTheOwnersLastWord) {
  Owner owner;
  Dir d;
  OwnerDeviceListCache cache(d.path);
  auto none = cache.answer_from_cached_device_list("me");
  EXPECT_EQ(none.status, 503u);
  EXPECT_EQ(none.body,
            R"({"error":"home_unreachable","message":"the owner's computer is not reachable and no device list is cached yet"})");

  // The owner answered before any list was held: only its time is kept.
  cache.note_owner_contact(1'700'000'000'123);
  // Compares the exact text: the members in their declared order, with null written for a missing
  // list and statement.
  EXPECT_EQ(fs::read_state_file(d.path / kRosterCacheFile, fs::Links::refuse, 1 << 20).value_or(""),
            R"({"list":null,"statement":null,"live_ms":1700000000123})");
  // A contact time without a list is still nothing to answer from.
  EXPECT_EQ(cache.answer_from_cached_device_list("me").status, 503u);

  Held signed_list = owner.held(owner.root);
  // Copies only two members, where adopt would replace the whole record: the contact time noted
  // above must survive instead of the 42 in signed_list.
  cache.update([&](Held& h) {
    h.list = signed_list.list;
    h.statement = signed_list.statement;
    return true;
  });
  auto answer = cache.answer_from_cached_device_list("me");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers.get("x-j8-roster-source").value_or(""), "cache");
  auto got = boost::json::parse(answer.body).as_object();
  EXPECT_EQ(got.at("self").as_string(), "me");
  // Compared member by member, since the answer also carries "self" and "roster_statement", which
  // the held list does not.
  EXPECT_EQ(got.at("devices"), owner.list.at("devices"));
  EXPECT_EQ(got.at("roster_statement"), device_records::roster_statement_value(*signed_list.statement));

  // Another start reads the list and the owner's time back; a change that
  // declines is not written.
  EXPECT_FALSE(cache.update([](Held&) { return false; }));
  // Shares nothing with the first cache but the folder, so what it holds after load came from the
  // file.
  OwnerDeviceListCache again(d.path);
  again.load(owner.check());
  EXPECT_EQ(again.held().list, signed_list.list);
  // This is the time from note_owner_contact, which shows that the later update saved it along
  // with the list.
  EXPECT_EQ(again.held().live_ms, 1'700'000'000'123);
}

// Writers on several threads: however their saves interleave, the file ends
// with the record as it stands after the last change.
TEST(OwnerDeviceListCache, ConcurrentChangesLeaveTheNewestRecordOnDisk) {
  Owner owner;
  Dir d;
  OwnerDeviceListCache cache(d.path);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Threads 0 and 2 write contact times, 0 to 49 and 2000 to 2049; threads 1 and 3 write
        // epochs, 1000 to 1049 and 3000 to 3049. The two kinds touch different members, so a save
        // from an older copy could lose the other kind's change.
        if (t % 2 == 0) {
          cache.note_owner_contact(1'000 * t + i);
        } else {
          cache.update([&](Held& h) {
            Held signed_list = owner.held(owner.root);
            h.list = signed_list.list;
            h.statement = signed_list.statement;
            // The signature no longer fits this epoch, which does not matter here: the test reads
            // the file as text and never calls load.
            h.statement->epoch = static_cast<std::uint64_t>(1'000 * t + i);
            return true;
          });
        }
      }
    });
  }
  // The file and the record are compared only once no writer is left. Which change came last
  // varies from run to run, so the expected text is taken from the cache, not from a fixed number.
  for (auto& w : writers) w.join();
  EXPECT_EQ(fs::read_state_file(d.path / kRosterCacheFile, fs::Links::refuse, 1 << 20).value_or(""),
            held_json(cache.held()));
}

TEST(OwnerDeviceListCache, TheFileForms) {
  Owner owner;
  // The signed statement as JSON text, to be spliced into the "a signed list" case.
  const std::string statement = boost::json::serialize(
      device_records::roster_statement_value(*owner.held(owner.root).statement));
  struct Case {
    const char* name;
    std::string text;
    // `read` says whether the text parses as a record, and `list` whether a list is held
    // afterwards. They differ for a list without its statement, which parses and keeps live_ms 7
    // but holds no list.
    bool read;
    std::int64_t live_ms;
    bool list;
  };
  const Case cases[] = {
      {"list and statement null", R"({"list":null,"statement":null,"live_ms":5})", true, 5, false},
      {"list and statement absent", R"({"live_ms":6} )", true, 6, false},
      {"a list without its statement is not held", R"({"list":{"devices":[]},"live_ms":7})", true, 7, false},
      {"a signed list", R"({"list":{"devices":[{"id":"dev-1","name":"laptop","status":"approved"}]},"statement":)" +
                            statement + R"(,"live_ms":8})",
       true, 8, true},
      {"live_ms missing", R"({"list":null,"statement":null})", false, 0, false},
      {"a list that is not an object", R"({"list":[1],"statement":null,"live_ms":1})", false, 0, false},
      {"more after the object", R"({"live_ms":1} x)", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    fs::write_state_file(d.path / kRosterCacheFile, c.text);
    OwnerDeviceListCache cache(d.path);
    cache.load(owner.check());
    // A text that is refused leaves the new cache's record untouched, so live_ms stays at its
    // initial 0.
    EXPECT_EQ(cache.held().live_ms, c.read ? c.live_ms : 0);
    EXPECT_EQ(cache.held().list.has_value(), c.list);
  }
}

TEST(OwnerDeviceListCache, UnreachablePause) {
  Dir d;
  OwnerDeviceListCache cache(d.path);
  EXPECT_FALSE(cache.owner_recently_unreachable());
  // 15 s is far longer than the test runs, so it is owner_answered that ends the pause, not the
  // clock.
  cache.owner_unreachable_for(std::chrono::seconds(15));
  EXPECT_TRUE(cache.owner_recently_unreachable());
  cache.owner_answered();
  EXPECT_FALSE(cache.owner_recently_unreachable());
}

}  // namespace
}  // namespace j8::daemon::connect::direct
