// The parser: walks the argument vector level by level, collects Matches,
// checks values, requirements and conflicts, and renders help and errors in
// the familiar clap layout.
#include "j8/cli/parser.hpp"

#include "base/text/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

namespace j8::cli {

namespace {

// Turns an argument vector into nested Matches, or throws a ParseStop holding the text, stream and
// exit status to end with. Parser::parse_level reads tokens left to right; on a subcommand name it
// pushes a Level on a shared stack and recurses, so the child reads the rest of the line. Each
// level is closed by finish_level, child before parent, which checks conflicts and requirements
// and only then fills in defaults. The stack also lets a nested command find the global options of
// its ancestors and store them where they were declared. The rendering helpers build usage lines
// and help screens from the same Command data that drives the parse.
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kMoreInfo = "For more information, try '--help'.\n";

// One command on the path from the root to the command being read. Both pointers are borrowed: cmd
// points into the caller's command tree, and matches is null in the levels help_command adds,
// since rendering help reads only cmd.
struct Level {
  const Command* cmd;
  Matches* matches;
  std::string path;  // "j8 policy set"
};

// ---- help rendering ----

bool has_visible_subcommands(const Command& c) {
  return std::any_of(c.subcommands().begin(), c.subcommands().end(),
                     [](const Command& s) { return !s.is_hidden(); });
}

// Builds a line such as "j8 policy set [OPTIONS] --name <NAME> <FILE> <COMMAND>". Required options
// are spelled out and optional ones fold into [OPTIONS]. Only the command's own arguments count,
// so global options of its ancestors do not appear.
std::string usage_line(const Command& c, const std::string& path) {
  std::string out = path;
  bool optional_options = false;  // help and version alone do not count
  std::string required_opts;
  std::string positionals;
  for (const auto& a : c.args()) {
    if (a.hidden) continue;
    if (a.is_positional()) {
      positionals += " " + a.display();
    } else if (a.required) {
      required_opts += " " + a.display();
    } else {
      optional_options = true;
    }
  }
  if (optional_options) out += " [OPTIONS]";
  out += required_opts;
  out += positionals;
  // Angle brackets mark a subcommand that must be given, square brackets one that may be left out.
  if (!c.subcommands().empty()) out += c.is_subcommand_required() ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string left_column(const Arg& a) {
  if (a.is_positional()) {
    std::string out = a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
    if (a.action == Action::Append) out += "...";
    return out;
  }
  // Four spaces stand in for "-h, " when there is no short name, so that the long names line up in
  // one column.
  std::string out = a.short_name ? std::string("-") + *a.short_name + (a.long_name ? ", " : "") : "    ";
  if (a.long_name) out += "--" + *a.long_name;
  if (a.takes_value()) {
    out += " <" + a.value_name + ">";
    // An Append option with a delimiter gets no "...", although it may still be repeated.
    if (a.action == Action::Append && !a.value_delimiter) out += "...";
  }
  return out;
}

std::string help_text(const Arg& a) {
  std::string out = a.help;
  auto add = [&](const std::string& piece) {
    if (!out.empty()) out += " ";
    out += piece;
  };
  // A flag's default is not shown, because finish_level stores "false" for an absent flag and
  // never reads default_value.
  if (a.default_value && a.action != Action::SetTrue) add("[default: " + *a.default_value + "]");
  bool any_help = std::any_of(a.possible_values.begin(), a.possible_values.end(),
                              [](const PossibleValue& p) { return !p.help.empty(); });
  // The values are listed inline only if none has a help text of its own. Otherwise
  // render_command_help prints them one per line below the row, and listing them here too would
  // show them twice.
  if (!a.possible_values.empty() && !any_help) {
    std::string list;
    for (const auto& p : a.possible_values) {
      if (p.hidden) continue;
      if (!list.empty()) list += ", ";
      list += p.name;
    }
    add("[possible values: " + list + "]");
  }
  return out;
}

// Needs one extra_lines entry per row, and a width no smaller than the longest left cell: the
// padding is an unsigned subtraction and would wrap around. With width 7, the cell "set" is
// followed by 7 - 3 + 2 = 6 spaces. Extra lines must bring their own indentation and line ends.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows, std::size_t width,
                 const std::vector<std::string>& extra_lines) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [left, right] = rows[i];
    out += "  " + left;
    if (!right.empty()) {
      out.append(width - left.size() + 2, ' ');
      out += right;
    }
    out += "\n";
    if (!extra_lines[i].empty()) out += extra_lines[i];
  }
}

// The ancestors are the levels above c, without c itself; including c would list its global
// options twice.
std::string render_command_help(const Command& c, const std::string& path, std::span<const Level> ancestors) {
  std::string out;
  const std::string& about = c.long_about_text() ? *c.long_about_text() : c.about_text();
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + usage_line(c, path) + "\n";

  // The section appears as soon as there is a subcommand, even if all of them are hidden, because
  // the built-in "help" row is always added.
  if (has_visible_subcommands(c) || !c.subcommands().empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : c.subcommands())
      if (!s.is_hidden()) rows.emplace_back(s.name(), s.about_text());
    rows.emplace_back("help", std::string(kHelpAbout));
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    out += "\nCommands:\n";
    append_rows(out, rows, width, std::vector<std::string>(rows.size()));
  }

  std::vector<const Arg*> positionals;
  std::vector<const Arg*> options;
  for (const auto& a : c.args()) {
    if (a.hidden) continue;
    (a.is_positional() ? positionals : options).push_back(&a);
  }
  // Global options declared higher up are accepted here as well, so they are listed after the
  // command's own.
  for (const auto& lvl : ancestors)
    for (const auto& a : lvl.cmd->args())
      if (a.global && !a.hidden) options.push_back(&a);

  // The built-in options are made up as local Args just for display; the parser recognises them by
  // name. They must live until both sections are rendered, since the list holds pointers to them.
  Arg help = Arg::flag("help");
  help.short_name = 'h';
  help.help = "Print help";
  Arg version = Arg::flag("version");
  version.short_name = 'V';
  version.help = "Print version";
  options.push_back(&help);
  if (c.version_text()) options.push_back(&version);

  // One width is shared by both sections, so the help texts of arguments and options start in the
  // same column.
  std::size_t width = 0;
  for (const Arg* a : positionals) width = std::max(width, left_column(*a).size());
  for (const Arg* a : options) width = std::max(width, left_column(*a).size());

  auto section = [&](const char* title, const std::vector<const Arg*>& list) {
    if (list.empty()) return;
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<std::string> extra;
    for (const Arg* a : list) {
      rows.emplace_back(left_column(*a), help_text(*a));
      std::string lines;
      bool any_help = std::any_of(a->possible_values.begin(), a->possible_values.end(),
                                  [](const PossibleValue& p) { return !p.help.empty(); });
      if (any_help) {
        std::size_t w = 0;
        for (const auto& p : a->possible_values) w = std::max(w, p.name.size());
        // The indent of width + 4 is the two leading spaces plus the two-space gap of append_rows,
        // which puts these lines exactly under the help column.
        lines += std::string(width + 4, ' ') + "Possible values:\n";
        for (const auto& p : a->possible_values) {
          if (p.hidden) continue;
          lines += std::string(width + 4, ' ') + "- " + p.name;
          // Pads after the colon so the descriptions align: for the names "on" and "auto", w is 4,
          // so "on:" gets three spaces and "auto:" one.
          if (!p.help.empty()) lines += ":" + std::string(w - p.name.size() + 1, ' ') + p.help;
          lines += "\n";
        }
      }
      extra.push_back(std::move(lines));
    }
    out += "\n";
    out += title;
    out += ":\n";
    append_rows(out, rows, width, extra);
  };
  section("Arguments", positionals);
  section("Options", options);
  return out;
}

// ---- errors ----

[[noreturn]] void fail(const std::string& message, const std::string* usage) {
  std::string text = "error: " + message + "\n\n";
  if (usage) text += "Usage: " + *usage + "\n\n";
  text += kMoreInfo;
  // The throw leaves every nested parse_level at once, so the caller of parse() never receives
  // partly filled Matches.
  throw ParseStop(CliOutput{std::move(text), CliOutput::Stream::Stderr, 2});
}

// ---- value checks ----

bool all_digits(std::string_view s) {
  // An empty string counts as not all digits, so a lone "+" or "-" is refused once its sign has
  // been stripped.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns the reason a value is refused, or nothing.
std::optional<std::string> check_value(const Arg& a, const std::string& v) {
  // A list of possible values replaces the type check altogether. Hidden values are accepted too;
  // they are merely left out of help and error texts.
  if (!a.possible_values.empty()) {
    for (const auto& p : a.possible_values)
      if (p.name == v) return std::nullopt;
    // The empty string is a marker, not a reason: validate_value answers it by printing the
    // accepted values. The other reasons must therefore never be empty.
    return std::string();  // listed separately
  }
  switch (a.type) {
    case ValueType::Text:
    case ValueType::Path:
    case ValueType::Flag:
      return std::nullopt;
    case ValueType::Unsigned: {
      std::string_view d = v;
      if (d.empty()) return "cannot parse integer from empty string";
      // std::from_chars does not accept a leading '+', so it is removed first. A '-' stays and
      // fails the digit check: "+7" gives 7, while "-7" is reported as an invalid digit.
      if (d.front() == '+') d.remove_prefix(1);
      if (!all_digits(d)) return "invalid digit found in string";
      std::uint64_t n = 0;
      auto r = std::from_chars(d.data(), d.data() + d.size(), n);
      if (r.ec == std::errc::result_out_of_range) return "number too large to fit in target type";
      // The lower bound is never below 0, which also keeps a negative min, such as the field's
      // default, from turning into a huge unsigned number in the cast.
      if (n < static_cast<std::uint64_t>(std::max<std::int64_t>(a.min, 0)) || n > a.umax)
        return std::to_string(n) + " is not in " + std::to_string(std::max<std::int64_t>(a.min, 0)) +
               "..=" + std::to_string(a.umax);
      return std::nullopt;
    }
    case ValueType::Signed: {
      std::string_view d = v;
      if (d.empty()) return "cannot parse integer from empty string";
      bool neg = false;
      if (d.front() == '+' || d.front() == '-') {
        neg = d.front() == '-';
        d.remove_prefix(1);
      }
      if (!all_digits(d)) return "invalid digit found in string";
      // The minus is put back before conversion rather than negating afterwards, because
      // -9223372036854775808 fits in 64 bits while its positive counterpart does not.
      std::string full = (neg ? "-" : "") + std::string(d);
      std::int64_t n = 0;
      auto r = std::from_chars(full.data(), full.data() + full.size(), n);
      if (r.ec == std::errc::result_out_of_range)
        return neg ? "number too small to fit in target type" : "number too large to fit in target type";
      if (n < a.min || n > a.max)
        return std::to_string(n) + " is not in " + std::to_string(a.min) + "..=" + std::to_string(a.max);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Returns only if the value is acceptable; otherwise it throws. Both record() and the defaults in
// finish_level pass through here, one split piece at a time.
void validate_value(const Arg& a, const std::string& v) {
  // Text values are owned UTF-8; paths stay the system's bytes.
  if (a.type == ValueType::Text && !j8::text::is_valid_utf8(v)) {
    std::string text = "error: invalid UTF-8 was detected\n\n";
    text += kMoreInfo;
    throw ParseStop(CliOutput{std::move(text), CliOutput::Stream::Stderr, 2});
  }
  auto why = check_value(a, v);
  if (!why) return;
  std::string text = "error: invalid value '" + v + "' for '" + a.display() + "'";
  if (why->empty()) {
    text += "\n  [possible values: ";
    bool first = true;
    for (const auto& p : a.possible_values) {
      if (p.hidden) continue;
      if (!first) text += ", ";
      text += p.name;
      first = false;
    }
    text += "]";
  } else {
    text += ": " + *why;
  }
  text += "\n\n";
  text += kMoreInfo;
  throw ParseStop(CliOutput{std::move(text), CliOutput::Stream::Stderr, 2});
}

// Yields at least one piece and keeps empty ones: with ',' as the delimiter, "a,,b" gives "a", ""
// and "b", "a," gives "a" and "", and an empty input gives one empty value. Each empty piece still
// has to pass validation.
std::vector<std::string> split_values(const Arg& a, const std::string& raw) {
  std::vector<std::string> out;
  if (!a.value_delimiter) {
    out.push_back(raw);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t pos = raw.find(*a.value_delimiter, start);
    out.push_back(raw.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// ---- the parse ----

bool is_number_type(const Arg& a) { return a.type == ValueType::Unsigned || a.type == ValueType::Signed; }

// "-5" reaches a number's value check (and its message) instead of being
// taken for an option.
bool looks_negative_number(std::string_view tok) { return tok.size() > 1 && tok[0] == '-' && all_digits(tok.substr(1)); }

// Whether the token after an option that needs a value can be that value.
bool can_be_value(const Arg& a, const std::string& next) {
  // An empty token and a lone "-" are ordinary values. "--" is not, unless the argument allows
  // hyphen values.
  if (a.allow_hyphen_values || next.size() <= 1 || next[0] != '-') return true;
  return is_number_type(a) && looks_negative_number(next);
}

class Parser {
 public:
  // Keeps a view of argv, not a copy, so the strings must outlive the parser.
  explicit Parser(std::span<const std::string> argv) : argv_(argv) {}

  // Expects the top of the stack to be the Level for cmd and m, and i to be the index of the first
  // token after the command's name.
  void parse_level(const Command& cmd, Matches& m, std::size_t i, std::vector<Level>& stack);

 private:
  // A null arg means the name is unknown. The owner is the Matches of the command that declared
  // the argument, so a global option typed after a subcommand is still stored with the ancestor.
  struct Found {
    const Arg* arg = nullptr;
    Matches* owner = nullptr;
  };
  Found find_long(const Command& cmd, Matches& m, std::string_view name, std::vector<Level>& stack) const;
  Found find_short(const Command& cmd, Matches& m, char c, std::vector<Level>& stack) const;
  void record(const Arg& a, Matches& owner, const std::string& raw, const std::string& usage);
  void record_flag(const Arg& a, Matches& owner, const std::string& usage);
  [[noreturn]] void print_help(const Command& cmd, const std::string& path, std::span<const Level> ancestors) const;
  [[noreturn]] void help_command(const Command& cmd, std::size_t i, std::vector<Level>& stack) const;
  void finish_level(const Command& cmd, Matches& m, const std::string& path, bool any_own, bool had_sub) const;

  // Holds entries from all levels in one list; finish_level picks out its own by comparing the
  // Matches pointer. Pointers left by finished sublevels are compared but never dereferenced.
  std::span<const std::string> argv_;
  // Order in which ids were given at the current level, for conflicts.
  std::vector<std::pair<const Matches*, const Arg*>> given_;
};

// The command's own arguments win over globals of the same name, and among the ancestors the
// nearest one wins because the stack is searched from its top.
Parser::Found Parser::find_long(const Command& cmd, Matches& m, std::string_view name,
                                std::vector<Level>& stack) const {
  for (const auto& a : cmd.args())
    if (a.long_name && *a.long_name == name) return {&a, &m};
  for (auto it = stack.rbegin(); it != stack.rend(); ++it)
    for (const auto& a : it->cmd->args())
      if (a.global && a.long_name && *a.long_name == name) return {&a, it->matches};
  return {};
}

Parser::Found Parser::find_short(const Command& cmd, Matches& m, char c, std::vector<Level>& stack) const {
  for (const auto& a : cmd.args())
    if (a.short_name && *a.short_name == c) return {&a, &m};
  for (auto it = stack.rbegin(); it != stack.rend(); ++it)
    for (const auto& a : it->cmd->args())
      if (a.global && a.short_name && *a.short_name == c) return {&a, it->matches};
  return {};
}

void Parser::record(const Arg& a, Matches& owner, const std::string& raw, const std::string& usage) {
  Matches::Entry& e = owner.entry(a);
  // Only a repeated Set option is refused here. Append options accumulate, and a Set positional is
  // filled once because take_positional moves on to the next one.
  if (!e.values.empty() && !e.from_default && a.action == Action::Set && !a.is_positional())
    fail("the argument '" + a.display() + "' cannot be used multiple times", &usage);
  if (e.from_default) {
    e.values.clear();
    e.from_default = false;
  }
  // Splitting comes before validation, so limits and possible values apply to each piece rather
  // than to the whole text.
  for (auto& v : split_values(a, raw)) {
    validate_value(a, v);
    e.values.push_back(std::move(v));
  }
  given_.emplace_back(&owner, &a);
}

void Parser::record_flag(const Arg& a, Matches& owner, const std::string& usage) {
  Matches::Entry& e = owner.entry(a);
  if (!e.values.empty() && !e.from_default)
    fail("the argument '" + a.display() + "' cannot be used multiple times", &usage);
  // Flags are stored as text; take<bool>() reads exactly "true" as true.
  e.values.assign(1, "true");
  e.from_default = false;
  given_.emplace_back(&owner, &a);
}

void Parser::print_help(const Command& cmd, const std::string& path, std::span<const Level> ancestors) const {
  throw ParseStop(CliOutput{render_command_help(cmd, path, ancestors), CliOutput::Stream::Stdout, 0});
}

// Walks the words after "help" down the command tree. For "j8 help policy set" the path grows from
// "j8" to "j8 policy set", and the ancestors end up as j8 and policy, so their global options are
// shown. Every remaining word must name a subcommand; an option here is refused as an unrecognized
// one.
void Parser::help_command(const Command& cmd, std::size_t i, std::vector<Level>& stack) const {
  const Command* target = &cmd;
  std::string path = stack.back().path;
  std::vector<Level> ancestors(stack.begin(), stack.end() - 1);
  for (; i < argv_.size(); ++i) {
    const Command* next = target->find_subcommand(argv_[i]);
    if (next == nullptr) {
      std::string usage = usage_line(*target, path);
      fail("unrecognized subcommand '" + argv_[i] + "'", &usage);
    }
    ancestors.push_back(Level{target, nullptr, path});
    path += " " + next->name();
    target = next;
  }
  print_help(*target, path, ancestors);
}

void Parser::parse_level(const Command& cmd, Matches& m, std::size_t i, std::vector<Level>& stack) {
  // Copied, because a nested level pushes onto the stack and may reallocate it. The ancestors view
  // below points into that storage, so it must not be used after the recursive call.
  const std::string path = stack.back().path;
  const std::string usage = usage_line(cmd, path);
  std::span<const Level> ancestors(stack.data(), stack.size() - 1);

  // Gives every declared argument an entry up front, typed or not, since take_all() treats an id
  // without an entry as undeclared.
  for (const auto& a : cmd.args()) m.entry(a);

  std::vector<const Arg*> positionals;
  for (const auto& a : cmd.args())
    if (a.is_positional()) positionals.push_back(&a);
  std::size_t pos_index = 0;
  bool after_dashdash = false;
  bool trailing = false;
  bool any_own = false;
  // Remembers where this command's tokens begin, as i moves on; the bare-command check after the
  // loop needs it.
  const std::size_t first = i;

  auto pending_positional = [&]() -> const Arg* {
    return pos_index < positionals.size() ? positionals[pos_index] : nullptr;
  };
  auto take_positional = [&](const std::string& tok) {
    const Arg* p = pending_positional();
    if (p == nullptr) {
      // The wording depends on what the token could have been: where only subcommands are possible
      // it is an unknown subcommand, otherwise a surplus argument.
      if (!cmd.subcommands().empty() && positionals.empty() && !after_dashdash)
        fail("unrecognized subcommand '" + tok + "'", &usage);
      fail("unexpected argument '" + tok + "' found", &usage);
    }
    record(*p, m, tok, usage);
    any_own = true;
    // A list keeps pos_index where it is, so it takes all later positional values. With
    // trailing_var_arg its first value also switches off option parsing for the rest of the line.
    if (p->action == Action::Append) {
      if (p->trailing_var_arg) trailing = true;
    } else {
      ++pos_index;
    }
  };

  for (; i < argv_.size(); ++i) {
    const std::string& tok = argv_[i];
    // Comes before every other test, so that later options, subcommand names and even another "--"
    // are taken as plain values.
    if (trailing || after_dashdash) {
      take_positional(tok);
      continue;
    }
    if (tok == "--") {
      after_dashdash = true;
      continue;
    }
    const Arg* pend = pending_positional();
    bool hyphen_ok = pend != nullptr && pend->allow_hyphen_values;
    if (pend != nullptr && is_number_type(*pend) && looks_negative_number(tok)) {
      take_positional(tok);
      continue;
    }
    if (tok.size() > 2 && tok.starts_with("--")) {
      std::string body = tok.substr(2);
      std::optional<std::string> inline_value;
      // Cuts at the first '=' only: "--set=a=b" gives the name "set" and the value "a=b". "--set="
      // supplies an empty value, which differs from supplying none.
      if (auto eq = body.find('='); eq != std::string::npos) {
        inline_value = body.substr(eq + 1);
        body.resize(eq);
      }
      Found f = find_long(cmd, m, body, stack);
      // Declared options were looked up first, so an argument named "help" or "version" replaces
      // the built-in one. The built-ins in turn come before the fallback that hands an unknown
      // option to a positional allowing hyphens.
      if (f.arg == nullptr) {
        if (body == "help") print_help(cmd, path, ancestors);
        if (body == "version" && cmd.version_text())
          throw ParseStop(CliOutput{cmd.name() + " " + *cmd.version_text() + "\n", CliOutput::Stream::Stdout, 0});
        if (hyphen_ok) {
          take_positional(tok);
          continue;
        }
        fail("unexpected argument '--" + body + "' found", &usage);
      }
      // Globals stored with an ancestor do not count as this command's own arguments, so they
      // never block its subcommands under args_conflicts_with_subcommands.
      if (f.owner == &m) any_own = true;
      if (!f.arg->takes_value()) {
        if (inline_value)
          fail("unexpected value '" + *inline_value + "' for '" + f.arg->display() + "' found; no more were expected",
               &usage);
        record_flag(*f.arg, *f.owner, usage);
        continue;
      }
      if (!inline_value) {
        if (i + 1 >= argv_.size() || !can_be_value(*f.arg, argv_[i + 1])) {
          std::string text = "error: a value is required for '" + f.arg->display() + "' but none was supplied";
          if (!f.arg->possible_values.empty()) {
            text += "\n  [possible values: ";
            bool first_value = true;
            for (const auto& p : f.arg->possible_values) {
              if (p.hidden) continue;
              if (!first_value) text += ", ";
              text += p.name;
              first_value = false;
            }
            text += "]";
          }
          text += "\n\n";
          text += kMoreInfo;
          throw ParseStop(CliOutput{std::move(text), CliOutput::Stream::Stderr, 2});
        }
        // Advances i past the value, so the loop does not read it again as a token of its own.
        inline_value = argv_[++i];
      }
      record(*f.arg, *f.owner, *inline_value, usage);
      continue;
    }
    // A lone "-" does not enter this branch and goes on as a subcommand name or positional value.
    if (tok.size() > 1 && tok[0] == '-') {
      if (hyphen_ok) {
        // When the next positional allows hyphens, the token is read as options only if each of
        // its letters is a known short name or 'h'. One unknown letter turns the whole token into
        // a value.
        bool all_known = true;
        for (std::size_t k = 1; k < tok.size(); ++k)
          if (tok[k] != 'h' && find_short(cmd, m, tok[k], stack).arg == nullptr) all_known = false;
        if (!all_known) {
          take_positional(tok);
          continue;
        }
      }
      // Short options may be bundled. In "-vn5", if v is a flag and n takes a value, v is recorded
      // first and the rest, "5", becomes the value of n. "-n5", "-n=5" and "-n 5" are equivalent.
      for (std::size_t k = 1; k < tok.size(); ++k) {
        char c = tok[k];
        Found f = find_short(cmd, m, c, stack);
        if (f.arg == nullptr) {
          if (c == 'h') print_help(cmd, path, ancestors);
          if (c == 'V' && cmd.version_text())
            throw ParseStop(CliOutput{cmd.name() + " " + *cmd.version_text() + "\n", CliOutput::Stream::Stdout, 0});
          fail("unexpected argument '-" + std::string(1, c) + "' found", &usage);
        }
        if (f.owner == &m) any_own = true;
        if (!f.arg->takes_value()) {
          record_flag(*f.arg, *f.owner, usage);
          continue;
        }
        std::string value;
        if (k + 1 < tok.size()) {
          value = tok.substr(k + 1);
          if (value.starts_with("=")) value.erase(0, 1);
        } else if (i + 1 < argv_.size() && can_be_value(*f.arg, argv_[i + 1])) {
          value = argv_[++i];
        } else {
          std::string text =
              "error: a value is required for '" + f.arg->display() + "' but none was supplied\n\n";
          text += kMoreInfo;
          throw ParseStop(CliOutput{std::move(text), CliOutput::Stream::Stderr, 2});
        }
        record(*f.arg, *f.owner, value, usage);
        // The value used up the rest of the token, so its characters must not be read as further
        // options.
        break;
      }
      continue;
    }
    // A subcommand name, the help command, or a positional value.
    bool subs_allowed = !cmd.subcommands().empty() && !(cmd.is_args_conflicts_with_subcommands() && any_own);
    // Subcommand names, "help" among them, take precedence over a pending positional. To pass such
    // a word as a value it has to follow "--".
    if (subs_allowed) {
      if (tok == "help") help_command(cmd, i + 1, stack);
      if (const Command* sub = cmd.find_subcommand(tok)) {
        Matches sm;
        stack.push_back(Level{sub, &sm, path + " " + sub->name()});
        parse_level(*sub, sm, i + 1, stack);
        stack.pop_back();
        m.set_subcommand(sub->name(), std::move(sm));
        // Runs after the child has returned because the child may have recorded global options in
        // m; checking earlier would overlook them. The child has read to the end of argv, so there
        // is nothing left for this level to read.
        finish_level(cmd, m, path, any_own, true);
        return;
      }
    }
    take_positional(tok);
  }

  // True when nothing followed the command's name. It is tested before the required subcommand, so
  // a command with both settings prints its help instead of the shorter error.
  if (first == argv_.size() && cmd.is_arg_required_else_help())
    throw ParseStop(CliOutput{render_command_help(cmd, path, ancestors), CliOutput::Stream::Stderr, 2});
  if (cmd.is_subcommand_required()) {
    std::string list;
    for (const auto& s : cmd.subcommands()) {
      if (s.is_hidden()) continue;
      list += s.name() + ", ";
    }
    list += "help";
    fail("'" + path + "' requires a subcommand but one was not provided\n  [subcommands: " + list + "]", &usage);
  }
  finish_level(cmd, m, path, any_own, false);
}

// The order matters: defaults go in last, and the checks look only at typed arguments, so a
// default can neither cause a conflict nor satisfy another argument's requirement.
void Parser::finish_level(const Command& cmd, Matches& m, const std::string& path, bool, bool had_sub) const {
  const std::string usage = usage_line(cmd, path);
  auto is_given = [&](const Arg& a) { return m.given(a.id); };

  // Conflicts, in the order the arguments were given.
  for (const auto& [owner, a] : given_) {
    if (owner != &m) continue;
    for (const auto& other : cmd.args()) {
      if (&other == a || !is_given(other)) continue;
      // A conflict declared on either side is enough. Since the outer loop follows typing order,
      // the message names the earlier argument first: "--b --a" reports b as not usable with a.
      bool clash = std::find(a->conflicts_with.begin(), a->conflicts_with.end(), other.id) != a->conflicts_with.end() ||
                   std::find(other.conflicts_with.begin(), other.conflicts_with.end(), a->id) != other.conflicts_with.end();
      if (clash) fail("the argument '" + a->display() + "' cannot be used with '" + other.display() + "'", &usage);
    }
  }
  for (const auto& g : cmd.groups()) {
    if (g.multiple) continue;
    const Arg* seen = nullptr;
    // Goes through the members in the group's own order, so the message names the first two given
    // members in that order, whatever order they were typed in. Ids the command does not know are
    // skipped.
    for (const auto& id : g.members) {
      const Arg* a = cmd.find_arg(id);
      if (a == nullptr || !is_given(*a)) continue;
      if (seen) fail("the argument '" + seen->display() + "' cannot be used with '" + a->display() + "'", &usage);
      seen = a;
    }
  }

  // Required arguments and requirements between arguments.
  std::vector<const Arg*> missing;
  // Choosing a subcommand can waive the requirements below, but the conflict checks above have
  // already run and still apply.
  bool lifted = had_sub && cmd.is_subcommand_negates_reqs();
  if (!lifted) {
    for (const auto& a : cmd.args())
      if (a.required && !is_given(a) && !a.default_value) missing.push_back(&a);
    for (const auto& a : cmd.args()) {
      if (!is_given(a)) continue;
      for (const auto& id : a.requires_ids) {
        const Arg* r = cmd.find_arg(id);
        // The search keeps an argument from being listed twice, for example when it is both
        // required itself and needed by another argument.
        if (r && !is_given(*r) && std::find(missing.begin(), missing.end(), r) == missing.end()) missing.push_back(r);
      }
    }
    for (const auto& g : cmd.groups()) {
      if (!g.required) continue;
      bool any = std::any_of(g.members.begin(), g.members.end(), [&](const std::string& id) {
        const Arg* a = cmd.find_arg(id);
        return a && is_given(*a);
      });
      // If no member of a required group was given, all of them are listed, although any one would
      // do.
      if (!any)
        for (const auto& id : g.members)
          if (const Arg* a = cmd.find_arg(id)) missing.push_back(a);
    }
  }
  if (!missing.empty()) {
    std::string text = "the following required arguments were not provided:";
    for (const Arg* a : missing) text += "\n  " + a->display();
    fail(text, &usage);
  }

  // Defaults pass the same checks as typed values.
  for (const auto& a : cmd.args()) {
    Matches::Entry& e = m.entry(a);
    if (!e.values.empty()) continue;
    if (a.action == Action::SetTrue) {
      e.values.assign(1, "false");
      // Marks the value as not typed, so given() stays false while contains() is true.
      e.from_default = true;
    } else if (a.default_value) {
      // Defaults are split as well, so "a,b" with a ',' delimiter gives two values. A default that
      // fails validation ends the parse with the same error as a typed one.
      for (auto& v : split_values(a, *a.default_value)) {
        validate_value(a, v);
        e.values.push_back(std::move(v));
      }
      e.from_default = true;
    }
  }
}

}  // namespace

Matches parse(const Command& root, std::span<const std::string> argv) {
  Matches m;
  std::vector<Level> stack{Level{&root, &m, root.name()}};
  Parser p(argv);
  // Reading starts after the program name. An empty argv starts at 0, which equals its size and so
  // counts as a bare command.
  p.parse_level(root, m, argv.empty() ? 0 : 1, stack);
  return m;
}

CliOutput render_failure(const Command& root, const ParseFailure& failure) {
  // The usage line is the root command's, even if the failed conversion belongs to a subcommand,
  // because the failure carries no command path.
  std::string text = "error: " + std::string(failure.what()) + "\n\nUsage: " + usage_line(root, root.name()) +
                     "\n\n" + std::string(kMoreInfo);
  return CliOutput{std::move(text), CliOutput::Stream::Stderr, 2};
}

}  // namespace j8::cli
