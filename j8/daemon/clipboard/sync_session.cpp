/*
 * Runs one end of a clipboard sync as a single loop that takes either a poll beat or a text from
 * the peer. A beat looks at the local clipboard and, once a change has settled, encodes and queues
 * it; a text is parsed and dispatched by its type. Echoes are stopped by two records: the hash of
 * the last content known locally, and the hashes of clips exchanged in the last seconds. Both
 * paths update them, so content applied from the peer is not sent back. Blocking clipboard and
 * encoding jobs get their own copies of what they need.
 */
#include "j8/daemon/clipboard/sync_session.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <deque>
#include <map>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/clipboard/jobs.hpp"
#include "j8/daemon/clipboard/sync_messages.hpp"
#include "j8/daemon/clipboard/texts_and_beats.hpp"

namespace j8::daemon::clipboard {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// The session's steps, at debug level (a tick that finds nothing new at
// trace level): where a session stood when a clip did not come across.
constexpr std::string_view kLog = "j8::daemon::clipboard::sync";
using Clock = std::chrono::steady_clock;

constexpr auto kRecent = std::chrono::seconds(5);
// Counted over a sliding second: after sends at 0.0, 0.2, 0.4 and 0.6 s, a change ready at 0.8 s
// waits until 1.0 s.
constexpr std::size_t kSendsPerSecond = 4;
constexpr std::string_view kClosed = "connection closed";

// Random bytes in the form of a version 4 UUID: the masks put 4 in the high half of byte 6 (0xAB
// becomes 0x4B) and binary 10 at the top of byte 8 (0xFF becomes 0xBF). The 32 hex digits are then
// split 8-4-4-4-12.
std::string new_clip_id() {
  auto b = crypto::random_array<16>();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string h = crypto::hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: C3 A9, one accented
  // letter, adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string describe(const ClipContent& c) {
  return c.is_image ? fmt::format("image {}x{}", c.image.width, c.image.height)
                    : fmt::format("text ({} chars)", code_points(c.text));
}

// A value of another type gives the fallback too, so a malformed message does not throw here.
std::string text_of(const bj::object& o, std::string_view key, std::string_view fallback = "") {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string(fallback);
}

// Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both kinds
// are checked. 5 gives 5; -1, 5.0 and "5" give nothing.
std::optional<std::uint64_t> non_negative(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// Built outside the coroutines: g++ 12 miscompiles braced lists of
// literals inside a coroutine frame.
bj::object hello_message(const std::string& origin) {
  bj::object o;
  o["type"] = "hello";
  o["version"] = 1;
  o["origin"] = origin;
  o["limits"] = clip_limits_message();
  return o;
}

bj::object skipped_message(const NotSent& n) {
  bj::object o;
  o["type"] = "skipped";
  o["kind"] = n.kind;
  o["reason"] = n.reason;
  o["bytes"] = n.bytes;
  return o;
}

// run() awaits each beat or text to its end before taking the next, so these fields need no lock.
// Handling them in parallel would break that.
struct Session {
  std::shared_ptr<TextQueue> in, out;
  ClipboardAccess clip;
  ClipSyncConfig cfg;

  // What the peer accepts, starting at our own limits; a hello can only lower the two sizes.
  std::size_t peer_text = kSyncMaxText;
  std::size_t peer_png = kSyncMaxPng;
  bool peer_images = true;
  std::string peer_origin;
  // Hash of the local content that needs no more handling, whether it was sent, refused, received
  // or there at the start. A poll that finds it again does nothing.
  std::optional<std::string> last_local;
  struct Pending {
    std::string hash;
    ClipContent content;
    Clock::time_point seen;
  };
  // A change seen but not yet sent, with the time it was first seen.
  std::optional<Pending> pending;
  // Lets the first change skip the settle delay; cleared once a change goes on to encoding, not
  // while the send limit holds it back.
  bool force = false;
  // Keyed by the hash that travels with a clip, whereas `last_local` and `pending` use the hash of
  // the content as read here. The two can differ, so do not compare one with the other.
  std::map<std::string, Clock::time_point> recent;
  std::deque<Clock::time_point> sends;
  std::optional<std::string> last_refused;
  // The change count at the last read of a tick, and the hash of what that
  // read gave (none: nothing).
  struct Seen {
    std::uint64_t count = 0;
    std::optional<std::string> hash;
  };
  std::optional<Seen> seen;

  void remember(std::string hash) {
    // Copied to the carried state before the move below empties `hash`.
    if (cfg.carried) cfg.carried->remember(hash);
    last_local = std::move(hash);
  }

  void emit(const std::string& line) const {
    if (cfg.on_event) cfg.on_event(line);
  }

  // False once the peer's side of `out` is gone.
  // Named awaitables throughout: g++ 12 destroys temporaries inside a
  // co_await expression too early.
  asio::awaitable<bool> send(bj::object o) {
    auto queueing = queue_clip_sync_message(std::move(o), out);
    co_return co_await std::move(queueing);
  }
  asio::awaitable<bool> ack(std::string id, bool applied, std::optional<std::string> reason) {
    bj::object o = encode_clip_ack(id, applied, reason ? std::optional<std::string_view>(*reason) : std::nullopt);
    auto sending = send(std::move(o));
    co_return co_await std::move(sending);
  }

  // The clipboard's content or nothing; none at all when the read failed.
  asio::awaitable<std::optional<std::optional<ClipContent>>> read_checked() {
    auto read = clip.read;
    try {
      auto reading = async::run_blocking([read] { return read(); });
      std::optional<std::optional<ClipContent>> r(co_await std::move(reading));
      co_return r;
    } catch (const std::exception& e) {
      // A tick then finds nothing, as on an empty clipboard: the log tells
      // the two apart.
      log::debug(kLog, "read: {}", e.what());
      co_return std::nullopt;
    }
  }

  asio::awaitable<std::optional<ClipContent>> read_blocking() {
    auto reading = read_checked();
    auto r = co_await std::move(reading);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }

  // Nothing, whether the count is unsupported or its call failed, makes look() read the clipboard
  // on every poll.
  asio::awaitable<std::optional<std::uint64_t>> change_count() {
    if (!clip.changes) co_return std::nullopt;
    try {
      auto asking = async::run_blocking([changes = clip.changes] { return changes(); });
      auto count = co_await std::move(asking);
      co_return count;
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
  }

  // What this tick finds: the content's hash, with the content when it was
  // read. Nothing when the clipboard holds nothing or could not be read.
  struct Look {
    std::string hash;
    std::optional<ClipContent> content;
  };

  // While the change count stands still, the last read's finding stands
  // too, and the content it gave is already kept (as the last local hash
  // or the pending change): the clipboard is not read again.
  asio::awaitable<std::optional<Look>> look() {
    auto asking = change_count();
    auto count = co_await std::move(asking);
    if (count && seen && seen->count == *count) {
      if (!seen->hash) co_return std::nullopt;
      const std::string& h = *seen->hash;
      // The content is left out only when tick() can do without it. If the hash matches neither
      // record, for instance after a peer's clip replaced them, the clipboard is read again.
      if ((last_local && *last_local == h) || (pending && pending->hash == h)) co_return Look{h, std::nullopt};
    }
    // Cleared first, so that after a failed read the next tick tries again even if the count has
    // not moved.
    seen.reset();
    auto reading = read_checked();
    auto got = co_await std::move(reading);
    if (!got) co_return std::nullopt;
    std::optional<std::string> h;
    if (*got) h = clip_content_hash(**got);
    // The count was taken before the read. A copy made between the two leaves an older count here,
    // so the next tick sees a difference and reads again rather than missing it.
    if (count) seen = Seen{*count, h};
    if (!h) co_return std::nullopt;
    co_return Look{std::move(*h), std::move(*got)};
  }

  void forget_old(Clock::time_point now) {
    for (auto it = recent.begin(); it != recent.end();) {
      it = now - it->second >= kRecent ? recent.erase(it) : std::next(it);
    }
  }

  // One poll of the local clipboard; false when the session must end.
  asio::awaitable<bool> tick() {
    auto looking = look();
    auto got = co_await std::move(looking);
    if (!got) {
      log::trace(kLog, "tick: nothing on the clipboard");
      co_return true;
    }
    std::string h = got->hash;
    if (last_local && h == *last_local) {
      log::trace(kLog, "tick: unchanged ({})", h.substr(0, 12));
      // The clipboard is back at known content, as when A is known, B is copied and A is copied
      // again before B settled: B is dropped.
      pending.reset();
      co_return true;
    }
    log::debug(kLog, "tick: {} ({}), {}", h.substr(0, 12), got->content ? "read" : "as last read",
               pending && pending->hash == h ? "settling" : "new");
    auto now = Clock::now();
    // The dereference relies on look(): it omits the content only for the last local hash, handled
    // above, or the pending one, which skips this assignment. Other content restarts the settle
    // time.
    if (!pending || pending->hash != h) pending = Pending{h, std::move(*got->content), now};
    // With the defaults, a change first seen at 0 ms waits, and the next poll at about 300 ms
    // finds it past the 250 ms delay.
    if (!force && now - pending->seen < cfg.settle_delay) co_return true;
    while (!sends.empty() && now - sends.front() >= std::chrono::seconds(1)) sends.pop_front();
    // The change stays pending, and if other content is copied meanwhile it takes its place, so
    // only the newest is sent.
    if (sends.size() >= kSendsPerSecond) {
      log::debug(kLog, "tick: {} waits, {} sent in the last second", h.substr(0, 12), sends.size());
      co_return true;
    }
    Pending change = std::move(*pending);
    pending.reset();
    force = false;
    std::string id = new_clip_id();
    auto encode = [c = std::move(change.content), origin = cfg.origin, id, t = peer_text, p = peer_png,
                   images = cfg.images && peer_images]() mutable {
      return encode_clip_job(origin, id, std::move(c), t, p, images);
    };
    // Only a starting value: it is either overwritten by the job's result or left behind by the
    // return in the handler.
    std::variant<EncodedWithContent, NotSent> outcome = NotSent{"text", "unsupported_format", 0};
    try {
      auto encoding = async::run_blocking(std::move(encode));
      outcome = co_await std::move(encoding);
    } catch (const std::exception&) {
      // Content that cannot be encoded counts as handled, or each poll would try it again.
      remember(change.hash);
      co_return true;
    }
    // Done before the outcome is looked at, so refused content is not encoded again on every poll
    // either.
    remember(change.hash);
    if (auto* refused = std::get_if<NotSent>(&outcome)) {
      // The peer is told once. If the same refused content is copied again after something else,
      // no second notice goes out, unless another refusal came between.
      if (last_refused && *last_refused == change.hash) co_return true;
      last_refused = change.hash;
      emit(fmt::format("not sent: {} {} ({} bytes)", refused->kind, refused->reason, refused->bytes));
      bj::object o = skipped_message(*refused);
      auto sending = send(std::move(o));
      co_return co_await std::move(sending);
    }
    auto& encoded = std::get<EncodedWithContent>(outcome);
    now = Clock::now();
    // Catches what the local hash missed: content that reads differently here but encodes to a
    // clip that has just crossed in either direction.
    if (auto it = recent.find(encoded.clip.hash); it != recent.end() && now - it->second < kRecent) {
      log::debug(kLog, "tick: {} was just sent or received", encoded.clip.hash.substr(0, 12));
      co_return true;
    }
    recent[encoded.clip.hash] = now;
    sends.push_back(now);
    auto sending = send(std::move(encoded.clip.message));
    if (!co_await std::move(sending)) co_return false;
    emit("sent " + describe(encoded.content));
    co_return true;
  }

  // Each path ends in exactly one ack, positive only after the clipboard was written. The result
  // is false only when that ack could not be queued.
  asio::awaitable<bool> on_clip(const bj::object& m) {
    std::string id = text_of(m, "id"), origin = text_of(m, "origin"), hash = text_of(m, "hash");
    log::debug(kLog, "clip {} from {} ({})", id, origin, hash.substr(0, 12));
    auto now = Clock::now();
    // Expired hashes go first, as the duplicate check below looks only at presence, not age.
    forget_old(now);
    if (origin == cfg.origin || recent.count(hash)) {
      auto acking = ack(id, false, "duplicate");
      co_return co_await std::move(acking);
    }
    auto decoded = decode_clip_message(m, kSyncMaxText, cfg.images);
    if (auto* reason = std::get_if<std::string>(&decoded)) {
      auto acking = ack(id, false, *reason);
      co_return co_await std::move(acking);
    }
    DecodedClip& d = std::get<DecodedClip>(decoded);
    std::string desc = describe(d.content);
    // The written content's hash stands in when the read-back tells nothing.
    auto apply = [content = std::move(d.content), clipboard = clip]() mutable {
      // Hashed before the move, since the job takes the content away.
      std::string written = clip_content_hash(content);
      auto outcome = apply_clip_job(std::move(content), std::move(clipboard));
      if (auto* a = std::get_if<Applied>(&outcome); a && !a->hash) a->hash = std::move(written);
      return outcome;
    };
    std::optional<std::string> applied;
    try {
      auto applying = async::run_blocking(std::move(apply));
      auto outcome = co_await std::move(applying);
      if (auto* a = std::get_if<Applied>(&outcome)) applied = std::move(a->hash);
    } catch (const std::exception&) {
    }
    // A successful write has a hash by now, so none means that the job failed or did not apply the
    // clip.
    if (!applied) {
      auto acking = ack(id, false, "unavailable");
      co_return co_await std::move(acking);
    }
    // Two records are needed: the clip's hash stops a repeat from the peer, and the hash of what
    // the clipboard now holds makes the next poll see no change.
    recent[d.hash] = Clock::now();
    remember(std::move(*applied));
    // A local change that was still waiting has been overwritten by the peer's content, so it is
    // dropped rather than sent.
    pending.reset();
    emit(fmt::format("received {} from {}", desc, origin));
    auto acking = ack(id, true, std::nullopt);
    co_return co_await std::move(acking);
  }

  void on_hello(const bj::object& m) {
    peer_origin = text_of(m, "origin");
    const auto* limits = m.if_contains("limits");
    const bj::object* l = limits && limits->is_object() ? &limits->as_object() : nullptr;
    peer_images = true;
    if (l) {
      // Takes the smaller of the two sides: a larger limit from the peer leaves ours in place, and
      // a missing or malformed one changes nothing.
      if (auto t = non_negative(l->if_contains("max_text_bytes")); t && *t < peer_text) peer_text = *t;
      auto p = non_negative(l->if_contains("max_image_png_bytes"));
      if (p && *p < peer_png) peer_png = *p;
      // An image limit of 0 is how a peer turns images off.
      if (p && *p == 0) peer_images = false;
    }
    emit("connected to " + peer_origin);
  }

  // Answers at once, outside the settle delay and the send limit, and does not count towards that
  // limit. With nothing to send, or content over the limits, the peer gets no answer and the
  // session goes on.
  asio::awaitable<bool> on_request() {
    std::optional<ClipContent> got;
    try {
      got = clip.read();
    } catch (const std::exception&) {
    }
    if (!got) co_return true;
    std::string id = new_clip_id();
    auto outcome = encode_clip_message(*got, cfg.origin, id, peer_text, peer_png, cfg.images && peer_images);
    auto* c = std::get_if<EncodedClip>(&outcome);
    if (!c) co_return true;
    recent[c->hash] = Clock::now();
    // Keeps the next poll from sending the same content a second time.
    remember(clip_content_hash(*got));
    auto sending = send(std::move(c->message));
    if (!co_await std::move(sending)) co_return false;
    emit("sent " + describe(*got));
    co_return true;
  }

  // Handles one incoming text; the end text when the session ends.
  asio::awaitable<std::optional<std::string>> incoming(const std::string& text) {
    bj::error_code ec;
    bj::value v = bj::parse(text, ec);
    // Texts that are not JSON objects, or have no string type, are ignored, and an unknown type
    // gets only its log line, so a peer with further message types does not end the session.
    if (ec || !v.is_object()) co_return std::nullopt;
    const bj::object& m = v.as_object();
    const auto* t = m.if_contains("type");
    if (!t || !t->is_string()) co_return std::nullopt;
    std::string_view type = t->as_string();
    if (type != "clip") log::debug(kLog, "message: {}", type);
    bool alive = true;
    if (type == "clip") {
      auto handling = on_clip(m);
      alive = co_await std::move(handling);
    } else if (type == "hello") {
      on_hello(m);
    } else if (type == "request") {
      auto handling = on_request();
      alive = co_await std::move(handling);
    } else if (type == "skipped") {
      emit(fmt::format("{} skipped a {} ({})", peer_origin, text_of(m, "kind", "clip"), text_of(m, "reason", "?")));
    } else if (type == "error") {
      co_return text_of(m, "code", "error") + ": " + text_of(m, "message");
    }
    if (!alive) co_return std::string(kClosed);
    co_return std::nullopt;
  }

  asio::awaitable<std::string> run() {
    bj::object hello = hello_message(cfg.origin);
    auto greeting = send(std::move(hello));
    if (!co_await std::move(greeting)) co_return std::string(kClosed);
    force = cfg.push_at_start;
    // The outer optional is empty for a first session or one without carried state. A filled outer
    // with an empty inner means that an earlier session knew no content, so whatever is there now
    // counts as new.
    std::optional<std::optional<std::string>> carried;
    if (cfg.carried) carried = cfg.carried->start();
    if (carried) {
      // No start read here: content copied while the link was down differs from this hash and is
      // sent by the polls.
      last_local = std::move(*carried);
    } else if (!cfg.push_at_start) {
      // Takes what is already there as known, so only later copies are sent. With `push_at_start`
      // this is skipped, and the present content goes out as the first change.
      auto reading = read_blocking();
      if (auto now = co_await std::move(reading)) remember(clip_content_hash(*now));
    }
    log::debug(kLog, "start: the clipboard holds {}",
               last_local ? last_local->substr(0, 12) : std::string("nothing known"));
    if (cfg.request_at_start) {
      bj::object request;
      request["type"] = "request";
      auto asking = send(std::move(request));
      if (!co_await std::move(asking)) co_return std::string(kClosed);
    }
    TextsAndBeats inputs(in, Clock::duration::zero(), cfg.poll_period);
    auto starting = inputs.start();
    co_await std::move(starting);
    std::string end;
    while (true) {
      auto waiting = inputs.next();
      TextsAndBeats::Next n = co_await std::move(waiting);
      if (std::holds_alternative<TextsAndBeats::Closed>(n)) {
        end = std::string(kClosed);
        break;
      }
      if (std::holds_alternative<TextsAndBeats::Beat>(n)) {
        auto started = Clock::now();
        auto ticking = tick();
        bool alive = co_await std::move(ticking);
        inputs.done(TextsAndBeats::Beat{started});
        if (!alive) {
          end = std::string(kClosed);
          break;
        }
        continue;
      }
      auto handling = incoming(std::get<std::string>(n));
      // A value here is the end text; an ignored or handled message gives none and the loop goes
      // on.
      if (auto ended = co_await std::move(handling)) {
        end = std::move(*ended);
        break;
      }
    }
    auto stopping = inputs.stop();
    co_await std::move(stopping);
    co_return end;
  }
};

}  // namespace

ClipboardAccess system_clipboard_access() {
  ClipboardAccess a;
  a.read = []() -> std::optional<ClipContent> {
    // Empty text counts as no text, so an image beside it is still found.
    if (auto t = clipboard_get_text(); t && !t->empty()) return ClipContent::of_text(std::move(*t));
    if (auto i = clipboard_get_image()) return ClipContent::of_image(std::move(*i));
    return std::nullopt;
  };
  a.write = [](ClipContent c) { clipboard_set(std::move(c)); };
  a.changes = [] { return clipboard_change_count(); };
  return a;
}

asio::awaitable<bool> queue_clip_sync_message(bj::value message, std::shared_ptr<TextQueue> out) {
  std::string text = json::write_compact(message);
  try {
    auto sending = out->send(std::move(text));
    co_await std::move(sending);
  } catch (const async::ChannelClosed&) {
    // A closed queue becomes a return value, which the callers pass up to run() as the end of the
    // session.
    co_return false;
  }
  co_return true;
}

// `s` lives in this coroutine's frame, and run() is awaited to its end here, so its `this` stays
// valid throughout.
asio::awaitable<std::string> run_clip_sync_session(std::shared_ptr<TextQueue> in, std::shared_ptr<TextQueue> out,
                                                   ClipboardAccess clipboard, ClipSyncConfig config) {
  Session s;
  s.in = in;
  s.out = out;
  s.clip = std::move(clipboard);
  s.cfg = std::move(config);
  std::string end;
  try {
    auto running = s.run();
    end = co_await std::move(running);
  } catch (...) {
    // Cancellation comes this way too. Closing both queues releases whoever still waits on them,
    // and the exception then goes on to the caller.
    in->close();
    out->close();
    throw;
  }
  in->close();
  out->close();
  co_return end;
}

}  // namespace j8::daemon::clipboard
