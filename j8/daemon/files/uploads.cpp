/*
 * Keeps track of uploads that arrive in chunks, in memory and on disk, so that an interrupted one
 * can go on later. Each destination has a data file and a small state file beside it, under names
 * derived from its path. Opening a partial compares the two and either resumes or starts anew, and
 * saving the state after chunks keeps that possible after a restart. A table finds live sessions
 * by id, and a claim per destination keeps two writers off the same files. Expiry takes idle
 * sessions out and gives the disk space of chunks that never came back to the file system.
 */
#include "j8/daemon/files/uploads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"
#include "base/fs/folder_walk.hpp"
#include "base/json/record.hpp"
#include "j8/daemon/files/held_partials.hpp"
#include "j8/daemon/files/paths.hpp"
#include "j8/daemon/files/services.hpp"

namespace j8::daemon::files {

namespace fs = std::filesystem;
using j8::fs::Fd;

// The same path text gives the same name each time, which is how a restarted daemon finds a
// partial again. Sixteen hex digits of the hash keep the name short however long the destination's
// name is. The path is hashed as spelled, without normalizing it.
std::string upload_temp_name(const fs::path& dest, std::string_view tag) {
  std::string hex = crypto::hex_encode(crypto::blake3(crypto::as_bytes(dest.string())));
  return fmt::format(".j8put-{}.{}", hex.substr(0, 16), tag);
}

fs::path upload_temp_path_with(const fs::path& dest, std::string_view tag) {
  fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path("/");
  return folder / upload_temp_name(dest, tag);
}

void sweep_stale_partials(int folder_fd) {
  // closedir() also closes the descriptor under it, so the listing works on a duplicate and the
  // caller's folder stays open.
  int dupfd = ::dup(folder_fd);
  if (dupfd < 0) return;
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    ::close(dupfd);
    return;
  }
  std::time_t now = std::time(nullptr);
  // Stops after 5000 entries, so that a start in a huge folder does not wait long. The sweep is
  // best effort, and whatever fails is skipped.
  for (int seen = 0; seen < 5000; ++seen) {
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (!name.starts_with(".j8put-")) continue;
    if (!(name.ends_with(".part") || name.ends_with(".pp") || name.ends_with(".pstate") || name.ends_with(".tmp"))) {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Removes what has not changed for more than 604800 seconds, which is 7 days. A time in the
    // future counts as recent. Links are judged by their own times and only the name is removed,
    // never what it points to.
    if (st.st_mtim.tv_sec < now && now - st.st_mtim.tv_sec > 604800) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// ---- claims ----

DestinationClaims::Claim& DestinationClaims::Claim::operator=(Claim&& o) noexcept {
  if (this != &o) {
    // Takes over the old claim, so that its destructor releases the old path at the end of this
    // block. Without it the old path would stay in the set and be refused from then on.
    Claim gone(std::move(*this));
    owner_ = std::move(o.owner_);
    path_ = std::move(o.path_);
  }
  return *this;
}

DestinationClaims::Claim::~Claim() {
  // A default or moved-from claim has no owner and releases nothing, so each path is erased once,
  // by the last claim it was moved to.
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  owner_->paths_.erase(path_);
}

DestinationClaims::Claim DestinationClaims::claim(const fs::path& dest) {
  // Normalized, so that "/a/./b" and "/a/b" count as one destination.
  std::string key = dest.lexically_normal().string();
  {
    std::lock_guard lock(mu_);
    if (!paths_.insert(key).second) {
      throw ApiError::conflict(fmt::format("another upload to {} is already in progress", dest.string()));
    }
  }
  // The claim shares ownership of the set, so the set is still there when the claim is released.
  // This needs the DestinationClaims object itself to be held by a shared_ptr.
  return Claim(shared_from_this(), std::move(key));
}

// ---- memory held for hashing ----

transfer::ChunkBytes held_for_hashing(std::shared_ptr<crypto::Bytes> bytes, std::shared_ptr<Permits> session,
                                      std::shared_ptr<Permits> total) {
  // A null result is not an error: it means that a bound is reached and the chunk is to be read
  // back from the file. If the session has room but the total has not, the session's share goes
  // back on return.
  const std::size_t n = bytes->size();
  auto in_session = session->try_take(n);
  if (!in_session) return nullptr;
  auto in_total = total->try_take(n);
  if (!in_total) return nullptr;
  // Gives the bytes back to both bounds when the last holder lets go; the
  // bounds live as long as their holders.
  struct Counted {
    // Members are destroyed in reverse order: the bytes go first, then the two shares, and last
    // the bounds that the shares go back to. Keep this order.
    std::shared_ptr<Permits> session, total;
    Permits::Held in_session, in_total;
    std::shared_ptr<crypto::Bytes> bytes;
  };
  auto counted = std::make_shared<Counted>(Counted{std::move(session), std::move(total), std::move(in_session),
                                                   std::move(in_total), std::move(bytes)});
  const crypto::Bytes* view = counted->bytes.get();
  // The pointer handed out points at the bytes but shares ownership of the whole Counted, so the
  // shares last as long as any copy of it. The view has to be taken before `counted` is moved.
  return transfer::ChunkBytes(std::move(counted), view);
}

// ---- sessions ----

void UploadSession::touch() {
  std::lock_guard lock(activity_mu);
  last_activity = std::chrono::steady_clock::now();
}

std::int64_t UploadSession::idle_seconds() {
  std::lock_guard lock(activity_mu);
  auto d = std::chrono::steady_clock::now() - last_activity;
  // Cuts to whole seconds: 29.9 s idle reads as 29. The steady clock keeps changes of the system
  // time out of it.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

records::UploadStatus UploadSession::status(bool resumed) {
  // Done runs and done bytes come from the same locked view of the map, so they agree with each
  // other. Callers must not hold state_mu already.
  std::lock_guard lock(state_mu);
  records::UploadStatus s;
  s.id = id;
  s.path = destination.string();
  s.size = size;
  s.chunk_size = chunk_size;
  s.chunks = chunks;
  s.done = records::chunk_runs(map);
  s.done_bytes = records::chunk_bytes(map, size, chunk_size);
  s.resumed = resumed;
  return s;
}

namespace {

bool write_all_at(int fd, const char* p, std::size_t n, off_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off);
    if (w < 0) {
      // An interrupted write is tried again from the same place, and a short one goes on with the
      // rest. A write of 0 bytes is turned into EIO, as the loop could otherwise run forever.
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    off += w;
  }
  return true;
}

}  // namespace

void UploadSession::save_state() {
  // Savers take turns because they share one temporary name. The map is copied while save_mu is
  // held, so an older view cannot replace a newer one. state_mu is held only for the copy, so
  // chunks are not kept waiting for the disk.
  std::lock_guard save(save_mu);
  records::SavedUploadState st;
  st.path = destination.string();
  st.size = size;
  st.chunk = chunk_size;
  st.chunks = chunks;
  {
    std::lock_guard lock(state_mu);
    st.done = records::chunk_runs(map);
  }
  std::string text = json::to_json(st);
  std::string tmp = state_name + ".tmp";
  ::unlinkat(folder.get(), tmp.c_str(), 0);
  // With O_EXCL and O_NOFOLLOW the open succeeds only on a file newly made here, not on a link or
  // file put at that name after the unlink.
  Fd f(::openat(folder.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Failures are not reported: the previous state file stays, and a later resume at worst asks
  // again for chunks it does not list.
  if (!f) return;
  bool ok = write_all_at(f.get(), text.data(), text.size(), 0);
  f = Fd();
  // The rename swaps the whole file in one step, so a reader finds the old state or the new one
  // but no half-written text.
  if (ok) ::renameat(folder.get(), tmp.c_str(), folder.get(), state_name.c_str());
}

// ---- table ----

std::vector<std::shared_ptr<UploadSession>> UploadTable::expire_idle(std::int64_t idle_s) {
  // Expired sessions are moved out and returned, so the caller does the slow disk work on them,
  // and drops them, after the table's lock is free.
  std::vector<std::shared_ptr<UploadSession>> gone;
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->idle_seconds() >= idle_s) {
      gone.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

namespace {

// Gives the room of the chunks not `kept` back to the file system, keeping
// the file's length.
template <class Kept>
void punch_unstored(int fd, std::uint64_t size, std::uint64_t chunk_size, std::uint64_t chunks, Kept kept) {
  auto offset = [&](std::uint64_t i) { return i * chunk_size; };
  // Only the last chunk can be shorter: a size of 10 in chunks of 4 gives lengths 4, 4 and 2.
  auto length = [&](std::uint64_t i) { return std::min(chunk_size, size - offset(i)); };
  for (std::uint64_t i = 0; i < chunks;) {
    if (kept(i)) {
      ++i;
      continue;
    }
    // Neighbouring chunks that are not kept are joined into one hole. With size 10, chunks of 4
    // and only chunk 1 kept, the holes are bytes 0 to 4 and 8 to 10, ends not included.
    std::uint64_t end = i + 1;
    while (end < chunks && !kept(end)) ++end;
    std::uint64_t from = offset(i), to = offset(end - 1) + length(end - 1);
    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                static_cast<off_t>(to - from));
    i = end;
  }
}

}  // namespace

void release_unstored_space(UploadSession& s) {
  // A finish in progress owns the files and may be about to rename them, so they are left alone.
  if (s.finishing.load()) return;
  // Under the state lock: a chunk is marked stored, or taken for receiving,
  // only under it, so no chunk being written is punched.
  std::lock_guard lock(s.state_mu);
  // With nothing stored and nothing arriving there is nothing to resume, so both names go.
  // Otherwise the file keeps its length and its stored chunks, and a later start can pick it up.
  if (s.done_count == 0 && s.receiving.empty()) {
    ::unlinkat(s.folder.get(), s.data_name.c_str(), 0);
    ::unlinkat(s.folder.get(), s.state_name.c_str(), 0);
    return;
  }
  if (!s.file || !*s.file) return;
  punch_unstored(s.file->get(), s.size, s.chunk_size, s.chunks,
                 [&](std::uint64_t i) { return s.map[i] || s.receiving.count(i); });
}

void expire_uploads(FilesServices& s, bool leftovers) {
  for (const auto& gone : s.uploads->expire_idle(s.limits.idle_expiry_s)) {
    release_unstored_space(*gone);
    // Once its space is released the destination needs no further care and leaves the list. For a
    // session being finished, the finish itself takes it off.
    if (!gone->finishing.load()) s.held_partials->drop(gone->destination);
  }
  if (!leftovers) return;
  for (const auto& dest : s.held_partials->listed()) {
    // A session or a put of this destination holds its claim (from before
    // its files are opened): its files are not left over.
    DestinationClaims::Claim claim;
    try {
      claim = s.claims->claim(dest);
    } catch (const ApiError&) {
      continue;
    }
    // A partial that has not been idle long enough stays on the list and is looked at again by a
    // later call.
    if (release_abandoned_partial(dest, s.limits.idle_expiry_s)) s.held_partials->drop(dest);
  }
}

std::uint64_t space_kept_free(std::uint64_t file_system_bytes) {
  // A twentieth of the file system, at most 1 GiB: 10 GiB in all keep 512 MiB free, while 100 GiB
  // would give 5 GiB and are capped at 1 GiB.
  return std::min<std::uint64_t>(file_system_bytes / 20, 1ull << 30);
}

std::shared_ptr<UploadSession> UploadTable::find_by_path(const fs::path& dest) {
  std::lock_guard lock(mu_);
  // The table is keyed by id, so a lookup by path walks all of it. Both paths are normalized, as
  // in DestinationClaims::claim.
  for (auto& [id, s] : sessions_) {
    if (s->destination.lexically_normal() == dest.lexically_normal()) return s;
  }
  return nullptr;
}

std::shared_ptr<UploadSession> UploadTable::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void UploadTable::remove(const std::string& id) {
  // Dropping the last reference runs the session's destructor, which also gives up its claim under
  // another lock. Being declared before the lock guard, this pointer is destroyed after the guard.
  // An unknown id is ignored.
  std::shared_ptr<UploadSession> gone;  // dropped outside the lock
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    gone = std::move(it->second);
    sessions_.erase(it);
  }
}

void UploadTable::insert(std::shared_ptr<UploadSession> s) {
  std::lock_guard lock(mu_);
  // Copied first, because `s` is moved in the same call that needs the key.
  std::string id = s->id;
  sessions_.insert_or_assign(std::move(id), std::move(s));
}

std::size_t UploadTable::size() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::size_t UploadTable::count_owned_by(const std::string& owner) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& [id, s] : sessions_) n += s->owner == owner ? 1 : 0;
  return n;
}

std::optional<UploadTable::SessionGrant> UploadTable::grant_of(const std::string& id, const std::string& owner) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // An unknown id and another owner's session give the same empty result, so the caller cannot
  // tell them apart.
  if (it == sessions_.end() || it->second->owner != owner) return std::nullopt;
  return SessionGrant{it->second->destination, it->second->start_grant.load()};
}

void UploadTable::withdraw_start_grants(const std::function<bool(const std::string& owner)>& matches) {
  std::lock_guard lock(mu_);
  for (auto& [id, s] : sessions_) {
    // `matches` is called with the table locked, so it must not call back into the table.
    if (matches(s->owner)) s->start_grant.store(false);
  }
}

// ---- partial files ----

namespace {

std::optional<records::SavedUploadState> read_state(int folder_fd, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, and the check below then refuses what
  // is not a regular file. The limit of 1 << 24 bytes, 16 MiB, bounds the memory taken for the
  // text.
  Fd f(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!f) return std::nullopt;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 24)) return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(f.get(), text.data() + got, text.size() - got);
    // The file got shorter after it was measured, or the read failed. As with damaged text, the
    // caller is told that there is no state, and the upload starts anew.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  try {
    // The reader refuses trailing text other than white space.
    return json::from_json<records::SavedUploadState>(text);
  } catch (...) {
    return std::nullopt;
  }
}

bool owned_regular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

}  // namespace

bool release_abandoned_partial(const fs::path& dest, std::int64_t idle_s) {
  // Frees what a partial without a session still holds. True means that the destination can leave
  // the list, and false that it was changed too recently. The caller must hold the destination's
  // claim, so that no upload opens these files meanwhile.
  std::optional<j8::fs::FolderWalk> walk;
  try {
    walk = j8::fs::FolderWalk::open(dest.lexically_normal());
  } catch (const std::exception&) {
    return true;  // its folder went, or became a link: nothing of it is ours to free
  }
  if (!walk->parent_exists()) return true;
  const int folder = walk->parent_fd();
  const std::string data_name = upload_temp_name(dest, "pp"), state_name = upload_temp_name(dest, "pstate");
  struct stat data {}, state {};
  const bool has_data = ::fstatat(folder, data_name.c_str(), &data, AT_SYMLINK_NOFOLLOW) == 0 && owned_regular(data);
  const bool has_state = ::fstatat(folder, state_name.c_str(), &state, AT_SYMLINK_NOFOLLOW) == 0;
  if (!has_data) {
    // A state file without its data file describes nothing that could be resumed.
    if (has_state) ::unlinkat(folder, state_name.c_str(), 0);
    return true;
  }
  std::int64_t changed = data.st_mtim.tv_sec;
  // The newer of the two times counts, since either file can be the last one written. If the clock
  // was set back, the difference is negative and the partial also counts as recent.
  if (has_state) changed = std::max<std::int64_t>(changed, state.st_mtim.tv_sec);
  if (static_cast<std::int64_t>(std::time(nullptr)) - changed < idle_s) return false;

  auto saved = has_state ? read_state(folder, state_name) : std::nullopt;
  // The state is believed only if it fits this path and the data file's real size. The test for a
  // chunk size above 0 has to come before the divisions.
  const bool usable = saved && saved->v == 1 && saved->path == dest.string() && saved->chunk > 0 &&
                      saved->size == static_cast<std::uint64_t>(data.st_size) &&
                      saved->chunks == saved->size / saved->chunk + (saved->size % saved->chunk ? 1 : 0);
  std::vector<std::uint8_t> stored;
  bool any = false;
  if (usable) {
    stored.assign(saved->chunks, 0);
    for (auto [first, end] : saved->done) {
      // The ranges come from a file, so each is cut at the chunk count to stay inside the vector.
      for (std::uint64_t i = first; i < end && i < saved->chunks; ++i) stored[i] = 1, any = true;
    }
  }
  if (!any) {
    ::unlinkat(folder, data_name.c_str(), 0);
    ::unlinkat(folder, state_name.c_str(), 0);
    return true;
  }
  Fd file(::openat(folder, data_name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  // Opened by name again, so the inode is compared to make sure that this is the file judged above
  // before holes are punched in it.
  if (file && ::fstat(file.get(), &opened) == 0 && owned_regular(opened) && opened.st_ino == data.st_ino) {
    punch_unstored(file.get(), saved->size, saved->chunk, saved->chunks, [&](std::uint64_t i) { return stored[i] != 0; });
  }
  return true;
}

OpenedPartial open_partial_upload(int folder_fd, const std::string& state_name, const std::string& data_name,
                                  const fs::path& dest, std::uint64_t size, std::uint64_t chunk_size,
                                  std::uint64_t chunks, bool fresh) {
  // Returns the open partial with its map of stored chunks. It must run under the destination's
  // claim, as it may delete and remake the files.
  OpenedPartial out;
  out.map.assign(chunks, 0);
  std::optional<records::SavedUploadState> saved;
  if (!fresh) saved = read_state(folder_fd, state_name);
  struct stat st {};
  bool data_ok = ::fstatat(folder_fd, data_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && owned_regular(st) &&
                 static_cast<std::uint64_t>(st.st_size) == size;
  // All of these must hold, or the stored chunks would stand for other bytes. The data file must
  // have its full length as well, which it gets when its space is reserved at the start.
  bool resume = saved && saved->v == 1 && saved->path == dest.string() && saved->size == size &&
                saved->chunk == chunk_size && data_ok && saved->chunks == chunks;
  if (resume) {
    for (auto [first, end] : saved->done) {
      for (std::uint64_t i = first; i < end && i < chunks; ++i) {
        // Counts a chunk named by two ranges once. With 5 chunks, the ranges 0 to 2 and 3 to 4,
        // ends not included, give the map 1,1,0,1,0 and a count of 3.
        if (!out.map[i]) {
          out.map[i] = 1;
          ++out.done_count;
        }
      }
      if (first < end) out.resumed = true;
    }
  } else {
    // Removes the names themselves, a planted link included, never a
    // target; the state belonged to the data file going now.
    ::unlinkat(folder_fd, data_name.c_str(), 0);
    ::unlinkat(folder_fd, state_name.c_str(), 0);
  }
  std::string context = fmt::format("cannot create the partial file for {}", dest.string());
  // A new partial must not exist yet: O_EXCL makes the open fail if something took the name after
  // the unlink. A resumed one is opened without O_TRUNC, which would wipe its chunks.
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (resume ? 0 : O_TRUNC | O_EXCL);
  out.file = Fd(::openat(folder_fd, data_name.c_str(), flags, 0600));
  if (!out.file) throw io_error_to_api_error(context, std::error_code(errno, std::generic_category()));
  out.created = !resume;
  // The files' times tell a later daemon how long the upload has been idle.
  if (resume) ::futimens(out.file.get(), nullptr);
  // A refused start leaves nothing of its own behind.
  auto give_up = [&] {
    out.file = Fd();
    if (out.created) ::unlinkat(folder_fd, data_name.c_str(), 0);
  };
  // Asks the open file itself, as the earlier look went by name. The block count used below comes
  // from this call.
  if (::fstat(out.file.get(), &st) != 0) {
    auto ec = std::error_code(errno, std::generic_category());
    give_up();
    throw io_error_to_api_error(context, ec);
  }
  if (!owned_regular(st)) {
    give_up();
    throw ApiError::forbidden(
        fmt::format("{}: {} is not a regular file owned by this user", context, (dest.parent_path() / data_name).string()));
  }
  // Skipped for an empty upload, since fallocate refuses a length of 0.
  if (size > 0) {
    // The space is taken now (what a resumed file still lacks, too), so
    // that starts which together need more than the disk has are refused at
    // the start, not when the disk fills. What cannot fit is refused before
    // any is taken: a failing fallocate keeps what it took until the file
    // goes, and meanwhile the disk is full for every program on it.
    struct statvfs vfs {};
    const bool sized = ::fstatvfs(out.file.get(), &vfs) == 0 && vfs.f_blocks > 0;
    const std::uint64_t held = static_cast<std::uint64_t>(st.st_blocks) * 512;
    // st_blocks counts units of 512 bytes. A resumed file of 1000000 bytes with 800 blocks holds
    // 409600, so only 590400 more are needed.
    const std::uint64_t lacking = size > held ? size - held : 0;
    const std::uint64_t kept_free =
        sized ? space_kept_free(static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize) : 0;
    int err = 0;
    // Both sides are computed in 128 bits, so that large values cannot wrap. With 3 GiB lacking
    // and 1 GiB to keep free, 4 GiB must be available. If the file system's size cannot be read,
    // this check is skipped and fallocate decides alone.
    if (sized && static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize <
                     static_cast<unsigned __int128>(lacking) + kept_free) {
      err = ENOSPC;
    } else if (::fallocate(out.file.get(), 0, 0, static_cast<off_t>(size)) != 0) {
      err = errno;
      // A file system that cannot reserve space (its free space was checked
      // above): the file is made sparse.
      if (err == EOPNOTSUPP) err = ::ftruncate(out.file.get(), static_cast<off_t>(size)) == 0 ? 0 : errno;
    }
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) {
      give_up();
      // Read again after give_up(), so the figure in the message includes the space of a new
      // partial that was just removed.
      struct statvfs vfs {};
      std::uint64_t free_bytes = 0;
      if (::fstatvfs(folder_fd, &vfs) == 0) free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      throw ApiError::bad_request(fmt::format(
          "not enough free space for the upload to {}: it needs {} bytes and the file system has {} bytes free, of "
          "which {} stay free for the rest of this machine",
          dest.string(), size, free_bytes, kept_free));
    }
    if (err != 0) {
      give_up();
      throw io_error_to_api_error("preallocating the partial file", std::error_code(err, std::generic_category()));
    }
  }
  return out;
}

}  // namespace j8::daemon::files
