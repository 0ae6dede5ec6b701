// The models Codex offers, read from its models cache file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace j8::agentkit {

struct CodexModel {
  std::string id;  // the cache's slug
  std::optional<std::string> display_name;
  std::string source = "codex/models_cache";
  bool operator==(const CodexModel&) const = default;
};

// In file order; hidden models and entries without a slug are left out; a
// cache that does not read as a whole (a member twice, a wrong type, bad
// JSON) gives nothing.
std::vector<CodexModel> codex_models_from_cache(std::string_view bytes);

}  // namespace j8::agentkit
