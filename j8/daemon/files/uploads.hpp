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
#include <functional>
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
#include "j8/daemon/files/permits.hpp"
#include "base/fs/fd.hpp"

namespace j8::daemon::files {

struct FilesServices;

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

// Received chunks the hashing threads keep in memory until their turn, per
// session and for the whole daemon. Beyond either, a chunk goes to its
// thread by index only and is read back from the partial file when due.
inline constexpr std::uint64_t kHeldForHashingPerSession = 64ull << 20;
inline constexpr std::uint64_t kHeldForHashingTotal = 256ull << 20;

// The chunk's bytes for a hashing thread, counted against both budgets until
// the last holder lets go of them; none when either has no room.
transfer::ChunkBytes held_for_hashing(std::shared_ptr<crypto::Bytes> bytes, std::shared_ptr<Permits> session,
                                      std::shared_ptr<Permits> total);

struct UploadSession {
  std::string owner;
  std::string id;
  std::filesystem::path destination;
  j8::fs::Fd folder;  // the destination's verified folder
  std::string data_name;
  std::string state_name;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunks = 0;

  std::mutex state_mu;  // guards map, done_count and receiving
  std::vector<std::uint8_t> map;
  std::uint64_t done_count = 0;
  // Chunks a request is receiving and writing now; a stored chunk is never
  // written again, and no other request writes one being received.
  std::set<std::uint64_t> receiving;

  std::shared_ptr<Permits> held_for_hashing = std::make_shared<Permits>(kHeldForHashingPerSession);
  // The start passed the approval gate for the owner, so the session's
  // chunks and finish need no approval of their own; cleared when the
  // owner's access is narrowed (they are then judged as writes of the
  // destination).
  std::atomic<bool> start_grant{true};

  std::shared_ptr<j8::fs::Fd> file;  // shared with the hashing thread's reader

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

// What an upload start leaves free on the file system of its destination:
// a twentieth of the file system, at most 1 GiB. A start that would take
// more is refused, so that no caller can fill the disk for every program
// on it by announcing a size and sending nothing.
std::uint64_t space_kept_free(std::uint64_t file_system_bytes);

class UploadTable {
 public:
  // Bytes of received chunks all sessions' hashing threads keep in memory.
  const std::shared_ptr<Permits> held_for_hashing = std::make_shared<Permits>(kHeldForHashingTotal);

  // Removes sessions idle for `idle_s` seconds or more and gives them to
  // the caller, which should let their space go (release_unstored_space).
  std::vector<std::shared_ptr<UploadSession>> expire_idle(std::int64_t idle_s);
  std::shared_ptr<UploadSession> find_by_path(const std::filesystem::path& dest);
  std::shared_ptr<UploadSession> find(const std::string& id);
  void remove(const std::string& id);
  void insert(std::shared_ptr<UploadSession> s);
  std::size_t size();
  std::size_t count_owned_by(const std::string& owner);
  // What the approval gate needs of the open session `id` of `owner`: its
  // destination, and whether its start still grants its chunks and finish.
  struct SessionGrant {
    std::filesystem::path destination;
    bool start_granted = false;
  };
  std::optional<SessionGrant> grant_of(const std::string& id, const std::string& owner);
  // Ends the start grants of the sessions whose owner `matches`, or of all.
  void withdraw_start_grants(const std::function<bool(const std::string& owner)>& matches);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<UploadSession>> sessions_;
};

// The space an ended session holds for chunks it never got: a session
// that stored nothing loses both its partial files; one that stored some
// keeps them, for a later start to resume, with the room of the missing
// chunks given back to the file system (holes). Chunks a request is still
// receiving are left alone. Errors are ignored. Blocking.
void release_unstored_space(UploadSession& s);

// The same for the partial files of an upload to `dest` that no session
// holds (one an earlier daemon left), once both files were last changed
// `idle_s` seconds ago or more: the stored chunks are those its resume
// record lists. True when nothing of it is held any more (the files are
// gone, released, or are not the upload's); false while they are younger.
// Nothing through a link. Errors are ignored. Blocking.
bool release_abandoned_partial(const std::filesystem::path& dest, std::int64_t idle_s);

// Ends the sessions idle for the services' expiry time and gives their
// space back (release_unstored_space), then does the same for the listed
// partial files that no session or write holds now (an earlier daemon's,
// when `leftovers`), dropping from the list what holds no space any more.
// Blocking.
void expire_uploads(FilesServices& s, bool leftovers);

// What opening or resuming the partial files gave.
struct OpenedPartial {
  std::vector<std::uint8_t> map;
  std::uint64_t done_count = 0;
  j8::fs::Fd file;
  bool resumed = false;
  bool created = false;  // a new data file, not one resumed
};

// Resumes from the resume record when it matches, else starts over with a
// new data file of `size` bytes, its space allocated (refused when the file
// system lacks it, leaving no partial file). Opens nothing through a link,
// and refuses a data file that is not a regular file owned by this user.
// Blocking.
OpenedPartial open_partial_upload(int folder_fd, const std::string& state_name, const std::string& data_name,
                                  const std::filesystem::path& dest, std::uint64_t size, std::uint64_t chunk_size,
                                  std::uint64_t chunks, bool fresh);

}  // namespace j8::daemon::files
