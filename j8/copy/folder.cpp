/*
 * Copies a folder by listing both ends at once and leaving out the files that look unchanged.
 * copy_folder sorts the source's entries: new folders and links go into one archive, small files
 * into bundles sent in parallel, and large files follow through copy_file. A walk of a local
 * folder may have been started ahead by list_local_tree_early; it sits in a list under early_mu,
 * begins when the held listings are let go, and is claimed by list_tree. Bundles and the archive
 * have short retries of their own; a failure that outlasts them goes to the caller.
 */
#include "j8/copy/folder.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include <fmt/core.h>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/transfer/chunk_buffers.hpp"
#include "j8/copy/blake.hpp"
#include "j8/copy/chunks.hpp"
#include "j8/copy/errors.hpp"
#include "j8/copy/requests.hpp"
#include "j8/copy/transfer.hpp"

namespace j8::copy {

namespace json = boost::json;
namespace stdfs = std::filesystem;

namespace {

// Runs `body(i)` for i in [0, count) on `workers` tasks; the first failure
// cancels the others and is rethrown once all have ended.
template <class F>
boost::asio::awaitable<void> for_each_parallel(std::size_t count, std::size_t workers, F body) {
  // Workers draw indexes from one shared counter, so a slow item holds up only its own worker.
  // Their number is cut to the count: 3 items on 8 workers make 3 tasks, and no items make none.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<boost::asio::awaitable<void>> tasks;
  workers = std::max<std::size_t>(1, std::min(workers, count));
  for (std::size_t w = 0; w < workers && count > 0; ++w) {
    // The state goes in as parameters, which are copied into the coroutine's frame. Captures would
    // live in this temporary closure, which is gone before the task first runs.
    tasks.push_back([](std::shared_ptr<std::atomic<std::size_t>> next, std::size_t count,
                       F body) -> boost::asio::awaitable<void> {
      for (;;) {
        std::size_t i = next->fetch_add(1);
        if (i >= count) co_return;
        co_await body(i);
      }
    }(next, count, body));
  }
  co_await async::join_all_first_error(std::move(tasks));
}

boost::asio::awaitable<void> deliver_archive(const CopyEndpoint& dst, std::vector<std::uint8_t> archive,
                                             std::string digest) {
  std::exception_ptr last;
  // The four tries wait 0, 300, 600 and 900 ms. The archive is not moved out, so a retry delivers
  // the same bytes under the same digest.
  for (unsigned n = 0; n < kStepAttempts; ++n) {
    if (n > 0) co_await async::sleep_for(step_backoff(n));
    try {
      if (auto* l = std::get_if<LocalEnd>(&dst)) {
        auto p = l->path;
        auto unpack_archive = [&] { unpack_received_bundle(p, digest, archive); };
        co_await async::run_blocking(std::move(unpack_archive));
      } else {
        auto& d = std::get<DeviceEnd>(dst);
        co_await put_untar(d.client, d.path, archive, digest);
      }
      co_return;
    } catch (const std::exception& e) {
      if (!worth_another_attempt(e)) throw;
      last = std::current_exception();
    }
  }
  if (last) std::rethrow_exception(last);
  throw j8::Error("transfer failed");
}

// A listing started ahead of its copy (list_local_tree_early).
struct EarlyListing {
  stdfs::path folder;
  std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
  // Set once the device has been asked for its own listing.
  async::Event go;
  // Set after `tree` or `failure` is written, on failure as well; otherwise the list_tree waiting
  // for this walk would never go on.
  async::Event done;
  std::optional<std::vector<TreeEntry>> tree;
  std::exception_ptr failure;
};

// Guards both lists below. A listing leaves early_listings when it is taken or dropped, and
// held_listings when its walk is let go; neither step implies the other.
std::mutex early_mu;
std::vector<std::shared_ptr<EarlyListing>> early_listings;
// Those whose walk has not begun, taken or not.
std::vector<std::shared_ptr<EarlyListing>> held_listings;

// Under early_mu: the held walks begin.
void let_held_listings_go() {
  // Listings already taken are released too, since list_tree is waiting for them to end.
  for (const auto& e : std::exchange(held_listings, {})) e->go.set();
}

// The listing goes to a single caller. A later attempt at the same folder finds nothing here and
// walks anew, so it does not work from an old tree.
std::shared_ptr<EarlyListing> take_early_listing(const stdfs::path& folder) {
  std::lock_guard lock(early_mu);
  auto it = std::find_if(early_listings.begin(), early_listings.end(),
                         [&](const auto& e) { return e->folder == folder; });
  if (it == early_listings.end()) return nullptr;
  auto e = std::move(*it);
  early_listings.erase(it);
  return e;
}

}  // namespace

void list_local_tree_early(const boost::asio::any_io_executor& ex, const stdfs::path& folder) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder gets no early walk. Nothing is reported
  // from here: list_tree finds no listing and does the walk itself.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  auto e = std::make_shared<EarlyListing>();
  e->folder = folder;
  {
    std::lock_guard lock(early_mu);
    // One per folder: a second start would only walk the same folder twice.
    for (const auto& other : early_listings)
      if (other->folder == folder) return;
    early_listings.push_back(e);
    held_listings.push_back(e);
  }
  async::spawn(ex, [](std::shared_ptr<EarlyListing> e) -> boost::asio::awaitable<void> {
    // Not before the device has the request for its own listing: walking
    // while the request was still being sent held it up, by up to 14 ms
    // of a 40 ms re-run of 10,000 files.
    co_await e->go.wait();
    try {
      auto p = e->folder;
      // The filter doubles as the stop signal, as throwing from it ends the walk. It holds its own
      // share of the flag.
      WalkFilter stop_when_dropped = [dropped = e->dropped](const stdfs::path&, std::string_view, bool) {
        if (dropped->load(std::memory_order_relaxed)) throw j8::Error("the listing was dropped");
        return false;
      };
      auto walk_local_tree = [p, stop_when_dropped] { return list_local_tree(p, stop_when_dropped); };
      e->tree = co_await async::run_blocking(std::move(walk_local_tree));
    } catch (...) {
      e->failure = std::current_exception();
    }
    e->done.set();
  }(e));
}

void drop_early_listings() {
  std::lock_guard lock(early_mu);
  // The flag goes up before the walks are let go, so one that has not begun stops at its first
  // filter call. Left held, their tasks would go on waiting for `go`.
  for (const auto& e : early_listings) e->dropped->store(true, std::memory_order_relaxed);
  early_listings.clear();
  let_held_listings_go();
}

namespace {

void let_early_listings_go() {
  std::lock_guard lock(early_mu);
  let_held_listings_go();
}

}  // namespace

// Where the destination has several entries with one path, both ways below give the last of them.
// The results point into `dst`, which has to outlive them.
std::vector<const TreeEntry*> match_by_path(const std::vector<TreeEntry>& src, const std::vector<TreeEntry>& dst) {
  std::vector<const TreeEntry*> out(src.size(), nullptr);
  auto by_path = [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; };
  if (std::is_sorted(src.begin(), src.end(), by_path) && std::is_sorted(dst.begin(), dst.end(), by_path)) {
    // One pass over both, as both listings come sorted.
    std::size_t j = 0;
    // With source a, c and destination a, b, c: a matches at j = 0, then j moves past a and b, and
    // c matches at j = 2. j stays on a match, so a repeated source path finds it again.
    for (std::size_t i = 0; i < src.size(); ++i) {
      while (j < dst.size() && dst[j].path < src[i].path) ++j;
      if (j == dst.size() || dst[j].path != src[i].path) continue;
      std::size_t last = j;
      while (last + 1 < dst.size() && dst[last + 1].path == src[i].path) ++last;
      out[i] = &dst[last];
    }
    return out;
  }
  std::unordered_map<std::string_view, const TreeEntry*> index;
  index.reserve(dst.size());
  for (const auto& e : dst) index[e.path] = &e;
  for (std::size_t i = 0; i < src.size(); ++i)
    if (auto it = index.find(src[i].path); it != index.end()) out[i] = it->second;
  return out;
}

bool looks_unchanged(const TreeEntry& src, const TreeEntry* dst) {
  if (!dst || dst->kind != "file" || dst->size != src.size) return false;
  // Taking the smaller from the larger avoids unsigned wrap-around. The bound is strict: 1.9 s
  // apart counts as unchanged, exactly 2 s as changed.
  std::uint64_t a = src.modified_ns, b = dst->modified_ns;
  return (a > b ? a - b : b - a) < 2'000'000'000ull;
}

boost::asio::awaitable<std::optional<std::vector<TreeEntry>>> list_tree(const CopyEndpoint& e, bool for_upload,
                                                                        std::function<void()> asked) {
  if (auto* l = std::get_if<LocalEnd>(&e)) {
    // The early walk's failure is raised as if the walk had run here. `asked` is of use only for a
    // device, where get_tree receives it.
    if (auto early = take_early_listing(l->path)) {
      co_await early->done.wait();
      if (early->failure) std::rethrow_exception(early->failure);
      co_return std::move(early->tree);
    }
    auto p = l->path;
    auto walk_local_tree = [p] { return list_local_tree(p); };
    co_return co_await async::run_blocking(std::move(walk_local_tree));
  }
  auto& d = std::get<DeviceEnd>(e);
  co_return co_await get_tree(d.client, d.path, for_upload, std::move(asked));
}

boost::asio::awaitable<void> bundle_task(CopyEndpoint src, CopyEndpoint dst, std::vector<std::string> names,
                                         std::uint64_t bytes, std::uint64_t files, bool compress,
                                         std::shared_ptr<Progress> progress,
                                         std::shared_ptr<transfer::ChunkBuffers> buffers) {
  std::exception_ptr last;
  bool ok = false;
  for (unsigned n = 0; n < kStepAttempts && !ok; ++n) {
    if (n > 0) co_await async::sleep_for(step_backoff(n));
    try {
      std::vector<std::uint8_t> bundle;
      std::string digest;
      // Memory already faulted in, handed back below when this attempt ends.
      std::shared_ptr<crypto::Bytes> lent = buffers ? buffers->take(0) : nullptr;
      // Runs at the end of an attempt, failed or not. Declared after `lent` and `bundle`, it is
      // destroyed before them, so both still exist when the memory moves back.
      struct GiveBack {
        std::shared_ptr<crypto::Bytes>& lent;
        std::vector<std::uint8_t>& bundle;
        ~GiveBack() {
          if (lent) *lent = std::move(bundle);
        }
      } give_back{lent, bundle};
      if (auto* l = std::get_if<LocalEnd>(&src)) {
        auto root = l->path;
        std::vector<std::uint8_t> reuse = lent ? std::move(*lent) : std::vector<std::uint8_t>();
        auto pack_local_files = [root, &names, bytes, reuse = std::move(reuse)]() mutable {
          return bundle_local_files(root, names, bytes, std::move(reuse));
        };
        auto b = co_await async::run_blocking(std::move(pack_local_files));
        bundle = std::move(b.bytes);
        digest = std::move(b.digest);
      } else {
        auto& d = std::get<DeviceEnd>(src);
        auto a = co_await post_bundle(d.client, d.path, names, compress);
        if (a.compressed) {
          try {
            throw j8::Error("zstd is not available in this build");
          } catch (...) {
            throw_with_context("unpacking a compressed bundle");
          }
        }
        bundle = std::move(a.bytes);
        auto hash_bundle = [&] { return crypto::hex_encode(crypto::blake3(bundle)); };
        std::string computed = co_await async::run_blocking(std::move(hash_bundle));
        if (a.digest && !a.digest->empty()) {
          // worth_another_attempt refuses Integrity, so this leaves the loop at once and, through
          // copy_folder, reaches copy_one_file, which starts over a single time.
          if (!digest_eq(computed, *a.digest)) throw Integrity(fmt::format("a bundle from {} arrived damaged", d.device));
          digest = *a.digest;
        } else {
          digest = computed;
        }
      }
      if (auto* l = std::get_if<LocalEnd>(&dst)) {
        auto p = l->path;
        auto unpack_bundle = [&] { unpack_received_bundle(p, digest, bundle); };
        co_await async::run_blocking(std::move(unpack_bundle));
      } else {
        auto& d = std::get<DeviceEnd>(dst);
        co_await put_untar(d.client, d.path, bundle, digest);
      }
      ok = true;
    } catch (const std::exception& e) {
      if (!worth_another_attempt(e)) throw;
      last = std::current_exception();
    }
  }
  if (!ok) {
    if (last) std::rethrow_exception(last);
    throw j8::Error("transfer failed");
  }
  // Counted only once the bundle is delivered, so a failed try adds nothing to the progress.
  progress->done_bytes += bytes;
  progress->draw(false);
  for (std::uint64_t i = 0; i < files; ++i) {
    progress->done_files += 1;
    progress->draw(false);
  }
}

boost::asio::awaitable<json::object> copy_folder(CopyEndpoint src, CopyEndpoint dst, CopySettings settings,
                                                 std::shared_ptr<Progress> progress) {
  progress->set_message("listing files");
  // Both ends are listed at once: one may be a walk here, the other a
  // request to a device.
  std::optional<std::vector<TreeEntry>> src_tree, dst_tree;
  // A listing here started early waits until the device has the request,
  // or has failed it.
  auto list_both = [&](std::size_t i) -> boost::asio::awaitable<void> {
    const bool here = std::holds_alternative<LocalEnd>(i == 0 ? src : dst);
    // The destructor covers a request that ends before `asked` is called; the local half could
    // otherwise wait forever. A second release finds the held list empty and does nothing.
    struct LetGo {
      bool device;
      ~LetGo() {
        if (device) let_early_listings_go();
      }
    } let_go{!here};
    std::function<void()> asked;
    if (!here) asked = let_early_listings_go;
    if (i == 0) src_tree = co_await list_tree(src, false, std::move(asked));
    else dst_tree = co_await list_tree(dst, true, std::move(asked));
  };
  // Both halves must run side by side: the one that lists here may wait for a release that the
  // device half gives, so a single worker could hang.
  co_await for_each_parallel(2, 2, std::move(list_both));
  if (!src_tree) throw j8::Error(fmt::format("{} does not exist", format_location(src)));
  // Pointers into the destination's listing, which outlives the plan.
  const std::vector<const TreeEntry*> match =
      dst_tree ? match_by_path(*src_tree, *dst_tree) : std::vector<const TreeEntry*>(src_tree->size(), nullptr);

  std::vector<const TreeEntry*> new_dirs, links, files;
  std::vector<std::uint8_t> same;
  // `files` and `same` grow together and share an index. A folder counts as new when the
  // destination lists nothing at its path, links are sent each time without a comparison, and
  // other kinds are left out.
  for (std::size_t i = 0; i < src_tree->size(); ++i) {
    const TreeEntry& e = (*src_tree)[i];
    if (e.kind == "dir") {
      if (!match[i]) new_dirs.push_back(&e);
    } else if (e.kind == "symlink") {
      links.push_back(&e);
    } else if (e.kind == "file") {
      files.push_back(&e);
      // Size and modification time alone decide: a re-run of an unchanged
      // tree reads and hashes no file content on either end.
      same.push_back(looks_unchanged(e, match[i]) ? 1 : 0);
    }
  }
  std::vector<const TreeEntry*> changed, large, small;
  std::uint64_t byte_total = 0;
  // With a chunk_size of 4 MiB the threshold is 8 MiB: a file of exactly that size is large, one
  // byte less makes it small.
  const std::uint64_t threshold = 2 * settings.chunk_size;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (same[i]) continue;
    changed.push_back(files[i]);
    byte_total += files[i]->size;
    (files[i]->size >= threshold ? large : small).push_back(files[i]);
  }
  std::vector<SmallFile> smalls;
  std::map<std::string, std::uint64_t> size_index;
  std::uint64_t small_bytes = 0;
  for (auto* e : small) {
    smalls.push_back({e->path, e->size});
    size_index[e->path] = e->size;
    small_bytes += e->size;
  }
  auto batches = batch_small_files(smalls);

  progress->total_bytes += small_bytes;
  progress->total_files += small.size();
  progress->draw(false);
  progress->set_message("creating folders");

  std::vector<TreeEntry> archive_entries;
  for (auto* e : new_dirs) archive_entries.push_back(*e);
  for (auto* e : links) archive_entries.push_back(*e);
  // An empty archive only makes the destination folder, which the listing
  // found already: then none is written or sent.
  const bool send_archive = !archive_entries.empty() || !dst_tree;
  std::vector<std::uint8_t> archive;
  std::string archive_digest;
  if (send_archive) {
    auto pack_folders_and_links = [&] { return write_bundle(stdfs::path(), archive_entries, {}); };
    archive = co_await async::run_blocking(std::move(pack_folders_and_links));
    archive_digest = crypto::hex_encode(crypto::blake3(archive));
  }

  // One bundle's memory per stream, kept for the next bundles. The folders'
  // archive goes beside the first bundles: unpacking a bundle makes the
  // folders its files lie in, and both sides accept a folder made already.
  const std::size_t workers = std::max<std::size_t>(settings.streams, 1);
  // With 4 streams this comes to 5 shares of 9 MiB, 45 MiB in all, one for each worker of the
  // parallel run below.
  auto bundle_buffers = std::make_shared<transfer::ChunkBuffers>((workers + 1) * (9u << 20));
  auto send_archive_or_batch = [&](std::size_t i) -> boost::asio::awaitable<void> {
    // Index 0 is the archive and index i is batch i - 1, hence the one extra item and the extra
    // worker. An index is handed out once, so the archive can be moved from.
    if (i == 0) {
      if (send_archive) co_await deliver_archive(dst, std::move(archive), archive_digest);
      co_return;
    }
    const auto& batch = batches[i - 1];
    std::uint64_t bytes = 0;
    for (const auto& p : batch) bytes += size_index[p];
    co_await bundle_task(src, dst, batch, bytes, batch.size(), settings.compress, progress, bundle_buffers);
  };
  co_await for_each_parallel(batches.size() + 1, workers + 1, std::move(send_archive_or_batch));

  for (auto* e : large) {
    // The path comes from a listing, perhaps a device's, and is checked before join_endpoint
    // appends it: an absolute one would replace a local end's path.
    if (!safe_relative_path(e->path)) throw j8::Error(fmt::format("unsafe path {}", e->path));
    co_await copy_file(e->modified_ns, std::nullopt, join_endpoint(src, e->path), join_endpoint(dst, e->path),
                       settings, progress, false);
  }

  json::object out;
  out["kind"] = "dir";
  out["src"] = format_location(src);
  out["dst"] = format_location(dst);
  // `files` and `bytes` tell what was sent, not what the source holds: 10 files of which 7 look
  // unchanged give 3 here and 7 in `skipped_unchanged`. copy_one_file adds the timing.
  out["files"] = changed.size();
  out["dirs"] = new_dirs.size();
  out["symlinks"] = links.size();
  out["bytes"] = byte_total;
  out["skipped_unchanged"] = files.size() - changed.size();
  out["bundles"] = batches.size();
  out["large_files"] = large.size();
  co_return out;
}

}  // namespace j8::copy
