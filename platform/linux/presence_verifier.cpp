#include "platform/presence_verifier.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/process/process.hpp"

namespace j8::platform {

namespace {

// Any action works for "prove you are there": polkit asks the person to
// authenticate for this process and says whether they did.
constexpr std::string_view kAction = "org.freedesktop.policykit.exec";
constexpr std::chrono::milliseconds kPoll{50};

std::string read_all(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

class PolkitVerifier final : public PresenceVerifier {
 public:
  PresenceOutcome confirm(const std::string&, std::chrono::milliseconds limit,
                          const std::atomic<bool>& cancel) override {
    const char* path = std::getenv("PATH");
    auto pkcheck = process::find_program("pkcheck", path ? path : "/usr/bin:/bin");
    if (!pkcheck) return PresenceUnavailable{std::string(kPresenceNoPolkit)};
    process::SpawnOptions o;
    o.argv = {pkcheck->string(), "--action-id", std::string(kAction), "--process", std::to_string(::getpid()),
              "--allow-user-interaction"};
    o.out = process::Stdio::Null;
    o.err = process::Stdio::Pipe;
    process::Child child;
    try {
      child = process::spawn(o);
    } catch (const std::exception& e) {
      return PresenceUnavailable{fmt::format("{} ({})", kPresenceNoDialog, e.what())};
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto st = child.try_wait()) {
        std::string err = read_all(child.stderr_fd());
        if (st->code == 0) return PresenceConfirmed{};
        if (err.find("no agent") != std::string::npos || err.find("No agent") != std::string::npos) {
          return PresenceUnavailable{std::string(kPresenceNoDialog)};
        }
        if (st->code == 1 || st->code == 2 || st->code == 3) return PresenceCancelled{};
        return PresenceUnavailable{fmt::format("{} (pkcheck {})", kPresenceNoDialog, st->describe())};
      }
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
};

}  // namespace

std::shared_ptr<PresenceVerifier> system_presence_verifier() { return std::make_shared<PolkitVerifier>(); }

}  // namespace j8::platform
