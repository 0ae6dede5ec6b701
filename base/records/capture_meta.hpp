// A stored screenshot or recording: its metadata record, the metadata file
// `<id>.json` beside the media file, and the trimming of the captures
// folder to its count and size limits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"

namespace j8::records {

struct CaptureMeta {
  std::string id;  // begins with the creation time, so ids sort oldest first
  std::string kind;
  std::string created_at;
  std::string mime;
  std::uint64_t bytes = 0;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> display;
  std::optional<std::uint32_t> window;
  std::optional<std::uint32_t> seconds;
  std::string caller;
  std::optional<std::string> note;
  // The media file's name. Only the metadata file holds it: the compact
  // form of replies leaves it out.
  std::string file;
  bool operator==(const CaptureMeta&) const = default;
};

inline constexpr std::size_t kMaxCaptures = 500;
inline constexpr std::uint64_t kMaxCaptureBytes = 2147483648;  // 2 GiB

// The metadata file's text: the indented record with `file` as its last member.
std::string capture_meta_file_text(const CaptureMeta& meta);

// A capture id that is one plain file name: not empty, not "." or "..", no
// "/", "\\" or NUL.
bool is_plain_capture_id(std::string_view id);

// The ids a lookup accepts: 1 to 64 ASCII letters, digits, '-' or '_'.
bool is_valid_capture_id(std::string_view id);

// The media file's extension for a mime type: png, jpg, mp4, mov, else bin.
std::string_view capture_extension(std::string_view mime);

// Whether a record's `file` is the one name its store gives the media:
// "<id>.<extension of mime>". Anything else (empty, "..", another capture's
// file) is never opened.
bool is_own_capture_file(const CaptureMeta& meta);

// A fresh capture id: the UTC time as %Y%m%dT%H%M%S and milliseconds, '-',
// four random hex digits.
std::string new_capture_id();

// Every readable and parsable `*.json` file of the folder whose id is plain
// and names that file (`<id>.json`), newest first (greatest id first). A
// folder that cannot be read gives an empty list.
std::vector<CaptureMeta> list_captures(const std::filesystem::path& folder);

// Which captures of a newest-first list to remove, oldest first, while there
// are more than max_count or their bytes exceed max_bytes. The newest capture
// is never among them, even when it alone exceeds max_bytes: a trim must not
// take the capture it was run for together with every older one.
std::vector<std::size_t> captures_to_trim(std::span<const CaptureMeta> newest_first, std::size_t max_count = kMaxCaptures,
                                          std::uint64_t max_bytes = kMaxCaptureBytes);

// Writes bytes to a path atomically with owner-only access; throws on failure.
using StateFileWriter = std::function<void(const std::filesystem::path&, std::string_view)>;

// The captures folder and the lock that serialises recording and trimming.
class CaptureStore {
 public:
  CaptureStore(std::filesystem::path folder, StateFileWriter write_file);

  const std::filesystem::path& folder() const noexcept { return folder_; }

  // Completes `meta` from the media file (`bytes`, `file`), writes
  // `<id>.json`, then trims the folder. Throws std::system_error: the media
  // file's stat failure unchanged, or a failed metadata write (kind
  // "other", with the writer's text); the trim never fails. Blocking.
  CaptureMeta write_capture_meta(CaptureMeta meta, const std::filesystem::path& media);

  // Removes captures as captures_to_trim says; failed removals are ignored.
  void trim();

  // Creates the folder (private) and names a new capture's media file.
  // Throws j8::Error with the folder failure's text. Takes no lock.
  struct Location {
    std::string id;
    std::filesystem::path path;
  };
  Location new_capture_location(std::string_view mime);

  // Writes the media bytes under a new id, then the metadata (and trims).
  // The one way a new capture with its bytes in memory is kept. Blocking;
  // throws j8::Error on failure, leaving no media file of its own behind.
  CaptureMeta store_capture(CaptureMeta meta, std::string_view media);

  // The capture of that id, or nothing: an id of another form, a missing or
  // unreadable metadata file, one naming another id or another file.
  std::optional<CaptureMeta> get_capture(std::string_view id);

  // Up to `limit` records, newest first, of `kind` when given.
  std::vector<CaptureMeta> list(std::size_t limit, const std::optional<std::string>& kind);

  // The capture's media file, opened read-only from the folder without
  // following links; a regular file only. Throws std::system_error.
  int open_media(const CaptureMeta& meta) const;

  // Removes media files that no metadata names (a recording cut off before
  // its metadata was written); at start-up, before anything records.
  void prune_orphans();

  // Limits of the trim; tests lower them.
  void set_limits(std::size_t max_count, std::uint64_t max_bytes) {
    max_count_ = max_count;
    max_bytes_ = max_bytes;
  }

 private:
  void trim_locked();

  std::filesystem::path folder_;
  StateFileWriter write_file_;
  std::size_t max_count_ = kMaxCaptures;
  std::uint64_t max_bytes_ = kMaxCaptureBytes;
  std::mutex mu_;
};

}  // namespace j8::records

template <>
struct j8::json::Record<j8::records::CaptureMeta> {
  using T = j8::records::CaptureMeta;
  static constexpr std::string_view name = "CaptureMeta";
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("kind", &T::kind), field("created_at", &T::created_at), field("mime", &T::mime),
      field("bytes", &T::bytes), field("width", &T::width), field("height", &T::height),
      field("display", &T::display), field("window", &T::window), field("seconds", &T::seconds),
      field("caller", &T::caller), field("note", &T::note),
      field("file", &T::file, defaulted, skip_if(+[](const std::string&) { return true; })));
};
