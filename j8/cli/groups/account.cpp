// Argument groups of `j8 account` and `j8 direct`.
#include "j8/cli/groups/rows.hpp"
#include "platform/machine_kind.hpp"

namespace j8::cli::groups {

namespace {
// Shared by the AuthArgs, account::JoinArgs and direct::Init tables, so the three commands
// describe --name alike.
constexpr const char* kNameHelp = "How this computer is named in the account (default: its host name)";
constexpr const char* kBootstrapHelp =
    "Read the one-time OWNER_BOOTSTRAP secret from stdin (one line) instead of $J8_OWNER_BOOTSTRAP. "
    "It is never an argument";
}  // namespace

// Serves both signup and signin, whose records derive from AuthArgs. That is why the limits
// "signin only" and "with --email" stand in the help text: the rows are the same for both
// commands, and no row here ties one option to another.
template <>
const Table<AuthArgs>& table<AuthArgs>() {
  using R = AuthArgs;
  // A function-local static: the table is built once, on the first call, and later calls return
  // the same object. The other tables in this file work the same way, so the returned reference
  // stays valid until the program ends.
  static const Table<R> t{"AuthArgs", {
      arg(&R::name, "name").help(kNameHelp),
      arg(&R::no_open, "no_open").help("Print the address but do not open the browser"),
      arg(&R::allow_server, "allow_server").value_name("URL").hidden()
          .help("Development and tests only: use this account service instead of the configured one"),
      arg(&R::bootstrap_stdin, "bootstrap_stdin")
          .help("Sign-up on a single-owner server: read its one-time owner bootstrap secret from stdin "
                "(one line) instead of $J8_OWNER_BOOTSTRAP"),
      arg(&R::email, "email").value_name("ADDRESS")
          .help("Sign in with an emailed 6-digit code instead of a passkey (`signin` only). The code is "
                "read from stdin when it is asked for"),
      arg(&R::json, "json")
          .help("With --email: print one JSON event per line on stdout (the code is still read as one "
                "line from stdin)"),
  }};
  return t;
}

// Used by import and fix-email through their derived records. Here email is a plain string,
// whereas AuthArgs holds it as an optional, so code reading an ImportArgs cannot tell a missing
// address from an empty one.
template <>
const Table<ImportArgs>& table<ImportArgs>() {
  using R = ImportArgs;
  static const Table<R> t{"ImportArgs", {
      arg(&R::email, "email").value_name("ADDRESS")
          .help("Your email address: the account service will send sign-in codes to it. It is signed "
                "with the owner key, so the service cannot add another"),
      arg(&R::bootstrap_stdin, "bootstrap_stdin").help(kBootstrapHelp),
      arg(&R::json, "json").help("Print JSON"),
  }};
  return t;
}

// These rows reach `cloud-approver approve` through account::Approve, which derives from this
// record and adds no fields.
template <>
const Table<CloudApproveArgs>& table<CloudApproveArgs>() {
  using R = CloudApproveArgs;
  static const Table<R> t{"CloudApproveArgs", {
      arg(&R::bootstrap_stdin, "bootstrap_stdin").help(kBootstrapHelp),
      arg(&R::json, "json").help("Print JSON"),
  }};
  return t;
}

// The account:: qualifier matters, because join::JoinArgs is a separate record for `j8 join`.
// There is no row for the code itself: code_stdin only chooses where it is read from, which keeps
// the code off the command line.
template <>
const Table<account::JoinArgs>& table<account::JoinArgs>() {
  using R = account::JoinArgs;
  static const Table<R> t{"JoinArgs", {
      arg(&R::code_stdin, "code_stdin")
          .help("Read the join code from stdin (one line) instead of $J8_JOIN_CODE"),
      arg(&R::name, "name").help(kNameHelp),
      arg(&R::wait, "wait").help("Wait here until the other computer approves this one"),
      arg(&R::allow_server, "allow_server").value_name("URL").hidden()
          .help("Development and tests only: accept a join code for exactly this account service "
                "instead of the configured one"),
  }};
  return t;
}

// Takes no bootstrap_stdin, unlike approve, so the two alternatives of CloudApproverCommand need
// separate tables.
template <>
const Table<account::Revoke>& table<account::Revoke>() {
  using R = account::Revoke;
  static const Table<R> t{"Revoke", {arg(&R::json, "json").help("Print JSON")}};
  return t;
}

template <>
const Table<account::Status>& table<account::Status>() {
  using R = account::Status;
  static const Table<R> t{"Status", {arg(&R::json, "json").help("Print JSON")}};
  return t;
}

// The single row hands parsing on to the nested set; the names and texts come from
// SubcommandSet<CloudApproverCommand>::subs() below.
template <>
const Table<account::CloudApprover>& table<account::CloudApprover>() {
  using R = account::CloudApprover;
  static const Table<R> t{"CloudApprover", {subcommands(&R::command)}};
  return t;
}

template <>
const Table<account::Devices>& table<account::Devices>() {
  using R = account::Devices;
  static const Table<R> t{"Devices", {arg(&R::json, "json").help("Print JSON")}};
  return t;
}

// The text is stored as typed. Matching it against an id, the start of an id or a name is left to
// whoever uses the record.
template <>
const Table<account::Remove>& table<account::Remove>() {
  using R = account::Remove;
  static const Table<R> t{"Remove", {
      arg(&R::device, "device").positional()
          .help("The computer's id (see `j8 account devices`), a unique start of it, or its exact name"),
  }};
  return t;
}

// The record has no options of its own: whatever follows `account` belongs to one of the
// alternatives of AccountCommand.
template <>
const Table<AccountArgs>& table<AccountArgs>() {
  using R = AccountArgs;
  static const Table<R> t{"AccountArgs", {subcommands(&R::command)}};
  return t;
}

template <>
const Table<direct::Init>& table<direct::Init>() {
  using R = direct::Init;
  static const Table<R> t{"Init", {
      arg(&R::name, "name").help(kNameHelp),
      arg(&R::json, "json").help("Print JSON"),
  }};
  return t;
}

// DirectCommand has one alternative, yet it goes through the same nested form as AccountCommand,
// so another command needs a new alternative and an entry in subs().
template <>
const Table<DirectArgs>& table<DirectArgs>() {
  using R = DirectArgs;
  static const Table<R> t{"DirectArgs", {subcommands(&R::command)}};
  return t;
}

}  // namespace j8::cli::groups

namespace j8::cli {

// One line for each table above, twelve in all; a new table needs its line here too. Signup,
// Signin, Join, Import, FixEmail and Approve have none because they derive from a listed record,
// and Signout and Unlock have no fields.
J8_CLI_FROM_TABLE(AuthArgs)
J8_CLI_FROM_TABLE(ImportArgs)
J8_CLI_FROM_TABLE(CloudApproveArgs)
J8_CLI_FROM_TABLE(account::JoinArgs)
J8_CLI_FROM_TABLE(account::Revoke)
J8_CLI_FROM_TABLE(account::Status)
J8_CLI_FROM_TABLE(account::CloudApprover)
J8_CLI_FROM_TABLE(account::Devices)
J8_CLI_FROM_TABLE(account::Remove)
J8_CLI_FROM_TABLE(AccountArgs)
J8_CLI_FROM_TABLE(direct::Init)
J8_CLI_FROM_TABLE(DirectArgs)

namespace {
// What a change asks for at this computer, in the short form of help texts.
const std::string kSignIn = platform::sign_in_choices(platform::kThisMachine, "your password", true);
// Ends without punctuation because the entries go on with ", once: ..." or ": ...". Like kSignIn,
// it is built during static initialisation, so subs() must not be called from another file's
// static initialiser, where both strings might still be unbuilt.
const std::string kOnTheOwners = "On " + std::string(platform::owner_name(platform::kThisMachine));
}  // namespace

// The order follows CloudApproverCommand: approve is alternative 0 and revoke is 1. Change both
// places together.
std::vector<Sub> SubcommandSet<CloudApproverCommand>::subs() {
  return {
      {"approve",
       "Add V8 Edizu to an account that is already on the account service (an import adds it by "
       "itself)"},
      {"revoke",
       "Remove V8 Edizu: every computer that joined by an emailed code loses access. Cannot be undone"},
  };
}

// Eleven entries in the order of the eleven alternatives of AccountCommand, from status at 0 to
// unlock at 10; "fix-email" at 5 goes with account::FixEmail. Moving or adding an entry means
// doing the same in the variant. The texts that change something name the sign-in choices of this
// platform, so they are put together at run time.
std::vector<Sub> SubcommandSet<AccountCommand>::subs() {
  return {
      {"status", "Is this computer in an J8 account, and is it approved?"},
      {"signup", "Create an J8 account with a passkey (opens your browser)"},
      {"signin", "Sign in to your J8 account with a passkey (opens your browser)"},
      {"join",
       "Join an account with a join code from \"Add computer\" (read from $J8_JOIN_CODE, never from "
       "arguments)"},
      {"import",
       kOnTheOwners + ", once: copy the Z8 Idadar account to the account service and link your "
       "email (asks for " + kSignIn + ")"},
      {"fix-email",
       kOnTheOwners + ": correct the address `import` linked (a typo means no sign-in code ever "
       "arrives). Asks for " + kSignIn},
      {"cloud-approver",
       kOnTheOwners + ": V8 Edizu, the approver that lets a computer join with an emailed code and "
       "no approval. `approve` adds it to an account that was imported earlier; `revoke` removes it "
       "and so every computer that joined that way. Asks for " + kSignIn},
      {"signout", "Remove this computer from its J8 account"},
      {"devices", "List the computers in this J8 account"},
      {"remove",
       "Remove a computer from the J8 account (by id, id prefix or name; asks for " + kSignIn + " here)"},
      {"unlock",
       "Allow this build of j8 to read the account key from the OS keychain (a dialog may appear once; "
       "choose Always Allow)"},
  };
}

// The explicit std::string gives the first plus a string operand, since two plain literals or
// pointers cannot be added.
std::vector<Sub> SubcommandSet<DirectCommand>::subs() {
  return {
      {"init",
       "Make THIS computer " + std::string(platform::owner_name(platform::kThisMachine)) +
           " of a new J8 account (home network only; asks for " + kSignIn + ")"},
  };
}

}  // namespace j8::cli
