// The join's access rule against a real policy store and its file: written,
// put back, and taken away on disk or, when the disk refuses, in memory.
#include <gtest/gtest.h>

#include <system_error>

#include "base/fs/state_file.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "j8/daemon/joins/access_rule.hpp"
#include "j8/daemon/joins/tests/test_key.hpp"

namespace {

using namespace j8::daemon::joins;
using j8::daemon::security::Mode;
using j8::daemon::security::Policy;
using j8::daemon::security::PolicyStore;
using j8::daemon::security::Scope;

// Every state file write fails while it lives.
struct DiskRefuses {
  DiskRefuses() {
    j8::fs::testing::set_before_rename_hook(
        [](const std::filesystem::path&) { return std::make_error_code(std::errc::no_space_on_device); });
  }
  ~DiskRefuses() { j8::fs::testing::set_before_rename_hook({}); }
};

std::optional<Mode> override_of(const Policy& p, const std::string& name, Scope s) {
  auto it = p.callers.find(name);
  if (it == p.callers.end()) return std::nullopt;
  auto m = it->second.find(s);
  if (m == it->second.end()) return std::nullopt;
  return m->second;
}

class AccessRule : public ::testing::Test {
 protected:
  void SetUp() override { store_ = PolicyStore::load(dir_.path() / "policy.json", key_); }
  // The policy as its file holds it.
  Policy on_disk() {
    auto r = j8::daemon::security::read_policy_file(store_->path(), key_.get(), false);
    return std::get<j8::daemon::security::PolicyLoaded>(r).policy;
  }
  std::shared_ptr<const j8::daemon::security::StateIntegrity> key_ = test_key();
  j8::fs::test::TempDir dir_;
  std::unique_ptr<PolicyStore> store_;
};

// A full join on a name with an ask override for files: the rule writes
// allow, and each way back leaves the name as the disk and memory should.
TEST_F(AccessRule, PutBackTakenAwayOnDiskOrInMemoryWhenTheDiskRefuses) {
  store_->update([](Policy& p) { p.callers["laptop"][Scope::files] = Mode::ask; });

  struct Case {
    std::string how;
    std::optional<Mode> files_in_force;  // after the undo
    std::optional<Mode> run_in_force;
    std::optional<Mode> run_on_disk;
  } cases[] = {
      {"restore", Mode::ask, std::nullopt, std::nullopt},
      {"revoke", std::nullopt, std::nullopt, std::nullopt},
      // The disk keeps the grant; the policy in force does not.
      {"revoke_in_memory", std::nullopt, std::nullopt, Mode::allow},
  };
  for (const auto& c : cases) {
    auto written = write_join_access_rule(*store_, "laptop", Trust::full, false, false, false);
    ASSERT_EQ(override_of(store_->current(), "laptop", Scope::run), Mode::allow) << c.how;
    ASSERT_EQ(override_of(store_->current(), "laptop", Scope::files), Mode::allow) << c.how;
    if (c.how == "restore") {
      EXPECT_TRUE(restore_join_access_rule(*store_, written.undo).empty());
    } else if (c.how == "revoke") {
      revoke_join_grants(*store_, written.undo);
    } else {
      DiskRefuses refuses;
      EXPECT_THROW(restore_join_access_rule(*store_, written.undo), std::exception);
      EXPECT_THROW(revoke_join_grants(*store_, written.undo), std::exception);
      revoke_join_grants_in_memory(*store_, written.undo);
    }
    Policy now = store_->current();
    EXPECT_EQ(override_of(now, "laptop", Scope::files), c.files_in_force) << c.how;
    EXPECT_EQ(override_of(now, "laptop", Scope::run), c.run_in_force) << c.how;
    EXPECT_EQ(override_of(on_disk(), "laptop", Scope::run), c.run_on_disk) << c.how;
    // Back to the start for the next case (on disk too).
    store_->update([](Policy& p) {
      p.callers.erase("laptop");
      p.callers["laptop"][Scope::files] = Mode::ask;
    });
  }
}

// An override someone changed after the join is left alone by every undo.
TEST_F(AccessRule, ConcurrentChangeIsSkippedNotOverwritten) {
  auto written = write_join_access_rule(*store_, "laptop", Trust::full, false, false, false);
  store_->update([](Policy& p) { p.callers["laptop"][Scope::files] = Mode::deny; });
  EXPECT_EQ(restore_join_access_rule(*store_, written.undo), std::vector<Scope>{Scope::files});
  EXPECT_EQ(override_of(store_->current(), "laptop", Scope::files), Mode::deny);

  written = write_join_access_rule(*store_, "tablet", Trust::full, false, false, false);
  store_->update([](Policy& p) { p.callers["tablet"][Scope::run] = Mode::deny; });
  {
    DiskRefuses refuses;
    revoke_join_grants_in_memory(*store_, written.undo);
  }
  Policy now = store_->current();
  EXPECT_EQ(override_of(now, "tablet", Scope::run), Mode::deny);
  EXPECT_EQ(override_of(now, "tablet", Scope::view), std::nullopt);
}

}  // namespace
