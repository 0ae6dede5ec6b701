// The files the command line keeps (peers.json, config.json) and the
// keystore rename over an in-memory keystore.
#include <gtest/gtest.h>

#include <map>

#include "j8/client/keystore_rename.hpp"
#include "j8/client/machine_config.hpp"
#include "j8/client/peer_book.hpp"
#include "j8/client/tests/standin.hpp"

namespace j8::client {
namespace {

// Writes peers.json and config.json into a temporary directory, loads them through the client
// code, and checks both the returned values and the bytes left on disk. The keystore tests use no
// disk: FakeKeystore hands keystore_rename and keystore_replace a set of callbacks over a
// std::map, and its flags make a read or a delete go wrong. Steps in the first peer book test
// share one file and run in order, so later ones build on what earlier ones wrote.
TEST(PeerBook, RememberAndSkip) {
  j8::fs::test::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  auto path = dir / "peers.json";
  // Of the seven lan elements, {"noip":1} and 7 carry no ip and are dropped, which leaves five. A
  // bad prefix does not cost an entry its place: 40 is cut to 32, while -1, 24.5 and "24" leave
  // the prefix unset.
  auto info = boost::json::parse(R"({"os":"linux","tailnet_ip":"100.64.0.2","lan":[
      {"ip":"192.168.1.2","mac":"AA:BB:CC:DD:EE:FF","iface":"eth0","prefix":40},
      {"ip":"192.168.1.3","mac":null,"prefix":-1},{"ip":"192.168.1.4","prefix":24.5},{"ip":"192.168.1.5","prefix":"24"},
      {"noip":1},7,{"ip":"10.0.0.1","mac":"AA:BB:CC:DD:EE:FF","prefix":24}]})");
  remember_peer_in(path, "mac", info);
  auto book = read_peers_file(path);
  ASSERT_EQ(book.count("mac"), 1u);
  const auto& p = book.at("mac");
  // ASSERT, because the lines below index lan[0] to lan[3] and a shorter vector must end the test
  // here.
  ASSERT_EQ(p.lan.size(), 5u);
  EXPECT_EQ(p.lan[0].prefix, 32);
  EXPECT_FALSE(p.lan[1].prefix);
  EXPECT_FALSE(p.lan[2].prefix);
  EXPECT_FALSE(p.lan[3].prefix);
  // The first and last entries share one MAC and the others have none, so the list holds it once.
  EXPECT_EQ(peer_macs(p), std::vector<std::string>{"AA:BB:CC:DD:EE:FF"});
  // Unchanged: the file stays byte for byte.
  std::string before = testing::slurp(path);
  // The pause is longer than a second, so that a time in whole seconds, if a rewrite put one in
  // the file, would differ and the byte comparison would catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  remember_peer_in(path, "mac", info);
  EXPECT_EQ(testing::slurp(path), before);
  // No lan array: nothing recorded even if os changed.
  remember_peer_in(path, "mac", boost::json::parse(R"({"os":"windows"})"));
  EXPECT_EQ(testing::slurp(path), before);
  // The file is valid JSON for jq, without a trailing newline.
  auto r = process::run_capture({"jq", "-e", ".mac.lan | length", path.string()});
  // The newline here is the one jq adds to its own output; the next line checks that the file
  // itself ends without one.
  EXPECT_EQ(r.out, "5\n");
  EXPECT_NE(before.back(), '\n');

  // Only valid entries among the first 16 count.
  boost::json::array many;
  // Twenty entries with the first spoiled: indexes 1 to 15 are the valid ones among the first 16,
  // so 15 are kept and 16 to 19 are ignored. Taking the first 16 valid entries instead would give
  // 16.
  for (int i = 0; i < 20; ++i) many.push_back(boost::json::object{{"ip", "10.0.0." + std::to_string(i)}});
  many[0] = 5;
  remember_peer_in(path, "big", boost::json::object{{"lan", many}});
  EXPECT_EQ(read_peers_file(path).at("big").lan.size(), 15u);

  // A corrupt book is treated as empty and rewritten with the one device.
  std::ofstream(path) << "{corrupt";
  // The same info left the file untouched before, but a corrupt book has no record to compare
  // with, so this call writes. The device "big" is lost with the old content, hence a size of one.
  remember_peer_in(path, "mac", info);
  EXPECT_EQ(read_peers_file(path).size(), 1u);
}

TEST(PeerBook, FullBookKeepsUpdatingKnownNames) {
  j8::fs::test::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  auto path = dir / "peers.json";
  PeerMap book;
  // Names n0 to n255 bring the book to 256 devices, the size at which a new name is turned away.
  for (int i = 0; i < 256; ++i) book["n" + std::to_string(i)] = Peer{};
  std::ofstream(path) << device_records::peers_json(book);
  remember_peer_in(path, "new", boost::json::parse(R"({"lan":[]})"));
  EXPECT_EQ(read_peers_file(path).count("new"), 0u);
  // An empty lan array is enough for the new os to be recorded, unlike the missing array in the
  // test above. The name n1 is already in the book, so its size does not matter.
  remember_peer_in(path, "n1", boost::json::parse(R"({"os":"linux","lan":[]})"));
  EXPECT_EQ(read_peers_file(path).at("n1").os, "linux");
}

// A file that does not read is moved aside whole, never over an earlier
// copy, and the defaults apply; one that reads stays where it is.
TEST(MachineConfig, ReadAndWrite) {
  j8::fs::test::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  // The three middle fields are the values expected after loading, and saved is the loaded config
  // turned back into JSON. One value of the wrong type ("no") or a missing brace rejects the whole
  // file, so a good cursor_color in it is lost too. An unknown key or a null color does not reject
  // it. In saved, an unset color and a false connect_only are left out.
  struct Case {
    std::string text;
    bool auto_update;
    std::optional<std::string> color;
    bool connect_only;
    std::string saved;
    bool set_aside;
  } cases[] = {
      {"", true, std::nullopt, false, "{\n  \"auto_update\": true\n}", true},
      {"[]", true, std::nullopt, false, "{\n  \"auto_update\": true\n}", true},
      {R"({"auto_update":"no"})", true, std::nullopt, false, "{\n  \"auto_update\": true\n}", true},
      {R"({"cursor_color":"3B82F6",)", true, std::nullopt, false, "{\n  \"auto_update\": true\n}", true},
      {R"({"auto_update":false})", false, std::nullopt, false, "{\n  \"auto_update\": false\n}", false},
      {R"({"auto_update":true,"connect_only":false,"theme":"dark"})", true, std::nullopt, false,
       "{\n  \"auto_update\": true\n}", false},
      {R"({"cursor_color":"3B82F6","connect_only":true})", true, "3B82F6", true,
       "{\n  \"auto_update\": true,\n  \"cursor_color\": \"3B82F6\",\n  \"connect_only\": true\n}", false},
      {R"({"cursor_color":null})", true, std::nullopt, false, "{\n  \"auto_update\": true\n}", false},
  };
  const auto file = dir / "config.json";
  for (const auto& c : cases) {
    // Creates the file again when the case before had it moved aside, and otherwise overwrites it.
    std::ofstream(file, std::ios::trunc) << c.text;
    auto m = MachineConfig::load_from(file);
    EXPECT_EQ(m.auto_update, c.auto_update) << c.text;
    EXPECT_EQ(m.cursor_color, c.color) << c.text;
    EXPECT_EQ(m.connect_only, c.connect_only) << c.text;
    EXPECT_EQ(device_records::machine_config_json(m), c.saved) << c.text;
    EXPECT_EQ(std::filesystem::exists(file), !c.set_aside) << c.text;
    if (c.set_aside) EXPECT_EQ(testing::slurp(dir / "config.json.corrupt"), c.text);
    // A copy left here would push the next rejected file to another name, and the check above
    // would read the text of an earlier case. Removing a path that does not exist is no error for
    // std::filesystem::remove.
    std::filesystem::remove(dir / "config.json.corrupt");
  }
  // An earlier copy set aside stays; the next one goes beside it.
  std::ofstream(dir / "config.json.corrupt") << "first";
  std::ofstream(file, std::ios::trunc) << "second";
  MachineConfig::load_from(file);
  EXPECT_EQ(testing::slurp(dir / "config.json.corrupt"), "first");
  EXPECT_EQ(testing::slurp(dir / "config.json.corrupt.1"), "second");
  // A missing file gives the defaults and does not throw.
  EXPECT_TRUE(MachineConfig::load_from(dir / "absent.json").auto_update);
}

TEST(CursorColor, Normalize) {
  // Outer spaces and one leading # are dropped and letters are raised, so " #ff6a00 " becomes
  // FF6A00. What remains must be exactly six hex digits: the short form FFF and eight digits are
  // both refused.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {{" #ff6a00 ", "FF6A00"}, {"00aaFF", "00AAFF"}, {"#FFF", std::nullopt},
               {"#GG0000", std::nullopt}, {"FF6A00FF", std::nullopt}, {"", std::nullopt}, {"#", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(normalize_cursor_color(c.in), c.out) << c.in;
}

// An in-memory keystore whose operations can be made to fail or lie.
struct FakeKeystore {
  std::map<std::pair<std::string, std::string>, std::string> entries;
  bool fail_delete = false, read_lies = false, read_nothing_new = false;
  // The callbacks capture this, so the FakeKeystore must outlive the returned ops. Flags are
  // looked at on each call.
  KeystoreOps ops() {
    return {[this](const std::string& s, const std::string& u) -> std::optional<std::string> {
              // Hides only reads of "new"; a write to it still lands in entries, where a test can
              // see it.
              if (read_nothing_new && s == "new") return std::nullopt;
              auto it = entries.find({s, u});
              if (it == entries.end()) return std::nullopt;
              // Only the answer is altered, not the stored value: "s" is read as "s?".
              return read_lies ? it->second + "?" : it->second;
            },
            [this](const std::string& s, const std::string& u, const std::string& v) { entries[{s, u}] = v; },
            [this](const std::string& s, const std::string& u) {
              if (fail_delete) throw j8::Error("delete refused");
              entries.erase({s, u});
            }};
  }
};

TEST(Keystore, Rename) {
  {
    FakeKeystore k;
    auto r = keystore_rename(k.ops(), "old", "new", "u");
    EXPECT_EQ(r.kind, RenameKind::neither);
    EXPECT_TRUE(k.entries.empty());
  }
  {
    FakeKeystore k;
    k.entries[{"old", "u"}] = "s";
    auto r = keystore_rename(k.ops(), "old", "new", "u");
    EXPECT_EQ(rename_kind_name(r.kind), "migrated");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(k.entries, (decltype(k.entries){{{"new", "u"}, "s"}}));
  }
  {
    FakeKeystore k;
    k.entries[{"old", "u"}] = "a";
    k.entries[{"new", "u"}] = "b";
    auto r = keystore_rename(k.ops(), "old", "new", "u");
    // With both entries present the value under "new" stands, and the old entry is deleted without
    // being copied over it.
    EXPECT_EQ(r.kind, RenameKind::new_won);
    EXPECT_EQ(r.secret, "b");
    EXPECT_EQ(k.entries.size(), 1u);
  }
  {
    FakeKeystore k;
    k.entries[{"old", "u"}] = "s";
    k.read_lies = true;
    auto r = keystore_rename(k.ops(), "old", "new", "u");
    EXPECT_EQ(r.kind, RenameKind::verify_failed);
    EXPECT_EQ(r.note, "the new entry did not read back the same value");
    // The failed copy is removed again and the old entry keeps its true value, so the secret is
    // not lost.
    EXPECT_EQ(k.entries, (decltype(k.entries){{{"old", "u"}, "s"}}));
    EXPECT_FALSE(rename_kind_ok(r.kind));
  }
}

TEST(Keystore, Replace) {
  {
    FakeKeystore k;
    k.entries[{"old", "u"}] = "x";
    k.read_nothing_new = true;
    try {
      keystore_replace(k.ops(), "old", "new", "u", "s");
      // Reached only if no exception was thrown, which must fail the test.
      ADD_FAILURE();
    } catch (const j8::Error& e) {
      EXPECT_STREQ(e.what(),
                   "the new keystore entry did not read back the value just written; the old entry was left alone");
    }
    // The old entry and the one just written both remain: unlike a failed rename, a failed replace
    // does not take the new entry back.
    EXPECT_EQ(k.entries.size(), 2u);
  }
  {
    FakeKeystore k;
    k.entries[{"old", "u"}] = "x";
    k.fail_delete = true;
    // A refused delete does not throw out of the replace; its message is returned, and the new
    // value is already in place.
    EXPECT_EQ(keystore_replace(k.ops(), "old", "new", "u", "s"), "delete refused");
    EXPECT_EQ((k.entries[{"new", "u"}]), "s");
  }
}

}  // namespace
}  // namespace j8::client
