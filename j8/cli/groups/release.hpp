// Records of the hidden `j8 release` command: release signing tools.
#pragma once

#include <filesystem>
#include <optional>
#include <variant>

namespace j8::cli {

// The document a v2 signature is made for; each has its own domain label.
enum class SignContext { Manifest, Index };
using ReleaseSignKind = SignContext;

namespace release {
struct Keygen {
  std::filesystem::path out;
  bool operator==(const Keygen&) const = default;
};
struct Pubkey {
  std::filesystem::path key;
  bool operator==(const Pubkey&) const = default;
};
struct Sign {
  std::filesystem::path key;
  std::optional<SignContext> context;  // absent: legacy `<file>.sig`
  std::filesystem::path file;
  bool operator==(const Sign&) const = default;
};
struct Sha256 {
  std::filesystem::path file;
  bool operator==(const Sha256&) const = default;
};
}  // namespace release

// Alternatives in help order: keygen, pubkey, sign, sha256.
using ReleaseCommand =
    std::variant<release::Keygen, release::Pubkey, release::Sign, release::Sha256>;

}  // namespace j8::cli
