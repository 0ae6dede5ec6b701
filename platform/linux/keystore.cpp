/*
 * Stores, looks up and clears secrets under a service and user pair, behind one interface with
 * three implementations. The system one starts `secret-tool` for each call and turns its exit
 * status and stderr into a value, an absence or a KeystoreUnavailable. The other two either refuse
 * each call with a fixed reason or keep entries in this process's memory. The factories at the end
 * are how other code obtains one.
 */
#include "platform/keystore.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/process/process.hpp"

namespace j8::platform {

namespace {

// Applies to each `secret-tool` run, so a keyring that never replies holds a caller for a bounded
// time.
constexpr std::chrono::seconds kSecretToolLimit{5};

// What the person sees beside an entry in their keyring's own tools.
std::string label_for(std::string_view service) {
  if (service == "j8-agent-account") return "J8 agent account API key";
  if (service == "j8") return "J8 account key";
  // Any service other than the two above gets this label, so a new kind of secret needs its own
  // line here.
  return "J8 state integrity key";
}

class SecretToolKeystore final : public Keystore {
 public:
  // There are three results: the tool's output on success, nullopt on a silent failure, and an
  // exception once stderr has text. Callers can thus tell a missing entry from a keyring that
  // cannot be asked.
  std::optional<std::string> read(std::string_view service, std::string_view user) override {
    auto r = run({"lookup", "service", std::string(service), "user", std::string(user)}, "");
    if (r.status.success()) return r.out;
    // secret-tool says nothing on stderr when there is simply no entry.
    if (r.err.empty()) return std::nullopt;
    throw KeystoreUnavailable(fmt::format("the Secret Service did not answer ({})", first_line(r.err)));
  }

  void write(std::string_view service, std::string_view user, std::string_view secret) override {
    // The secret travels on stdin, not in the arguments, because other processes can read a
    // command line. The label is for display; lookup and clear match on service and user.
    auto r = run({"store", "--label=" + label_for(service), "service", std::string(service), "user", std::string(user)},
                 std::string(secret));
    if (!r.status.success()) {
      // Unlike in read, a silent failure is an error here, since the secret was not stored. The
      // exit status then stands in for the missing message.
      throw KeystoreUnavailable(fmt::format("the Secret Service refused the entry ({})",
                                            r.err.empty() ? r.status.describe() : first_line(r.err)));
    }
  }

  void remove(std::string_view service, std::string_view user) override {
    auto r = run({"clear", "service", std::string(service), "user", std::string(user)}, "");
    // A failure without stderr text counts as nothing to remove, so clearing an absent entry does
    // not throw.
    if (!r.status.success() && !r.err.empty()) {
      throw KeystoreUnavailable(fmt::format("the Secret Service did not remove the entry ({})", first_line(r.err)));
    }
  }

 private:
  // Without a newline, find gives npos and substr returns the whole string.
  static std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

  // Checks that the tool and a session bus can be expected before starting anything, so those two
  // cases get their own message. A nonzero exit is returned to the caller, because its meaning
  // differs between lookup, store and clear.
  process::CaptureResult run(std::vector<std::string> args, std::string input) {
    const char* path = std::getenv("PATH");
    auto program = process::find_program("secret-tool", path ? path : "/usr/bin:/bin");
    if (!program) throw KeystoreUnavailable("secret-tool (libsecret) is not installed");
    // Either variable is enough to go on, as the bus address can be derived from the runtime
    // directory.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && !std::getenv("XDG_RUNTIME_DIR")) {
      throw KeystoreUnavailable("no D-Bus session bus for the Secret Service");
    }
    // run_capture takes the program as the first argument, so callers pass only what follows it.
    args.insert(args.begin(), program->string());
    process::CaptureOptions options;
    options.stdin_data = std::move(input);
    options.timeout = kSecretToolLimit;
    auto r = process::run_capture(args, options);
    // Thrown before a caller sees the result; otherwise a killed lookup with empty stderr would
    // read as a missing entry.
    if (r.timed_out) throw KeystoreUnavailable("the Secret Service did not answer in time");
    return r;
  }
};

class UnavailableKeystore final : public Keystore {
 public:
  explicit UnavailableKeystore(std::string reason) : reason_(std::move(reason)) {}
  std::optional<std::string> read(std::string_view, std::string_view) override { throw KeystoreUnavailable(reason_); }
  void write(std::string_view, std::string_view, std::string_view) override { throw KeystoreUnavailable(reason_); }
  void remove(std::string_view, std::string_view) override { throw KeystoreUnavailable(reason_); }

 private:
  std::string reason_;
};

class MemoryKeystore final : public Keystore {
 public:
  std::optional<std::string> read(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find({std::string(service), std::string(user)});
    if (it == entries_.end()) return std::nullopt;
    // The copy is made while the lock is still held, so a later write cannot change what the
    // caller got.
    return it->second;
  }
  void write(std::string_view service, std::string_view user, std::string_view secret) override {
    std::lock_guard lock(mu_);
    // Replaces the secret if the pair already exists.
    entries_[{std::string(service), std::string(user)}] = std::string(secret);
  }
  void remove(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mu_);
    entries_.erase({std::string(service), std::string(user)});
  }

 private:
  std::mutex mu_;
  // Keyed by service, then user, so one user name can hold a separate secret under each service.
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace

// Default for keystores that do not override it: it throws, so a caller never takes an entry for
// removed.
void Keystore::remove(std::string_view, std::string_view) {
  throw KeystoreUnavailable("this keystore cannot remove entries");
}

std::unique_ptr<Keystore> system_keystore() { return std::make_unique<SecretToolKeystore>(); }
std::unique_ptr<Keystore> unavailable_keystore(std::string reason) {
  return std::make_unique<UnavailableKeystore>(std::move(reason));
}
std::unique_ptr<Keystore> memory_keystore() { return std::make_unique<MemoryKeystore>(); }

}  // namespace j8::platform
