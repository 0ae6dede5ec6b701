#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "base/records/list_search.hpp"

namespace j8::records {
namespace {

struct Device {
  std::string id;
  std::string status;
};

TEST(ListSearch, FindDeviceById) {
  std::vector<Device> roster{{"a", "revoked"}, {"b", "approved"}, {"a", "approved"}, {"c", "rejected"}};
  const Device* d = find_device_by_id<Device>(roster, "a");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d, &roster[2]);
  EXPECT_EQ(find_device_by_id<Device>(roster, "c"), nullptr);
  EXPECT_EQ(find_device_by_id<Device>(roster, "A"), nullptr);
  std::vector<Device> pending{{"p", "pending"}};
  EXPECT_NE(find_device_by_id<Device>(pending, "p"), nullptr);
}

TEST(ListSearch, RosterListsDeviceApproved) {
  struct Case {
    std::string_view roster;
    bool approved;
  };
  const Case cases[] = {
      {R"([{"id":"me","status":"revoked"},{"id":"me","status":"approved"}])", true},
      {R"([{"id":"me","status":"Approved"}])", false},
      {R"([1,"me",null,{"id":"me"},{"id":7,"status":"approved"},{"id":"me","status":"approved"}])", true},
      {R"([{"id":"me","status":["approved"]}])", false},
      {R"({"id":"me","status":"approved"})", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roster_lists_device_approved(boost::json::parse(c.roster), "me"), c.approved) << c.roster;
  }
}

struct Invite {
  std::string id;
  std::string join_code;
};

TEST(ListSearch, InviteMatchSkipsUnreadableCodes) {
  std::vector<Invite> invites{{"i1", "garbage"}, {"i2", "j8j3.good"}, {"i3", "v2-good"}};
  PairingSecret three{};
  three[0] = 3;
  PairingSecret two{};
  two[0] = 2;
  JoinCodeReader v2 = [&](std::string_view code) -> std::optional<PairingSecret> {
    if (code == "garbage") throw std::runtime_error("bad code");
    return code == "v2-good" ? std::optional(two) : std::nullopt;
  };
  JoinCodeReader v3 = [&](std::string_view code) -> std::optional<PairingSecret> {
    return code == "j8j3.good" ? std::optional(three) : std::nullopt;
  };
  EXPECT_EQ(match_invite_confirmation<Invite>(invites, v2, v3, [&](const PairingSecret& s) { return s == three; }), &invites[1]);
  EXPECT_EQ(match_invite_confirmation<Invite>(invites, v2, v3, [&](const PairingSecret& s) { return s == two; }), &invites[2]);
  EXPECT_EQ(match_invite_confirmation<Invite>(invites, v2, v3, [](const PairingSecret&) { return false; }), nullptr);
}

struct Joined {
  std::string stable_id;
  std::string approver_fingerprint;
};

std::string normalize(std::string_view name) {
  std::string s(name);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

TEST(ListSearch, JoinedComputers) {
  std::map<std::string, Joined> joined{{"desk", {"s1", "aaaa"}}, {"laptop", {"s2", "bbbb"}}};
  EXPECT_EQ(find_joined_by_name(joined, "laptop")->second.stable_id, "s2");
  EXPECT_EQ(find_joined_by_name(joined, "Laptop"), nullptr);
  auto fp = [](const Joined& j) { return j.approver_fingerprint; };
  EXPECT_EQ(find_joined_by_fingerprint(joined, "aaaa", fp)->first, "desk");
  EXPECT_TRUE(joined_fingerprint_taken(joined, "bbbb", "desk", normalize));
  EXPECT_FALSE(joined_fingerprint_taken(joined, "bbbb", "LAPTOP.", normalize));
  EXPECT_FALSE(joined_fingerprint_taken(std::map<std::string, Joined>{}, "bbbb", "x", normalize));
}

TEST(ListSearch, PairedClients) {
  std::vector<StreamClient> clients{{"phone (1234abcd) old", "u1", true},
                                    {"tv (1234abcd)\u200b", "u2", true},
                                    {"x", "u3", false}};
  EXPECT_EQ(find_paired_client(clients, "u3"), &clients[2]);
  EXPECT_EQ(find_paired_client(clients, "U3"), nullptr);
  // The zero-width space goes with the cleaning, so the tag ends the name.
  EXPECT_EQ(find_paired_client_by_tag(clients, "(1234abcd)"), &clients[1]);
  EXPECT_EQ(find_paired_client_by_tag(clients, "a much longer tag than any name"), nullptr);
  EXPECT_EQ(device_tag("connect:1234abcdef0011"), "(1234abcd)");
  EXPECT_EQ(device_tag("laptop"), std::nullopt);
  EXPECT_EQ(device_tag("connect:12"), std::nullopt);
}

TEST(ListSearch, FirstExistingFile) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(::testing::TempDir()) / ("records_files_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "real") << "x";
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  std::vector<fs::path> c1{dir / "folder", dir / "missing", dir / "dangling", dir / "link", dir / "real"};
  EXPECT_EQ(first_existing_file(c1), dir / "link");
  std::vector<fs::path> c2{dir / "folder", dir / "nothing"};
  EXPECT_EQ(first_existing_file(c2), std::nullopt);
  std::vector<fs::path> folders{dir / "nowhere", dir / "folder", dir};
  EXPECT_EQ(first_existing_file_in(folders, "real"), dir / "real");
  EXPECT_EQ(first_existing_file_in(folders, "folder"), std::nullopt);
  fs::remove_all(dir);
}

TEST(ListSearch, SmallOnes) {
  std::vector<std::string> args{"--x", "/opt/bin/app-server", "app-server-x"};
  EXPECT_FALSE(args_have_app_server(args));
  args.push_back("app-server");
  EXPECT_TRUE(args_have_app_server(args));

  std::vector<std::pair<std::string, int>> entries{{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(find_entry_by_name<int>(entries, "a")->second, 1);
  EXPECT_EQ(find_entry_by_name<int>(entries, "c"), nullptr);
}

TEST(ListSearch, ForeignWriteEntry) {
  constexpr std::string_view me = "S-1-5-21-1-2-3-1001";
  struct Case {
    std::vector<AclEntry> acl;
    std::optional<std::size_t> found;
  };
  const Case cases[] = {
      {{{std::string(me), 0x001F01FF}, {"S-1-5-32-544", 0x001F01FF}}, std::nullopt},
      {{{"S-1-5-21-9-9-9-1002", 0x00120089}}, std::nullopt},  // read only
      {{{"S-1-5-21-9-9-9-1002", 0x00120089}, {"S-1-5-21-9-9-9-1002", 0x00010000}}, 1},  // delete
      {{{"S-1-5-18", 0x10000000}, {"S-1-1-0", 0x00000002}}, 1},
  };
  for (const auto& c : cases) {
    const AclEntry* e = first_foreign_write_entry(c.acl, me);
    if (c.found) {
      EXPECT_EQ(e, &c.acl[*c.found]);
    } else {
      EXPECT_EQ(e, nullptr);
    }
  }
  // When the Administrators SID could not be built, its entry counts as foreign.
  std::vector<AclEntry> admins{{"S-1-5-32-544", 0x40000000}};
  EXPECT_EQ(first_foreign_write_entry(admins, me, kLocalSystemSid, std::nullopt), &admins[0]);
}

struct Entry {
  std::string name;
  int v = 0;
  std::uint64_t size = 0;
};

TEST(ListSearch, Collectors) {
  std::vector<Entry> callers{{"x", 1}, {"y", 2}, {"x", 3}};
  auto map = clone_caller_overrides<Entry>(callers);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("x").v, 3);
  EXPECT_EQ(collect_policy_names<Entry>(callers), (std::set<std::string>{"x", "y"}));

  std::vector<Entry> files{{"a", 0, 10}, {"b", 0, 100}, {"c", 0, 99}, {"d", 0, 200}};
  auto [big, small] = split_by_size<Entry>(files, 100);
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[0].name, "b");
  EXPECT_EQ(big[1].name, "d");
  ASSERT_EQ(small.size(), 2u);
  EXPECT_EQ(small[0].name, "a");
  EXPECT_EQ(small[1].name, "c");

  std::vector<std::pair<std::string, std::uint16_t>> addrs{{"10.0.0.2", 7000}, {"10.0.0.3", 7001}};
  auto named = addresses_with_name<std::string>("desk", addrs);
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[1].name, "desk");
  EXPECT_EQ(named[1].addr, "10.0.0.3");
  EXPECT_EQ(named[1].port, 7001);
}

}  // namespace
}  // namespace j8::records
