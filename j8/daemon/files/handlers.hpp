// The files routes' handlers (internal to this library; routes.cpp binds
// them). Each takes the shared services and the request's caller first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <ctime>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "base/records/files.hpp"
#include "base/records/route_queries.hpp"
#include "j8/daemon/files/paths.hpp"
#include "j8/daemon/files/services.hpp"
#include "base/http/error_response.hpp"
#include "base/http/message.hpp"

namespace j8::daemon::files {

// A directory listing's order: entries of kind "dir" first, then by name
// after Unicode lower-casing (`a_key`, `b_key`: the lowered names, made
// once per entry), byte by byte. Used with a stable sort.
bool file_entry_order(const records::ListEntry& a, std::string_view a_key, const records::ListEntry& b,
                      std::string_view b_key);


using Services = std::shared_ptr<FilesServices>;
using boost::asio::awaitable;

awaitable<http::Response> files_list(Services s, FilesCall c, records::FilePathQuery q);
awaitable<http::Response> files_get(Services s, FilesCall c, http::Headers h, records::FilePathQuery q);
awaitable<http::Response> files_partial(Services s, FilesCall c, records::FilePathQuery q);
awaitable<http::Response> files_stat(Services s, FilesCall c, records::FileStatQuery q);
awaitable<http::Response> files_tree(Services s, FilesCall c, records::FileStatQuery q);
awaitable<http::Response> files_put(Services s, FilesCall c, records::FilePutQuery q, http::Headers h,
                                    http::BodySource& body);
awaitable<http::Response> files_upload(Services s, FilesCall c, records::StartReq body);
awaitable<http::Response> files_upload_chunk(Services s, FilesCall c, std::string target, http::Headers h,
                                             http::BodySource& body);
awaitable<http::Response> files_upload_finish(Services s, FilesCall c, std::string target, records::FinishReq body);
awaitable<http::Response> files_bundle(Services s, FilesCall c, records::BundleReq body);
awaitable<http::Response> files_untar(Services s, FilesCall c, records::FilePathQuery q, http::Headers h,
                                      http::BodySource& body);

// Put on an answer to keep what it holds (a permit for the memory the
// answer takes) until the server has sent it or its connection ended: the
// server drops the answer only then.
struct HeldWithAnswer {
  std::shared_ptr<void> held;
};
template <class T>
void hold_with_answer(http::Response& r, T held) {
  r.extensions.insert(HeldWithAnswer{std::make_shared<T>(std::move(held))});
}

// The caller's path as the request guard resolved it (check_destination_path
// or resolve_destination_dir with the caller's on-this-machine flag), its
// failure thrown; resolved here the same way when the guard did not.
awaitable<std::filesystem::path> existing_path(const FilesCall& c, std::string text);
awaitable<Destination> destination_path(const FilesCall& c, std::string text);

// A JSON answer with its audit note. `reserve`, when known, sizes the body
// once: a large answer grown by doubling is copied and faulted in again at
// every step.
template <class T>
http::Response json_answer(const T& record, std::string note, std::size_t reserve = 0);

// A header value made only of visible ASCII and tabs, else none.
std::optional<std::string_view> clean_header(const http::Headers& h, std::string_view name);
// content-length as an unsigned number (optional "+"); none when unreadable.
std::optional<std::uint64_t> content_length(const http::Headers& h);
// Nothing for absent, blank or "identity"; else unsupported (501).
void check_content_encoding(const http::Headers& h);

enum class RangeKind { whole, part, unsatisfiable };
struct ByteRange {
  RangeKind kind = RangeKind::whole;
  std::uint64_t first = 0, last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};
// The one range of a `range` header for a file of `size` bytes.
ByteRange parse_byte_range(std::optional<std::string_view> header, std::uint64_t size);

// modified_ns of a stat result: 0 before 1970.
std::uint64_t modified_ns_of(const struct ::timespec& t);

}  // namespace j8::daemon::files

#include "base/json/record.hpp"

namespace j8::daemon::files {

template <class T>
http::Response json_answer(const T& record, std::string note, std::size_t reserve) {
  std::string body;
  if (reserve > 0) {
    body.reserve(reserve);
    json::Writer w(body, false);
    json::detail::Io<T>::write(w, record);
  } else {
    body = json::to_json(record);
  }
  return http::noted_json(200, std::move(body), std::move(note));
}

}  // namespace j8::daemon::files
