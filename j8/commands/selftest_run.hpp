// Pieces of the self-test run that touch this machine: the run's scratch
// folder, and the wait for a child process's session on the peer.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace j8::commands::selftest {

struct RunFolder {
  std::string run_id;
  std::filesystem::path path;
};

// The per-user folder for scratch folders: <temp>/j8-<uid>, made 0700 and
// checked to be this account's own; throws j8::Error otherwise.
std::filesystem::path selftest_user_folder(const std::filesystem::path& temp);

// Makes "j8-selftest-<id>" inside `parent` with mkdir and mode 0700, taking
// a new id from `new_id` while the name exists already (a planted folder or
// link is never used). Any other failure throws j8::Error.
RunFolder make_run_folder(const std::filesystem::path& parent, const std::function<std::string()>& new_id);

// Eight lowercase hex digits of a random version-4 UUID.
std::string new_run_id();

}  // namespace j8::commands::selftest
