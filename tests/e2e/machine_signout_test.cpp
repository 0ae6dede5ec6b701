// The uninstall's sign-out against the stand-in account service: a computer
// that may leave is removed from the account, the account's first computer
// (which the service keeps) is told so, and both lose their local sign-in.
#include <gtest/gtest.h>

#include "tests/e2e/support/account_peers.hpp"

namespace {

using namespace j8::e2e::acct;

class UninstallSignOut : public Account {
 protected:
  // `j8 uninstall --yes` as a normal user (uid 1000 in a user namespace)
  // with the computer's folder as its home; systemctl and loginctl are
  // stand-ins.
  CaptureResult uninstall(Computer& c) {
    const fs::path home = c.data().parent_path().parent_path();
    j8::e2e::write_script(home / "bin", "systemctl", "exit 0");
    j8::e2e::write_script(home / "bin", "loginctl", "echo no");
    Env e = c.env;
    e["HOME"] = home.string();
    e["USER"] = "j8owner";
    return run({"unshare", "-U", "--map-user=1000", "--map-group=1000", J8_PROGRAM, "uninstall", "--yes"}, e);
  }
};

TEST_F(UninstallSignOut, TheServiceDecidesWhetherTheComputerLeavesAndTheLocalSignInGoesEitherWay) {
  auto& a = owner();
  auto& b = computer("laptop");
  b.start_daemon();
  (void)join(b, invite(a, "laptop"));
  service_.control("/test/config", R"({"root_cannot_leave":true})");

  struct Case {
    Computer* c;
    std::string line, note;
  };
  const Case cases[] = {
      {&b, "removed from your J8 account", "This computer was removed from your J8 account."},
      {&a, "sign-in deleted here; still listed in your account (first computer)",
       "This is the first computer of your J8 account, which cannot be removed from the account while other computers "
       "belong to it."},
  };
  for (const auto& c : cases) {
    auto r = uninstall(*c.c);
    EXPECT_EQ(r.status.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.note), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(c.c->data() / "z8uze-state.json"));
  }
}

}  // namespace
