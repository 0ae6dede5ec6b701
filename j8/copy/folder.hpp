// Folder copies: both trees listed, the missing folders created with one
// archive, small changed files moved in bundles (several at once), large ones
// copied one by one. A file whose size and modification time match the
// destination's is skipped without reading its content.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "j8/copy/archive.hpp"
#include "j8/copy/endpoint.hpp"
#include "j8/copy/progress.hpp"

namespace j8::transfer {
class ChunkBuffers;
}

namespace j8::copy {

// Both ends folders (either may be missing at the destination).
boost::asio::awaitable<boost::json::object> copy_folder(CopyEndpoint src, CopyEndpoint dst, CopySettings settings,
                                                        std::shared_ptr<Progress> progress);

// None: the folder is not there. `asked`, for a device's folder, is called
// once the request for its listing has been sent.
boost::asio::awaitable<std::optional<std::vector<TreeEntry>>> list_tree(const CopyEndpoint& e, bool for_upload,
                                                                        std::function<void()> asked = {});

// Starts listing `folder` on this machine, on the blocking pool of `ex`'s
// runtime, when it is a folder (not a link); the next list_tree of that same
// path takes this listing instead of walking again. A copy calls it once
// both ends are known, so that the walk overlaps the device's own; the walk
// itself begins once the device has been asked for its listing (by
// copy_folder). A listing no one takes is dropped.
void list_local_tree_early(const boost::asio::any_io_executor& ex, const std::filesystem::path& folder);
// Stops the listings started early that no copy took, at their next entry:
// a copy that failed before listing (an unknown device, a refused stat)
// then ends without waiting for a walk of a large folder nobody reads.
void drop_early_listings();

// One batch as one bundle, source to destination, in up to 4 attempts.
// `buffers` (may be null) lends the memory a local bundle is built in.
boost::asio::awaitable<void> bundle_task(CopyEndpoint src, CopyEndpoint dst, std::vector<std::string> names,
                                         std::uint64_t bytes, std::uint64_t files, bool compress,
                                         std::shared_ptr<Progress> progress,
                                         std::shared_ptr<transfer::ChunkBuffers> buffers = nullptr);

// For each source entry, the destination entry of the same path (the last
// one when the listing names a path twice), or null. Sorted listings are
// matched in one pass; a listing out of order through an index.
std::vector<const TreeEntry*> match_by_path(const std::vector<TreeEntry>& src, const std::vector<TreeEntry>& dst);

// Same size, modification times less than 2 s apart.
bool looks_unchanged(const TreeEntry& src, const TreeEntry* dst);

}  // namespace j8::copy
