/*
 * Checks that check_email trims and lower-cases, beyond ASCII too, and throws for malformed
 * addresses, including a local part of 65 characters, one too many.
 */
#include "base/text/email.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error/error.hpp"

namespace j8::text {
namespace {

TEST(CheckEmail, Cases) {
  EXPECT_EQ(check_email("  Me@Example.COM "), "me@example.com");
  EXPECT_EQ(check_email("ÄÖ@X"), "äö@x");
  for (const std::string& bad : std::vector<std::string>{"plain", "@x", "a@", "a@b@c", "a b@c", std::string(65, 'a') + "@x"}) {
    EXPECT_THROW(check_email(bad), j8::Error) << bad;
  }
}

}  // namespace
}  // namespace j8::text
