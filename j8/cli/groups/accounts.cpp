// Argument groups of `j8 accounts`, `j8 exec` and `j8 approver`.
#include "j8/cli/groups/rows.hpp"

namespace j8::cli::groups {

// tool and auth are closed lists, while provider is open in this table and names its choices only
// in the help text. No row takes the API key itself: key_stdin picks stdin as its source, and
// key_env is the name of a variable. Some label and id rows have no help text.
template <>
const Table<AddArgs>& table<AddArgs>() {
  using R = AddArgs;
  // Built on the first call and shared from then on, as are the other tables in this file.
  static const Table<R> t{"AddArgs", {
      arg(&R::tool, "tool").possible_values({"claude", "codex", "gemini", "any"})
          .help("claude, codex, gemini or any"),
      arg(&R::label, "label").help("A name you will recognize"),
      arg(&R::provider, "provider")
          .help("anthropic, openai, google, openrouter, aws-bedrock, gcp-vertex or custom (default: the "
                "tool's own)"),
      arg(&R::auth, "auth").possible_values({"subscription_login", "api_key", "cloud_profile"})
          .help("subscription_login (default), api_key or cloud_profile"),
      arg(&R::org_label, "org_label"),
      arg(&R::org_id, "org_id"),
      arg(&R::workspace_label, "workspace_label"),
      arg(&R::workspace_id, "workspace_id"),
      arg(&R::project_label, "project_label"),
      arg(&R::project_id, "project_id"),
      arg(&R::base_url, "base_url").help("Use an API endpoint other than the provider's default"),
      arg(&R::profile, "profile").help("Cloud profile: the AWS profile or gcloud configuration name"),
      arg(&R::region, "region"),
      arg(&R::gcp_project, "gcp_project").help("gcp-vertex: the Google Cloud project id"),
      arg(&R::key_env, "key_env").help("custom provider: the environment variable the key is passed as"),
      arg(&R::base_url_env, "base_url_env")
          .help("custom provider: the environment variable the base URL is passed as"),
      arg(&R::key_stdin, "key_stdin").help("Read the API key from stdin instead of asking for it"),
  }};
  return t;
}

// Separate from approver::List, which takes a device where this one takes json; the qualifier
// picks the right record.
template <>
const Table<accounts::List>& table<accounts::List>() {
  using R = accounts::List;
  static const Table<R> t{"List", {arg(&R::json, "json").help("Print JSON")}};
  return t;
}

// Takes the account's id. The records named Remove differ by namespace: account::Remove takes a
// device, and approver::Remove a fingerprint.
template <>
const Table<accounts::Remove>& table<accounts::Remove>() {
  using R = accounts::Remove;
  static const Table<R> t{"Remove", {arg(&R::id, "id").positional()}};
  return t;
}

// Only the id is asked for, with no row for the tool whose default changes.
template <>
const Table<accounts::Use>& table<accounts::Use>() {
  using R = accounts::Use;
  static const Table<R> t{"Use", {arg(&R::id, "id").positional()}};
  return t;
}

// The device to send to is an option, not a second positional, so the two values cannot be swapped
// by their order. It is separate from --device of AccountsArgs, which picks the machine to talk
// to: one command line may name both.
template <>
const Table<accounts::Share>& table<accounts::Share>() {
  using R = accounts::Share;
  static const Table<R> t{"Share", {
      arg(&R::id, "id").positional(),
      arg(&R::to, "to").value_name("DEVICE").help("The device to send it to"),
  }};
  return t;
}

// device sits beside the nested command instead of inside each alternative, so one field serves
// them all, and it is marked global for that reason. A nested table should not define a second
// "device" id.
template <>
const Table<AccountsArgs>& table<AccountsArgs>() {
  using R = AccountsArgs;
  static const Table<R> t{"AccountsArgs", {
      subcommands(&R::command),
      arg(&R::device, "device").value_name("NAME").global()
          .help("Talk to this device instead of this machine"),
  }};
  return t;
}

// required() is spelled out here, unlike on the other positional rows of this file.
// trailing_var_arg() lets cmd collect the rest of the line: in `j8 exec --account ID -- ls -l`,
// the -l belongs to ls and not to j8.
template <>
const Table<ExecArgs>& table<ExecArgs>() {
  using R = ExecArgs;
  static const Table<R> t{"ExecArgs", {
      arg(&R::account, "account").value_name("ID")
          .help("The account (an id from `j8 accounts`) whose settings and key the command gets"),
      arg(&R::cmd, "cmd").positional().required().trailing_var_arg()
          .help("The command and its arguments, after `--`"),
  }};
  return t;
}

// The key is taken as text, and this row does not check its length. In padded Base64, 32 bytes
// make 44 characters: eleven groups of four.
template <>
const Table<approver::Add>& table<approver::Add>() {
  using R = approver::Add;
  static const Table<R> t{"Add", {
      arg(&R::pubkey, "pubkey").positional().help("Base64 of the 32-byte ed25519 public key"),
      arg(&R::label, "label"),
  }};
  return t;
}

// Here device is an ordinary option of list alone; add, remove and keygen have no such row.
template <>
const Table<approver::List>& table<approver::List>() {
  using R = approver::List;
  static const Table<R> t{"List", {arg(&R::device, "device").value_name("NAME")}};
  return t;
}

// Keys are picked by fingerprint, not by the label given to add.
template <>
const Table<approver::Remove>& table<approver::Remove>() {
  using R = approver::Remove;
  static const Table<R> t{"Remove", {arg(&R::fingerprint, "fingerprint").positional()}};
  return t;
}

template <>
const Table<approver::Keygen>& table<approver::Keygen>() {
  using R = approver::Keygen;
  static const Table<R> t{"Keygen", {arg(&R::out, "out")}};
  return t;
}

// Holds the nested command and nothing else, so there is no option shared by the approver
// commands.
template <>
const Table<ApproverArgs>& table<ApproverArgs>() {
  using R = ApproverArgs;
  static const Table<R> t{"ApproverArgs", {subcommands(&R::command)}};
  return t;
}

}  // namespace j8::cli::groups

namespace j8::cli {

// Twelve lines for the twelve tables above. They stand outside the groups namespace, so the names
// are looked up from j8::cli.
J8_CLI_FROM_TABLE(AddArgs)
J8_CLI_FROM_TABLE(accounts::List)
J8_CLI_FROM_TABLE(accounts::Remove)
J8_CLI_FROM_TABLE(accounts::Use)
J8_CLI_FROM_TABLE(accounts::Share)
J8_CLI_FROM_TABLE(AccountsArgs)
J8_CLI_FROM_TABLE(ExecArgs)
J8_CLI_FROM_TABLE(approver::Add)
J8_CLI_FROM_TABLE(approver::List)
J8_CLI_FROM_TABLE(approver::Remove)
J8_CLI_FROM_TABLE(approver::Keygen)
J8_CLI_FROM_TABLE(ApproverArgs)

std::vector<Sub> SubcommandSet<AccountsCommand>::subs() {
  // Each entry stands for one alternative of AccountsCommand, so add, move or remove the two
  // together.
  return {
      {"list", "Show the accounts on this machine (the default)"},
      {"add", "Add an account. API keys are read from stdin or a hidden prompt, never from arguments"},
      {"remove", "Remove an account (and its key from the keychain)"},
      {"use", "Make an account the default for its tool on this machine"},
      {"share",
       "Send an API-key or cloud-profile account to another of your devices (the person there "
       "approves it)"},
  };
}

// Each of the four names has its own table above. The keygen text promises a private key file with
// mode 0600, so it has to change along with the handler that writes the file.
std::vector<Sub> SubcommandSet<ApproverCommand>::subs() {
  return {
      {"add",
       "Register a public key that may approve requests from another device. This is a local, "
       "administrative action on this machine"},
      {"list", "List registered approver keys (of this machine, or of --device)"},
      {"remove", "Remove an approver key by fingerprint"},
      {"keygen", "Create a new approver key pair file (private key, mode 0600) and print the public key"},
  };
}

}  // namespace j8::cli
