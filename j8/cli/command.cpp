// Command, Arg and Matches: the plain data the parser works on.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "j8/cli/parser.hpp"
#include "j8/cli/table.hpp"

namespace j8::cli {

namespace detail {

// The cast to unsigned char keeps std::toupper defined for bytes above 127, which a plain char may
// hold as negative. Underscores stay: "log_file" becomes "LOG_FILE".
std::string upper_id(std::string_view id) {
  std::string out(id);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Replaces every underscore, so "log_file" is typed as --log-file while the id keeps its
// underscore for lookups.
std::string long_from_id(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// from_chars does not accept a leading plus, so one is dropped first: "+42" gives 42. No error is
// reported: text without leading digits and a value out of range both give 0, so a caller that
// must tell them from a real 0 has to check the text beforehand.
std::uint64_t to_unsigned(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::uint64_t out = 0;
  std::from_chars(v.data(), v.data() + v.size(), out);
  return out;
}

// Only the plus needs removing, because from_chars reads a leading minus itself: "-7" gives -7.
std::int64_t to_signed(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::int64_t out = 0;
  std::from_chars(v.data(), v.data() + v.size(), out);
  return out;
}

}  // namespace detail

// Both names are derived before the id is moved, since its content is unspecified afterwards.
Arg Arg::option(std::string id) {
  Arg a;
  a.long_name = detail::long_from_id(id);
  a.value_name = detail::upper_id(id);
  a.id = std::move(id);
  return a;
}

// Starts from option() so that the long name follows the same rule. The value name stays set as
// well, but display() prints it only when takes_value() holds.
Arg Arg::flag(std::string id) {
  Arg a = option(std::move(id));
  a.type = ValueType::Flag;
  a.action = Action::SetTrue;
  return a;
}

// Sets no long name, which is what separates it from option().
Arg Arg::positional(std::string id) {
  Arg a;
  a.value_name = detail::upper_id(id);
  a.id = std::move(id);
  return a;
}

// With value name CMD, a required positional gives "<CMD>" and an optional one "[CMD]"; Append
// adds "..." after the bracket.
std::string Arg::display() const {
  if (is_positional()) {
    std::string out = required ? "<" + value_name + ">" : "[" + value_name + "]";
    if (action == Action::Append) out += "...";
    return out;
  }
  // The long name wins when both exist. The short name is read without a test, so a non-positional
  // argument must have at least one of the two.
  std::string out = long_name ? "--" + *long_name : std::string("-") + *short_name;
  if (takes_value()) out += " <" + value_name + ">";
  return out;
}

Command::Command(std::string name) : name_(std::move(name)) {}

// This and the setters below return the same command by reference, so calls can be chained while a
// tree is built.
Command& Command::about(std::string text) {
  about_ = std::move(text);
  return *this;
}
Command& Command::long_about(std::optional<std::string> text) {
  long_about_ = std::move(text);
  return *this;
}
Command& Command::version(std::string v) {
  version_ = std::move(v);
  return *this;
}
Command& Command::arg(Arg a) {
  args_.push_back(std::move(a));
  return *this;
}
Command& Command::group(ArgGroup g) {
  groups_.push_back(std::move(g));
  return *this;
}
Command& Command::subcommand(Command c) {
  subcommands_.push_back(std::move(c));
  return *this;
}
Command& Command::subcommand_required(bool on) {
  subcommand_required_ = on;
  return *this;
}
Command& Command::arg_required_else_help(bool on) {
  arg_required_else_help_ = on;
  return *this;
}
Command& Command::hidden(bool on) {
  hidden_ = on;
  return *this;
}
Command& Command::args_conflicts_with_subcommands(bool on) {
  args_conflicts_with_subcommands_ = on;
  return *this;
}
Command& Command::subcommand_negates_reqs(bool on) {
  subcommand_negates_reqs_ = on;
  return *this;
}

// Compares ids, not long names: "log_file" matches and "log-file" does not. The first match wins.
// The pointer leads into args_, so it must not outlive this command.
const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& a : args_)
    if (a.id == id) return &a;
  return nullptr;
}

// Looks at direct children only and wants the exact name; null means there is none.
const Command* Command::find_subcommand(std::string_view name) const {
  for (const auto& c : subcommands_)
    if (c.name_ == name) return &c;
  return nullptr;
}

// These factories return the failure and leave throwing it to the caller.
ParseFailure ParseFailure::missing_subcommand() {
  return {Kind::MissingSubcommand, "a subcommand is required but one was not provided"};
}

ParseFailure ParseFailure::invalid_subcommand(std::string_view name) {
  return {Kind::InvalidSubcommand, "the subcommand '" + std::string(name) + "' wasn't recognized"};
}

// The message carries the id as passed in, not the bracketed form that display() builds.
ParseFailure ParseFailure::missing_argument(std::string_view id) {
  return {Kind::MissingRequiredArgument,
          "the following required argument was not provided: " + std::string(id)};
}

// Holds a Matches by value, so Matches can own it only through a pointer; this is how nested
// commands chain to any depth.
struct Matches::Sub {
  std::string name;
  Matches matches;
};

// Defaulted here, below Sub, because destroying a unique_ptr needs the complete type.
Matches::Matches() = default;
Matches::Matches(Matches&&) noexcept = default;
Matches& Matches::operator=(Matches&&) noexcept = default;
Matches::~Matches() = default;

// The view points into the stored name and ends with it: copy it before calling take_subcommand()
// or set_subcommand().
std::optional<std::string_view> Matches::subcommand_name() const {
  if (!sub_) return std::nullopt;
  return std::string_view(sub_->name);
}

// Hands over ownership. sub_ is null afterwards, so a second call and subcommand_name() both give
// nullopt.
std::optional<std::pair<std::string, Matches>> Matches::take_subcommand() {
  if (!sub_) return std::nullopt;
  std::unique_ptr<Sub> s = std::move(sub_);
  return std::pair<std::string, Matches>(std::move(s->name), std::move(s->matches));
}

void Matches::set_subcommand(std::string name, Matches m) {
  sub_ = std::make_unique<Sub>(Sub{std::move(name), std::move(m)});
}

// An id seen before gets its existing entry, so repeated occurrences gather in one place. A new
// entry has no values yet, and contains() stays false until one is stored.
Matches::Entry& Matches::entry(const Arg& a) {
  if (Entry* e = find(a.id)) return *e;
  entries_.push_back(Entry{a.id, a.type, {}, false});
  return entries_.back();
}

Matches::Entry* Matches::find(std::string_view id) {
  for (auto& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

const Matches::Entry* Matches::find(std::string_view id) const {
  for (const auto& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

// A value filled in from a default counts here; given() is the test that leaves defaults out.
bool Matches::contains(std::string_view id) const {
  const Entry* e = find(id);
  return e != nullptr && !e->values.empty();
}

bool Matches::given(std::string_view id) const {
  const Entry* e = find(id);
  return e != nullptr && !e->values.empty() && !e->from_default;
}

namespace {
std::string_view type_name(ValueType t) {
  switch (t) {
    case ValueType::Text: return "text";
    case ValueType::Path: return "path";
    case ValueType::Flag: return "bool";
    case ValueType::Unsigned: return "unsigned integer";
    case ValueType::Signed: return "signed integer";
  }
  return "?";
}
}  // namespace

// Never returns null: an id without an entry throws, and so does an entry of another type. An
// entry with no values passes, so callers still have to handle an empty list. The null test must
// come first because the type test reads the entry.
Matches::Entry* Matches::checked(std::string_view id, ValueType want, std::string_view wanted_name) {
  Entry* e = find(id);
  if (e == nullptr)
    throw DefinitionMismatch("Mismatch between definition and access of `" + std::string(id) +
                             "`. Unknown argument or group id. Make sure you are using the argument id "
                             "and not the short or long flags");
  if (e->type != want)
    throw DefinitionMismatch("Mismatch between definition and access of `" + std::string(id) +
                             "`. Could not downcast to " + std::string(wanted_name) + ", need to downcast to " +
                             std::string(type_name(e->type)));
  return e;
}

}  // namespace j8::cli
