// The paths another device names in a files request, before the daemon
// touches the disk: the text rules, resolving what must exist, resolving a
// destination's real folder, and opening an item to learn where it really
// is. Every failure is an ApiError with the message the answer carries.
#pragma once

#include <cstdint>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/fs/fd.hpp"
#include "j8/daemon/security/protected_checks.hpp"
#include "j8/daemon/security/protected_paths.hpp"

namespace j8::daemon::files {

// A path as a quoted string literal, for messages that quote a path sent by
// another device.
std::string quoted(std::string_view path);

// The text rules: not empty, no NUL, at most 4096 bytes, no "//" prefix,
// no name longer than a name may be (255 bytes), "~" expanded to the home
// folder, absolute. Throws ApiError bad_request
// (internal "no home directory" when HOME is unknown).
std::filesystem::path validate_destination_path(std::string_view text);

// Validated and canonicalised (links followed); must exist.
// Blocking; run on the blocking pool.
std::filesystem::path check_destination_path_now(std::string_view text);
boost::asio::awaitable<std::filesystem::path> check_destination_path(std::string text);

// A file about to be written: its real folder, held open, and its name.
// Every file of the write is made relative to `held`, so the write lands in
// the folder that was judged even when its path is swapped for a link
// later. Shared by the copies made of one resolution.
struct Destination {
  std::filesystem::path folder;
  std::string name;
  std::shared_ptr<const j8::fs::Fd> held;  // none when the folder could not be opened (tolerated)
  std::filesystem::path path() const { return folder / name; }
};
// Validated; no ".." component; a file name; the folder canonicalised, then
// opened from "/" without following any link and its real path read from
// the descriptor (an unopenable folder tolerated when `tolerate`); the
// folder must be a folder.
Destination resolve_destination_dir_now(std::string_view text, bool tolerate);
boost::asio::awaitable<Destination> resolve_destination_dir(std::string text, bool tolerate);

// A caller's path resolved once, by the request guard, with the functions
// above and handed to the handler with the request: what the person was
// shown and what the grant covers is what the handler opens. A failed
// resolution is kept for the handler to answer.
struct ResolvedPath {
  enum class How : std::uint8_t { existing, destination };
  How how = How::existing;
  bool tolerate = false;
  std::string text;                           // as the request carried it
  std::optional<std::filesystem::path> path;  // existing: canonical; destination: its folder and name
  std::optional<Destination> destination;
  std::optional<ApiError> error;
  // The resolved path, or the request's own text when resolving failed.
  std::string shown() const { return path ? path->string() : text; }
};
// check_destination_path_now or resolve_destination_dir_now of `text`; a
// failure is kept in the result, not thrown. Blocking.
ResolvedPath resolve_path_now(std::string text, ResolvedPath::How how, bool tolerate);

// The final path of an open descriptor, as the kernel names it.
std::optional<std::filesystem::path> final_path_of_fd(int fd);
// Whether `path` still names the folder open at `fd`.
bool same_folder(int fd, const std::filesystem::path& path);

// "protected path: this is {}; other devices may not read it, whatever the policy says"
ApiError read_refused(std::string_view reason);
// "this would write {}; other devices may not change it with a file transfer, whatever the policy says"
ApiError write_refused(std::string_view reason);
// Throws read_refused unless exempt or the path may be read.
void refuse_protected_read(const security::ProtectedPaths& list, bool exempt, const std::filesystem::path& path);
// Why another device may not write the path with a file transfer, or
// nothing. A place that makes code run later (shell start-up files, SSH
// configuration) is not refused here: the approval gate warned the person
// and asked before the request reached its handler. Nothing when exempt.
std::optional<std::string_view> transfer_write_refusal(const security::ProtectedPaths& list, bool exempt,
                                                       const std::filesystem::path& path);
// The same for many paths below one destination, each folder resolved once.
std::optional<std::string_view> transfer_write_refusal(security::FolderChecks& checks, bool exempt,
                                                       const std::filesystem::path& path);

// An item opened for reading (links followed) and its real path.
struct OpenItem {
  j8::fs::Fd fd;
  std::filesystem::path real;
};
// Opens `path`, learns its final path from the descriptor and refuses
// protected places for callers not on this machine. Blocking.
OpenItem open_and_verify_now(const std::filesystem::path& path, const security::ProtectedPaths& list, bool exempt);

// The destination's held folder for creating files relative to it, after
// the write check of its path (as transfer_write_refusal refuses: throws
// write_refused), and whether its name is a folder now (links followed).
// Throws the open's error when the folder was not held. Blocking.
struct HeldDestination {
  j8::fs::Fd folder;
  bool is_dir = false;
};
HeldDestination hold_destination(const security::ProtectedPaths& list, bool exempt, const Destination& d);

// A file-system failure with its own text (the kind from the code).
class FsError : public std::system_error {
 public:
  FsError(std::errc code, std::string text) : std::system_error(std::make_error_code(code)), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// An error number, and the calling thread's errno, as error codes.
std::error_code os_error(int e);
std::error_code last_error();

// A failed write of a received file: a full disk or quota is told as such
// ("no space left for <dest> on this machine (<context>: <text>); ...", a
// bad_request: sending again will not help), anything else as
// io_error_to_api_error.
ApiError write_failure(std::string_view context, std::error_code ec, const std::filesystem::path& dest);

// "<context>: <text>": FsError, archive refusals and protected-path errors
// with their own text, other system errors as io_error_to_api_error.
ApiError fs_api_error(std::string_view context, const std::system_error& e);

// Runs a blocking job; a std::system_error becomes io_error_to_api_error
// with `context`, any other non-ApiError failure `internal`.
template <class F>
auto blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>>;

}  // namespace j8::daemon::files

#include "j8/daemon/files/paths_impl.hpp"
