// How groups register themselves, and what a group's fill reports when the
// parse result lacks a value or names a subcommand the group does not know.
// A successful parse never gets there, so values are removed from real parse
// results by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "j8/cli/groups/all.hpp"

namespace j8::cli::groups_test {
namespace {

// Parses argv against a command carrying only group T, empties the listed
// ids, optionally replaces the chosen subcommand, and fills T.
template <class T>
std::string fill_outcome(std::vector<std::string> argv, std::vector<std::string> emptied,
                         std::optional<std::string> subcommand = std::nullopt) {
  Command cmd(argv.front());
  add_group<T>(cmd);
  Matches m = parse(cmd, argv);
  for (const auto& id : emptied)
    if (auto* e = m.find(id)) e->values.clear();
  if (subcommand) {
    (void)m.take_subcommand();
    m.set_subcommand(*subcommand, Matches{});
  }
  try {
    (void)fill_group<T>(m);
    return "filled";
  } catch (const ParseFailure& f) {
    return f.what();
  }
}

// A parse result with no values and no subcommand at all.
template <class T>
std::string fill_empty(std::optional<std::string> subcommand = std::nullopt) {
  Matches m;
  if (subcommand) m.set_subcommand(*subcommand, Matches{});
  try {
    (void)fill_group<T>(m);
    return "filled";
  } catch (const ParseFailure& f) {
    return f.what();
  }
}

constexpr const char* kMissing = "the following required argument was not provided: ";
constexpr const char* kNoSub = "a subcommand is required but one was not provided";

TEST(FillMessages, MissingValuesNameTheId) {
  struct Row {
    std::string got;
    std::string want;
  };
  const std::vector<Row> rows{
      {fill_outcome<UnpairArgs>({"unpair", "mybox", "--forget-identity"}, {"forget_identity"}),
       std::string(kMissing) + "forget_identity"},
      {fill_outcome<StreamArgs>({"stream"}, {"quality"}), std::string(kMissing) + "quality"},
      {fill_outcome<StreamArgs>({"stream", "box"}, {"device", "dry_run"}), std::string(kMissing) + "dry_run"},
      // The first missing field in declaration order is the one reported.
      {fill_outcome<RequestArgs>({"request", "d", "--pubkey", "k", "--label", "l"}, {"trust", "device"}),
       std::string(kMissing) + "device"},
      {fill_outcome<RequestArgs>({"request", "d", "--pubkey", "k", "--label", "l"}, {"stream_client_id", "no_wait"}),
       std::string(kMissing) + "no_wait"},
      {fill_outcome<CreateArgs>({"create", "w", "d"}, {"engine", "region"}), std::string(kMissing) + "region"},
      {fill_outcome<CreateArgs>({"create", "w", "d"}, {"local", "endpoint", "bucket", "prefix"}), "filled"},
      {fill_outcome<fs::JoinArgs>({"join", "w", "d", "--bundle", "b", "--prefix", "p"}, {"prefix"}),
       std::string(kMissing) + "prefix"},
      {fill_outcome<ExecArgs>({"exec", "--account", "a", "ls"}, {"account"}), std::string(kMissing) + "account"},
      {fill_outcome<ExecArgs>({"exec", "--account", "a", "ls"}, {"cmd"}), "filled"},
      {fill_outcome<DisplaysArgs>({"displays", "d"}, {"json"}), std::string(kMissing) + "json"},
      {fill_outcome<InstallArgs>({"install-claude"}, {"scope"}), std::string(kMissing) + "scope"},
      {fill_outcome<AuditArgs>({"audit"}, {"limit"}), std::string(kMissing) + "limit"},
      {fill_outcome<SelftestArgs>({"selftest", "--peer", "p"}, {"peer"}), std::string(kMissing) + "peer"},
      {fill_outcome<SelftestArgs>({"selftest", "--peer", "p"}, {"file_mb"}), std::string(kMissing) + "file_mb"},
      {fill_outcome<service::Logs>({"logs"}, {"lines"}), std::string(kMissing) + "lines"},
      {fill_outcome<VoiceArgs>({"voice", "mac"}, {"frame_ms"}), std::string(kMissing) + "frame_ms"},
      {fill_outcome<KillArgs>({"kill"}, {"off"}), std::string(kMissing) + "off"},
      {fill_outcome<ApprovalsArgs>({"approvals", "approve", "7"}, {"json"}), std::string(kMissing) + "json"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(FillMessages, SubcommandSets) {
  struct Row {
    std::string got;
    std::string want;
  };
  const std::vector<Row> rows{
      {fill_empty<TrustArgs>(), kNoSub},
      {fill_empty<AccountArgs>(), kNoSub},
      {fill_empty<DirectArgs>(), kNoSub},
      {fill_empty<ApproverArgs>(), kNoSub},
      {fill_empty<join::JoinArgs>(), kNoSub},
      {fill_empty<ServiceCommand>(), kNoSub},
      {fill_empty<ReleaseCommand>(), kNoSub},
      {fill_empty<account::CloudApprover>(), kNoSub},
      {fill_empty<TrustArgs>("full"), "the subcommand 'full' wasn't recognized"},
      {fill_empty<ReleaseCommand>("Sign"), "the subcommand 'Sign' wasn't recognized"},
      {fill_empty<ServiceCommand>("restart"), "the subcommand 'restart' wasn't recognized"},
      // An optional set ignores a name it does not know and keeps its own
      // arguments.
      {fill_outcome<PolicyArgs>({"policy", "--device", "pc"}, {}, "frob"), "filled"},
      {fill_outcome<ConnectArgs>({"connect", "--json"}, {}, "frob"), "filled"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

// A fill failure of a subcommand's group reaches the caller unchanged.
TEST(FillMessages, NestedFailurePassesThrough) {
  Command cmd("fs");
  add_group<FsArgs>(cmd);
  Matches m = parse(cmd, std::vector<std::string>{"fs", "create", "w", "d"});
  auto sub = m.take_subcommand();
  ASSERT_TRUE(sub.has_value());
  sub->second.find("allow_http")->values.clear();
  m.set_subcommand(sub->first, std::move(sub->second));
  try {
    (void)fill_group<FsArgs>(m);
    ADD_FAILURE() << "filled";
  } catch (const ParseFailure& f) {
    EXPECT_EQ(std::string(f.what()), std::string(kMissing) + "allow_http");
    EXPECT_EQ(f.kind(), ParseFailure::Kind::MissingRequiredArgument);
  }
}

}  // namespace
}  // namespace j8::cli::groups_test

namespace j8::cli::groups_test {
namespace {

struct GroupIds {
  std::string id;
  std::vector<std::string> members;
  bool operator==(const GroupIds&) const = default;
};

template <class T>
std::vector<GroupIds> groups_of() {
  Command cmd("c");
  add_group<T>(cmd);
  std::vector<GroupIds> out;
  for (const auto& g : cmd.groups()) {
    EXPECT_TRUE(g.multiple) << g.id;
    EXPECT_FALSE(g.required) << g.id;
    out.push_back({g.id, g.members});
  }
  return out;
}

// Each record registers an argument group named after it that lists its own
// argument ids in declaration order (an embedded group lists its own).
TEST(Registration, ArgumentGroupsNameTheirOwnIds) {
  using G = std::vector<GroupIds>;
  EXPECT_EQ(groups_of<StreamCmd>(), (G{{"StreamCmd", {}}, {"StreamArgs", {"device", "quality", "app", "dry_run"}}}));
  EXPECT_EQ(groups_of<FsArgs>(), (G{{"FsArgs", {"device", "json"}}}));
  EXPECT_EQ(groups_of<CreateArgs>(),
            (G{{"CreateArgs",
                {"name", "folder", "local", "endpoint", "bucket", "region", "allow_http", "prefix", "engine",
                 "credentials_stdin"}}}));
  EXPECT_EQ(groups_of<fs::Join>(),
            (G{{"JoinArgs",
                {"name", "folder", "bundle", "local", "endpoint", "bucket", "region", "allow_http", "prefix",
                 "engine", "credentials_stdin"}}}));
  EXPECT_EQ(groups_of<RequestArgs>(),
            (G{{"RequestArgs", {"device", "pubkey", "label", "streaming", "stream_client_id", "trust", "json", "no_wait"}}}));
  EXPECT_EQ(groups_of<account::Signin>(),
            (G{{"AuthArgs", {"name", "no_open", "allow_server", "bootstrap_stdin", "email", "json"}}}));
  EXPECT_EQ(groups_of<ApprovalsArgs>(), (G{{"ApprovalsArgs", {"device", "json", "key"}}}));
  EXPECT_EQ(groups_of<TrustArgs>(), (G{{"TrustArgs", {}}}));
  EXPECT_EQ(groups_of<release::Sign>(), (G{{"Sign", {"key", "context", "file"}}}));
  EXPECT_EQ(groups_of<ExecArgs>(), (G{{"ExecArgs", {"account", "cmd"}}}));
}

// Nested commands come in the order of their set, with hidden ones kept.
TEST(Registration, SubcommandOrder) {
  auto names = [](const Command& c) {
    std::vector<std::string> out;
    for (const auto& s : c.subcommands()) out.push_back(s.name() + (s.is_hidden() ? "(hidden)" : ""));
    return out;
  };
  Command stream("stream");
  add_group<StreamCmd>(stream);
  EXPECT_EQ(names(stream), (std::vector<std::string>{"pair", "unpair", "clients", "displays", "host-secret(hidden)"}));
  EXPECT_FALSE(stream.is_subcommand_required());
  Command account("account");
  add_group<AccountArgs>(account);
  EXPECT_EQ(names(account),
            (std::vector<std::string>{"status", "signup", "signin", "join", "import", "fix-email", "cloud-approver",
                                      "signout", "devices", "remove", "unlock"}));
  EXPECT_TRUE(account.is_subcommand_required());
  EXPECT_TRUE(account.is_arg_required_else_help());
  EXPECT_TRUE(account.find_subcommand("cloud-approver")->is_subcommand_required());
  Command fs("fs");
  add_group<FsArgs>(fs);
  EXPECT_EQ(names(fs), (std::vector<std::string>{"list", "create", "join", "status", "snapshot", "restore", "fork",
                                                 "diff", "log", "heads", "gc", "verify", "sync", "recovery", "keys",
                                                 "credentials", "forget"}));
  Command policy("policy");
  add_group<PolicyArgs>(policy);
  EXPECT_EQ(names(policy), (std::vector<std::string>{"show", "set", "unset", "timeout"}));
  EXPECT_FALSE(policy.is_subcommand_required());
  EXPECT_FALSE(policy.is_arg_required_else_help());
}

}  // namespace
}  // namespace j8::cli::groups_test
