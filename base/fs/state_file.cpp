/*
 * Replaces, creates, reads and sets aside state files. Each write goes through write_private_temp,
 * which leaves a synced temporary file in the target's own folder; the caller then moves it into
 * place, with or without replacing, and syncs the folder. Reading opens first and then checks the
 * object it opened, so the check and the later reads concern the same file. read_state_file adds a
 * size bound on top of that.
 */
#include "base/fs/state_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <random>
#include <utility>

#include "base/error/errno.hpp"
#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/log/log.hpp"
#include "base/fs/fd.hpp"

namespace j8::fs {
namespace {

constexpr std::string_view temp_prefix = ".j8tmp-";
constexpr int temp_name_tries = 65536;
constexpr std::string_view name_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A function-local static, so the hook is built on first use whatever the order of static
// initialisation elsewhere.
std::function<std::error_code(const std::filesystem::path&)>& before_rename_hook() {
  static std::function<std::error_code(const std::filesystem::path&)> hook;
  return hook;
}

std::string random_temp_name() {
  // Each thread seeds its own generator once, so picking names needs no lock.
  thread_local std::mt19937_64 rng = [] {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = std::random_device{}();
    return std::mt19937_64(seed);
  }();
  std::string name(temp_prefix);
  std::uniform_int_distribution<std::size_t> pick(0, name_chars.size() - 1);
  // Six characters out of 62 give about 56.8 billion names, so a collision is rare;
  // create_temp_file handles one by trying again.
  for (int i = 0; i < 6; ++i) name += name_chars[pick(rng)];
  return name;
}

// Creates the temporary file with a fresh name; the descriptor and its path.
std::pair<int, std::filesystem::path> create_temp_file(const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < temp_name_tries; ++attempt) {
    std::filesystem::path temp = dir / random_temp_name();
    // O_EXCL fails if anything has the name, even a dangling link, so a descriptor returned here
    // belongs to a file this call created.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return {fd, std::move(temp)};
    // Only a taken name is worth another try; a full disk or a denied folder would fail the same
    // way each time.
    if (errno != EEXIST) throw Error(os_error_text(last_os_error()));
  }
  throw Error("too many temporary files exist");
}

// Makes the rename itself durable. The new content is already in place, so
// a failure here is reported but does not fail the write.
void sync_folder(const std::filesystem::path& dir) {
  // The rename changes the folder's entries, which the fsync of the file itself does not cover.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const auto ec = last_os_error();
    log::warn("j8::daemon::paths", "could not sync {}: {}", dir.string(), os_error_text(ec));
  }
  if (fd >= 0) ::close(fd);
}

// A temporary file in `dir` holding `bytes`, owner-only and synced, for
// putting in place at `path`; removed again when a step fails.
std::filesystem::path write_private_temp(const std::filesystem::path& dir, const std::filesystem::path& path,
                                         std::string_view bytes, std::string_view what) {
  auto [raw_fd, temp] = with_context(fmt::format("creating temp file in {}", dir.string()),
                                     [&] { return create_temp_file(dir); });
  Fd fd(raw_fd);
  // Does not return: with_context runs a lambda that throws. The cause arrives as finished text,
  // so the unlink cannot alter the error being reported.
  const auto fail = [&](std::string context, std::string cause) {
    ::unlink(temp.c_str());
    with_context(std::move(context), [&] { throw Error(std::move(cause)); });
  };
  // The umask may have taken bits away, never added any; this only makes
  // sure of 0600 and of no ACL inherited from the folder.
  if (auto reason = restrict_fd_to_this_account(fd.get(), temp, false))
    log::warn("j8::daemon::paths", "could not restrict {} to this account: {}", path.string(), *reason);
  if (const auto ec = write_all(fd.get(), bytes))
    fail(fmt::format("writing {}", what), fmt::format("{} at path \"{}\"", os_error_text(ec), temp.string()));
  // Must come before the caller's rename; otherwise a crash could leave the final name on a file
  // whose content never reached the disk.
  if (::fsync(fd.get()) != 0) fail(fmt::format("syncing {}", what), os_error_text(last_os_error()));
  return temp;
}

}  // namespace

void write_state_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) throw Error("state file has no parent directory");
  // Restricts the parent on each save, not just when it is created; write_file_atomically is the
  // entry that leaves the folder alone.
  ensure_private_dir(parent);
  write_file_atomically(path, bytes);
}

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) throw Error("state file has no parent directory");
  const std::filesystem::path dir = std::filesystem::absolute(parent);
  // Placed in the target's own folder because rename cannot cross file systems.
  const std::filesystem::path temp = write_private_temp(dir, path, bytes, "state file");

  std::error_code moved;
  // An error from the hook skips the rename and takes the same cleanup and throw as a real
  // failure.
  if (const auto& hook = before_rename_hook()) moved = hook(temp);
  if (!moved && ::rename(temp.c_str(), path.c_str()) != 0) moved = last_os_error();
  if (moved) {
    ::unlink(temp.c_str());
    throw Error(fmt::format("replacing {}: {}", path.string(), os_error_text(moved)));
  }
  sync_folder(dir);
}

bool write_new_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  // A bare name such as "key" has an empty parent and goes into the current folder, whereas
  // write_file_atomically refuses it.
  const std::filesystem::path dir = std::filesystem::absolute(parent.empty() ? std::filesystem::path(".") : parent);
  const std::filesystem::path temp = write_private_temp(dir, path, bytes, "file");

  // Put in place only where nothing is: a file that turned up since the
  // caller looked is never replaced.
  int placed = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  // Only these two errors lead to the fallback. EEXIST must not, since it is already the answer
  // that something is there.
  if (placed != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace rename: a hard link never
    // replaces either.
    placed = ::link(temp.c_str(), path.c_str());
    // The link gave the file a second name, so the temporary one goes whether or not it worked.
    // errno is put back because the unlink may overwrite it and the branch below needs the link's
    // result.
    const int err = errno;
    ::unlink(temp.c_str());
    errno = err;
  }
  if (placed != 0) {
    // Taken before the unlink, which may change errno. After the fallback the temporary name is
    // already gone and this second unlink finds nothing.
    const auto ec = last_os_error();
    ::unlink(temp.c_str());
    if (ec.value() == EEXIST) return false;
    throw Error(fmt::format("creating {}: {}", path.string(), os_error_text(ec)));
  }
  sync_folder(dir);
  return true;
}

std::variant<std::filesystem::path, std::string> set_aside(const std::filesystem::path& file) {
  // Tries ".corrupt", then ".corrupt.1" up to ".corrupt.99", and gives up when all 100 names are
  // taken.
  for (int n = 0; n < 100; ++n) {
    auto target = file;
    target += n == 0 ? std::string(".corrupt") : ".corrupt." + std::to_string(n);
    std::error_code ec;
    // symlink_status looks at the name itself, so a dangling link also counts as taken.
    if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) continue;
    std::filesystem::rename(file, target, ec);
    if (ec) return ec.message();
    return target;
  }
  return std::string("too many earlier copies are there");
}

namespace testing {
void set_before_rename_hook(std::function<std::error_code(const std::filesystem::path& temp)> hook) {
  before_rename_hook() = std::move(hook);
}
}  // namespace testing

}  // namespace j8::fs

namespace j8::fs {
namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a file";
}

[[noreturn]] void refuse_kind(const std::filesystem::path& path, mode_t mode) {
  if (S_ISLNK(mode)) {
    throw Error(fmt::format("{} is a symbolic link; J8 does not follow links for this file", path.string()));
  }
  throw Error(fmt::format("{} is not a regular file (it is {})", path.string(), kind_of(mode)));
}

[[noreturn]] void cannot_read(const std::filesystem::path& path, int err) {
  std::error_code ec(err, std::generic_category());
  // Thrown and caught on the spot so that throw_with_context runs while the system error is the
  // current exception.
  try {
    throw Error(os_error_text(ec));
  } catch (...) {
    throw_with_context(fmt::format("cannot read {}", path.string()));
  }
}

}  // namespace

void check_state_file_kind(const std::filesystem::path& path, Links links) {
  struct stat st {};
  // lstat reports a link as a link, which the regular-file test then refuses; stat reports its
  // target instead.
  int r = links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) {
    if (errno == ENOENT) return;
    cannot_read(path, errno);
  }
  if (!S_ISREG(st.st_mode)) refuse_kind(path, st.st_mode);
}

StateFileReader::StateFileReader(int fd, std::uint64_t size, std::filesystem::path path)
    : fd_(fd), size_(size), path_(std::move(path)) {}

std::string StateFileReader::read_at(std::uint64_t offset, std::uint64_t max_bytes) const {
  std::string out;
  // Reserves only what the file can supply: size 100, offset 40 and a bound of 1000 give 60. The
  // comparison keeps an offset past the end from wrapping the subtraction. size_ is only a hint,
  // and the loop also returns bytes added since the open.
  out.reserve(static_cast<std::size_t>(std::min(max_bytes, size_ > offset ? size_ - offset : 0)));
  char buf[65536];
  while (out.size() < max_bytes) {
    // A bound of 70000 asks for 65536 bytes and, if they all arrive, then for 4464.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, max_bytes - out.size()));
    // pread takes its position as an argument and leaves the descriptor's offset alone, which lets
    // concurrent reads share it. A short read just moves the next position on.
    ssize_t n = ::pread(fd_.get(), buf, want, static_cast<off_t>(offset + out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) cannot_read(path_, errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<StateFileReader> open_state_file(const std::filesystem::path& path, Links links) {
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::nullopt;
    // Nothing has been examined with fstat yet, so S_IFLNK is passed in to choose the message
    // about links.
    if (err == ELOOP && links == Links::refuse) refuse_kind(path, S_IFLNK);
    cannot_read(path, err);
  }
  // Takes over the descriptor before the checks, so that a throw below closes it. The size stays 0
  // until fstat has supplied it.
  StateFileReader file(fd, 0, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) cannot_read(path, errno);
  if (!S_ISREG(st.st_mode)) refuse_kind(path, st.st_mode);
  // A regular file never waits; the descriptor reads as any other.
  const int fl = ::fcntl(fd, F_GETFL);
  // Clears just O_NONBLOCK and writes the other status flags back as they were.
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) cannot_read(path, errno);
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

std::optional<std::string> read_state_file(const std::filesystem::path& path, Links links, std::uint64_t max_bytes) {
  auto file = open_state_file(path, links);
  if (!file) return std::nullopt;
  // Refuses by the recorded size before any content is read or memory reserved for it.
  if (file->size() > max_bytes) {
    throw Error(fmt::format("{} is unreasonably large ({} bytes)", path.string(), file->size()));
  }
  // One byte past the bound tells a file that grew beyond it.
  std::string out = file->read_at(0, max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1);
  // With a bound of 100 the read asks for 101 bytes: 100 pass, and 101 show that the file grew
  // after the size check. A bound of UINT64_MAX is used as it is, since adding one would wrap to 0
  // and read nothing.
  if (out.size() > max_bytes) {
    throw Error(fmt::format("{} is unreasonably large (over {} bytes)", path.string(), max_bytes));
  }
  return out;
}

}  // namespace j8::fs
