/*
 * Checks that split_address separates host from port at the last colon, and that text lacking
 * either part, or with a bad port, gets one error quoting the input.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/wire/address.h"

namespace quorl {
namespace {

TEST(AddressTest, SplitsAtTheLastColon) {
  struct Case {
    std::string address;
    HostPort split;
  };
  const Case cases[] = {
      {"10.0.0.1:7000", {"10.0.0.1", 7000}},
      {"node-a.example:0", {"node-a.example", 0}},
      {"[::1]:65535", {"::1", 65535}},
      {"fe80::1:7000", {"fe80::1", 7000}},
  };
  // In fe80::1:7000 the last colon wins, leaving fe80::1 as the host.
  for (const Case& c : cases) {
    auto split = split_address(c.address);
    ASSERT_TRUE(split.ok()) << c.address;
    EXPECT_EQ(split.value(), c.split);
  }
}

TEST(AddressTest, RefusesWhatIsNotHostAndPort) {
  for (const std::string address : {"10.0.0.1", ":7000", "host:", "host:65536", "host:70x0", "host:-1"}) {
    auto split = split_address(address);
    ASSERT_FALSE(split.ok()) << address;
    EXPECT_EQ(split.error(), "\"" + address + "\" is not host:port");
  }
}

}  // namespace
}  // namespace quorl
