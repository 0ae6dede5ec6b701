#include <gtest/gtest.h>

#include <vector>

#include "base/records/list_search.hpp"

namespace j8::records {
namespace {

TEST(ListSearch, PairedClients) {
  std::vector<StreamClient> clients{{"phone (1234abcd) old", "u1", true},
                                    {"tv (1234abcd)\u200b", "u2", true},
                                    {"x", "u3", false}};
  EXPECT_EQ(find_paired_client(clients, "u3"), &clients[2]);
  EXPECT_EQ(find_paired_client(clients, "U3"), nullptr);
  // The zero-width space goes with the cleaning, so the tag ends the name.
  EXPECT_EQ(find_paired_client_by_tag(clients, "(1234abcd)"), &clients[1]);
  EXPECT_EQ(find_paired_client_by_tag(clients, "a much longer tag than any name"), nullptr);
  EXPECT_EQ(device_tag("connect:1234abcdef0011"), "(1234abcd)");
  EXPECT_EQ(device_tag("laptop"), std::nullopt);
  EXPECT_EQ(device_tag("connect:12"), std::nullopt);
}

}  // namespace
}  // namespace j8::records
