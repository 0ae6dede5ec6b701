/*
 * Checks that a security file changed outside J8 is refused, written to the audit log and shown to
 * the user once. A pass collects warnings from an opened key store or from an IntegrityWarnings
 * queue, makes an audit record and a notification of each, and returns how many it handled.
 */
#include "j8/daemon/security/security_file_watch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include "j8/daemon/security/tests/temp_files.hpp"

#include "base/async/async.hpp"
#include "base/crypto/ed25519.hpp"
#include "base/crypto/encoding.hpp"
#include "j8/daemon/audit/verify.hpp"
#include "j8/daemon/security/approver_keys.hpp"

namespace j8::daemon::security {
namespace {

using testing::read;
using testing::TempDir;

namespace sfs = std::filesystem;


// Runs one pass to its end in a runtime of its own. The watch goes to the coroutine as a
// parameter, since the lambda's closure is a temporary; the reference holds because block_on
// returns only when the pass is done.
std::size_t pass(const SecurityFileWatch& w) {
  async::Runtime rt;
  return rt.block_on([](const SecurityFileWatch& w) -> boost::asio::awaitable<std::size_t> {
    auto p = security_file_watch_pass(w);
    co_return co_await std::move(p);
  }(w));
}

// Collects the notification texts. The notifier keeps a pointer to this object, so a Notes must
// stay in place and outlive the watch that was given it.
struct Notes {
  std::vector<std::string> bodies;
  PresenceNotifier notifier() {
    return [this](std::string_view title, std::string_view body) {
      EXPECT_EQ(title, "J8: a security file was changed outside J8");
      bodies.emplace_back(body);
    };
  }
};

TEST(SecurityFileWatch, AHandEditOfApproversIsMovedAsideAuditedAndShown) {
  TempDir d;
  auto k = std::make_shared<StateIntegrity>();
  k->key.fill(3);
  auto keys = ApproverKeys::open(d.path() / "approvers.json", k);
  keys->add(crypto::base64_encode(crypto::ed25519_generate().public_key), "laptop");
  // J8's own version of the file, kept to compare with what the pass leaves behind.
  std::string good = read(d.path() / "approvers.json");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  {
    std::ofstream out(d.path() / "approvers.json", std::ios::trunc);
    // Well-formed JSON, but without an integrity tag, which is the reason the audit record gives
    // below.
    out << R"({"keys":[]})";
  }
  ::chmod((d.path() / "approvers.json").c_str(), 0600);

  Notes notes;
  std::shared_ptr<audit::AuditLog> log;
  {
    async::Runtime rt;
    log = audit::AuditLog::open(d.path() / "audit.log", audit::kAuditMaxBytes);
  }
  // The members are given by position, and nullptr leaves a source out: only the approver keys are
  // watched here.
  SecurityFileWatch w{nullptr, keys.get(), nullptr, log.get(), [] { return std::optional<std::string>("100.64.0.7"); },
                      notes.notifier()};
  EXPECT_EQ(pass(w), 1u);
  EXPECT_EQ(pass(w), 0u);  // each warning is reported once

  EXPECT_TRUE(sfs::exists(d.path() / "approvers.json.tampered"));
  // The hand edit ends up in the .tampered file, while the file itself holds J8's last good bytes
  // again.
  EXPECT_EQ(read(d.path() / "approvers.json"), good);
  auto records = audit::read_recent_records(d.path() / "audit.log", 10, std::nullopt);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].decision, "deny:approvers-tampered");
  EXPECT_EQ(records[0].endpoint, "approvers.json");
  EXPECT_EQ(records[0].caller_ip, "100.64.0.7");
  // No request stands behind this record, so the node is "-" and the status 0.
  EXPECT_EQ(records[0].caller_node, "-");
  EXPECT_EQ(records[0].scope, "admin");
  EXPECT_EQ(records[0].status, 0);
  EXPECT_EQ(records[0].args, "it has no integrity tag: it was written outside J8");
  EXPECT_EQ(records[0].result, "refused; the last good state stays in force; the file was moved to " +
                                   (d.path() / "approvers.json.tampered").string());
  EXPECT_EQ(notes.bodies, std::vector<std::string>{"J8 refused an outside change to its approvers file and kept the "
                                                   "previous settings. Run `j8 doctor` for details."});
}

TEST(SecurityFileWatch, TwoRefusalsInOrderAndNotificationsWithoutAnAuditLog) {
  TempDir d;
  // Warnings are pushed straight into the queue, so the files they name need not exist.
  IntegrityWarnings joined;
  joined.push({"t1", "it has no integrity tag: it was written outside J8", "/x/joined.json.tampered", "joined"});
  joined.push({"t2", "its integrity tag does not match: it was changed outside J8", "(could not move it: EPERM)",
               "joined"});
  std::shared_ptr<audit::AuditLog> full;
  // Writes to /dev/full fail, so neither record can be stored. Both warnings must still be counted
  // and shown, in the order in which they were pushed.
  sfs::create_symlink("/dev/full", d.path() / "audit.log");
  {
    async::Runtime rt;
    full = audit::AuditLog::open(d.path() / "audit.log", audit::kAuditMaxBytes);
  }
  Notes notes;
  SecurityFileWatch w{nullptr, nullptr, &joined, full.get(), nullptr, notes.notifier()};
  EXPECT_EQ(pass(w), 2u);
  ASSERT_EQ(notes.bodies.size(), 2u);
  EXPECT_NE(notes.bodies[0].find("its joined file"), std::string::npos);

  // The endpoint and the decision are both made from the warning's last field: "policy" gives
  // policy.json and deny:policy-tampered. The text about the move is inserted as it is, even when
  // it says that the move failed.
  auto r = tampered_file_record(IntegrityWarning{"t", "why", "(could not move it: EPERM)", "policy"}, "127.0.0.1");
  EXPECT_EQ(r.endpoint, "policy.json");
  EXPECT_EQ(r.decision, "deny:policy-tampered");
  EXPECT_EQ(r.result, "refused; the last good state stays in force; the file was moved to (could not move it: EPERM)");
}

}  // namespace
}  // namespace j8::daemon::security
