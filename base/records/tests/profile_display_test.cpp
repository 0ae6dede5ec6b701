/*
 * Checks the JSON forms of account labels, cloud settings and displays, including the exact
 * refusal texts. The tables read a text and compare what is written back, which shows defaults,
 * member order and number formatting at once. A small local body type wraps the label and cloud
 * records so that the path to a failing nested member can be checked. Display cases add number
 * ranges, 32-bit floats and the array form.
 */
#include <gtest/gtest.h>

#include "base/records/account_profile.hpp"
#include "base/records/display.hpp"
#include "base/records/tests/helpers.hpp"

namespace j8::records {
namespace {

using testing::outcome;
using testing::path_of_failure;

struct TextCase {
  std::string_view in;
  std::string out;
};

TEST(AccountProfile, LabelAndCloudForms) {
  // Both members are optional, so an empty object and a short array are accepted and the gaps are
  // written as null. A third array element is refused as trailing characters. A repeated name is
  // refused even when its first value was null, so the reader must track that a name was seen, not
  // just whether it holds a value.
  const TextCase label_cases[] = {
      {R"({"label":"Acme","id":"org-1"})", R"({"label":"Acme","id":"org-1"})"},
      {R"({"id":"org-1","label":"Acme"})", R"({"label":"Acme","id":"org-1"})"},
      {"{}", R"({"label":null,"id":null})"},
      {R"({"label":null})", R"({"label":null,"id":null})"},
      {R"(["Team"])", R"({"label":"Team","id":null})"},
      {"[]", R"({"label":null,"id":null})"},
      {R"([null,"w-2"])", R"({"label":null,"id":"w-2"})"},
      {R"(["a","b","c"])", "error: trailing characters"},
      {R"({"label":"a","label":"b"})", "error: duplicate field `label`"},
      {R"({"label":null,"label":"b"})", "error: duplicate field `label`"},
      {R"("Acme")", "error: invalid type: string \"Acme\", expected struct Label"},
      {R"({"label":"a",})", "error: trailing comma"},
      {R"(["a",])", "error: trailing comma"},
  };
  for (const auto& c : label_cases) EXPECT_EQ(outcome<Label>(c.in), c.out) << c.in;

  // An unknown member is skipped together with its nested value, here `{"x":[1]}`. Array elements
  // fill profile, region and project_id in that order.
  const TextCase cloud_cases[] = {
      {R"({"region":"eu-west-1","other":{"x":[1]}})", R"({"profile":null,"region":"eu-west-1","project_id":null})"},
      {R"({"profile":"a","profile":"b"})", "error: duplicate field `profile`"},
      {R"({"project_id":7})", "error: invalid type: integer `7`, expected a string"},
      {R"(["p","r","id"])", R"({"profile":"p","region":"r","project_id":"id"})"},
  };
  for (const auto& c : cloud_cases) EXPECT_EQ(outcome<Cloud>(c.in), c.out) << c.in;
}

// The failure's member path names the record member inside the body.
struct Body {
  // Optional members let the body accept null for either record, as the last check on this type
  // shows.
  std::optional<Label> project;
  std::optional<Cloud> cloud;
};

}  // namespace
}  // namespace j8::records

// A specialization must sit in a namespace enclosing the template, so the test namespaces are
// closed before it and reopened after it. It must also come before the first read or write of
// Body, which would otherwise instantiate the general template.
template <>
struct j8::json::Record<j8::records::Body> {
  using T = j8::records::Body;
  static constexpr std::string_view name = "Body";
  // The strings given here are the JSON names and also the parts of a failure path, and the tuple
  // order is the written order.
  static constexpr auto members = std::make_tuple(field("project", &T::project), field("cloud", &T::cloud));
};

namespace j8::records {
namespace {

// Nested names are joined by a dot, as in `cloud.project_id`. A wrong type for the record itself
// stops at the outer name, `project`.
TEST(AccountProfile, FailurePathsNameTheMember) {
  EXPECT_EQ(path_of_failure<Body>(R"({"project":"x"})"), "project");
  EXPECT_EQ(path_of_failure<Body>(R"({"cloud":{"project_id":1}})"), "cloud.project_id");
  EXPECT_EQ(outcome<Body>(R"({"project":null,"cloud":null})"), R"({"project":null,"cloud":null})");
}

TEST(AccountProfile, PrettyFormKeepsNulls) {
  EXPECT_EQ(json::to_json_pretty(Label{std::nullopt, "id-1"}), "{\n  \"label\": null,\n  \"id\": \"id-1\"\n}");
  auto v = json::to_value(Cloud{"default", std::nullopt, std::nullopt});
  EXPECT_EQ(json::write_compact(v), R"({"profile":"default","region":null,"project_id":null})");
}

// The members stand in written order, so the rewritten text differs from this one only in the
// refresh rate.
constexpr std::string_view kPrimary =
    R"({"id":1,"name":"DP-1","x":0,"y":0,"w":2560,"h":1440,"primary":true,"scale_factor":1.25,"refresh_hz":59.94,"stream_id":"0"})";

TEST(DisplayInfo, WritesTenMembersInOrder) {
  // Unset optionals are written as null here rather than left out, and the whole float 1.0f keeps
  // its decimal part as `1.0`.
  DisplayInfo left{2, "HDMI-1", -1920, 0, 1920, 1080, false, 1.0f, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_json(left),
            R"({"id":2,"name":"HDMI-1","x":-1920,"y":0,"w":1920,"h":1080,"primary":false,"scale_factor":1.0,"refresh_hz":null,"stream_id":null})");
  DisplayInfo d = json::from_json<DisplayInfo>(kPrimary);
  // The 32-bit rate widened to 64 bits shows its full expansion.
  EXPECT_EQ(json::to_json(d),
            R"({"id":1,"name":"DP-1","x":0,"y":0,"w":2560,"h":1440,"primary":true,"scale_factor":1.25,"refresh_hz":59.939998626708984,"stream_id":"0"})");
  // The round trip can use exact equality because 1.0 has an exact float value and the other
  // numbers are integers.
  EXPECT_EQ(json::from_json<DisplayInfo>(json::to_json(left)), left);
  DisplayInfo odd = left;
  // JSON has no spelling for infinity or NaN, so both are written as null.
  odd.scale_factor = std::numeric_limits<float>::infinity();
  odd.refresh_hz = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(json::to_json(odd).find(R"("scale_factor":null,"refresh_hz":null)"), std::string::npos);
}

TEST(DisplayInfo, ReadTable) {
  // The integer cases sit one past the limit: 4294967296 is 2^32 for u32 and 2147483648 is 2^31
  // for i32. An object may omit refresh_hz and stream_id, but an array must hold ten elements,
  // with null for those two. When both id and name are absent, id is reported. A repeated name is
  // reported ahead of members still missing, as in the case that gives only an id and two names.
  const TextCase cases[] = {
      {R"({"id":3,"name":"n","x":-5,"y":-6,"w":1,"h":2,"primary":false,"scale_factor":2})",
       R"({"id":3,"name":"n","x":-5,"y":-6,"w":1,"h":2,"primary":false,"scale_factor":2.0,"refresh_hz":null,"stream_id":null})"},
      {R"({"id":3,"name":"n","x":0,"y":0,"w":1,"h":2,"primary":false,"scale_factor":1,"stream_id":null,"extra":[1,2]})",
       R"({"id":3,"name":"n","x":0,"y":0,"w":1,"h":2,"primary":false,"scale_factor":1.0,"refresh_hz":null,"stream_id":null})"},
      {R"({"id":-1,"name":"n","x":0,"y":0,"w":1,"h":2,"primary":false,"scale_factor":1})",
       "error: invalid value: integer `-1`, expected u32"},
      {R"({"id":1,"name":"n","x":0,"y":0,"w":4294967296,"h":2,"primary":false,"scale_factor":1})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"id":1,"name":"n","x":2147483648,"y":0,"w":1,"h":2,"primary":false,"scale_factor":1})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {R"({"id":1.5,"name":"n","x":0,"y":0,"w":1,"h":2,"primary":false,"scale_factor":1})",
       "error: invalid type: floating point `1.5`, expected u32"},
      {R"({"id":1,"name":"n","x":0,"y":0,"w":1,"h":2,"primary":false,"scale_factor":"1"})",
       "error: invalid type: string \"1\", expected f32"},
      {R"({"id":1,"name":"n","x":0,"y":0,"w":1,"h":2,"scale_factor":1})", "error: missing field `primary`"},
      {R"({"x":0,"y":0,"w":1,"h":2,"primary":true,"scale_factor":1})", "error: missing field `id`"},
      {R"({"id":1,"name":"a","name":"b"})", "error: duplicate field `name`"},
      {R"([1,"n",0,0,1,2,true,1.5,null,null])",
       R"({"id":1,"name":"n","x":0,"y":0,"w":1,"h":2,"primary":true,"scale_factor":1.5,"refresh_hz":null,"stream_id":null})"},
      {R"([1,"n",0,0,1,2,true,1.5])", "error: invalid length 8, expected struct DisplayInfo with 10 elements"},
      {R"(true)", "error: invalid type: boolean `true`, expected struct DisplayInfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<DisplayInfo>(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace j8::records
