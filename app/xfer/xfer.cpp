/*
 * Carries out the app's file commands: it downloads and uploads single files through a j8d daemon,
 * saves captures from it and lists local folders. A file transfer registers a cancel token under
 * its id, resolves the target to a daemon client, checks the local path and then runs attempts
 * under one retry policy. Failures travel as exceptions and are turned into one TransferError,
 * from which the policy decides whether to try again. Upload and download report progress and
 * their outcome as events on the call's channel, while a capture download answers with a result or
 * throws CommandError. Tokens are shared between the running task and the cancel command, so their
 * state and the transfer map are each guarded by a mutex.
 */
#include "app/xfer/xfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "app/bridge/link.hpp"
#include "app/core/args.hpp"
#include "app/xfer/files.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/fs/fd.hpp"
#include "base/process/process.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/client/approval_wait.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/client/http.hpp"
#include "j8/client/routing.hpp"
#include "j8/copy/endpoint.hpp"
#include "j8/copy/errors.hpp"
#include "j8/copy/requests.hpp"
#include "j8/copy/transfer.hpp"
#include "platform/tailscale.hpp"

namespace j8::app::xfer {

namespace json = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kFolderText = "that is a folder; J8 sends and fetches single files here";

// The transfer's token was cancelled.
class Cancelled : public j8::Error {
 public:
  Cancelled() : j8::Error("cancelled") {}
};

// Looks for a T in the exception itself, then in each exception nested inside it, outermost first.
// A nested object that is not a std::exception ends the search with null. The pointer refers into
// the chain, so use it only while the outer exception is still being handled.
template <class T>
const T* find_in_chain(const std::exception& e) {
  if (auto* t = dynamic_cast<const T*>(&e)) return t;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return find_in_chain<T>(inner);
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

// ---- settings and failures ----

TransferSettings transfer_settings() {
  TransferSettings s;
  s.tuning = copy::transfer_tuning_from_env();
  // Read from the environment on every call, so each transfer sees the current value. An unset
  // variable is passed on as nullopt, which keeps it distinct from one that is set but empty.
  const char* wait = std::getenv("J8_CLIENT_APPROVAL_WAIT_S");
  s.approval_wait = client::approval_wait_base(wait ? std::optional<std::string_view>(wait) : std::nullopt);
  return s;
}

// Maps whatever ended an attempt to one TransferError, searching the nested chain for each known
// type. The order decides when a chain holds several types: cancellation wins over all, errors
// that already carry a verdict come next, and guesses from the text come last. The direction only
// changes the wording of a checksum mismatch.
TransferError transfer_error_of(std::exception_ptr ep, Direction direction) {
  // A null pointer counts as cancelled too, so call this only after something has failed, as
  // report() does with its early return.
  if (!ep || async::is_cancellation(ep)) return TransferError{ErrorKind::cancelled, "", "", nullptr, 0};
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    if (find_in_chain<Cancelled>(e)) return TransferError{ErrorKind::cancelled, "", "", nullptr, 0};
    if (auto* f = find_in_chain<TransferFailed>(e)) return f->error();
    if (auto* c = find_in_chain<CommandError>(e)) return TransferError::other(c->kind(), c->detail());
    if (find_in_chain<copy::Integrity>(e))
      return TransferError{ErrorKind::checksum_mismatch, "checksum_mismatch",
                           direction == Direction::download
                               ? "the downloaded file's BLAKE3 does not match the one the other machine reported; the "
                                 "partial file was discarded"
                               : "the other machine reports a different BLAKE3 than the file that was sent",
                           nullptr, 0};
    if (find_in_chain<copy::SourceChanged>(e)) return TransferError{ErrorKind::changed, "changed", "", nullptr, 0};
    if (auto* a = find_in_chain<client::ApiFailure>(e)) {
      // When the answer had extra JSON, that is handed on in serialized form instead of the plain
      // message, so answered_error sees the details.
      if (a->extra()) return answered_error(a->status(), json::serialize(*a->extra()));
      return answered_error(a->status(), a->message());
    }
    if (auto* t = find_in_chain<client::TransportFailure>(e)) {
      // Not this account's daemon: nothing was sent, and trying again cannot help.
      if (t->gate_refused()) return TransferError::other("j8d_down", t->what());
      if (t->kind() == client::TransportKind::timeout)
        return TransferError::connection("timeout", "j8d did not answer in time");
      if (t->kind() == client::TransportKind::connect)
        return TransferError::connection("unreachable", "could not connect to j8d (is J8 running on that machine?)");
      return TransferError::connection("unreachable", "the connection to j8d broke: " + error_chain(e));
    }
    // Has to stay below the transport check: a transport failure with a system_error in its chain
    // would otherwise be reported as a local disk problem.
    if (find_in_chain<std::system_error>(e)) return TransferError::local_io(error_chain(e));
    const std::string text = error_chain(e);
    // Recognised by its wording alone, so this string must match the text of the thrown error. If
    // the two drift apart, the failure falls through to the checks below and gets another code.
    if (text.find("did not report a BLAKE3") != std::string::npos)
      return TransferError::other("checksum_unavailable", "j8d did not report a BLAKE3 for that file");
    if (copy::is_retryable_transfer_error(e))
      return TransferError::connection("unreachable", "the connection to j8d broke: " + text);
    return TransferError::other("internal", text);
  } catch (...) {
    return TransferError::other("internal", "transfer failed");
  }
}

// Decides what follows a failed attempt and records in the state what has been seen, so that a
// remedy which already failed is not repeated for ever. The caller must set s.attempt to the
// number of the attempt that just failed before calling.
Decision after_failure(RetryState& s, const TransferError& e, bool token_cancelled) {
  if (e.kind == ErrorKind::cancelled || token_cancelled) return {Verdict::cancelled, e};
  Verdict again = Verdict::again;
  if (is_relay_only(e)) {
    // The first relay-only answer earns a probe for a direct path before the retry. A second one
    // ends the transfer with the fixed relay text instead of the daemon's own.
    if (s.relay_only_seen) return {Verdict::fail, TransferError::other("relay_only", std::string(kRelayOnlyText))};
    s.relay_only_seen = true;
    again = Verdict::probe_then_again;
  } else if (is_integrity_failure(e) || e.kind == ErrorKind::changed) {
    // Bad or changed content is retried once from the beginning, because resuming would keep the
    // doubtful bytes. If a fresh start was already ordered, for whatever reason, the same kind of
    // failure is final.
    if (s.fresh_start) return {Verdict::fail, e};
    s.fresh_start = true;
  } else if (is_upload_session_missing(e)) {
    // The first lost session is retried with resuming still allowed. From the second on, the
    // upload starts afresh. This branch never fails by itself; only the attempt limit ends it.
    if (s.session_missing_seen) s.fresh_start = true;
    s.session_missing_seen = true;
  } else if (!is_retryable(e)) {
    return {Verdict::fail, e};
  }
  s.last = e;
  // Comes after the branches, so on the last attempt even an error that could be retried or probed
  // becomes final, with its own text.
  if (s.attempt >= kTransferAttempts) return {Verdict::fail, *s.last};
  return {again, e};
}

// Doubles the pause with each attempt, starting at three times the base. With a base of 100 ms,
// attempt 1 starts at once, attempt 2 waits 300 ms, attempt 3 600 ms and attempt 4 1200 ms. The
// check for n below 2 also keeps the unsigned n - 2 from wrapping.
std::chrono::milliseconds wait_before_attempt(unsigned n, std::uint64_t base_ms) {
  if (n < 2) return 0ms;
  return std::chrono::milliseconds(base_ms * 3 * (std::uint64_t{1} << (n - 2)));
}

// ---- events ----

json::object progress_event(std::uint64_t done, std::uint64_t total, double bps, std::uint64_t resumed_from) {
  json::object o;
  o["type"] = "progress";
  o["done"] = done;
  o["total"] = total;
  o["bps"] = bps;
  o["resumed_from"] = resumed_from;
  return o;
}
json::object hashing_event() { return json::object{{"type", "hashing"}}; }
json::object done_event(std::uint64_t size, std::string blake3, std::uint64_t resumed_from) {
  json::object o;
  o["type"] = "done";
  o["size"] = size;
  o["blake3"] = std::move(blake3);
  // A constant, because both callers build this event only after the copy engine has returned
  // without throwing.
  o["verified"] = "ok";
  o["resumed_from"] = resumed_from;
  return o;
}
json::object error_event(std::string code, std::string message) {
  json::object o;
  o["type"] = "error";
  o["code"] = std::move(code);
  o["message"] = std::move(message);
  return o;
}
json::object cancelled_event() { return json::object{{"type", "cancelled"}}; }

// Gives the mean speed over roughly the last three seconds. The loop drops the front sample while
// the one after it is already 3 s old, so the window still spans 3 s where it can. With samples at
// 0, 1, 3.5 and 4.2 s, the one at 0 goes; 10 MB at 1 s and 42 MB at 4.2 s then give 32 / 3.2 = 10
// MB/s.
double RateWindow::add(Clock::time_point now, std::uint64_t done) {
  samples_.emplace_back(now, done);
  while (samples_.size() > 2 && now - samples_[1].first >= 3s) samples_.pop_front();
  auto [t0, d0] = samples_.front();
  double span = std::max(0.0, std::chrono::duration<double>(now - t0).count());
  // A count that went backwards yields 0; subtracting the unsigned values would wrap to a huge
  // speed.
  double delta = done >= d0 ? static_cast<double>(done - d0) : 0.0;
  // Spans under 50 ms give no usable rate. This also covers the first call, where the only sample
  // is the current one and the span is zero.
  return span < 0.05 ? 0.0 : delta / span;
}

// ---- cancellation ----

struct CancelToken::State {
  // Guards the three fields below. Copies of a token share one State, so cancelling any copy
  // cancels them all.
  std::mutex mu;
  bool cancelled = false;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void()>> waiting;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

// Only the first call has an effect. The callbacks are swapped out under the lock but run after it
// is released, since a callback that used this token again would otherwise deadlock on the mutex.
void CancelToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> run;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    run.swap(state_->waiting);
  }
  for (auto& [id, f] : run) f();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

// Registers f to run on cancellation and returns its id. If the token is already cancelled, f runs
// right here on the caller's thread and the result is 0. Real ids start at 1, so passing that 0 to
// forget() removes nothing.
std::uint64_t CancelToken::on_cancel(std::function<void()> f) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      state_->waiting.emplace(++state_->next, std::move(f));
      return state_->next;
    }
  }
  f();
  return 0;
}

// If cancel() has already taken the list, there is nothing left to erase and the callback may
// still run after this returns. Callbacks must therefore own what they touch, as the one in
// under() does by holding the task handle by value.
void CancelToken::forget(std::uint64_t id) const {
  std::lock_guard lock(state_->mu);
  state_->waiting.erase(id);
}

namespace {

// Runs `work` as a child task that the token's cancellation stops; throws
// Cancelled once the token is cancelled, whatever the work ended with.
// The child runs on the runtime's one transfer thread, as `j8 cp` runs the
// same engine on its main thread.
template <class T>
boost::asio::awaitable<T> under(CancelToken token, boost::asio::awaitable<T> work) {
  auto ex = async::transfer_executor_or(co_await boost::asio::this_coro::executor);
  // The child task returns void, so its result comes back through this shared slot.
  auto out = std::make_shared<std::optional<T>>();
  // The lambda captures nothing and takes its inputs as parameters on purpose: parameters are
  // moved into the coroutine's frame, while captures would vanish with the temporary lambda before
  // the child had finished.
  async::TaskHandle child = async::spawn_cancellable(
      ex, [](boost::asio::awaitable<T> w, std::shared_ptr<std::optional<T>> o) -> boost::asio::awaitable<void> {
        o->emplace(co_await std::move(w));
      }(std::move(work), out));
  // Registered after the spawn, yet no cancellation is missed: on a token that is already
  // cancelled, on_cancel stops the child immediately.
  const std::uint64_t id = token.on_cancel([child] { child.cancel(); });
  std::exception_ptr failed = co_await async::await_child(child);
  token.forget(id);
  // Checked before the child's own failure, so an error caused by the stop is not taken for a real
  // one. A result that arrived just before the cancellation is dropped as well.
  if (token.cancelled()) throw Cancelled();
  if (failed) std::rethrow_exception(failed);
  // Reached only when the child ended without an exception, which means the slot has been filled.
  co_return std::move(**out);
}

// Returns a dummy int because under() stores the result in an optional, which cannot hold void.
boost::asio::awaitable<int> pause(std::chrono::milliseconds d) {
  co_await async::sleep_for(d);
  co_return 0;
}

// Gives Tailscale the chance to set up a direct path to a tailnet target.
boost::asio::awaitable<int> warm_direct_path(client::DaemonClient c) {
  if (c.is_tailnet()) co_await platform::warm_tailnet_path(c.ip, 6s);
  co_return 0;
}

// The progress of one attempt as events: the engine tells when the file's
// transfer begins and when its digest is being finished; a ticker sends
// the bytes done every 150 ms between.
class Reporter : public std::enable_shared_from_this<Reporter> {
 public:
  Reporter(Channel channel, async::Executor ex)
      : channel_(std::move(channel)), ex_(std::move(ex)), gate_(std::make_shared<Gate>()) {}
  ~Reporter() { stop(); }

  // Makes the progress object that the engine calls back into. The callbacks hold the reporter
  // weakly, so a progress object that outlives it simply goes quiet. The reporter must be owned by
  // a shared_ptr, or weak_from_this() is empty and no event is ever sent.
  std::shared_ptr<copy::Progress> progress() {
    auto p = copy::Progress::create(nullptr);
    std::weak_ptr<Reporter> self = weak_from_this();
    // The progress object is captured weakly in its own callback; a strong pointer would form a
    // cycle and it would never be freed.
    p->on_file_start = [self, weak = std::weak_ptr<copy::Progress>(p)](std::uint64_t total, std::uint64_t resumed) {
      if (auto r = self.lock()) r->started(weak.lock(), total, resumed);
    };
    p->on_hashing = [self] {
      if (auto r = self.lock()) r->hashing();
    };
    return p;
  }

  // Stays 0 until the engine has announced the start of the file.
  std::uint64_t resumed() const { return resumed_; }

  // Once this returns the ticker sends nothing more.
  void stop() {
    {
      // The ticker sends while holding this same mutex, so a tick either finishes before the flag
      // is set or sees the flag and ends. That keeps a late progress event from following "done".
      std::lock_guard lock(gate_->mu);
      gate_->stopped = true;
    }
    if (ticker_) ticker_->cancel();
    ticker_.reset();
  }

 private:
  // Shared with the ticker separately from the reporter, because the ticker may still be winding
  // down after the reporter is gone.
  struct Gate {
    std::mutex mu;
    bool stopped = false;
  };

  void started(std::shared_ptr<copy::Progress> p, std::uint64_t total, std::uint64_t resumed) {
    total_ = total;
    resumed_ = resumed;
    // The first event starts at the resumed position, not at zero: for 1000 bytes with 400 already
    // there it reports 400 of 1000.
    channel_.send(progress_event(resumed, total, 0.0, resumed));
    // A reporter starts at most one ticker. Without a live progress object there is no byte count
    // to read, so none is started.
    if (!p || ticker_) return;
    ticker_ = async::spawn_cancellable(ex_, tick(channel_, gate_, std::move(p), total, resumed));
  }
  void hashing() {
    channel_.send(progress_event(total_, total_, 0.0, resumed_));
    channel_.send(hashing_event());
  }

  // Static, and given its own copies of everything, so that it never touches the reporter, which
  // may be destroyed while this task sleeps.
  static boost::asio::awaitable<void> tick(Channel channel, std::shared_ptr<Gate> gate,
                                           std::shared_ptr<copy::Progress> p, std::uint64_t total,
                                           std::uint64_t resumed) {
    RateWindow window;
    auto next = RateWindow::Clock::now();
    for (;;) {
      auto now = RateWindow::Clock::now();
      // Capped at the total, so that the display cannot pass 100 percent.
      std::uint64_t done = std::min(p->done_bytes.load(), total);
      double bps = window.add(now, done);
      {
        std::lock_guard lock(gate->mu);
        if (gate->stopped) co_return;
        channel.send(progress_event(done, total, bps, resumed));
      }
      // Late ticks fire one after another until the schedule caught up.
      next += 150ms;
      co_await async::sleep_until(next);
    }
  }

  Channel channel_;
  async::Executor ex_;
  std::shared_ptr<Gate> gate_;
  std::optional<async::TaskHandle> ticker_;
  std::uint64_t total_ = 0, resumed_ = 0;
};

// Follows symbolic links, so a link to a folder counts as one. A path that cannot be read, or does
// not exist yet, gives false and is left for the engine to deal with.
bool is_folder(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string text_member(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

boost::asio::awaitable<json::object> download_attempt(Channel channel, client::DaemonClient c, std::string remote,
                                                      stdfs::path target, copy::CopySettings tuning, bool fresh) {
  // Asked again for every attempt, so a retry works with the file's present size and state rather
  // than those of the failed try.
  device_records::RemoteStat stat = co_await copy::fetch_remote_stat(c, remote, false, false);
  if (stat.kind != "file") throw TransferFailed(TransferError::other("bad_request", std::string(kFolderText)));
  auto look = [target] { return is_folder(target); };
  if (co_await async::run_blocking(std::move(look)))
    throw TransferFailed(TransferError::local_io(target.string() + " is a folder"));
  auto ex = co_await boost::asio::this_coro::executor;
  auto reporter = std::make_shared<Reporter>(channel, ex);
  // Named, not temporaries inside co_await: g++ 12 destroys some too early.
  std::shared_ptr<copy::Progress> progress = reporter->progress();
  const std::optional<std::uint64_t> no_mtime;
  json::object out = co_await copy::resumable_download(no_mtime, stat, c, remote, target, tuning, progress, fresh);
  // Must come before "done", so that this is the last event. If the engine throws, this line is
  // skipped and the reporter's destructor stops the ticker instead.
  reporter->stop();
  channel.send(done_event(stat.size, text_member(out, "blake3"), reporter->resumed()));
  co_return out;
}

boost::asio::awaitable<json::object> upload_attempt(Channel channel, client::DaemonClient c, stdfs::path local,
                                                    std::string remote, copy::CopySettings tuning, bool fresh) {
  auto look = [local] { return is_folder(local); };
  if (co_await async::run_blocking(std::move(look)))
    throw TransferFailed(TransferError::other("bad_request", std::string(kFolderText)));
  auto ex = co_await boost::asio::this_coro::executor;
  auto reporter = std::make_shared<Reporter>(channel, ex);
  std::shared_ptr<copy::Progress> progress = reporter->progress();
  const std::optional<std::uint64_t> no_mtime;
  const std::optional<device_records::RemoteStat> no_stat;
  copy::CopyEndpoint from = copy::LocalEnd{local};
  copy::CopyEndpoint to = copy::DeviceEnd{c.name, c, remote};
  json::object out = co_await copy::copy_file(no_mtime, no_stat, from, to, tuning, progress, fresh);
  reporter->stop();
  // Boost.JSON keeps signed and unsigned integers as different kinds, so both are accepted. A
  // missing or other value gives size 0.
  const json::value* bytes = out.if_contains("bytes");
  std::uint64_t size = bytes && bytes->is_uint64() ? bytes->get_uint64()
                       : bytes && bytes->is_int64() ? static_cast<std::uint64_t>(bytes->get_int64())
                                                    : 0;
  channel.send(done_event(size, text_member(out, "blake3"), reporter->resumed()));
  co_return out;
}

using Attempt = std::function<boost::asio::awaitable<json::object>(bool fresh)>;

// The attempts of one transfer under the retry policy.
boost::asio::awaitable<json::object> with_retries(CancelToken token, TransferSettings settings, client::DaemonClient c,
                                                  Direction direction, Attempt attempt) {
  // Lives across all attempts: what one failure teaches, such as the need for a fresh start,
  // shapes the next try.
  RetryState state;
  for (unsigned n = 1; n <= kTransferAttempts; ++n) {
    if (n > 1) {
      boost::asio::awaitable<int> wait = pause(wait_before_attempt(n, settings.retry_base_ms));
      co_await under(token, std::move(wait));
    }
    std::exception_ptr failed;
    try {
      boost::asio::awaitable<json::object> one = attempt(state.fresh_start);
      json::object out = co_await under(token, std::move(one));
      co_return out;
    } catch (...) {
      // Only stored here, because co_await is not allowed inside a catch handler and the probe
      // below needs it.
      failed = std::current_exception();
    }
    // Must be set before after_failure(), which compares it with the attempt limit.
    state.attempt = n;
    Decision d = after_failure(state, transfer_error_of(failed, direction), token.cancelled());
    if (d.verdict == Verdict::cancelled) throw Cancelled();
    if (d.verdict == Verdict::fail) throw TransferFailed(d.error);
    if (d.verdict == Verdict::probe_then_again) {
      boost::asio::awaitable<int> probe = warm_direct_path(c);
      // Runs under the token as well, so the user can cancel during the probe. The usual pause
      // before the next attempt still follows it.
      co_await under(token, std::move(probe));
    }
  }
  // The last attempt always gets a final verdict above, so this line is reached only if the
  // attempt limit were zero.
  throw TransferFailed(state.last ? *state.last : TransferError::other("internal", "transfer failed"));
}

// The daemon of a target as the bridge reads it: this computer's (or the
// tailnet address it keeps for it), another through the dial endpoint, or a
// tailnet address. Refusals are the bridge's texts.
boost::asio::awaitable<client::DaemonClient> default_client_of(std::string target) {
  bridge::Target t = bridge::parse_target(target);
  if (auto* c = std::get_if<bridge::ConnectTarget>(&t))
    co_return client::DaemonClient{c->device_id, client::ViaDial{c->device_id}, "127.0.0.1", bridge::dial_port(),
                                   std::nullopt};
  if (auto* n = std::get_if<bridge::TailnetTarget>(&t))
    co_return client::DaemonClient::tailnet(n->address, n->address, bridge::kDaemonPort);
  // The local daemon's base URL, without starting the gate: requests pass it later.
  const std::string base = bridge::daemon_base_url(target);
  std::string_view authority = std::string_view(base).substr(std::string_view("http://").size());
  authority = authority.substr(0, authority.find('/'));
  const std::size_t colon = authority.rfind(':');
  std::string host(authority.substr(0, colon));
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  const std::uint16_t port =
      colon == std::string_view::npos ? bridge::kDaemonPort
                                      : static_cast<std::uint16_t>(std::stoul(std::string(authority.substr(colon + 1))));
  if (host == "127.0.0.1") co_return client::DaemonClient{client::local_node_name(), client::ViaLocal{}, host, port, std::nullopt};
  co_return client::DaemonClient::tailnet(client::local_node_name(), host, port);
}

// One fetch of a capture into `part`: its byte count and content type.
struct Fetched {
  std::uint64_t bytes = 0;
  std::string mime;
};
boost::asio::awaitable<Fetched> fetch_capture(client::DaemonClient c, std::string id, stdfs::path part) {
  struct Writing {
    std::shared_ptr<fs::Fd> file;
    std::uint64_t count = 0;
    std::optional<std::uint64_t> announced;
    std::string mime = "application/octet-stream";
  };
  // Shared because the sink is moved away with the request, while the count and the file are still
  // needed here after the exchange.
  auto w = std::make_shared<Writing>();
  client::RawRequest r;
  r.method = "GET";
  r.ip = c.ip;
  r.port = c.port;
  const std::string url = c.url("/v1/captures/" + id);
  r.target = url.substr(url.find('/', 7));
  r.limit = 900s;
  r.idle_limit = 900s;
  if (!c.is_tailnet()) client::via_loopback_gate(r);
  r.body_sink = [w, part](const client::RawAnswer& head, std::span<const std::uint8_t> piece) -> boost::asio::awaitable<void> {
    // The file is opened on the first call, when the answer's head is known, and the head is read
    // only that once.
    if (!w->file) {
      if (auto t = head.header("content-type"); t && copy::header_text_ok(*t)) w->mime = *t;
      if (auto l = head.header("content-length")) w->announced = copy::parse_unsigned(text::trim_white_space(*l));
      auto open = [part] {
        // O_TRUNC throws away what an earlier attempt left, since captures are not resumed.
        // O_NOFOLLOW makes the open fail if a symbolic link sits at that name, and 0600 keeps a
        // new file private to the user.
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "opening " + part.string());
        return std::make_shared<fs::Fd>(fd);
      };
      w->file = co_await async::run_blocking(std::move(open));
    }
    // Comes after the open, so a call with an empty piece still creates the file and an empty
    // capture is not taken for a broken connection below.
    if (piece.empty()) co_return;
    // Holds only a view of the bytes. The write is awaited before the sink returns, so the view is
    // not used beyond the call that supplied it.
    auto write = [file = w->file, piece] {
      if (auto ec = fs::write_all(file->get(), std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size())))
        throw std::system_error(ec, "writing");
    };
    co_await async::run_blocking(std::move(write));
    w->count += piece.size();
  };
  client::RawAnswer a;
  try {
    a = co_await client::http_exchange_raw(std::move(r));
  } catch (const client::TransportError& e) {
    throw c.explain_error(e);
  }
  if (a.status < 200 || a.status > 299) throw TransferFailed(answered_error(a.status, a.text()));
  if (!w->file) throw TransferFailed(TransferError::connection("unreachable", "the connection broke: got 0 of 0 bytes"));
  // Forces the data to disk before the caller renames the file, so the final name does not appear
  // ahead of its content.
  auto flush = [file = w->file] {
    if (::fsync(file->get()) != 0) throw std::system_error(errno, std::generic_category(), "flush");
  };
  co_await async::run_blocking(std::move(flush));
  // Catches an answer that ended early: 1000 bytes announced and 600 received fails with "got 600
  // of 1000 bytes". With no announced length there is nothing to compare and the count is
  // accepted.
  if (w->announced && *w->announced != w->count)
    throw TransferFailed(TransferError::connection(
        "unreachable", fmt::format("the connection broke: got {} of {} bytes", w->count, *w->announced)));
  co_return Fetched{w->count, w->mime};
}

// Sends the outcome: nothing after success (the engine sent "done").
void report(const Channel& channel, std::exception_ptr failed, Direction direction) {
  if (!failed) return;
  TransferError e = transfer_error_of(failed, direction);
  auto cm = e.code_and_message();
  // A missing code and message stands for a cancellation, which has its own event and is not shown
  // as an error.
  if (!cm) channel.send(cancelled_event());
  else channel.send(error_event(cm->first, cm->second));
}

}  // namespace

// Drops parameters after the semicolon and compares the rest exactly: "image/png; q=1" gives
// "png". Types outside the table get "bin".
std::string extension_for_mime(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  t = text::trim_white_space(t);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/gif", "gif"},
      {"image/webp", "webp"}, {"video/mp4", "mp4"}, {"video/quicktime", "mov"},
  };
  for (auto [type, ext] : kTypes)
    if (t == type) return std::string(ext);
  return "bin";
}

// Keeps ASCII letters, digits and "-", and turns everything else into "_", including dots and
// slashes, so the result cannot form a path. "Büro 1" becomes "B_ro_1": the two bytes of "ü" give
// one underscore.
std::string sanitize_name_part(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch < 0x80) {
      out += std::isalnum(ch) || ch == '-' ? static_cast<char>(ch) : '_';
      ++i;
      continue;
    }
    // One "_" per character, however many bytes it takes.
    out += '_';
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

// ---- the commands ----

Transfers::Transfers(AppContext& app)
    : app_(app), client_of_(default_client_of), reachable_([] { return bridge::ensure_daemon_reachable(); }) {}

Transfers::~Transfers() { shutdown(); }

// The handlers capture this object by raw pointer, so it must outlive any use of the table.
void Transfers::register_commands(CommandTable& table) {
  table.set_task("files_download", [this](const Call& c) { return files_download(c); });
  table.set_task("files_upload", [this](const Call& c) { return files_upload(c); });
  table.set_task("capture_download", [this](const Call& c) { return capture_download(c); });
  table.set_sync("transfer_cancel", [this](const Call& c) -> json::value {
    cancel(arg_string(c, "id"));
    return nullptr;
  });
  table.set_task("local_list", [](const Call& c) -> boost::asio::awaitable<json::value> {
    std::string path = arg_string(c, "path");
    auto list = [path] { return list_local_folder(path); };
    co_return co_await async::run_blocking(std::move(list));
  });
}

// Copies the tokens first and cancels them without holding mu_, because a transfer that ends as a
// result takes mu_ to unregister itself. It asks the transfers to stop but does not wait for them.
void Transfers::shutdown() {
  std::vector<CancelToken> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, t] : transfers_) all.push_back(t);
  }
  for (auto& t : all) t.cancel();
}

// Ids must differ among running transfers: registering an id again replaces the earlier token,
// which can then no longer be reached through cancel().
CancelToken Transfers::register_transfer(const std::string& id) {
  CancelToken t;
  std::lock_guard lock(mu_);
  transfers_.insert_or_assign(id, t);
  return t;
}

void Transfers::unregister_transfer(const std::string& id) {
  std::lock_guard lock(mu_);
  transfers_.erase(id);
}

// An unknown id, such as that of a transfer that has just ended, is ignored. The token is copied
// out so that its callbacks run without mu_ held.
void Transfers::cancel(const std::string& id) {
  std::optional<CancelToken> t;
  {
    std::lock_guard lock(mu_);
    if (auto it = transfers_.find(id); it != transfers_.end()) t = it->second;
  }
  if (t) t->cancel();
}

boost::asio::awaitable<void> Transfers::check_reachable(const std::string& target) {
  if (!target.starts_with("connect:")) co_return;
  std::optional<std::string> refused;
  try {
    co_await reachable_();
  } catch (const CommandError& e) {
    // Keeps only the text of the refusal and reports it under the code "unreachable". Other
    // exception types pass through unchanged.
    refused = e.text();
  }
  if (refused) throw TransferFailed(TransferError::other("unreachable", *refused));
}

boost::asio::awaitable<json::value> Transfers::files_download(const Call& call) {
  const std::string id = arg_string(call, "id");
  const std::string ip = arg_string(call, "ip");
  const std::string remote = arg_string(call, "remotePath");
  const std::string local_dir = arg_string(call, "localDir");
  const std::string name = arg_string(call, "name");
  Channel channel = call.channel("onEvent");
  // Registered before the first suspension, so a cancel is accepted from the start. The lookups
  // and checks below do not watch the token; a cancel during them takes effect once with_retries()
  // runs its first attempt.
  CancelToken token = register_transfer(id);
  std::exception_ptr failed;
  try {
    // The name must stay a single entry of the chosen folder. With separators it could climb out,
    // and an absolute name would even replace the folder when the two are joined.
    if (name.find_first_of("/\\:") != std::string::npos || name == "..")
      throw TransferFailed(TransferError::other("bad_request", "invalid file name"));
    client::DaemonClient c = co_await client_of_(ip);
    co_await check_reachable(ip);
    auto check = [local_dir, name] {
      std::error_code ec;
      // Resolves links and dots, so the rules are applied to the real place and not to a link
      // pointing there. This fails if the folder does not exist.
      stdfs::path folder = stdfs::canonical(local_dir, ec);
      if (ec) throw TransferFailed(TransferError::other("forbidden", "local_io: " + ec.message()));
      if (!is_folder(folder)) throw TransferFailed(TransferError::other("forbidden", "local_io: not a folder"));
      if (check_local_transfer_path(folder / name, true) || check_local_transfer_path(folder, true))
        throw TransferFailed(TransferError::other("forbidden", "J8 Remote does not save downloads into that place"));
    };
    co_await async::run_blocking(std::move(check));
    const stdfs::path target = stdfs::path(local_dir) / name;
    TransferSettings settings = transfer_settings();
    // A factory rather than a coroutine, because an awaitable can be run only once and every retry
    // needs a new one. It holds copies of all its inputs.
    Attempt attempt = [channel, c, remote, target, tuning = settings.tuning](bool fresh) {
      return download_attempt(channel, c, remote, target, tuning, fresh);
    };
    co_await with_retries(token, settings, c, Direction::download, std::move(attempt));
  } catch (...) {
    failed = std::current_exception();
  }
  // Reached on success and failure alike, since the exception was stored above. The outcome
  // therefore goes out through the channel and the command itself returns null.
  unregister_transfer(id);
  report(channel, failed, Direction::download);
  co_return nullptr;
}

boost::asio::awaitable<json::value> Transfers::files_upload(const Call& call) {
  const std::string id = arg_string(call, "id");
  const std::string ip = arg_string(call, "ip");
  const std::string local = arg_string(call, "localPath");
  const std::string remote = arg_string(call, "remotePath");
  Channel channel = call.channel("onEvent");
  CancelToken token = register_transfer(id);
  std::exception_ptr failed;
  try {
    client::DaemonClient c = co_await client_of_(ip);
    co_await check_reachable(ip);
    auto check = [local] {
      std::error_code ec;
      stdfs::path canonical = stdfs::canonical(local, ec);
      if (ec) throw TransferFailed(TransferError::other("local_io", "local_io: " + ec.message()));
      if (check_local_transfer_path(canonical, false))
        throw TransferFailed(TransferError::other("forbidden", "J8 Remote does not upload files from that place"));
    };
    co_await async::run_blocking(std::move(check));
    // The target's approval time lengthens the waits of requests it may hold.
    try {
      std::string path = "/v1/policy";
      client::Query none;
      // Best effort: the request gets 5 s, and a standard exception from it is swallowed, so a
      // target that cannot tell its policy does not stop the upload.
      json::value policy = co_await c.get_json(path, none, 5s);
      const json::value* t = policy.is_object() ? policy.get_object().if_contains("approval_timeout_s") : nullptr;
      if (t && t->is_uint64()) client::learn_approval_timeout(t->get_uint64());
      else if (t && t->is_int64() && t->get_int64() >= 0) client::learn_approval_timeout(static_cast<std::uint64_t>(t->get_int64()));
    } catch (const std::exception&) {
    }
    TransferSettings settings = transfer_settings();
    Attempt attempt = [channel, c, local, remote, tuning = settings.tuning](bool fresh) {
      return upload_attempt(channel, c, stdfs::path(local), remote, tuning, fresh);
    };
    co_await with_retries(token, settings, c, Direction::upload, std::move(attempt));
  } catch (...) {
    failed = std::current_exception();
  }
  unregister_transfer(id);
  report(channel, failed, Direction::upload);
  co_return nullptr;
}

boost::asio::awaitable<json::value> Transfers::capture_download(const Call& call) {
  const std::string ip = arg_string(call, "ip");
  const std::string device = arg_string(call, "device");
  const std::string id = arg_string(call, "id");
  const std::string dest = arg_string(call, "dest");
  const std::string then = arg_string(call, "then");
  // The id becomes part of the request path, so characters such as "/", "?" or "." are refused
  // before anything is sent.
  if (!std::all_of(id.begin(), id.end(), [](unsigned char ch) { return std::isalnum(ch) || ch == '-' || ch == '_'; }))
    throw CommandError("bad_request", "bad capture id");
  std::exception_ptr failed;
  client::DaemonClient c;
  try {
    c = co_await client_of_(ip);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    auto cm = transfer_error_of(failed, Direction::download).code_and_message();
    throw CommandError(cm ? cm->first : "cancelled", cm ? cm->second : "cancelled");
  }
  // Its failure text is the answer as it stands.
  if (ip.starts_with("connect:")) co_await reachable_();
  auto make_folder = [dest] {
    stdfs::path folder;
    // With HOME set to /home/u, any destination other than "cache" means /home/u/Downloads/J8
    // Remote. An unset or empty HOME falls back to the temporary folder.
    if (dest == "cache") {
      folder = stdfs::temp_directory_path() / "j8-stream-captures";
    } else {
      const char* home = std::getenv("HOME");
      folder = (home && *home ? stdfs::path(home) / "Downloads" : stdfs::temp_directory_path()) / "J8 Remote";
    }
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (ec) throw CommandError("io", ec.message());
    return folder;
  };
  const stdfs::path folder = co_await async::run_blocking(std::move(make_folder));
  // The name passes through three stages: ".download.j8part" while receiving, ".download" once
  // complete, and the real extension last, because the type is known only from the answer. All
  // three are in one folder, so each step is a plain rename.
  const std::string stem = sanitize_name_part(device) + "-" + sanitize_name_part(id);
  const stdfs::path staged = folder / (stem + ".download");
  const stdfs::path part = folder / (stem + ".download.j8part");
  CancelToken token;  // nothing else holds it: the call is never stopped from outside
  TransferSettings settings = transfer_settings();
  Fetched got;
  try {
    // Ignores the fresh flag, since every fetch starts from zero anyway. Capturing got by
    // reference works because with_retries() is awaited in this same frame, and under() waits for
    // its child before returning.
    Attempt attempt = [c, id, part, staged, &got](bool) -> boost::asio::awaitable<json::object> {
      return [](client::DaemonClient c, std::string id, stdfs::path part, stdfs::path staged,
                Fetched* got) -> boost::asio::awaitable<json::object> {
        *got = co_await fetch_capture(c, id, part);
        auto move = [part, staged] {
          std::error_code ec;
          stdfs::rename(part, staged, ec);
          if (ec) throw std::system_error(ec, "rename");
        };
        co_await async::run_blocking(std::move(move));
        co_return json::object{};
      }(c, id, part, staged, &got);
    };
    co_await with_retries(token, settings, c, Direction::download, std::move(attempt));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    std::error_code ec;
    // Uses the error code form so that a part file which was never created does not replace the
    // real failure.
    stdfs::remove(part, ec);
    auto cm = transfer_error_of(failed, Direction::download).code_and_message();
    throw CommandError(cm ? cm->first : "cancelled", cm ? cm->second : "cancelled");
  }
  const stdfs::path saved = folder / (stem + "." + extension_for_mime(got.mime));
  {
    std::error_code ec;
    // Replaces a file already saved under the same name, so fetching a capture again leaves one
    // copy.
    stdfs::rename(staged, saved, ec);
    if (ec) throw CommandError("io", ec.message());
  }
  if (then == "reveal" || then == "open") {
    // "open" hands over the file itself, "reveal" the folder around it. The capture is already
    // saved by now and stays there even if xdg-open fails and the command reports an error.
    std::vector<std::string> argv{"xdg-open", then == "open" ? saved.string() : folder.string()};
    process::CaptureOptions o;
    o.timeout = 20s;
    process::CaptureResult r = co_await process::async_run_capture(argv, o);
    if (!r.status.success())
      throw CommandError("open", r.err.empty() ? fmt::format("xdg-open failed for {}", saved.string())
                                               : std::string(text::trim_white_space(r.err)));
  }
  json::object out;
  out["path"] = saved.string();
  out["bytes"] = got.bytes;
  out["mime"] = got.mime;
  co_return out;
}

}  // namespace j8::app::xfer
