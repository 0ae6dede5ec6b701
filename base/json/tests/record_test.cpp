/*
 * Checks how records are read from JSON, both straight from text and through a parsed value tree,
 * and pins the exact failure texts, positions, kinds and member paths. Many tests run a table of
 * cases through read_outcome or tree_outcome, which turn a success (the record written back) and a
 * failure (its message) into one string, so that a single comparison covers either. Input and
 * Event are declared here, and their Record and Codec specializations must stand before the first
 * test that reads them, which is why the anonymous namespace closes and reopens around them.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/json/tests/test_records.hpp"

namespace {

using namespace jt;
namespace js = j8::json;

// The record read from `text`, written back compactly; or the failure text.
template <class T>
std::string read_outcome(std::string_view text) {
  try {
    // Writing the whole record back shows the members that were filled by default as well:
    // `{"a":1}` returns with b, c and mode in place, so a case also pins what absence means.
    return js::to_json(js::from_json<T>(text));
  } catch (const js::ReadError& e) {
    return e.what();
  }
}

// Does the same by way of a value tree. The case texts must be well-formed JSON: a syntax failure
// from parse_value carries a real line number and would fail the line check below.
template <class T>
std::string tree_outcome(std::string_view text) {
  try {
    return js::to_json(js::from_value<T>(js::parse_value(text)));
  } catch (const js::ReadError& e) {
    EXPECT_EQ(e.line(), 0u);
    return e.what();
  }
}

// One input and the single string it must give, either the compact record or the full failure
// text. The views point at string literals, so they outlive the table.
struct Case {
  std::string_view text;
  std::string_view expected;
};

// A record may be an object or an array of its members in declared order. In `[1]` the second
// member takes its default, but the third is optional without a default; its index, 2, is the
// length the failure gives. In `[1,"x",null]` only the defaulted last member is left out, so the
// read succeeds. A surplus element is reported at the element itself: the 5 in
// `[1,"x",null,"deny",5]` is byte 20.
TEST(RecordRead, ObjectAndArrayForms) {
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1,"b":"dflt","c":null,"mode":"ask"})"},
      {R"( { "mode" : "deny" , "a" : 7 , "c" : -3 } )", R"({"a":7,"b":"dflt","c":-3,"mode":"deny"})"},
      {R"({"a":1,"c":null})", R"({"a":1,"b":"dflt","c":null,"mode":"ask"})"},
      {R"({"a":1,"zzz":[1,{"q":[2,"x"]}],"b":"y"})", R"({"a":1,"b":"y","c":null,"mode":"ask"})"},
      // the array form, with defaults at the end
      {R"([1,"x",5,"deny"])", R"({"a":1,"b":"x","c":5,"mode":"deny"})"},
      {R"([1,"x",null])", R"({"a":1,"b":"x","c":null,"mode":"ask"})"},
      {"[]", "invalid length 0, expected struct Foo with 4 elements at line 1 column 2"},
      // an optional member without a default must be present in the array form
      {"[1]", "invalid length 2, expected struct Foo with 4 elements at line 1 column 3"},
      {R"([1,"x",null,"deny",5])", "trailing characters at line 1 column 20"},
      {R"([1,"x",null,"deny",])", "trailing comma at line 1 column 20"},
      {R"("x")", "invalid type: string \"x\", expected struct Foo at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct Foo at line 1 column 1"},
      {"null", "invalid type: null, expected struct Foo at line 1 column 4"},
  };
  // The input is streamed so that a failed comparison names its case.
  for (const auto& c : cases) EXPECT_EQ(read_outcome<Foo>(c.text), c.expected) << c.text;
}

// Columns count bytes of the raw text from 1. A wrong scalar is reported at its last byte: in
// `{"a":"x"}` the closing quote is byte 8. A wrong array or object is reported just before its
// opening bracket, so `{"a":[1]}` gives 5 although the bracket is byte 6. A missing member is
// noticed at the closing brace, and a repeated one at the end of its second key. A number of the
// right type but out of range is an "invalid value", while 2.0 is an "invalid type" for an integer
// even though it is whole.
TEST(RecordRead, MemberFailures) {
  const Case cases[] = {
      {"{}", "missing field `a` at line 1 column 2"},
      {R"({"b":"x"})", "missing field `a` at line 1 column 9"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      // repeated even when the first value was null
      {R"({"c":null,"a":1,"c":3})", "duplicate field `c` at line 1 column 19"},
      {R"({"a":"x"})", "invalid type: string \"x\", expected u32 at line 1 column 8"},
      // texts quoted in their debug form: invisible and combining characters escaped
      {R"({"a":"x\u200b\u00e9\t"})", "invalid type: string \"x\\u{200b}\u00e9\\t\", expected u32 at line 1 column 22"},
      {R"({"a":"e\u0301"})", "invalid type: string \"e\\u{301}\", expected u32 at line 1 column 14"},
      {R"({"a":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 8"},
      {R"({"a":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 8"},
      {R"({"a":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"a":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"a":true})", "invalid type: boolean `true`, expected u32 at line 1 column 9"},
      {R"({"a":[1]})", "invalid type: sequence, expected u32 at line 1 column 5"},
      {R"({"a":{}})", "invalid type: map, expected u32 at line 1 column 5"},
      {R"({"a":1,"c":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 14"},
      {R"({"a":1,"c":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
      {R"({"a":1,"b":null})", "invalid type: null, expected a string at line 1 column 15"},
      {"{\n  \"a\": \"x\"\n}", "invalid type: string \"x\", expected u32 at line 2 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<Foo>(c.text), c.expected) << c.text;
}

TEST(RecordRead, Syntax) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a)", "EOF while parsing a string at line 1 column 3"},
      {R"({"a"})", "expected `:` at line 1 column 5"},
      {R"({"a":1 "b":"x"})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({a:1})", "key must be a string at line 1 column 2"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {R"({"a":1}{"a":1})", "trailing characters at line 1 column 8"},
      {R"({"a":01})", "invalid number at line 1 column 7"},
      {R"({"a":1.})", "invalid number at line 1 column 8"},
      {R"({"a":1e})", "invalid number at line 1 column 8"},
      {R"({"a":-})", "invalid number at line 1 column 7"},
      {R"({"a":1,"c":1e400})", "number out of range at line 1 column 16"},
      {R"({"a":1,"c":nul})", "expected ident at line 1 column 15"},
      {R"({"a":1,"c":nul)", "EOF while parsing a value at line 1 column 14"},
      {R"({"a":1,"c":nullx})", "expected `,` or `}` at line 1 column 16"},
      {R"({"a":1,"b":"\q"})", "invalid escape at line 1 column 14"},
      {"{\"a\":1,\"b\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"a\":1,\"b\":\"\xff\"}", "invalid unicode code point at line 1 column 13"},
      {R"({"a":1,"b":"\ud800"})", "unexpected end of hex escape at line 1 column 19"},
      {R"({"a":1,"b":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"a":1,"zzz":[1,]})", "trailing comma at line 1 column 17"},
      {R"({"a":1,"zzz":[1 2]})", "expected `,` or `]` at line 1 column 17"},
      {R"({"a":1,"zzz":@})", "expected value at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<Foo>(c.text), c.expected) << c.text;
}

// Data failures are well-formed JSON that does not fit the record; syntax failures are text that
// is not acceptable JSON. The edge is in the numbers: -1 for an unsigned member is data, but
// 1e400, which no double can hold, is syntax. Text cut short counts as syntax too.
TEST(RecordRead, FailureKinds) {
  const struct {
    std::string_view text;
    js::ReadErrorKind kind;
  } cases[] = {
      {"{}", js::ReadErrorKind::data},
      {R"({"a":-1})", js::ReadErrorKind::data},
      {R"({"a":1,"mode":"x"})", js::ReadErrorKind::data},
      {R"({"a":1,})", js::ReadErrorKind::syntax},
      {R"({"a":1} x)", js::ReadErrorKind::syntax},
      {R"({"a":1)", js::ReadErrorKind::syntax},
      {R"({"a":1,"c":1e400})", js::ReadErrorKind::syntax},
  };
  for (const auto& c : cases) {
    try {
      js::from_json<Foo>(c.text);
      // Reached only when the read succeeds, which would otherwise pass unnoticed.
      ADD_FAILURE() << c.text;
    } catch (const js::ReadError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.text;
    }
  }
}

// A plain enum value may be a string or an object with the variant as its one key and null as its
// value. Variant names are matched with their case. A second key is refused after the first value:
// in the `"allow":null,"x":1` case the null ends at byte 27, and that is the column given. A null
// in place of the enum is an error and does not select the default, which is for an absent member.
TEST(RecordRead, UnitEnums) {
  const Case cases[] = {
      {R"({"a":1,"mode":"allow"})", R"({"a":1,"b":"dflt","c":null,"mode":"allow"})"},
      {R"({"a":1,"mode":{"allow":null}})", R"({"a":1,"b":"dflt","c":null,"mode":"allow"})"},
      {R"({"a":1,"mode":{ "deny" : null }})", R"({"a":1,"b":"dflt","c":null,"mode":"deny"})"},
      {R"({"a":1,"mode":{"allow":1}})", "invalid type: integer `1`, expected unit at line 1 column 24"},
      {R"({"a":1,"mode":"Allow"})", "unknown variant `Allow`, expected one of `allow`, `ask`, `deny` at line 1 column 21"},
      {R"({"a":1,"mode":{"Allow":null}})", "unknown variant `Allow`, expected one of `allow`, `ask`, `deny` at line 1 column 22"},
      {R"({"a":1,"mode":null})", "expected value at line 1 column 15"},
      {R"({"a":1,"mode":1})", "expected value at line 1 column 15"},
      {R"({"a":1,"mode":)", "EOF while parsing a value at line 1 column 14"},
      {R"({"a":1,"mode":{})", "expected value at line 1 column 16"},
      {R"({"a":1,"mode":{5:null}})", "invalid type: integer `5`, expected variant identifier at line 1 column 16"},
      {R"({"a":1,"mode":{"allow":null,"x":1}})", "expected value at line 1 column 27"},
      {R"({"a":1,"mode":{"allow":null)", "EOF while parsing an object at line 1 column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<Foo>(c.text), c.expected) << c.text;
}

// Two spellings are read as the same enum value, but only one is written, so a read and a write
// normalize `subscription` to `subscription_login`. The failure text lists both spellings.
TEST(RecordRead, AlternativeSpellingsAndHelpers) {
  EXPECT_EQ(read_outcome<Start>(R"({"tool":"t","prompt":"p","auth":"subscription"})"),
            R"({"tool":"t","prompt":"p","auth":"subscription_login"})");
  EXPECT_EQ(read_outcome<Start>(R"({"tool":"t","prompt":"p","auth":"subscription_login"})"),
            R"({"tool":"t","prompt":"p","auth":"subscription_login"})");
  EXPECT_EQ(read_outcome<Start>(R"({"tool":"t","prompt":"p","auth":"x"})"),
            "unknown variant `x`, expected one of `subscription`, `subscription_login`, `api_key`, `cloud_profile` "
            "at line 1 column 35");
  EXPECT_EQ(js::parse_enum<Auth>("subscription"), Auth::subscription_login);
  // parse_enum gives an empty optional for an unknown name and does not throw; a difference in
  // case is enough to miss.
  EXPECT_EQ(js::parse_enum<Auth>("Subscription"), std::nullopt);
  EXPECT_EQ(js::to_string(Auth::api_key), "api_key");
}

// An alias is another name for one member, so `threadId` followed by `thread_id` is a duplicate,
// reported under the main name at the end of the second key, byte 27. Writing uses the main name
// as well. This record refuses unknown members, where Foo skips them, and the refusal comes at the
// key, before its value is looked at.
TEST(RecordRead, AliasesAndUnknownMembers) {
  const Case cases[] = {
      {R"({"thread_id":"b"})", R"({"threadId":"b"})"},
      {R"({"threadId":"a","j8_tools":true})", R"({"threadId":"a","j8Tools":true})"},
      {R"({"threadId":"a","thread_id":"b"})", "duplicate field `threadId` at line 1 column 27"},
      {R"({"x":1})", "unknown field `x`, expected one of `threadId`, `thread_id`, `j8Tools`, `j8_tools` at line 1 column 4"},
      {R"({"threadId":null,"x":1})", "unknown field `x`, expected one of `threadId`, `thread_id`, `j8Tools`, `j8_tools` at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<Strict>(c.text), c.expected) << c.text;
}

// Takes each member type to the edges of its range, where the wording of the failure depends on
// how the number was read before it was narrowed.
TEST(RecordRead, MemberTypes) {
  const Case u8_cases[] = {{R"({"v":255})", R"({"v":255})"},
                           {R"({"v":256})", "invalid value: integer `256`, expected u8 at line 1 column 8"}};
  for (const auto& c : u8_cases) EXPECT_EQ(read_outcome<One<std::uint8_t>>(c.text), c.expected) << c.text;

  // One past either end still fits a 64-bit integer, so it is an "invalid value" quoted digit for
  // digit, not a floating point number.
  const Case i32_cases[] = {
      {R"({"v":-2147483648})", R"({"v":-2147483648})"},
      {R"({"v":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 16"},
      {R"({"v":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 15"}};
  for (const auto& c : i32_cases) EXPECT_EQ(read_outcome<One<std::int32_t>>(c.text), c.expected) << c.text;

  // An integer too large for 64 bits is read as floating point, so the failure is one of type.
  // With 18446744073709551619, the first 19 digits times ten give 18446744073709551610, which
  // still fits, and adding the 9 passes the maximum, which ends in 615. With twenty nines the
  // multiplication already overflows. `-0` is also floating point, because an integer cannot keep
  // its sign.
  const Case u64_cases[] = {
      {R"({"v":18446744073709551615})", R"({"v":18446744073709551615})"},
      {R"({"v":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25"},
      {R"({"v":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 7"},
      // Past the range by the last digit's addition, by the multiplication
      // before it, and by digits after that.
      {R"({"v":18446744073709551619})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25"},
      {R"({"v":99999999999999999999})", "invalid type: floating point `1e20`, expected u64 at line 1 column 25"},
      {R"({"v":1844674407370955161500})",
       "invalid type: floating point `1.8446744073709552e21`, expected u64 at line 1 column 27"},
      {R"({"v":10000000000000000000})", R"({"v":10000000000000000000})"},
      {R"({"v":9999999999999999999})", R"({"v":9999999999999999999})"}};
  for (const auto& c : u64_cases) EXPECT_EQ(read_outcome<One<std::uint64_t>>(c.text), c.expected) << c.text;

  // The lowest value has no positive counterpart in the type, so it must be accepted as a negative
  // number. One below it becomes floating point and is quoted rounded, as -9.223372036854776e18.
  const Case i64_cases[] = {{R"({"v":-9223372036854775808})", R"({"v":-9223372036854775808})"},
                            {R"({"v":-9223372036854775809})",
                             "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 25"},
                            {R"({"v":-18446744073709551616})",
                             "invalid type: floating point `-1.8446744073709552e19`, expected i64 at line 1 column 26"}};
  for (const auto& c : i64_cases) EXPECT_EQ(read_outcome<One<std::int64_t>>(c.text), c.expected) << c.text;

  // 128-bit members take a different path from the narrower ones: there is no fall back to
  // floating point, so a value past the maximum is "number out of range" at its last digit. A
  // quoted number is "invalid number" here, not a type failure, and a minus sign is refused at the
  // sign itself.
  const Case u128_cases[] = {
      {R"({"v":340282366920938463463374607431768211455})", R"({"v":340282366920938463463374607431768211455})"},
      {R"({"v":340282366920938463463374607431768211456})", "number out of range at line 1 column 44"},
      {R"({"v":-1})", "number out of range at line 1 column 6"},
      {R"({"v":007})", "invalid number at line 1 column 7"},
      {R"({"v":0})", R"({"v":0})"},
      {R"({"v":"1"})", "invalid number at line 1 column 6"},
      {R"({"v":)", "EOF while parsing a value at line 1 column 5"}};
  for (const auto& c : u128_cases) EXPECT_EQ(read_outcome<One<unsigned __int128>>(c.text), c.expected) << c.text;

  // The signed range is uneven: the magnitude ending in 728 is valid only with the minus sign.
  const Case i128_cases[] = {
      {R"({"v":-170141183460469231731687303715884105728})", R"({"v":-170141183460469231731687303715884105728})"},
      {R"({"v":170141183460469231731687303715884105727})", R"({"v":170141183460469231731687303715884105727})"},
      {R"({"v":170141183460469231731687303715884105728})", "number out of range at line 1 column 44"},
      {R"({"v":-170141183460469231731687303715884105729})", "number out of range at line 1 column 45"},
      {R"({"v":-01})", "invalid number at line 1 column 8"}};
  for (const auto& c : i128_cases) EXPECT_EQ(read_outcome<One<__int128>>(c.text), c.expected) << c.text;

  // Whole numbers are accepted for a double and written back with a fraction, so 12 becomes 12.0.
  // A value too small to hold quietly becomes 0.0, unlike 1e400, which is an error.
  const Case f64_cases[] = {{R"({"v":12})", R"({"v":12.0})"},
                            {R"({"v":-1.5e-7})", R"({"v":-1.5e-7})"},
                            {R"({"v":"12"})", "invalid type: string \"12\", expected f64 at line 1 column 9"},
                            {R"({"v":1e-400})", R"({"v":0.0})"}};
  for (const auto& c : f64_cases) EXPECT_EQ(read_outcome<One<double>>(c.text), c.expected) << c.text;

  const Case bool_cases[] = {{R"({"v":1})", "invalid type: integer `1`, expected a boolean at line 1 column 6"},
                             {R"({"v":tru})", "expected ident at line 1 column 9"}};
  for (const auto& c : bool_cases) EXPECT_EQ(read_outcome<One<bool>>(c.text), c.expected) << c.text;

  // Null is not an empty list. The last case decodes an escaped quote, a two-byte character and a
  // surrogate pair, and only the quote is escaped again on writing.
  const Case list_cases[] = {
      {R"({"v":["a","b"]})", R"({"v":["a","b"]})"},
      {R"({"v":null})", "invalid type: null, expected a sequence at line 1 column 9"},
      {R"({"v":["a",5]})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"v":["a\"b\u00e9\ud83d\ude00"]})", "{\"v\":[\"a\\\"bé😀\"]}"}};
  for (const auto& c : list_cases) EXPECT_EQ(read_outcome<One<std::vector<std::string>>>(c.text), c.expected) << c.text;

  // A pair is an array of exactly two elements. One too few is reported as a length, one too many
  // as trailing characters at the extra element, which is byte 13 here.
  const Case pair_cases[] = {
      {R"({"v":[1,"x"]})", R"({"v":[1,"x"]})"},
      {R"({"v":[1]})", "invalid length 1, expected a tuple of size 2 at line 1 column 8"},
      {R"({"v":[1,"x",3]})", "trailing characters at line 1 column 13"},
      {R"({"v":{}})", "invalid type: map, expected a tuple of size 2 at line 1 column 5"}};
  for (const auto& c : pair_cases) {
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((read_outcome<One<std::pair<std::uint8_t, std::string>>>(c.text)), c.expected) << c.text;
  }

  // Repeated elements collapse without a failure, and the set's own order decides the output.
  const Case set_cases[] = {{R"({"v":["b","a","b"]})", R"({"v":["a","b"]})"}};
  for (const auto& c : set_cases) EXPECT_EQ(read_outcome<One<std::set<std::string>>>(c.text), c.expected) << c.text;
}

// Repeated keys are a failure for record members, but in maps and free values the last one wins.
TEST(RecordRead, MapsKeepOrderRules) {
  // Later keys replace earlier ones; text keys are written in byte order.
  EXPECT_EQ((read_outcome<One<std::map<std::string, int>>>(R"({"v":{"b":1,"a":2,"b":3,"B":4}})")),
            R"({"v":{"B":4,"a":2,"b":3}})");
  // Enum keys are written in the enum's declaration order.
  EXPECT_EQ((read_outcome<One<std::map<Scope, int>>>(R"({"v":{"admin":1,"view":2,"files":3}})")),
            R"({"v":{"view":2,"files":3,"admin":1}})");
  // A key that is no variant fails the whole map, at the end of that key, byte 22.
  EXPECT_EQ((read_outcome<One<std::map<Scope, int>>>(R"({"v":{"admin":1,"root":2}})")),
            "unknown variant `root`, expected one of `view`, `observe`, `files`, `admin` at line 1 column 22");
  // Free values keep their member order; a repeated key replaces in place.
  EXPECT_EQ(read_outcome<One<boost::json::value>>(R"({"v":{"z":1,"a":[true,null],"z":2.5}})"),
            R"({"v":{"z":2.5,"a":[true,null]}})");
  // A free object member still insists on an object; an array is a type failure.
  EXPECT_EQ(read_outcome<One<boost::json::object>>(R"({"v":[]})"),
            "invalid type: sequence, expected a map at line 1 column 5");
}

// Values that are kept may nest 127 levels deep; the 128th opening bracket fails at its own
// column. Inside a record the object around the value uses one level, so 126 arrays pass. With 127
// the last bracket is level 128, at column 5 + 127 = 132, after the five bytes of `{"v":`.
TEST(RecordRead, NestingLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_NO_THROW(js::parse_value(nested(127)));
  try {
    js::parse_value(nested(128));
    ADD_FAILURE();
  } catch (const js::ReadError& e) {
    EXPECT_STREQ(e.what(), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(e.is_syntax());
  }
  // The record's own object is the first level.
  EXPECT_EQ(read_outcome<One<boost::json::value>>("{\"v\":" + nested(126) + "}"), "{\"v\":" + nested(126) + "}");
  EXPECT_EQ(read_outcome<One<boost::json::value>>("{\"v\":" + nested(127) + "}"),
            "recursion limit exceeded at line 1 column 132");
  // An unknown member is skipped however deep it nests, without counting
  // levels and without the stack: 200,000 levels of arrays and objects.
  std::string deep;
  // Each round opens an array and an object, so 100,000 rounds make the 200,000 levels; the second
  // loop closes them in reverse order.
  for (int i = 0; i < 100'000; ++i) deep += "[{\"k\":";
  deep += "null";
  for (int i = 0; i < 100'000; ++i) deep += "}]";
  // Compared with the record read without the extra members, so the skipped values must leave no
  // trace, and reading must resume correctly at the member after the deep one.
  EXPECT_EQ(read_outcome<Foo>("{\"a\":1,\"x\":" + deep + ",\"y\":[1,{},[]]}"), read_outcome<Foo>(R"({"a":1})"));
  EXPECT_EQ(read_outcome<Foo>("{\"x\":" + nested(127) + ",\"a\":1}"), read_outcome<Foo>(R"({"a":1})"));
  // A skipped value must still be well-formed JSON, at any depth.
  struct Bad {
    std::string text;
    std::string message;
  };
  // The first column is 5 bytes for `{"x":`, 5,000 brackets, then the 1, the comma and the
  // offending bracket: 5008. The closing brackets of the outer levels are never needed, since the
  // failure comes first.
  for (const auto& c : {Bad{"{\"x\":" + std::string(5000, '[') + "1,]" , "trailing comma at line 1 column 5008"},
                        Bad{"{\"x\":" + std::string(5000, '[') , "EOF while parsing a list at line 1 column 5005"},
                        Bad{R"({"x":[{"k" 1}]})", "expected `:` at line 1 column 12"},
                        Bad{R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
                        Bad{R"({"x":{"k":1,}})", "trailing comma at line 1 column 13"},
                        Bad{R"({"x":[nul]})", "expected ident at line 1 column 10"}}) {
    // Only the first 40 bytes are shown, as two of the texts run to more than 5,000.
    EXPECT_EQ(read_outcome<Foo>(c.text), c.message) << c.text.substr(0, 40);
  }
}

// The path leads to the value that failed and is empty when the failure belongs to the outermost
// record itself.
struct PathCase {
  std::string_view text;
  std::string_view path;
  js::ReadErrorKind kind;
  std::string_view message;
};

// Members are joined by dots and elements are given by index, also when a record is in array form:
// `[3].id` is the member `id` of the fourth element. A missing or duplicate member is blamed on
// the record holding it, so a second `label` gives `org` and not `org.label`. A trailing comma
// belongs to the list, not to an element, so its path has no index.
TEST(RecordRead, MemberPaths) {
  const PathCase cases[] = {
      {R"({"tool":"a","prompt":"b","fallback_accounts":["x",5]})", "fallback_accounts[1]", js::ReadErrorKind::data,
       "invalid type: integer `5`, expected a string at line 1 column 51"},
      {R"({"tool":"a","prompt":"b","fallback_accounts":null})", "fallback_accounts", js::ReadErrorKind::data,
       "invalid type: null, expected a sequence at line 1 column 49"},
      {R"({"tool":"a","prompt":"b","fallback_accounts":["x",]})", "fallback_accounts", js::ReadErrorKind::syntax,
       "trailing comma at line 1 column 51"},
      {R"({"tool":"t","prompt":"p","org":"x"})", "org", js::ReadErrorKind::data,
       "invalid type: string \"x\", expected struct Label at line 1 column 34"},
      {R"({"tool":"t","prompt":"p","org":{"label":5}})", "org.label", js::ReadErrorKind::data,
       "invalid type: integer `5`, expected a string at line 1 column 41"},
      {R"(["t","p",[],{"id":[]}])", "[3].id", js::ReadErrorKind::data,
       "invalid type: sequence, expected a string at line 1 column 18"},
      {R"({"tool":"t"})", "", js::ReadErrorKind::data, "missing field `prompt` at line 1 column 12"},
      {R"({"tool":"t","prompt":"p","org":{"label":"x","label":"y"}})", "org", js::ReadErrorKind::data,
       "duplicate field `label` at line 1 column 51"},
      {R"({"tool":"t","prompt":"p" x})", "", js::ReadErrorKind::syntax, "expected `,` or `}` at line 1 column 26"},
  };
  for (const auto& c : cases) {
    try {
      js::from_json<Start>(c.text);
      ADD_FAILURE() << c.text;
    } catch (const js::ReadError& e) {
      EXPECT_EQ(e.path(), c.path) << c.text;
      EXPECT_EQ(e.kind(), c.kind) << c.text;
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
  try {
    js::from_json<std::vector<std::string>>(R"(["a",5])");
    ADD_FAILURE();
  } catch (const js::ReadError& e) {
    EXPECT_EQ(e.path(), "[1]");
    // what() leaves the path out; with_path() puts it in front. A list at the top level has no
    // member name, so the path starts with the index.
    EXPECT_EQ(e.with_path(), "[1]: invalid type: integer `5`, expected a string at line 1 column 6");
  }
}

// Reading from a tree differs from reading text in more than the lost positions. The array's size
// is known beforehand, so a surplus element is reported as a length, not as trailing characters.
// An enum of the wrong shape is told "string or map" instead of "expected value", and an object
// with no key or with two is refused as a whole.
TEST(RecordRead, ValueTreeDifferences) {
  const Case cases[] = {
      {R"([1,"x",null,"deny"])", R"({"a":1,"b":"x","c":null,"mode":"deny"})"},
      {R"([1,"x",null,"deny",5])", "invalid length 5, expected fewer elements in array"},
      {"[1]", "invalid length 2, expected struct Foo with 4 elements"},
      {R"({"b":"x"})", "missing field `a`"},
      {R"({"a":1,"mode":{"allow":null}})", R"({"a":1,"b":"dflt","c":null,"mode":"allow"})"},
      {R"({"a":1,"mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"a":1,"mode":{"allow":null,"ask":null}})", "invalid value: map, expected map with a single key"},
      {R"({"a":1,"mode":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"a":1,"mode":null})", "invalid type: null, expected string or map"},
      {R"({"a":1,"mode":{"allow":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"a":1,"mode":"Allow"})", "unknown variant `Allow`, expected one of `allow`, `ask`, `deny`"},
      {R"({"a":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"a":-1})", "invalid value: integer `-1`, expected u32"},
      {R"("x")", "invalid type: string \"x\", expected struct Foo"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree_outcome<Foo>(c.text), c.expected) << c.text;
  EXPECT_EQ((tree_outcome<One<std::pair<int, int>>>(R"({"v":[1,2,3]})")),
            "invalid length 3, expected fewer elements in array");
  // The text path calls the same input "number out of range"; here the tree already holds -1 as an
  // integer, so it is an invalid value.
  EXPECT_EQ(tree_outcome<One<unsigned __int128>>(R"({"v":-1})"), "invalid value: integer `-1`, expected u128");
}

struct Input {
  std::optional<double> x;
  bool background = false;
};

}  // namespace

// Ties the JSON names to the members in the order that the array form uses. The name is what
// failures quote, as in "expected struct Input".
template <>
struct j8::json::Record<Input> {
  static constexpr std::string_view name = "Input";
  static constexpr auto members =
      std::make_tuple(field("x", &Input::x), field("background", &Input::background, defaulted_in_object));
};

namespace {

// With defaulted_in_object an absent member is filled in the object form only. `[1.5]` therefore
// fails with length 1, the index of the absent second member, where Foo's defaulted last member
// may be left off its array.
TEST(RecordRead, DefaultOnlyInObjectForm) {
  const Case cases[] = {
      {R"({})", R"({"x":null,"background":false})"},
      {R"({"x":12})", R"({"x":12.0,"background":false})"},
      {"[1.5,true]", R"({"x":1.5,"background":true})"},
      {"[1.5]", "invalid length 1, expected struct Input with 2 elements at line 1 column 5"},
      {R"({"x":"12"})", "invalid type: string \"12\", expected f64 at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<Input>(c.text), c.expected) << c.text;
}

// A time held as text, through a codec of another library.
struct Stamp {
  std::string text;
};
struct Event {
  Stamp at;
  std::uint16_t port = 1;
};

}  // namespace

// The reader first takes a string, the Wire type, and hands it to decode. A value of another type
// never gets that far and is reported with the expecting text.
template <>
struct j8::json::Codec<Stamp> {
  using Wire = std::string;
  static constexpr std::string_view expecting = "an RFC 3339 formatted date and time string";
  static Stamp decode(std::string&& s) {
    // The empty check must come first, since back() on an empty string is undefined. DataError
    // carries only the message; the reader of text adds the line and column, and the tree reader
    // adds none.
    if (s.empty() || s.back() != 'Z') throw DataError("input contains invalid characters");
    return {std::move(s)};
  }
  static std::string encode(const Stamp& s) { return s.text; }
};
template <>
struct j8::json::Record<Event> {
  static constexpr std::string_view name = "Event";
  // The check sees the port after it has been read as an integer, so it can refuse a value that
  // the type allows. The unary plus turns the lambda, which captures nothing, into a plain
  // function pointer.
  static constexpr auto members = std::make_tuple(
      field("at", &Event::at), field("port", &Event::port, defaulted, check(+[](const std::uint16_t& p) {
                                       if (p == 0) throw DataError("port must not be 0");
                                     })));
};

namespace {

// A codec or check failure is placed like a built-in one, at the end of the value: the closing
// quote of `"yesterday"` is byte 17, and the 0 of the port is byte 37.
TEST(RecordRead, CodecsAndChecks) {
  const Case cases[] = {
      {R"({"at":"2024-01-02T03:04:05Z"})", R"({"at":"2024-01-02T03:04:05Z","port":1})"},
      {R"({"at":5})", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 7"},
      {R"({"at":"yesterday"})", "input contains invalid characters at line 1 column 17"},
      {R"({"at":"2024-01-02T03:04:05Z","port":0})", "port must not be 0 at line 1 column 37"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<Event>(c.text), c.expected) << c.text;
  EXPECT_EQ(tree_outcome<Event>(R"({"at":"x"})"), "input contains invalid characters");
  try {
    js::from_json<Event>(R"({"at":"x"})");
  } catch (const js::ReadError& e) {
    // A failure thrown inside a codec still gets the member's path and counts as data, not syntax.
    EXPECT_EQ(e.path(), "at");
    EXPECT_TRUE(e.is_data());
  }
}

TEST(RecordRead, MemberTableWalk) {
  // A query-string style reader fills members from texts by walking the table.
  std::map<std::string, std::string> query = {{"thread_id", "t1"}};
  Strict s;
  js::for_each_member<Strict>([&](const auto& f) {
    // Tries the main name, then the first alias. A member without aliases tries its main name
    // twice, which only repeats the same lookup. Here the query holds just the alias `thread_id`,
    // so the second try finds it.
    for (auto name : {f.name.view(), f.aliases().empty() ? f.name.view() : f.aliases()[0]}) {
      auto it = query.find(std::string(name));
      if (it == query.end()) continue;
      // The generic lambda is compiled once for each member type, so the assignment from text must
      // be left out at compile time for members that are not optional strings; a plain if would
      // still compile it for them.
      if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::value_type, std::optional<std::string>>) {
        s.*(f.ptr) = it->second;
      }
    }
    // Holds for each member of Strict, in line with the earlier cases that leave one of them out
    // and still succeed.
    EXPECT_TRUE(f.may_be_absent());
  });
  EXPECT_EQ(s.thread_id, "t1");
}

}  // namespace
