/*
 * Builds the HTTP requests of a copy, sends them to a device and decodes the answers. Each request
 * function fills a Call and awaits send_call, which turns it into a raw request, sends it on a
 * kept or a fresh connection and throws for any status outside 200 to 299. What remains for the
 * caller is to check and read a successful answer. Bodies travel as spans, not copies, so the
 * memory behind them has to outlive the await.
 */
#include "j8/copy/requests.hpp"

#include <unistd.h>

#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <fmt/core.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/records/files.hpp"
#include "j8/client/approval_notice.hpp"
#include "j8/client/approval_wait.hpp"
#include "j8/copy/errors.hpp"

namespace j8::copy {

namespace asio = boost::asio;
namespace json = boost::json;
using std::chrono::seconds;

namespace {

// Adds the time a person may take to approve, so that waiting for a decision does not eat into the
// time meant for the work itself.
std::chrono::milliseconds wait_plus(seconds extra) { return client::client_approval_wait() + extra; }

json::value parse_body(const client::RawAnswer& a) {
  boost::system::error_code ec;
  json::value v = json::parse(a.text(), ec);
  if (ec) throw j8::Error(fmt::format("error decoding response body: {}", ec.message()));
  return v;
}

// The Call only views `body_text`. Callers keep the string in a local of their coroutine until
// send_call has finished; a temporary passed here would leave the body dangling.
Call json_call(std::string method, std::string path, const std::string& body_text, std::chrono::milliseconds limit) {
  Call c;
  c.method = std::move(method);
  c.path = std::move(path);
  c.headers.emplace_back("content-type", "application/json");
  c.body = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body_text.data()), body_text.size());
  c.has_body = true;
  c.limit = limit;
  return c;
}

}  // namespace

bool header_text_ok(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

bool digest_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Allows for a link as slow as 40 KiB per second. A 4 MiB chunk gets 4194304 / 40960 = 102 s, plus
// 30 s, plus the approval wait.
std::chrono::milliseconds byte_limit(std::uint64_t bytes) {
  return wait_plus(seconds(bytes / 40960 + 30));
}

std::string waiting_for_person_text(std::string_view device, std::chrono::seconds up_to) {
  return fmt::format("waiting for {} to answer: it may be waiting for a person there to approve this (up to {} s)",
                     device, up_to.count());
}

namespace {

// Takes the name by value because it runs as a task of its own beside the request. A request that
// ends within kPersonNoticeAfter cancels it during the sleep, before anything is printed.
asio::awaitable<void> tell_when_late(std::string device) {
  co_await async::sleep_for(kPersonNoticeAfter);
  std::string line = waiting_for_person_text(device, client::client_approval_wait());
  // Over a progress line on a terminal, in its place.
  if (::isatty(STDERR_FILENO) == 1) line = "\r\x1b[2K" + line;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Ends the notice's wait with the request, however the request ends.
struct LateNotice {
  // Empty for a call that cannot wait for a person; the destructor then has nothing to cancel.
  std::optional<async::TaskHandle> task;
  ~LateNotice() {
    if (task) task->cancel();
  }
};

}  // namespace

// Takes the Call by value, so its strings live in this coroutine's frame for the whole exchange,
// but `c` and the memory behind the two body spans stay the caller's to keep alive. The call's
// headers and `sent` are moved out, so it cannot be sent a second time from here.
boost::asio::awaitable<client::RawAnswer> send_call(const client::DaemonClient& c, Call call) {
  LateNotice notice;
  std::optional<client::ApprovalWatch> approval;
  // Started before the request goes out, so the lateness is counted from the beginning of the
  // call. Both objects are locals, so they end on a return and on a throw alike.
  if (call.may_wait_for_person) {
    auto ex = co_await asio::this_coro::executor;
    notice.task = async::spawn_cancellable(ex, tell_when_late(c.name));
    approval.emplace(ex, c, call.path);
  }
  std::string path = call.path;
  if (!call.query.empty()) path += "?" + client::form_query(call.query);
  std::string url = c.url(path);
  client::RawRequest r;
  r.method = call.method;
  r.ip = c.ip;
  r.port = c.port;
  // The search starts at 7, the length of the http scheme with its two slashes, so the slash it
  // finds is the one that opens the path. For host:80/v1/files/stat after the scheme, the target
  // is /v1/files/stat, with the query still attached.
  r.target = url.substr(url.find('/', 7));
  r.headers = std::move(call.headers);
  r.body = call.body;
  r.has_body = call.has_body;
  r.limit = call.limit;
  r.answer_limit = call.answer_limit;
  r.body_only_for = call.body_only_for;
  r.body_into = call.body_into;
  r.sent = std::move(call.sent);
  // This machine's daemon or its dial endpoint: only a listener of this account gets the request.
  if (!c.is_tailnet()) client::via_loopback_gate(r);
  client::RawAnswer a;
  // Only transport failures are reworded, with the device's details from `c`; other exceptions
  // pass through unchanged.
  try {
    if (call.connection) a = co_await call.connection->exchange(std::move(r));
    else a = co_await client::http_exchange_raw(std::move(r));
  } catch (const client::TransportError& e) {
    throw c.explain_error(e);
  }
  // Every status from 200 to 299 passes, which lets get_range tell a 200 from a 206 itself.
  if (a.status < 200 || a.status > 299) throw client::api_failure_of(c.name, a.status, a.text());
  co_return a;
}

// The two kinds of stat differ in patience. With `blake3` the limit is a flat 900 s and no late
// notice is shown, since a digest that takes longer than kPersonNoticeAfter would otherwise be
// announced as a person's delay. A plain stat gets 30 s on top of the approval wait.
boost::asio::awaitable<RemoteStat> fetch_remote_stat(const client::DaemonClient& c, std::string path, bool blake3,
                                                     bool for_upload) {
  Call call;
  call.method = "GET";
  call.path = "/v1/files/stat";
  call.query.emplace_back("path", path);
  if (for_upload) call.query.emplace_back("for", "upload");
  if (blake3) call.query.emplace_back("blake3", "true");
  call.may_wait_for_person = !blake3;
  call.limit = blake3 ? std::chrono::milliseconds(seconds(900)) : wait_plus(seconds(30));
  auto a = co_await send_call(c, std::move(call));
  try {
    co_return device_records::read_remote_stat(a.text());
  } catch (const std::exception& e) {
    throw j8::Error(fmt::format("error decoding response body: {}", e.what()));
  }
}

// `text` has to stay a named local here, because the Call views it until the answer is in. An
// answer that cannot be read becomes a j8::Error, while a refusal keeps its ApiFailure type.
boost::asio::awaitable<UploadStarted> start_upload(const client::DaemonClient& c, std::string path,
                                                   std::uint64_t size, std::uint64_t chunk_size, bool fresh) {
  json::object body;
  body["path"] = path;
  body["size"] = size;
  body["chunk_size"] = chunk_size;
  body["fresh"] = fresh;
  std::string text = j8::json::write_compact(body);
  Call call = json_call("POST", "/v1/files/upload", text, wait_plus(seconds(60)));
  call.may_wait_for_person = true;
  auto a = co_await send_call(c, std::move(call));
  try {
    co_return device_records::read_upload_started(a.text());
  } catch (const std::exception& e) {
    throw j8::Error(fmt::format("error decoding response body: {}", e.what()));
  }
}

// The chunk is named by its index in the path, and its bytes are only viewed, so the buffer must
// not be reused before this finishes. The answer's body is ignored: a status in the 200 range is
// the whole success signal.
boost::asio::awaitable<void> put_upload_chunk(const client::DaemonClient& c, std::string id, std::uint64_t index,
                                              std::span<const std::uint8_t> bytes, client::HttpConnection* connection) {
  Call call;
  call.connection = connection;
  call.method = "PUT";
  call.path = fmt::format("/v1/files/upload/{}/{}", client::form_encode(id), index);
  call.body = bytes;
  call.has_body = true;
  call.limit = byte_limit(bytes.size());
  co_await send_call(c, std::move(call));
}

boost::asio::awaitable<json::value> finish_upload(const client::DaemonClient& c, std::string id,
                                                  std::string blake3_hex, std::optional<std::uint64_t> mtime_ns) {
  json::object body;
  body["blake3"] = blake3_hex;
  // A missing time is sent as an explicit null, so the key is present in either case.
  if (mtime_ns) body["mtime_ns"] = *mtime_ns;
  else body["mtime_ns"] = nullptr;
  std::string text = j8::json::write_compact(body);
  Call call = json_call("POST", fmt::format("/v1/files/upload/{}/finish", client::form_encode(id)), text, seconds(900));
  auto a = co_await send_call(c, std::move(call));
  co_return parse_body(a);
}

// The body is the raw bundle, so the folder goes in the query and the digest in a header.
boost::asio::awaitable<json::value> put_untar(const client::DaemonClient& c, std::string folder,
                                              std::span<const std::uint8_t> bundle, std::string blake3_hex) {
  Call call;
  call.method = "PUT";
  call.path = "/v1/files/untar";
  call.query.emplace_back("path", folder);
  call.headers.emplace_back("x-j8-blake3", blake3_hex);
  call.body = bundle;
  call.has_body = true;
  call.limit = byte_limit(bundle.size());
  auto a = co_await send_call(c, std::move(call));
  co_return parse_body(a);
}

// Success means that `into` is completely filled. After a throw its content must be treated as
// undefined, as part of the body may already have been written there.
boost::asio::awaitable<void> get_range(const client::DaemonClient& c, std::string path, std::string etag,
                                       std::uint64_t offset, std::span<std::uint8_t> into,
                                       client::HttpConnection* connection) {
  // `into` must not be empty: the range end computed below would fall before its start, or wrap at
  // offset 0.
  const std::uint64_t length = into.size();
  Call call;
  call.connection = connection;
  call.method = "GET";
  call.path = "/v1/files/get";
  call.query.emplace_back("path", path);
  // Both ends of an HTTP range are inclusive, hence the minus one: offset 8388608 with 4194304
  // bytes asks for bytes=8388608-12582911.
  call.headers.emplace_back("range", fmt::format("bytes={}-{}", offset, offset + length - 1));
  // Ties the range to the version the etag names. If the file has changed, HTTP has the server
  // ignore the range and answer 200 with the whole file, which the status test below turns into
  // SourceChanged. Without this header, chunks of two versions could be mixed.
  call.headers.emplace_back("if-range", etag);
  call.limit = byte_limit(length);
  call.answer_limit = length + (1 << 20);
  call.body_only_for = 206;
  call.body_into = into;
  auto a = co_await send_call(c, std::move(call));
  if (a.status != 206) throw SourceChanged();
  auto range = a.header("content-range");
  bool ok = false;
  // Only the start of the range is compared. From "bytes 8388608-12582911/50000000" the text
  // before the dash is read, and 8388608 must equal `offset`; the amount is checked separately by
  // the length test below.
  if (range && header_text_ok(*range) && range->rfind("bytes ", 0) == 0) {
    std::string_view rest = std::string_view(*range).substr(6);
    if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
    auto dash = rest.find('-');
    std::string_view num = rest.substr(0, dash);
    std::uint64_t v = 0;
    ok = dash != std::string_view::npos && !num.empty();
    for (char ch : num) {
      if (ch < '0' || ch > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    ok = ok && v == offset;
  }
  if (!ok) throw j8::Error(fmt::format("request to {} failed: unexpected range in the response", c.name));
  if (a.header("x-j8-encoding") == std::optional<std::string>("zstd")) {
    try {
      throw j8::Error("zstd is not available in this build");
    } catch (...) {
      throw_with_context("unpacking a compressed chunk");
    }
  }
  // When `into_length` is set, the body was received straight into `into`. Otherwise it sits in
  // `a.body` and is copied only after its length has matched, so the copy cannot run past the
  // span.
  const std::size_t got = a.into_length ? *a.into_length : a.body.size();
  if (got != length) throw j8::Error(fmt::format("download interrupted: got {} of {} bytes", got, length));
  if (!a.into_length) std::copy(a.body.begin(), a.body.end(), into.begin());
}

// `compress` is only an offer. The device's x-j8-encoding header decides what `compressed` says,
// and the bytes are handed back as received, so the caller has to look at that flag before reading
// them.
boost::asio::awaitable<BundleAnswer> post_bundle(const client::DaemonClient& c, std::string root,
                                                 std::vector<std::string> names, bool compress) {
  json::object body;
  body["root"] = root;
  json::array files;
  for (auto& n : names) files.emplace_back(n);
  body["files"] = std::move(files);
  std::string text = j8::json::write_compact(body);
  Call call = json_call("POST", "/v1/files/bundle", text, wait_plus(seconds(439)));
  if (compress) call.headers.emplace_back("x-j8-accept-encoding", "zstd");
  call.answer_limit = 80ull << 20;
  auto a = co_await send_call(c, std::move(call));
  BundleAnswer out;
  // A digest with characters outside printable ASCII counts as absent.
  if (auto d = a.header("x-j8-blake3"); d && header_text_ok(*d)) out.digest = *d;
  out.compressed = a.header("x-j8-encoding") == std::optional<std::string>("zstd");
  out.bytes = std::move(a.body);
  co_return out;
}

boost::asio::awaitable<std::optional<std::vector<TreeEntry>>> get_tree(const client::DaemonClient& c,
                                                                       std::string path, bool for_upload,
                                                                       std::function<void()> sent) {
  Call call;
  call.method = "GET";
  call.path = "/v1/files/tree";
  call.query.emplace_back("path", path);
  if (for_upload) call.query.emplace_back("for", "upload");
  call.may_wait_for_person = true;
  call.sent = std::move(sent);
  call.limit = wait_plus(seconds(300));
  call.answer_limit = 1ull << 30;
  client::RawAnswer a;
  try {
    a = co_await send_call(c, std::move(call));
  } catch (const client::ApiFailure& f) {
    // The code not_found covers two cases. A device that lacks this endpoint says so in its
    // message and has to be an error, or the copy would take the folder for missing; otherwise the
    // folder really is absent and the result is none. Other refusals are rethrown as they are.
    if (f.code() == "not_found") {
      if (f.message().find("no such endpoint") != std::string::npos)
        throw j8::Error(fmt::format(
            "{} runs an older j8 that cannot copy folders; update it (`j8 update`) on that device", c.name));
      co_return std::nullopt;
    }
    throw;
  }
  // Read straight into the entries: a listing of 10,000 entries built as a
  // JSON tree first took longer than comparing it.
  co_return records::read_tree_answer(a.text()).entries;
}

// Takes the client by value, unlike the other requests, so the coroutine does not depend on the
// caller's object. A known digest returns without contacting the device.
boost::asio::awaitable<std::string> remote_blake3(client::DaemonClient c, std::string path,
                                                  std::optional<std::string> known) {
  if (known) co_return *known;
  auto st = co_await fetch_remote_stat(c, path, true, false);
  if (!st.blake3) throw j8::Error("the device did not report a BLAKE3");
  co_return *st.blake3;
}

}  // namespace j8::copy
