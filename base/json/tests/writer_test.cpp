/*
 * Checks the JSON writer against exact expected text, from single numbers and strings up to whole
 * records and free value trees. A record reaches text by two routes, directly through to_json or
 * by way of a value tree from to_value, and the tests hold both to the same output. One<T> carries
 * a scalar through the record route, while Shown exercises the skip options. The last test hands
 * the pretty text to Python and expects the same bytes back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "base/json/record.hpp"
#include "base/json/tests/test_records.hpp"
#include "base/json/writer.hpp"

namespace {

using namespace jt;
namespace js = j8::json;

// The table sits on the edges where the layout changes. 1e15 has 16 digits before the point and
// stays plain, 1e16 would have 17 and takes an exponent. At the small end 0.00001 is still plain
// and 0.000001 becomes 1e-6.
TEST(Writer, FloatForms) {
  const struct {
    double v;
    std::string_view text;
  } cases[] = {
      {80.0, "80.0"},
      {0.5, "0.5"},
      {1e21, "1e21"},
      {1e-7, "1e-7"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& c : cases) EXPECT_EQ(js::format_double(c.v), c.text) << c.text;
  EXPECT_EQ(js::to_json(One<double>{std::nan("")}), R"({"v":null})");
  EXPECT_EQ(js::to_json(One<float>{std::numeric_limits<float>::infinity()}), R"({"v":null})");
  // A float is widened to double before its digits are chosen, so the text is the shortest form of
  // the widened value and not "0.1".
  EXPECT_EQ(js::to_json(One<float>{0.1f}), R"({"v":0.10000000149011612})");
  // The tree route must turn a non-finite value into null as well, or the two routes would
  // disagree.
  EXPECT_TRUE(js::to_value(One<double>{-std::numeric_limits<double>::infinity()}).as_object().at("v").is_null());
}

TEST(Writer, Integers) {
  // All bits set gives 2^128 - 1, the largest value, with 39 digits.
  EXPECT_EQ(js::to_json(One<unsigned __int128>{~static_cast<unsigned __int128>(0)}),
            R"({"v":340282366920938463463374607431768211455})");
  // The shift is done unsigned because 2^127 does not fit a positive __int128; the cast then
  // yields the minimum, whose magnitude has no positive counterpart.
  EXPECT_EQ(js::to_json(One<__int128>{static_cast<__int128>(static_cast<unsigned __int128>(1) << 127)}),
            R"({"v":-170141183460469231731687303715884105728})");
  EXPECT_EQ(js::to_json(One<std::int64_t>{std::numeric_limits<std::int64_t>::min()}), R"({"v":-9223372036854775808})");
  // std::uint8_t is a character type on common platforms, so this pins that it is written as a
  // number.
  EXPECT_EQ(js::to_json(One<std::uint8_t>{200}), R"({"v":200})");
}

TEST(Writer, Strings) {
  EXPECT_EQ(js::write_compact(boost::json::value("a/b é \"q\" \\ \t\n\x01\x1f\x7f")),
            "\"a/b é \\\"q\\\" \\\\ \\t\\n\\u0001\\u001f\x7f\"");
}

// Pairs members with and without a skip option: always and gone are both empty optionals, yet only
// gone disappears from the output.
struct Shown {
  std::string name = "n";
  std::optional<std::string> always;
  std::optional<std::string> gone;
  std::vector<int> list;
  bool flag = false;
  std::map<std::string, int> counts;
  std::optional<Label> label;
  std::pair<int, double> window{1, 80.0};
  int hidden = 3;
};

}  // namespace

// The unnamed namespace is closed for this specialisation, which has to stand in a namespace
// enclosing j8::json, and reopened after it.
template <>
struct j8::json::Record<Shown> {
  static constexpr std::string_view name = "Shown";
  // The unary plus converts the captureless lambda to a plain function pointer. Its test matches
  // the default of hidden, so that member shows only once it is changed.
  static constexpr auto members = std::make_tuple(
      field("name", &Shown::name), field("always", &Shown::always), field("gone", &Shown::gone, skip_none),
      field("list", &Shown::list, skip_empty), field("flag", &Shown::flag, skip_false),
      field("counts", &Shown::counts), field("label", &Shown::label, skip_none), field("window", &Shown::window),
      field("hidden", &Shown::hidden, skip_if(+[](const int& v) { return v == 3; })));
};

namespace {

TEST(Writer, RecordsCompactPrettyAndTree) {
  Shown empty;
  EXPECT_EQ(js::to_json(empty), R"({"name":"n","always":null,"counts":{},"window":[1,80.0]})");
  EXPECT_EQ(js::to_json_pretty(empty),
            "{\n  \"name\": \"n\",\n  \"always\": null,\n  \"counts\": {},\n  \"window\": [\n    1,\n    80.0\n  ]\n}");

  Shown full;
  full.always = "a";
  full.gone = "g";
  full.list = {1, 2};
  full.flag = true;
  // Inserted as z, a but expected as a, z, since std::map iterates in key order.
  full.counts = {{"z", 1}, {"a", 2}};
  full.label = Label{"l", std::nullopt};
  full.hidden = 4;
  EXPECT_EQ(js::to_json(full),
            R"({"name":"n","always":"a","gone":"g","list":[1,2],"flag":true,"counts":{"a":2,"z":1},)"
            R"("label":{"label":"l"},"window":[1,80.0],"hidden":4})");
  EXPECT_EQ(js::to_json_pretty(full), R"({
  "name": "n",
  "always": "a",
  "gone": "g",
  "list": [
    1,
    2
  ],
  "flag": true,
  "counts": {
    "a": 2,
    "z": 1
  },
  "label": {
    "label": "l"
  },
  "window": [
    1,
    80.0
  ],
  "hidden": 4
})");
  // The value tree has the same members in the same order.
  EXPECT_EQ(js::write_compact(js::to_value(full)), js::to_json(full));
  EXPECT_EQ(js::write_pretty(js::to_value(empty)), js::to_json_pretty(empty));
}

TEST(Writer, FreeValues) {
  // The object keys are out of alphabetical order to show that insertion order is kept.
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so it covers the
  // unsigned kind.
  auto v = js::parse_value(R"({"z":[],"a":{},"m":[1,-2,2.5,18446744073709551615,"x",null,true,{"k":[{}]}]})");
  EXPECT_EQ(js::write_compact(v), R"({"z":[],"a":{},"m":[1,-2,2.5,18446744073709551615,"x",null,true,{"k":[{}]}]})");
  EXPECT_EQ(js::write_pretty(v), R"({
  "z": [],
  "a": {},
  "m": [
    1,
    -2,
    2.5,
    18446744073709551615,
    "x",
    null,
    true,
    {
      "k": [
        {}
      ]
    }
  ]
})");
  // Boost's own parser output writes in our float form.
  EXPECT_EQ(js::write_compact(boost::json::parse("[8E1, 1E21, 1e-7]")), "[80.0,1e21,1e-7]");
}

// Python's json reads our pretty form and writes back the same text.
TEST(Writer, PrettyFormRoundTripsThroughPython) {
  Shown full;
  full.always = "ünï \"quoted\" / slash";
  full.list = {1, -2};
  full.flag = true;
  full.counts = {{"b", 1}, {"a", 2}};
  full.label = Label{"l", "i"};
  // 0.5 has the same text in both languages. A value such as 0.00001 would not do here, as Python
  // writes it 1e-05.
  full.window = {3, 0.5};
  std::string text = js::to_json_pretty(full);
  std::string path = ::testing::TempDir() + "j8_json_roundtrip.json";
  {
    // The inner block closes the stream, which flushes the text to disk before Python opens the
    // file.
    std::ofstream f(path, std::ios::binary);
    f << text;
  }
  std::string cmd = "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
                    "sys.stdout.write(json.dumps(d, indent=2, ensure_ascii=False))' " +
                    path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string back;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) back.append(buf, n);
  // A missing interpreter or a JSON error in the script gives a non-zero status, and the test
  // stops here before comparing partial output.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(back, text);
  std::remove(path.c_str());
}

}  // namespace
