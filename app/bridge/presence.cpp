/*
 * Takes the one permit in the caller's PresenceSlot, asks the platform verifier on a blocking
 * thread and brings the answer back to the waiting coroutine through a shared JobResult. The job,
 * not the coroutine, gives the permit back, so a caller that has stopped waiting does not let a
 * second prompt open over the first. The text helpers build the words a prompt shows. The test
 * entry runs the same path in a runtime of its own and prints one line.
 */
#include "app/bridge/presence.hpp"

#include <cstdio>
#include <mutex>

#include "app/bridge/bridge.hpp"
#include "app/bridge/confirm.hpp"
#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "platform/presence_verifier.hpp"

namespace j8::app::bridge {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kPermitWait = 60s;
constexpr auto kPromptLimit = 60s;
// Longer than kPromptLimit, so a verifier that keeps its own 60 s limit answers before this wait
// gives up.
constexpr auto kAnswerWait = 65s;
constexpr auto kPoll = 100ms;

// Shared by the job and the coroutine, so it lives until the later of the two is done with it.
// `answer` is filled before `done` is set.
struct JobResult {
  std::mutex mutex;
  std::optional<PresenceAnswer> answer;
  async::Event done;
};

PresenceAnswer answer_of(const platform::PresenceOutcome& o) {
  if (std::holds_alternative<platform::PresenceConfirmed>(o)) return PresenceOutcome::Confirmed;
  if (std::holds_alternative<platform::PresenceTimedOut>(o)) return PresenceOutcome::TimedOut;
  if (const auto* u = std::get_if<platform::PresenceUnavailable>(&o))
    return u->detail.empty() ? u->reason : u->reason + " (" + u->detail + ")";
  // Whatever is left counts as a cancel, so nothing but PresenceConfirmed reads as a confirmation.
  return PresenceOutcome::Cancelled;
}

}  // namespace

asio::awaitable<PresenceAnswer> request_presence(std::shared_ptr<PresenceSlot> slot,
                                                 std::shared_ptr<platform::PresenceVerifier> verifier,
                                                 std::string reason) {
  auto deadline = std::chrono::steady_clock::now() + kPermitWait;
  // A failed exchange writes true into `expected`, so the loop step resets it; otherwise the next
  // try would match a permit that is still taken.
  for (bool expected = false; !slot->taken.compare_exchange_strong(expected, true); expected = false) {
    if (std::chrono::steady_clock::now() >= deadline) co_return std::string("another J8 confirmation was still open on the screen");
    auto sleeping = async::sleep_for(kPoll);
    co_await std::move(sleeping);
  }
  auto result = std::make_shared<JobResult>();
  // The job owns the permit: it gives it back when the verifier returns,
  // whether or not anyone still waits for the answer.
  async::Runtime* rt = async::Runtime::current();
  auto job = [slot, verifier, reason = std::move(reason), result] {
    // This answer stands when there is no verifier to ask.
    PresenceAnswer a = std::string("no way to confirm presence here");
    try {
      std::atomic<bool> cancel{false};
      if (verifier) a = answer_of(verifier->confirm(reason, kPromptLimit, cancel));
    } catch (const std::exception& e) {
      a = "the confirmation failed: " + error_chain(e);
    }
    // Given back before the answer is published, so a caller that has its answer can ask again at
    // once.
    slot->taken = false;
    {
      std::lock_guard lock(result->mutex);
      result->answer = std::move(a);
    }
    result->done.set();
  };
  // Without a current runtime the job runs here and blocks, and `done` is set before the wait
  // below begins.
  if (rt) rt->blocking_pool().submit(async::detail::Job(std::move(job)));
  else job();
  auto waiting = async::with_timeout(kAnswerWait, result->done.wait());
  bool answered = co_await std::move(waiting);
  if (!answered) co_return PresenceOutcome::TimedOut;
  std::lock_guard lock(result->mutex);
  co_return *result->answer;
}

std::string presence_reason(std::string_view text) {
  std::string s = "J8 Remote wants to " + std::string(text);
  // Trailing white space first, then every trailing "." and "?".
  std::string_view v = s;
  // Steps back over continuation bytes (10xxxxxx) to the start of the last character, so a
  // character of several bytes is tested and cut whole.
  while (!v.empty()) {
    std::size_t end = v.size();
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(v[start]) & 0xC0) == 0x80) --start;
    std::size_t at = start;
    char32_t c = text::decode_utf8_at(v, at);
    if (!text::is_white_space(c)) break;
    v = v.substr(0, start);
  }
  while (!v.empty() && (v.back() == '.' || v.back() == '?')) v.remove_suffix(1);
  std::string out(v);
  if (!out.ends_with("\u2026")) out += ".";
  return out;
}

std::string scope_action_phrase(std::string_view scope) {
  if (scope == "view") return "see the screen and clipboard";
  if (scope == "files") return "read files";
  if (scope == "files_write") return "change files";
  if (scope == "run") return "run commands";
  if (scope == "control") return "control the mouse and keyboard";
  if (scope == "agents") return "run AI agents";
  if (scope == "admin") return "change J8's security settings";
  return "do this";
}

std::string requester_label(std::string_view label) {
  std::string l = clean_label(label, 48);
  return l.empty() ? "another device" : l;
}

int presence_test_with(std::shared_ptr<platform::PresenceVerifier> verifier) {
  std::string line;
  // Stays 1 for every end but a confirmation, an exception included.
  int code = 1;
  try {
    async::Runtime rt;
    auto slot = std::make_shared<PresenceSlot>();
    std::string reason =
        presence_reason("check that you can confirm it is you (a test: nothing is approved or changed)");
    PresenceAnswer a = rt.block_on(request_presence(slot, std::move(verifier), std::move(reason)));
    if (const auto* o = std::get_if<PresenceOutcome>(&a)) {
      line = *o == PresenceOutcome::Confirmed ? "confirmed" : *o == PresenceOutcome::Cancelled ? "cancelled" : "timed out";
      code = *o == PresenceOutcome::Confirmed ? 0 : 1;
    } else {
      line = "unavailable: " + std::get<std::string>(a);
    }
  } catch (const std::exception& e) {
    line = "unavailable: " + error_chain(e);
  }
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return code;
}

int presence_test() { return presence_test_with(platform::system_presence_verifier()); }

}  // namespace j8::app::bridge
