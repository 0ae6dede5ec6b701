// POST /v1/files/bundle (many small files out as one tar) and
// PUT /v1/files/untar (one tar in, unpacked into a folder).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"
#include "base/transfer/archive.hpp"
#include "base/transfer/chunk_buffers.hpp"
#include "j8/daemon/files/bulk_gate.hpp"
#include "j8/daemon/files/handlers.hpp"
#include "j8/daemon/files/paths.hpp"
#include "j8/daemon/security/protected_checks.hpp"

namespace j8::daemon::files {

namespace fs = std::filesystem;
using j8::fs::Fd;

namespace {

// The archive's bytes with their share of the memory budget, kept together
// until the answer is sent.
struct BuiltBundle {
  std::string archive;
  std::shared_ptr<Permits::Held> memory;
};

// Room for the archive of `entries`: headers, names and data padded to
// blocks.
std::uint64_t planned_bundle_bytes(const std::vector<records::TreeEntry>& entries) {
  // The same figure is taken from the memory budget and reserved for the buffer. It stops at 1 MiB
  // (1u << 20) above the limit on file data.
  return std::min<std::uint64_t>(transfer::bundle_size_estimate(entries), records::kBundleMaxBytes + (1u << 20));
}

// Goes over the names twice: first each is checked and listed from its stat, then
// transfer::write_bundle works through the list. The memory share is taken in between, once the
// sizes are known and before the archive is built. `exempt` turns off the protected-path checks of
// both passes.
BuiltBundle bundle_for_caller(const fs::path& root, const std::vector<std::string>& names,
                              const security::ProtectedPaths& list, bool exempt, Permits& budget) {
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) throw io_error_to_api_error(fmt::format("cannot open {}", root.string()), os_error(errno));
  std::vector<records::TreeEntry> entries;
  std::uint64_t total = 0;
  // The names lie in a few folders: each is resolved once.
  security::FolderChecks named(list), opened(list);
  transfer::InsideFolders folders(root_fd.get(), root);
  for (const auto& name : names) {
    auto rel = transfer::safe_relative_path(name);
    if (!rel) throw ApiError::bad_request(fmt::format("unsafe path {}", name));
    if (auto reason = transfer::plain_names_refusal(*rel))
      throw ApiError::bad_request(fmt::format("{} (got {})", *reason, name));
    transfer::InsideTarget in;
    try {
      in = folders.at(*rel, false);
    } catch (const std::system_error& e) {
      throw ApiError::bad_request(e.what());
    }
    const int dir = in.dir_fd;
    if (!exempt) {
      // Judges the path as it was named; the check given to write_bundle further down judges the
      // final path it is called with.
      if (auto r = named.read_refusal(in.full)) throw read_refused(*r);
    }
    struct stat st {};
    // A link is described as itself, so it enters the bundle as a link and not as what it points
    // to.
    if (::fstatat(dir, in.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      throw io_error_to_api_error(fmt::format("cannot stat {}", name), os_error(errno));
    }
    records::TreeEntry t;
    std::string_view p = name;
    while (p.starts_with("./")) p.remove_prefix(2);
    // The path keeps the client's spelling except for leading "./" parts: "././a/b" is listed as
    // "a/b".
    t.path = std::string(p);
    t.modified_ns = modified_ns_of(st.st_mtim);
    t.mode = records::kFileMode;
    if (S_ISLNK(st.st_mode)) {
      t.kind = "symlink";
      std::string buf(4096, '\0');
      ssize_t n = ::readlinkat(dir, in.name.c_str(), buf.data(), buf.size());
      // A result that fills the buffer may be cut, so it is not used and the target stays unset.
      if (n > 0 && static_cast<std::size_t>(n) < buf.size()) t.target = buf.substr(0, static_cast<std::size_t>(n));
    } else if (S_ISDIR(st.st_mode)) {
      t.kind = "dir";
    } else {
      t.kind = "file";
      t.size = static_cast<std::uint64_t>(st.st_size);
      total += t.size;
      // Adds up the sizes from stat, so a bundle that is too large is refused before memory is
      // taken or a file is read. The same limit goes to write_bundle as max_data_bytes, since
      // files can grow in between.
      if (total > records::kBundleMaxBytes) {
        throw ApiError::bad_request(fmt::format("bundle is larger than {} bytes", records::kBundleMaxBytes));
      }
    }
    entries.push_back(std::move(t));
  }
  // The archive is held until its answer is sent, however slowly the
  // client reads: the bundles held at once share one budget.
  const std::uint64_t planned = planned_bundle_bytes(entries);
  // A refused share is answered with busy instead of waiting. The share is behind a shared_ptr so
  // that it can leave with the archive and be tied to the response.
  auto memory = std::make_shared<Permits::Held>(budget.try_take(planned));
  if (!*memory) throw ApiError::busy("too many bundles are held for sending at once; retry shortly");
  transfer::BundleOptions options{.max_data_bytes = records::kBundleMaxBytes, .reserve = planned};
  if (!exempt) {
    // `opened` is captured by reference, so these options must not be used after this function
    // returns.
    options.check = [&opened](const fs::path& final_path) {
      if (auto r = opened.read_refusal(final_path)) throw security::ProtectedPathError(*r);
    };
  }
  try {
    return BuiltBundle{transfer::write_bundle(root, entries, options), std::move(memory)};
  } catch (const security::ProtectedPathError& e) {
    // read_refused gets the bare reason: "protected path: x" is passed on as "x". The view points
    // into the exception's own text, so it is used inside this handler.
    std::string_view text = e.what();
    constexpr std::string_view prefix = "protected path: ";
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    throw read_refused(text);
  } catch (const std::system_error& e) {
    throw fs_api_error("building the bundle", e);
  }
}

}  // namespace

// Resolves the root, takes a building permit, builds on a blocking thread and only then checks the
// route, because the archive's size is not known earlier. The permit ends with this coroutine,
// while the memory share stays with the answer.
awaitable<http::Response> files_bundle(Services s, FilesCall c, records::BundleReq req) {
  fs::path root = co_await existing_path(c, req.root);
  auto list = s->protected_paths;
  bool exempt = c.caller.on_this_machine();
  // For a caller that is not exempt, the root becomes the real path found by opening it, and the
  // build works from that path instead of the requested one.
  auto resolve_root = [root, list, exempt] {
    refuse_protected_read(*list, exempt, root);
    if (exempt) return root;
    OpenItem item = open_and_verify_now(root, *list, exempt);
    return item.real;
  };
  root = co_await blocking(std::move(resolve_root));
  if (req.files.empty() || req.files.size() > records::kBundleMaxPaths) {
    throw ApiError::bad_request("a bundle holds 1 to 20000 paths");
  }
  // Building takes a blocking thread and reads up to 64 MiB of files.
  auto building = s->bundle_permits->try_take();
  if (!building) throw ApiError::busy("too many bundles are being built at once; retry shortly");
  // Shared, so copying the build function does not copy up to kBundleMaxPaths names, and the count
  // is still at hand for the audit note.
  auto names = std::make_shared<std::vector<std::string>>(std::move(req.files));
  Permits* budget = s->bundle_bytes.get();
  auto build_bundle = [root, names, list, exempt, budget] {
    return bundle_for_caller(root, *names, *list, exempt, *budget);
  };
  BuiltBundle built = co_await blocking(std::move(build_bundle));
  auto archive = std::make_shared<std::string>(std::move(built.archive));
  co_await check_bulk_route(archive->size(), *s, c.caller);
  // Taken over the complete tar and sent as a header, so the receiver can compare what arrived.
  std::string digest = crypto::hex_encode(crypto::blake3(crypto::as_bytes(*archive)));
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", std::string(records::kTarContentType));
  r.headers.set(std::string(records::kHeaderBlake3), digest);
  // Reads the archive's size, so it has to come before the archive is moved into the body.
  r.extensions.insert(http::AuditNote{fmt::format("root={} paths={} bytes={} sent={}", root.string(), names->size(),
                                                  archive->size(), archive->size())});
  r.body = std::move(*archive);
  // Ties the memory share to the answer; released on return, it would let new bundles in while
  // this one is still being sent.
  hold_with_answer(r, std::move(built.memory));
  co_return r;
}

namespace {

// What a bundle's buffer starts at: one that stalls early holds no more.
constexpr std::size_t kFirstBodyPiece = 256u << 10;

// Compares the digest first, so a damaged bundle leaves no trace, then finds or makes the
// destination folder and unpacks through its descriptor. Without an expected digest the comparison
// is left out.
transfer::UnpackSummary untar_for_caller(std::string_view bytes, const Destination& d,
                                         const std::optional<std::string>& expected,
                                         const security::ProtectedPaths& list, bool exempt) {
  if (expected) {
    std::string got = crypto::hex_encode(crypto::blake3(crypto::as_bytes(bytes)));
    if (got != *expected) {
      boost::json::object details;
      details["integrity_failed"] = true;
      throw ApiError::bad_request_with_details(
          fmt::format("integrity check failed: the bundle arrived as {}, the sender had {}", got, *expected),
          std::move(details));
    }
  }
  const fs::path dest = d.path();
  // `folder` is borrowed from `held`, which therefore has to live until the last call that uses
  // it.
  HeldDestination held = hold_destination(list, exempt, d);
  int folder = held.folder.get();
  const char* name = d.name.c_str();
  struct stat st {};
  // The name is not followed, so a link here fails the folder test below even if it leads to a
  // folder.
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // EEXIST means that something took the name after the look above. The open below then decides
    // whether it is a folder.
    if (::mkdirat(folder, name, 0755) != 0 && errno != EEXIST) {
      throw io_error_to_api_error(fmt::format("cannot create {}", dest.string()), os_error(errno));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    throw ApiError::bad_request(fmt::format("{} exists and is not a directory", dest.string()));
  }
  // From here on the folder is used through this descriptor, so renaming or replacing its path
  // does not redirect the members.
  Fd dest_fd(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dest_fd) throw io_error_to_api_error(fmt::format("cannot create {}", dest.string()), os_error(errno));
  // The members lie in a few folders: each is resolved once.
  security::FolderChecks folders(list);
  transfer::WriteCheck check = [&](const fs::path& target) -> std::optional<std::string> {
    // Only the part below the destination is judged: for /data/in and the target /data/in/a/b that
    // is "a/b", so folder names above it cannot cause a refusal. Reasons are returned, not thrown,
    // as WriteCheck expects.
    if (auto reason = transfer::plain_names_refusal(target.lexically_relative(dest))) return reason;
    if (auto reason = transfer_write_refusal(folders, exempt, target)) return write_refused(*reason).display();
    return std::nullopt;
  };
  try {
    return transfer::extract_bundle(dest_fd.get(), dest, bytes, check);
  } catch (const std::system_error& e) {
    throw fs_api_error("unpacking the bundle", e);
  }
}

}  // namespace

// Length, route, encoding and permits are settled before the first byte of the body is read. The
// body is then collected in memory and unpacked on a blocking thread.
awaitable<http::Response> files_untar(Services s, FilesCall c, records::FilePathQuery q, http::Headers h,
                                      http::BodySource& body) {
  Destination d = co_await destination_path(c, q.path);
  fs::path dest = d.path();
  auto length = content_length(h);
  // The length is needed up front: the route check, the memory share and the buffer's growth all
  // depend on it.
  if (!length || *length > records::kBundleMaxBytes) {
    throw ApiError::bad_request(
        fmt::format("a bundle needs a Content-Length of at most {} bytes", records::kBundleMaxBytes));
  }
  co_await check_bulk_route(length, *s, c.caller);
  std::optional<std::string> expected;
  if (auto v = clean_header(h, records::kHeaderBlake3)) expected = std::string(*v);
  check_content_encoding(h);
  // Each bundle in is held whole until unpacked: the number at once and
  // their announced bytes are bounded, the rest wait their turn (busy).
  Permits::Held running = s->untar_permits->try_take();
  // Memory is asked for only when a place was free; otherwise the share is empty, so the one test
  // below covers both refusals.
  Permits::Held memory = running ? s->untar_bytes->try_take(static_cast<std::size_t>(*length)) : Permits::Held();
  if (!memory) throw ApiError::busy("too many bundles are being received at once; retry shortly");
  // The buffer grows with the bytes that came, never ahead of them, so a
  // sender that stalls holds little; it starts as a reused one (a fresh
  // buffer costs as much to fault in as the bundle costs to unpack). A
  // byte past the declared length is read into `overflow` and refused.
  const auto want = static_cast<std::size_t>(*length);
  std::shared_ptr<crypto::Bytes> bytes = s->chunk_buffers->take(0);
  std::size_t held = 0;
  for (;;) {
    // Grows only when full, by doubling up to the declared length: for 1 MiB the sizes are 256
    // KiB, 512 KiB and 1 MiB.
    if (held == bytes->size() && held < want) {
      std::size_t next = std::min(want, std::max<std::size_t>(2 * held, kFirstBodyPiece));
      transfer::reserve_huge(*bytes, next);
      bytes->resize(next);
    }
    std::array<char, 1> overflow{};
    // After the growth step, room is 0 only once the declared length has been reached. The read
    // then goes into `overflow`, where 0 bytes mean the end and one byte means that the body is
    // too long.
    std::size_t room = bytes->size() - held;
    std::span<char> into =
        room ? std::span<char>(reinterpret_cast<char*>(bytes->data()) + held, room) : std::span<char>(overflow);
    std::size_t n = 0;
    std::optional<std::string> failed;
    try {
      n = co_await body.read_some(into);
    } catch (const std::exception& e) {
      failed = e.what();
    }
    if (failed) throw ApiError::bad_request(fmt::format("upload interrupted: {}", *failed));
    if (n == 0) break;
    if (room == 0) throw ApiError::bad_request(fmt::format("body is larger than its Content-Length of {} bytes", *length));
    held += n;
  }
  // Asked once the body is in and before anything is unpacked, since an upload can take long
  // enough for the switch to change.
  if (s->kill_switch_engaged()) throw ApiError::locked("the kill switch was engaged during the upload");
  auto list = s->protected_paths;
  bool exempt = c.caller.on_this_machine();
  // Holds its own copies and a share of the buffer, so the blocking work does not lean on this
  // coroutine's locals. `held` goes along because only that many bytes of the buffer were filled.
  auto unpack_archive = [bytes, held, d, expected, list, exempt] {
    std::string_view tar(reinterpret_cast<const char*>(bytes->data()), held);
    return untar_for_caller(tar, d, expected, *list, exempt);
  };
  transfer::UnpackSummary sum = co_await blocking(std::move(unpack_archive));
  records::Unpacked out{true, dest.string(), sum.files, sum.dirs, sum.symlinks, sum.skipped, sum.bytes};
  co_return json_answer(out, fmt::format("path={} files={} dirs={} bytes={}", dest.string(), sum.files, sum.dirs,
                                         sum.bytes));
}

}  // namespace j8::daemon::files
