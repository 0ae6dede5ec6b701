/*
 * Checks how the update documents are read from JSON and written back. Three table tests pass each
 * text through text_outcome and compare the result with the record's compact JSON, or with the
 * exact error message and column when the text must be refused. The last test writes the three
 * documents to disk, lets Python and jq parse them, and reads Python's text back into equal
 * records.
 */
#include "base/device_records/update.hpp"

#include <gtest/gtest.h>

#include "base/device_records/tests/outcome.hpp"

namespace {

using namespace j8::device_records;
using drt::Case;
using drt::text_outcome;

// Stands first under the key "b" in a case below where "b" comes twice; its size 10 must not show
// up in the result.
constexpr std::string_view kAsset =
    R"({"url":"https://r.example/j8.tar.gz","sha256":"ab","size":10})";

TEST(Manifest, Reads) {
  // A copy is needed because a string_view cannot be joined to a literal with `+`.
  const std::string asset = std::string(kAsset);
  // A repeated key in the assets map keeps its last value, while a repeated field of the record is
  // an error. In the array form trailing defaulted fields may be left out: ["u","s"] reads as an
  // Asset with a null size, but five values are too few for Manifest, whose last field has no
  // default.
  const Case cases[] = {
      {R"({"version":"1.2.0","assets":{}})",
       R"({"version":"1.2.0","notes_url":null,"published":null,"expires":null,"channel":null,"assets":{}})"},
      {R"({"version":"1","published":"p","expires":"e","channel":"nightly","sig":"x","assets":{"b":)" + asset +
           R"(,"a":{"url":"u","sha256":"s"},"b":{"url":"u2","sha256":"s2","size":null}}})",
       R"({"version":"1","notes_url":null,"published":"p","expires":"e","channel":"nightly","assets":{)"
       R"("a":{"url":"u","sha256":"s","size":null},"b":{"url":"u2","sha256":"s2","size":null}}})"},
      {R"({"version":"1","assets":[]})", "invalid type: sequence, expected a map at line 1 column 24"},
      {R"({"version":"1","assets":null})", "invalid type: null, expected a map at line 1 column 28"},
      {R"({"version":"1"})", "missing field `assets` at line 1 column 15"},
      {R"({"assets":{}})", "missing field `version` at line 1 column 13"},
      {R"({"version":"1","assets":{"t":{"url":"u","sha256":"s","size":-1}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 62"},
      {R"({"version":"1","assets":{"t":{"sha256":"s"}}})", "missing field `url` at line 1 column 43"},
      {R"(["1",null,null,null,null,{}])",
       R"({"version":"1","notes_url":null,"published":null,"expires":null,"channel":null,"assets":{}})"},
      {R"(["1",null,null,null,null])", "invalid length 5, expected struct Manifest with 6 elements at line 1 column 25"},
      {R"({"version":"1","assets":{"t":["u","s"]}})",
       R"({"version":"1","notes_url":null,"published":null,"expires":null,"channel":null,"assets":{)"
       R"("t":{"url":"u","sha256":"s","size":null}}})"},
      {R"({"version":"1","assets":{"t":["u"]}})",
       "invalid length 1, expected struct Asset with 3 elements at line 1 column 34"},
      {R"({"version":"1","version":"2","assets":{}})", "duplicate field `version` at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Manifest>(c.text), c.expected) << c.text;
}

TEST(UpdateState, Reads) {
  // All three fields are defaulted, so {} and [] both give an empty state. The default covers an
  // absent field, not a null one: "channels":null is refused. An array with a fourth value fails
  // at column 15, where that value starts.
  const Case cases[] = {
      {"{}", R"({"channels":{},"last_refusal":null,"failed_version":null})"},
      {"[]", R"({"channels":{},"last_refusal":null,"failed_version":null})"},
      {R"({"last_refusal":null,"extra":1})", R"({"channels":{},"last_refusal":null,"failed_version":null})"},
      {R"({"channels":{"stable":{"version":"1.2","published":"2026-01-01T00:00:00Z"}},)"
       R"("last_refusal":{"at":"2026-01-02T00:00:00Z","message":"expired"},"failed_version":"1.3"})",
       R"({"channels":{"stable":{"version":"1.2","published":"2026-01-01T00:00:00Z"}},)"
       R"("last_refusal":{"at":"2026-01-02T00:00:00Z","message":"expired"},"failed_version":"1.3"})"},
      {R"({"channels":{"stable":{"version":"1.2"}}})", "missing field `published` at line 1 column 39"},
      {R"({"last_refusal":{"message":"m"}})", "missing field `at` at line 1 column 31"},
      {R"([{},null,null,null])", "trailing characters at line 1 column 15"},
      {R"({"channels":null})", "invalid type: null, expected a map at line 1 column 16"},
      {R"({"channels":{"beta":["1","p"]}})",
       R"({"channels":{"beta":{"version":"1","published":"p"}},"last_refusal":null,"failed_version":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<UpdateStateFile>(c.text), c.expected) << c.text;
}

TEST(Pending, Reads) {
  // 4294967296 is 2^32, one more than a u32 holds, and must be refused instead of wrapping to 0.
  // The struct's initial 0 for attempts does not make the field optional in the text.
  const Case cases[] = {
      {R"({"version":"1.2","attempts":3})", R"({"version":"1.2","attempts":3})"},
      {R"(["1.2",0])", R"({"version":"1.2","attempts":0})"},
      {R"({"version":"1.2","attempts":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {R"({"version":"1.2"})", "missing field `attempts` at line 1 column 17"},
      {R"(["1.2"])", "invalid length 1, expected struct Pending with 2 elements at line 1 column 7"},
      {R"({"version":"1.2","attempts":1,"pid":5})", R"({"version":"1.2","attempts":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Pending>(c.text), c.expected) << c.text;
}

TEST(UpdateState, FilesReadByPythonAndJq) {
  UpdateStateFile s;
  s.channels["stable"] = Seen{"1.2.0", "2026-01-01T00:00:00Z"};
  // Added after "stable" but written before it, since the map sorts its keys.
  s.channels["beta"] = Seen{"1.3.0-beta.1", "2026-01-05T00:00:00Z"};
  s.last_refusal = Note{"2026-01-06T10:00:00Z", "manifest expired"};
  const Pending p{"1.3.0", 2};
  // The values follow the declaration order of Manifest's fields.
  const Manifest m{"1.3.0", "https://r.example/notes", "2026-01-01T00:00:00Z", "2026-02-01T00:00:00Z", "stable",
                   {{"x86_64-unknown-linux-gnu", Asset{"https://r.example/j8", std::string(64, 'a'), 1234}}}};
  drt::TempDir dir;
  const auto state_path = dir.path() / "update-state.json";
  const auto pending_path = dir.path() / "update-pending.json";
  const auto manifest_path = dir.path() / "manifest.json";
  drt::write_file(state_path, update_state_json(s));
  drt::write_file(pending_path, pending_json(p));
  drt::write_file(manifest_path, j8::json::to_json_pretty(m));
  // Texts are compared here, so the order of members has to survive as well as their values. The
  // unset failed_version takes part too, as null.
  EXPECT_EQ(drt::python_compact(state_path), j8::json::to_json(s));
  EXPECT_EQ(drt::jq_compact(pending_path), j8::json::to_json(p));
  EXPECT_EQ(drt::python_compact(manifest_path), j8::json::to_json(m));
  // The way back: the readers must accept a layout that their own writer did not produce.
  EXPECT_EQ(read_update_state(drt::python_indented(state_path)), s);
  EXPECT_EQ(read_pending(drt::python_indented(pending_path)), p);
  EXPECT_EQ(read_manifest(drt::python_indented(manifest_path)), m);
}

}  // namespace
