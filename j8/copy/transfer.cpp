/*
 * Copies one file between two ends, at least one of them a device, in chunks moved by parallel
 * streams, and compares BLAKE3 digests before reporting success. copy_file gets the source's stat
 * if needed, refuses bulk data over a relay and picks a download, an upload or a device to device
 * copy. Each of these settles a chunk size and a map of chunks already stored, then hands both to
 * run_chunk_workers in a shared ChunkJob. A download keeps its resume state in files beside the
 * target and renames the partial file last; uploads take theirs from the device's answer to
 * start_upload.
 */
#include "j8/copy/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/fs/open_flags.hpp"
#include "base/fs/state_file.hpp"
#include "base/log/log.hpp"
#include "base/records/files.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "base/transfer/chunk_hasher.hpp"
#include "base/transfer/file_writes.hpp"
#include "j8/copy/background.hpp"
#include "j8/copy/chunks.hpp"
#include "j8/copy/errors.hpp"
#include "j8/copy/requests.hpp"
#include "j8/copy/single.hpp"
#include "platform/tailscale.hpp"

namespace j8::copy {

namespace json = boost::json;
namespace stdfs = std::filesystem;
using device_records::PartState;
using device_records::RemoteStat;

namespace {

// Applied to the setting and to the size in a resume record alike, so a 0 from either becomes
// kMinChunk and never reaches a division.
std::uint64_t clamp_chunk(std::uint64_t c) { return std::clamp<std::uint64_t>(c, kMinChunk, kMaxChunk); }

// Throws first and catches at once because throw_with_context adds its text to the exception being
// handled, so it needs one in flight.
[[noreturn]] void throw_errno_with(std::string context, int err) {
  std::error_code ec(err, std::generic_category());
  try {
    throw j8::Error(ec.message());
  } catch (...) {
    throw_with_context(std::move(context));
  }
}

// File names on Linux may hold any bytes, while the progress message has to be valid UTF-8.
std::string file_name_text(const stdfs::path& p) { return text::to_valid_utf8(p.filename().string()); }

// Trailing slashes go first: "/data/photos/" gives "photos", "a.bin" stays as it is, and "/" gives
// an empty string.
std::string last_component(std::string_view remote) {
  while (!remote.empty() && remote.back() == '/') remote.remove_suffix(1);
  auto slash = remote.rfind('/');
  return std::string(slash == std::string_view::npos ? remote : remote.substr(slash + 1));
}

void note_stderr(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

struct PartInfo {
  bool exists = false;
  std::uint64_t len = 0;
};

// Follows symbolic links and treats any failure of stat as a missing file. It only informs the
// resume decision and the relay check; open_part_file does the strict checks on what is really
// opened.
PartInfo part_info(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {true, static_cast<std::uint64_t>(st.st_size)};
}

// None when missing or unreadable; a FIFO in its place is never waited on.
std::optional<std::string> read_text(const stdfs::path& p) {
  try {
    return fs::read_state_file(p, fs::Links::follow);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Why a resume record does not fit the source any more, or none.
std::optional<std::string> record_mismatch(const PartState& rec, const RemoteStat& stat, const std::string& remote,
                                           const PartInfo& part) {
  if (rec.remote != remote) return "it was for another file";
  if (rec.etag != stat.etag) return "the file changed on the other machine since";
  if (rec.size != stat.size) return "the file's size changed since";
  if (!part.exists) return "the partial file is missing";
  // The download stretches the partial file to its full size before it saves a record, so beside a
  // record any other length means the file was altered.
  if (part.len != stat.size) return "the partial file has the wrong length";
  return std::nullopt;
}

// The hasher gets the map of chunks already in the file along with a reader for them, so the
// digest covers stored chunks as well as those that arrive later. std::system_error is what a
// failed thread start throws.
transfer::HasherWorker start_hasher_for(std::uint64_t n, const DoneMap& done, std::shared_ptr<SharedFile> file,
                                        std::uint64_t size, std::uint64_t chunk, std::string what) {
  try {
    return transfer::start_hasher(n, done, transfer::file_chunk_reader(std::move(file), size, chunk, std::move(what)));
  } catch (const std::system_error&) {
    throw_with_context("spawning the hasher thread");
  }
}

}  // namespace

// Opens or creates the partial file and returns it with its folder's descriptor, which
// move_part_into_place uses later. An existing file is accepted, as a resume needs it, but only if
// it is a regular file of this account with a single name. The mode counts only when the file is
// created.
PartFile open_part_file(const stdfs::path& part, int flags, bool truncate, mode_t mode) {
  PartFile out;
  stdfs::path folder = part.parent_path();
  // A bare name such as "a.bin.j8part" has no parent path, and open would fail on an empty one.
  if (folder.empty()) folder = ".";
  out.folder = fs::Fd(::open(folder.c_str(), fs::kFolderOpenFlags));
  if (!out.folder) throw std::system_error(errno, std::generic_category(), "opening " + folder.string());
  out.name = part.filename().string();
  // Not O_TRUNC here: a planted file is checked before it is cut.
  int fd = ::openat(out.folder.get(), out.name.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "opening " + part.string());
  // Ownership passes before the checks below, since each of them can throw.
  out.file = std::make_shared<fs::Fd>(fd);
  struct stat st {};
  // Asks the open descriptor, not the path, so the answers hold for the very file that will be
  // written even if the name is changed meanwhile.
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "opening " + part.string());
  const char* why = nullptr;
  if (!S_ISREG(st.st_mode)) why = "it is not a regular file";
  else if (st.st_uid != ::geteuid()) why = "it belongs to another account";
  else if (st.st_nlink != 1) why = "it has another name (a hard link)";
  if (why) throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                   fmt::format("refusing {}: {}", part.string(), why));
  // Back to blocking writes for a regular file.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (truncate && ::ftruncate(fd, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "emptying " + part.string());
  return out;
}

// Both names are looked up in the folder opened with the partial file, so the rename stays there
// even if the folder's path has come to mean another one. An existing target is replaced in a
// single step.
void move_part_into_place(const PartFile& part, const std::string& target_name) {
  if (::renameat(part.folder.get(), part.name.c_str(), part.folder.get(), target_name.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "rename");
}

// All three lie in the target's own folder, which keeps the final rename within one folder. For
// "a.bin" they are "a.bin.j8part", "a.bin.j8part.json" and "a.bin.j8part.etag".
ResumeFiles ResumeFiles::beside(const stdfs::path& target) {
  return {with_name_suffix(target, ".j8part"), with_name_suffix(target, ".j8part.json"),
          with_name_suffix(target, ".j8part.etag")};
}

// Appends to the whole file name and keeps its extension, so "a.bin" and "a.txt" get different
// partial files.
stdfs::path with_name_suffix(const stdfs::path& p, std::string_view suffix) {
  stdfs::path out = p;
  out.replace_filename(p.filename().string() + std::string(suffix));
  return out;
}

std::optional<PartState> load_part_state(const stdfs::path& record) {
  return device_records::usable_resume_state(read_text(record));
}

// Writes the unchanging fields from `fixed` with the current chunk map. Failures do not reach the
// caller: if the sync fails the earlier record stays, and if the write fails a debug line is
// logged. The copy goes on and only a later resume has less to build on. A negative part_fd skips
// the sync.
void save_part_state(const PartState& fixed, const std::vector<std::uint8_t>& done, const stdfs::path& record,
                     int part_fd) {
  PartState s = fixed;
  s.v = device_records::kPartStateVersion;
  s.done = done_ranges(done);
  try {
    // The bytes the record names must be on disk before the record is.
    if (part_fd >= 0 && ::fdatasync(part_fd) != 0) return;
    fs::write_file_atomically(record, device_records::part_state_json(s));
  } catch (const std::exception& e) {
    log::debug("j8::transfer", "could not save the resume record {}: {}", record.string(), e.what());
  }
}

// Downloads into the partial file, starting from a matching record, from an etag marker or from
// nothing, and renames it to the target once its digest equals the device's. Arguments are taken
// by value because the coroutine suspends many times and must own what it uses.
boost::asio::awaitable<json::object> resumable_download(std::optional<std::uint64_t> mtime_ns, RemoteStat stat,
                                                        client::DaemonClient source, std::string remote,
                                                        stdfs::path target, CopySettings settings,
                                                        std::shared_ptr<Progress> progress, bool fresh) {
  const ResumeFiles files = ResumeFiles::beside(target);
  auto target_is_folder = [target] {
    struct stat st {};
    return ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  // Settled before any byte is fetched; otherwise the rename onto a folder would fail only after
  // the whole transfer.
  bool is_dir = co_await async::run_blocking(std::move(target_is_folder));
  if (is_dir) throw j8::Error(fmt::format("{} is a directory", target.string()));

  std::uint64_t chunk = clamp_chunk(settings.chunk_size);
  std::optional<DoneMap> done;
  auto inspect_part = [p = files.part] { return part_info(p); };
  const PartInfo part = co_await async::run_blocking(std::move(inspect_part));
  // A fresh copy looks at neither the record nor the marker. `done` then stays empty, and the
  // partial file is emptied when it is opened.
  if (!fresh) {
    auto load_resume_record = [p = files.record] { return load_part_state(p); };
    auto rec = co_await async::run_blocking(std::move(load_resume_record));
    if (rec) {
      if (auto why = record_mismatch(*rec, stat, remote, part)) {
        note_stderr(fmt::format("j8: not resuming {} from {}: {}; starting over", format_location(DeviceEnd{source.name, source, remote}),
                                files.part.string(), *why));
      } else {
        // The record's chunk numbers hold only for its own chunk size, which therefore overrides
        // the setting. Chunks 0 and 1 of 1,000,000 bytes are the first 2,000,000; read with a size
        // of 2,000,000 they would claim 4,000,000.
        chunk = clamp_chunk(rec->chunk);
        done = chunk_map(chunk_count(stat.size, chunk), rec->done);
      }
    } else if (part.exists) {
      // Without a usable record, an etag marker lets the partial file count as an unbroken start
      // of the source, with its length as the progress.
      auto read_etag_marker = [p = files.etag] { return read_text(p); };
      auto marker = co_await async::run_blocking(std::move(read_etag_marker));
      if (marker) {
        std::string tag(text::trim_white_space(*marker));
        if (tag == stat.etag && stat.size >= part.len) {
          std::uint64_t n = chunk_count(stat.size, chunk);
          // Only whole chunks count. With 1,000,000 bytes present and chunks of 300,000, chunks 0
          // to 2 are kept and the last 100,000 bytes are fetched again.
          done = chunk_map(n, {{0, std::min(n, part.len / chunk)}});
        } else {
          note_stderr(fmt::format("j8: not resuming {} from {}: the file changed on the other machine since; starting over",
                                  format_location(DeviceEnd{source.name, source, remote}), files.part.string()));
        }
      }
    }
  }
  const std::uint64_t n = chunk_count(stat.size, chunk);
  if (!done) done = DoneMap(static_cast<std::size_t>(n), 0);
  const std::uint64_t done_count = count_done(*done);
  const std::uint64_t resumed = done_bytes(*done, stat.size, chunk);

  // With nothing to resume, old content is cut away first. The file is then set to its final size
  // so that streams can write their chunks at any offset, in any order. From here on its length
  // says nothing about progress; only the record does.
  auto open_part = [p = files.part, t = done_count == 0, s = stat.size] {
    auto part = std::make_shared<PartFile>(open_part_file(p, O_RDWR, t, 0600));
    if (::ftruncate(part->file->get(), static_cast<off_t>(s)) != 0)
      throw std::system_error(errno, std::generic_category(), "sizing " + p.string());
    return part;
  };
  auto part_file = co_await async::run_blocking(std::move(open_part));
  std::shared_ptr<SharedFile> file = part_file->file;
  // The marker is valid only while the length shows the progress. Left beside a file of full size,
  // it would make a later run without a record take unwritten chunks for stored ones.
  auto remove_etag_marker = [p = files.etag] {
    std::error_code ec;
    stdfs::remove(p, ec);
  };
  co_await async::run_blocking(std::move(remove_etag_marker));

  PartState fixed;
  fixed.remote = remote;
  fixed.size = stat.size;
  fixed.etag = stat.etag;
  fixed.chunk = chunk;
  auto record_path = files.record;
  // Holds its own share of the descriptor, so the file stays open for the sync as long as a copy
  // of this checkpoint function exists.
  auto writer = [fixed, record_path, file](const DoneMap& m) { save_part_state(fixed, m, record_path, file->get()); };
  auto save_resume_record = [&] { writer(*done); };
  co_await async::run_blocking(std::move(save_resume_record));

  progress->set_message(file_name_text(target));
  // Totals are added to, not set, so one Progress can serve several files. Resumed bytes count as
  // done from the start.
  progress->total_bytes += stat.size;
  progress->total_files += 1;
  progress->draw(false);
  progress->done_bytes += resumed;
  progress->draw(false);
  if (progress->on_file_start) progress->on_file_start(stat.size, resumed);

  // Runs beside the transfer, so the device can work out its digest while chunks arrive. The
  // result is collected only after the local hash is complete.
  auto digest_task = co_await Background<std::string>::start(remote_blake3(source, remote, stat.blake3));
  auto worker = start_hasher_for(n, *done, file, stat.size, chunk, "the partial file");

  auto job = std::make_shared<ChunkJob>();
  job->source = DeviceSource{source, remote, stat.etag};
  job->sink = FileSink{file};
  job->size = stat.size;
  job->chunk_size = chunk;
  job->count = n;
  job->done = *done;
  job->done_count = done_count;
  job->hasher = worker.sender();
  job->checkpoint = writer;
  job->progress = progress;

  std::exception_ptr failed;
  try {
    co_await run_chunk_workers(job, settings.streams);
  } catch (...) {
    failed = std::current_exception();
  }
  // A changed source makes the stored chunks worthless, so both files go. Any other exception
  // passes this handler and leaves them in place for the next run to resume from.
  if (failed) {
    try {
      std::rethrow_exception(failed);
    } catch (const SourceChanged&) {
      std::error_code ec;
      stdfs::remove(files.part, ec);
      stdfs::remove(files.record, ec);
      throw;
    }
  }
  // The job holds a sender to the hasher. It is let go before the wait for the hasher's end below.
  job.reset();
  if (progress->on_hashing) progress->on_hashing();
  crypto::Blake3Digest digest{};
  try {
    digest = co_await transfer::transfer_worker_finish(std::move(worker));
  } catch (...) {
    failed = std::current_exception();
  }
  // Rethrown here because throw_with_context needs an exception being handled. The earlier handler
  // only stored it, as C++ forbids co_await inside a catch block.
  if (failed) {
    try {
      std::rethrow_exception(failed);
    } catch (...) {
      throw_with_context("hashing the download");
    }
  }
  const std::string local = crypto::hex_encode(digest);
  const std::string theirs = co_await digest_task.get();
  // The digests do not tell which chunk is wrong, so a resume would keep the bad bytes and fail
  // again. Both files are removed and the next run starts from zero.
  if (!digest_eq(local, theirs)) {
    std::error_code ec;
    stdfs::remove(files.part, ec);
    stdfs::remove(files.record, ec);
    throw Integrity(fmt::format(
        "the downloaded file's BLAKE3 ({}) differs from the one {} reported ({}); the partial file was discarded", local,
        source.name, theirs));
  }
  // The order matters: time and mode are set and the content is synced before the rename, so the
  // target's name never stands for a half-written file. The record goes last; if an earlier step
  // fails, it and the partial file still allow a resume. Capturing by reference works because the
  // coroutine waits for this lambda before going on.
  auto rename_into_place = [&] {
    try {
      if (mtime_ns) {
        struct timespec ts[2];
        ts[0].tv_sec = 0;
        // Leaves the access time alone. The modification time is split into seconds and the rest:
        // 1,700,000,000,123,456,789 becomes 1,700,000,000 s and 123,456,789 ns. A failure to set
        // it does not fail the download.
        ts[0].tv_nsec = UTIME_OMIT;
        ts[1].tv_sec = static_cast<time_t>(*mtime_ns / 1'000'000'000ull);
        ts[1].tv_nsec = static_cast<long>(*mtime_ns % 1'000'000'000ull);
        (void)::futimens(file->get(), ts);
      }
      // A stat does not tell the source's mode, so the received-file rule's
      // default applies, as for a put.
      if (::fchmod(file->get(), static_cast<mode_t>(transfer::received_file_mode())) != 0)
        throw std::system_error(errno, std::generic_category(), "setting the mode");
      if (::fsync(file->get()) != 0) throw std::system_error(errno, std::generic_category(), "flush");
      move_part_into_place(*part_file, target.filename().string());
    } catch (...) {
      throw_with_context("finalizing download");
    }
    std::error_code ec;
    stdfs::remove(files.record, ec);
  };
  co_await async::run_blocking(std::move(rename_into_place));
  progress->done_files += 1;
  progress->draw(false);
  json::object out;
  out["local_path"] = target.string();
  out["bytes"] = stat.size;
  out["resumed_from"] = resumed;
  out["blake3"] = local;
  out["verified"] = true;
  out["chunks"] = n;
  co_return out;
}

namespace {

// How an upload will proceed, taken from the device's answer: its chunk size and stored chunks
// count, not the local setting.
struct UploadPlan {
  std::string id;
  std::uint64_t chunk = 1;
  std::uint64_t count = 0;
  DoneMap done;
  std::uint64_t done_count = 0;
  std::uint64_t resumed = 0;
};

UploadPlan plan_of(const device_records::UploadStarted& s, std::uint64_t size) {
  UploadPlan p;
  p.id = s.id;
  // A chunk size of 0 from the device would leave chunk_count nothing to divide by, so it becomes
  // 1.
  p.chunk = s.chunk_size == 0 ? 1 : s.chunk_size;
  p.count = chunk_count(size, p.chunk);
  p.done = chunk_map(p.count, s.done);
  p.done_count = count_done(p.done);
  p.resumed = done_bytes(p.done, size, p.chunk);
  return p;
}

// Fills in what both kinds of upload share; the caller must still set the source. No checkpoint is
// set, since the stored chunks are learnt from the device at the next start_upload.
std::shared_ptr<ChunkJob> job_of(const UploadPlan& p, std::uint64_t size, const DeviceEnd& dst,
                                 std::shared_ptr<Progress> progress) {
  auto job = std::make_shared<ChunkJob>();
  job->sink = UploadSink{dst.client, p.id};
  job->size = size;
  job->chunk_size = p.chunk;
  job->count = p.count;
  job->done = p.done;
  job->done_count = p.done_count;
  job->progress = std::move(progress);
  return job;
}

boost::asio::awaitable<json::object> upload(std::optional<std::uint64_t> mtime_ns, stdfs::path local, DeviceEnd dst,
                                            CopySettings settings, std::shared_ptr<Progress> progress, bool fresh) {
  auto open_local = [local] {
    int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno_with(fmt::format("opening {}", local.string()), errno);
    return std::make_shared<SharedFile>(fd);
  };
  auto file = co_await async::run_blocking(std::move(open_local));
  // Measured on the open descriptor, so size and content belong to the same file even if the path
  // is replaced in between.
  auto measure_local = [file] {
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "metadata");
    return static_cast<std::uint64_t>(st.st_size);
  };
  const std::uint64_t size = co_await async::run_blocking(std::move(measure_local));
  // Stays empty only when the device lacks the chunked routes; other failures are thrown on. The
  // fallback needs co_await, so it has to come after the catch block.
  std::optional<device_records::UploadStarted> maybe_started;
  try {
    maybe_started = co_await start_upload(dst.client, dst.path, size, settings.chunk_size, fresh);
  } catch (const client::ApiFailure& f) {
    if (!is_missing_endpoint(f)) throw;
  }
  // A daemon without the chunked upload routes takes the file in one
  // request, resumed from what it already holds.
  if (!maybe_started) co_return co_await put_file_with_resume(dst.client, local.string(), dst.path, progress);
  auto started = std::move(*maybe_started);
  UploadPlan plan = plan_of(started, size);

  progress->set_message(file_name_text(local));
  progress->total_bytes += size;
  progress->total_files += 1;
  progress->draw(false);
  progress->done_bytes += plan.resumed;
  progress->draw(false);
  if (progress->on_file_start) progress->on_file_start(size, plan.resumed);

  // Reads the local file, including the chunks the device already holds, because the digest must
  // cover the whole file and not just what this run sends.
  auto worker = start_hasher_for(plan.count, plan.done, file, size, plan.chunk, "the local file");
  auto job = job_of(plan, size, dst, progress);
  job->source = FileSource{file};
  job->hasher = worker.sender();
  co_await run_chunk_workers(job, settings.streams);
  job.reset();
  if (progress->on_hashing) progress->on_hashing();
  crypto::Blake3Digest digest{};
  std::exception_ptr failed;
  try {
    digest = co_await transfer::transfer_worker_finish(std::move(worker));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    try {
      std::rethrow_exception(failed);
    } catch (...) {
      throw_with_context("hashing the file");
    }
  }
  const std::string local_hex = crypto::hex_encode(digest);
  json::value answer = co_await finish_upload(dst.client, plan.id, local_hex, mtime_ns);
  // The answer's shape is tested step by step, so one that is no object or has no "blake3" string
  // does not throw while it is read.
  std::string theirs;
  if (auto* o = answer.if_object())
    if (auto* b = o->if_contains("blake3"); b && b->is_string()) theirs = std::string(b->get_string());
  if (!digest_eq(local_hex, theirs))
    throw Integrity(fmt::format("local BLAKE3 {} differs from what {} stored ({})", local_hex, dst.device, theirs));
  progress->done_files += 1;
  progress->draw(false);
  json::object out;
  out["resumed_from"] = plan.resumed;
  out["verified"] = true;
  out["bytes"] = size;
  out["chunks"] = plan.count;
  out["blake3"] = local_hex;
  co_return out;
}

// Passes chunks from one device to the other through this process, without a local file and so
// without a hasher. The source's own digest goes to finish_upload for the destination, and a
// failure there is thrown to the caller. There is no single-request fallback as in upload.
boost::asio::awaitable<json::object> device_to_device(std::optional<std::uint64_t> mtime_ns, RemoteStat stat,
                                                      DeviceEnd src, DeviceEnd dst, CopySettings settings,
                                                      std::shared_ptr<Progress> progress, bool fresh) {
  auto started = co_await start_upload(dst.client, dst.path, stat.size, settings.chunk_size, fresh);
  UploadPlan plan = plan_of(started, stat.size);
  progress->set_message(last_component(src.path));
  progress->total_bytes += stat.size;
  progress->total_files += 1;
  progress->draw(false);
  progress->done_bytes += plan.resumed;
  progress->draw(false);

  auto digest_task = co_await Background<std::string>::start(remote_blake3(src.client, src.path, stat.blake3));
  auto job = job_of(plan, stat.size, dst, progress);
  job->source = DeviceSource{src.client, src.path, stat.etag};
  co_await run_chunk_workers(job, settings.streams);
  job.reset();
  // Has to be complete before finish_upload, which sends it as the expected digest.
  std::string digest = co_await digest_task.get();
  co_await finish_upload(dst.client, plan.id, digest, mtime_ns);
  progress->done_files += 1;
  progress->draw(false);
  json::object out;
  out["resumed_from"] = plan.resumed;
  out["verified"] = true;
  out["bytes"] = stat.size;
  out["blake3"] = digest;
  co_return out;
}

// A file larger than one request may carry through Tailscale's cloud relay
// does not go through it in pieces either, whatever the chunk size.
boost::asio::awaitable<void> refuse_bulk_over_relay(const CopyEndpoint& src, const CopyEndpoint& dst,
                                                    const std::optional<RemoteStat>& source_stat) {
  std::uint64_t size = source_stat ? source_stat->size : 0;
  // A local file that cannot be read counts as 0 bytes and passes here; upload then reports the
  // error when it opens it.
  if (auto* l = std::get_if<LocalEnd>(&src)) size = part_info(l->path).len;
  if (size <= records::kBulkThreshold) co_return;
  // Both ends are looked at because a device to device copy uses both paths. Local ends and
  // devices off the tailnet are skipped, and only a path found to be a relay refuses the copy.
  for (const auto* e : {&src, &dst}) {
    auto* d = std::get_if<DeviceEnd>(e);
    if (!d || !d->client.is_tailnet()) continue;
    if (co_await platform::tailscale_peer_warm(d->client.ip) != platform::TailnetConnection::relay) continue;
    throw j8::Error(fmt::format(
        "{} is larger than 1 MB and the only path to {} is Tailscale's cloud relay. J8 never moves bulk data "
        "through a cloud relay. Check that both machines allow UDP (a direct path needs it), or run a peer relay "
        "on one of your own machines.",
        format_location(src), d->device));
  }
}

}  // namespace

// Entry point for a single file. A caller that already has the source's stat can pass it and save
// the request; otherwise it is fetched before the relay check, which needs the size. That also
// guarantees a stat wherever it is dereferenced below, as both uses have a device as source.
boost::asio::awaitable<json::object> copy_file(std::optional<std::uint64_t> mtime_ns,
                                               std::optional<RemoteStat> source_stat, CopyEndpoint src,
                                               CopyEndpoint dst, CopySettings settings,
                                               std::shared_ptr<Progress> progress, bool fresh) {
  // These point into the coroutine's own parameters, which live until it ends, so they stay valid
  // across each co_await.
  auto* s_dev = std::get_if<DeviceEnd>(&src);
  auto* d_dev = std::get_if<DeviceEnd>(&dst);
  if (!s_dev && !d_dev) throw j8::Error("both ends are on this machine; use the system cp");
  if (s_dev && !source_stat) source_stat = co_await fetch_remote_stat(s_dev->client, s_dev->path, false, false);
  co_await refuse_bulk_over_relay(src, dst, source_stat);
  if (s_dev && !d_dev)
    co_return co_await resumable_download(mtime_ns, *source_stat, s_dev->client, s_dev->path,
                                          std::get<LocalEnd>(dst).path, settings, progress, fresh);
  if (!s_dev) co_return co_await upload(mtime_ns, std::get<LocalEnd>(src).path, *d_dev, settings, progress, fresh);
  co_return co_await device_to_device(mtime_ns, *source_stat, *s_dev, *d_dev, settings, progress, fresh);
}

}  // namespace j8::copy
