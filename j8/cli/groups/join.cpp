// Argument groups of `j8 join` and `j8 trust`.
#include "j8/cli/groups/rows.hpp"

namespace j8::cli::groups {

template <>
const Table<RequestArgs>& table<RequestArgs>() {
  using R = RequestArgs;
  static const Table<R> t{"RequestArgs", {
      arg(&R::device, "device").positional().help("The device to join (a tailnet hostname)"),
      arg(&R::pubkey, "pubkey").value_name("B64")
          .help("The public half of the approver key to register there (base64, 32 bytes). Generate "
                "the pair in Z8 Ozez or with `j8 approver keygen`; the private key never leaves this "
                "computer and this command never creates one"),
      arg(&R::label, "label").value_name("NAME")
          .help("How this computer is named in the prompt and in the device's list (1 to 64 characters)"),
      arg(&R::streaming, "streaming")
          .help("Also pair J8 Dirure (screen control is part of the prompt)"),
      arg(&R::stream_client_id, "stream_client_id").value_name("ID").requires_arg("streaming")
          .help("The J8 Dirure client id this computer will pair with (needs --streaming)"),
      choice(&R::trust, "trust",
             std::vector<Choice<JoinTrust>>{{"full", JoinTrust::Full, ""}, {"ask", JoinTrust::Ask, ""}})
          .default_value("ask")
          .help("`ask` (the default) makes the device ask each time for changes, commands and screen "
                "control; `full` allows them"),
      arg(&R::json, "json")
          .help("Print the answer as JSON (one line when it starts, one more when it ends)"),
      arg(&R::no_wait, "no_wait")
          .help("Print the code and id and return at once instead of waiting (follow with `j8 join wait`)"),
  }};
  return t;
}

template <>
const Table<ConfirmArgs>& table<ConfirmArgs>() {
  using R = ConfirmArgs;
  static const Table<R> t{"ConfirmArgs", {
      arg(&R::id, "id").positional().help("The id printed by `j8 join request`"),
      arg(&R::code, "code").value_name("NNNNNN").help("The 6-digit code printed with that id"),
      arg(&R::fingerprint, "fingerprint").value_name("FP")
          .help("The approver key fingerprint the asking computer printed (`approver_fingerprint`). If "
                "it is not the key this join registers, nothing is approved"),
      arg(&R::json, "json")
          .help("Print one JSON line: the join's state, or `{\"state\":\"refused\",...}` when the daemon "
                "refused the code"),
  }};
  return t;
}

template <>
const Table<WaitArgs>& table<WaitArgs>() {
  using R = WaitArgs;
  static const Table<R> t{"WaitArgs", {
      arg(&R::device, "device").positional(),
      arg(&R::id, "id").positional().help("The id printed by `j8 join request`"),
      arg(&R::json, "json"),
  }};
  return t;
}

template <>
const Table<CancelArgs>& table<CancelArgs>() {
  using R = CancelArgs;
  static const Table<R> t{"CancelArgs", {
      arg(&R::device, "device").positional(),
      arg(&R::id, "id").positional(),
  }};
  return t;
}

template <>
const Table<join::JoinArgs>& table<join::JoinArgs>() {
  using R = join::JoinArgs;
  static const Table<R> t{"JoinArgs", {subcommands(&R::command)}};
  return t;
}

template <>
const Table<trust::Show>& table<trust::Show>() {
  using R = trust::Show;
  static const Table<R> t{"Show", {arg(&R::device, "device").positional(), arg(&R::json, "json")}};
  return t;
}

template <>
const Table<trust::Ask>& table<trust::Ask>() {
  using R = trust::Ask;
  static const Table<R> t{"Ask", {arg(&R::device, "device").positional(), arg(&R::json, "json")}};
  return t;
}

template <>
const Table<TrustArgs>& table<TrustArgs>() {
  using R = TrustArgs;
  static const Table<R> t{"TrustArgs", {subcommands(&R::command)}};
  return t;
}

}  // namespace j8::cli::groups

namespace j8::cli {

J8_CLI_FROM_TABLE(RequestArgs)
J8_CLI_FROM_TABLE(ConfirmArgs)
J8_CLI_FROM_TABLE(WaitArgs)
J8_CLI_FROM_TABLE(CancelArgs)
J8_CLI_FROM_TABLE(join::JoinArgs)
J8_CLI_FROM_TABLE(trust::Show)
J8_CLI_FROM_TABLE(trust::Ask)
J8_CLI_FROM_TABLE(TrustArgs)

std::vector<Sub> SubcommandSet<JoinCommand>::subs() {
  return {
      {"request",
       "Ask a device to trust this computer. Prints a 6-digit code, then waits while the person at "
       "that device confirms (Ctrl-C cancels)"},
      {"wait",
       "Wait for a join you started (exit 0 approved, 1 denied or failed, 2 expired or timed out). "
       "Ctrl-C cancels it"},
      {"cancel", "Withdraw a join you started"},
      {"confirm",
       "Approve a pending join on THIS computer by giving its 6-digit code (the one the asking computer "
       "printed), instead of the on-screen prompt. Run it here, for example over SSH; it only talks to "
       "this computer's own daemon. Exit 0 approved, 1 anything else"},
  };
}

std::vector<Sub> SubcommandSet<TrustCommand>::subs() {
  return {
      {"show", "Show what a device trusts this computer to do"},
      {"ask",
       "Make the device ask each time for changes, commands and screen control from this computer (no "
       "prompt there: it only tightens). Giving full trust again needs a new `j8 join` approved at "
       "that computer"},
  };
}

}  // namespace j8::cli
