// Every read of an outside agent's file: paths that look like credential
// stores are refused (by their text, by where their links lead, and by where
// the opened descriptor really is), files are opened folder by folder
// without following links, whole reads stay under a byte budget and fail
// when the file changed meanwhile, and lines have a length limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.hpp"
#include "base/fs/fd.hpp"
#include "base/records/file_identity.hpp"

namespace j8::agentkit {

class SafeReadError : public j8::Error {
 public:
  enum class Kind { denylist, not_regular, over_budget, changed, io };
  SafeReadError(Kind kind, std::string message) : j8::Error(std::move(message)), kind_(kind) {}
  Kind kind() const { return kind_; }
  static SafeReadError denylist(std::string_view reason);
  static SafeReadError not_regular();
  static SafeReadError over_budget(std::uint64_t size, std::uint64_t limit);
  static SafeReadError changed();
  // "io: <kind>": only the kind of the system error survives.
  static SafeReadError io(int error);
  // "io: invalid data": the bytes were read but are not the record asked for.
  static SafeReadError invalid_data();

 private:
  Kind kind_;
};

// The short description of a system error's kind ("entity not found",
// "permission denied", ...), without the system's own message.
std::string_view io_error_kind(int error);

// An account of what was read; shared by whoever wants one.
struct SafeReadLog {
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<std::string> listed;
  std::vector<std::pair<std::string, std::string>> refused;  // path, error text
};

struct SafeReadSettings {
  std::uint64_t budget = 16 * 1024 * 1024;    // whole-file reads
  std::uint64_t max_line = 64 * 1024 * 1024;  // one line, its line feed included
  std::shared_ptr<SafeReadLog> log;
};

struct OpenedFile {
  std::string path;  // every link resolved
  j8::records::FileIdentity identity;
  j8::fs::Fd file;
  std::uint64_t max_line = 0;
};

struct ListedEntry {
  std::string name;
  bool is_dir = false;  // a real folder; a link to one is false
  bool operator==(const ListedEntry&) const = default;
};

// The credential checks alone: gives the display path (links resolved).
// Throws SafeReadError.
std::string check_read_path(const std::filesystem::path& path);
// Checks, then opens for reading. Throws SafeReadError.
OpenedFile safe_open_lines(const SafeReadSettings& settings, const std::filesystem::path& path);
// The whole file, at most `limit` bytes. Throws SafeReadError.
std::string safe_read_all(const SafeReadSettings& settings, const std::filesystem::path& path, std::uint64_t limit);
// safe_read_all under the budget, invalid UTF-8 replaced.
std::string safe_read_text(const SafeReadSettings& settings, const std::filesystem::path& path);
// Sorted by name bytes. Throws SafeReadError.
std::vector<ListedEntry> safe_read_dir(const SafeReadSettings& settings, const std::filesystem::path& folder);

class GrownLineBuffers;

// Makes a line that outgrows a reader's first buffer shorter as it is read,
// for a caller whose reading of the line does not change by it: a line of
// megabytes then needs no buffer of its size.
class LineShrink {
 public:
  virtual ~LineShrink() = default;
  // `line` holds the line so far (no line feed), [0, size); what an earlier
  // call returned is its start, unchanged since. Returns the line's new
  // size, bytes taken out of it in place.
  virtual std::size_t shrink(char* line, std::size_t size) = 0;
  // The line ended: the next call starts a new one.
  virtual void reset() = 0;
};

// Complete lines of an opened file from an offset, up to the size seen at
// opening (bytes appended later wait for the next reader). Borrows `file`,
// which must outlive it.
class LineReader {
 public:
  // Throws SafeReadError when the file cannot be positioned. `shrink`, when
  // given, must outlive the reader: the lines given are then as it left them
  // (the offsets still count every byte of the file).
  LineReader(const OpenedFile& file, std::uint64_t offset, LineShrink* shrink = nullptr);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();
  // The next complete line without its line feed (and one carriage return
  // before it), with the offset after it; nothing at the end or on an error.
  // A last line without a line feed is left for a later reader. A line
  // longer than the first buffer waits a while (at most a quarter of a
  // second) when another thread's reader is inside one.
  std::optional<std::pair<std::string, std::uint64_t>> next_line();
  // The same, without a copy: the text stays valid until the next call.
  std::optional<std::pair<std::string_view, std::uint64_t>> next_line_view();
  std::uint64_t offset() const { return offset_; }
  std::uint64_t oversize() const { return oversize_; }
  // Unmaps the calling thread's kept buffer: a parked helper thread, or one
  // done with big work, holds none.
  static void release_spare();

 private:
  // An address range reserved once per thread and kept for its next reader:
  // only the pages read into are backed, so a long line grows the buffer in
  // place, and a pass reading file after file faults no pages in again.
  struct Arena {
    char* bytes = nullptr;
    std::size_t reserved = 0;
    std::size_t touched = 0;  // [0, touched) may be backed
    Arena() = default;
    Arena(Arena&& other) noexcept { *this = std::move(other); }
    Arena& operator=(Arena&& other) noexcept;
    ~Arena();
  };
  friend class GrownLineBuffers;
  static thread_local Arena spare_;
  static Arena reserve();
  // The buffer a long line was read through, backed for the next one.
  static Arena kept_for_next(Arena a);
  bool read_more();
  bool shrink_line(std::size_t& kept);
  void end_shrink();
  // Past a long line: back to the reader's own buffer (its `kept` bytes
  // with it), the grown one given back.
  void end_long_line(std::size_t kept);
  int fd_;
  // Holds the line being read whole: one that spans reads is moved to the
  // front, and the buffer grows (up to the line limit) for a longer one.
  Arena arena_;
  std::size_t buffer_size_ = 0;  // in use, of the arena's reserved range
  bool grown_ = false;           // inside a line past the first buffer
  bool borrowed_ = false;        // reads through a shared grown buffer, its own in own_
  Arena own_;
  std::size_t pos_ = 0, fill_ = 0;
  std::size_t scanned_ = 0;     // [pos_, scanned_) holds no line feed
  std::uint64_t dropped_ = 0;   // bytes of an oversize line already let go
  LineShrink* shrink_;
  std::uint64_t shrunk_ = 0;    // bytes the shrink took out of the line being read
  bool shrinking_ = false;      // the shrink has seen the line being read
  std::uint64_t limit_;
  std::uint64_t offset_;
  std::uint64_t max_line_;
  std::uint64_t oversize_ = 0;
};

// The display form of a Windows verbatim path ("\\?\C:\x" -> "C:\x",
// "\\?\UNC\srv\x" -> "\\srv\x"); any other path unchanged.
std::string strip_verbatim_prefix(std::string_view path);

}  // namespace j8::agentkit
