// `j8 join`: ask a device to trust this computer, follow the join, cancel it,
// or confirm another computer's join here by its code.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/async/signal.hpp"
#include "base/async/time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/json/member.hpp"
#include "base/json/writer.hpp"
#include "base/text/escape.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/client/routing.hpp"
#include "j8/commands/dispatch.hpp"
#include "j8/commands/join.hpp"
#include "j8/commands/security_commands.hpp"

namespace j8::commands {

namespace json = boost::json;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr client::Limit kJoinLimit{15'000};
constexpr client::Limit kConfirmJoinLimit{30'000};
constexpr std::chrono::seconds kPollPause{1};
// A little more than the 2 minutes the cancel message gives as a join's lifetime, so the device
// can normally report the expiry itself before we stop asking.
constexpr std::chrono::seconds kWaitDeadline{135};
// Counts failures in a row: four are tolerated, and the fifth ends the wait with its error.
constexpr int kToleratedFailedPolls = 4;

using j8::json::member;

// Absent and wrongly typed members look the same to callers, which pick their own fallback.
std::optional<std::string> string_member(const json::value& v, std::string_view key) {
  auto* m = member(v, key);
  if (m && m->is_string()) return std::string(m->get_string());
  return std::nullopt;
}

std::string esc(std::string_view s) { return text::escape_untrusted(s); }

// Leaves by exception so that the coroutine frames unwind and their objects are destroyed before
// the process ends.
[[noreturn]] void exit_with(int code) { throw CommandExit{code}; }

// The id as one path segment.
std::string join_path(std::string_view id) { return "/v1/joins/" + client::form_encode(id); }

}  // namespace

// Checks the options and builds the request body. A bad option throws here, before anything is
// sent, with a message naming the option.
json::value join_request_body(const cli::RequestArgs& a) {
  std::string pubkey(text::trim_white_space(a.pubkey));
  auto raw = crypto::base64_decode(pubkey);
  // A raw ed25519 key is exactly 32 bytes. The blob of an OpenSSH ed25519 public key line, for
  // example, decodes to 51 bytes and is refused.
  if (!raw || raw->size() != 32) {
    throw Error("--pubkey must be an ed25519 public key: 32 bytes, base64 (the public half only)");
  }
  std::string label(text::trim_white_space(a.label));
  // Counted in characters and not bytes, after trimming: 64 accented letters still fit, and a
  // label of blanks counts as 0 and is refused.
  std::size_t chars = text::count_chars(label);
  if (chars == 0 || chars > 64) throw Error("--label must be 1 to 64 characters");
  if (a.stream_client_id) {
    const std::string& id = *a.stream_client_id;
    // Only ASCII characters pass, so for an accepted id the size in bytes is also its number of
    // characters.
    bool ok = !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
             c == '-';
    });
    if (!ok) throw Error("--stream-client-id must be 1 to 128 of A-Z a-z 0-9 . _ -");
  }
  json::object approver;
  // The trimmed text goes out, not the decoded bytes; decoding served only as the check.
  approver["pubkey"] = pubkey;
  approver["label"] = label;
  json::object body;
  body["approver"] = std::move(approver);
  body["streaming"] = a.streaming;
  // Every value but Full is sent as "ask", so full access has to be asked for explicitly.
  body["trust"] = a.trust == cli::JoinTrust::Full ? "full" : "ask";
  if (a.stream_client_id) body["stream_client_id"] = *a.stream_client_id;
  return body;
}

// Gives one line of JSON or the text for the person. A missing id or code shows as "?", while a
// missing expiry or fingerprint is left out.
std::string format_join_started(std::string_view name, const json::value& answer, bool as_json) {
  std::string id = string_member(answer, "id").value_or("?");
  std::string code = string_member(answer, "code").value_or("?");
  std::optional<std::uint64_t> expires;
  if (auto* e = member(answer, "expires_in_s")) {
    // Boost.JSON keeps a parsed integer as signed when it fits and as unsigned only above that
    // range, so an ordinary 120 arrives as int64. A negative or fractional value leaves `expires`
    // unset.
    if (e->is_uint64()) expires = e->get_uint64();
    if (e->is_int64() && e->get_int64() >= 0) expires = static_cast<std::uint64_t>(e->get_int64());
  }
  auto fp = string_member(answer, "approver_fingerprint");
  if (as_json) {
    json::object o;
    o["id"] = id;
    o["code"] = code;
    if (expires) o["expires_in_s"] = *expires;
    if (fp) o["approver_fingerprint"] = *fp;
    return j8::json::write_compact(o);
  }
  std::string out = fmt::format("Asked {} to trust this computer.\n\n    Code: {}\n    Id:   {}\n\n", esc(name),
                                esc(code), esc(id));
  out += fmt::format("The person at {} will see a prompt with this code and confirms with the computer's sign-in.",
                     esc(name));
  if (expires) out += fmt::format("\nIt expires in {} s.", *expires);
  if (fp) out += "\nApprover key: " + esc(*fp);
  return out;
}

// Turns an answer into the text to print and the exit code. No value means the join is still
// pending, so the waiting loop asks again and join_confirm reports it as not approved. Codes: 0
// for approved, 2 for expired or timed_out, 1 for the rest.
std::optional<JoinOutcomeText> render_join_outcome(std::string_view name, const json::value& answer, bool as_json) {
  // A missing state becomes empty, which is not "pending": it ends as an unexpected state with
  // code 1 and is not polled again.
  std::string state = string_member(answer, "state").value_or("");
  if (state == "pending") return std::nullopt;
  auto message = string_member(answer, "message");
  // Starts at failure, so a state unknown here can never count as an approval.
  int code = 1;
  if (state == "approved") code = 0;
  if (state == "expired" || state == "timed_out") code = 2;
  const json::value* result = member(answer, "result");
  // From here on a non-null `result` is an object, and the code below tests only the pointer.
  if (result && !result->is_object()) result = nullptr;
  std::vector<std::string> kept;
  if (result) {
    if (auto* k = member(*result, "kept"); k && k->is_array()) {
      for (const auto& el : k->get_array()) {
        // Escaped while collecting, so both output forms below use the entries as they are.
        if (el.is_string()) kept.push_back(esc(el.get_string()));
      }
    }
  }
  if (as_json) {
    // Built from chosen members and not copied whole: anything else in the answer is dropped.
    // Within result, kept is present even when it is empty.
    json::object o;
    o["state"] = esc(state);
    if (auto id = string_member(answer, "id")) o["id"] = esc(*id);
    if (message) o["message"] = esc(*message);
    if (result) {
      json::object r;
      if (auto t = string_member(*result, "trust")) r["trust"] = esc(*t);
      if (auto f = string_member(*result, "approver_fingerprint")) r["approver_fingerprint"] = esc(*f);
      if (auto* sp = member(*result, "stream_preauthorised"); sp && sp->is_bool()) r["stream_preauthorised"] = sp->get_bool();
      json::array ka;
      for (auto& k : kept) ka.emplace_back(k);
      r["kept"] = std::move(ka);
      o["result"] = std::move(r);
    }
    return JoinOutcomeText{j8::json::write_compact(o), code};
  }
  const std::string n = esc(name);
  const std::string msg = message ? esc(*message) : std::string();
  std::string text;
  if (state == "approved") {
    // Stays "?" when the answer does not say which access was granted, so the text claims none.
    std::string trust = "?";
    if (result) {
      if (auto t = string_member(*result, "trust")) trust = esc(*t);
    }
    text = fmt::format("Approved. {} now trusts this computer (access: {}).", n, trust);
    if (result) {
      if (auto f = string_member(*result, "approver_fingerprint")) text += "\nApprover key: " + esc(*f);
      if (!kept.empty()) {
        std::string list;
        for (auto& k : kept) list += (list.empty() ? "" : ", ") + k;
        text += fmt::format("\nNot granted (the owner blocked these there): {}.", list);
      }
      // Only a JSON true adds the line; false, absent or another type adds nothing.
      if (auto* sp = member(*result, "stream_preauthorised"); sp && sp->is_bool() && sp->get_bool()) {
        text += "\nJ8 Dirure pairing is pre-authorised for 10 minutes.";
      }
    }
  } else if (state == "denied") {
    text = fmt::format("Denied: the person at {} cancelled, or sign-in failed. Nothing was changed.", n);
  } else if (state == "failed") {
    // The start of the message is how a failure caused by the kill switch is told apart; the
    // person then gets the way to release it and not just "Failed:".
    if (msg.starts_with("locked")) {
      text = msg + "\nRelease the kill switch at that computer (`j8 kill off` there), then try again.";
    } else {
      text = "Failed: " + (msg.empty() ? std::string("no reason was given") : msg);
    }
  } else if (state == "expired") {
    text = "The join expired before it was confirmed. Nothing was changed.";
  } else if (state == "cancelled") {
    text = "Cancelled. Nothing was changed.";
  } else if (state == "timed_out") {
    text = fmt::format("Nobody confirmed at {} in time. Nothing was changed.", n);
  } else {
    text = fmt::format("Unexpected state {}; treating it as not approved.", esc(state));
  }
  return JoinOutcomeText{std::move(text), code};
}

// Message and code of an API failure come from the device, so both are escaped; other errors are
// given with their causes.
std::string describe_client_error(const std::exception& e) {
  if (auto* f = dynamic_cast<const client::ApiFailure*>(&e)) {
    return fmt::format("{} ({})", esc(f->message()), esc(f->code()));
  }
  return error_chain(e);
}

// Either sign is enough: HTTP status 423 (Locked) or the error code "locked".
bool is_locked_error(const std::exception& e) {
  auto* f = dynamic_cast<const client::ApiFailure*>(&e);
  return f && (f->status() == 423 || f->code() == "locked");
}

namespace {

// Asks for the join's state, pausing between polls, until there is an outcome, and returns the
// exit code. The client is taken by reference, so the caller's frame must hold it; name and id are
// copies of its own.
asio::awaitable<int> wait_for_join(const client::DaemonClient& c, std::string name, std::string id, bool as_json) {
  // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
  const auto start = std::chrono::steady_clock::now();
  int failed = 0;
  for (;;) {
    std::optional<json::value> answer;
    // The failure is stored and judged after the handlers, because the loop goes on to a co_await,
    // which C++ does not allow inside a handler.
    std::exception_ptr failure;
    try {
      auto get = c.get_json(join_path(id), client::Query{}, kJoinLimit);
      answer = co_await std::move(get);
    } catch (const client::ApiFailure& f) {
      // Not a failed poll to be repeated: the device answered that it does not know the join, so
      // asking again would not help.
      if (f.status() == 404) {
        print_out(fmt::format("{} has no join {} (it ended or was never started).\n", name, id));
        co_return 2;
      }
      failure = std::current_exception();
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) {
      // Failures 1 to 4 go on to the pause; at the fifth the last error is thrown. One good answer
      // sets the count back to 0.
      if (++failed > kToleratedFailedPolls) std::rethrow_exception(failure);
    } else {
      failed = 0;
      if (auto out = render_join_outcome(name, *answer, as_json)) {
        print_out(out->text + "\n");
        co_return out->code;
      }
    }
    // Tested after the poll, so an outcome that arrives with the last request still counts. The
    // whole wait may therefore run past the deadline by the length of a request.
    if (std::chrono::steady_clock::now() - start >= kWaitDeadline) {
      print_out(fmt::format(
          "Stopped waiting: {} did not answer in time. Check `j8 join wait {} {}`, or cancel with `j8 join cancel`.\n",
          name, name, id));
      co_return 2;
    }
    auto nap = async::sleep_for(kPollPause);
    co_await std::move(nap);
  }
}

// `interrupt` is caught by the caller before the person can see anything to
// interrupt: a Ctrl-C typed once the prompt shows, before this wait begins,
// still cancels the join instead of ending the program and leaving the join
// open for its code.
asio::awaitable<int> wait_or_cancel(const client::DaemonClient& c, std::string name, std::string id, bool as_json,
                                    async::ShutdownSignal& interrupt) {
  // Runs both at once; when one finishes, the other is cancelled. Index 0 is the join's exit code,
  // index 1 the interrupt. The id is passed as a copy because it is needed again to cancel.
  auto raced = wait_for_join(c, name, id, as_json) || interrupt.wait();
  auto ended = co_await std::move(raced);
  if (ended.index() == 0) co_return std::get<0>(ended);
  // Only the interrupt leads here. The exit code is 1 whether or not the device accepts the
  // cancellation; just the message differs.
  std::optional<std::string> error;
  try {
    auto cancel = c.cancel_join(id);
    co_await std::move(cancel);
  } catch (const std::exception& e) {
    error = describe_client_error(e);
  }
  if (error) {
    print_out(fmt::format("Could not cancel the join on {}: {} (it expires on its own within 2 minutes)\n", name,
                          *error));
  } else {
    print_out("Cancelled. Nothing was changed.\n");
  }
  co_return 1;
}

asio::awaitable<int> join_request(cli::RequestArgs a) {
  auto connecting = client::for_device(a.device);
  client::DaemonClient c = co_await std::move(connecting);
  json::value body = join_request_body(a);
  std::optional<json::value> answer;
  // A locked device is an expected answer with its own text and code 1; any other failure is
  // passed on.
  bool locked = false;
  try {
    auto send = c.send_json("POST", "/v1/joins", std::move(body), kJoinLimit);
    answer = co_await std::move(send);
  } catch (const std::exception& e) {
    if (!is_locked_error(e)) throw;
    locked = true;
  }
  if (locked) {
    print_out(fmt::format(
        "{} is locked: its kill switch is engaged, so it takes no new computers. Nothing was changed.\nRelease the "
        "kill switch at that computer (`j8 kill off` there), then try again.\n",
        c.name));
    co_return 1;
  }
  auto id = string_member(*answer, "id");
  // Without an id the join could be neither followed nor cancelled, so this stops before showing a
  // code.
  if (!id || id->empty()) throw Error(fmt::format("{} accepted the join but did not return an id", c.name));
  // Stays empty with no_wait, where Ctrl-C keeps its usual effect; it is dereferenced only after
  // the no_wait return.
  std::optional<async::ShutdownSignal> interrupt;
  if (!a.no_wait) interrupt.emplace(co_await asio::this_coro::executor);
  print_out(format_join_started(c.name, *answer, a.json) + "\n");
  if (a.no_wait) co_return 0;
  auto waiting = wait_or_cancel(c, c.name, *id, a.json, *interrupt);
  co_return co_await std::move(waiting);
}

// Follows a join begun by an earlier run, by its id. Ctrl-C here cancels the join itself and does
// not merely stop the waiting.
asio::awaitable<int> join_wait(cli::WaitArgs a) {
  auto connecting = client::for_device(a.device);
  client::DaemonClient c = co_await std::move(connecting);
  async::ShutdownSignal interrupt(co_await asio::this_coro::executor);
  auto waiting = wait_or_cancel(c, c.name, a.id, a.json, interrupt);
  co_return co_await std::move(waiting);
}

asio::awaitable<int> join_cancel(cli::CancelArgs a) {
  auto connecting = client::for_device(a.device);
  client::DaemonClient c = co_await std::move(connecting);
  bool ended = false;
  try {
    auto cancel = c.cancel_join(a.id);
    co_await std::move(cancel);
  } catch (const client::ApiFailure& f) {
    // 409 is taken to mean that the join had already ended: it gets a message and code 1. Other
    // failures are thrown.
    if (f.status() != 409) throw;
    ended = true;
  }
  if (ended) {
    print_out(fmt::format("That join on {} had already ended; nothing to cancel.\n", esc(c.name)));
    co_return 1;
  }
  print_out(fmt::format("Cancelled join {} on {}.\n", esc(a.id), esc(c.name)));
  co_return 0;
}

// Talks to the daemon on this computer, since a join is confirmed at the machine being asked. Code
// and fingerprint are checked before anything is sent.
asio::awaitable<int> join_confirm(cli::ConfirmArgs a) {
  auto connecting = client::DaemonClient::local();
  client::DaemonClient c = co_await std::move(connecting);
  std::string code(text::trim_white_space(a.code));
  // Kept as text and not read as a number, so the leading zero of 048213 survives.
  if (code.size() != 6 || !std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    throw Error("--code is the 6 digits shown with the join (for example 048213)");
  }
  std::string fp(text::trim_white_space(a.fingerprint));
  // The range from '!' to '~' is printable ASCII without the space, so a fingerprint pasted with a
  // gap or a line break inside is refused.
  if (fp.empty() || fp.size() > 64 || !std::all_of(fp.begin(), fp.end(), [](char ch) { return ch >= '!' && ch <= '~'; })) {
    throw Error("--fingerprint is the fingerprint printed with the join");
  }
  json::object body;
  body["code"] = code;
  body["fingerprint"] = fp;
  std::optional<json::value> answer;
  std::exception_ptr failure;
  try {
    auto send = c.send_json("POST", join_path(a.id) + "/confirm", std::move(body), kConfirmJoinLimit);
    answer = co_await std::move(send);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      // Rethrown to get the exception's real type back for the casts, and so that the bare throw
      // below passes on the very same exception.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      if (is_locked_error(e)) {
        if (a.json) {
          print_out(R"({"state":"failed","message":"locked: the kill switch is engaged; nothing was changed"})" "\n");
        } else {
          print_out(
              "This computer is locked: its kill switch is engaged. Nothing was changed.\nRelease it here (`j8 kill "
              "off`), then ask to join again.\n");
        }
        co_return 1;
      }
      auto* f = dynamic_cast<const client::ApiFailure*>(&e);
      // Only a device's own refusal becomes JSON. Without --json, or when there was no API answer
      // at all, the error goes on to the caller.
      if (!a.json || !f) throw;
      json::object o;
      o["state"] = "refused";
      o["status"] = f->status();
      o["error"] = esc(f->code());
      o["message"] = esc(f->message());
      print_out(j8::json::write_compact(o) + "\n");
      co_return 1;
    }
  }
  // No value means the confirmation was taken but the join is still pending; that ends below with
  // code 1, as not approved.
  if (auto out = render_join_outcome(c.name, *answer, a.json)) {
    print_out(out->text + "\n");
    co_return out->code;
  }
  print_out(a.json ? std::string(R"({"state":"pending"})" "\n")
                   : std::string("The join is still being applied; check `j8 join wait` from the asking computer. "
                                 "Treating it as not approved.\n"));
  co_return 1;
}

}  // namespace

asio::awaitable<void> join_command(cli::join::JoinArgs args) {
  int code = 0;
  if (auto* r = std::get_if<cli::RequestArgs>(&args.command)) {
    auto run = join_request(std::move(*r));
    code = co_await std::move(run);
  } else if (auto* w = std::get_if<cli::WaitArgs>(&args.command)) {
    auto run = join_wait(std::move(*w));
    code = co_await std::move(run);
  } else if (auto* c = std::get_if<cli::CancelArgs>(&args.command)) {
    auto run = join_cancel(std::move(*c));
    code = co_await std::move(run);
  } else {
    // ConfirmArgs is the one kind left. A new kind without a branch of its own would make std::get
    // throw std::bad_variant_access here.
    auto run = join_confirm(std::get<cli::ConfirmArgs>(std::move(args.command)));
    code = co_await std::move(run);
  }
  // The subcommand has printed its text by now, so only the status is left to hand over; 0 returns
  // normally.
  if (code != 0) exit_with(code);
}

}  // namespace j8::commands
