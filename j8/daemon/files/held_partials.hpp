// The destinations of uploads whose partial files may still hold space that
// no chunk filled. Sessions live only in memory and their partial files lie
// beside their destinations anywhere on the disks, so the list is kept in a
// file of the data folder (written atomically at each change): a daemon
// started after a crash finds there what the one before it left.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace j8::daemon::files {

class HeldPartials {
 public:
  // Kept in `record`; only in memory when it is empty. The file is read at
  // the first call.
  explicit HeldPartials(std::filesystem::path record) : record_(std::move(record)) {}

  // Blocking; any thread. A failure to save is logged, never thrown: the
  // list only speeds up giving space back, the 7-day sweep remains.
  void add(const std::filesystem::path& dest);
  void drop(const std::filesystem::path& dest);
  std::vector<std::filesystem::path> listed();

 private:
  void load_locked();
  void save_locked();

  const std::filesystem::path record_;
  std::mutex mu_;
  bool loaded_ = false;
  std::set<std::string> paths_;
};

}  // namespace j8::daemon::files
