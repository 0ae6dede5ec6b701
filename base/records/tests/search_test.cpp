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
}

}  // namespace
}  // namespace j8::records
