// Small rules that pick items out of a sequence the caller owns.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/records/account_profile.hpp"

namespace j8::cli {

// The candidate when it names something that is neither a folder nor a
// symbolic link after following links (a link to a file passes); nothing when
// it is missing, unreadable or a folder.
std::optional<std::filesystem::path> keep_if_file(std::filesystem::path candidate);

// A tree entry of kind exactly "dir" whose path is not in `listed`.
bool is_unlisted_dir(std::string_view kind, const std::string& path, const std::set<std::string>& listed);
template <class Entry>
bool is_unlisted_dir(const Entry& e, const std::set<std::string>& listed) {
  return is_unlisted_dir(e.kind, e.path, listed);
}

// A copy of the first earlier window with the same id (byte for byte).
template <class Window>
std::optional<Window> previous_window(const Window& w, const std::vector<Window>& earlier) {
  for (const auto& e : earlier)
    if (e.id == w.id) return e;
  return std::nullopt;
}

// Lower case of every character (simple Unicode case mapping). Invalid UTF-8
// bytes stay as they are.
std::string unicode_lower(std::string_view text);

// Whether the account belongs to `name`: the name, trimmed and lower-cased,
// equals one of the lower-cased (untrimmed) labels or ids of the account's
// organisation, workspace or project.
bool account_belongs_to(const std::optional<records::Label>& org, const std::optional<records::Label>& workspace,
                        const std::optional<records::Label>& project, std::string_view name);

}  // namespace j8::cli
