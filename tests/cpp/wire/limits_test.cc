#include <gtest/gtest.h>

#include "net/wire/limits.h"

namespace quorl {
namespace {

TEST(Limits, DefaultsAndFixedTimings) {
  const Limits limits;
  EXPECT_EQ(limits.frame(), 262144u);
  EXPECT_EQ(limits.message(), 4194304u);
  EXPECT_EQ(limits.window(), 262144u);
  EXPECT_EQ(limits.ping_after, (Duration{15, 0}));
  EXPECT_EQ(limits.ping_timeout, (Duration{5, 0}));
  EXPECT_EQ(limits.handshake_timeout, (Duration{5, 0}));
  EXPECT_EQ(limits.connect_timeout, (Duration{5, 0}));
  EXPECT_EQ(limits.redial_first, (Duration{0, 100000000}));
  EXPECT_EQ(limits.redial_limit, (Duration{15, 0}));
  auto made = Limits::make(262144, 4194304, 262144);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, limits);
}

TEST(Limits, AcceptsTheExtremesTheTransportCanCarry) {
  const uint64_t cases[][3] = {
      {1, 65563, 1},
      {4293656835, 4294967039, 18446744073709551615ull},
  };
  for (const auto& [frame, message, window] : cases) {
    auto made = Limits::make(frame, message, window);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->frame(), frame);
    EXPECT_EQ(made->message(), message);
    EXPECT_EQ(made->window(), window);
  }
}

TEST(Limits, RefusesSizesThatWouldBreakTheTransport) {
  const struct {
    uint64_t frame, message, window;
    const char* text;
  } cases[] = {
      {0, 4194304, 262144,
       "limits.frame is 0, and a frame of no bytes would never carry a message"},
      {4293656836, 4194304, 262144,
       "limits.frame is 4293656836, above the 4293656835 bytes a frame can take for every codec to "
       "compress it"},
      {4294967296, 4194304, 262144,
       "limits.frame is 4294967296, above the 4293656835 bytes a frame can take for every codec to "
       "compress it"},
      {262144, 65562, 262144, "limits.message is 65562, below the 65563 bytes the transport needs"},
      {262144, 0, 262144, "limits.message is 0, below the 65563 bytes the transport needs"},
      {262144, 4294967040, 262144,
       "limits.message is 4294967040, above the 4294967039 bytes an envelope can hold"},
      {262144, 4194304, 0, "limits.window is 0, and a stream with no window would never send"},
      {0, 0, 0, "limits.frame is 0, and a frame of no bytes would never carry a message"},
  };
  for (const auto& c : cases) {
    auto made = Limits::make(c.frame, c.message, c.window);
    ASSERT_FALSE(made.ok()) << c.text;
    EXPECT_EQ(made.error(), c.text);
  }
}

}  // namespace
}  // namespace quorl
