// Argument groups of the hidden `j8 release` command.
#include "j8/cli/groups/rows.hpp"

namespace j8::cli::groups {

template <>
const Table<release::Keygen>& table<release::Keygen>() {
  using R = release::Keygen;
  static const Table<R> t{"Keygen", {arg(&R::out, "out")}};
  return t;
}

template <>
const Table<release::Pubkey>& table<release::Pubkey>() {
  using R = release::Pubkey;
  static const Table<R> t{"Pubkey", {arg(&R::key, "key")}};
  return t;
}

// Each value's help names the domain label its `.sig2` is made under; the
// "\n" is written out, not a line break.
template <>
const Table<release::Sign>& table<release::Sign>() {
  using R = release::Sign;
  static const Table<R> t{"Sign", {
      arg(&R::key, "key"),
      choice(&R::context, "context",
             std::vector<Choice<SignContext>>{
                 {"manifest", SignContext::Manifest,
                  "`manifest.json` (j8 self-update manifest) → `.sig2` under \"j8-update-manifest-v2\\n\""},
                 {"index", SignContext::Index,
                  "`index.json` (download page file list) → `.sig2` under \"j8-release-index-v2\\n\""},
             })
          .help("v2 signature for this document type (writes `<file>.sig2`)"),
      arg(&R::file, "file").positional(),
  }};
  return t;
}

template <>
const Table<release::Sha256>& table<release::Sha256>() {
  using R = release::Sha256;
  static const Table<R> t{"Sha256", {arg(&R::file, "file").positional()}};
  return t;
}

}  // namespace j8::cli::groups

namespace j8::cli {

J8_CLI_FROM_TABLE(release::Keygen)
J8_CLI_FROM_TABLE(release::Pubkey)
J8_CLI_FROM_TABLE(release::Sign)
J8_CLI_FROM_TABLE(release::Sha256)

std::vector<Sub> SubcommandSet<ReleaseCommand>::subs() {
  return {
      {"keygen", "Create a release signing key (refuses to overwrite) and print the public key"},
      {"pubkey", "Print the public key (base64) of a key file"},
      {"sign",
       "Sign a file. Without --context: legacy raw signature `<file>.sig` (manifest.json for 0.1.x "
       "clients). With --context: domain-separated v2 signature `<file>.sig2`"},
      {"sha256", "Print the SHA-256 (hex) of a file"},
  };
}

}  // namespace j8::cli
