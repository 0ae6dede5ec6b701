// What the daemon's HTTP server must answer to the framing table of
// server_attacks.py (framing_shapes): each request is a two-byte body under
// one shape of Content-Length or Transfer-Encoding, followed on the same
// connection by a second request. Shared by the run against a daemon's own
// port and the run through the dial endpoint to another computer.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace j8::e2e {

inline void expect_strict_framing(boost::json::object& r) {
  // The route answers the two-byte body, then the second request.
  ASSERT_TRUE(r["plain"].is_array()) << r;
  ASSERT_EQ(r["plain"].as_array().size(), 2u) << r;
  EXPECT_EQ(r["plain"].as_array()[1], 200) << r;
  for (const char* k : {"equal_list", "equal_fields", "chunked", "chunked_capitals"}) {
    EXPECT_EQ(r[k], r["plain"]) << k << r;
  }
  // Anything else is refused, and nothing after it is read as a request.
  for (const char* k : {"trailing_letter", "plus_sign", "minus_sign", "hex", "two_numbers", "empty", "overflow",
                        "differing_list", "differing_fields", "identity", "chunked_identity", "gzip_chunked",
                        "gzip_then_chunked_fields", "chunked_twice", "chunked_empty_element", "chunked_and_length",
                        "identity_and_length", "chunked_http10", "identity_http10"}) {
    EXPECT_EQ(r[k], boost::json::array({400})) << k << r;
  }
}

}  // namespace j8::e2e
