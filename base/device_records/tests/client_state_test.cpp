/*
 * Checks the account client's saved state and invites file: what the text readers accept, the
 * exact messages they fail with, and what the writers leave out. Tables run each input through
 * text_outcome, which gives the rewritten JSON or an error with its line and column. The later
 * tests save filled records to a temporary directory, check the file mode, and read the files back
 * both directly and through other JSON tools.
 */
#include "base/device_records/client_state.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/device_records/tests/outcome.hpp"

namespace {

using namespace j8::device_records;
using drt::Case;

// Member text without braces, so state() can wrap it and append more. It is 86 characters long,
// and the columns expected below count on that.
constexpr std::string_view kRequiredMembers =
    R"("server":"https://acct.example","name":"pc","ed_secret":"ED","x_secret":"XS","x_seq":4)";

std::string state(std::string_view extra = {}) {
  std::string s = "{" + std::string(kRequiredMembers);
  if (!extra.empty()) s.append(",").append(extra);
  return s + "}";
}

// What state() becomes when written: absent session, root and pairing appear as null and pins as
// an empty record, while the members after pairing are left out.
const std::string kMinimal =
    R"({"server":"https://acct.example","name":"pc","ed_secret":"ED","x_secret":"XS","x_seq":4,)"
    R"("session":null,"root":null,"pins":{"x_seq":{},"revoked":[]},"pairing":null})";

TEST(State, Reads) {
  const std::string session =
      R"("session":{"account_id":"A","access_token":"T","access_exp":-9223372036854775808,)"
      R"("refresh_token":"R","refresh_exp":9223372036854775807,"device_status":"approved"})";
  // Columns count from 1 and point at the end of what was refused. state() is 88 characters, so an
  // added "x_seq" name replaces its closing brace with a comma at 88 and ends at 95, where the
  // duplicate is reported. A missing member is reported at the object's closing brace. A
  // thirteenth array element counts as trailing characters here, and whitespace after the object
  // is accepted but a second object is not. The last input stops at 60, just before the closing
  // quote of ed_secret's value.
  const Case cases[] = {
      {state(), kMinimal},
      {state(R"("extra":{"nested":[1,{"x":null}]})"), kMinimal},
      {state(R"("session":null,"vault":null)"), kMinimal},
      {state(R"("pins":null)"), "invalid type: null, expected struct Pins at line 1 column 99"},
      {state(R"("x_seq":1)"), "duplicate field `x_seq` at line 1 column 95"},
      {state(R"("server":"b")"), "duplicate field `server` at line 1 column 96"},
      {R"({"server":"s","name":"n","ed_secret":"e","x_seq":1})", "missing field `x_secret` at line 1 column 51"},
      {R"({"server":"s","ed_secret":"e","x_secret":"x"})", "missing field `name` at line 1 column 45"},
      {R"(["s","n","e","x",4294967295])",
       R"({"server":"s","name":"n","ed_secret":"e","x_secret":"x","x_seq":4294967295,"session":null,"root":null,)"
       R"("pins":{"x_seq":{},"revoked":[]},"pairing":null})"},
      {R"(["s","n","e","x"])", "invalid length 4, expected struct State with 12 elements at line 1 column 17"},
      {R"(["s","n","e","x",1,null,null,{"x_seq":{},"revoked":[]},null,null,null,null,1])",
       "trailing characters at line 1 column 76"},
      {R"(["s","n","e","x",4294967296])", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"(["s","n","e","x",-1])", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"(["s","n","e","x",1.0])", "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {state() + "\n\n", kMinimal},
      {state() + " {}", "trailing characters at line 1 column 90"},
      {state(session).substr(0, 60), "EOF while parsing a string at line 1 column 60"},
  };
  for (const auto& c : cases) EXPECT_EQ(drt::text_outcome<State>(c.text), c.expected) << c.text;

  // Mixes the forms: vault and pins are arrays inside an object. The vault's third member may be
  // missing, and "r" given twice in revoked is kept once, hence the size of 1.
  State s = read_state(state(session + R"(,"vault":["dpapi","DEVID"],"pins":[{"d":3},["r","r"]])"));
  ASSERT_TRUE(s.session.has_value());
  EXPECT_EQ(s.session->access_exp, INT64_MIN);
  EXPECT_EQ(s.session->root, std::nullopt);
  EXPECT_EQ(s.vault, (VaultRef{"dpapi", "DEVID", std::nullopt}));
  EXPECT_EQ(s.pins.x_seq.at("d"), 3u);
  EXPECT_EQ(s.pins.revoked.size(), 1u);
}

TEST(State, SessionAndVaultRules) {
  // device_status has to be given, while root may be missing even from the array form: six
  // elements are enough, and root is written as null.
  const Case cases[] = {
      {R"({"account_id":"A","access_token":"T","access_exp":1,"refresh_token":"R","refresh_exp":2})",
       "missing field `device_status` at line 1 column 88"},
      {R"(["A","T",1,"R",2,"s"])",
       R"({"account_id":"A","access_token":"T","access_exp":1,"refresh_token":"R","refresh_exp":2,)"
       R"("device_status":"s","root":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(drt::text_outcome<Session>(c.text), c.expected) << c.text;
  EXPECT_EQ(drt::text_outcome<VaultRef>(R"({"id":"I"})"), "missing field `kind` at line 1 column 10");
  // The null blob is accepted; what fails is the absent id.
  EXPECT_EQ(drt::text_outcome<VaultRef>(R"({"kind":"k","blob":null})"), "missing field `id` at line 1 column 24");
}

TEST(Invites, Reads) {
  // The array form nests three deep: the file, its list of invites, then one invite's members. An
  // absent hint is written as null, and expires_at must be a number, since the text "5" is not
  // converted.
  const Case cases[] = {
      {"{}", R"({"invites":[]})"},
      {"[]", R"({"invites":[]})"},
      {R"({"invites":[]})", R"({"invites":[]})"},
      {R"({"invites":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"invites":[{"id":"i","token_hash":"h","secret":"s","join_code":"j","expires_at":5}]})",
       R"({"invites":[{"id":"i","token_hash":"h","secret":"s","join_code":"j","expires_at":5,"hint":null}]})"},
      {R"([[["i","h","s","j",5,"laptop"]]])",
       R"({"invites":[{"id":"i","token_hash":"h","secret":"s","join_code":"j","expires_at":5,"hint":"laptop"}]})"},
      {R"({"invites":[{"id":"i","token_hash":"h","secret":"s","join_code":"j","expires_at":"5"}]})",
       "invalid type: string \"5\", expected i64 at line 1 column 84"},
      {R"({"invites":[{"id":"i","token_hash":"h","secret":"s","expires_at":5}]})",
       "missing field `join_code` at line 1 column 67"},
  };
  for (const auto& c : cases) EXPECT_EQ(drt::text_outcome<InvitesFile>(c.text), c.expected) << c.text;
}

// Values picked to strain a round trip: non-ASCII text, an embedded quote, a slash, the largest
// 32-bit x_seq and the smallest 64-bit time. The state's own root stays unset while the session's
// is set, so mixing them up would show.
State full_state() {
  State s;
  s.server = "https://acct.example/v1";
  s.name = "Zoë's PC";
  s.ed_secret = "ED-secret_43chars";
  s.x_secret = "X-secret";
  s.x_seq = 4294967295u;
  s.session = Session{"ACC", "tok\"en", INT64_MIN, "ref/resh", 7, "approved", std::string("ROOT")};
  s.pins.x_seq = {{"dev1", 2}, {"dev2", 0}};
  s.pins.revoked = {"old"};
  s.pairing = "PAIR";
  s.vault = VaultRef{"secret-service", "DEVID", std::nullopt};
  return s;
}

TEST(State, WriterLeavesOutAbsentLateMembers) {
  State s;
  s.server = "s";
  // Exact text, so it also fixes the indent and that empty containers stay on one line. The unset
  // vault does not appear at all, unlike session, root and pairing, which are written as null.
  EXPECT_EQ(state_json(s),
            "{\n  \"server\": \"s\",\n  \"name\": \"\",\n  \"ed_secret\": \"\",\n  \"x_secret\": \"\",\n"
            "  \"x_seq\": 0,\n  \"session\": null,\n  \"root\": null,\n  \"pins\": {\n    \"x_seq\": {},\n"
            "    \"revoked\": []\n  },\n  \"pairing\": null\n}");
  s.vault = VaultRef{"k", "i", std::nullopt};
  // Once set, the vault is written, but its empty third member is still left out.
  EXPECT_NE(state_json(s).find("\"vault\": {\n    \"kind\": \"k\",\n    \"id\": \"i\"\n  }"), std::string::npos);
}

TEST(State, SavedOwnerOnlyAndReadByPythonAndJq) {
  drt::TempDir dir;
  const auto path = dir.path() / "z8uze-state.json";
  const State s = full_state();
  save_state(path, s);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string compact = j8::json::to_json(s);
  EXPECT_EQ(drt::python_compact(path), compact);
  EXPECT_EQ(read_state(drt::read_file(path)), s);
  // a file another JSON writer indented differently still loads
  drt::write_file(dir.path() / "py.json", drt::python_indented(path));
  EXPECT_EQ(read_state(drt::read_file(dir.path() / "py.json")), s);

  // jq holds numbers as doubles: compare with times it can hold exactly
  State t = s;
  // About 1.7e12 in size, far below 2^53 (about 9.0e15), up to which a double holds every integer.
  t.session->access_exp = -1700000000000;
  // Saves over the existing file, so the comparison below also shows that the new state replaced
  // the old one.
  save_state(path, t);
  EXPECT_EQ(drt::jq_compact(path), j8::json::to_json(t));
}

TEST(Invites, SavedOwnerOnlyAndReadByPython) {
  drt::TempDir dir;
  const auto path = dir.path() / "account-invites.json";
  // One invite without a hint and one with it, plus a negative expiry, so both forms of the
  // optional member and the sign must survive the round trip.
  InvitesFile f{{{"i1", "h1", "s1", "j8j3.code", -5, std::nullopt}, {"i2", "h2", "s2", "c2", 9, "laptop"}}};
  save_invites(path, f);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(drt::python_compact(path), j8::json::to_json(f));
  EXPECT_EQ(read_invites(drt::read_file(path)), f);
}

}  // namespace
