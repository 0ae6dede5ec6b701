#include "j8/daemon/connect/direct/roster_cache.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <boost/json/parse.hpp>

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
    path = fsys::temp_directory_path() / ("j8-roster-cache-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fsys::create_directories(path);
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
    return Held{list, *st, 42};
  }
  // The check the shim's list adoption makes: the owner signed it.
  ListCheck check() const {
    return [root = root_text](const boost::json::value&, const device_records::RosterStatement& s)
               -> std::optional<std::string> {
      if (auto e = z8uze::verify_roster_statement(s, root)) return e->message();
      return std::nullopt;
    };
  }
};

void write_file(const fsys::path& p, const std::string& text, fsys::perms perms) {
  std::ofstream(p) << text;
  fsys::permissions(p, perms);
}

TEST(OwnerDeviceListCache, TheFileIsTrustedOnlyWhenPrivateAndSigned) {
  Owner owner;
  auto stranger = crypto::ed25519_generate();
  struct Case {
    std::string name;
    std::function<void(const fsys::path& file)> make;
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
         h.statement.epoch = 4;  // no longer what was signed
         fs::write_state_file(f, held_json(h));
       },
       false},
      {"a file that is not JSON", [&](const fsys::path& f) { fs::write_state_file(f, "{not json"); }, false},
      {"a link to a signed file",
       [&](const fsys::path& f) {
         auto real = f.parent_path() / "elsewhere.json";
         fs::write_state_file(real, held_json(owner.held(owner.root)));
         fsys::create_symlink(real, f);
       },
       false},
      {"no file", [](const fsys::path&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    c.make(d.path / kRosterCacheFile);
    OwnerDeviceListCache cache(d.path);
    cache.load(owner.check());
    EXPECT_EQ(cache.held().has_value(), c.trusted);
    auto answer = cache.answer_from_cached_device_list("me");
    EXPECT_EQ(answer.status, c.trusted ? 200u : 503u) << answer.body;
  }
}

TEST(OwnerDeviceListCache, AnswersFromTheCacheAndKeepsItFresh) {
  Owner owner;
  Dir d;
  OwnerDeviceListCache cache(d.path);
  auto none = cache.answer_from_cached_device_list("me");
  EXPECT_EQ(none.status, 503u);
  EXPECT_EQ(none.body,
            R"({"error":"home_unreachable","message":"the owner's computer is not reachable and no device list is cached yet"})");

  // The owner's answer, checked and kept.
  Held signed_list = owner.held(owner.root);
  boost::json::object body = owner.list.as_object();
  body["roster_statement"] = device_records::roster_statement_value(signed_list.statement);
  body["self"] = "me";
  EXPECT_TRUE(cache.store_owner_device_list(boost::json::serialize(body), owner.check()));
  auto answer = cache.answer_from_cached_device_list("me");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers.get("x-j8-roster-source").value_or(""), "cache");
  auto got = boost::json::parse(answer.body).as_object();
  EXPECT_EQ(got.at("self").as_string(), "me");
  EXPECT_EQ(got.at("devices"), owner.list.at("devices"));

  // Another start reads it back.
  OwnerDeviceListCache again(d.path);
  again.load(owner.check());
  ASSERT_TRUE(again.held().has_value());
  auto first_live = again.held()->live_ms;

  // An answer without a statement refreshes the live time on disk only;
  // a forged statement is not adopted.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(again.store_owner_device_list(R"({"devices":[]})", owner.check()));
  boost::json::object forged = body;
  forged["roster_statement"] = device_records::roster_statement_value(owner.held(crypto::ed25519_generate()).statement);
  forged["devices"] = boost::json::array();
  EXPECT_FALSE(again.store_owner_device_list(boost::json::serialize(forged), owner.check()));
  OwnerDeviceListCache third(d.path);
  third.load(owner.check());
  ASSERT_TRUE(third.held().has_value());
  EXPECT_GT(third.held()->live_ms, first_live);
  EXPECT_EQ(third.held()->list.at("devices"), owner.list.at("devices"));
}

TEST(OwnerDeviceListCache, UnreachablePauseAndRememberedJoin) {
  Dir d;
  OwnerDeviceListCache cache(d.path);
  EXPECT_FALSE(cache.owner_recently_unreachable());
  cache.owner_unreachable_for(std::chrono::seconds(15));
  EXPECT_TRUE(cache.owner_recently_unreachable());

  RememberedJoin j;
  j.invite_token = "invite";
  cache.remember_join(j, {1, 2, 3}, std::chrono::seconds(600));
  const std::vector<std::uint8_t> other{1, 2, 4}, right{1, 2, 3};
  EXPECT_FALSE(cache.lookup_join(other).has_value());
  ASSERT_TRUE(cache.lookup_join(right).has_value());
  EXPECT_EQ(cache.lookup_join(right)->invite_token, "invite");
  // The owner answering clears both.
  cache.owner_answered();
  EXPECT_FALSE(cache.owner_recently_unreachable());
  EXPECT_FALSE(cache.lookup_join(right).has_value());
  cache.remember_join(j, {1, 2, 3}, std::chrono::seconds(0));
  EXPECT_FALSE(cache.lookup_join(right).has_value());
}

}  // namespace
}  // namespace j8::daemon::connect::direct
