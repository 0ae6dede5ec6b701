// The root command, the command set in its fixed order, and the conversion
// of the root matches into Cli.
#include "j8/cli/cli.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace j8::cli {

namespace {

using V = CliCommand::Variant;

// The position in this list is the command's identity: it selects the about text, the alternative
// of `V` and the conversion. "devices" is at 1, so it uses `kAbout[1]` and `convert<1>`. A new
// command goes in at the same place in all three.
constexpr std::array<std::string_view, 33> kNames = {
    "daemon", "devices", "mcp", "approvals", "kill", "join", "trust", "policy", "audit", "connect", "account",
    "direct", "accounts", "fs", "exec", "clip-sync", "voice", "voice-analyze", "service", "uninstall", "install",
    "doctor", "permissions", "awake", "wake", "stream", "selftest", "update", "cursor-color", "captures", "cp",
    "approver", "release"};

// About texts in the same order; empty for the two hidden commands without one.
constexpr std::array<std::string_view, 33> kAbout = {
    "Run the per-machine daemon (binds to this machine's tailnet IP only)",
    "List devices on your tailnet with connection type",
    "Run the MCP server on stdio (add this to Claude Code with `j8 mcp install-claude`)",
    "List, approve or deny requests waiting for a human decision",
    "Show the kill switch (bare `kill` changes nothing), or `kill on` / `kill off` to engage / release it "
    "(locks run/input/files put/agents/terminal)",
    "Ask a device to trust this computer (`join request`, then confirm at that device), wait for the answer, or "
    "cancel it",
    "Show what a device trusts this computer to do, or make it ask each time (`trust ask`; tightens only)",
    "Show or change the access policy of this machine",
    "Show recent audit log entries",
    "R8 Aririre (reach this machine from anywhere, end to end encrypted): status, on/off for this machine",
    "This computer's J8 account (what R8 Aririre signs in with): status, signup, signin, join with a join code, "
    "signout",
    "Z8 Idadar (your home network, no cloud): `direct init` makes this computer the owner's Mac of a new J8 "
    "account",
    "Manage AI accounts: subscriptions, API keys, cloud profiles, organizations",
    "J8 FS: keep a folder saved, encrypted, in a storage folder or bucket; snapshot, restore, fork, diff",
    "Run a command with one account's settings and key in its environment (secrets are never printed)",
    "Keep this machine's clipboard and a device's clipboard in sync (text and images) until Ctrl-C",
    "Talk to a device: send your microphone to its virtual mic, hear its audio, or both",
    "",
    "Install j8d as a background service that starts at login",
    "Remove J8 from this computer: sign out of the J8 account, stop and remove the services, rules and files J8 "
    "added. Leaves nothing of J8's behind",
    "Default install: start j8d at login (and now), stay awake and auto-update on, then check restart readiness",
    "Will this machine come back controllable after a restart? (read-only checks with exact fixes)",
    "macOS: show Screen Recording / Accessibility as the daemon sees them, or make macOS list J8 (`request`)",
    "Show or change stay-awake (keeps the machine reachable)",
    "Wake a sleeping device with Wake-on-LAN, sent from a machine on its network",
    "Dirure a device's desktop with J8 Dirure (pairs automatically; never through a cloud relay), or manage "
    "pairing: `j8 stream pair|unpair|clients <device>`",
    "Health check against one device: info, doctor, a file round trip, a screenshot, a command, and (with --full) "
    "clipboard sync, voice, the J8 viewer and the kill switch",
    "Check for and install signed updates, or switch automatic updates on or off",
    "Show or set the color of the on-screen agent cursor (default: J8 orange)",
    "List stored screenshots, or take one (`--take`)",
    "Copy files or folders between this machine and your devices (`j8 cp ./big.iso mac:~/Downloads/`)",
    "Manage the keys allowed to approve requests from other devices",
    "",
};

constexpr std::string_view kConnectOnlyHelp =
    "Do not use the tailnet: listen on 127.0.0.1 only and be reached through R8 Aririre. (Without this flag the "
    "daemon uses the tailnet when Tailscale is up and Connect-only otherwise; `\"connect_only\": true` in "
    "config.json or `J8_CONNECT_ONLY=1` do the same as the flag.)";

// The members are the ids the arguments are created with. The list stays empty where the arguments
// come from `add_group` or where there are none.
ArgGroup group_of(std::string id, std::vector<std::string> members = {}) {
  return ArgGroup{std::move(id), std::move(members), true, false};
}

// The ids here are the strings `convert` takes the values by, so renaming one means changing it in
// the group, the argument and the conversion together.
void add_daemon(Command& c) {
  c.group(group_of("Daemon", {"log_file", "log_default", "no_console", "connect_only"}));
  Arg log_file = Arg::option("log_file");
  log_file.type = ValueType::Path;
  log_file.value_name = "PATH";
  log_file.help = "Also write logs to this file (used by the systemd user unit)";
  c.arg(std::move(log_file));
  Arg log_default = Arg::flag("log_default");
  log_default.hidden = true;
  log_default.help =
      "Write logs to `j8d.log` in the J8 data dir (used by the service definition inside R8.ara, which cannot "
      "name a per-user path)";
  c.arg(std::move(log_default));
  Arg no_console = Arg::flag("no_console");
  no_console.hidden = true;
  no_console.help = "Detach from the console window (Windows service use)";
  c.arg(std::move(no_console));
  Arg connect_only = Arg::flag("connect_only");
  connect_only.help = std::string(kConnectOnlyHelp);
  c.arg(std::move(connect_only));
}

// Both ids are read back in `convert`, where a flag without a value counts as a failure.
void add_devices(Command& c) {
  c.group(group_of("Devices", {"json", "all"}));
  Arg json = Arg::flag("json");
  json.help = "Print JSON instead of a table";
  c.arg(std::move(json));
  Arg all = Arg::flag("all");
  all.help = "Include tag-owned infrastructure nodes (hidden by default)";
  c.arg(std::move(all));
}

void add_voice_analyze(Command& c) {
  c.group(group_of("VoiceAnalyze", {"wav"}));
  Arg wav = Arg::positional("wav");
  wav.type = ValueType::Path;
  // The parser asks for the path because of this; `convert` still checks it before dereferencing.
  wav.required = true;
  c.arg(std::move(wav));
}

// Adds the arguments of command `I` to `c` (steps 2 of the command set).
template <std::size_t I>
void add_command_args(Command& c) {
  using T = std::variant_alternative_t<I, V>;
  // The choice is made on the type of the alternative while compiling. Commands written out in
  // this file have a branch of their own, and the last branch hands every other type to its own
  // `add_group`. `convert` has the same branches, and the two have to agree on ids and types.
  if constexpr (std::is_same_v<T, CliCommand::Daemon>) {
    add_daemon(c);
  } else if constexpr (std::is_same_v<T, CliCommand::Devices>) {
    add_devices(c);
  } else if constexpr (std::is_same_v<T, CliCommand::VoiceAnalyze>) {
    add_voice_analyze(c);
  } else if constexpr (std::is_same_v<T, CliCommand::Service>) {
    c.group(group_of("Service"));
    add_group<ServiceCommand>(c);
    // The command itself holds nothing but its subcommand, so there is nothing to convert without
    // one.
    c.subcommand_required(true).arg_required_else_help(true);
  } else if constexpr (std::is_same_v<T, CliCommand::Release>) {
    c.group(group_of("Release"));
    add_group<ReleaseCommand>(c);
    c.subcommand_required(true).arg_required_else_help(true);
  } else if constexpr (std::is_same_v<T, CliCommand::Install>) {
    // takes no arguments
  } else if constexpr (std::is_same_v<T, std::unique_ptr<AccountsArgs>>) {
    // The alternative is a `unique_ptr`, so the group has to be named by the type it points to;
    // the last branch would ask for a group of the pointer itself.
    add_group<AccountsArgs>(c);
  } else if constexpr (std::is_same_v<T, std::unique_ptr<FsArgs>>) {
    add_group<FsArgs>(c);
  } else {
    add_group<T>(c);
  }
}

// The counterpart of `add_command_args`: takes the values of command `I` out of its matches and
// builds alternative `I`. Throws `ParseFailure` when a value it needs is not there.
template <std::size_t I>
V convert(Matches& m) {
  using T = std::variant_alternative_t<I, V>;
  if constexpr (std::is_same_v<T, CliCommand::Daemon>) {
    CliCommand::Daemon d;
    // Stays an optional: without the option there is simply no log file path.
    d.log_file = m.take<std::filesystem::path>("log_file");
    // An absent value is an error here, not false. It would mean that the flag was never set up
    // for this command under that id.
    auto flag = [&](const char* id) {
      auto v = m.take<bool>(id);
      if (!v) throw ParseFailure::missing_argument(id);
      return *v;
    };
    d.log_default = flag("log_default");
    d.no_console = flag("no_console");
    d.connect_only = flag("connect_only");
    // Building by index, not by type, ties the result to position `I`, which is what `name()`
    // later reads back.
    return V(std::in_place_index<I>, std::move(d));
  } else if constexpr (std::is_same_v<T, CliCommand::Devices>) {
    CliCommand::Devices d;
    auto json = m.take<bool>("json");
    if (!json) throw ParseFailure::missing_argument("json");
    auto all = m.take<bool>("all");
    if (!all) throw ParseFailure::missing_argument("all");
    d.json = *json;
    d.all = *all;
    return V(std::in_place_index<I>, d);
  } else if constexpr (std::is_same_v<T, CliCommand::VoiceAnalyze>) {
    auto wav = m.take<std::filesystem::path>("wav");
    if (!wav) throw ParseFailure::missing_argument("wav");
    return V(std::in_place_index<I>, CliCommand::VoiceAnalyze{std::move(*wav)});
  } else if constexpr (std::is_same_v<T, CliCommand::Service>) {
    return V(std::in_place_index<I>, CliCommand::Service{fill_group<ServiceCommand>(m)});
  } else if constexpr (std::is_same_v<T, CliCommand::Release>) {
    return V(std::in_place_index<I>, CliCommand::Release{fill_group<ReleaseCommand>(m)});
  } else if constexpr (std::is_same_v<T, CliCommand::Install>) {
    return V(std::in_place_index<I>, CliCommand::Install{});
  } else if constexpr (std::is_same_v<T, std::unique_ptr<AccountsArgs>>) {
    // The group is filled as a plain value and then moved to the heap, since this alternative
    // holds a pointer.
    return V(std::in_place_index<I>, std::make_unique<AccountsArgs>(fill_group<AccountsArgs>(m)));
  } else if constexpr (std::is_same_v<T, std::unique_ptr<FsArgs>>) {
    return V(std::in_place_index<I>, std::make_unique<FsArgs>(fill_group<FsArgs>(m)));
  } else {
    return V(std::in_place_index<I>, fill_group<T>(m));
  }
}

template <std::size_t I>
Command command_at() {
  Command c{std::string(kNames[I])};
  add_command_args<I>(c);
  // An empty about text is not set at all, so the command has none rather than a blank one.
  if (!kAbout[I].empty()) c.about(std::string(kAbout[I])).long_about(std::nullopt);
  // These are the two commands whose about text is empty. They are still parsed and converted like
  // the others.
  if (kNames[I] == "voice-analyze" || kNames[I] == "release") c.hidden(true);
  // `stream` is used either with arguments of its own or with a subcommand such as `pair`. The two
  // do not mix, and giving a subcommand lifts the need for the required arguments.
  if (kNames[I] == "stream") c.args_conflicts_with_subcommands(true).subcommand_negates_reqs(true);
  return c;
}

// The comma fold runs from left to right, so the commands are added in the order of `kNames`.
template <std::size_t... I>
void add_all(Command& root, std::index_sequence<I...>) {
  (root.subcommand(command_at<I>()), ...);
}

// Only the command named `name`; false when no command has that name.
template <std::size_t... I>
bool add_named(Command& root, std::string_view name, std::index_sequence<I...>) {
  // The fold stops at the first match, so no other command is built. For "mcp" the names at 0 and
  // 1 are compared, then `command_at<2>` runs. The `, true` makes the result of adding the command
  // count as found.
  return ((kNames[I] == name && (root.subcommand(command_at<I>()), true)) || ...);
}

// Turns an index known only at run time into the matching `convert<I>` through a table of function
// pointers. The index is not checked, so it has to be a position in `kNames`.
template <std::size_t... I>
V convert_index(std::size_t index, Matches& m, std::index_sequence<I...>) {
  using Convert = V (*)(Matches&);
  static constexpr Convert converts[] = {&convert<I>...};
  return converts[index](m);
}

}  // namespace

// Compares the counts only. Two names swapped in the list would still compile, so the order has to
// be kept by hand.
static_assert(std::variant_size_v<V> == kNames.size());

// The span points at a constant of static storage, so it stays valid for the whole run.
std::span<const std::string_view> command_names() { return kNames; }

// Adds to the caller's root and returns that same object, for chaining.
Command& CliCommand::add_subcommands(Command& root) {
  add_all(root, std::make_index_sequence<kNames.size()>{});
  return root;
}

// Takes the subcommand out of `root`, so the matches serve for one conversion. The name is looked
// up in `kNames` and its position selects the conversion: "devices" is found at 1 and runs
// `convert<1>`. No subcommand and an unknown name are separate failures.
CliCommand CliCommand::from_parsed(Matches& root) {
  auto sub = root.take_subcommand();
  if (!sub) throw ParseFailure::missing_subcommand();
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == sub->first)
      return CliCommand{convert_index(i, sub->second, std::make_index_sequence<kNames.size()>{})};
  throw ParseFailure::invalid_subcommand(sub->first);
}

// Works because each alternative sits at the index of its name.
std::string_view CliCommand::name() const { return kNames[value.index()]; }

namespace {

// The root with every command, or with the one named `only`.
Command root_with(std::optional<std::string_view> only) {
  Command root("j8");
  root.group(group_of("Cli"));
  // The result is ignored: a name that is not in the list would leave a root without commands.
  // `parse_named_command` checks the name before it comes here.
  if (only) add_named(root, *only, std::make_index_sequence<kNames.size()>{});
  else CliCommand::add_subcommands(root);
  // Set for both kinds of root, so the short parse and the full one work under the same root
  // settings.
  root.subcommand_required(true).arg_required_else_help(true);
  root.version(std::string(kVersion));
  root.about(std::string(kRootAbout));
  return root;
}

// A command line that names its command first is parsed against that
// command alone: setting up every command's arguments took a few
// milliseconds of each start. Nothing when that parse does not simply
// succeed (help, version, a failure): the full parse then says what it says.
std::optional<Cli> parse_named_command(std::span<const std::string> argv) {
  // `argv[0]` is the program, so the command is at 1. A line that starts with an option, such as
  // `j8 --help`, is not in the list and goes to the full parse.
  if (argv.size() < 2 || std::find(kNames.begin(), kNames.end(), argv[1]) == kNames.end()) return std::nullopt;
  try {
    // This root knows a single command, so any help or error text made from it could not show the
    // others. That is why both exceptions below are dropped.
    Command root = root_with(argv[1]);
    Matches m = parse(root, argv);
    // The conversion is inside the `try` as well: a value missing here also leads to the full
    // parse.
    return Cli{CliCommand::from_parsed(m)};
  } catch (const ParseFailure&) {
  } catch (const ParseStop&) {
  }
  return std::nullopt;
}

}  // namespace

Command Cli::root_command() { return root_with(std::nullopt); }

// Goes from the cheapest way to the dearest: the version alone, then the named command, then the
// whole tree. Only the last one produces help and error output.
ParseOutcome parse_cli(std::span<const std::string> argv) {
  // The version alone is asked for by scripts, often: it needs no command tree.
  if (argv.size() == 2 && (argv[1] == "--version" || argv[1] == "-V")) {
    return CliOutput{"j8 " + std::string(kVersion) + "\n", CliOutput::Stream::Stdout, 0};
  }
  // Moved because a `Cli` can hold `unique_ptr` alternatives and so cannot be copied.
  if (auto cli = parse_named_command(argv)) return std::move(*cli);
  try {
    Command root = Cli::root_command();
    Matches m = parse(root, argv);
    // Covers the conversion alone. Its `ParseFailure` has no finished output yet and is rendered
    // against a newly built full root, while a `ParseStop` already carries the output that the
    // outer handler returns.
    try {
      return Cli{CliCommand::from_parsed(m)};
    } catch (const ParseFailure& f) {
      return render_failure(Cli::root_command(), f);
    }
  } catch (const ParseStop& stop) {
    return stop.output();
  }
}

}  // namespace j8::cli
