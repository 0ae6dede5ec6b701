// PUT /v1/files/put: one file written from one streamed body at an offset
// of an earlier, interrupted attempt, through ".j8put-<16 hex>.part".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"
#include "base/transfer/file_writes.hpp"
#include "j8/daemon/files/bulk_gate.hpp"
#include "j8/daemon/files/handlers.hpp"
#include "j8/daemon/files/paths.hpp"
#include "j8/daemon/files/uploads.hpp"

namespace j8::daemon::files {

namespace fs = std::filesystem;
using j8::fs::Fd;

namespace {

// Takes one streamed body and gives it the destination's name only once it is whole. The partial
// file is created in the held folder, or measured and hashed again when an upload resumes; the
// body is then written and hashed piece by piece, and the partial is synced and renamed over the
// target. Disk work runs in lambdas on the blocking pool, which borrow the folder's descriptor
// from the coroutine frame. An upload stopped midway keeps its partial for a later attempt, unless
// the disk refused a write.
struct Opened {
  Fd file;
  crypto::Blake3Hasher hasher;
};

}  // namespace

awaitable<http::Response> files_put(Services s, FilesCall c, records::FilePutQuery q, http::Headers h,
                                    http::BodySource& body) {
  Destination d = co_await destination_path(c, q.path);
  fs::path dest = d.path();
  auto list = s->protected_paths;
  bool exempt = c.caller.on_this_machine();
  auto find_target = [list, exempt, d] { return hold_destination(*list, exempt, d); };
  HeldDestination t = co_await blocking(std::move(find_target));
  if (t.is_dir) throw ApiError::bad_request(fmt::format("{} is a directory", dest.string()));
  auto length = content_length(h);
  FilePiece piece{dest.string(), q.offset.value_or(0) == 0};
  co_await check_bulk_route(length, *s, c.caller, &piece);
  // Checks only a declared length, before the disk is changed. A body without one, or one that
  // passes the limit together with its offset, is caught in the read loop.
  if (length && *length > records::kMaxUploadSize) {
    throw ApiError::bad_request(fmt::format("upload is larger than the {} byte limit", records::kMaxUploadSize));
  }
  // Held until the coroutine ends, so it spans opening the partial, the writes and the rename.
  auto claim = s->claims->claim(dest);
  std::string part = upload_temp_name(dest, "part");
  std::uint64_t offset = q.offset.value_or(0);
  int folder = t.folder.get();
  std::string name = d.name;

  auto open_partial = [folder, part, offset, dest] {
    Opened o;
    std::string context = fmt::format("cannot create partial file for {}", dest.string());
    // A fresh start unlinks the old partial first: the mode 0600 applies only to a file that
    // openat creates, and an existing one would keep its own.
    if (offset == 0) {
      ::unlinkat(folder, part.c_str(), 0);
      sweep_stale_partials(folder);
      o.file = Fd(::openat(folder, part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!o.file) throw io_error_to_api_error(context, os_error(errno));
      return o;
    }
    struct stat st {};
    std::uint64_t have = 0;
    // A link is examined itself, so it fails the regular file test. A missing partial leaves
    // `have` at 0, and the mismatch below then reports partial_size 0.
    if (::fstatat(folder, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        throw ApiError::bad_request(fmt::format(
            "the partial upload for {} is not a regular file; start again with offset=0", dest.string()));
      }
      have = static_cast<std::uint64_t>(st.st_size);
    }
    // The offset must equal the stored size exactly: offset 4096 against 1000 stored bytes is
    // refused with partial_size 1000, since writing there would leave a hole.
    if (have != offset) {
      boost::json::object details;
      details["partial_size"] = have;
      throw ApiError::bad_request_with_details(
          fmt::format("offset {} does not match the {} bytes already received; resume from partial_size", offset, have),
          std::move(details));
    }
    // Opened for reading too, because the stored bytes are hashed again. Without O_CREAT, a
    // partial that vanished since the check is an error.
    o.file = Fd(::openat(folder, part.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!o.file) throw io_error_to_api_error(context, os_error(errno));
    std::vector<std::uint8_t> buf(1 << 20);
    std::uint64_t done = 0;
    // Feeds the stored prefix to the hasher so that the final digest covers the whole file. With
    // full reads, offset 2500000 takes 1048576, 1048576 and 402848 bytes.
    while (done < offset) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), offset - done));
      ssize_t n = ::pread(o.file.get(), buf.data(), want, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw io_error_to_api_error("reading partial upload", os_error(errno));
      // The file is shorter than it was when measured; failing here keeps the loop from spinning
      // forever.
      if (n == 0) throw io_error_to_api_error("reading partial upload", os_error(EIO));
      o.hasher.update(crypto::ByteView(buf.data(), static_cast<std::size_t>(n)));
      done += static_cast<std::uint64_t>(n);
    }
    // pread leaves the file position at 0, so it is moved to the end of the prefix before the body
    // is written.
    if (::lseek(o.file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) throw io_error_to_api_error("seek", os_error(errno));
    return o;
  };
  Opened o = co_await blocking(std::move(open_partial));

  // The body, piece by piece: written and hashed.
  std::uint64_t written = 0;
  std::optional<ApiError> stop;
  // The disk refused bytes: what the partial holds is then no base to
  // resume from, and on a full disk it holds the space every program lacks.
  bool disk_failed = false;
  std::vector<char> buf(1 << 20);
  auto file = std::make_shared<Fd>(std::move(o.file));
  for (;;) {
    std::size_t n = 0;
    std::optional<std::string> read_failed;
    try {
      n = co_await body.read_some(buf);
    } catch (const std::exception& e) {
      read_failed = e.what();
    }
    if (read_failed) {
      stop = ApiError::bad_request(fmt::format("upload interrupted: {}", *read_failed));
      break;
    }
    if (n == 0) break;
    // Tested before the write and counting the prefix, so the partial never grows past the limit.
    if (offset + written + n > records::kMaxUploadSize) {
      stop = ApiError::bad_request(fmt::format("upload exceeds the {} byte limit", records::kMaxUploadSize));
      break;
    }
    if (s->kill_switch_engaged()) {
      stop = ApiError::locked("the kill switch was engaged during the upload");
      break;
    }
    const char* p = buf.data();
    auto write_piece = [file, p, n]() -> int {
      return transfer::write_all(file->get(), std::span(reinterpret_cast<const std::uint8_t*>(p), n)).value();
    };
    int err = co_await async::run_blocking(std::move(write_piece));
    if (err) {
      stop = write_failure("write", os_error(err), dest);
      disk_failed = true;
      break;
    }
    // Hashed and counted only after the write succeeded, so both describe bytes the file took.
    o.hasher.update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(p), n));
    written += n;
  }
  std::uint64_t size = offset + written;
  auto remove_partial = [file, folder, part] {
    *file = Fd();
    ::unlinkat(folder, part.c_str(), 0);
  };
  // A failed write may have stored part of its piece, so the file's length need not match
  // `written`.
  if (stop && disk_failed) {
    co_await async::run_blocking(std::move(remove_partial));
    throw *stop;
  }
  if (stop) {
    auto sync_kept_bytes = [file] { ::fsync(file->get()); };
    co_await async::run_blocking(std::move(sync_kept_bytes));
    // Offset 1000 plus 500 written bytes gives partial_size 1500. The kill switch's error is of
    // another kind and goes out unchanged, though the partial stays.
    if (stop->kind() == ApiErrorKind::BadRequest) {
      boost::json::object details;
      details["partial_size"] = size;
      throw ApiError::bad_request_with_details(
          fmt::format("{}; {} bytes were kept, resume with offset={}", stop->display(), size, size), std::move(details));
    }
    throw *stop;
  }
  auto rename_into_place = [file, folder, part, name, dest]() -> std::optional<ApiError> {
    // Private while partial; the mode every received file gets once whole.
    if (::fchmod(file->get(), transfer::received_file_mode()) != 0) {
      return io_error_to_api_error("cannot set the file's permissions", os_error(errno));
    }
    // Synced before the rename, so the final name is not given to data still waiting to reach the
    // disk.
    if (::fsync(file->get()) != 0) {
      ApiError failed = write_failure("fsync", os_error(errno), dest);
      *file = Fd();
      ::unlinkat(folder, part.c_str(), 0);
      return failed;
    }
    *file = Fd();
    if (::renameat(folder, part.c_str(), folder, name.c_str()) != 0) {
      // Saved at once, because formatting the message could change errno.
      int err = errno;
      std::string context = fmt::format("cannot move upload into place at {}", dest.string());
      // Other rename failures leave the finished partial in place; only a full disk or quota
      // removes it to free the space.
      if (err != ENOSPC && err != EDQUOT) return io_error_to_api_error(context, os_error(err));
      ::unlinkat(folder, part.c_str(), 0);
      return write_failure(context, os_error(err), dest);
    }
    return std::nullopt;
  };
  std::optional<ApiError> finish_failed = co_await blocking(std::move(rename_into_place));
  if (finish_failed) throw *finish_failed;
  std::string digest = crypto::hex_encode(o.hasher.finalize());
  records::FileWritten out{true, dest.string(), size, digest};
  co_return json_answer(out, fmt::format("path={} offset={} bytes={} total={} blake3={}", dest.string(), offset,
                                         written, size, digest));
}

}  // namespace j8::daemon::files
