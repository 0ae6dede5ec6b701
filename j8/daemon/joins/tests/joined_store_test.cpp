#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "base/fs/tests/temp_dir.hpp"
#include "j8/daemon/joins/joined_store.hpp"
#include "j8/daemon/joins/tests/test_key.hpp"

namespace {

using namespace j8::daemon::joins;
using j8::device_records::JoinTrust;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p) << text;
  ::chmod(p.c_str(), 0600);
}

TEST(JoinedStore, RoundTripTaggedAndReindentedFilesAreAccepted) {
  j8::fs::test::TempDir dir;
  auto path = dir.path() / "joined.json";
  auto key = test_key();
  {
    auto s = JoinedStore::load(path, key);
    ASSERT_FALSE(s->insert("Laptop.", "idA", "00112233aabbccdd", JoinTrust::full));
  }
  std::string text = read(path);
  EXPECT_NE(text.find("\"laptop\""), std::string::npos);
  EXPECT_NE(text.find("\"integrity\""), std::string::npos);
  // Same content, other whitespace: still accepted.
  std::string flat;
  for (char c : text) {
    if (c != '\n' && c != ' ') flat += c;
  }
  write(path, flat);
  auto s = JoinedStore::load(path, key);
  ASSERT_TRUE(s->get("LAPTOP"));
  EXPECT_TRUE(s->find_for_caller("laptop", "idA"));
  EXPECT_FALSE(s->find_for_caller("laptop", ""));
  EXPECT_FALSE(s->find_for_caller("laptop", "idB"));
  EXPECT_TRUE(s->warnings().recent().empty());
}

TEST(JoinedStore, RefusedFilesAreMovedAsideAndStartEmpty) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> damage;
    std::string reason;
  } cases[] = {
      {"edited", [](const std::filesystem::path& p) {
         std::string t = read(p);
         t.replace(t.find("idA"), 3, "idB");
         write(p, t);
       },
       "its integrity tag does not match: it was changed outside J8"},
      {"untagged", [](const std::filesystem::path& p) {
         write(p, R"({"joined":{"laptop":{"stable_id":"idA","approver_fingerprint":"x","trust":"full"}},"integrity":null})");
       },
       "it has no integrity tag: it was written outside J8"},
      {"unreadable", [](const std::filesystem::path& p) { write(p, R"({"joined":{"laptop":{"stable_id":"a","stable_id":"b"}}})"); },
       "it is unreadable: it was changed outside J8"},
      {"too large", [](const std::filesystem::path& p) { write(p, std::string(262'145, ' ')); },
       "it is too large: it was changed outside J8"},
      {"fifo", [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         ::mkfifo(p.c_str(), 0600);
       },
       "it is unreadable: it was changed outside J8"},
  };
  for (auto& c : cases) {
    j8::fs::test::TempDir dir;
    auto path = dir.path() / "joined.json";
    auto key = test_key();
    ASSERT_FALSE(JoinedStore::load(path, key)->insert("laptop", "idA", "fp", JoinTrust::full));
    c.damage(path);
    auto s = JoinedStore::load(path, key);
    EXPECT_FALSE(s->get("laptop")) << c.name;
    auto w = s->warnings().recent();
    ASSERT_EQ(w.size(), 1u) << c.name;
    EXPECT_EQ(w[0].reason, c.reason) << c.name;
    EXPECT_EQ(w[0].kind, "joined");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "joined.json.tampered")) << c.name;
  }
}

TEST(JoinedStore, LimitsAndFailedWritesKeepMemory) {
  j8::fs::test::TempDir dir;
  auto path = dir.path() / "joined.json";
  auto s = JoinedStore::load(path, test_key());
  for (int i = 0; i < 256; ++i) ASSERT_FALSE(s->insert("h" + std::to_string(i), "id", "fp", JoinTrust::ask));
  EXPECT_EQ(s->insert("new", "id", "fp", JoinTrust::ask), "at most 256 computers can be recorded as joined");
  EXPECT_FALSE(s->insert("h3", "id2", "fp", JoinTrust::full));
  auto unkeyed = JoinedStore::load(dir.path() / "other.json", nullptr);
  EXPECT_EQ(unkeyed->insert("a", "id", "fp", JoinTrust::ask),
            "the record of joined computers is only written by the J8 daemon");
  EXPECT_FALSE(unkeyed->get("a"));
  // set_trust only for the recorded stable id.
  EXPECT_EQ(std::get<bool>(s->set_trust("h3", "other", JoinTrust::ask)), false);
  EXPECT_EQ(std::get<bool>(s->set_trust("h3", "id2", JoinTrust::ask)), true);
  EXPECT_EQ(s->get("h3")->trust, JoinTrust::ask);
}

}  // namespace
