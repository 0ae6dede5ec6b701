// The parser engine against a small tree declared with group tables.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "j8/cli/parser.hpp"
#include "j8/cli/table.hpp"

namespace j8::cli {
namespace {

// The value type behind `--context`. The choice() entry in Tool pairs each word with an
// enumerator, so a typed "index" arrives as Kind::Index.
enum class Kind { Manifest, Index };

// Two positionals filled in table order: the first word goes to `account`, and `cmd` takes what
// follows. From `run acct ls -la`, account is "acct" and cmd is {"ls", "-la"}.
struct RunCmd {
  std::string account;
  std::vector<std::string> cmd;
  static const Table<RunCmd>& cli_table() {
    // A function-local static is built once, on the first call, and the returned reference stays
    // valid until the program exits.
    static const Table<RunCmd> t{"RunCmd",
                              {
                                  arg(&RunCmd::account, "account").positional().help("Account to use"),
                                  arg(&RunCmd::cmd, "cmd").positional().trailing_var_arg(),
                              }};
    return t;
  }
};

struct Logs {
  bool follow = false;
  // The member starts at 0 while the table's default is the text "50", so a parsed value of 50
  // shows that the table default was converted and applied.
  std::uint32_t lines = 0;
  static const Table<Logs>& cli_table() {
    static const Table<Logs> t{"Logs",
                               {
                                   arg(&Logs::follow, "follow").short_name('f').help("Keep following"),
                                   arg(&Logs::lines, "lines").short_name('n').value_name("N").default_value("50"),
                               }};
    return t;
  }
};

struct Secret {
  std::string action;
  static const Table<Secret>& cli_table() {
    static const Table<Secret> t{"Secret", {arg(&Secret::action, "action").positional()}};
    return t;
  }
};

// A subcommand with no arguments of its own: it has neither fields nor a cli_table(), yet it can
// still be an alternative of a command variant.
struct Show {};

struct Tool {
  // The alternatives stand in the same order as the names passed to subcommands() below. Those
  // entries carry no type, so position ties "logs" to Logs; reorder both lists together. The
  // optional lets `t --json` parse with no subcommand chosen.
  std::optional<std::variant<RunCmd, Logs, Show, Secret>> command;
  std::optional<std::string> device;
  bool json = false;
  bool yes = false;
  bool dry_run = false;
  // The field's type sets the limits: the table declares no range() for it, yet 65536 is refused
  // as not in 0..=65535.
  std::optional<std::uint16_t> port;
  std::optional<std::int64_t> offset;
  std::optional<std::uint64_t> big;
  std::vector<std::string> include;
  std::optional<Kind> context;
  std::string engine = "xet";
  bool secret_flag = false;
  std::optional<std::string> key;
  std::optional<std::string> key_file;

  // Ids are written with underscores and typed with hyphens: `dry_run` is `--dry-run`, and
  // `key_file` is shown as `--key-file <KEY_FILE>`. conflicts_with() and requires_arg() take ids,
  // not the typed spelling. The conflict is declared on `yes` alone but holds in both directions.
  static const Table<Tool>& cli_table() {
    static const Table<Tool> t{
        "Tool",
        {
            subcommands(&Tool::command, {{"run", "Run a command"},
                                         {"logs", "Show the logs"},
                                         {"show", "Show things"},
                                         {"secret", "Hidden", true}}),
            arg(&Tool::device, "device").value_name("NAME").global().help("Talk to this device"),
            arg(&Tool::json, "json").global().help("Print JSON"),
            arg(&Tool::yes, "yes").conflicts_with("dry_run"),
            arg(&Tool::dry_run, "dry_run"),
            arg(&Tool::port, "port"),
            arg(&Tool::offset, "offset").range(-10, 10),
            arg(&Tool::big, "big"),
            arg(&Tool::include, "include").value_delimiter(',').value_name("CHECKS"),
            choice(&Tool::context, "context",
                   std::vector<Choice<Kind>>{{"manifest", Kind::Manifest, "the manifest"},
                                             {"index", Kind::Index, "the index"}}),
            arg(&Tool::engine, "engine").default_value("xet").possible_values({"xet", "kopia"}),
            arg(&Tool::secret_flag, "secret_flag").hidden(),
            arg(&Tool::key, "key").requires_arg("key_file"),
            arg(&Tool::key_file, "key_file"),
        }};
    return t;
  }
};

// The variant is not wrapped in an optional, so there is no way to record "no subcommand" and one
// becomes required. Compare Tool, where leaving it out is accepted.
struct Needy {
  std::variant<Show, Logs> command;
  static const Table<Needy>& cli_table() {
    static const Table<Needy> t{"Needy", {subcommands(&Needy::command, {{"show", "Show"}, {"logs", "Logs"}})}};
    return t;
  }
};

// The field types decide what is required: the plain string makes `--name` mandatory, while the
// optional folder may be left out. Without positional(), `name` is an option.
struct Pos {
  std::string name;
  std::optional<std::filesystem::path> folder;
  static const Table<Pos>& cli_table() {
    static const Table<Pos> t{"Pos",
                              {arg(&Pos::name, "name").help("The name"), arg(&Pos::folder, "folder").positional()}};
    return t;
  }
};

// `needy_flag`: "needy" also takes a --verbose flag.
Command tree(bool needy_flag = false) {
  Command root("tool");
  // With arg_required_else_help, a bare `tool` prints the help on stderr with exit 2 instead of a
  // one-line error. The version belongs to the root only, so `t --version` is an unexpected
  // argument.
  root.version("1.2.3").about("A tool").subcommand_required(true).arg_required_else_help(true);
  Command t("t");
  add_group<Tool>(t);
  t.about("The tool");
  root.subcommand(std::move(t));
  Command n("needy");
  add_group<Needy>(n);
  // The flag gives "needy" something to receive besides a subcommand. A bare `needy` prints its
  // help; only with another argument present does the parse reach the "requires a subcommand"
  // error.
  if (needy_flag) n.arg(Arg::flag("verbose"));
  root.subcommand(std::move(n));
  Command p("pos");
  add_group<Pos>(p);
  root.subcommand(std::move(p));
  return root;
}

// parse_tool sets one of the two: `tool` when the parse went through, `out` when it stopped with
// text to print.
struct Outcome {
  std::optional<Tool> tool;
  std::optional<CliOutput> out;
};

// Runs the whole path from words to record: parse() yields Matches, the chosen subcommand's
// Matches are taken out, and fill_group turns them into a Tool. The result is read as a Tool
// whatever the name was, so an argv that parses must begin with "t".
Outcome parse_tool(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "tool");
  Command root = tree();
  try {
    Matches m = parse(root, argv);
    auto sub = m.take_subcommand();
    // The dereference relies on the root's subcommand_required: a parse that returns has a
    // subcommand to take.
    return {fill_group<Tool>(sub->second), std::nullopt};
  } catch (const ParseStop& s) {
    return {std::nullopt, s.output()};
  }
}

// Stops at parse() and fills no record, so it serves all three subcommands and the root itself. If
// nothing stops the parse, it records a failure and returns an empty CliOutput, so the caller's
// own checks still run.
CliOutput stop_of(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "tool");
  Command root = tree();
  try {
    (void)parse(root, argv);
  } catch (const ParseStop& s) {
    return s.output();
  }
  ADD_FAILURE() << "parsed";
  return {};
}

// For command lines that must parse. ADD_FAILURE is used because the fatal assertions can only
// return from void functions; after a failure the caller gets a default Tool.
Tool ok(std::vector<std::string> argv) {
  auto o = parse_tool(argv);
  if (!o.tool) {
    ADD_FAILURE() << o.out->text;
    return {};
  }
  return *o.tool;
}

TEST(Parser, ValueForms) {
  EXPECT_EQ(ok({"t", "--device", "mac"}).device, "mac");
  EXPECT_EQ(ok({"t", "--device=mac"}).device, "mac");
  EXPECT_EQ(ok({"t", "--device="}).device, "");  // an empty typed value is a value
  EXPECT_FALSE(ok({"t"}).device.has_value());
  EXPECT_EQ(ok({"t"}).engine, "xet");
  EXPECT_FALSE(ok({"t"}).json);
  EXPECT_TRUE(ok({"t", "--json"}).json);
  // The delimiter splits within one occurrence and repeated occurrences append: "a,b" gives two
  // items and `--include=c` adds a third, in typed order.
  EXPECT_EQ(ok({"t", "--include", "a,b", "--include=c"}).include, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(ok({"t"}).include.empty());
  EXPECT_EQ(ok({"t", "--context", "index"}).context, Kind::Index);
  // hidden() keeps an option out of the help but does not stop it from being accepted.
  EXPECT_TRUE(ok({"t", "--secret-flag"}).secret_flag);
}

TEST(Parser, Numbers) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> error;  // fragment, or none when accepted
  };
  // A separate word starting with '-' counts as a value only if the option is numeric and the word
  // looks like a number. So `--port -1` fails on its digits, while `--port -x` and `--device -1`
  // report a missing value. The value 18446744073709551616 is one more than 64 unsigned bits can
  // hold, so it fails before any range check.
  const Case cases[] = {
      {{"t", "--port", "8080"}, std::nullopt},
      {{"t", "--port", "+8080"}, std::nullopt},
      {{"t", "--port", "65535"}, std::nullopt},
      {{"t", "--port", "65536"}, "invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
      {{"t", "--port=-1"}, "invalid value '-1' for '--port <PORT>': invalid digit found in string"},
      {{"t", "--port", "0x10"}, "invalid digit found in string"},
      {{"t", "--port", ""}, "cannot parse integer from empty string"},
      {{"t", "--port", " 1"}, "invalid digit found in string"},
      {{"t", "--big", "18446744073709551616"}, "number too large to fit in target type"},
      {{"t", "--big", "18446744073709551615"}, std::nullopt},
      {{"t", "--offset=-10"}, std::nullopt},
      {{"t", "--offset", "+10"}, std::nullopt},
      {{"t", "--offset=-11"}, "-11 is not in -10..=10"},
      {{"t", "--offset", "11"}, "11 is not in -10..=10"},
      {{"t", "--offset", "99999999999999999999"}, "number too large to fit in target type"},
      {{"t", "--offset", "-5"}, std::nullopt},
      {{"t", "--port", "-1"}, "invalid value '-1' for '--port <PORT>': invalid digit found in string"},
      {{"t", "--port", "-x"}, "a value is required for '--port <PORT>' but none was supplied"},
      {{"t", "--device", "-1"}, "a value is required for '--device <NAME>' but none was supplied"},
  };
  for (const auto& c : cases) {
    // Names the failing row. The size check is needed because a form such as `--port=-1` puts
    // option and value in one word, leaving no argv[2].
    SCOPED_TRACE(c.argv[1] + " " + (c.argv.size() > 2 ? c.argv[2] : ""));
    auto o = parse_tool(c.argv);
    if (!c.error) {
      EXPECT_TRUE(o.tool.has_value()) << (o.out ? o.out->text : "");
      continue;
    }
    // Fatal, because the lines below dereference `out`, which is empty if the value was wrongly
    // accepted.
    ASSERT_TRUE(o.out.has_value());
    EXPECT_EQ(o.out->exit_code, 2);
    EXPECT_EQ(o.out->stream, CliOutput::Stream::Stderr);
    EXPECT_NE(o.out->text.find(*c.error), std::string::npos) << o.out->text;
  }
  // The accepted rows above prove only that parsing succeeded; these compare the converted
  // numbers, including a leading '+' and the largest 64-bit value.
  EXPECT_EQ(ok({"t", "--port", "+8080"}).port, 8080);
  EXPECT_EQ(ok({"t", "--offset=-10"}).offset, -10);
  EXPECT_EQ(ok({"t", "--big", "18446744073709551615"}).big, 18446744073709551615ull);
}

TEST(Parser, Refusals) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  // A conflict is reported with the argument typed first named first, hence both orders of `--yes`
  // and `--dry-run`. Choice values are case-sensitive: "Manifest" and "XET" are refused. In the
  // last row the literal is split after \xff because a hex escape would otherwise take the
  // following 'b' as another digit.
  const Case cases[] = {
      {{"t", "--json=true"}, "error: unexpected value 'true' for '--json' found; no more were expected"},
      {{"t", "--json", "--json"}, "error: the argument '--json' cannot be used multiple times"},
      {{"t", "--device", "a", "--device", "b"}, "the argument '--device <NAME>' cannot be used multiple times"},
      {{"t", "--x"}, "error: unexpected argument '--x' found"},
      {{"t", "-x"}, "error: unexpected argument '-x' found"},
      {{"t", "--device"}, "error: a value is required for '--device <NAME>' but none was supplied"},
      {{"t", "--device", "--json"}, "a value is required for '--device <NAME>'"},
      {{"t", "--yes", "--dry-run"}, "error: the argument '--yes' cannot be used with '--dry-run'"},
      {{"t", "--dry-run", "--yes"}, "error: the argument '--dry-run' cannot be used with '--yes'"},
      {{"t", "--key", "k"}, "error: the following required arguments were not provided:\n  --key-file <KEY_FILE>"},
      {{"t", "--context", "Manifest"}, "error: invalid value 'Manifest' for '--context <CONTEXT>'\n  [possible values: manifest, index]"},
      {{"t", "--engine", "XET"}, "invalid value 'XET' for '--engine <ENGINE>'"},
      {{"t", "nosuch"}, "error: unrecognized subcommand 'nosuch'"},
      {{"nosuch"}, "error: unrecognized subcommand 'nosuch'"},
      {{"t", "--version"}, "error: unexpected argument '--version' found"},
      {{"t", "-V"}, "error: unexpected argument '-V' found"},
      {{"t", "logs", "-n"}, "a value is required for '--lines <N>'"},
      {{"t", "logs", "extra"}, "error: unexpected argument 'extra' found"},
      {{"t", "logs", "-n", "-5"}, "invalid value '-5' for '--lines <N>'"},
      {{"pos"}, "error: the following required arguments were not provided:\n  --name <NAME>"},
      {{"pos", "--name", "n", "a", "b"}, "unexpected argument 'b' found"},
      {{"t", "help", "nosuch"}, "error: unrecognized subcommand 'nosuch'"},
      {{"t", "--device", "a\xff" "b"}, "error: invalid UTF-8 was detected"},
  };
  for (const auto& c : cases) {
    CliOutput out = stop_of(c.argv);
    SCOPED_TRACE(out.text);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.stream, CliOutput::Stream::Stderr);
    EXPECT_NE(out.text.find(c.error), std::string::npos);
    // Each refusal closes with the same hint, whichever command level raised it.
    EXPECT_TRUE(out.text.ends_with("For more information, try '--help'.\n"));
  }
  // Usage errors name the command level they arose at.
  EXPECT_NE(stop_of({"t", "--x"}).text.find("\n\nUsage: tool t [OPTIONS] [COMMAND]\n\n"), std::string::npos);
}

TEST(Parser, Subcommands) {
  Tool r = ok({"t", "logs", "-f", "-n", "5"});
  ASSERT_TRUE(r.command.has_value());
  // A reference into `r`, which therefore has to stay alive while `l` is used.
  const Logs& l = std::get<Logs>(*r.command);
  EXPECT_TRUE(l.follow);
  EXPECT_EQ(l.lines, 5u);
  // A short option's value may be attached to its letter.
  EXPECT_EQ(std::get<Logs>(*ok({"t", "logs", "-n5"}).command).lines, 5u);
  // In a cluster, flags come first and the last letter may take the next word: `-fn 7` is `-f`
  // followed by `-n 7`.
  EXPECT_EQ(std::get<Logs>(*ok({"t", "logs", "-fn", "7"}).command).lines, 7u);
  EXPECT_EQ(std::get<Logs>(*ok({"t", "logs", "--lines=+9"}).command).lines, 9u);
  EXPECT_EQ(std::get<Logs>(*ok({"t", "logs"}).command).lines, 50u);  // default
  EXPECT_FALSE(ok({"t", "--json"}).command.has_value());              // optional set, bare
  // Global options are accepted after the subcommand and land in the parent's record.
  Tool g = ok({"t", "logs", "--device", "mac", "--json"});
  EXPECT_EQ(g.device, "mac");
  EXPECT_TRUE(g.json);
  // A global option is also accepted before the subcommand, with the same result.
  EXPECT_EQ(ok({"t", "--device", "pc", "show"}).device, "pc");
  // A hidden subcommand is accepted.
  EXPECT_EQ(std::get<Secret>(*ok({"t", "secret", "set"}).command).action, "set");
}

TEST(Parser, TrailingListTakesTheRest) {
  // "ls" starts the list, and from there nothing is interpreted: `--json` is not read as the
  // global option, and even "--" is kept as an item.
  RunCmd r = std::get<RunCmd>(*ok({"t", "run", "acct", "ls", "-la", "--json", "--", "x"}).command);
  EXPECT_EQ(r.account, "acct");
  EXPECT_EQ(r.cmd, (std::vector<std::string>{"ls", "-la", "--json", "--", "x"}));
  // Values beginning with '-' may start the list.
  r = std::get<RunCmd>(*ok({"t", "run", "acct", "-la"}).command);
  // `-la` is no option of `run`, so it begins the list instead of being refused as unexpected.
  EXPECT_EQ(r.cmd, (std::vector<std::string>{"-la"}));
  r = std::get<RunCmd>(*ok({"t", "run", "acct", "--weird"}).command);
  EXPECT_EQ(r.cmd, (std::vector<std::string>{"--weird"}));
  // Options known to the command still count before the list starts.
  Tool t = ok({"t", "run", "--json", "acct", "echo"});
  // `--json` comes before the first list item, so it is still read as the global option and does
  // not end up in cmd.
  EXPECT_TRUE(t.json);
  EXPECT_EQ(std::get<RunCmd>(*t.command).cmd, (std::vector<std::string>{"echo"}));
  // "--" ends options: what follows is positional.
  r = std::get<RunCmd>(*ok({"t", "run", "--", "--acct", "x"}).command);
  // The "--" itself is dropped here because the list has not started; `--acct` then fills the
  // first positional and "x" is left for the list.
  EXPECT_EQ(r.account, "--acct");
}

TEST(Parser, HelpAndVersion) {
  struct Case {
    std::vector<std::string> argv;
    CliOutput::Stream stream;
    int code;
    std::string fragment;
  };
  // Help or version that was asked for goes to stdout with exit 0; help shown because nothing was
  // given goes to stderr with exit 2. In the root listing the longest name is "needy", five
  // letters, so "t" is followed by four spaces of padding and two of gap.
  const Case cases[] = {
      {{"--version"}, CliOutput::Stream::Stdout, 0, "tool 1.2.3\n"},
      {{"-V"}, CliOutput::Stream::Stdout, 0, "tool 1.2.3\n"},
      {{"--help"}, CliOutput::Stream::Stdout, 0, "A tool\n\nUsage: tool <COMMAND>\n"},
      {{"-h"}, CliOutput::Stream::Stdout, 0, "Commands:\n  t      The tool\n"},
      {{"help"}, CliOutput::Stream::Stdout, 0, "A tool\n\nUsage:"},
      {{"help", "t"}, CliOutput::Stream::Stdout, 0, "The tool\n\nUsage: tool t [OPTIONS] [COMMAND]\n"},
      {{"t", "--help"}, CliOutput::Stream::Stdout, 0, "The tool\n\nUsage: tool t"},
      {{"t", "help", "logs"}, CliOutput::Stream::Stdout, 0, "Usage: tool t logs [OPTIONS]\n"},
      {{"help", "t", "logs"}, CliOutput::Stream::Stdout, 0, "Usage: tool t logs [OPTIONS]\n"},
      {{"t", "logs", "-h"}, CliOutput::Stream::Stdout, 0, "  -f, --follow "},
      {{}, CliOutput::Stream::Stderr, 2, "A tool\n\nUsage: tool <COMMAND>\n"},
      {{"needy"}, CliOutput::Stream::Stderr, 2, "Usage: tool needy <COMMAND>"},
  };
  for (const auto& c : cases) {
    CliOutput out = stop_of(c.argv);
    SCOPED_TRACE(out.text);
    EXPECT_EQ(out.stream, c.stream);
    EXPECT_EQ(out.exit_code, c.code);
    EXPECT_NE(out.text.find(c.fragment), std::string::npos);
  }
  std::string help = stop_of({"t", "--help"}).text;
  // The word also occurs inside `--secret-flag`, so this check fails if either hidden entry is
  // listed.
  EXPECT_EQ(help.find("secret"), std::string::npos) << "hidden subcommand listed";
  EXPECT_EQ(help.find("--secret-flag"), std::string::npos) << "hidden option listed";
  EXPECT_NE(help.find("--engine <ENGINE>"), std::string::npos);
  EXPECT_NE(help.find("[default: xet] [possible values: xet, kopia]"), std::string::npos) << help;
  // Choices that carry their own help text are listed one by one, unlike the plain values of
  // `--engine`, which share one bracket.
  EXPECT_NE(help.find("- manifest: the manifest"), std::string::npos) << help;
  // Two spaces after "help" mean a name column four wide, as for "logs" and "show". The hidden
  // six-letter "secret" must not widen it.
  EXPECT_NE(help.find("  help  Print this message"), std::string::npos) << help;
  // Global options of the parent show in the subcommand's help.
  EXPECT_NE(stop_of({"t", "logs", "--help"}).text.find("--device <NAME>"), std::string::npos);
  // An argument without help text is still listed.
  EXPECT_NE(stop_of({"pos", "--help"}).text.find("  [FOLDER]"), std::string::npos);
}

TEST(Parser, RequiredSubcommandWithOtherArgs) {
  // Passing true adds the `--verbose` flag to "needy"; without it the argv below would be refused
  // as an unexpected argument.
  Command root = tree(true);
  std::vector<std::string> argv{"tool", "needy", "--verbose"};
  try {
    (void)parse(root, argv);
    FAIL();
  } catch (const ParseStop& s) {
    // The list of names follows the declared order and ends with the built-in `help`.
    EXPECT_NE(s.output().text.find("error: 'tool needy' requires a subcommand but one was not provided\n"
                                   "  [subcommands: show, logs, help]"),
              std::string::npos)
        << s.output().text;
  }
}

// Works one layer below the other tests, on Matches directly. Two kinds of failure are kept apart:
// ParseFailure for a value or subcommand that is absent or unknown, and DefinitionMismatch for
// code that asks for an id or type the command never declared.
TEST(Parser, Conversions) {
  Command root = tree();
  auto matches = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "tool");
    Matches m = parse(root, argv);
    // Moves the inner Matches out while the object returned by take_subcommand() still exists; the
    // lambda returns it by value, so nothing refers to `m` afterwards.
    return std::move(m.take_subcommand()->second);
  };
  // A required set with no chosen subcommand, or a name it does not know.
  Matches empty;
  try {
    (void)fill_group<Needy>(empty);
    FAIL();
  } catch (const ParseFailure& f) {
    EXPECT_EQ(std::string(f.what()), "a subcommand is required but one was not provided");
  }
  Matches other;
  // Set by hand, since parse() refuses an unknown name before a conversion could see it.
  other.set_subcommand("frob", Matches{});
  try {
    (void)fill_group<Needy>(other);
    FAIL();
  } catch (const ParseFailure& f) {
    EXPECT_EQ(std::string(f.what()), "the subcommand 'frob' wasn't recognized");
  }
  // A flag with nothing under its id.
  try {
    Matches m = matches({"t", "logs"});
    auto sub = m.take_subcommand();
    (void)sub->second.take<bool>("follow");  // taken out, as a defective conversion would
    (void)fill_group<Logs>(sub->second);
    FAIL();
  } catch (const ParseFailure& f) {
    // A flag that was not typed is still stored, as false, which is why plain `t logs` converts.
    // Only a missing entry fails, and the message uses the bare id.
    EXPECT_EQ(std::string(f.what()), "the following required argument was not provided: follow");
  }
  // A conversion that asks with the wrong type is a defect.
  Matches m = matches({"t", "--port", "1"});
  EXPECT_THROW((void)m.take<std::string>("port"), DefinitionMismatch);
  // An id the command never declared is treated like a wrong type, not as an absent value.
  EXPECT_THROW((void)m.take<bool>("nosuch"), DefinitionMismatch);
  try {
    (void)m.take<bool>("device");
  } catch (const DefinitionMismatch& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Mismatch between definition and access of `device`. "));
  }
  // The refused take<std::string> above did not clear the mark that `port` was typed.
  EXPECT_TRUE(m.given("port"));
  // given() is about what was typed, contains() about whether there is a value: `engine` has its
  // default "xet", so only the second is true.
  EXPECT_FALSE(m.given("engine"));
  EXPECT_TRUE(m.contains("engine"));
}

TEST(Parser, DefaultsPassTheChecks) {
  // Built by hand, without a group table, so the limit and the default can be set directly on the
  // Arg.
  Command c("x");
  Arg a = Arg::option("port");
  a.type = ValueType::Unsigned;
  a.umax = 65535;
  // 70000 is above the limit of 65535, and since argv holds only the program name, the default is
  // the one possible source of the error.
  a.default_value = "70000";
  c.arg(a);
  std::vector<std::string> argv{"x"};
  try {
    (void)parse(c, argv);
    FAIL();
  } catch (const ParseStop& s) {
    EXPECT_NE(s.output().text.find("70000 is not in 0..=65535"), std::string::npos);
  }
}

TEST(Parser, RenderFailure) {
  // A ParseFailure raised outside parse() is printed like any usage error. The usage line comes
  // from the command passed in, here the root, so it reads `tool <COMMAND>`. The whole text is
  // compared, so any change of wording or spacing shows.
  CliOutput out = render_failure(tree(), ParseFailure::missing_argument("wav"));
  EXPECT_EQ(out.text,
            "error: the following required argument was not provided: wav\n\n"
            "Usage: tool <COMMAND>\n\nFor more information, try '--help'.\n");
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.stream, CliOutput::Stream::Stderr);
}

}  // namespace
}  // namespace j8::cli
