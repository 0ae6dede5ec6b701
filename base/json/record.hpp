// Records: a plain struct plus one member table drives reading (from text and
// from a value tree), compact, pretty and value-tree writing.
//
//   struct Label { std::optional<std::string> label; std::optional<std::string> id; };
//   enum class Motion { fast, smooth };
//   struct Body {
//     std::string tool;
//     std::vector<std::string> fallback_accounts;
//     std::optional<Label> org;
//     Motion motion = Motion::fast;
//     std::optional<std::string> thread_id;
//   };
//
//   template <> struct j8::json::Record<Label> {
//     static constexpr std::string_view name = "Label";
//     static constexpr auto members = std::make_tuple(
//         field("label", &Label::label, skip_none), field("id", &Label::id, skip_none));
//   };
//   template <> struct j8::json::Enum<Motion> {
//     static constexpr std::string_view name = "Motion";
//     static constexpr auto values = std::array{spelling(Motion::fast, "fast"),
//                                               spelling(Motion::smooth, "smooth")};
//   };
//   template <> struct j8::json::Record<Body> {
//     static constexpr std::string_view name = "Body";
//     static constexpr auto members = std::make_tuple(
//         field("tool", &Body::tool),                                  // required
//         field("fallback_accounts", &Body::fallback_accounts, defaulted, skip_empty),
//         field("org", &Body::org),                                    // optional, null when none
//         field("motion", &Body::motion, defaulted),
//         field("threadId", &Body::thread_id, alias("thread_id"), skip_none));
//     static constexpr bool deny_unknown = true;                       // optional
//   };
//
//   Body b = j8::json::from_json<Body>(R"({"tool":"claude","thread_id":"t"})");
//   std::string text = j8::json::to_json(b);          // compact
//   std::string file = j8::json::to_json_pretty(b);   // two-space indented
//   boost::json::value v = j8::json::to_value(b);
//   Body c = j8::json::from_value<Body>(v);
//
// Failures are ReadError (read_error.hpp): message, line/column when read
// from text, member path, data or syntax.
//
// Member options: required (the default for members that are neither
// std::optional nor defaulted), defaulted (absent -> the struct's own member
// value, in both the object and the array form), defaulted_in_object (absent
// from an object -> default; the array form must reach it), alias("x"),
// output rules always (none -> null; the default), skip_none, skip_empty,
// skip_false, skip_if(+[](const M&) { ... }); check(+[](const M&) { ... })
// throws DataError to refuse a value; with_codec<C> reads and writes the
// member through codec C instead of Codec<M>; describe("...") documents the
// member in a generated JSON schema.
//
// New member types: specialise Codec<T> with
//   using Wire = <a type this library reads and writes>;
//   static T decode(Wire&&);          // throw DataError to refuse
//   static Wire encode(const T&);
//   static constexpr std::string_view expecting = "...";  // optional: the
//       expectation named by invalid-type failures
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/json/read_error.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace j8::json {

// ---- declarations that other libraries specialise ----

template <class T>
struct Record;  // name, members, optionally deny_unknown and validate(const T&)
template <class E>
struct Enum;  // name, values
template <class T>
struct Codec;  // Wire, decode, encode, optionally expecting

// ---- member table ----

enum class Presence : std::uint8_t {
  automatic,            // required, or none when the member is std::optional
  required,
  defaulted,            // absent -> default, object and array form
  defaulted_in_object,  // absent from an object -> default
};
enum class Output : std::uint8_t { always, skip_none, skip_empty, skip_false, skip_if };

// Holds the settings that do not depend on the member's type. The check and skip functions take
// the member itself, so they sit in Field instead.
struct FieldOptions {
  Presence presence = Presence::automatic;
  Output output = Output::always;
  // Only the first alias_count entries are in use. There is room for three: in a constexpr table a
  // fourth alias would index past the array during constant evaluation, which does not compile.
  std::array<std::string_view, 3> aliases{};
  std::size_t alias_count = 0;
  std::string_view description{};  // for published schemas; never read
};

// A member's name, kept inside the member table. A table of pointers to its
// names is one the loader rewrites at every start of the program (each page
// of them copied for this process alone, ~2 us apiece); tables that hold the
// text stay in the file's read-only pages until a record is read or written.
template <std::size_t N>
struct FieldName {
  // N counts the literal's terminating zero, which is copied too: "org" is a char[4], so N is 4
  // and size() is 3.
  char text[N]{};
  constexpr FieldName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::size_t size() const { return N - 1; }
  constexpr const char* data() const { return text; }
  constexpr std::string_view view() const { return {text, N - 1}; }
  constexpr operator std::string_view() const { return view(); }
};

// One row of a member table. Record type, member type, codec and name length are all template
// arguments, so two rows usually differ in type. That is why a table is a tuple walked by folds
// and not an array walked by a loop.
template <class C, class M, class CustomCodec = void, std::size_t NameSize = 1>
struct Field {
  using record_type = C;
  using value_type = M;
  using codec_type = CustomCodec;

  FieldName<NameSize> name;
  M C::*ptr;
  FieldOptions options{};
  // Plain function pointers keep the row usable in a constexpr table, and mean that a lambda with
  // captures cannot be given. Null stands for no function.
  void (*check)(const M&) = nullptr;
  bool (*skip)(const M&) = nullptr;

  // Inlined: a record's read tries each member's name in turn for every
  // key, and with the name known where it is called most keys are told
  // apart by their length alone.
  [[gnu::always_inline]] constexpr bool matches(std::string_view key) const {
    // Equal lengths first: the bytes are then compared over the name's own
    // length, which the compiler knows.
    if (key.size() == name.size() && std::char_traits<char>::compare(key.data(), name.data(), name.size()) == 0) {
      return true;
    }
    // An alias is as good as the name on input; writing uses the name alone.
    for (std::size_t i = 0; i < options.alias_count; ++i) {
      if (key == options.aliases[i]) return true;
    }
    return false;
  }
  constexpr std::span<const std::string_view> aliases() const { return {options.aliases.data(), options.alias_count}; }
  // Absent from an object: keeps the struct's value (default or none).
  constexpr bool may_be_absent() const {
    // An optional marked required does not pass here: it must appear in the object, though a null
    // there still reads as none.
    return options.presence == Presence::defaulted || options.presence == Presence::defaulted_in_object ||
           (options.presence == Presence::automatic && is_optional_v);
  }
  // The array form may end before it.
  constexpr bool may_end_before() const { return options.presence == Presence::defaulted; }

  // A vector has a value_type as well, so the nested same-type test is what singles out
  // std::optional.
  static constexpr bool is_optional_v = requires { typename M::value_type; requires std::is_same_v<M, std::optional<typename M::value_type>>; };
};

namespace opt {
// These tags carry their meaning in their type: overload resolution on apply_option picks the
// effect, so passing something that is not an option to field() fails to compile.
struct Required {};
struct Defaulted {};
struct DefaultedInObject {};
struct SkipNone {};
struct SkipEmpty {};
struct SkipFalse {};
struct Alias {
  std::string_view name;
};
struct Describe {
  std::string_view text;
};
// Keeps the callable in its own type until apply_option assigns it to the row's function pointer;
// a callable that does not convert to that pointer is refused there.
template <class F>
struct Check {
  F fn;
};
template <class F>
struct SkipIf {
  F fn;
};
// Empty because a codec is a type, not a value: FindCodec lifts it into the row's type, where
// read_field and write_field choose on it at compile time.
template <class C>
struct WithCodec {};
}  // namespace opt

inline constexpr opt::Required required{};
inline constexpr opt::Defaulted defaulted{};
inline constexpr opt::DefaultedInObject defaulted_in_object{};
inline constexpr opt::SkipNone skip_none{};
inline constexpr opt::SkipEmpty skip_empty{};
inline constexpr opt::SkipFalse skip_false{};
constexpr opt::Alias alias(std::string_view name) { return {name}; }
constexpr opt::Describe describe(std::string_view text) { return {text}; }
template <class F>
constexpr opt::Check<F> check(F fn) { return {fn}; }
template <class F>
constexpr opt::SkipIf<F> skip_if(F fn) { return {fn}; }
template <class C>
inline constexpr opt::WithCodec<C> with_codec{};

namespace detail {
// Walks the option types from the left and stops at the first WithCodec. An empty list ends here
// with void, which the field readers and writers take to mean that the member's own Io is used.
template <class... O>
struct FindCodec {
  using type = void;
};
template <class C, class... O>
struct FindCodec<opt::WithCodec<C>, O...> {
  using type = C;
};
template <class First, class... O>
struct FindCodec<First, O...> : FindCodec<O...> {};

template <class F>
constexpr void apply_option(F& f, opt::Required) { f.options.presence = Presence::required; }
template <class F>
constexpr void apply_option(F& f, opt::Defaulted) { f.options.presence = Presence::defaulted; }
template <class F>
constexpr void apply_option(F& f, opt::DefaultedInObject) { f.options.presence = Presence::defaulted_in_object; }
template <class F>
constexpr void apply_option(F& f, opt::SkipNone) { f.options.output = Output::skip_none; }
template <class F>
constexpr void apply_option(F& f, opt::SkipEmpty) { f.options.output = Output::skip_empty; }
template <class F>
constexpr void apply_option(F& f, opt::SkipFalse) { f.options.output = Output::skip_false; }
template <class F>
constexpr void apply_option(F& f, opt::Alias a) { f.options.aliases[f.options.alias_count++] = a.name; }
template <class F>
constexpr void apply_option(F& f, opt::Describe d) { f.options.description = d.text; }
template <class F, class Fn>
constexpr void apply_option(F& f, opt::Check<Fn> c) { f.check = c.fn; }
// The rule and the function are set together because skip_field calls the function only under
// Output::skip_if. An output option listed after skip_if replaces the rule and leaves the function
// uncalled.
template <class F, class Fn>
constexpr void apply_option(F& f, opt::SkipIf<Fn> s) {
  f.options.output = Output::skip_if;
  f.skip = s.fn;
}
// Nothing to store, but the overload must exist: the fold in field() calls apply_option for each
// option, codecs included.
template <class F, class C>
constexpr void apply_option(F&, opt::WithCodec<C>) {}
}  // namespace detail

// One member of a record's table.
template <std::size_t N, class C, class M, class... O>
constexpr auto field(const char (&name)[N], M C::*ptr, O... options) {
  // The codec and the name length are settled in the type here. The fold below then applies the
  // options from left to right, so of two options that set the same thing the later one holds:
  // skip_none, skip_empty ends as skip_empty. Aliases add up instead.
  Field<C, M, typename detail::FindCodec<O...>::type, N> f{FieldName<N>(name), ptr};
  (detail::apply_option(f, options), ...);
  return f;
}

// ---- unit enums ----

template <class E>
struct Spelling {
  E value;
  std::string_view main;
  std::string_view alt{};  // also accepted on input
};
template <class E>
constexpr Spelling<E> spelling(E value, std::string_view main, std::string_view alt = {}) {
  return {value, main, alt};
}

// An enum counts as a unit enum once Enum<E> has a values table. Without one, the templates below
// do not accept it as text or as a map key.
template <class E>
concept UnitEnum = std::is_enum_v<E> && requires { Enum<E>::values; };

// Gives the main spelling, so a value read through its alternative is written back under the main
// one. A value with no row in the table yields an empty view.
template <UnitEnum E>
std::string_view to_string(E value) {
  for (const auto& s : Enum<E>::values) {
    if (s.value == value) return s.main;
  }
  return {};
}

template <UnitEnum E>
std::optional<E> parse_enum(std::string_view text) {
  for (const auto& s : Enum<E>::values) {
    // The alt.empty() test matters: without it an empty input text would match the first row that
    // has no alternative. Rows are tried in table order and the first match wins.
    if (text == s.main || (!s.alt.empty() && text == s.alt)) return s.value;
  }
  return std::nullopt;
}

namespace detail {
// Accepted spellings in declaration order, an alternative beside its main
// spelling in ascending byte order.
std::vector<std::string_view> sorted_groups(std::span<const std::string_view> names, std::span<const std::size_t> group_sizes);

// Builds the names and the run lengths side by side for sorted_groups: a row with an alternative
// adds two names and the size 2, otherwise one name and the size 1. The two lists must stay in
// step or the sort would mix neighbouring rows.
template <UnitEnum E>
std::string unknown_variant(std::string_view value) {
  std::vector<std::string_view> names;
  std::vector<std::size_t> sizes;
  for (const auto& s : Enum<E>::values) {
    names.push_back(s.main);
    if (!s.alt.empty()) names.push_back(s.alt);
    sizes.push_back(s.alt.empty() ? 1 : 2);
  }
  auto list = sorted_groups(names, sizes);
  return unknown_variant_text(value, list);
}
}  // namespace detail

// ---- type traits ----

template <class T>
concept RecordType = requires { Record<T>::members; Record<T>::name; };
// Naming Wire is enough to qualify; a missing decode or encode shows up only where Io uses it.
template <class T>
concept CodecType = requires { typename Codec<T>::Wire; };

template <RecordType T>
constexpr std::size_t member_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::members)>>;
}

// Calls f(field) for each member of T's table in declaration order; the field
// has name, aliases(), options, ptr, value_type, may_be_absent().
template <RecordType T, class F>
void for_each_member(F&& f) {
  // The rows have different types, so f has to be a generic callable and is instantiated once per
  // row type. The comma fold fixes the order, which is also the order in which members are
  // written.
  std::apply([&](const auto&... m) { (f(m), ...); }, Record<T>::members);
}

template <class T>
std::string record_expectation() {
  return std::string("struct ").append(Record<T>::name);
}

// ---- the per-type readers and writers ----

namespace detail {

// These traits match the container templates themselves, so a class derived from std::vector is
// not taken for a list and needs a Codec or a Record of its own.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_set : std::false_type {};
template <class T, class C, class A>
struct is_set<std::set<T, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct is_set<std::unordered_set<T, H, E, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

// Kept apart from std::is_integral, whose answer for __int128 depends on the language mode. The
// 64-bit branch excludes these types by name, so the two Io branches cannot both match.
template <class T>
constexpr bool is_int128_v = std::is_same_v<T, __int128> || std::is_same_v<T, unsigned __int128>;

// Left undefined, so a type that fits no specialisation below stops the build instead of being
// read wrongly. The specialisations share one shape: expecting() names the type in failures, one
// read takes a Reader and one a tree, and write and to_value mirror each other. Containers,
// optionals and records call the Io of what they hold, so a whole value is handled by recursion.
// The two reads should accept the same data, apart from positions in failures.
template <class T>
struct Io;

[[noreturn]] void fail_tree(std::string message);
Found found_of(const boost::json::value& v);
[[noreturn]] void invalid_type_tree(const boost::json::value& v, std::string_view expected);
std::string_view int_name(bool is_signed, std::size_t bytes);
void check_number(const Number& n, bool is_signed, std::size_t bytes, std::int64_t lo, std::uint64_t hi,
                  std::string_view exp, const Reader* r);
Number tree_number(const boost::json::value& v, std::string_view exp);
unsigned __int128 parse_u128(Reader& r, std::string_view digits);
__int128 parse_i128(Reader& r, std::string_view digits);
boost::json::value u128_value(unsigned __int128 v);
boost::json::value i128_value(__int128 v);

// Reads a value with `segment` pushed on the member path.
template <class Fn>
void with_member(std::string_view segment, Fn&& fn) {
  // The exception passes the innermost value first, so putting each segment in front builds the
  // path from the root. A failure in label inside org first gets label, then org before it. The
  // bare throw passes on the same object, with the change made through the reference.
  try {
    fn();
  } catch (ReadError& e) {
    e.prepend_member(segment);
    throw;
  }
}
// The counterpart for positions in an array, counted from 0. Only ReadError is caught, which is
// why a DataError from a codec or check is turned into a ReadError before it gets this far.
template <class Fn>
void with_element(std::size_t index, Fn&& fn) {
  try {
    fn();
  } catch (ReadError& e) {
    e.prepend_element(index);
    throw;
  }
}

// Some specialisations return a view and others a built string; this gives callers one owned
// string for both.
template <class T>
std::string expectation() {
  return std::string(Io<T>::expecting());
}

// bool
template <>
struct Io<bool> {
  static std::string_view expecting() { return "a boolean"; }
  // A non-empty exp takes the place of the type's own expectation in the invalid-type failure.
  // Codecs use it to name what they want instead of their wire type. Containers do not hand it
  // down to their elements.
  static void read(Reader& r, bool& out, std::string_view exp = {}) {
    int c = r.peek_ws();
    if (c == 't') {
      // The first letter decides. From here on the input is treated as the literal true, so a
      // misspelling is left to read_ident and not reported as a wrong type.
      r.eat();
      r.read_ident("rue");
      out = true;
    } else if (c == 'f') {
      r.eat();
      r.read_ident("alse");
      out = false;
    } else if (c < 0) {
      r.fail_peek(SyntaxCode::eof_value);
    } else {
      r.invalid_type(exp.empty() ? expecting() : exp);
    }
  }
  static void read(const boost::json::value& v, bool& out, std::string_view exp = {}) {
    if (!v.is_bool()) invalid_type_tree(v, exp.empty() ? expecting() : exp);
    out = v.get_bool();
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static boost::json::value to_value(bool v) { return v; }
};

// integers up to 64 bits
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !is_int128_v<T>)
struct Io<T> {
  static std::string_view expecting() { return int_name(std::is_signed_v<T>, sizeof(T)); }
  static void convert(const Number& n, T& out, std::string_view exp, const Reader* r) {
    // For i8 the limits are -128 and 127. A text value of 200 arrives as the u64 kind, exceeds 127
    // and fails. For unsigned types the lower limit is 0 and plays no part, since check_number
    // refuses the negative kind outright.
    check_number(n, std::is_signed_v<T>, sizeof(T), static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                 static_cast<std::uint64_t>(std::numeric_limits<T>::max()), exp.empty() ? expecting() : exp, r);
    // check_number has returned, so the kind is u64 or i64 and the value lies within T; the cast
    // cannot drop bits.
    out = n.kind == Number::Kind::u64 ? static_cast<T>(n.u) : static_cast<T>(n.i);
  }
  static void read(Reader& r, T& out, std::string_view exp = {}) {
    int c = r.peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) {
      // The whole number is consumed before it is judged, so 1.5 for an integer is reported as an
      // invalid type and not as stray characters after 1.
      convert(r.read_number(), out, exp, &r);
    } else if (c < 0) {
      r.fail_peek(SyntaxCode::eof_value);
    } else {
      r.invalid_type(exp.empty() ? expecting() : exp);
    }
  }
  static void read(const boost::json::value& v, T& out, std::string_view exp = {}) {
    // The null Reader sends range failures to fail_tree, since a tree has no positions to report.
    convert(tree_number(v, exp.empty() ? expecting() : exp), out, exp, nullptr);
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
  // Widens to the two integer kinds a tree knows. An unsigned 5 is stored as uint64 and a signed 5
  // as int64; tree_number accepts either, so both read back into either type.
  static boost::json::value to_value(T v) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
};

// 128-bit integers: written in full decimal, read as digits
template <class T>
  requires is_int128_v<T>
struct Io<T> {
  static constexpr bool is_signed = std::is_same_v<T, __int128>;
  static std::string_view expecting() { return is_signed ? "i128" : "u128"; }
  static void read(Reader& r, T& out, std::string_view = {}) {
    int c = r.peek_ws();
    if (c < 0) r.fail_peek(SyntaxCode::eof_value);
    if constexpr (is_signed) {
      // Works on the digits because a Number carries integers of at most 64 bits;
      // 18446744073709551616 would reach it as a double and lose exactness.
      out = parse_i128(r, r.read_integer128(true));
    } else {
      // The sign alone decides, before any digit is read, so -0 is refused as well.
      if (c == '-') r.fail_peek(SyntaxCode::number_out_of_range);
      out = parse_u128(r, r.read_integer128(false));
    }
  }
  static void read(const boost::json::value& v, T& out, std::string_view exp = {}) {
    Number n = tree_number(v, exp.empty() ? expecting() : exp);
    // A double is refused even if it is whole. Tree integers have at most 64 bits and so fit in
    // 128; the sign is the one thing left to check for the unsigned type.
    if (n.kind == Number::Kind::f64) fail_tree(invalid_type_text(n.found(), expecting()));
    if (n.kind == Number::Kind::i64) {
      if (!is_signed && n.i < 0) fail_tree(invalid_value_text(n.found(), expecting()));
      out = static_cast<T>(n.i);
    } else {
      out = static_cast<T>(n.u);
    }
  }
  static void write(Writer& w, T v) {
    if constexpr (is_signed) {
      w.i128(v);
    } else {
      w.u128(v);
    }
  }
  // The tree has no 128-bit kind, so this throws j8::Error below the int64 minimum or above the
  // uint64 maximum. The text writer is handed the full value.
  static boost::json::value to_value(T v) {
    if constexpr (is_signed) {
      return i128_value(v);
    } else {
      return u128_value(v);
    }
  }
};

// floats: any JSON number
template <class T>
  requires std::is_floating_point_v<T>
struct Io<T> {
  static std::string_view expecting() { return sizeof(T) == 4 ? "f32" : "f64"; }
  // Integers are welcome too, so 3 and 3.0 read alike. Large ones may round: 9007199254740993
  // becomes 9007199254740992 in a double, because 2^53 + 1 has no exact form.
  static T from(const Number& n) {
    switch (n.kind) {
      case Number::Kind::u64: return static_cast<T>(n.u);
      case Number::Kind::i64: return static_cast<T>(n.i);
      default: return static_cast<T>(n.f);
    }
  }
  static void read(Reader& r, T& out, std::string_view exp = {}) {
    int c = r.peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) {
      out = from(r.read_number());
    } else if (c < 0) {
      r.fail_peek(SyntaxCode::eof_value);
    } else {
      r.invalid_type(exp.empty() ? expecting() : exp);
    }
  }
  static void read(const boost::json::value& v, T& out, std::string_view exp = {}) {
    out = from(tree_number(v, exp.empty() ? expecting() : exp));
  }
  static void write(Writer& w, T v) { w.f64(static_cast<double>(v)); }
  static boost::json::value to_value(T v) {
    double d = static_cast<double>(v);
    // JSON has no infinity or NaN, so null stands in. Reading that null back works for an optional
    // member, as none, but is an invalid type for a plain float.
    if (!std::isfinite(d)) return nullptr;
    return d;
  }
};

// text
template <>
struct Io<std::string> {
  static std::string_view expecting() { return "a string"; }
  static void read(Reader& r, std::string& out, std::string_view exp = {}) {
    int c = r.peek_ws();
    if (c == '"') {
      // The destination doubles as the scratch buffer, which saves a copy. If the result points
      // into the input text it still has to be assigned; if it points at out's own buffer, the
      // characters are already in place.
      std::string_view s = r.read_string(out);
      if (s.data() != out.data()) out.assign(s);
    } else if (c < 0) {
      r.fail_peek(SyntaxCode::eof_value);
    } else {
      r.invalid_type(exp.empty() ? expecting() : exp);
    }
  }
  static void read(const boost::json::value& v, std::string& out, std::string_view exp = {}) {
    if (!v.is_string()) invalid_type_tree(v, exp.empty() ? expecting() : exp);
    // The length is passed along because a JSON string may hold zero characters, at which a plain
    // C string would end.
    out.assign(v.get_string().data(), v.get_string().size());
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static boost::json::value to_value(const std::string& v) { return boost::json::string(v); }
};

// free JSON values
template <>
struct Io<boost::json::value> {
  static std::string_view expecting() { return "any valid JSON value"; }
  static void read(Reader& r, boost::json::value& out, std::string_view = {}) { out = r.read_value(); }
  static void read(const boost::json::value& v, boost::json::value& out, std::string_view = {}) { out = v; }
  static void write(Writer& w, const boost::json::value& v) { w.value(v); }
  static boost::json::value to_value(const boost::json::value& v) { return v; }
};

template <>
struct Io<boost::json::object> {
  static std::string_view expecting() { return "a map"; }
  static void read(Reader& r, boost::json::object& out, std::string_view exp = {}) {
    int c = r.peek_ws();
    if (c == '{') {
      // The opening brace has been seen, so read_value either throws or returns an object, and
      // as_object cannot meet another kind. The new object is then moved into place.
      out = std::move(r.read_value().as_object());
    } else if (c < 0) {
      r.fail_peek(SyntaxCode::eof_value);
    } else {
      r.invalid_type(exp.empty() ? expecting() : exp);
    }
  }
  static void read(const boost::json::value& v, boost::json::object& out, std::string_view exp = {}) {
    if (!v.is_object()) invalid_type_tree(v, exp.empty() ? expecting() : exp);
    out = v.get_object();
  }
  static void write(Writer& w, const boost::json::object& v) { w.value(boost::json::value(v)); }
  static boost::json::value to_value(const boost::json::object& v) { return v; }
};

// optional: null or absent is none
template <class T>
struct Io<std::optional<T>> {
  static std::string expecting() { return expectation<T>(); }
  static void read(Reader& r, std::optional<T>& out, std::string_view exp = {}) {
    int c = r.peek_ws();
    if (c < 0) r.fail_peek(SyntaxCode::eof_value);
    // Null is taken here and does not reach Io<T>. An optional that holds a free JSON value or
    // another optional therefore reads null as none at the outer level, not as a present null.
    if (c == 'n') {
      r.eat();
      r.read_ident("ull");
      out.reset();
      return;
    }
    // Starts from a new T, so nothing of an earlier value lingers: if T is a record, members
    // absent from the input get their defaults. If the read below fails, out stays engaged with
    // whatever was read so far.
    out.emplace();
    Io<T>::read(r, *out, exp);
  }
  static void read(const boost::json::value& v, std::optional<T>& out, std::string_view exp = {}) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    out.emplace();
    Io<T>::read(v, *out, exp);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Io<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static boost::json::value to_value(const std::optional<T>& v) {
    if (!v) return nullptr;
    return Io<T>::to_value(*v);
  }
};

// lists and sets
template <class L>
  requires(is_vector<L>::value || is_set<L>::value)
struct Io<L> {
  using T = typename L::value_type;
  static std::string_view expecting() { return "a sequence"; }
  // In a set, insert ignores an equal element, so [1,1,2] reads as two elements without a failure
  // and the first of the equals is kept.
  static void add(L& out, T&& v) {
    if constexpr (is_vector<L>::value) {
      out.push_back(std::move(v));
    } else {
      out.insert(std::move(v));
    }
  }
  static void read(Reader& r, L& out, std::string_view exp = {}) {
    int c = r.peek_ws();
    if (c != '[') {
      if (c < 0) r.fail_peek(SyntaxCode::eof_value);
      r.invalid_type(exp.empty() ? expecting() : exp);
    }
    // enter() comes before the bracket is consumed, so a recursion failure points at the bracket
    // itself. leave() is reached only on success; after a throw the Reader's depth stays lowered,
    // so it is not meant to be read from further.
    r.enter();
    r.eat();
    // Replaces the old content instead of adding to it. A vector keeps its capacity through
    // clear(), which is what lets a caller reserve room beforehand.
    out.clear();
    bool first = true;
    std::size_t i = 0;
    while (r.next_element(first)) {
      // A new value per element keeps one record's members from leaking into the next when the
      // next leaves them out. The detour through a local also suits sets, whose stored elements
      // are const, and vector<bool>, which has no bool to refer to.
      T v{};
      with_element(i, [&] { Io<T>::read(r, v); });
      add(out, std::move(v));
      ++i;
    }
    r.end_seq();
    r.leave();
  }
  static void read(const boost::json::value& v, L& out, std::string_view exp = {}) {
    if (!v.is_array()) invalid_type_tree(v, exp.empty() ? expecting() : exp);
    out.clear();
    std::size_t i = 0;
    for (const auto& e : v.get_array()) {
      T x{};
      // Failures inside an element carry its index, so the counter must move in step with the
      // loop.
      with_element(i, [&] { Io<T>::read(e, x); });
      add(out, std::move(x));
      ++i;
    }
  }
  static void write(Writer& w, const L& v) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      Io<T>::write(w, e);
    }
    w.end_array();
  }
  static boost::json::value to_value(const L& v) {
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Io<T>::to_value(e));
    return a;
  }
};

// maps keyed by text or by a unit enum
template <class M>
  requires is_map<M>::value
struct Io<M> {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  // An object's keys are text, so a key type has to be text or have a fixed spelling for each
  // value.
  static_assert(std::is_same_v<K, std::string> || UnitEnum<K>, "map keys are text or a unit enum");
  static std::string_view expecting() { return "a map"; }

  // Called before the value is read and outside with_member, so an unknown enum key fails with the
  // path of the map and not of the entry. A null Reader selects the failure without a position.
  static K key_of(std::string_view text, const Reader* r) {
    if constexpr (std::is_same_v<K, std::string>) {
      return K(text);
    } else {
      auto e = parse_enum<K>(text);
      if (!e) {
        if (r) r->fail_data(unknown_variant<K>(text));
        fail_tree(unknown_variant<K>(text));
      }
      return *e;
    }
  }
  static void read(Reader& r, M& out, std::string_view exp = {}) {
    int c = r.peek_ws();
    if (c != '{') {
      if (c < 0) r.fail_peek(SyntaxCode::eof_value);
      r.invalid_type(exp.empty() ? expecting() : exp);
    }
    r.enter();
    r.eat();
    out.clear();
    bool first = true;
    std::string scratch;
    while (r.next_key(first)) {
      // key_text may point into scratch, so scratch must stay untouched until the value is done:
      // with_member needs the text if the value fails. The key made from it below is a separate
      // copy.
      std::string_view key_text = r.read_string(scratch);
      K key = key_of(key_text, &r);
      r.colon();
      V v{};
      with_member(key_text, [&] { Io<V>::read(r, v); });
      // A repeated key is not a failure: {"a":1,"a":2} leaves 2. With enum keys, the main and the
      // alternative spelling are one key, so the later of the two wins. Records differ here and
      // refuse a repeated member.
      out.insert_or_assign(std::move(key), std::move(v));
    }
    r.end_map();
    r.leave();
  }
  static void read(const boost::json::value& v, M& out, std::string_view exp = {}) {
    if (!v.is_object()) invalid_type_tree(v, exp.empty() ? expecting() : exp);
    out.clear();
    for (const auto& kv : v.get_object()) {
      std::string_view key_text(kv.key().data(), kv.key().size());
      K key = key_of(key_text, nullptr);
      V x{};
      with_member(key_text, [&] { Io<V>::read(kv.value(), x); });
      out.insert_or_assign(std::move(key), std::move(x));
    }
  }
  template <class Fn>
  static void each(const M& v, Fn&& fn) {
    // With the table order fixed, the output of an enum-keyed map does not depend on hashing or on
    // the order of insertion. Text keys follow the map's own iteration, which is sorted for
    // std::map and unspecified for std::unordered_map.
    if constexpr (UnitEnum<K>) {
      // Enum order, whatever the map's own order.
      for (const auto& s : Enum<K>::values) {
        auto it = v.find(s.value);
        if (it != v.end()) fn(s.main, it->second);
      }
    } else {
      for (const auto& [k, x] : v) fn(std::string_view(k), x);
    }
  }
  static void write(Writer& w, const M& v) {
    w.begin_object();
    each(v, [&](std::string_view k, const V& x) {
      w.key(k);
      Io<V>::write(w, x);
    });
    w.end_object();
  }
  static boost::json::value to_value(const M& v) {
    boost::json::object o;
    o.reserve(v.size());
    // emplace does not replace an existing key, which is enough here because a map's keys are
    // already distinct.
    each(v, [&](std::string_view k, const V& x) { o.emplace(k, Io<V>::to_value(x)); });
    return o;
  }
};

// pairs: a two-element array
template <class P>
  requires is_pair<P>::value
struct Io<P> {
  using A = typename P::first_type;
  using B = typename P::second_type;
  static std::string_view expecting() { return "a tuple of size 2"; }
  // The elements are read straight into out, one Io per side. The array must hold exactly two: an
  // early end is reported with the count found, and a third element is left for end_seq to refuse.
  static void read(Reader& r, P& out, std::string_view exp = {}) {
    int c = r.peek_ws();
    if (c != '[') {
      if (c < 0) r.fail_peek(SyntaxCode::eof_value);
      r.invalid_type(exp.empty() ? expecting() : exp);
    }
    r.enter();
    r.eat();
    bool first = true;
    if (!r.next_element(first)) {
      // Takes the closing bracket first, so the length failure is raised with the array fully
      // consumed.
      r.end_seq();
      r.fail_data(invalid_length_text(0, expecting()));
    }
    with_element(0, [&] { Io<A>::read(r, out.first); });
    if (!r.next_element(first)) {
      r.end_seq();
      r.fail_data(invalid_length_text(1, expecting()));
    }
    with_element(1, [&] { Io<B>::read(r, out.second); });
    r.end_seq();
    r.leave();
  }
  static void read(const boost::json::value& v, P& out, std::string_view exp = {}) {
    if (!v.is_array()) invalid_type_tree(v, exp.empty() ? expecting() : exp);
    const auto& a = v.get_array();
    // Only a short array is refused at this point, because a[0] and a[1] are used next. A long one
    // waits until both elements are read, so a fault in an element is reported ahead of the
    // surplus, as it is when reading text.
    if (a.size() < 2) fail_tree(invalid_length_text(a.size(), expecting()));
    with_element(0, [&] { Io<A>::read(a[0], out.first); });
    with_element(1, [&] { Io<B>::read(a[1], out.second); });
    if (a.size() > 2) fail_tree(invalid_length_text(a.size(), "fewer elements in array"));
  }
  static void write(Writer& w, const P& v) {
    w.begin_array();
    w.element();
    Io<A>::write(w, v.first);
    w.element();
    Io<B>::write(w, v.second);
    w.end_array();
  }
  static boost::json::value to_value(const P& v) {
    return boost::json::array{Io<A>::to_value(v.first), Io<B>::to_value(v.second)};
  }
};

// unit enums: "spelling" or {"spelling": null}
template <class E>
  requires UnitEnum<E>
struct Io<E> {
  static std::string expecting() { return std::string("enum ").append(Enum<E>::name); }
  // Shared by both input forms. The failure lists the accepted spellings, and a null Reader means
  // there is no position to add.
  static E lookup(std::string_view s, const Reader* r) {
    auto e = parse_enum<E>(s);
    if (!e) {
      if (r) r->fail_data(unknown_variant<E>(s));
      fail_tree(unknown_variant<E>(s));
    }
    return *e;
  }
  static void read(Reader& r, E& out, std::string_view = {}) {
    int c = r.peek_ws();
    if (c == '"') {
      std::string scratch;
      out = lookup(r.read_string(scratch), &r);
      return;
    }
    if (c != '{') {
      if (c < 0) r.fail_peek(SyntaxCode::eof_value);
      // In text, a number or an array here is a syntax failure; the tree reader below reports the
      // same input as an invalid type instead.
      r.fail_peek(SyntaxCode::expected_value);
    }
    r.enter();
    r.eat();
    c = r.peek_ws();
    if (c != '"') {
      if (c < 0) r.fail_peek(SyntaxCode::eof_value);
      // An empty object ends here too, since the closing brace is not a quote.
      r.invalid_type("variant identifier");
    }
    std::string scratch;
    std::string_view name = r.read_string(scratch);
    // The spelling is checked before the colon, so an unknown variant is reported whatever follows
    // it.
    out = lookup(name, &r);
    std::string segment(name);
    r.colon();
    // A unit variant has no content, so the value beside the spelling must be null. Anything else
    // fails with the spelling as the path segment: {"fast":1} fails at fast.
    with_member(segment, [&] {
      int v = r.peek_ws();
      if (v == 'n') {
        r.eat();
        r.read_ident("ull");
      } else if (v < 0) {
        r.fail_peek(SyntaxCode::eof_value);
      } else {
        r.invalid_type("unit");
      }
    });
    r.leave();
    // The object may hold a single member, so only the closing brace is accepted. In
    // {"fast":null,"smooth":null} the comma ends the read with expected_value.
    c = r.peek_ws();
    if (c == '}') {
      r.eat();
    } else if (c < 0) {
      r.fail(SyntaxCode::eof_object);
    } else {
      r.fail(SyntaxCode::expected_value);
    }
  }
  static void read(const boost::json::value& v, E& out, std::string_view = {}) {
    if (v.is_string()) {
      out = lookup(std::string_view(v.get_string().data(), v.get_string().size()), nullptr);
      return;
    }
    if (!v.is_object()) invalid_type_tree(v, "string or map");
    const auto& o = v.get_object();
    // Refuses the empty object as well, which makes the dereference of begin() below valid.
    if (o.size() != 1) fail_tree(invalid_value_text(Found::map(), "map with a single key"));
    const auto& kv = *o.begin();
    std::string_view name(kv.key().data(), kv.key().size());
    out = lookup(name, nullptr);
    with_member(name, [&] {
      if (!kv.value().is_null()) invalid_type_tree(kv.value(), "unit");
    });
  }
  static void write(Writer& w, E v) { w.string(to_string(v)); }
  static boost::json::value to_value(E v) { return boost::json::string(to_string(v)); }
};

// custom codecs: through their wire type
template <class C>
std::string_view codec_expecting() {
  // Tests for the member at compile time, since expecting is optional in a codec. The empty view
  // returned otherwise makes the wire type's Io fall back on its own expectation.
  if constexpr (requires { C::expecting; }) {
    return C::expecting;
  } else {
    return {};
  }
}

// Reads in two steps: the wire value through its own Io, then decode. The try covers decode alone,
// so failures of the wire read pass with their own message. A refusal becomes a failure of the
// Reader here, so that enclosing with_member and with_element calls can add the path.
template <class C, class T>
void read_codec(Reader& r, T& out) {
  typename C::Wire wire{};
  Io<typename C::Wire>::read(r, wire, codec_expecting<C>());
  try {
    out = C::decode(std::move(wire));
  } catch (const DataError& e) {
    r.fail_data(e.what());
  }
}
template <class C, class T>
void read_codec(const boost::json::value& v, T& out) {
  typename C::Wire wire{};
  Io<typename C::Wire>::read(v, wire, codec_expecting<C>());
  try {
    out = C::decode(std::move(wire));
  } catch (const DataError& e) {
    fail_tree(e.what());
  }
}

// A type with both a Record and a Codec is handled as a record; the exclusion keeps the two
// specialisations from both matching.
template <class T>
  requires(CodecType<T> && !RecordType<T>)
struct Io<T> {
  using C = Codec<T>;
  static std::string expecting() {
    auto e = codec_expecting<C>();
    // The codec's own wording wins; without it the failure speaks of the wire type.
    return e.empty() ? expectation<typename C::Wire>() : std::string(e);
  }
  static void read(Reader& r, T& out, std::string_view = {}) { read_codec<C>(r, out); }
  static void read(const boost::json::value& v, T& out, std::string_view = {}) { read_codec<C>(v, out); }
  static void write(Writer& w, const T& v) { Io<typename C::Wire>::write(w, C::encode(v)); }
  static boost::json::value to_value(const T& v) { return Io<typename C::Wire>::to_value(C::encode(v)); }
};

// ---- records ----

template <class F>
void read_field(Reader& r, typename F::record_type& obj, const F& f) {
  using M = typename F::value_type;
  auto& m = obj.*(f.ptr);
  // A codec given with with_codec takes precedence, even if the member's type has a Codec of its
  // own. It has to decode to something assignable to the member, the optional included.
  if constexpr (!std::is_void_v<typename F::codec_type>) {
    read_codec<typename F::codec_type>(r, m);
  } else {
    Io<M>::read(r, m);
  }
  // Runs on the converted value and only for a member that was present; a default kept for an
  // absent member is not checked. The member is already assigned when the check refuses it, so the
  // object is left partly filled.
  if (f.check) {
    try {
      f.check(m);
    } catch (const DataError& e) {
      r.fail_data(e.what());
    }
  }
}
template <class F>
void read_field(const boost::json::value& v, typename F::record_type& obj, const F& f) {
  using M = typename F::value_type;
  auto& m = obj.*(f.ptr);
  if constexpr (!std::is_void_v<typename F::codec_type>) {
    read_codec<typename F::codec_type>(v, m);
  } else {
    Io<M>::read(v, m);
  }
  if (f.check) {
    try {
      f.check(m);
    } catch (const DataError& e) {
      fail_tree(e.what());
    }
  }
}

template <class F>
bool skip_field(const F& f, const typename F::value_type& m) {
  using M = typename F::value_type;
  // A rule that does not suit the member's type has no effect, and the member is written.
  // skip_empty on an integer or skip_none on a string is therefore harmless but useless.
  switch (f.options.output) {
    case Output::always: return false;
    case Output::skip_none:
      if constexpr (is_optional<M>::value) return !m.has_value();
      return false;
    case Output::skip_empty:
      if constexpr (is_optional<M>::value) {
        // Both layers count as empty: an optional string is left out when it is none and also when
        // it holds "". An optional of a type without empty() is left out only when it is none.
        if (!m) return true;
        if constexpr (requires { m->empty(); }) return m->empty();
        return false;
      } else if constexpr (requires { m.empty(); }) {
        return m.empty();
      }
      return false;
    case Output::skip_false:
      if constexpr (std::is_same_v<M, bool>) return !m;
      // None and false are both left out, so after a round trip a present false comes back as
      // none.
      if constexpr (std::is_same_v<M, std::optional<bool>>) return !m.value_or(false);
      return false;
    case Output::skip_if: return f.skip && f.skip(m);
  }
  return false;
}

template <class F>
void write_field(Writer& w, const F& f, const typename F::value_type& m) {
  if constexpr (!std::is_void_v<typename F::codec_type>) {
    using C = typename F::codec_type;
    if constexpr (is_optional<typename F::value_type>::value) {
      // None is written as null without asking the codec, so encode is given the contained value
      // and need not know about optionals.
      if (!m) {
        w.null();
      } else {
        Io<typename C::Wire>::write(w, C::encode(*m));
      }
    } else {
      Io<typename C::Wire>::write(w, C::encode(m));
    }
  } else {
    Io<typename F::value_type>::write(w, m);
  }
}
// Mirrors write_field branch for branch. A change to one belongs in the other too, or to_json and
// to_value would disagree about the same record.
template <class F>
boost::json::value field_value(const F& f, const typename F::value_type& m) {
  if constexpr (!std::is_void_v<typename F::codec_type>) {
    using C = typename F::codec_type;
    if constexpr (is_optional<typename F::value_type>::value) {
      if (!m) return nullptr;
      return Io<typename C::Wire>::to_value(C::encode(*m));
    } else {
      return Io<typename C::Wire>::to_value(C::encode(m));
    }
  } else {
    return Io<typename F::value_type>::to_value(m);
  }
}

template <class T>
std::vector<std::string_view> accepted_fields() {
  std::vector<std::string_view> names;
  std::vector<std::size_t> sizes;
  for_each_member<T>([&](const auto& f) {
    names.push_back(f.name);
    for (auto a : f.aliases()) names.push_back(a);
    sizes.push_back(1 + f.aliases().size());
  });
  return sorted_groups(names, sizes);
}

std::string length_expectation(std::string_view name, std::size_t n);

// The record's validate is optional and found at compile time. It runs outside the members'
// with_member calls, so its failure carries the path of the record and not of one member.
template <class T>
void validate_record(const T& obj, const Reader* r) {
  if constexpr (requires { Record<T>::validate(obj); }) {
    try {
      Record<T>::validate(obj);
    } catch (const DataError& e) {
      if (r) r->fail_data(e.what());
      fail_tree(e.what());
    }
  }
}

template <class T>
  requires RecordType<T>
struct Io<T> {
  static constexpr std::size_t N = member_count<T>();
  // The seen set is one 64-bit word with a bit per member, so a 65th member would have no bit and
  // the shift would be undefined.
  static_assert(N <= 64, "records hold at most 64 members");
  static std::string expecting() { return record_expectation<T>(); }

  // The fold over || stops at the first row that matches, so at most one member is read per key.
  // read_member returns nothing; the comma and true turn its completion into a match. False means
  // that no row knew the key.
  template <std::size_t... I>
  static bool match_key(Reader& r, T& obj, std::string_view key, std::uint64_t& seen, std::index_sequence<I...>) {
    return ((std::get<I>(Record<T>::members).matches(key) &&
             (read_member<I>(r, obj, key, seen), true)) ||
            ...);
  }
  template <std::size_t I>
  static void read_member(Reader& r, T& obj, std::string_view key, std::uint64_t& seen) {
    const auto& f = std::get<I>(Record<T>::members);
    // The bit belongs to the member and not to the spelling, so a name and its alias in one object
    // are a duplicate. In the Body example threadId is member 4, with the bit value 16; a later
    // thread_id finds that bit set and fails, naming threadId.
    if (seen & (std::uint64_t{1} << I)) r.fail_data(duplicate_field_text(f.name));
    seen |= std::uint64_t{1} << I;
    r.colon();
    // `key` stays valid: it points into the text or the caller's scratch.
    with_member(key, [&] { read_field(r, obj, f); });
  }
  template <std::size_t... I>
  static void check_missing(std::uint64_t seen, const Reader* r, std::index_sequence<I...>) {
    (check_one<I>(seen, r), ...);
  }
  template <std::size_t I>
  static void check_one(std::uint64_t seen, const Reader* r) {
    const auto& f = std::get<I>(Record<T>::members);
    // Stops at the first missing member in table order. An object without both tool and a later
    // required member reports tool alone.
    if (!(seen & (std::uint64_t{1} << I)) && !f.may_be_absent()) {
      if (r) r->fail_data(missing_field_text(f.name));
      fail_tree(missing_field_text(f.name));
    }
  }

  // Takes keys in any order and marks each known one in seen; what is still unmarked at the end is
  // either allowed to be absent or a failure. The one scratch serves all keys, since a key is
  // finished with before the next is read.
  static void read_object(Reader& r, T& obj) {
    bool first = true;
    std::uint64_t seen = 0;
    std::string scratch;
    while (r.next_key(first)) {
      std::string_view key = r.read_string(scratch);
      if (!match_key(r, obj, key, seen, std::make_index_sequence<N>{})) {
        // Two tests: the requires lets a record leave deny_unknown out, and the plain if lets it
        // state false. Both mean that unknown members are ignored.
        if constexpr (requires { Record<T>::deny_unknown; }) {
          if (Record<T>::deny_unknown) {
            auto list = accepted_fields<T>();
            r.fail_data(unknown_field_text(key, list));
          }
        }
        // The value of an ignored member still has to be read to move the cursor to the next key.
        r.colon();
        r.skip_value();
      }
    }
    // The closing brace comes first, so a missing member is reported only once the object has
    // proved to be well formed.
    r.end_map();
    check_missing(seen, &r, std::make_index_sequence<N>{});
  }

  template <std::size_t... I>
  static void read_array(Reader& r, T& obj, std::index_sequence<I...>) {
    bool first = true;
    bool ended = false;
    (array_member<I>(r, obj, first, ended), ...);
    r.end_seq();
  }
  template <std::size_t I>
  static void array_member(Reader& r, T& obj, bool& first, bool& ended) {
    const auto& f = std::get<I>(Record<T>::members);
    // ended is shared by the whole fold. Once the array has run out, the later members must not
    // ask for an element again and go straight to the question of whether they may be left out.
    if (!ended && r.next_element(first)) {
      with_element(I, [&] { read_field(r, obj, f); });
      return;
    }
    ended = true;
    // Only a defaulted member may be cut off. The length reported is the index of the member that
    // could not be: for the example Body, ["x"] passes over fallback_accounts, which is defaulted,
    // and fails at org with 2.
    if (!f.may_end_before()) {
      r.end_seq();
      r.fail_data(invalid_length_text(I, length_expectation(Record<T>::name, N)));
    }
  }

  static void read(Reader& r, T& obj, std::string_view exp = {}) {
    int c = r.peek_ws();
    if (c == '{') {
      r.enter();
      r.eat();
      read_object(r, obj);
      r.leave();
    } else if (c == '[') {
      r.enter();
      r.eat();
      read_array(r, obj, std::make_index_sequence<N>{});
      r.leave();
    } else if (c < 0) {
      r.fail_peek(SyntaxCode::eof_value);
    } else {
      r.invalid_type(exp.empty() ? expecting() : std::string(exp));
    }
    // Runs after both forms, when all members hold their read or default values, so validate can
    // compare members with one another.
    validate_record(obj, &r);
  }

  template <std::size_t... I>
  static bool match_tree(const boost::json::value& v, T& obj, std::string_view key, std::uint64_t& seen,
                         std::index_sequence<I...>) {
    return ((std::get<I>(Record<T>::members).matches(key) &&
             (tree_member<I>(v, obj, key, seen), true)) ||
            ...);
  }
  // A tree object holds distinct keys, so a duplicate here means that a member came under both its
  // name and an alias.
  template <std::size_t I>
  static void tree_member(const boost::json::value& v, T& obj, std::string_view key, std::uint64_t& seen) {
    const auto& f = std::get<I>(Record<T>::members);
    if (seen & (std::uint64_t{1} << I)) fail_tree(duplicate_field_text(f.name));
    seen |= std::uint64_t{1} << I;
    with_member(key, [&] { read_field(v, obj, f); });
  }
  template <std::size_t... I>
  static void tree_array(const boost::json::array& a, T& obj, std::index_sequence<I...>) {
    (tree_element<I>(a, obj), ...);
    // Checked last, so that a fault in an element is reported before the surplus, as when reading
    // text.
    if (a.size() > N) fail_tree(invalid_length_text(a.size(), "fewer elements in array"));
  }
  template <std::size_t I>
  static void tree_element(const boost::json::array& a, T& obj) {
    const auto& f = std::get<I>(Record<T>::members);
    if (I < a.size()) {
      with_element(I, [&] { read_field(a[I], obj, f); });
    } else if (!f.may_end_before()) {
      fail_tree(invalid_length_text(I, length_expectation(Record<T>::name, N)));
    }
  }

  static void read(const boost::json::value& v, T& obj, std::string_view exp = {}) {
    if (v.is_object()) {
      std::uint64_t seen = 0;
      for (const auto& kv : v.get_object()) {
        std::string_view key(kv.key().data(), kv.key().size());
        // An unknown member needs no skipping in a tree; unless the record denies it, the loop
        // just moves on.
        if (!match_tree(kv.value(), obj, key, seen, std::make_index_sequence<N>{})) {
          if constexpr (requires { Record<T>::deny_unknown; }) {
            if (Record<T>::deny_unknown) {
              auto list = accepted_fields<T>();
              fail_tree(unknown_field_text(key, list));
            }
          }
        }
      }
      check_missing(seen, nullptr, std::make_index_sequence<N>{});
    } else if (v.is_array()) {
      tree_array(v.get_array(), obj, std::make_index_sequence<N>{});
    } else {
      // The copy into a string is needed because the two choices of the conditional must have one
      // type.
      invalid_type_tree(v, exp.empty() ? expecting() : std::string(exp));
    }
    validate_record(obj, nullptr);
  }

  static void write(Writer& w, const T& obj) {
    w.begin_object();
    for_each_member<T>([&](const auto& f) {
      const auto& m = obj.*(f.ptr);
      // The return leaves the lambda and not write, so the walk goes on with the next member. The
      // test comes before the key, since a key once written must be followed by a value.
      if (skip_field(f, m)) return;
      w.key(f.name);
      write_field(w, f, m);
    });
    w.end_object();
  }
  static boost::json::value to_value(const T& obj) {
    boost::json::object o;
    // Room for the largest case; skipped members leave some of it unused.
    o.reserve(N);
    for_each_member<T>([&](const auto& f) {
      const auto& m = obj.*(f.ptr);
      if (skip_field(f, m)) return;
      o.emplace(f.name.view(), field_value(f, m));
    });
    return o;
  }
};

}  // namespace detail

// ---- entry points ----

// Reads a whole text into `out`; after the value only white space may
// follow. Failures carry line, column and member path. Lists in `out` keep
// the room reserved in them (a long list read into an empty one is copied
// and faulted in again at every doubling).
template <class T>
void from_json_into(std::string_view text, T& out) {
  // The Reader only refers to text, so text must stay alive for the whole call. out is not reset:
  // a member absent from the text keeps the value it had in out, and a failure leaves out partly
  // overwritten. Lists, sets and maps that are read are cleared first.
  Reader r(text);
  detail::Io<T>::read(r, out);
  r.finish();
}

// The same into a new T.
template <class T>
T from_json(std::string_view text) {
  // Starting from T{} is what gives absent members the struct's own defaults. On a failure the
  // exception leaves the function, so the caller does not see a half-filled value.
  T out{};
  from_json_into(text, out);
  return out;
}

// Reads an already parsed tree (no positions in failures).
template <class T>
T from_value(const boost::json::value& v) {
  // Needs no counterpart to finish(), since a tree holds exactly one value. The tree is left
  // unchanged; what is kept from it is copied.
  T out{};
  detail::Io<T>::read(v, out);
  return out;
}

template <class T>
std::string to_json(const T& v) {
  std::string out;
  // Records are rarely shorter: one allocation instead of several doublings.
  out.reserve(256);
  // The Writer is handed out to append to and must not outlive it; the flag selects compact
  // output, and true in to_json_pretty the indented form.
  Writer w(out, false);
  detail::Io<T>::write(w, v);
  return out;
}

template <class T>
std::string to_json_pretty(const T& v) {
  std::string out;
  Writer w(out, true);
  detail::Io<T>::write(w, v);
  return out;
}

template <class T>
boost::json::value to_value(const T& v) {
  // Applies the same skip rules and codecs as to_json. Two things differ from text: a 128-bit
  // integer beyond the 64-bit kinds throws, and a float that is not finite becomes null.
  return detail::Io<T>::to_value(v);
}

// Appends v to a Writer (for hand-built documents that embed records).
template <class T>
void write(Writer& w, const T& v) {
  // Starts no document of its own, so the caller must have placed w where a value may stand, such
  // as after a key or an element call.
  detail::Io<T>::write(w, v);
}

// A free value from text, with the same syntax failures and nesting limit.
boost::json::value parse_value(std::string_view text);

}  // namespace j8::json
