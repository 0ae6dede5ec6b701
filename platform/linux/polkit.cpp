/*
 * Names the process polkit should ask about and turns pkcheck's exit into a presence outcome. A
 * subject is a pid, its start time and a uid, taken either from this process or from the local
 * process that owns a caller's TCP socket. Whatever cannot be determined on the way gives nullopt,
 * leaving the fallback to the caller. pkcheck_outcome is separate from running pkcheck and works
 * only on the status and stderr text it is given.
 */
#include "platform/polkit.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/text/escape.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "platform/tcp_owner.hpp"

namespace j8::platform {

namespace {

// pkcheck's words as one line for the refusal: its lines joined, control
// characters escaped, at most this many bytes.
constexpr std::size_t kDetailBytes = 400;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Blank lines are dropped and the rest joined, so "a\n\n b.\n" becomes "a; b".
std::string one_line(std::string_view text) {
  std::string joined;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text::trim_white_space(text.substr(0, nl));
    if (!line.empty()) {
      if (!joined.empty()) joined += "; ";
      joined += line;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Cut before escaping, so an escape sequence is never split; the escaped result can therefore be
  // longer than the limit.
  std::string_view cut = text::cut_at_char_boundary(joined, kDetailBytes);
  std::string out = text::escape_untrusted(cut);
  if (cut.size() < joined.size()) out += "...";
  else if (out.ends_with('.')) out.pop_back();  // it goes inside a sentence
  return out;
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The kernel reuses pids, so the start time is what ties a pid to one particular process.
std::optional<std::uint64_t> start_time_of(pid_t pid) {
  auto stat = read_text(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  return proc_stat_start_time(*stat);
}

}  // namespace

std::string_view presence_action(bool ours_installed) {
  return ours_installed ? kPresenceAction : kPresenceFallbackAction;
}

// The pid,start-time,uid form that pkcheck takes after --process, such as 1234,56789,1000.
std::string PolkitSubject::arg() const { return fmt::format("{},{},{}", pid, start_time, uid); }

std::optional<std::uint64_t> proc_stat_start_time(std::string_view stat) {
  // "pid (comm) state ppid ...": the name ends at the last ")".
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Fields 3 to 22 follow the name; the start time is the 20th of them.
  for (int field = 3;; ++field) {
    auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    std::string_view word = rest.substr(0, rest.find(' '));
    if (field == 22) {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
      // Rejects a field without leading digits and one too large for 64 bits.
      if (ec != std::errc() || end == word.data()) return std::nullopt;
      // A trailing newline is all that may follow the digits.
      std::string_view after(end, static_cast<std::size_t>(word.data() + word.size() - end));
      if (!text::trim_white_space(after).empty()) return std::nullopt;
      return v;
    }
    rest.remove_prefix(word.size());
  }
}

std::optional<PolkitSubject> own_polkit_subject() {
  auto start = start_time_of(::getpid());
  if (!start) return std::nullopt;
  return PolkitSubject{::getpid(), *start, ::getuid()};
}

// Goes from the connection's two ends to the socket's owner, from its inode to a pid, and from
// there to the start time. The uid is the socket owner's, not one read from the process.
std::optional<PolkitSubject> requesting_process(const LocalCaller& from) {
  std::optional<SocketOwner> owner;
  try {
    owner = tcp_socket_owner(from.caller_end, from.daemon_end);
  } catch (const std::exception&) {
    // A failed socket lookup is treated like an unknown owner, so the caller sees one kind of
    // failure.
    return std::nullopt;
  }
  if (!owner) return std::nullopt;
  auto pid = process_of_socket_inode(owner->inode);
  if (!pid) return std::nullopt;
  auto start = start_time_of(*pid);
  if (!start) return std::nullopt;
  return PolkitSubject{*pid, *start, owner->uid};
}

PresenceOutcome pkcheck_outcome(const process::ExitStatus& status, std::string_view stderr_text) {
  if (status.success()) return PresenceConfirmed{};
  std::string detail = one_line(stderr_text);
  // Tested before the exit code, because a missing agent reported with code 2, say, would
  // otherwise count as the person cancelling.
  if (contains(stderr_text, "no agent") || contains(stderr_text, "No agent")) {
    return PresenceUnavailable{std::string(kPresenceNoDialog), std::move(detail)};
  }
  // With the agent case ruled out, these codes count as a refusal, and the stderr text is dropped.
  if (status.code == 1 || status.code == 2 || status.code == 3) return PresenceCancelled{};
  // No system bus, or nobody owns polkit's name on it.
  if (contains(stderr_text, "Error getting authority") || contains(stderr_text, "org.freedesktop.PolicyKit1")) {
    return PresenceUnavailable{std::string(kPresenceNoService), std::move(detail)};
  }
  // Any other ending, a signal included, is reported as unavailable with the status in the reason,
  // so it never passes for a confirmation.
  return PresenceUnavailable{fmt::format("{} (pkcheck {})", kPresenceNoDialog, status.describe()), std::move(detail)};
}

}  // namespace j8::platform
