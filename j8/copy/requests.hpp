// The requests of the copy engine to a device's files API, each with its own
// time-out. A refusal is the device's ApiFailure ("<device> refused ..."),
// a transport failure the daemon client's sentence; nothing here retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/device_records/transfer.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/client/http.hpp"
#include "j8/copy/archive.hpp"

namespace j8::copy {

using device_records::RemoteStat;
using device_records::UploadStarted;
using Bytes = std::vector<std::uint8_t>;

struct Call {
  std::string method;
  std::string path;  // "/v1/files/..."
  client::Query query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::span<const std::uint8_t> body;
  bool has_body = false;
  std::chrono::milliseconds limit{30'000};
  std::uint64_t answer_limit = 64ull << 20;
  std::optional<unsigned> body_only_for;
  std::span<std::uint8_t> body_into;  // see client::RawRequest
  // A kept connection to send it on (only requests that may be repeated).
  client::HttpConnection* connection = nullptr;
  // A short request the device may hold while a person there decides: once
  // its answer is kPersonNoticeAfter late, the terminal is told why.
  bool may_wait_for_person = false;
  // See client::RawRequest::sent.
  std::function<void()> sent;
};

inline constexpr std::chrono::seconds kPersonNoticeAfter{5};

// What the terminal is told about a request to `device` that is late.
std::string waiting_for_person_text(std::string_view device, std::chrono::seconds up_to);

// Sends one request; throws the explained transport failure or ApiFailure.
boost::asio::awaitable<client::RawAnswer> send_call(const client::DaemonClient& c, Call call);

// W + floor(bytes / 40960) + 30 s.
std::chrono::milliseconds byte_limit(std::uint64_t bytes);

boost::asio::awaitable<RemoteStat> fetch_remote_stat(const client::DaemonClient& c, std::string path, bool blake3,
                                                     bool for_upload);
boost::asio::awaitable<UploadStarted> start_upload(const client::DaemonClient& c, std::string path,
                                                   std::uint64_t size, std::uint64_t chunk_size, bool fresh);
boost::asio::awaitable<void> put_upload_chunk(const client::DaemonClient& c, std::string id, std::uint64_t index,
                                              std::span<const std::uint8_t> bytes,
                                              client::HttpConnection* connection = nullptr);
boost::asio::awaitable<boost::json::value> finish_upload(const client::DaemonClient& c, std::string id,
                                                         std::string blake3_hex, std::optional<std::uint64_t> mtime_ns);
boost::asio::awaitable<boost::json::value> put_untar(const client::DaemonClient& c, std::string folder,
                                                     std::span<const std::uint8_t> bundle, std::string blake3_hex);
// One chunk of a ranged read into `into`, checked: 206, content-range at
// `offset`, exactly into.size() bytes. A 200 is SourceChanged.
boost::asio::awaitable<void> get_range(const client::DaemonClient& c, std::string path, std::string etag,
                                       std::uint64_t offset, std::span<std::uint8_t> into,
                                       client::HttpConnection* connection = nullptr);
// POST /v1/files/bundle: the bundle and its x-j8-blake3 (none when absent).
struct BundleAnswer {
  Bytes bytes;
  std::optional<std::string> digest;
  bool compressed = false;
};
boost::asio::awaitable<BundleAnswer> post_bundle(const client::DaemonClient& c, std::string root,
                                                 std::vector<std::string> names, bool compress);
// GET /v1/files/tree; none when the folder is not there. `sent` as Call's.
boost::asio::awaitable<std::optional<std::vector<TreeEntry>>> get_tree(const client::DaemonClient& c,
                                                                       std::string path, bool for_upload,
                                                                       std::function<void()> sent = {});
// The BLAKE3 of a device's file: `known` at once, else a stat that asks for
// it ("the device did not report a BLAKE3" when the answer has none).
boost::asio::awaitable<std::string> remote_blake3(client::DaemonClient c, std::string path,
                                                  std::optional<std::string> known);

// Visible ASCII and tab only.
bool header_text_ok(std::string_view v);
// Equal length and equal bytes, ASCII letters compared without case.
bool digest_eq(std::string_view a, std::string_view b);

}  // namespace j8::copy
