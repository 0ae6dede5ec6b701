// Argument groups declared once, as a table of rows bound to the members of
// a record. The same table registers the arguments on a command (with the
// group's ArgGroup), produces the help, and fills the typed record.
//
// Example (a group with two options, a flag and a nested command set):
//
//   struct Show {};                                   // no arguments
//   struct Set {
//     std::string scope;
//     std::string mode;
//     std::optional<std::string> caller;
//     static const Table<Set>& cli_table() {
//       static const Table<Set> t{"Set", {
//           arg(&Set::scope, "scope").positional().help("Scope to change"),
//           arg(&Set::mode, "mode").positional().possible_values({"allow", "ask"}),
//           arg(&Set::caller, "caller").value_name("NODE"),
//       }};
//       return t;
//     }
//   };
//   struct PolicyArgs {
//     std::optional<std::variant<Show, Set>> command;  // optional set
//     std::optional<std::string> device;
//     std::uint16_t port = 0;
//     bool json = false;
//     static const Table<PolicyArgs>& cli_table() {
//       static const Table<PolicyArgs> t{"PolicyArgs", {
//           subcommands(&PolicyArgs::command, {{"show", "Show the policy"},
//                                              {"set", "Change one scope"}}),
//           arg(&PolicyArgs::device, "device").value_name("NAME").global()
//               .help("Talk to this device instead of this machine"),
//           arg(&PolicyArgs::port, "port").default_value("8731").range(1, 65535),
//           arg(&PolicyArgs::json, "json").help("Print JSON"),
//       }};
//       return t;
//     }
//   };
//
//   Command c("policy");
//   add_group<PolicyArgs>(c);                  // registers everything
//   PolicyArgs r = fill_group<PolicyArgs>(m);  // throws ParseFailure
//
// Member types decide the form (use the row modifiers for the rest):
//   bool                       flag (--id), false when absent
//   T                          required, one value (text, path or integer)
//   T with .default_value(v)   not required; the default when absent
//   std::optional<T>           not required; absent when not given
//   std::vector<T>             list; each occurrence adds; empty when none
//   enum via choice(...)       text with possible values mapped to the enum
//   std::variant<A...>         required nested command set (subcommands())
//   std::optional<variant>     optional nested command set
//   a record with a table      embedded whole (embed())
// Integers get the range of their C++ type unless .range() narrows it.
//
// A type can take part as a group (add_group/fill_group, nested commands,
// embed) in any of these ways, tried in order:
//   a specialisation  template <> struct Group<T> {
//                       static Command& add(Command&); static T fill(Matches&); };
//   a std::variant V with  template <> struct SubcommandSet<V> {
//                       static std::vector<Sub> subs(); };  (a required set:
//                       the i-th Sub names the i-th alternative)
//   static const Table<T>& cli_table();
//   static Command& add_args(Command&) + static T from_parsed(Matches&);
//   static Command& add_subcommands(Command&) + static T from_parsed(Matches&);
//   an empty struct (no arguments at all).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "j8/cli/parser.hpp"

namespace j8::cli {

// One nested command of a set: the i-th entry names the variant's i-th
// alternative. `about` is set after the alternative's group is added.
struct Sub {
  std::string name;
  std::string about;
  bool hidden = false;
};

// Customisation points (see the top of this file).
template <class T>
struct Group;
template <class V>
struct SubcommandSet;

template <class T>
concept HasGroupSpec = requires(Command& c, Matches& m) {
  { Group<T>::add(c) };
  { Group<T>::fill(m) };
};
template <class T>
concept HasSubcommandSet = requires { SubcommandSet<T>::subs(); };

template <class T>
concept HasCliTable = requires { T::cli_table(); };
template <class T>
concept HasAddArgs = requires(Command& c, Matches& m) {
  { T::add_args(c) };
  { T::from_parsed(m) };
};
template <class T>
concept HasAddSubcommands = requires(Command& c, Matches& m) {
  { T::add_subcommands(c) };
  { T::from_parsed(m) };
};

template <class T>
Command& add_group(Command& cmd);
template <class T>
T fill_group(Matches& m);

namespace detail {
template <class V>
void add_variant_set(Command& cmd, const std::vector<Sub>& subs, bool required);
template <class V>
std::optional<V> fill_variant_set(Matches& m, const std::vector<Sub>& subs, bool required);
}  // namespace detail


template <class R>
class Field {
 public:
  using Fill = std::function<void(Matches&, R&)>;
  using Add = std::function<void(Command&)>;

  // Row modifiers (for argument rows only).
  Field&& help(std::string text) && { arg_ref().help = std::move(text); return std::move(*this); }
  Field&& value_name(std::string name) && { arg_ref().value_name = std::move(name); return std::move(*this); }
  Field&& positional() && { arg_ref().long_name.reset(); arg_ref().short_name.reset(); return std::move(*this); }
  Field&& long_name(std::string name) && { arg_ref().long_name = std::move(name); return std::move(*this); }
  Field&& short_name(char c) && { arg_ref().short_name = c; return std::move(*this); }
  Field&& hidden() && { arg_ref().hidden = true; return std::move(*this); }
  Field&& global() && { arg_ref().global = true; return std::move(*this); }
  // Optional members only: makes the parser insist on a value.
  Field&& required() && { arg_ref().required = true; return std::move(*this); }
  Field&& default_value(std::string v) && {
    arg_ref().default_value = std::move(v);
    arg_ref().required = false;
    return std::move(*this);
  }
  Field&& range(std::int64_t lo, std::int64_t hi) && {
    Arg& a = arg_ref();
    if (a.type == ValueType::Unsigned) {
      a.min = lo < 0 ? 0 : lo;
      a.umax = static_cast<std::uint64_t>(hi);
    } else {
      a.min = lo;
      a.max = hi;
    }
    return std::move(*this);
  }
  Field&& possible_values(std::vector<PossibleValue> values) && {
    arg_ref().possible_values = std::move(values);
    return std::move(*this);
  }
  Field&& possible_values(std::initializer_list<const char*> names) && {
    for (const char* n : names) arg_ref().possible_values.push_back({n, "", false});
    return std::move(*this);
  }
  Field&& conflicts_with(std::string id) && { arg_ref().conflicts_with.push_back(std::move(id)); return std::move(*this); }
  Field&& requires_arg(std::string id) && { arg_ref().requires_ids.push_back(std::move(id)); return std::move(*this); }
  Field&& value_delimiter(char c) && { arg_ref().value_delimiter = c; return std::move(*this); }
  Field&& allow_hyphen_values() && { arg_ref().allow_hyphen_values = true; return std::move(*this); }
  // A positional list that takes the rest of the line (exec's command).
  Field&& trailing_var_arg() && {
    arg_ref().trailing_var_arg = true;
    arg_ref().allow_hyphen_values = true;
    return std::move(*this);
  }

  // Used by Table.
  const std::optional<Arg>& arg_decl() const { return arg_; }
  void add(Command& cmd) const {
    if (arg_) cmd.arg(*arg_);
    if (add_) add_(cmd);
  }
  void fill(Matches& m, R& r) const { fill_(m, r); }

  Field(std::optional<Arg> a, Add add, Fill fill)
      : arg_(std::move(a)), add_(std::move(add)), fill_(std::move(fill)) {}

 private:
  Arg& arg_ref() { return *arg_; }
  std::optional<Arg> arg_;
  Add add_;
  Fill fill_;
};

template <class R>
class Table {
 public:
  Table(std::string group_id, std::vector<Field<R>> fields)
      : group_id_(std::move(group_id)), fields_(std::move(fields)) {}

  // Registers the ArgGroup (own argument ids, in order), then each row.
  Command& add_to(Command& cmd) const {
    ArgGroup g{group_id_, {}, true, false};
    for (const auto& f : fields_)
      if (f.arg_decl()) g.members.push_back(f.arg_decl()->id);
    cmd.group(std::move(g));
    for (const auto& f : fields_) f.add(cmd);
    return cmd;
  }
  // Fills the record row by row; the first failure is thrown.
  R fill(Matches& m) const {
    R r{};
    for (const auto& f : fields_) f.fill(m, r);
    return r;
  }
  const std::string& group_id() const { return group_id_; }

 private:
  std::string group_id_;
  std::vector<Field<R>> fields_;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct unwrap_optional {
  using type = T;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
  using type = T;
};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

std::string upper_id(std::string_view id);
std::string long_from_id(std::string_view id);

// The value given for `id`. When none was given, an optional member is
// emptied (and none returned) and a required one fails.
template <class V, class M>
std::optional<V> take_or_clear(Matches& m, const std::string& id, M& member) {
  auto v = m.take<V>(id);
  if (!v) {
    if constexpr (is_optional<M>::value) {
      member = std::nullopt;
    } else {
      throw ParseFailure::missing_argument(id);
    }
  }
  return v;
}

template <class T>
void set_value_type(Arg& a) {
  if constexpr (std::is_same_v<T, std::string>) {
    a.type = ValueType::Text;
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    a.type = ValueType::Path;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
    a.type = ValueType::Unsigned;
    a.min = 0;
    a.umax = std::numeric_limits<T>::max();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.type = ValueType::Signed;
    a.min = std::numeric_limits<T>::min();
    a.max = std::numeric_limits<T>::max();
  } else {
    static_assert(sizeof(T) == 0, "argument member must be text, path, integer or bool");
  }
}

template <class Alt>
Alt fill_alt(Matches& m) {
  return fill_group<Alt>(m);
}

template <class V, std::size_t... I>
void add_subs(Command& cmd, const std::vector<Sub>& subs, std::index_sequence<I...>) {
  (
      [&] {
        using Alt = std::variant_alternative_t<I, V>;
        Command c(subs[I].name);
        add_group<Alt>(c);
        c.about(subs[I].about).long_about(std::nullopt).hidden(subs[I].hidden);
        cmd.subcommand(std::move(c));
      }(),
      ...);
}

template <class V, std::size_t... I>
V fill_sub(std::size_t index, Matches& m, std::index_sequence<I...>) {
  using Fill = V (*)(Matches&);
  static constexpr Fill fills[] = {+[](Matches& mm) {
    return V(std::in_place_index<I>, fill_alt<std::variant_alternative_t<I, V>>(mm));
  }...};
  return fills[index](m);
}

}  // namespace detail

// A row bound to one member; the member type decides the form (see top).
template <class R, class M>
Field<R> arg(M R::*member, std::string id) {
  Arg a;
  a.id = id;
  a.long_name = detail::long_from_id(id);
  a.value_name = detail::upper_id(id);
  typename Field<R>::Fill fill;
  if constexpr (std::is_same_v<M, bool>) {
    a.type = ValueType::Flag;
    a.action = Action::SetTrue;
    fill = [member, id](Matches& m, R& r) { r.*member = *detail::take_or_clear<bool>(m, id, r.*member); };
  } else if constexpr (detail::is_optional<M>::value) {
    using T = typename M::value_type;
    detail::set_value_type<T>(a);
    fill = [member, id](Matches& m, R& r) { r.*member = m.take<T>(id); };
  } else if constexpr (detail::is_vector<M>::value) {
    using T = typename M::value_type;
    detail::set_value_type<T>(a);
    a.action = Action::Append;
    fill = [member, id](Matches& m, R& r) {
      auto v = m.take_all<T>(id);
      r.*member = v ? std::move(*v) : M{};
    };
  } else {
    detail::set_value_type<M>(a);
    a.required = true;
    fill = [member, id](Matches& m, R& r) { r.*member = std::move(*detail::take_or_clear<M>(m, id, r.*member)); };
  }
  return Field<R>(std::move(a), nullptr, std::move(fill));
}

// A text argument whose possible values map to an enum (E or optional<E>).
template <class E>
struct Choice {
  std::string name;
  E value;
  std::string help;
};

template <class R, class M, class E>
Field<R> choice(M R::*member, std::string id, std::vector<Choice<E>> choices) {
  Arg a;
  a.id = id;
  a.long_name = detail::long_from_id(id);
  a.value_name = detail::upper_id(id);
  a.type = ValueType::Text;
  for (const auto& c : choices) a.possible_values.push_back({c.name, c.help, false});
  constexpr bool optional = detail::is_optional<M>::value;
  a.required = !optional;
  auto fill = [member, id, choices = std::move(choices)](Matches& m, R& r) {
    auto v = detail::take_or_clear<std::string>(m, id, r.*member);
    if (!v) return;
    for (const auto& c : choices)
      if (c.name == *v) {
        r.*member = c.value;
        return;
      }
    throw DefinitionMismatch("Mismatch between definition and access of `" + id +
                             "`. Value is not one of the possible values");
  };
  return Field<R>(std::move(a), nullptr, std::move(fill));
}

// Embeds another group's record whole (its own ArgGroup and arguments).
template <class R, class M>
Field<R> embed(M R::*member) {
  return Field<R>(
      std::nullopt, [](Command& c) { add_group<M>(c); },
      [member](Matches& m, R& r) { r.*member = fill_group<M>(m); });
}

// A nested command set on a variant member (required) or optional variant
// member (optional). A required set also makes the bare command print its
// help (stderr, exit 2). Without `subs`, SubcommandSet<V>::subs() names them.
template <class R, class M>
Field<R> subcommands(M R::*member, std::vector<Sub> subs) {
  constexpr bool optional = detail::is_optional<M>::value;
  using V = typename detail::unwrap_optional<M>::type;
  static_assert(detail::is_variant<V>::value, "subcommands() needs a std::variant member");
  auto add = [subs](Command& cmd) { detail::add_variant_set<V>(cmd, subs, !optional); };
  auto fill = [member, subs](Matches& m, R& r) {
    auto v = detail::fill_variant_set<V>(m, subs, !optional);
    if constexpr (optional) {
      r.*member = std::move(v);
    } else {
      r.*member = std::move(*v);
    }
  };
  return Field<R>(std::nullopt, std::move(add), std::move(fill));
}

template <class R, class M>
Field<R> subcommands(M R::*member) {
  using V = typename detail::unwrap_optional<M>::type;
  return subcommands(member, SubcommandSet<V>::subs());
}

template <class T>
Command& add_group(Command& cmd) {
  if constexpr (HasGroupSpec<T>) {
    return Group<T>::add(cmd);
  } else if constexpr (HasSubcommandSet<T>) {
    detail::add_variant_set<T>(cmd, SubcommandSet<T>::subs(), true);
    return cmd;
  } else if constexpr (HasCliTable<T>) {
    return T::cli_table().add_to(cmd);
  } else if constexpr (HasAddArgs<T>) {
    return T::add_args(cmd);
  } else if constexpr (HasAddSubcommands<T>) {
    return T::add_subcommands(cmd);
  } else {
    static_assert(std::is_empty_v<T>, "a group needs cli_table(), add_args/from_parsed or no members");
    return cmd;
  }
}

template <class T>
T fill_group(Matches& m) {
  if constexpr (HasGroupSpec<T>) {
    return Group<T>::fill(m);
  } else if constexpr (HasSubcommandSet<T>) {
    return std::move(*detail::fill_variant_set<T>(m, SubcommandSet<T>::subs(), true));
  } else if constexpr (HasCliTable<T>) {
    return T::cli_table().fill(m);
  } else if constexpr (HasAddArgs<T> || HasAddSubcommands<T>) {
    return T::from_parsed(m);
  } else {
    return T{};
  }
}

namespace detail {

template <class V>
void add_variant_set(Command& cmd, const std::vector<Sub>& subs, bool required) {
  static_assert(is_variant<V>::value, "a nested command set is a std::variant");
  add_subs<V>(cmd, subs, std::make_index_sequence<std::variant_size_v<V>>{});
  if (required) cmd.subcommand_required(true).arg_required_else_help(true);
}

// Optional set: nothing unless the chosen nested command is one of `subs`.
// Required set: no nested command or another name is a ParseFailure.
template <class V>
std::optional<V> fill_variant_set(Matches& m, const std::vector<Sub>& subs, bool required) {
  auto name = m.subcommand_name();
  std::optional<std::size_t> index;
  if (name)
    for (std::size_t i = 0; i < subs.size(); ++i)
      if (subs[i].name == *name) index = i;
  if (!index) {
    if (!required) return std::nullopt;
    if (!name) throw ParseFailure::missing_subcommand();
    throw ParseFailure::invalid_subcommand(*name);
  }
  auto sub = m.take_subcommand();
  return fill_sub<V>(*index, sub->second, std::make_index_sequence<std::variant_size_v<V>>{});
}

}  // namespace detail

}  // namespace j8::cli
