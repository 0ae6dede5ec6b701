#include "platform/presence_verifier.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/process/process.hpp"
#include "platform/polkit.hpp"

namespace j8::platform {

namespace {

constexpr std::chrono::milliseconds kPoll{50};

std::string read_all(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// polkit asks the person to authenticate for the subject process and says
// whether they did. A j8 command on this machine is the subject when it can
// be found: its terminal agent (pkttyagent), or the agent of its desktop
// session, then asks. Otherwise the daemon itself is, as for requests from
// other devices.
class PolkitVerifier final : public PresenceVerifier {
 public:
  PresenceOutcome confirm(const std::string& prompt, std::chrono::milliseconds limit,
                          const std::atomic<bool>& cancel) override {
    return confirm_for(std::nullopt, prompt, limit, cancel);
  }

  PresenceOutcome confirm_for(const std::optional<LocalCaller>& from, const std::string&,
                              std::chrono::milliseconds limit, const std::atomic<bool>& cancel) override {
    const char* path = std::getenv("PATH");
    auto pkcheck = process::find_program("pkcheck", path ? path : "/usr/bin:/bin");
    if (!pkcheck) return PresenceUnavailable{std::string(kPresenceNoPolkit), {}};
    std::optional<PolkitSubject> subject;
    if (from) subject = requesting_process(*from);
    if (!subject) subject = own_polkit_subject();
    std::string process = subject ? subject->arg() : std::to_string(::getpid());
    std::error_code ec;
    bool ours = std::filesystem::exists(std::string(kPresenceActionFile), ec);

    process::SpawnOptions o;
    o.argv = {pkcheck->string(), "--action-id", std::string(presence_action(ours)), "--process", process,
              "--allow-user-interaction"};
    o.out = process::Stdio::Null;
    o.err = process::Stdio::Pipe;
    process::Child child;
    try {
      child = process::spawn(o);
    } catch (const std::exception& e) {
      return PresenceUnavailable{std::string(kPresenceNoDialog), e.what()};
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto st = child.try_wait()) return pkcheck_outcome(*st, read_all(child.stderr_fd()));
      if (cancel.load()) {
        child.kill_group(SIGKILL);
        child.wait();
        return PresenceCancelled{};
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        child.kill_group(SIGKILL);
        child.wait();
        return PresenceTimedOut{};
      }
      std::this_thread::sleep_for(kPoll);
    }
  }

  std::string name() const override { return "polkit (the account password)"; }

  // pkcheck without user interaction answers at once from polkit (yes, or
  // "a password is needed"); without a system bus or polkitd it cannot.
  std::optional<std::string> unavailable_reason() const override {
    const char* path = std::getenv("PATH");
    auto pkcheck = process::find_program("pkcheck", path ? path : "/usr/bin:/bin");
    if (!pkcheck) return std::string(kPresenceNoPolkit);
    auto subject = own_polkit_subject();
    process::CaptureOptions o;
    o.timeout = std::chrono::seconds(5);
    try {
      auto r = process::run_capture({pkcheck->string(), "--action-id", std::string(kPresenceFallbackAction),
                                     "--process", subject ? subject->arg() : std::to_string(::getpid())},
                                    o);
      if (r.timed_out) return fmt::format("{} (pkcheck gave no answer within 5 s)", kPresenceNoService);
      auto outcome = pkcheck_outcome(r.status, r.err);
      if (auto* u = std::get_if<PresenceUnavailable>(&outcome); u && u->reason != kPresenceNoDialog) {
        return u->detail.empty() ? u->reason : fmt::format("{} ({})", u->reason, u->detail);
      }
      return std::nullopt;
    } catch (const std::exception& e) {
      return fmt::format("{} (pkcheck did not run: {})", kPresenceNoService, e.what());
    }
  }
};

}  // namespace

std::shared_ptr<PresenceVerifier> system_presence_verifier() { return std::make_shared<PolkitVerifier>(); }

}  // namespace j8::platform
