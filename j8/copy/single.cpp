/*
 * Moves one whole file between this machine and a daemon in a single HTTP request, picking up
 * where an earlier try stopped. A download streams into a part file beside the target, is hashed
 * from disk and then renamed; an upload sends the rest of the local file and compares the digest
 * the daemon answers with. download wraps download_file in a retry loop, while
 * put_file_with_resume has its loop inside. Blocking file work goes through async::run_blocking,
 * and state that a streaming callback shares with its coroutine lives behind shared_ptr.
 */
#include "j8/copy/single.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/json/parse.hpp>
#include <fmt/core.h>

#include "base/text/ascii.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/fs/state_file.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/client/approval_wait.hpp"
#include "j8/client/http.hpp"
#include "j8/copy/blake.hpp"
#include "j8/copy/driver.hpp"
#include "j8/copy/errors.hpp"
#include "j8/copy/requests.hpp"
#include "j8/copy/transfer.hpp"
#include "platform/tailscale.hpp"
#include "base/fs/fd.hpp"

namespace j8::copy {

namespace json = boost::json;
namespace stdfs = std::filesystem;

namespace {

// Shared by both retry loops. The pause before attempt k is k - 1 seconds, so four attempts pause
// 1 + 2 + 3 = 6 seconds in all.
constexpr unsigned kAttempts = 4;

// Takes the errno value as an argument, because later calls may overwrite errno. The throw sits in
// its own try so that throw_with_context has a current exception to add the context to.
[[noreturn]] void throw_errno(std::string context, int err) {
  try {
    throw j8::Error(std::error_code(err, std::generic_category()).message());
  } catch (...) {
    throw_with_context(std::move(context));
  }
}

using OwnedFd = j8::fs::Fd;

// Streamed requests wait for the peer at most this long at a time: the
// person's approval on the device, then the device's work on the file.
std::chrono::milliseconds stream_idle_limit() { return client::client_approval_wait() + std::chrono::seconds(900); }

client::RawRequest request_of(const client::DaemonClient& c, std::string method, const std::string& path,
                              const client::Query& query) {
  std::string url = c.url(path + "?" + client::form_query(query));
  client::RawRequest r;
  r.method = std::move(method);
  r.ip = c.ip;
  r.port = c.port;
  // The search starts at index 7, the length of the http scheme with its two slashes, so the slash
  // it finds is the one that begins the path. Host and port travel in their own fields.
  r.target = url.substr(url.find('/', 7));
  r.idle_limit = stream_idle_limit();
  if (!c.is_tailnet()) client::via_loopback_gate(r);
  return r;
}

// Reads the whole file and blocks while doing so; callers run it inside async::run_blocking.
std::string hash_hex(const stdfs::path& p) {
  try {
    return crypto::hex_encode(hash_file_at_path(p));
  } catch (...) {
    throw_with_context(fmt::format("hashing {}", p.string()));
  }
}

// The error_code overload keeps a missing or undeletable file from throwing, so cleanup cannot
// replace the outcome the caller is about to report.
void remove_quietly(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove(p, ec);
}

// The total after the last "/" of a content-range, when it is plain text
// and a decimal number.
std::optional<std::uint64_t> range_total(const client::RawAnswer& a) {
  auto v = a.header("content-range");
  if (!v || !header_text_ok(*v)) return std::nullopt;
  auto slash = v->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return parse_unsigned(std::string_view(*v).substr(slash + 1));
}

// The partial file as it is, checked like a new one; for a download found complete.
std::shared_ptr<PartFile> open_existing_part(const stdfs::path& part) {
  try {
    return std::make_shared<PartFile>(open_part_file(part, O_WRONLY | O_APPEND, false, 0666));
  } catch (...) {
    throw_with_context("finalizing download");
  }
}

// The rename comes first and the tag file goes only once it has succeeded: if the move throws, the
// tag is left for a later attempt to resume with. The lambda shares ownership of the PartFile,
// which therefore lives until the move is done.
boost::asio::awaitable<void> finalize(std::shared_ptr<PartFile> part, stdfs::path target, stdfs::path etag) {
  auto rename_into_place = [part, target, etag] {
    try {
      move_part_into_place(*part, target.filename().string());
    } catch (...) {
      throw_with_context("finalizing download");
    }
    remove_quietly(etag);
  };
  co_await async::run_blocking(std::move(rename_into_place));
}

bool is_tailnet_target(const client::DaemonClient& c) { return c.is_tailnet(); }

// The bytes the device holds of an unfinished upload to `remote`, when that
// is a usable offset for a file of `size` bytes; else 0.
boost::asio::awaitable<std::uint64_t> partial_size(const client::DaemonClient& c, std::string remote,
                                                   std::uint64_t size) {
  std::uint64_t have = 0;
  try {
    client::Query q{{"path", remote}};
    auto v = co_await c.get_json("/v1/files/partial", std::move(q), std::chrono::seconds(30));
    if (auto* o = v.if_object())
      if (auto* n = o->if_contains("size")) {
        // Boost.JSON parses an integer as int64 when it fits and as uint64 only beyond that, so an
        // ordinary size arrives through the second branch. Zero, negative and non-integer values
        // leave `have` at 0.
        if (n->is_uint64()) have = n->get_uint64();
        else if (n->is_int64() && n->get_int64() > 0) have = static_cast<std::uint64_t>(n->get_int64());
      }
  } catch (const std::exception&) {
    // A failed query does not stop the upload; it only means starting from byte 0.
    have = 0;
  }
  // More bytes than the local file has cannot be a prefix of it: 1200 stored for a 1000-byte file
  // gives 0. Exactly 1000 is kept, and the upload then sends an empty body and still has its
  // digest compared.
  co_return have <= size ? have : 0;
}

}  // namespace

boost::asio::awaitable<json::object> download_file(client::DaemonClient c, std::string remote, stdfs::path local,
                                                   std::shared_ptr<Progress> progress) {
  const stdfs::path part = with_name_suffix(local, ".j8part");
  const stdfs::path etag_path = with_name_suffix(local, ".j8part.etag");

  auto look = [part, etag_path] {
    std::uint64_t offset = 0;
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0) offset = static_cast<std::uint64_t>(st.st_size);
    std::optional<std::string> tag;
    try {
      if (auto t = fs::read_state_file(etag_path, fs::Links::follow)) {
        std::string trimmed(text::trim_white_space(*t));
        if (!trimmed.empty()) tag = std::move(trimmed);
      }
    } catch (const std::exception&) {
    }
    // Without a tag nothing tells which version of the remote file the bytes came from, so even a
    // 1000-byte part is not resumed. An unreadable or blank tag file ends here too.
    if (!tag) offset = 0;
    return std::make_pair(offset, tag);
  };
  auto [offset, tag] = co_await async::run_blocking(std::move(look));

  // Bounds the loop to two requests: only the 416 branch continues, and only while this is false.
  bool restarted = false;
  for (;;) {
    const client::Query q{{"path", remote}};
    client::RawRequest r = request_of(c, "GET", "/v1/files/get", q);
    // With 1000 bytes kept the header is `bytes=1000-`. The if-range tag makes the server honour
    // it only while the file is still that version; otherwise it answers 200 with the whole file,
    // which the sink writes from the start.
    if (offset > 0) {
      r.headers.emplace_back("range", fmt::format("bytes={}-", offset));
      if (tag) r.headers.emplace_back("if-range", *tag);
    }
    // What the body writes into; opened once the head says how.
    struct Writing {
      std::shared_ptr<PartFile> part;
      std::shared_ptr<OwnedFd> file;
      bool resumed = false;
      std::optional<std::string> expected;
      std::uint64_t from = 0, written = 0;
    };
    // Made anew for each request and shared by the sink with the code after the exchange. A null
    // `file` there means the sink never opened one; `from` is where the answer's bytes begin, and
    // `written` counts this request's bytes alone.
    auto w = std::make_shared<Writing>();
    w->from = offset;
    r.body_sink = [w, part, etag_path, progress](const client::RawAnswer& head,
                                                  std::span<const std::uint8_t> piece) -> boost::asio::awaitable<void> {
      // The first call opens the part file, even when its piece is empty, so an empty remote file
      // still leaves something to finalize.
      if (!w->file) {
        // Only a 206 continues at the offset that was asked for. Any other answer carries the file
        // from byte 0, so `from` goes back to 0 with it.
        w->resumed = head.status == 206;
        if (!w->resumed) w->from = 0;
        if (auto d = head.header("x-j8-blake3"); d && header_text_ok(*d)) w->expected = *d;
        std::optional<std::string> tag_text;
        if (auto t = head.header("etag"); t && header_text_ok(*t)) tag_text = *t;
        std::optional<std::uint64_t> length;
        if (auto l = head.header("content-length")) length = text::parse_content_length(*l);
        auto open = [part, etag_path, tag_text, resumed = w->resumed] {
          if (tag_text) {
            try {
              fs::write_file_atomically(etag_path, *tag_text);
            } catch (const std::exception&) {
            }
          }
          return std::make_shared<PartFile>(open_part_file(part, O_WRONLY | (resumed ? O_APPEND : 0), !resumed, 0666));
        };
        w->part = co_await async::run_blocking(std::move(open));
        w->file = w->part->file;
        if (progress) {
          progress->set_message(text::to_valid_utf8(part.filename().string()));
          // The content-length of a 206 covers only the remainder, so the kept bytes are added:
          // `from` 1000 and length 500 give a total of 1500 with 1000 already done.
          progress->total_bytes += w->from + length.value_or(0);
          progress->total_files += 1;
          progress->done_bytes += w->from;
          progress->draw(false);
        }
      }
      if (piece.empty()) co_return;
      // The lambda holds a view of `piece`, not a copy, so the write must finish before the sink
      // returns.
      auto write = [file = w->file, piece] {
        std::size_t done = 0;
        // write may take less than it was given: if 4 of 10 bytes go out, the next call starts at
        // byte 4 with 6 left. A return of 0 sets no errno and is reported as EIO, since retrying
        // it could loop forever.
        while (done < piece.size()) {
          ssize_t n = ::write(file->get(), piece.data() + done, piece.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) throw_errno("writing local file", n < 0 ? errno : EIO);
          done += static_cast<std::size_t>(n);
        }
      };
      co_await async::run_blocking(std::move(write));
      w->written += piece.size();
      if (progress) {
        progress->done_bytes += piece.size();
        progress->draw(false);
      }
    };

    client::RawAnswer a;
    try {
      a = co_await client::http_exchange_raw(std::move(r));
    } catch (const client::TransportError& e) {
      auto explained = c.explain_error(e);
      // With no file opened, this request saved nothing worth mentioning. The message below keeps
      // the cause's own text, because is_retryable_transfer_error judges plain errors by their
      // words.
      if (!w->file) throw explained;
      throw j8::Error(fmt::format("download interrupted (partial data kept in {}): {}", part.string(), explained.what()));
    }

    // A 416 says the range starts at or past the end. With 1000 bytes kept, a total of 1000 means
    // the part is already complete, while 800 or no readable total means it does not fit the
    // remote file and is dropped.
    if (a.status == 416 && !restarted) {
      if (range_total(a) == offset) {
        auto reopen = [part] { return open_existing_part(part); };
        auto existing = co_await async::run_blocking(std::move(reopen));
        co_await finalize(existing, local, etag_path);
        // The digest is reported here, not compared, so the result carries a note in place of
        // `verified`.
        auto h = [local] { return hash_hex(local); };
        std::string digest = co_await async::run_blocking(std::move(h));
        json::object out;
        out["local_path"] = local.string();
        out["bytes"] = offset;
        out["resumed_from"] = offset;
        out["blake3"] = digest;
        out["note"] = "already complete";
        co_return out;
      }
      auto drop = [part] { remove_quietly(part); };
      co_await async::run_blocking(std::move(drop));
      // Clearing both makes the next request a plain one without a range. A second 416 then falls
      // through to the status check and is thrown as an API failure.
      offset = 0;
      tag.reset();
      restarted = true;
      continue;
    }
    if (a.status < 200 || a.status > 299) throw client::api_failure_of(c.name, a.status, a.text());

    auto finish = [w, part] {
      if (!w->file) {
        // A 2xx answer always opens the file first; this is defensive.
        throw j8::Error("download ended without a body");
      }
      // Flushing before the rename keeps the final name from pointing at data the disk has not
      // taken. The reset drops one reference only, as w->part still owns the file for finalize.
      // Hashing the part from disk covers bytes kept from earlier attempts as well.
      if (::fsync(w->file->get()) != 0) throw_errno(fmt::format("flushing {}", part.string()), errno);
      w->file.reset();
      return hash_hex(part);
    };
    const std::string computed = co_await async::run_blocking(std::move(finish));
    // The tag file goes along with the part, so a later download starts from byte 0. Integrity
    // texts begin with `integrity check failed`, which is_retryable_transfer_error refuses, so
    // download does not try again.
    if (w->expected && !digest_eq(*w->expected, computed)) {
      auto drop = [part, etag_path] {
        remove_quietly(part);
        remove_quietly(etag_path);
      };
      co_await async::run_blocking(std::move(drop));
      throw Integrity(fmt::format(
          "the downloaded file's BLAKE3 ({}) differs from the one {} reported ({}); the partial file was discarded",
          computed, c.name, *w->expected));
    }
    co_await finalize(w->part, local, etag_path);
    if (progress) {
      progress->done_files += 1;
      progress->draw(false);
    }
    json::object out;
    out["local_path"] = local.string();
    // 1000 bytes kept and 500 received give 1500.
    out["bytes"] = w->from + w->written;
    out["resumed_from"] = w->from;
    out["blake3"] = computed;
    // False when the device sent no usable digest; a mismatch has already thrown.
    out["verified"] = w->expected.has_value();
    co_return out;
  }
}

boost::asio::awaitable<json::object> download(client::DaemonClient c, std::string remote, std::string local,
                                              std::shared_ptr<Progress> progress) {
  auto check = [local] { return validate_local_path(local); };
  stdfs::path target = co_await async::run_blocking(std::move(check));
  if (is_tailnet_target(c)) co_await platform::tailscale_peer_warm(c.ip);
  std::exception_ptr last;
  bool warmed = false;
  for (unsigned k = 1; k <= kAttempts; ++k) {
    if (k > 1) co_await async::sleep_for(std::chrono::seconds(k - 1));
    try {
      co_return co_await download_file(c, remote, target, progress);
    } catch (const std::exception& e) {
      last = std::current_exception();
      // The first relay_only refusal leaves the handler for the warming below, since co_await is
      // not allowed inside a catch block. A second one meets the retry test, which refuses daemon
      // answers, and is rethrown.
      if (!warmed && is_api_code(e, "relay_only")) {
        warmed = true;
      } else if (is_retryable_transfer_error(e)) {
        log::warn("j8::client", "download interrupted (attempt {}): {}", k, error_chain(e));
        continue;
      } else {
        throw;
      }
    }
    if (is_tailnet_target(c)) co_await platform::warm_tailnet_path(c.ip, std::chrono::seconds(5));
  }
  if (last) std::rethrow_exception(last);
  throw j8::Error("download failed");
}

boost::asio::awaitable<json::object> put_file_with_resume(client::DaemonClient c, std::string local, std::string remote,
                                                          std::shared_ptr<Progress> progress) {
  struct Source {
    stdfs::path path;
    std::uint64_t size = 0;
    std::string digest;
  };
  auto prepare = [local] {
    stdfs::path given = resolve_local_path(local);
    Source s;
    std::error_code ec;
    // canonical resolves links and fails on a missing path, so the lstat below looks at the real
    // file. The regular-file test then turns away folders and pipes before anything opens them.
    s.path = stdfs::canonical(given, ec);
    if (ec) {
      try {
        throw j8::Error(ec.message());
      } catch (...) {
        throw_with_context(fmt::format("cannot resolve local file {}", local));
      }
    }
    struct stat st {};
    if (::lstat(s.path.c_str(), &st) != 0) throw_errno(fmt::format("reading {}", s.path.string()), errno);
    if (!S_ISREG(st.st_mode)) throw j8::Error(fmt::format("{} is not a regular file", s.path.string()));
    s.size = static_cast<std::uint64_t>(st.st_size);
    // Taken once, before the first attempt, and compared with the answer of each attempt.
    s.digest = hash_hex(s.path);
    return s;
  };
  const Source src = co_await async::run_blocking(std::move(prepare));
  if (is_tailnet_target(c)) co_await platform::tailscale_peer_warm(c.ip);
  // Added outside the loop, so a retry does not count the file twice.
  if (progress) {
    progress->set_message(text::to_valid_utf8(src.path.filename().string()));
    progress->total_bytes += src.size;
    progress->total_files += 1;
    progress->draw(false);
  }

  std::exception_ptr last;
  // `warmed` allows one warming per upload. `fresh` makes later attempts skip the stored-size
  // query and send from byte 0.
  bool warmed = false, fresh = false;
  for (unsigned k = 1; k <= kAttempts; ++k) {
    if (k > 1) co_await async::sleep_for(std::chrono::seconds(k - 1));
    // What this attempt added to the progress, taken back when it fails.
    auto counted = std::make_shared<std::uint64_t>(0);
    bool warm_now = false, resume_failed = false;
    try {
      std::uint64_t offset = fresh ? 0 : co_await partial_size(c, remote, src.size);
      auto open = [p = src.path] {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw_errno(fmt::format("opening {}", p.string()), errno);
        return std::make_shared<OwnedFd>(fd);
      };
      auto file = co_await async::run_blocking(std::move(open));
      client::Query q{{"path", remote}};
      if (offset > 0) q.emplace_back("offset", std::to_string(offset));
      client::RawRequest r = request_of(c, "PUT", "/v1/files/put", q);
      // A 1000-byte file resumed at 400 announces 600 bytes.
      r.body_length = src.size - offset;
      auto at = std::make_shared<std::uint64_t>(offset);
      r.body_source = [file, at, counted, progress](std::span<std::uint8_t> into) -> boost::asio::awaitable<std::size_t> {
        // pread takes its position from `at`, so the descriptor's own offset plays no part.
        // `offset` itself stays unchanged for the checks after the exchange.
        auto read = [file, into, pos = *at] {
          for (;;) {
            ssize_t n = ::pread(file->get(), into.data(), into.size(), static_cast<off_t>(pos));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_errno("reading the local file", errno);
            return static_cast<std::size_t>(n);
          }
        };
        std::size_t n = co_await async::run_blocking(std::move(read));
        *at += n;
        if (progress) {
          *counted += n;
          progress->done_bytes += n;
          progress->draw(false);
        }
        co_return n;
      };
      // Bytes the device already holds count as done at once, and also in `counted`: offset 400
      // plus 100 bytes sent makes 500 to take back if the attempt fails.
      if (progress) {
        *counted += offset;
        progress->done_bytes += offset;
      }
      client::RawAnswer a;
      try {
        a = co_await client::http_exchange_raw(std::move(r));
      } catch (const client::TransportError& e) {
        throw c.explain_error(e);
      }
      if (a.status < 200 || a.status > 299) throw client::api_failure_of(c.name, a.status, a.text());
      boost::system::error_code ec;
      json::value answer = json::parse(a.text(), ec);
      if (ec || !answer.is_object())
        throw j8::Error(fmt::format("error decoding response body: {}", ec ? ec.message() : "not an object"));
      json::object& o = answer.as_object();
      std::string theirs;
      if (auto* b = o.if_contains("blake3"); b && b->is_string()) theirs = std::string(b->get_string());
      // The local digest covers the whole file, so a match also vouches for bytes stored by
      // earlier attempts.
      if (digest_eq(theirs, src.digest)) {
        o["resumed_from"] = offset;
        o["verified"] = true;
        if (progress) {
          progress->done_files += 1;
          progress->draw(false);
        }
        co_return std::move(o);
      }
      // The whole file was sent in this attempt, so no older stored bytes can be blamed and the
      // mismatch is final. After a resume the stored part may be at fault, which earns a restart
      // from 0.
      if (offset == 0)
        throw Integrity(fmt::format("local BLAKE3 {} differs from what {} stored ({})", src.digest, c.name, theirs));
      log::warn("j8::client", "resumed upload failed its integrity check; restarting from the beginning");
      fresh = resume_failed = true;
      throw j8::Error("integrity check failed after resuming");
    } catch (const std::exception& e) {
      // The minimum keeps the unsigned counter from wrapping: 300 done with 500 counted gives 0.
      if (progress) progress->done_bytes -= std::min<std::uint64_t>(progress->done_bytes, *counted);
      last = std::current_exception();
      const client::ApiFailure* f = find_api_failure(e);
      if (dynamic_cast<const Integrity*>(&e)) throw;
      // Tested first, because the branches below could rethrow this error. The bad_request branch
      // stops at k = 3, since after the fourth attempt no further one could use the new size.
      if (resume_failed) {
        // The next attempt sends the whole file.
      } else if (!warmed && f && f->code() == "relay_only") {
        warmed = true;
        warm_now = true;
      } else if (f && f->code() == "bad_request" && k <= 3 && f->extra() && f->extra()->is_object() &&
                 f->extra()->as_object().contains("partial_size")) {
        // The next attempt asks for the stored size again.
      } else if (is_retryable_transfer_error(e)) {
        log::warn("j8::client", "upload interrupted (attempt {}): {}", k, error_chain(e));
      } else {
        throw;
      }
    }
    // Waits until the handler has ended, as co_await cannot be used inside it.
    if (warm_now && is_tailnet_target(c)) co_await platform::warm_tailnet_path(c.ip, std::chrono::seconds(5));
  }
  if (last) std::rethrow_exception(last);
  throw j8::Error("upload failed");
}

}  // namespace j8::copy
