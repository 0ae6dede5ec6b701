#include "j8/commands/peer_devices.hpp"

#include <string>

#include <gtest/gtest.h>

#include "j8/client/daemon_client.hpp"

namespace j8::commands {
namespace {

// Another device's refusal of a shared account: the kinds a person acts on
// pass through, every other one names the device that said it.
TEST(AccountShare, RemoteRefusals) {
  struct Case {
    const char* code;
    unsigned status;
    std::string message;
  } cases[] = {
      {"busy", 429, "m"},
      {"locked", 423, "m"},
      {"conflict", 409, "m"},
      {"forbidden", 403, "m"},
      {"bad_request", 400, "m"},
      {"approval_denied", 403, "m"},
      {"approval_timeout", 403, "m"},
      {"not_found", 503, "http://peer:7/v1/accounts/import said: m (not_found)"},
      {"Busy", 503, "http://peer:7/v1/accounts/import said: m (Busy)"},  // codes compare exactly
  };
  for (const auto& c : cases) {
    ApiError e = remote_api_error(client::ApiFailure("http://peer:7/v1/accounts/import", c.code, "m", std::nullopt, 500));
    EXPECT_EQ(e.status(), c.status) << c.code;
    EXPECT_EQ(e.display(), c.message) << c.code;
    if (c.status != 503) EXPECT_EQ(e.code(), c.code);
  }
}

}  // namespace
}  // namespace j8::commands
