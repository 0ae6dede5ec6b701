// POST /v1/files/upload, PUT /v1/files/upload/{id}/{index} and
// POST /v1/files/upload/{id}/finish.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/transfer/file_writes.hpp"
#include "j8/daemon/files/bulk_gate.hpp"
#include "j8/daemon/files/handlers.hpp"
#include "j8/daemon/files/held_partials.hpp"
#include "j8/daemon/files/paths.hpp"
#include "j8/daemon/files/uploads.hpp"

namespace j8::daemon::files {

namespace fs = std::filesystem;
using j8::fs::Fd;

namespace {

// Eight random bytes become 16 hex digits. The id alone opens nothing, since lookup_upload also
// compares the caller with the session's owner.
std::string new_upload_id() {
  auto b = crypto::random_bytes(8);
  return crypto::hex_encode(b);
}

// A size outside the limits is moved to the nearest limit and not refused, so the sender has to
// cut its chunks by the chunk_size in the answer and not by what it asked for.
std::uint64_t chosen_chunk_size(std::optional<std::uint64_t> asked) {
  if (!asked) return records::kDefaultChunkSize;
  return std::clamp(*asked, records::kMinChunkSize, records::kMaxChunkSize);
}

// Rounds up without adding to size first, so it cannot overflow: 10 bytes in chunks of 4 give 2 +
// 1 = 3 chunks, and 8 bytes give 2. An empty upload has 0 chunks and can be finished right after
// its start. The chunk size must not be zero.
std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk) { return size / chunk + (size % chunk ? 1 : 0); }

// The last two segments of the request path.
std::optional<std::pair<std::string, std::string>> last_two_segments(std::string_view target) {
  // The query goes first, so that a slash inside it is not taken for a path separator. For example
  // ".../upload/ab12/3/?x=1" becomes ".../upload/ab12/3" and yields "ab12" and "3".
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  while (!target.empty() && target.back() == '/') target.remove_suffix(1);
  auto b = target.rfind('/');
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view second = target.substr(b + 1);
  target = target.substr(0, b);
  auto a = target.rfind('/');
  // Both segments need a slash before them: "upload/3" gives nothing, and neither does a path with
  // an empty segment, such as "/a//3".
  if (a == std::string_view::npos) return std::nullopt;
  std::string_view first = target.substr(a + 1);
  if (first.empty() || second.empty()) return std::nullopt;
  return std::make_pair(std::string(first), std::string(second));
}

// Finds a session for a chunk or a finish and counts the request as activity, which puts off its
// expiry. The returned pointer keeps the session alive for the request even if the table drops it
// meanwhile.
std::shared_ptr<UploadSession> lookup_upload(FilesServices& s, const FilesCall& c, const std::string& id) {
  auto session = s.uploads->find(id);
  if (!session) {
    throw ApiError::not_found(
        "no such upload session (it may have expired or the daemon restarted); start the upload again to resume");
  }
  // Checked before touch(), so a request from another device cannot keep somebody else's session
  // from expiring.
  if (session->owner != c.caller.node) throw ApiError::forbidden("this upload session belongs to another device");
  session->touch();
  return session;
}

// Receives a chunk's body of exactly `length` bytes into `into`, or drops
// the bytes when `into` is null.
awaitable<void> receive_chunk(const FilesServices& s, http::BodySource& body, std::uint64_t index,
                              std::uint64_t length, char* into) {
  // Serves as the sink for dropped bodies and as the one-byte probe at the end. A wanted chunk is
  // read straight into the caller's buffer, which must have room for `length` bytes.
  std::array<char, 65536> scratch{};
  std::uint64_t held = 0;
  for (;;) {
    const std::uint64_t room = length - held;
    std::span<char> buf;
    if (room == 0) {
      // An empty buffer could not tell the end of the body from a surplus, so one byte is asked
      // for once the chunk is full. Reading 0 then ends the loop, and reading 1 means that the
      // body is too long.
      buf = std::span<char>(scratch.data(), 1);  // only to see whether more comes
    } else if (into) {
      buf = std::span<char>(into + held, static_cast<std::size_t>(room));
    } else {
      buf = std::span<char>(scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(room, scratch.size())));
    }
    std::size_t n = 0;
    std::optional<std::string> failed;
    try {
      n = co_await body.read_some(buf);
    } catch (const std::exception& e) {
      failed = e.what();
    }
    if (failed) throw ApiError::bad_request(fmt::format("chunk {} interrupted: {}", index, *failed));
    if (n == 0) break;
    if (room == 0) throw ApiError::bad_request(fmt::format("chunk {} is longer than {} bytes", index, length));
    // Looked at after each read that brought bytes, so a switch engaged midway stops a long chunk
    // and not just the next request.
    if (s.kill_switch_engaged()) throw ApiError::locked("the kill switch was engaged during the upload");
    held += n;
  }
  // The body ended early. Since this throws, the caller goes on only when exactly `length` bytes
  // have come.
  if (held < length) throw ApiError::bad_request(fmt::format("chunk {} had {} of {} bytes", index, held, length));
}

// A chunk this request receives and writes; no other request takes it
// meanwhile. Gives it up unless it was stored.
struct ReceivingClaim {
  // Shared ownership keeps state_mu and the receiving set alive until the destructor has run, even
  // when the session has left the table.
  std::shared_ptr<UploadSession> session;
  std::uint64_t index;
  ReceivingClaim(std::shared_ptr<UploadSession> s, std::uint64_t i) : session(std::move(s)), index(i) {}
  ReceivingClaim(const ReceivingClaim&) = delete;
  ReceivingClaim& operator=(const ReceivingClaim&) = delete;
  // Erases the index without asking who put it there, so only the request whose insert into
  // `receiving` succeeded may build a claim. After a stored chunk the map already holds the index,
  // so giving up the claim does not let the chunk be received again.
  ~ReceivingClaim() {
    std::lock_guard lock(session->state_mu);
    session->receiving.erase(index);
  }
};

}  // namespace

// Starts a new session or joins the open one for the same destination. Everything that can refuse
// the request cheaply comes before the partial file is opened, and the session enters the table
// last, when its file, hashing worker and claim are all in place.
awaitable<http::Response> files_upload(Services s, FilesCall c, records::StartReq req) {
  Destination d = co_await destination_path(c, req.path);
  fs::path dest = d.path();
  auto list = s->protected_paths;
  bool exempt = c.caller.on_this_machine();
  auto open_target = [list, exempt, d] { return hold_destination(*list, exempt, d); };
  // The folder is held open from here on. The partial, its state file and the final rename are all
  // addressed relative to this descriptor, so they stay in the same folder even if its path is
  // renamed during the upload.
  HeldDestination opened = co_await blocking(std::move(open_target));
  if (opened.is_dir) throw ApiError::bad_request(fmt::format("{} is a directory", dest.string()));
  if (req.size > records::kMaxUploadSize) {
    throw ApiError::bad_request(fmt::format("upload is larger than the {} byte limit", records::kMaxUploadSize));
  }
  co_await check_bulk_route(req.size, *s, c.caller);
  std::uint64_t chunk = chosen_chunk_size(req.chunk_size);
  std::uint64_t chunks = chunk_count(req.size, chunk);

  // Idle sessions go first, so that they neither block this destination nor count against the
  // limits below. With `false`, leftovers of earlier runs are not looked at.
  auto expire = [s] { expire_uploads(*s, false); };
  co_await blocking(std::move(expire));
  if (auto open = s->uploads->find_by_path(dest)) {
    // An open session is joined only if owner, size and chunk size agree, since the chunk indexes
    // would otherwise stand for other byte ranges. A caller asking for a fresh start, or a session
    // being finished, does not match.
    if (open->size == req.size && open->chunk_size == chunk && open->owner == c.caller.node && !req.fresh &&
        !open->finishing.load()) {
      open->touch();
      auto status = open->status(true);
      // status() locks state_mu itself, so it runs before the lock below is taken. A chunk stored
      // between the two can make this count higher than the answer's.
      std::uint64_t done;
      {
        std::lock_guard lock(open->state_mu);
        done = open->done_count;
      }
      co_return json_answer(status,
                            fmt::format("path={} id={} resumed done={}/{}", dest.string(), open->id, done, open->chunks));
    }
    // A caller may replace its own session at once, but another device's only after 30 whole
    // seconds without activity. Removal drops just the table's reference: while a running request
    // still holds the old session, its claim stays and the claim() below refuses this start.
    if (open->idle_seconds() > 29 || open->owner == c.caller.node) {
      s->uploads->remove(open->id);
    } else {
      throw ApiError::conflict(fmt::format("another upload to {} is already in progress", dest.string()));
    }
  }
  // Bounds on what callers can make the daemon hold open.
  if (s->uploads->size() >= s->limits.sessions_total) {
    throw ApiError::busy(fmt::format(
        "too many uploads are open on this machine ({}); finish one or wait for an idle one to expire, then retry",
        s->limits.sessions_total));
  }
  if (s->uploads->count_owned_by(c.caller.node) >= s->limits.sessions_per_caller) {
    throw ApiError::busy(fmt::format(
        "this device already has {} uploads open here; finish one or wait for an idle one to expire, then retry",
        s->limits.sessions_per_caller));
  }
  // Taken before any file is touched, because the temporary names follow from the destination and
  // two sessions would write to the same files. Until it moves into the session it is a local, so
  // any throw below gives the destination back.
  auto claim = s->claims->claim(dest);

  auto session = std::make_shared<UploadSession>();
  session->owner = c.caller.node;
  session->destination = dest;
  session->data_name = upload_temp_name(dest, "pp");
  session->state_name = upload_temp_name(dest, "pstate");
  session->size = req.size;
  session->chunk_size = chunk;
  session->chunks = chunks;
  session->folder = std::move(opened.folder);
  // The plain descriptor stays valid in the job below because the job also holds the session,
  // which owns the folder.
  int folder_fd = session->folder.get();
  bool fresh = req.fresh;
  auto open_partial = [folder_fd, session, dest, fresh, held = s->held_partials] {
    // Runs before this upload's own files are opened, so a partial for this destination older than
    // the sweep's limit is removed and the upload starts from nothing.
    sweep_stale_partials(folder_fd);
    // Listed before the space is taken: a daemon killed from here on leaves
    // the next one the list.
    held->add(dest);
    return open_partial_upload(folder_fd, session->state_name, session->data_name, dest, session->size,
                               session->chunk_size, session->chunks, fresh);
  };
  OpenedPartial partial = co_await blocking(std::move(open_partial));
  // For a resumed partial, map and count start with the chunks already on the disk, so the sender
  // needs to send only the others.
  session->map = partial.map;
  session->done_count = partial.done_count;
  session->file = std::make_shared<Fd>(std::move(partial.file));
  // The error is carried out of the handler as text, because the clean-up below has to co_await
  // and C++ does not allow that inside a catch block.
  std::optional<std::string> no_hasher;
  try {
    // The worker gets the map of the chunks already stored and a reader over the partial file, so
    // chunks kept from an earlier run can be hashed without being sent again. It shares the file
    // with the session.
    session->worker =
        transfer::start_hasher(chunks, partial.map, transfer::file_chunk_reader(session->file, req.size, chunk, "the partial file"));
  } catch (const std::exception& e) {
    no_hasher = e.what();
  }
  if (no_hasher) {
    // A refused start leaves no partial file of its own behind.
    if (partial.created) {
      // Only a file made by this request is removed. A resumed one keeps its chunks and its state
      // for a later try.
      session->file.reset();
      auto remove_new_partial = [session] {
        ::unlinkat(session->folder.get(), session->data_name.c_str(), 0);
        ::unlinkat(session->folder.get(), session->state_name.c_str(), 0);
      };
      co_await blocking(std::move(remove_new_partial));
    }
    throw ApiError::internal("cannot start the hashing thread: " + *no_hasher);
  }
  // From here nothing waits. The id, the claim and the first activity time must be set before
  // insert(), as other requests can find the session, and expiry can judge it, as soon as it is in
  // the table.
  session->id = new_upload_id();
  session->claim = std::move(claim);
  session->touch();
  auto status = session->status(partial.resumed);
  s->uploads->insert(session);
  co_return json_answer(status, fmt::format("path={} id={} size={} chunk={} chunks={} resumed={}", dest.string(),
                                            session->id, req.size, chunk, chunks, partial.resumed));
}

// Takes one chunk through fixed stages: check index and length, reserve the index, receive, write,
// mark as stored, feed the hashing thread, save the progress. A failure before the mark leaves the
// chunk missing, and the sender can send it again.
awaitable<http::Response> files_upload_chunk(Services s, FilesCall c, std::string target, http::Headers h,
                                             http::BodySource& body) {
  auto segs = last_two_segments(target);
  if (!segs) throw ApiError::bad_request("expected /v1/files/upload/{id}/{index|finish}");
  std::string_view idx = segs->second;
  // One leading plus sign is accepted, so "+7" means chunk 7, while "+" alone leaves nothing and
  // is refused. The word "finish" fails the digit check too.
  if (!idx.empty() && idx.front() == '+') idx.remove_prefix(1);
  std::uint64_t index = 0;
  {
    bool ok = !idx.empty();
    for (char ch : idx) {
      if (ch < '0' || ch > '9') ok = false;
    }
    if (ok) {
      for (char ch : idx) {
        std::uint64_t dgt = static_cast<std::uint64_t>(ch - '0');
        // Tests before multiplying, so the index cannot wrap round to a small valid one. With
        // 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX and passes, and
        // a 6 is refused.
        if (index > (UINT64_MAX - dgt) / 10) {
          ok = false;
          break;
        }
        index = index * 10 + dgt;
      }
    }
    if (!ok) throw ApiError::bad_request("chunk index must be a number");
  }
  auto session = lookup_upload(*s, c, segs->first);
  if (index >= session->chunks) {
    throw ApiError::bad_request(
        fmt::format("chunk {} is out of range (the upload has {} chunks)", index, session->chunks));
  }
  if (session->finishing.load()) throw ApiError::conflict("this upload is already being finished");
  std::uint64_t offset = session->chunk_offset(index);
  std::uint64_t length = session->chunk_length(index);
  auto declared = content_length(h);
  check_content_encoding(h);
  // The length is settled before any of the body is read. A body without Content-Length is refused
  // as well, and receive_chunk still counts the bytes that really come.
  if (!declared || *declared != length) {
    throw ApiError::bad_request(fmt::format("chunk {} must be exactly {} bytes ({})", index, length,
                                            declared ? fmt::format("Content-Length was {}", *declared)
                                                     : std::string("no Content-Length was sent")));
  }
  co_await check_bulk_route(length, *s, c.caller);

  // A stored chunk is never written again: its repeat is read and dropped,
  // and answered as stored. Nor is a chunk two requests receive at once.
  std::optional<std::uint64_t> stored_done;
  {
    // Looking at the map and reserving the index happen under one lock, so of two requests for the
    // same missing chunk exactly one goes on and the other is told to retry.
    std::lock_guard lock(session->state_mu);
    if (session->map[index]) {
      stored_done = session->done_count;
    } else if (!session->receiving.insert(index).second) {
      throw ApiError::busy(fmt::format("chunk {} of this upload is arriving on another request; retry shortly", index));
    }
  }
  const std::string note = fmt::format("id={} chunk={} bytes={} sent={}", session->id, index, length, *declared);
  if (stored_done) {
    // The count in the answer is the one seen at the check above. A repeat needs neither a permit
    // nor a chunk buffer, since its bytes pass through the small scratch array.
    co_await receive_chunk(*s, body, index, length, nullptr);
    session->touch();
    records::ChunkStored out{true, index, *stored_done, session->chunks};
    co_return json_answer(out, note);
  }
  // Built before the permit is asked for, so that a refusal there, or any later throw, frees the
  // index for another try.
  ReceivingClaim claim{session, index};
  // Held until the request ends, which bounds how many chunk buffers are being filled and written
  // at once.
  auto permit = s->chunk_permits->try_take();
  if (!permit) throw ApiError::busy("too many chunks are being received at once; retry shortly");

  std::shared_ptr<crypto::Bytes> bytes = s->chunk_buffers->take(static_cast<std::size_t>(length));
  co_await receive_chunk(*s, body, index, length, reinterpret_cast<char*>(bytes->data()));

  auto file = session->file;
  // The job holds the file and the buffer by shared pointers, so both outlive the write whatever
  // happens to the session. The error comes back as a number, with 0 for success.
  auto write_chunk = [file, bytes, offset]() -> int {
    if (auto ec = transfer::write_all_at(file->get(), offset, *bytes)) return ec.value();
    // Starts writing the chunk to the disk now, while the next ones arrive,
    // so that the sync at the finish has little left to wait for. Only a
    // hint: a failure shows again at that sync.
    ::sync_file_range(file->get(), static_cast<off_t>(offset), static_cast<off_t>(bytes->size()),
                      SYNC_FILE_RANGE_WRITE);
    return 0;
  };
  auto write_error = co_await blocking(std::move(write_chunk));
  // The map is still unmarked here, so a failed or partly done write counts as not stored and a
  // resend covers the same range.
  if (write_error) {
    throw write_failure("write", std::error_code(write_error, std::generic_category()), session->destination);
  }

  // The share of the hashing feed is taken before the chunk counts as
  // stored: a finish that then sees every chunk stored waits for this send.
  transfer::HashFeedSender tx;
  {
    // worker_mu guards the worker because a finish moves it out of the session. Without a worker
    // the sender stays empty and the feeding step is skipped.
    std::lock_guard lock(session->worker_mu);
    if (session->worker) tx = session->worker.sender();
  }
  std::uint64_t done = 0;
  {
    // The mark and the count change together under the lock, and the receiving claim is still
    // held. Another request therefore sees this chunk as arriving or as stored, and never as
    // neither.
    std::lock_guard lock(session->state_mu);
    session->map[index] = 1;
    ++session->done_count;
    done = session->done_count;
  }
  if (tx) {
    // Kept in memory for the hashing thread within the bounds, else read
    // back from the file when its turn comes.
    transfer::HashChunk msg{index, held_for_hashing(std::move(bytes), session->held_for_hashing,
                                                    s->uploads->held_for_hashing)};
    co_await tx.send(std::move(msg));
  }
  // The share is given up before the state is saved, so that a finish waiting for the feed to end
  // does not also wait for that disk work.
  tx.reset();
  bytes.reset();
  // The state is written only after the chunk's data, so a saved state does not list a chunk whose
  // write has not returned. If saving fails the answer is still a success, as the map in memory
  // counts for this session.
  auto save_progress = [session] { session->save_state(); };
  co_await blocking(std::move(save_progress));
  session->touch();
  records::ChunkStored out{true, index, done, session->chunks};
  co_return json_answer(out, note);
}

// Turns a complete partial into the destination file: check that all chunks are there, get the
// digest, compare it with the sender's, then sync and rename. A failure on the way lets go of the
// finishing flag, so the sender can ask again.
awaitable<http::Response> files_upload_finish(Services s, FilesCall c, std::string target, records::FinishReq req) {
  auto segs = last_two_segments(target);
  if (!segs) throw ApiError::bad_request("expected /v1/files/upload/{id}/{index|finish}");
  if (segs->second != "finish") throw ApiError::not_found("no such endpoint");
  auto session = lookup_upload(*s, c, segs->first);
  {
    std::lock_guard lock(session->state_mu);
    std::vector<std::uint64_t> missing;
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i < session->chunks; ++i) {
      if (session->map[i]) continue;
      ++count;
      // All missing chunks are counted, but only the first 200 are listed, which bounds the
      // answer. With 300 missing, the message says 300 and the sender learns of the rest at its
      // next finish.
      if (missing.size() < 200) missing.push_back(i);
    }
    if (count) {
      boost::json::object details;
      boost::json::array arr;
      for (auto i : missing) arr.push_back(i);
      details["missing"] = std::move(arr);
      throw ApiError::bad_request_with_details(
          fmt::format("{} chunks are missing; send them, then finish again", count), std::move(details));
    }
  }
  // exchange() lets one finish through and refuses the others. While the flag is set, new chunk
  // requests are refused and release_unstored_space leaves the files alone. After a success it
  // stays set.
  if (session->finishing.exchange(true)) throw ApiError::conflict("this upload is already being finished");
  std::exception_ptr failure;
  http::Response answer;
  try {
    std::optional<std::string> digest;
    transfer::HasherWorker worker;
    {
      std::lock_guard lock(session->worker_mu);
      // The worker can be used up only once, so its result is kept in the session. If a finish
      // fails after the hashing, say at the rename, the next one takes this digest and does not
      // hash again.
      digest = session->digest;
      if (!digest) worker = std::move(session->worker);
    }
    if (!digest) {
      if (!worker) throw ApiError::conflict("this upload is already being finished");
      std::optional<std::string> hash_error;
      try {
        auto d = co_await transfer::transfer_worker_finish(std::move(worker));
        digest = crypto::hex_encode(d);
      } catch (const std::system_error& e) {
        hash_error = io_error_to_api_error("hashing the upload", e.code()).display();
      } catch (const std::exception& e) {
        hash_error = std::string("hashing the upload: ") + e.what();
      }
      if (hash_error) throw ApiError::internal(*hash_error);
      std::lock_guard lock(session->worker_mu);
      session->digest = digest;
    }
    // Hex digits are compared without regard to case, so a sender's "AB12" matches "ab12". Digests
    // of different lengths never match.
    auto equal_ci = [](std::string_view a, std::string_view b) {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
      }
      return true;
    };
    if (req.blake3 && !equal_ci(*req.blake3, *digest)) {
      // The session leaves the table before its files go, so no new request finds it. Nothing can
      // be resumed after a mismatch, because the bytes do not show which chunk was wrong.
      s->uploads->remove(session->id);
      auto discard_partial = [session, held = s->held_partials] {
        ::unlinkat(session->folder.get(), session->data_name.c_str(), 0);
        ::unlinkat(session->folder.get(), session->state_name.c_str(), 0);
        held->drop(session->destination);
      };
      co_await blocking(std::move(discard_partial));
      boost::json::object details;
      details["integrity_failed"] = true;
      details["blake3"] = *digest;
      throw ApiError::bad_request_with_details(
          fmt::format("integrity check failed: the uploaded file is {}, the sender had {}; the partial upload was "
                      "discarded",
                      *digest, *req.blake3),
          std::move(details));
    }
    auto mtime = req.mtime_ns;
    // The steps run in a fixed order: time and mode first, then fsync, then the rename, so that
    // the final name appears only once the data is on the disk. Each error is read from errno at
    // once, on the thread that made the call.
    auto rename_into_place = [session, mtime, held = s->held_partials]() -> int {
      int fd = session->file->get();
      if (mtime) {
        // The access time is left alone and the nanoseconds are cut to whole hundreds:
        // 1700000000123456789 becomes 1700000000 s and 123456700 ns. A failure to set the time
        // does not fail the upload.
        struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(*mtime / 1000000000ull),
                                     static_cast<long>((*mtime % 1000000000ull) / 100 * 100)}};
        ::futimens(fd, times);
      }
      if (::fchmod(fd, transfer::received_file_mode()) != 0) return errno;
      if (::fsync(fd) != 0) return errno;
      // Both names are in the same folder, so the rename replaces an existing file in one step and
      // readers see either the old file or the whole new one. On failure the partial and its state
      // stay for another finish.
      if (::renameat(session->folder.get(), session->data_name.c_str(), session->folder.get(),
                     session->destination.filename().c_str()) != 0) {
        return errno;
      }
      ::unlinkat(session->folder.get(), session->state_name.c_str(), 0);
      held->drop(session->destination);
      return 0;
    };
    int move_error = co_await blocking(std::move(rename_into_place));
    if (move_error) {
      throw write_failure(fmt::format("cannot move the upload into place at {}", session->destination.string()),
                          std::error_code(move_error, std::generic_category()), session->destination);
    }
    s->uploads->remove(session->id);
    records::FileWritten out{true, session->destination.string(), session->size, *digest};
    answer = json_answer(out, fmt::format("path={} id={} size={} blake3={}", out.path, session->id, session->size,
                                          digest->substr(0, 16)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cleared for every failure, since a flag left set would have each later finish and chunk
    // refused. The answer is built inside the try block, so a throw there passes through here too.
    session->finishing.store(false);
    std::rethrow_exception(failure);
  }
  co_return answer;
}

}  // namespace j8::daemon::files
