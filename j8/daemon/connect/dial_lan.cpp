/*
 * Sends an HTTP request to another device over a stream of a long-lived session on the home
 * network and turns what comes back into a local response. Both ways in, forward_within and
 * exchange, get a cached session from entry_for, a stream from open, and then run the request on
 * it. exchange_over_stream writes head and body, waits for the answer's head and leaves the
 * answer's body to be pulled by whoever serves the response; exchange reads it whole instead.
 * Failures after the stream is open travel as ExchangeFailure, whose kind decides whether the
 * cached session is dropped. The cache is guarded by mu_, and running requests hold their own
 * share of an entry.
 */
#include "j8/daemon/connect/dial_lan.hpp"

#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/text/ascii.hpp"
#include "j8/daemon/connect/dial_lan_answer.hpp"
#include "j8/daemon/connect/upgrade_bridge.hpp"
#include "j8/daemon/connect/log_target.hpp"
#include "base/http/content_length.hpp"
#include "base/http/error_response.hpp"
#include "base/http/head.hpp"
#include "remote/shared/j8-connect/client.hpp"
#include "remote/shared/j8-connect/error.hpp"
#include "remote/net/j8home/direct/responses.hpp"
#include "remote/shared/j8-connect/lan_listener.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The size of one read from a request or answer body, and so the size of the buffer each copy loop
// holds, however large the body is.
constexpr std::size_t kBodyStep = 64 * 1024;
// What LanLinks reads of an answer body at the most.
constexpr std::uint64_t kLinksAnswerLimit = 16ull << 20;

// The body the request carries on: what was read already, a declared
// length, chunks, or nothing.
struct BodyPlan {
  // `none` has two sources: a request without a body, and a buffered one that has already gone out
  // with the head.
  enum class Kind { none, buffered, length, chunked } kind = Kind::none;
  std::string buffered;
  // Meaningful for Kind::length alone; a buffered body takes its size from `buffered`.
  std::uint64_t length = 0;
};

// The request's body into the stream's sending half. Never throws: a
// failure ends the sending half and is kept for the log.
asio::awaitable<void> pump_body(j8::connect::PipeWriter writer, http::Request& request, BodyPlan plan,
                                std::shared_ptr<async::Event> done, std::shared_ptr<std::string> error) {
  // `request` is held by reference, so whoever spawns this must join it before the request goes
  // away; exchange_over_stream does so on its ways out.
  try {
    std::vector<char> buf(kBodyStep);
    auto& src = request.body_stream();
    if (plan.kind == BodyPlan::Kind::buffered) {
      co_await writer.write_all(bytes_of(plan.buffered));
    } else if (plan.kind == BodyPlan::Kind::length) {
      std::uint64_t left = plan.length;
      while (left > 0) {
        // Reads stop exactly at the declared end. For 100,000 bytes the first read asks for up to
        // 65,536, and after a full one the next asks for 34,464, so nothing beyond this body is
        // taken from the connection.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        std::size_t n = co_await src.read_some(std::span<char>(buf.data(), want));
        // The head has already promised the full length, so a short body cannot be passed off as
        // complete.
        if (n == 0) throw j8::Error("the request body ended early");
        co_await writer.write_all(bytes_of(std::string_view(buf.data(), n)));
        left -= n;
      }
    } else if (plan.kind == BodyPlan::Kind::chunked) {
      std::string chunk;
      for (;;) {
        // End of input gives n == 0, and the empty chunk made from it is written before the loop
        // ends: in chunked coding that chunk marks the end of the body. Leaving the loop before
        // the write would keep the device waiting for more.
        std::size_t n = co_await src.read_some(std::span<char>(buf.data(), buf.size()));
        chunk.clear();
        http::append_chunk(chunk, std::string_view(buf.data(), n));
        co_await writer.write_all(bytes_of(chunk));
        if (n == 0) break;  // the empty chunk is the last
      }
    }
  } catch (const std::exception& e) {
    *error = e.what();
    writer.shutdown();
  }
  // Set after success and failure alike, since exchange_over_stream waits for it before the
  // answer's time starts. The error text is stored first, so it is there once the event is seen.
  done->set();
}

// A view, not a copy: it is valid as long as the bytes it was made from.
std::string_view chars_of(j8::connect::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Everything the answer needs, shared by the head-reading task and the response's body functions.
// The callbacks given to `answer` capture `this`, so the object must stay at one address; it is
// created through make_shared and not moved.
struct AnswerState {
  explicit AnswerState(j8::connect::PipeReader r, bool head)
      : reader(std::move(r)),
        answer([this](std::span<char> into) -> asio::awaitable<std::size_t> {
          std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(into.data()), into.size());
          std::size_t n = co_await reader.read_some(out);
          // What arrived meanwhile goes along without another wait: fewer,
          // larger writes to the local caller.
          while (n > 0 && n < out.size()) {
            // Only the first read waits. If 10 bytes arrived and 500 more are ready, one call
            // returns 510; when nothing more can be had, the bytes already read are returned and
            // the next call deals with whatever stopped it.
            auto more = reader.try_read_some(out.subspan(n));
            if (!more || *more == 0) break;
            n += *more;
          }
          co_return n;
        },
               head) {
    // A 102 sets the flag that lets exchange_over_stream wait beyond the normal limit; other
    // interim statuses leave it unchanged.
    answer.on_interim([this](unsigned status) {
      if (status == 102) asking_person = true;
    });
    // Lends the pipe's own buffer as up to two pieces. Peeking does not advance the reader; the
    // bytes go when consume() is called, so the views must not be used after that.
    answer.lend_from(
        [this](std::size_t max) -> asio::awaitable<std::array<std::string_view, 2>> {
          auto v = co_await reader.peek_some(max);
          co_return std::array<std::string_view, 2>{chars_of(v.first), chars_of(v.second)};
        },
        [this](std::size_t n) { reader.consume(n); });
  }
  j8::connect::PipeReader reader;
  AnswerReader answer;
  // Whatever must live as long as the answer. exchange() passes its Entry, so the client behind
  // the stream survives while the body is still read, even if the cache has dropped that entry.
  std::shared_ptr<void> keep;
  // The device sent its interim answer: the request waits for a person.
  std::atomic<bool> asking_person{false};
};

// Holds its own share of the state, so the reader stays valid while the task runs.
asio::awaitable<void> read_head_task(std::shared_ptr<AnswerState> st, std::shared_ptr<async::Event> done,
                                     std::shared_ptr<std::string> error) {
  try {
    co_await st->answer.read_head();
  } catch (const std::exception& e) {
    *error = e.what();
    // An empty text means success to exchange_over_stream, so a failure without a message must be
    // given one.
    if (error->empty()) *error = "the stream failed";
  }
  done->set();
}

}  // namespace

// Runs one request on a fresh stream and returns once the answer's head is in. Malformed framing
// is answered with 400 before anything is written; later failures are thrown as ExchangeFailure.
// On return or throw no task reads `request` any more, while the stream lives on inside the
// response's body functions.
asio::awaitable<http::Response> exchange_over_stream(j8::connect::MuxStream stream, http::Request& request,
                                                     std::string target, http::Headers headers, std::string host,
                                                     std::chrono::milliseconds head_limit, std::shared_ptr<void> keep) {
  auto ex = co_await asio::this_coro::executor;
  std::string method(request.method_text());
  // An answer to HEAD has no body even when it declares a length, so the reader has to be told.
  const bool head_request = method == "HEAD";

  BodyPlan plan;
  if (request.body_buffered()) {
    // The body is in memory already, so no limit is applied to handing it over.
    auto view = co_await request.read_body(std::numeric_limits<std::uint64_t>::max());
    plan.kind = BodyPlan::Kind::buffered;
    plan.buffered.assign(view);
  } else {
    // The server that read the request refused any other framing already;
    // this is the same reading.
    auto declared = http::declared_request_framing(request.headers);
    using Declared = http::RequestFraming::Kind;
    if (declared.kind == Declared::invalid) {
      co_return http::error_response(ApiError::bad_request("malformed request framing: " + declared.problem));
    }
    if (declared.kind == Declared::length) {
      // A declared length of 0 becomes an empty buffered body, not `none`: the device still
      // receives a content length of 0, and no pump task is started for it.
      plan.kind = declared.length > 0 ? BodyPlan::Kind::length : BodyPlan::Kind::buffered;
      plan.length = declared.length;
    } else if (declared.kind == Declared::chunked) {
      plan.kind = BodyPlan::Kind::chunked;
    }
  }

  // Names are lowercased for the test alone; a field that passes keeps the spelling it came with.
  // Body framing is not copied from these fields but given to request_head separately.
  http::Headers passed;
  for (const auto& [name, value] : headers.fields()) {
    std::string n = name;
    for (auto& c : n) c = text::ascii_lower(c);
    if (answer_field_passes(n)) passed.add(name, value);
  }
  http::BodyFraming framing;
  // Must run before the plan is reset below, since the buffered case takes its length from
  // plan.buffered: a 12-byte body is announced as 12.
  switch (plan.kind) {
    case BodyPlan::Kind::buffered:
      framing = {http::BodyFraming::Kind::length, plan.buffered.size()};
      break;
    case BodyPlan::Kind::length:
      framing = {http::BodyFraming::Kind::length, plan.length};
      break;
    case BodyPlan::Kind::chunked:
      framing = {http::BodyFraming::Kind::chunked, 0};
      break;
    case BodyPlan::Kind::none:
      break;
  }
  std::string head = http::request_head(method, target, host, passed, framing);
  if (plan.kind == BodyPlan::Kind::buffered) {
    // A small body goes out with the head.
    head += plan.buffered;
    // Back to `none`, so no pump is started and the body is not sent a second time.
    plan = BodyPlan{};
  }
  try {
    co_await stream.writer.write_all(bytes_of(head));
  } catch (const std::exception&) {
    // The device ended the stream (or its session) before it took the
    // request: said as a stream that ends before the answer begins is said,
    // not as the pipe's error of whichever side noticed first.
    throw ExchangeFailure{ExchangeFailure::Kind::closed, kEndedBeforeAnswer};
  }

  auto state = std::make_shared<AnswerState>(std::move(stream.reader), head_request);
  state->keep = std::move(keep);
  auto progress = std::make_shared<async::Event>();
  auto head_done = std::make_shared<async::Event>();
  auto head_error = std::make_shared<std::string>();
  auto pump_error = std::make_shared<std::string>();
  auto body_done = std::make_shared<async::Event>();
  // Started before the body is pumped, because a device may answer, with a refusal for instance,
  // while the upload is still under way.
  auto head_task = async::spawn_cancellable(ex, read_head_task(state, head_done, head_error));
  std::optional<async::TaskHandle> pump;
  if (plan.kind != BodyPlan::Kind::none) {
    pump = async::spawn_cancellable(ex, pump_body(std::move(stream.writer), request, std::move(plan), body_done,
                                                  pump_error));
  } else {
    // With nothing to pump, the wait for the body below ends at once.
    body_done->set();
  }
  // The answer's time runs from the end of the request: a large upload
  // takes what it takes.
  bool answered = false;
  // Kept here and dealt with after the handler, because C++ does not allow co_await inside a catch
  // block and the cleanup has to await.
  std::exception_ptr dropped;
  try {
    // There is no overall limit on the upload. The wait runs in steps of 200 ms because it watches
    // body_done alone; an early answer is noticed when the current step ends.
    while (!body_done->is_set() && !head_done->is_set()) {
      co_await async::with_timeout(std::chrono::milliseconds(200), body_done->wait());
    }
    // If the head arrived during the upload, the first test settles it without a wait. Otherwise
    // head_limit starts counting here.
    answered = head_done->is_set() || co_await async::with_timeout(head_limit, head_done->wait());
    // A device that said it is asking a person is given as long as that
    // may take.
    if (!answered && state->asking_person) {
      answered = co_await async::with_timeout(kAnswerHeadWait - head_limit, head_done->wait());
    }
  } catch (...) {
    dropped = std::current_exception();
  }
  if (dropped) {
    // Cancelled on the way (its caller gave up): the tasks end before the
    // request they read goes, and the stream goes with them.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    // Cancellation was switched off just above because awaiting in a cancelled coroutine throws,
    // and the joins below would then not wait. Both tasks are cancelled first and joined
    // afterwards, so they wind down together.
    head_task.cancel();
    if (pump) pump->cancel();
    try {
      co_await head_task.join();
    } catch (...) {
    }
    if (pump) {
      try {
        co_await pump->join();
      } catch (...) {
      }
    }
    // Carries along whether the device had said it is asking a person: forward_within keeps the
    // session in that case and drops it otherwise.
    throw ExchangeFailure{ExchangeFailure::Kind::withdrawn, "the caller went away before the answer came",
                          state->asking_person.load()};
  }
  if (pump && !pump->done()) {
    // The device answered before taking the whole body: the rest stays
    // behind, and the request is not touched once this returns.
    pump->cancel();
    // The join matters more than its result: the pump reads `request` by reference, and the caller
    // may destroy that as soon as this function ends. This holds for a time-out too, which is
    // handled just after.
    try {
      co_await pump->join();
    } catch (...) {
    }
  }
  if (!answered) {
    head_task.cancel();
    try {
      co_await head_task.join();
    } catch (...) {
    }
    // Told apart from `closed` because the callers treat silence as a sign of a dead session and
    // drop it from the cache.
    throw ExchangeFailure{ExchangeFailure::Kind::timed_out, "timed out"};
  }
  if (!head_error->empty()) throw ExchangeFailure{ExchangeFailure::Kind::closed, *head_error};
  // Not a failure of the exchange: the device gave a complete answer head without needing the
  // rest. A pump cancelled above can end up here too.
  if (!pump_error->empty()) log::debug(kLog, "R8 Aririre: a request body was cut short: {}", *pump_error);

  http::Response r;
  r.status = state->answer.status();
  for (auto& [name, value] : state->answer.fields()) {
    if (answer_field_passes(name)) r.headers.add(name, value);
  }
  // The function holds a share of the state, so stream and session stay alive until the response
  // is destroyed. AnswerError is turned into the general error type that code outside the Connect
  // layer handles.
  r.body_stream = [state](std::span<char> into) -> asio::awaitable<std::size_t> {
    try {
      co_return co_await state->answer.read_body(into);
    } catch (const AnswerError& e) {
      throw j8::Error(e.what());
    }
  };
  if (state->answer.body_lendable()) {
    // The local server sends the body from the stream's buffer, no copy.
    auto lent = std::make_shared<http::LentBody>();
    // Both ways of reading use the same AnswerReader. Peeking leaves the position alone, and
    // `take` moves it on by what was actually sent.
    lent->peek = [state](std::size_t max) -> asio::awaitable<std::array<std::string_view, 2>> {
      try {
        co_return co_await state->answer.peek_body(max);
      } catch (const AnswerError& e) {
        throw j8::Error(e.what());
      }
    };
    lent->take = [state](std::size_t n) { state->answer.take_body(n); };
    r.body_lent = std::move(lent);
  }
  co_return r;
}

// Turns a streamed answer into one held in memory. The deadline is a point in time, not a limit
// per read, so a device sending a few bytes now and then cannot stretch it.
asio::awaitable<void> read_whole_answer(http::Response& response, std::uint64_t limit, Clock::time_point deadline) {
  if (!response.body_stream) co_return;
  // The stream is taken out of the response first, and the lent form is dropped with it; otherwise
  // whoever sends the response could try to read a body that has already been consumed.
  auto read = std::move(response.body_stream);
  response.body_stream = nullptr;
  response.body_lent = nullptr;
  std::string body;
  std::vector<char> buf(kBodyStep);
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) throw ExchangeFailure{ExchangeFailure::Kind::timed_out, "timed out"};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::optional<std::size_t> n;
    try {
      n = co_await async::with_timeout(left, read(std::span<char>(buf.data(), buf.size())));
    } catch (const std::exception& e) {
      throw ExchangeFailure{ExchangeFailure::Kind::closed, e.what()};
    }
    // An empty result means the time ran out; a result of 0 means the body ended.
    if (!n) throw ExchangeFailure{ExchangeFailure::Kind::timed_out, "timed out"};
    if (*n == 0) break;
    // Tested before appending, so the body does not grow past the limit. Exactly `limit` bytes are
    // accepted: with 16 MiB that is 16,777,216, and one more fails.
    if (body.size() + *n > limit) {
      throw ExchangeFailure{ExchangeFailure::Kind::closed, fmt::format("the answer is larger than {} bytes", limit)};
    }
    body.append(buf.data(), *n);
  }
  // The field described the stream that has now been consumed; `body` holds the bytes and knows
  // their size.
  response.headers.erase("content-length");
  response.body = std::move(body);
}

// ---------------------------------------------------------------------------

namespace {

// The key of the one device a session is for: the handshake checks the
// answering machine against it.
class OneKey final : public j8::connect::RosterLookup {
 public:
  OneKey(std::string id, crypto::Key32 key) : id_(std::move(id)), key_(key) {}
  // The two lookups mirror each other, id to key and key to id. Any other id or key finds nothing,
  // so this roster vouches for no second device.
  std::optional<j8::connect::Key32> static_key(std::string_view device_id) const override {
    if (device_id == id_) return key_;
    return std::nullopt;
  }
  std::optional<std::string> device_of_key(const j8::connect::Key32& key) const override {
    if (key == key_) return id_;
    return std::nullopt;
  }

 private:
  std::string id_;
  crypto::Key32 key_;
};

constexpr std::string_view kRoadStopped = "R8 Aririre is off on this computer";

// Whole seconds for messages, cut down but at least 1: 2,500 ms gives "2" and 400 ms gives "1"
// instead of "0".
std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

}  // namespace

// One cached session. The map and each running request own shares, so erasing an entry hides it
// from later dials without pulling it from under a request in progress. `mu` guards `extra`; the
// other fields are set before the entry is published. Where both locks are needed, the transport's
// mu_ is taken first.
struct LanDialTransport::Entry {
  std::string device_id;
  crypto::Key32 key{};
  std::shared_ptr<j8::connect::ConnectClient> client;
  std::mutex mu;
  std::vector<SocketV4> extra;  // addresses the caller named
};

LanDialTransport::LanDialTransport(LanDialOptions options) : options_(std::move(options)) {}

LanDialTransport::~LanDialTransport() { close_all(); }

std::size_t LanDialTransport::cached_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// The next dial to this device builds a new client with a new handshake; requests already running
// keep the old one.
void LanDialTransport::forget_device(const std::string& device_id) {
  std::lock_guard lock(mu_);
  entries_.erase(device_id);
}

// Empties the cache but leaves the transport usable: a later dial creates entries again. stop() is
// the lasting form.
void LanDialTransport::close_all() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

void LanDialTransport::stop() {
  std::lock_guard lock(mu_);
  // Set under the same lock as the clearing, so an entry_for running at that moment cannot add a
  // session afterwards.
  stopped_ = true;
  entries_.clear();
}

// Returns the device's session, making one if needed, or null once stopped. Lookup and creation
// happen under a single lock, so simultaneous dials to one device share a client instead of
// opening two.
std::shared_ptr<LanDialTransport::Entry> LanDialTransport::entry_for(const std::string& device_id,
                                                                     const crypto::Key32& key,
                                                                     const std::vector<SocketV4>& extra) {
  std::lock_guard lock(mu_);
  if (stopped_) return nullptr;
  auto it = entries_.find(device_id);
  if (it != entries_.end()) {
    auto kind = it->second->client->status().get().kind;
    bool ended = kind == j8::connect::ClientStatus::Kind::Failed || kind == j8::connect::ClientStatus::Kind::Stopped;
    // Reuse needs the same key and a client that can still work. A device whose key has changed
    // must not be reached through a session made for the old key, and a failed or stopped client
    // is replaced.
    if (it->second->key == key && !ended) {
      std::lock_guard el(it->second->mu);
      // An empty list leaves the earlier addresses in place: dials through forward_within name
      // none, and must not wipe those that exchange() supplied.
      if (!extra.empty()) it->second->extra = extra;
      return it->second;
    }
    entries_.erase(it);
  }
  auto e = std::make_shared<Entry>();
  e->device_id = device_id;
  e->key = key;
  e->extra = extra;
  auto dialer = std::make_shared<j8::connect::LanDialer>();
  dialer->machine = device_id;
  dialer->key_lookup = [device_id, key](const std::string& id) -> std::optional<j8::connect::Key32> {
    if (id == device_id) return key;
    return std::nullopt;
  };
  // Weak on purpose: the entry owns the client, which is given the dialer, which holds this
  // callback. A shared pointer here would close the circle and the entry would never be freed.
  std::weak_ptr<Entry> weak = e;
  // The function is copied out of the options, so the callback does not refer to the transport,
  // which may be gone while a request still holds the client.
  auto candidates = options_.candidates;
  dialer->addresses = [weak, candidates, device_id] {
    // Built anew at each call, so addresses discovered after the session was created are included.
    // Those named by the caller come first, and the entry's lock is released before `candidates`
    // is called.
    std::vector<j8::connect::LanAddress> out;
    if (auto entry = weak.lock()) {
      std::lock_guard el(entry->mu);
      for (const auto& [a, p] : entry->extra) out.push_back({boost::asio::ip::address_v4(a), p});
    }
    if (candidates) {
      for (const auto& [a, p] : candidates(device_id)) out.push_back({boost::asio::ip::address_v4(a), p});
    }
    return out;
  };
  auto reached = options_.reached;
  dialer->on_connected = [reached, device_id](const j8::connect::LanAddress& a) {
    if (reached) reached(device_id, SocketV4{a.address.to_uint(), a.port});
  };
  auto roster = std::make_shared<OneKey>(device_id, key);
  auto config = j8::connect::ClientConfig::direct(options_.self.account_id, device_id, options_.self.device_id,
                                                  options_.self.private_key, roster, dialer);
  config.step_timeout = options_.dial_timeout;
  // A machine that is off is tried again soon after it comes back.
  config.backoff_cap = std::chrono::milliseconds(5'000);
  e->client = j8::connect::ConnectClient::spawn(async::Runtime::current()->session_executor(), std::move(config));
  // Published last, with the client in place: the reuse check above reads the client's status
  // without testing for null.
  entries_[device_id] = e;
  return e;
}

// Gives either an open stream or a finished error response for the caller. Errors other than
// ConnectError pass through to the catch-all handlers of forward_within and exchange.
asio::awaitable<std::variant<j8::connect::MuxStream, http::Response>> LanDialTransport::open(
    std::shared_ptr<Entry> entry, const std::string& name, std::chrono::milliseconds limit) {
  using Kind = j8::connect::ClientStatus::Kind;
  try {
    auto stream = co_await entry->client->open_stream(limit);
    co_return stream;
  } catch (const j8::connect::ConnectError& e) {
    auto status = entry->client->status().get();
    std::string message;
    // Refusals and permanent failures would repeat on the same client, so the entry is dropped and
    // the next dial starts over. After a plain time-out the entry stays, and a later dial can use
    // the session if it has come up by then.
    if (e.kind() == j8::connect::ConnectError::Kind::NotApproved || e.is_permanent() || status.kind == Kind::Failed) {
      forget_device(entry->device_id);
    }
    // The client's state is asked before the kind of error: when the route was refused, waiting
    // for a stream may also end in a time-out, and the refusal is the more useful thing to report.
    if (status.kind == Kind::Failed || status.kind == Kind::VersionMismatch) {
      message = fmt::format("Z8 Idadar refused the route: {}", status.text);
    } else if (e.kind() == j8::connect::ConnectError::Kind::TimedOut) {
      message = fmt::format(
          "{} did not answer on the home network in {} s (offline, asleep, on another network, or J8 is off there)",
          name, seconds_text(limit));
    } else {
      message = fmt::format("could not reach {} on the home network: {}", name, e.text());
    }
    log::info(kLog, "Z8 Idadar: {}", message);
    co_return http::error_response(ApiError::unavailable(message));
  }
}

asio::awaitable<http::Response> LanDialTransport::forward(http::Request& request, const RosterPeer& device,
                                                          std::string path) {
  co_return co_await forward_within(request, device, std::move(path), options_.dial_timeout);
}

// Differs from forward() in that the caller chooses how long opening may take. Every failure is
// returned as a response.
asio::awaitable<http::Response> LanDialTransport::forward_within(http::Request& request, const RosterPeer& device,
                                                                 std::string path,
                                                                 std::chrono::milliseconds open_limit) {
  // Put on answers given before a stream was open, when nothing of the request had been sent.
  // Failures after that point go unmarked, because the device may already be acting on the request
  // and another road must not repeat it.
  auto unreached = [](http::Response r) {
    r.extensions.insert(RouteUnreached{});
    return r;
  };
  try {
    auto known = options_.candidates ? options_.candidates(device.id) : std::vector<SocketV4>{};
    // With no known address there is nothing to try, so the answer comes at once instead of after
    // the open limit.
    if (known.empty()) {
      co_return unreached(
          http::error_response(ApiError::unavailable(device.name + " was not found on the home network")));
    }
    std::vector<SocketV4> none;
    auto entry = entry_for(device.id, device.key, none);
    if (!entry) co_return unreached(http::error_response(ApiError::unavailable(std::string(kRoadStopped))));
    auto opened = co_await open(entry, device.name, open_limit);
    if (auto* r = std::get_if<http::Response>(&opened)) co_return unreached(std::move(*r));
    auto stream = std::get<j8::connect::MuxStream>(std::move(opened));
    // Only the allow-listed headers leave this machine (dial_forward.cpp).
    auto headers = forward_headers(request.headers);
    std::string host = "j8-connect";
    try {
      co_return co_await exchange_dial(std::move(stream), request, std::move(path), std::move(headers),
                                       std::move(host), options_.answer_timeout, entry);
    } catch (const ExchangeFailure& f) {
      if (f.kind == ExchangeFailure::Kind::timed_out) {
        // A session that went silent may no longer carry anything, so the next dial has to build a
        // new one instead of waiting on it again.
        forget_device(device.id);
        co_return http::error_response(ApiError::unavailable(
            device.name + " stopped answering on the home network (offline, asleep, or J8 was turned off there)"));
      }
      if (f.kind == ExchangeFailure::Kind::withdrawn) {
        // A device that said nothing while its caller waited may hold a
        // session that no longer carries anything (it turned its road off):
        // the next dial starts a new one, as after a time-out.
        if (!f.device_waiting) forget_device(device.id);
        co_return http::Response::text(499, "");
      }
      // The device ended this stream, which says nothing against the session, so the entry stays
      // cached.
      co_return http::error_response(ApiError::unavailable(device.name + " closed the Connect stream: " + f.text));
    }
  } catch (...) {
    co_return http::response_for_exception(std::current_exception());
  }
}

asio::awaitable<http::Response> LanDialTransport::exchange(const LanTarget& target, http::Request& request,
                                                           std::chrono::milliseconds budget) {
  // One deadline covers opening, head and body. With a budget of 20 s and 5 s spent on opening,
  // about 15 s remain for the answer.
  auto deadline = Clock::now() + budget;
  try {
    std::vector<SocketV4> extra;
    for (const auto& [a, p] : target.addresses) extra.emplace_back(a.to_uint(), p);
    auto entry = entry_for(target.device_id, target.x_public, extra);
    if (!entry) co_return http::error_response(ApiError::unavailable(std::string(kRoadStopped)));
    // No roster entry is at hand here, so messages name the device by the first 8 characters of
    // its id.
    std::string name = target.device_id.substr(0, 8);
    auto opened = co_await open(entry, name, budget);
    if (auto* r = std::get_if<http::Response>(&opened)) co_return std::move(*r);
    auto stream = std::get<j8::connect::MuxStream>(std::move(opened));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Opening may have used up the whole budget; stopping here means the request is not sent when
    // no time is left to hear the answer.
    if (left.count() <= 0) co_return http::error_response(ApiError::unavailable(name + ": timed out"));
    // The account shim's signed fields pass unchanged: they are meant for
    // the owner's computer.
    http::Headers headers = request.headers;
    std::string host = "j8-direct";
    std::string target_text = request.target;
    try {
      auto r = co_await exchange_over_stream(std::move(stream), request, std::move(target_text), std::move(headers),
                                             std::move(host), left, entry);
      // Read inside the inner try, so a body that stalls, breaks off or grows too large gets the
      // same answers as a failure before the head.
      co_await read_whole_answer(r, kLinksAnswerLimit, deadline);
      co_return r;
    } catch (const ExchangeFailure& f) {
      if (f.kind == ExchangeFailure::Kind::timed_out) {
        // As in forward_within, a time-out drops the session while a closed stream does not.
        forget_device(target.device_id);
        co_return http::error_response(ApiError::unavailable(name + ": timed out"));
      }
      co_return http::error_response(ApiError::unavailable(name + " closed the Connect stream: " + f.text));
    }
  } catch (...) {
    co_return http::response_for_exception(std::current_exception());
  }
}

}  // namespace j8::daemon::connect
