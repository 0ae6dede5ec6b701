// The fixed places other devices may never read or write through the daemon,
// whatever the policy says: J8's own data and programs, the person's secrets,
// files that make code run later, and the system's live state. Built once;
// read-only afterwards and shared without a lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace j8::protect {

enum class WriteKind : std::uint8_t { none, runs_code, protected_ };

struct WriteVerdict {
  WriteKind kind = WriteKind::none;
  std::string_view reason;  // static text; empty for none
  bool operator==(const WriteVerdict&) const = default;
};

struct ProtectedRow {
  std::filesystem::path path;  // canonical when added
  std::string_view reason;
  bool subtree = false;
  std::string key;  // path_compare_key(path)
  // The key with only the folder resolved: a row whose last name is a link
  // (~/.profile kept in a dotfiles folder) still names that name, which a
  // write replaces.
  std::string name_key;
};

struct NamedFolderRow {
  std::filesystem::path base;
  std::string_view fragment;
  std::string_view reason;
  std::string key;  // of base
  std::string fragment_key;
};

// Where to look; build() fills it from the process and its environment.
struct ProtectedPathsEnv {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> program;  // the running program's file
  std::optional<std::string> xdg_data_home, xdg_config_home, appdata, localappdata;
  static ProtectedPathsEnv from_process();
};

class ProtectedPaths {
 public:
  static ProtectedPaths build(const std::filesystem::path& data_dir);
  static ProtectedPaths build(const std::filesystem::path& data_dir, const ProtectedPathsEnv& env);

  // Nothing (allowed) or a short noun phrase ("SSH or GPG keys").
  std::optional<std::string_view> read_refusal(const std::filesystem::path& path) const;
  WriteVerdict write_refusal(const std::filesystem::path& path) const;
  WriteVerdict tree_write_refusal(const std::filesystem::path& path) const;
  // On a comparison key already made from a canonical path.
  std::optional<std::string_view> secret_refusal(std::string_view key) const;

  std::vector<ProtectedRow> own_files;
  std::vector<ProtectedRow> program_dirs;  // reason/subtree unused
  std::vector<ProtectedRow> startup_files;
  std::vector<ProtectedRow> secret_locations;
  std::vector<NamedFolderRow> named_folders;

 private:
  friend class FolderChecks;
  // The rules of write_refusal once the path is resolved: `key` is the
  // comparison key of the resolved path, `parent_key` the key of the
  // existing parent folder's canonical path (none when it does not exist).
  WriteVerdict write_verdict(std::string_view key, const std::filesystem::path& name,
                             const std::optional<std::string>& parent_key) const;
};

// read_refusal and write_refusal for many paths in a few folders (the
// members of an archive below one folder): each folder is resolved once,
// not once per path. Gives exactly what ProtectedPaths gives; a path whose
// last component is a symlink, or that is not absolute with a plain last
// name, takes the whole rule. `list` must outlive this; one thread at a time.
class FolderChecks {
 public:
  explicit FolderChecks(const ProtectedPaths& list) : list_(list) {}
  std::optional<std::string_view> read_refusal(const std::filesystem::path& path);
  WriteVerdict write_refusal(const std::filesystem::path& path);

 private:
  struct Folder {
    std::filesystem::path loose;            // canonicalize_loose of the folder
    std::vector<std::string> missing;       // its components that did not exist
    std::optional<std::string> exists_key;  // key of canonical(folder) when it exists
  };
  // The resolved form of `path` when its folder's resolution serves for it:
  // the folder, and whether the last name exists.
  struct Resolved {
    const Folder* folder = nullptr;
    bool exists = false;
  };
  std::optional<Resolved> resolve(const std::filesystem::path& path);

  const ProtectedPaths& list_;
  std::filesystem::path last_parent_;
  std::optional<Folder> last_;
};

// The name rules alone (environment files, key and certificate bundles,
// keystores, ...), on a comparison key.
std::optional<std::string_view> protected_file_kind(std::string_view key);

// Whether a missing component looks like an 8.3 short name ("PROGRA~2").
bool looks_like_short_name(std::string_view component);

}  // namespace j8::protect
