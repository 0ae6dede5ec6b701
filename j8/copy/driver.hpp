// The driver of every copy: what the source is, what stands at the
// destination, the final destination path, and the copy run as attempts with
// back-off that retry, start over once, or give up by fixed rules.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/device_records/transfer.hpp"
#include "j8/client/device_path.hpp"
#include "j8/copy/endpoint.hpp"
#include "j8/copy/progress.hpp"

namespace j8::copy {

boost::asio::awaitable<boost::json::object> run_copy(CopyEndpoint src, CopyEndpoint dst, CopySettings settings,
                                                     bool contents);
// `source_stat`: a device source's stat answer just read, used by the first
// attempt instead of asking again. `policy_read`: the destination device's
// approval time-out was asked for already.
boost::asio::awaitable<boost::json::object> copy_one_file(
    CopyEndpoint src, CopyEndpoint dst, CopySettings settings,
    std::optional<device_records::RemoteStat> source_stat = std::nullopt, bool policy_read = false);

// "file", "dir" (or a device's own kind), none when nothing is there.
boost::asio::awaitable<std::optional<std::string>> stat_endpoint(const CopyEndpoint& e, bool for_upload);
boost::asio::awaitable<CopyEndpoint> resolve_copy_endpoint(const client::RemoteSpec& spec);

// "~" or "~/..." against the home folder; an absolute path as it is.
std::filesystem::path resolve_local_path(std::string_view text);
// A local destination of a single file: a file name, no "..", an existing
// parent folder.
std::filesystem::path validate_local_path(std::string_view text);
// "." dropped, ".." removing the component before it; no disk access.
std::filesystem::path normalize_lexically(const std::filesystem::path& p);
// The contents flag of a source argument.
bool wants_contents(const client::RemoteSpec& spec);
// seconds, mb_per_s and streams added to an engine's result.
void add_timing(boost::json::object& report, double seconds, std::uint64_t transferred, std::size_t streams);
// Sleep before attempt k (from 1): 0, 2, 4, 8, 15, 15, ...
std::chrono::seconds attempt_backoff(unsigned k);

}  // namespace j8::copy
