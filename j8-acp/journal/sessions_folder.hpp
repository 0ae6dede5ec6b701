// The folder of chat journals, held open by its descriptor: every journal
// file is opened relative to it and never through a symbolic link, so a link
// put in place of a journal cannot redirect a read or a write.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/fd.hpp"

namespace j8::acp {

// 1 to 64 ASCII letters, digits or "-": the only keys that name a file.
bool is_valid_session_key(std::string_view key);

class SessionsFolder {
 public:
  // Creates the folder (and its parents) private to this account and opens
  // it. Throws j8::Error "cannot use the session folder: <system error>".
  static std::shared_ptr<const SessionsFolder> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  std::filesystem::path file_path(std::string_view name) const { return path_ / std::string(name); }

  // A regular file of the folder, by its name; -1 with errno set when it
  // cannot be opened, is a link or is not a regular file.
  fs::Fd open_file(std::string_view name, int flags, int mode = 0600) const;
  // Names of the folder's entries (not "." or "..").
  std::vector<std::string> names() const;
  bool remove(std::string_view name) const;

 private:
  SessionsFolder(std::filesystem::path path, fs::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  fs::Fd fd_;
};

// "<key>.jsonl"
std::string journal_file_name(std::string_view key);

}  // namespace j8::acp
