/*
 * Classifies a path by its text alone, without touching the disk. The path is split into
 * lower-cased parts; folder rules are tried first, then exact names, prefixes, endings and words
 * against the last part, and finally a few names that count only under a certain folder. The first
 * rule that matches decides the reason, so the order of the checks shows in the result. The
 * reasons are string literals, so a returned view never dangles.
 */
#include "remote/shared/j8-agentkit/src/secret_names.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

namespace {

// Entries here and in the lists below must be lower case, since they are compared with parts that
// lower_unicode has already folded.
constexpr std::array kCredentialFolders{".ssh",   ".aws",    ".pki",    ".kube",      ".gnupg",
                                        ".azure", ".docker", ".gcloud", "keychains", ".password-store"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCredentialPairs{
    {{".config", "gh"}, {"appdata", "github cli"}, {".config", "op"}, {".config", "gcloud"}}};
constexpr std::array kCredentialNames{".netrc",       "_netrc",           "hosts.yml",   "credentials",
                                      "acp_token.json", "oauth_creds.json", ".git-credentials",
                                      "google_accounts.json", ".npmrc",   ".yarnrc.yml", ".pypirc",
                                      "id_rsa",       "id_dsa",           "id_ed25519",  "login data",
                                      "id_ecdsa",     ".env",             "cookies",     "local state"};
constexpr std::array kPrefixes{".credentials", "auth", ".env.", "id_rsa", "id_ed25519", "id_ecdsa"};
constexpr std::array kEndings{".key", ".pem", ".p12", ".pfx", ".keychain", ".keychain-db",
                              ".kdbx", ".ppk", ".gpg", ".jks", ".keystore"};
// Looked for anywhere in the last part, so "my-tokens.txt" matches through "token".
constexpr std::array kWords{"credential", "secret", "token",   "password", "passwd",
                            "oauth",      "apikey", "api_key", "api-key",  "cookie"};

template <typename List>
bool in(const List& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_drive(std::string_view part) {
  return part.size() == 2 && part[1] == ':' &&
         ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
}

std::vector<std::string> normal_parts(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  bool verbatim = false;  // "\\?\" or "\\?\UNC\" before the drive or share
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    // Only leading parts are skipped: "\\?\C:\Keys\a" gives "keys" and "a", while a "C:" after a
    // kept part stays as an ordinary part.
    if (parts.empty() && !part.empty()) {
      if (part == "?") {
        verbatim = true;
        continue;
      }
      if (is_drive(part) || (verbatim && part == "UNC")) continue;
    }
    // ".." is dropped, not resolved, so in ".ssh/../x" the ".ssh" still counts as a folder of the
    // path.
    if (!part.empty() && part != "." && part != "..") parts.push_back(lower_unicode(part));
  }
  return parts;
}

}  // namespace

std::optional<std::string_view> secret_file_reason(std::string_view path) {
  const auto parts = normal_parts(path);
  if (parts.empty()) return std::nullopt;
  const std::string& name = parts.back();
  if (parts.size() >= 2) {
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (in(kCredentialFolders, parts[i])) return "credential directory";
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      // The second half of a pair may be the last part, so ".config/gh" itself matches as well as
      // what lies below it.
      for (const auto& [a, b] : kCredentialPairs) {
        if (parts[i] == a && parts[i + 1] == b) return "credential directory";
      }
    }
  }
  if (in(kCredentialFolders, name)) return "credential directory";
  if (name == "auth.json" || in(kCredentialNames, name)) return "credential file name";
  // The shortest prefix and the shortest ending have four characters, so a shorter name cannot
  // match either list.
  if (name.size() >= 4) {
    for (std::string_view p : kPrefixes) {
      if (name.starts_with(p)) return "credential file prefix";
    }
    for (std::string_view e : kEndings) {
      if (name.ends_with(e)) return "key or certificate file";
    }
  }
  for (std::string_view w : kWords) {
    if (name.find(w) != std::string::npos) return "secret-looking file name";
  }
  // Looks at the folders at any depth but not at the name itself; `end() - 1` relies on the early
  // return for empty `parts`.
  auto folder_is = [&](std::string_view f) {
    return std::find(parts.begin(), parts.end() - 1, f) != parts.end() - 1;
  };
  if (name == "config.json" && folder_is(".copilot")) return "agent login store";
  if ((name == "hosts.json" || name == "apps.json") && folder_is("github-copilot")) return "agent login store";
  return std::nullopt;
}

}  // namespace j8::agentkit
