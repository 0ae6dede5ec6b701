// Chunked uploads: the sessions the start, chunk and finish routes share,
// the table of open sessions, the destination claims shared with the put
// route, and the partial files kept beside a destination (".j8put-<16 hex>"
// and ".pp" for the data, ".pstate" for the resume record). Every file of a
// session is created relative to its destination folder's descriptor,
// opened once when the folder was verified.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/records/files.hpp"
#include "base/transfer/chunk_buffers.hpp"
#include "base/transfer/chunk_hasher.hpp"
#include "j8/daemon/security/checked_path.hpp"

namespace j8::daemon::files {

// ".j8put-" + the first 16 hex digits of BLAKE3(destination) + "." + tag,
// in the destination's folder (the name alone from upload_temp_name).
std::string upload_temp_name(const std::filesystem::path& dest, std::string_view tag);
std::filesystem::path upload_temp_path_with(const std::filesystem::path& dest, std::string_view tag);

// Deletes ".j8put-*" leftovers (.part, .pp, .pstate, .tmp) older than 7 days
// among the first 5000 entries of the folder open at `folder_fd`. Errors are
// ignored. Blocking.
void sweep_stale_partials(int folder_fd);

class DestinationClaims : public std::enable_shared_from_this<DestinationClaims> {
 public:
  // Removes the path again when dropped.
  class Claim {
   public:
    Claim() = default;
    Claim(std::shared_ptr<DestinationClaims> owner, std::string path) : owner_(std::move(owner)), path_(std::move(path)) {}
    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&&) noexcept;
    ~Claim();

   private:
    std::shared_ptr<DestinationClaims> owner_;
    std::string path_;
  };
  // Throws conflict "another upload to {} is already in progress".
  Claim claim(const std::filesystem::path& dest);

 private:
  std::mutex mu_;
  std::set<std::string> paths_;
};

using transfer::ChunkBuffers;

struct UploadSession {
  std::string owner;
  std::string id;
  std::filesystem::path destination;
  security::Fd folder;  // the destination's verified folder
  std::string data_name;
  std::string state_name;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunks = 0;

  std::mutex state_mu;  // guards map and done_count
  std::vector<std::uint8_t> map;
  std::uint64_t done_count = 0;

  std::shared_ptr<security::Fd> file;  // shared with the hashing thread's reader

  std::mutex worker_mu;  // guards worker and digest
  transfer::HasherWorker worker;
  // Kept once the hasher gave it, so a finish that failed after hashing
  // (a failed move) can be retried without a hasher.
  std::optional<std::string> digest;

  std::mutex save_mu;
  std::mutex activity_mu;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::atomic<bool> finishing{false};
  DestinationClaims::Claim claim;

  std::uint64_t chunk_offset(std::uint64_t i) const { return i * chunk_size; }
  std::uint64_t chunk_length(std::uint64_t i) const { return std::min(chunk_size, size - chunk_offset(i)); }
  void touch();
  std::int64_t idle_seconds();
  // Writes the resume record (tmp + rename, relative to the folder); every
  // failure is ignored. Blocking.
  void save_state();
  records::UploadStatus status(bool resumed);
};

class UploadTable {
 public:
  // Removes sessions idle for `idle_s` seconds or more.
  void expire_idle(std::int64_t idle_s);
  std::shared_ptr<UploadSession> find_by_path(const std::filesystem::path& dest);
  std::shared_ptr<UploadSession> find(const std::string& id);
  void remove(const std::string& id);
  void insert(std::shared_ptr<UploadSession> s);
  std::size_t size();
  std::size_t count_owned_by(const std::string& owner);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<UploadSession>> sessions_;
};

// What opening or resuming the partial files gave.
struct OpenedPartial {
  std::vector<std::uint8_t> map;
  std::uint64_t done_count = 0;
  security::Fd file;
  bool resumed = false;
};

// Resumes from the resume record when it matches, else starts over with an
// empty data file of `size` bytes (sparse; refused when the file system
// lacks the space). Opens nothing through a link, and refuses a data file
// that is not a regular file owned by this user. Blocking.
OpenedPartial open_partial_upload(int folder_fd, const std::string& state_name, const std::string& data_name,
                                  const std::filesystem::path& dest, std::uint64_t size, std::uint64_t chunk_size,
                                  std::uint64_t chunks, bool fresh);

}  // namespace j8::daemon::files
