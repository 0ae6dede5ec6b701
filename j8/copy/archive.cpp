#include "j8/copy/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"
#include "base/fs/fd.hpp"
#include "j8/copy/errors.hpp"

namespace j8::copy {

namespace stdfs = std::filesystem;

namespace {

// Runs f, giving the archive's refusals and system errors this module's
// error type.
template <class F>
auto with_archive_errors(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const transfer::ArchiveRefusal& e) {
    throw ArchiveError(e.kind(), e.what());
  } catch (const std::system_error& e) {
    throw ArchiveError(static_cast<std::errc>(e.code().value()), e.what());
  }
}

}  // namespace

transfer::FolderListing walk_folder(const stdfs::path& root, std::size_t limit, const WalkFilter& filter) {
  return with_archive_errors([&] { return transfer::walk_folder(root, limit, filter, transfer::UnreadableFolder::fail); });
}

std::vector<std::uint8_t> write_bundle(const stdfs::path& root, const std::vector<TreeEntry>& entries,
                                       const transfer::ReadCheck& check) {
  std::vector<std::uint8_t> out;
  with_archive_errors([&] { transfer::write_bundle(root, entries, {.check = check}, out); });
  return out;
}

UnpackSummary extract_bundle(const stdfs::path& dest, std::span<const std::uint8_t> bundle, const WriteCheck& check) {
  std::string_view bytes(reinterpret_cast<const char*>(bundle.data()), bundle.size());
  return with_archive_errors([&] {
    std::error_code ec;
    stdfs::create_directories(dest, ec);
    if (ec) throw std::system_error(ec, "creating " + dest.string());
    fs::Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) throw std::system_error(errno, std::generic_category(), "opening " + dest.string());
    return transfer::extract_bundle(root.get(), dest, bytes, check);
  });
}

std::optional<std::vector<TreeEntry>> list_local_tree(const stdfs::path& folder, const WalkFilter& filter) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) throw j8::Error(fmt::format("{} exists and is not a directory", folder.string()));
  auto w = walk_folder(folder, kTreeLimit, filter);
  if (w.truncated)
    throw j8::Error(fmt::format("{} has more than {} entries; copy a narrower folder", folder.string(), kTreeLimit));
  return std::move(w.entries);
}

LocalBundle bundle_local_files(const stdfs::path& root, const std::vector<std::string>& names,
                               std::uint64_t expected_bytes, std::vector<std::uint8_t> reuse) {
  std::vector<TreeEntry> entries;
  entries.reserve(names.size());
  for (const auto& name : names) {
    if (!safe_relative_path(name)) throw j8::Error(fmt::format("unsafe path {}", name));
    entries.push_back(TreeEntry{name, "file", 0, 0, records::kFileMode, {}});
  }
  LocalBundle b;
  b.bytes = std::move(reuse);
  transfer::BundleOptions options{.times_of_files = true,
                                  .reserve = transfer::bundle_size_estimate(entries) + expected_bytes};
  with_archive_errors([&] { transfer::write_bundle(root, entries, options, b.bytes); });
  b.digest = crypto::hex_encode(crypto::blake3_parallel(b.bytes, 1));
  return b;
}

void unpack_received_bundle(const stdfs::path& dest, std::string_view digest, std::span<const std::uint8_t> bundle) {
  std::error_code ec;
  if (!stdfs::exists(dest, ec)) {
    stdfs::create_directories(dest, ec);
    if (ec) {
      try {
        throw j8::Error(ec.message());
      } catch (...) {
        throw_with_context(fmt::format("cannot create {}", dest.string()));
      }
    }
  }
  if (!digest.empty()) {
    std::string got = crypto::hex_encode(crypto::blake3(bundle));
    bool same = got.size() == digest.size();
    for (std::size_t i = 0; same && i < got.size(); ++i)
      same = std::tolower(static_cast<unsigned char>(got[i])) == std::tolower(static_cast<unsigned char>(digest[i]));
    if (!same) throw Integrity("a bundle arrived damaged");
  }
  extract_bundle(dest, bundle, {});
}

}  // namespace j8::copy
