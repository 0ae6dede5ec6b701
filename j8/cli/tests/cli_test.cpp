// The command tree of `j8`: command lines and what they become.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "j8/cli/cli.hpp"
#include "j8/cli/tests/conformance.hpp"

namespace j8::cli {
namespace {

using namespace j8::cli::testing;
using Daemon = CliCommand::Daemon;
using Devices = CliCommand::Devices;
using VoiceAnalyze = CliCommand::VoiceAnalyze;

TEST(CliTree, ParsedRecords) {
  expect_parse<Daemon>({"j8", "daemon"}, [](const Daemon& d) {
    EXPECT_FALSE(d.log_file.has_value());
    EXPECT_FALSE(d.log_default);
    EXPECT_FALSE(d.no_console);
    EXPECT_FALSE(d.connect_only);
  });
  expect_parse<Daemon>({"j8", "daemon", "--log-file", "/tmp/j8 d.log", "--connect-only"}, [](const Daemon& d) {
    EXPECT_EQ(d.log_file, std::filesystem::path("/tmp/j8 d.log"));
    EXPECT_TRUE(d.connect_only);
    EXPECT_FALSE(d.log_default);
    EXPECT_FALSE(d.no_console);
  });
  expect_parse<Daemon>({"j8", "daemon", "--no-console", "--log-default"}, [](const Daemon& d) {
    EXPECT_TRUE(d.no_console);
    EXPECT_TRUE(d.log_default);
  });
  expect_parse<Daemon>({"j8", "daemon", "--log-file=x.log", "--log-default"}, [](const Daemon& d) {
    EXPECT_EQ(d.log_file, std::filesystem::path("x.log"));
    EXPECT_TRUE(d.log_default);
  });
  expect_parse<Devices>({"j8", "devices", "--all"}, [](const Devices& d) {
    EXPECT_FALSE(d.json);
    EXPECT_TRUE(d.all);
  });
  expect_parse<Devices>({"j8", "devices", "--all", "--json"}, [](const Devices& d) {
    EXPECT_TRUE(d.json);
    EXPECT_TRUE(d.all);
  });
  expect_parse<Devices>({"j8", "devices", "--json", "--all"}, [](const Devices& d) {
    EXPECT_TRUE(d.json);
    EXPECT_TRUE(d.all);
  });
  // A path is held as typed, bytes included.
  expect_parse<VoiceAnalyze>({"j8", "voice-analyze", "rec \xff.wav"},
                             [](const VoiceAnalyze& v) { EXPECT_EQ(v.wav.native(), "rec \xff.wav"); });
  expect_parse<VoiceAnalyze>({"j8", "voice-analyze", "-"},
                             [](const VoiceAnalyze& v) { EXPECT_EQ(v.wav.native(), "-"); });
  expect_parse<CliCommand::Install>({"j8", "install"}, [](const CliCommand::Install&) {});
}

TEST(CliTree, Refusals) {
  expect_error({"j8", "voice-analyze"},
               {"error: the following required arguments were not provided:\n  <WAV>", "Usage: j8 voice-analyze <WAV>"});
  expect_error({"j8", "daemon", "--log-file"}, {"a value is required for '--log-file <PATH>' but none was supplied"});
  expect_error({"j8", "daemon", "--version"}, {"error: unexpected argument '--version' found"});
  expect_error({"j8", "daemon", "-V"}, {"error: unexpected argument '-V' found"});
  expect_error({"j8", "install", "anything"}, {"error: unexpected argument 'anything' found"});
  expect_error({"j8", "nosuch"}, {"error: unrecognized subcommand 'nosuch'", "Usage: j8 <COMMAND>"});
  expect_error({"j8", "Daemon"}, {"unrecognized subcommand 'Daemon'"});
  expect_error({"j8", "devices", "--json=true"}, {"unexpected value 'true' for '--json' found"});
  expect_error({"j8", "devices", "--json", "--json"}, {"the argument '--json' cannot be used multiple times"});
  expect_error({"j8", "--json"}, {"unexpected argument '--json' found"});
}

TEST(CliTree, HelpAndVersion) {
  expect_output({"j8", "--version"}, Out::Stdout, 0, {"j8 0.1.10-beta\n"});
  expect_output({"j8", "-V"}, Out::Stdout, 0, {"j8 0.1.10-beta\n"});
  expect_output({"j8"}, Out::Stderr, 2,
                {"J8 Remote: control your own machines over your tailnet\n\nUsage: j8 <COMMAND>"});
  expect_output({"j8", "--help"}, Out::Stdout, 0, {"J8 Remote: control your own machines over your tailnet"});
  expect_output({"j8", "help"}, Out::Stdout, 0, {"J8 Remote: control your own machines over your tailnet"});
  expect_output({"j8", "mcp", "--help"}, Out::Stdout, 0,
                {"Run the MCP server on stdio (add this to Claude Code with `j8 mcp install-claude`)\n"});
  expect_output({"j8", "help", "mcp"}, Out::Stdout, 0,
                {"Run the MCP server on stdio (add this to Claude Code with `j8 mcp install-claude`)\n"});
  expect_output({"j8", "stream", "-h"}, Out::Stdout, 0,
                {"Dirure a device's desktop with J8 Dirure (pairs automatically; never through a cloud relay), or "
                 "manage pairing: `j8 stream pair|unpair|clients <device>`\n"});
  expect_output({"j8", "voice-analyze", "--help"}, Out::Stdout, 0, {"Usage: j8 voice-analyze <WAV>"});
  expect_output({"j8", "help", "voice-analyze"}, Out::Stdout, 0, {"Usage: j8 voice-analyze"});
  // Bare commands whose nested command is required print their help on stderr.
  for (const char* name : {"service", "release"}) {
    std::string usage = std::string("Usage: j8 ") + name + " <COMMAND>";
    expect_output({"j8", name}, Out::Stderr, 2, {usage});
  }
}

TEST(CliTree, RootHelpListsTheCommandsInOrder) {
  ParseOutcome r = parse_cli(std::vector<std::string>{"j8", "--help"});
  const std::string& text = std::get<CliOutput>(r).text;
  auto commands = text.substr(text.find("Commands:\n") + 10);
  commands = commands.substr(0, commands.find("\n\n"));
  std::vector<std::string> listed;
  std::size_t start = 0;
  while (start < commands.size()) {
    std::size_t end = commands.find('\n', start);
    std::string line = commands.substr(start, end - start);
    listed.push_back(line.substr(2, line.find(' ', 2) - 2));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<std::string> expected;
  for (auto n : command_names())
    if (n != "voice-analyze" && n != "release") expected.emplace_back(n);
  expected.emplace_back("help");
  EXPECT_EQ(listed, expected);
  EXPECT_NE(text.find("  daemon        Run the per-machine daemon (binds to this machine's tailnet IP only)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  -V, --version  Print version\n"), std::string::npos) << text;

  std::string daemon = std::get<CliOutput>(parse_cli(std::vector<std::string>{"j8", "daemon", "--help"})).text;
  EXPECT_NE(daemon.find("--log-file <PATH>"), std::string::npos);
  EXPECT_NE(daemon.find("--connect-only"), std::string::npos);
  EXPECT_NE(daemon.find("`\"connect_only\": true` in config.json or `J8_CONNECT_ONLY=1`"), std::string::npos);
  EXPECT_EQ(daemon.find("--log-default"), std::string::npos);
  EXPECT_EQ(daemon.find("--no-console"), std::string::npos);
  EXPECT_EQ(daemon.find("--version"), std::string::npos);
}

TEST(CliTree, EveryCommandHasHelp) {
  for (auto name : command_names()) {
    SCOPED_TRACE(std::string(name));
    ParseOutcome r = parse_cli(std::vector<std::string>{"j8", std::string(name), "--help"});
    const auto* out = std::get_if<CliOutput>(&r);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->stream, Out::Stdout);
    EXPECT_NE(out->text.find("Usage: j8 " + std::string(name)), std::string::npos) << out->text;
  }
}

// Settings the command set puts on the groups' commands.
TEST(CliTree, SettingsOfTheCommandSet) {
  expect_parse<StreamCmd>({"j8", "stream", "mac"}, [](const StreamCmd& s) {
    EXPECT_EQ(s.args.device, "mac");
    EXPECT_EQ(s.args.quality, "1080p60");
    EXPECT_FALSE(s.command.has_value());
  });
  expect_parse<StreamCmd>({"j8", "stream", "pair", "mac"}, [](const StreamCmd& s) {
    ASSERT_TRUE(s.command.has_value());
    EXPECT_EQ(std::get<PairArgs>(*s.command).device, "mac");
    EXPECT_FALSE(s.args.device.has_value());
  });
  // Once stream's own argument is given, no nested command is recognised.
  expect_error({"j8", "stream", "mac", "pair"}, {"unexpected argument 'pair' found"});
  expect_parse<McpArgs>({"j8", "mcp"}, [](const McpArgs& m) { EXPECT_FALSE(m.command.has_value()); });
  expect_parse<McpArgs>({"j8", "mcp", "install-claude"}, [](const McpArgs& m) { EXPECT_TRUE(m.command.has_value()); });
  // Hidden `release` is accepted.
  expect_parse<CliCommand::Release>({"j8", "release", "keygen", "--out", "k"}, [](const CliCommand::Release& r) {
    EXPECT_EQ(std::get<release::Keygen>(r.command).out, std::filesystem::path("k"));
  });
  // Bare commands whose nested command is required print their help on stderr.
  for (const char* name : {"service", "release", "account", "approver", "direct", "fs", "join", "trust"}) {
    expect_output({"j8", name}, Out::Stderr, 2, {std::string("Usage: j8 ") + name});
    expect_output({"j8", name, "help"}, Out::Stdout, 0, {std::string("Usage: j8 ") + name});
    expect_output({"j8", "help", name}, Out::Stdout, 0, {std::string("Usage: j8 ") + name});
  }
}

// A line that names its command first is parsed against that command alone;
// whatever it becomes (a command, help, a refusal) is what the whole tree
// makes of it.
TEST(CliTree, ANamedCommandBecomesWhatTheWholeTreeMakesOfIt) {
  using Seen = std::variant<std::string, CliOutput>;  // the command's name, or the output
  auto whole_tree = [](const std::vector<std::string>& argv) -> Seen {
    try {
      Matches m = parse(Cli::root_command(), argv);
      try {
        return std::string(CliCommand::from_parsed(m).name());
      } catch (const ParseFailure& f) {
        return render_failure(Cli::root_command(), f);
      }
    } catch (const ParseStop& stop) {
      return stop.output();
    }
  };
  const std::vector<std::vector<std::string>> lines = {
      {"j8", "cp", "/a", "mac:/b"},
      {"j8", "cp", "--no-progress", "--json", "/a", "mac:~/b/"},
      {"j8", "cp"},
      {"j8", "cp", "/a"},
      {"j8", "cp", "--help"},
      {"j8", "cp", "--nope", "/a", "mac:/b"},
      {"j8", "cp", "--chunk-mb", "many", "/a", "mac:/b"},
      {"j8", "devices", "--json", "--all"},
      {"j8", "devices", "--json=true"},
      {"j8", "daemon", "--log-file"},
      {"j8", "daemon", "--connect-only"},
      {"j8", "daemon", "--version"},
      {"j8", "stream", "-h"},
      {"j8", "service"},
      {"j8", "release"},
      {"j8", "voice-analyze"},
      {"j8", "fs", "--help"},
      {"j8", "mcp"},
      {"j8", "install", "anything"},
  };
  for (const auto& argv : lines) {
    std::string line = fmt::format("{}", fmt::join(argv, " "));
    Seen want = whole_tree(argv);
    ParseOutcome got = parse_cli(argv);
    if (auto* name = std::get_if<std::string>(&want)) {
      ASSERT_TRUE(std::holds_alternative<Cli>(got)) << line << ": " << std::get<CliOutput>(got).text;
      EXPECT_EQ(std::get<Cli>(got).command.name(), *name) << line;
    } else {
      const auto& w = std::get<CliOutput>(want);
      ASSERT_TRUE(std::holds_alternative<CliOutput>(got)) << line << " became a command";
      const auto& g = std::get<CliOutput>(got);
      EXPECT_EQ(g.text, w.text) << line;
      EXPECT_EQ(g.stream, w.stream) << line;
      EXPECT_EQ(g.exit_code, w.exit_code) << line;
    }
  }
}

TEST(CliTree, ConversionFailures) {
  Command root = Cli::root_command();
  Matches none;
  try {
    (void)CliCommand::from_parsed(none);
    FAIL();
  } catch (const ParseFailure& f) {
    EXPECT_EQ(f.kind(), ParseFailure::Kind::MissingSubcommand);
    CliOutput out = render_failure(root, f);
    EXPECT_EQ(out.text,
              "error: a subcommand is required but one was not provided\n\nUsage: j8 <COMMAND>\n\n"
              "For more information, try '--help'.\n");
    EXPECT_EQ(out.exit_code, 2);
  }
  Matches wrong;
  wrong.set_subcommand("frob", Matches{});
  EXPECT_THROW((void)CliCommand::from_parsed(wrong), ParseFailure);
}

}  // namespace
}  // namespace j8::cli
