// Whole files in one request each, resumable across attempts: the download
// that keeps `<file>.j8part` and `<file>.j8part.etag` beside its target,
// and the upload that asks the device how much of it is already stored.
// The copy engine falls back to them for a daemon without the stat or the
// chunked upload routes. Results are the JSON objects the copy report
// builds on; `progress` may be null.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "j8/client/daemon_client.hpp"
#include "j8/copy/progress.hpp"

namespace j8::copy {

// Checks `local` as a single file's destination, then up to 4 attempts of
// download_file (1, 2, 3 s apart); the first relay_only refusal warms the
// tailnet path and tries again.
boost::asio::awaitable<boost::json::object> download(client::DaemonClient c, std::string remote, std::string local,
                                                     std::shared_ptr<Progress> progress = nullptr);

// One attempt: resumes from the partial file when its entity-tag file says
// which version of the file it holds, checks the device's BLAKE3 when it
// sends one, then moves the file into place.
boost::asio::awaitable<boost::json::object> download_file(client::DaemonClient c, std::string remote,
                                                          std::filesystem::path local,
                                                          std::shared_ptr<Progress> progress = nullptr);

// PUT /v1/files/put from the offset /v1/files/partial reports, in up to 4
// attempts; the result is the device's answer with `resumed_from` and
// `verified` once its BLAKE3 matches the local file's.
boost::asio::awaitable<boost::json::object> put_file_with_resume(client::DaemonClient c, std::string local,
                                                                 std::string remote,
                                                                 std::shared_ptr<Progress> progress = nullptr);

}  // namespace j8::copy
