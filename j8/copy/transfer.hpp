// One file between two ends: the resumable download (device to here), the
// chunked upload (here to a device) and the device-to-device copy through
// this machine. Results are the JSON objects the copy report builds on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/device_records/transfer.hpp"
#include "base/fs/fd.hpp"
#include "j8/copy/endpoint.hpp"
#include "j8/copy/progress.hpp"

namespace j8::copy {

struct ResumeFiles {
  std::filesystem::path part, record, etag;
  static ResumeFiles beside(const std::filesystem::path& target);
};
// The path with `suffix` appended to its file name.
std::filesystem::path with_name_suffix(const std::filesystem::path& p, std::string_view suffix);

// A download's partial file, opened through its folder's descriptor: the
// folder cannot be swapped for another before the file is moved into place,
// and the file must be a regular file of this account with no other name
// (a link or a hard link planted there is refused before a byte of it is
// cut or written).
struct PartFile {
  fs::Fd folder;
  std::shared_ptr<fs::Fd> file;
  std::string name;  // of the partial file in `folder`
};
// Opens `part` with `flags` (O_RDWR or O_WRONLY, maybe O_APPEND) and O_CREAT,
// never through a link; `truncate` empties it once it passed the checks.
// Throws std::system_error "opening <part>" or "refusing <part>: ...".
PartFile open_part_file(const std::filesystem::path& part, int flags, bool truncate, mode_t mode);
// Renames the partial file to `target_name` in the same folder, replacing it.
void move_part_into_place(const PartFile& part, const std::string& target_name);

// The resume record: none when missing, unreadable, incomplete or not v1.
std::optional<device_records::PartState> load_part_state(const std::filesystem::path& record);
// Writes the record atomically; the partial file (fd, or -1) is flushed
// first so that the record never claims bytes that are not on disk.
// Failures are ignored.
void save_part_state(const device_records::PartState& fixed, const std::vector<std::uint8_t>& done,
                     const std::filesystem::path& record, int part_fd);

boost::asio::awaitable<boost::json::object> resumable_download(
    std::optional<std::uint64_t> mtime_ns, device_records::RemoteStat stat, client::DaemonClient source,
    std::string remote, std::filesystem::path target, CopySettings settings, std::shared_ptr<Progress> progress,
    bool fresh);

boost::asio::awaitable<boost::json::object> copy_file(std::optional<std::uint64_t> mtime_ns,
                                                      std::optional<device_records::RemoteStat> source_stat,
                                                      CopyEndpoint src, CopyEndpoint dst, CopySettings settings,
                                                      std::shared_ptr<Progress> progress, bool fresh);

}  // namespace j8::copy
