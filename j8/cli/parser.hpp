// The command-line parser engine: commands and arguments as plain data,
// parsing of an argument vector into Matches, help and error texts.
//
// Most code does not build Arg values by hand: an argument group declares its
// arguments once, as a Table (j8/cli/table.hpp), and registration, help and
// conversion to its typed record all come from that table.
//
// Outcomes of parse():
//  - Matches on success;
//  - ParseStop carrying the text to print, the stream (stdout for help and
//    --version, stderr otherwise) and the exit status (0 for help/version,
//    2 for every usage error, including a bare command that requires a
//    subcommand, which prints its help on stderr).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace j8::cli {

// How a value is checked by the parser and read back by the conversion.
enum class ValueType : std::uint8_t { Text, Path, Flag, Unsigned, Signed };

// How occurrences are stored.
enum class Action : std::uint8_t {
  Set,      // one value; the argument may be given once
  SetTrue,  // flag: takes no value; false when absent
  Append,   // each occurrence adds its values (a list)
};

struct PossibleValue {
  std::string name;
  std::string help;  // may be empty
  bool hidden = false;
};

// One argument. Without a long (or short) name it is positional; positionals
// take their places in declaration order.
struct Arg {
  std::string id;
  std::optional<std::string> long_name;
  std::optional<char> short_name;
  std::string value_name;  // shown as <VALUE_NAME>; never shown for flags
  std::string help;        // one line, may be empty
  ValueType type = ValueType::Text;
  Action action = Action::Set;
  bool required = false;
  bool hidden = false;
  bool global = false;  // also accepted after this command's subcommands
  // Numbers: decimal with an optional leading '+', never hex; Unsigned
  // refuses '-'. The value must lie within [min, max] (Signed) or
  // [0, umax] (Unsigned).
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::uint64_t umax = std::numeric_limits<std::uint64_t>::max();
  std::vector<PossibleValue> possible_values;  // exact, case-sensitive match
  std::optional<std::string> default_value;    // checked like a typed value
  std::vector<std::string> conflicts_with;     // ids; refused in either order
  std::vector<std::string> requires_ids;       // ids that must be given too
  std::optional<char> value_delimiter;         // "a,b" gives two values
  bool allow_hyphen_values = false;            // values may begin with '-'
  // Last positional list that takes the rest of the command line once its
  // first value is seen (values may begin with '-', options stop counting).
  bool trailing_var_arg = false;

  // Factories with the usual defaults: option long name = id with '_' -> '-',
  // value name = ID upper-cased.
  static Arg option(std::string id);
  static Arg flag(std::string id);
  static Arg positional(std::string id);

  bool is_positional() const { return !long_name && !short_name; }
  bool takes_value() const { return action != Action::SetTrue; }
  // "--name <VALUE>", "--name", "<VALUE>", "[VALUE]..." as shown in messages.
  std::string display() const;
};

// An argument group as registered by a record: id = record name, members =
// ids of the record's own arguments. Adds no check unless `required` or
// `!multiple`.
struct ArgGroup {
  std::string id;
  std::vector<std::string> members;
  bool multiple = true;
  bool required = false;
};

class Command {
 public:
  Command() = default;
  explicit Command(std::string name);

  // Builders; each returns *this.
  Command& about(std::string text);
  Command& long_about(std::optional<std::string> text);
  Command& version(std::string v);  // adds -V/--version to this command only
  Command& arg(Arg a);
  Command& group(ArgGroup g);
  Command& subcommand(Command c);
  Command& subcommand_required(bool on = true);
  Command& arg_required_else_help(bool on = true);  // bare command prints help (stderr, exit 2)
  Command& hidden(bool on = true);
  Command& args_conflicts_with_subcommands(bool on = true);
  Command& subcommand_negates_reqs(bool on = true);

  const std::string& name() const { return name_; }
  const std::string& about_text() const { return about_; }
  const std::optional<std::string>& long_about_text() const { return long_about_; }
  const std::optional<std::string>& version_text() const { return version_; }
  const std::vector<Arg>& args() const { return args_; }
  const std::vector<ArgGroup>& groups() const { return groups_; }
  const std::vector<Command>& subcommands() const { return subcommands_; }
  bool is_subcommand_required() const { return subcommand_required_; }
  bool is_arg_required_else_help() const { return arg_required_else_help_; }
  bool is_hidden() const { return hidden_; }
  bool is_args_conflicts_with_subcommands() const { return args_conflicts_with_subcommands_; }
  bool is_subcommand_negates_reqs() const { return subcommand_negates_reqs_; }

  const Arg* find_arg(std::string_view id) const;
  const Command* find_subcommand(std::string_view name) const;

 private:
  std::string name_;
  std::string about_;
  std::optional<std::string> long_about_;
  std::optional<std::string> version_;
  std::vector<Arg> args_;
  std::vector<ArgGroup> groups_;
  std::vector<Command> subcommands_;
  bool subcommand_required_ = false;
  bool arg_required_else_help_ = false;
  bool hidden_ = false;
  bool args_conflicts_with_subcommands_ = false;
  bool subcommand_negates_reqs_ = false;
};

// A conversion failure (the three fixed texts every conversion shares).
class ParseFailure : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { MissingSubcommand, InvalidSubcommand, MissingRequiredArgument };
  ParseFailure(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  Kind kind() const { return kind_; }

  // "a subcommand is required but one was not provided"
  static ParseFailure missing_subcommand();
  // "the subcommand '<name>' wasn't recognized"
  static ParseFailure invalid_subcommand(std::string_view name);
  // "the following required argument was not provided: <id>"
  static ParseFailure missing_argument(std::string_view id);

 private:
  Kind kind_;
};

// A defect: a conversion asked for an id with another type than its
// definition. Text: "Mismatch between definition and access of `<id>`. ..."
class DefinitionMismatch : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The parsed values of one command level, keyed by argument id, and the one
// chosen subcommand with its own Matches. Conversions consume it: take*()
// moves values out.
class Matches {
 public:
  Matches();
  Matches(Matches&&) noexcept;
  Matches& operator=(Matches&&) noexcept;
  ~Matches();

  // Name of the chosen subcommand, without taking it out.
  std::optional<std::string_view> subcommand_name() const;
  // Takes the chosen subcommand out: its name and its matches.
  std::optional<std::pair<std::string, Matches>> take_subcommand();

  // Takes one value of `id` read as T: std::string, std::filesystem::path,
  // bool (flags), or an integer type. Nothing when the id has no value
  // (not given and no default). Throws DefinitionMismatch when T does not
  // fit the id's declared type or the id was never declared.
  template <class T>
  std::optional<T> take(std::string_view id);
  // Every value of `id` (lists), in command-line order.
  template <class T>
  std::optional<std::vector<T>> take_all(std::string_view id);

  // True when the id holds a value (typed or defaulted).
  bool contains(std::string_view id) const;
  // True when the id was typed on the command line (not from a default).
  bool given(std::string_view id) const;

  // Used by the parser.
  struct Entry {
    std::string id;
    ValueType type = ValueType::Text;
    std::vector<std::string> values;
    bool from_default = false;
  };
  Entry& entry(const Arg& a);
  Entry* find(std::string_view id);
  const Entry* find(std::string_view id) const;
  void set_subcommand(std::string name, Matches m);

 private:
  Entry* checked(std::string_view id, ValueType want, std::string_view type_name);
  std::vector<Entry> entries_;
  struct Sub;
  std::unique_ptr<Sub> sub_;
};

// Where and how the process ends instead of running a command.
struct CliOutput {
  enum class Stream : std::uint8_t { Stdout, Stderr };
  std::string text;
  Stream stream = Stream::Stderr;
  int exit_code = 2;
};

class ParseStop : public std::exception {
 public:
  explicit ParseStop(CliOutput out) : out_(std::move(out)) {}
  const CliOutput& output() const { return out_; }
  const char* what() const noexcept override { return out_.text.c_str(); }

 private:
  CliOutput out_;
};

// Parses argv (argv[0] names the program) against root. Throws ParseStop.
Matches parse(const Command& root, std::span<const std::string> argv);

// A conversion failure rendered as the parser renders its own errors:
// "error: <text>\n\nUsage: ...\n\nFor more information, try '--help'.\n",
// on stderr with exit status 2.
CliOutput render_failure(const Command& root, const ParseFailure& failure);

// ---- implementation of the typed accessors ----

namespace detail {
template <class T>
struct is_std_path : std::is_same<T, std::filesystem::path> {};
// Parses a decimal value already checked by the parser.
std::uint64_t to_unsigned(const std::string& s);
std::int64_t to_signed(const std::string& s);
}  // namespace detail

template <class T>
std::optional<T> Matches::take(std::string_view id) {
  Entry* e = nullptr;
  if constexpr (std::is_same_v<T, bool>) {
    e = checked(id, ValueType::Flag, "bool");
  } else if constexpr (std::is_same_v<T, std::string>) {
    e = checked(id, ValueType::Text, "text");
  } else if constexpr (detail::is_std_path<T>::value) {
    e = checked(id, ValueType::Path, "path");
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    e = checked(id, ValueType::Unsigned, "unsigned integer");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    e = checked(id, ValueType::Signed, "signed integer");
  } else {
    static_assert(sizeof(T) == 0, "unsupported argument type");
  }
  if (e == nullptr || e->values.empty()) return std::nullopt;
  std::string v = std::move(e->values.front());
  e->values.clear();
  if constexpr (std::is_same_v<T, bool>) {
    return v == "true";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (detail::is_std_path<T>::value) {
    return std::filesystem::path(std::move(v));
  } else if constexpr (std::is_unsigned_v<T>) {
    return static_cast<T>(detail::to_unsigned(v));
  } else {
    return static_cast<T>(detail::to_signed(v));
  }
}

template <class T>
std::optional<std::vector<T>> Matches::take_all(std::string_view id) {
  Entry* e = find(id);
  if (e == nullptr) {
    (void)take<T>(id);  // reports the undeclared id
    return std::nullopt;
  }
  if (e->values.empty()) {
    (void)take<T>(id);  // type check
    return std::nullopt;
  }
  std::vector<std::string> raw = std::move(e->values);
  std::vector<T> out;
  out.reserve(raw.size());
  for (auto& v : raw) {
    e->values.assign(1, std::move(v));
    out.push_back(*take<T>(id));
  }
  return out;
}

}  // namespace j8::cli
