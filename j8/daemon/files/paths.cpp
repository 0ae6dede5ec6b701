/*
 * Turns a caller's path text into a checked path, an opened item or a held destination folder, and
 * words the errors met on the way. Text is validated first, then resolved on the file system;
 * blocking resolvers have awaitable twins that run them through blocking(). A request guard may
 * have resolved the path already, and existing_path and destination_path then reuse its result or
 * its error. Protection checks prefer the path the kernel reports for an open descriptor, which
 * ties the judgement to the object in hand.
 */
#include "j8/daemon/files/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/fs/folder_walk.hpp"
#include "base/text/quote.hpp"
#include "base/transfer/archive_members.hpp"
#include "j8/daemon/files/handlers.hpp"
#include "j8/daemon/security/protected_checks.hpp"

namespace j8::daemon::files {

namespace fs = std::filesystem;

std::string quoted(std::string_view path) { return text::debug_quoted(path); }

std::error_code os_error(int e) { return {e, std::generic_category()}; }

std::error_code last_error() { return os_error(errno); }

namespace {

[[noreturn]] void refuse_text(std::string_view rule, std::string_view path) {
  throw ApiError::bad_request(fmt::format("{} (got {})", rule, quoted(path)));
}

// The longest name one folder entry may have here.
constexpr std::size_t kNameMax = 255;

}  // namespace

// Looks only at the text and HOME, never at the disk, so a path that passes may still not exist.
// The empty check comes first because front() below needs a character.
fs::path validate_destination_path(std::string_view text) {
  if (text.empty()) throw ApiError::bad_request("path must not be empty");
  if (text.find('\0') != std::string_view::npos) throw ApiError::bad_request("path contains a NUL byte");
  if (text.size() > 4096) throw ApiError::bad_request("path is too long (max 4096 bytes)");
  if (text.size() >= 2 && text[0] == '/' && text[1] == '/') {
    refuse_text("network paths (//host/share) are not accepted; use a path on a local drive.", text);
  }
  // Refused here, before anything is written: a longer name fails only at
  // the final move, after the body was stored beside it.
  for (std::size_t start = 0; start < text.size();) {
    // For the last name find gives npos and min turns it into the text's length. In /a/bc the loop
    // measures 0, 1 and 2 bytes.
    std::size_t end = std::min(text.find('/', start), text.size());
    if (end - start > kNameMax) {
      refuse_text(fmt::format("names longer than {} bytes are not accepted: {}", kNameMax,
                              std::generic_category().message(ENAMETOOLONG)),
                  text);
    }
    start = end + 1;
  }
  if (text == "~" || text.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw ApiError::internal("no home directory");
    // ~//x must become x under the home folder: joining an absolute path such as /x would replace
    // that folder instead of extending it.
    std::string_view rest = text.substr(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest.empty() ? fs::path(home) : fs::path(home) / fs::path(std::string(rest));
  }
  if (text.front() != '/') {
    throw ApiError::bad_request(fmt::format("path must be absolute or start with ~/ (got {})", quoted(text)));
  }
  return fs::path(std::string(text));
}

fs::path check_destination_path_now(std::string_view text) {
  fs::path p = validate_destination_path(text);
  std::error_code ec;
  // canonical follows links and needs each component to exist, so this suits paths to read, not
  // files still to be created.
  fs::path c = fs::canonical(p, ec);
  if (ec) throw io_error_to_api_error(fmt::format("cannot resolve {}", text), ec);
  return c;
}

boost::asio::awaitable<fs::path> check_destination_path(std::string text) {
  auto check_path = [text = std::move(text)] { return check_destination_path_now(text); };
  co_return co_await blocking(std::move(check_path));
}

// Splits off the last name and resolves only the folder, since the name itself may not exist yet.
// /a//b/./c/ gives the name c and the folder /a/b, which is then made canonical. When d.held is
// set it keeps that folder open, so later steps can work on it even if its path changes; with
// tolerate it may be empty.
Destination resolve_destination_dir_now(std::string_view text, bool tolerate) {
  fs::path p = validate_destination_path(text);
  std::vector<std::string> parts;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == "/" || s == ".") continue;
    if (s == "..") throw ApiError::bad_request("path must not contain . or .. components");
    parts.push_back(std::move(s));
  }
  if (parts.empty()) throw ApiError::bad_request("path has no file name");
  Destination d;
  d.name = parts.back();
  parts.pop_back();
  fs::path parent = "/";
  for (const auto& s : parts) parent /= s;
  std::error_code ec;
  fs::path canonical = fs::canonical(parent, ec);
  if (ec) throw io_error_to_api_error("cannot resolve destination directory", ec);
  // Opened along the canonical path without following links: a link
  // swapped in since it was made canonical fails here (ELOOP, ENOTDIR)
  // instead of leading elsewhere.
  std::optional<fs::path> real;
  std::error_code open_error;
  try {
    // The walk opens the parent of the last name, so the added "." makes that parent the folder
    // itself.
    auto walk = j8::fs::FolderWalk::open(canonical / ".");
    if (!walk.parent_exists()) {
      open_error = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
      auto held = std::make_shared<j8::fs::Fd>(::dup(walk.parent_fd()));
      if (!*held) throw std::system_error(last_error(), "opening " + canonical.string());
      real = final_path_of_fd(held->get());
      // Moved while it was walked: the path judged would not be the folder held.
      if (real && *real != canonical) real.reset();
      if (real) d.held = std::move(held);
    }
  } catch (const std::system_error& e) {
    open_error = e.code();
  }
  if (open_error.value() == ENOTDIR) throw ApiError::bad_request("destination parent is not a directory");
  if (!real) {
    // real is empty when the folder could not be opened, its path could not be read back, or it
    // moved. Without tolerate that is an error, EIO if no other code is known; with it the
    // canonical path is used and d.held stays empty, which hold_destination later refuses.
    if (!tolerate) {
      std::error_code e = open_error ? open_error : std::make_error_code(std::errc::io_error);
      throw io_error_to_api_error("cannot open the destination directory to check where it really is", e);
    }
    real = canonical;
  }
  struct stat st {};
  int got = d.held ? ::fstat(d.held->get(), &st) : ::stat(real->c_str(), &st);
  if (got != 0) throw io_error_to_api_error("cannot stat destination directory", last_error());
  if (!S_ISDIR(st.st_mode)) throw ApiError::bad_request("destination parent is not a directory");
  d.folder = *real;
  return d;
}

boost::asio::awaitable<Destination> resolve_destination_dir(std::string text, bool tolerate) {
  auto resolve_folder = [text = std::move(text), tolerate] { return resolve_destination_dir_now(text, tolerate); };
  co_return co_await blocking(std::move(resolve_folder));
}

// Stores an ApiError in the result instead of throwing it, so that existing_path or
// destination_path can throw the same error later. Other exceptions pass through.
ResolvedPath resolve_path_now(std::string text, ResolvedPath::How how, bool tolerate) {
  ResolvedPath r;
  r.how = how;
  r.tolerate = tolerate;
  try {
    if (how == ResolvedPath::How::existing) {
      r.path = check_destination_path_now(text);
    } else {
      r.destination = resolve_destination_dir_now(text, tolerate);
      r.path = r.destination->path();
    }
  } catch (const ApiError& e) {
    r.path.reset();
    r.destination.reset();
    r.error = e;
  }
  r.text = std::move(text);
  return r;
}

namespace {

// The guard's resolution when it resolved this same text the same way.
const ResolvedPath* guard_resolution(const FilesCall& c, std::string_view text, ResolvedPath::How how) {
  const ResolvedPath* r = c.resolved.get();
  if (!r || r->text != text || r->how != how) return nullptr;
  // Only destinations depend on tolerate; a result made under the other setting might accept a
  // folder this caller must have verified.
  if (how == ResolvedPath::How::destination && r->tolerate != c.caller.on_this_machine()) return nullptr;
  return r;
}

}  // namespace

boost::asio::awaitable<fs::path> existing_path(const FilesCall& c, std::string text) {
  if (const ResolvedPath* r = guard_resolution(c, text, ResolvedPath::How::existing)) {
    if (r->error) throw *r->error;
    co_return *r->path;
  }
  co_return co_await check_destination_path(std::move(text));
}

boost::asio::awaitable<Destination> destination_path(const FilesCall& c, std::string text) {
  if (const ResolvedPath* r = guard_resolution(c, text, ResolvedPath::How::destination)) {
    if (r->error) throw *r->error;
    co_return *r->destination;
  }
  co_return co_await resolve_destination_dir(std::move(text), c.caller.on_this_machine());
}

std::optional<fs::path> final_path_of_fd(int fd) {
  std::error_code ec;
  fs::path link = fs::path("/proc/self/fd") / std::to_string(fd);
  fs::path target = fs::read_symlink(link, ec);
  // Pipes and sockets read back as text like pipe:[123], without a leading slash, and have no path
  // to report.
  if (ec || target.empty() || target.native().front() != '/') return std::nullopt;
  // A deleted file's name carries this mark; it names nothing now.
  if (target.native().ends_with(" (deleted)")) return std::nullopt;
  return target;
}

// Device and inode together identify a folder, whatever path leads to it; stat follows links, so a
// link to the folder matches. A failure of either call counts as not the same.
bool same_folder(int fd, const fs::path& path) {
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0) return false;
  if (::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

ApiError write_failure(std::string_view context, std::error_code ec, const fs::path& dest) {
  // A full disk or an exhausted quota gets a message naming the destination and the remedy; other
  // codes take the general mapping below.
  if (ec.value() == ENOSPC || ec.value() == EDQUOT) {
    return ApiError::bad_request(fmt::format("no space left for {} on this machine ({}: {}); free some space there, "
                                             "then copy again",
                                             dest.string(), context, ec.message()));
  }
  return io_error_to_api_error(context, ec);
}

ApiError fs_api_error(std::string_view context, const std::system_error& e) {
  ApiError base = io_error_to_api_error(context, e.code());
  // These types carry their own explanation in what(), which replaces the message made from the
  // code; the error kind still comes from the code.
  if (dynamic_cast<const FsError*>(&e) || dynamic_cast<const transfer::ArchiveRefusal*>(&e) ||
      dynamic_cast<const security::ProtectedPathError*>(&e)) {
    return ApiError(base.kind(), fmt::format("{}: {}", context, e.what()));
  }
  return base;
}

ApiError read_refused(std::string_view reason) {
  return ApiError::forbidden(
      fmt::format("protected path: this is {}; other devices may not read it, whatever the policy says", reason));
}

ApiError write_refused(std::string_view reason) {
  return ApiError::forbidden(fmt::format(
      "this would write {}; other devices may not change it with a file transfer, whatever the policy says", reason));
}

void refuse_protected_read(const security::ProtectedPaths& list, bool exempt, const fs::path& path) {
  if (exempt) return;
  if (auto r = list.read_refusal(path)) throw read_refused(*r);
}

namespace {

std::optional<std::string_view> refused_for_transfer(const security::WriteVerdict& v) {
  // Only the protected_ kind blocks a transfer; a verdict of another kind passes, whatever reason
  // it carries.
  if (v.kind != security::WriteKind::protected_) return std::nullopt;
  return v.reason;
}

}  // namespace

std::optional<std::string_view> transfer_write_refusal(const security::ProtectedPaths& list, bool exempt,
                                                       const fs::path& path) {
  if (exempt) return std::nullopt;
  return refused_for_transfer(list.write_refusal(path));
}

std::optional<std::string_view> transfer_write_refusal(security::FolderChecks& checks, bool exempt,
                                                       const fs::path& path) {
  if (exempt) return std::nullopt;
  return refused_for_transfer(checks.write_refusal(path));
}

OpenItem open_and_verify_now(const fs::path& path, const security::ProtectedPaths& list, bool exempt) {
  // Non-blocking so that a FIFO does not hold the worker; regular files and
  // folders ignore the flag.
  j8::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw io_error_to_api_error(fmt::format("cannot open {}", path.string()), last_error());
  OpenItem item;
  auto real = final_path_of_fd(fd.get());
  if (!real) {
    // Without a real path the protection list cannot be consulted, so a non-exempt caller is
    // refused; an exempt one goes on with the path it gave.
    if (!exempt) {
      throw io_error_to_api_error("cannot check the file that was opened",
                                  std::make_error_code(std::errc::no_such_file_or_directory));
    }
    real = path;
  }
  // Judged after opening, by the descriptor's path: a link swapped in before the open is seen for
  // what it leads to. A refusal throws while fd still owns the descriptor, which closes it.
  refuse_protected_read(list, exempt, *real);
  item.fd = std::move(fd);
  item.real = std::move(*real);
  return item;
}

HeldDestination hold_destination(const security::ProtectedPaths& list, bool exempt, const Destination& d) {
  // The path judged is the held folder's own: the guard judged the same
  // one, and nothing here resolves it again.
  if (auto reason = transfer_write_refusal(list, exempt, d.path())) throw write_refused(*reason);
  if (!d.held) {
    throw io_error_to_api_error("cannot open the destination directory to check where it really is",
                                std::make_error_code(std::errc::no_such_file_or_directory));
  }
  HeldDestination out;
  // The result owns a separate descriptor, so it stays usable after d lets go of its shared one.
  out.folder = j8::fs::Fd(::dup(d.held->get()));
  if (!out.folder) throw io_error_to_api_error("cannot open the destination directory", last_error());
  struct stat st {};
  // Flag 0 follows links, so a name that links to a folder counts as a folder; a missing name, or
  // any other failure, leaves is_dir false.
  out.is_dir = ::fstatat(out.folder.get(), d.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
  return out;
}

}  // namespace j8::daemon::files
