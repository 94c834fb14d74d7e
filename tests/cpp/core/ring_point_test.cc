/*
 * Pins the ring's hash functions and the Xorshift64 generator to fixed values, so a change to the
 * hashed text, the byte order or the shifts fails an exact comparison. The hash is checked against
 * known digests; key points are then tied to it as the hash of one joined string, and node points
 * are compared as sorted lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/placement/ring_point.h"
#include "core/base/xorshift.h"

namespace quorl {
namespace {

Incarnation counting_incarnation() {
  Incarnation incarnation;
  for (uint8_t i = 0; i < incarnation.size(); ++i) incarnation[i] = i;
  return incarnation;
}

// Expected values from hashlib.blake2b(data, digest_size=8), read big-endian.
TEST(Blake2b64, MatchesTheEightByteDigest) {
  EXPECT_EQ(blake2b64(as_bytes("")), 0xe4a6a0577479b2b4u);
  EXPECT_EQ(blake2b64(as_bytes("abc")), 0xd8bb14d833d59559u);
  // Longer than one 128-byte block.
  EXPECT_EQ(blake2b64(as_bytes(std::string(200, 'x'))), 0x56304c0e1b76a18du);
}

TEST(KeyPoint, HashesTypeSlashKey) {
  EXPECT_EQ(key_point("m:Counter", "k"), 0x71dcaba281ff0a70u);
  EXPECT_EQ(key_point("m:Counter", "k"), blake2b64(as_bytes("m:Counter/k")));
  // With both parts empty the separator is still hashed: one byte, not an empty input.
  EXPECT_EQ(key_point("", ""), blake2b64(as_bytes("/")));
}

TEST(NodePoints, HashAddressUuidAndIndexSorted) {
  const NodeId node{"10.0.0.1:7000", counting_incarnation()};
  EXPECT_EQ(node_points(node, 4), (std::vector<Point>{0x11e99be79cff930d, 0x479bc7fc1f898f4e,
                                                      0x8b8188e12bc2fda4, 0xce64610bde4beeec}));
  const NodeId client{std::nullopt, counting_incarnation()};
  EXPECT_EQ(node_points(client, 3),
            (std::vector<Point>{0x2eb4ed6c62bb85e8, 0x3c4a138f6236d083, 0xe848e67cb5022439}));
  EXPECT_TRUE(node_points(client, 0).empty());
}

TEST(Xorshift64, SeedsAndStepsWithShifts13_7_17) {
  Xorshift64 rng = Xorshift64::seeded(1);
  EXPECT_EQ(rng.state(), 0x9E3779B97F4A7C15u);
  EXPECT_EQ(rng.next(), 0xdc1b77ae0bf34dadu);
  EXPECT_EQ(rng.next(), 0x64f0eeb9026e6076u);
  EXPECT_EQ(rng.next(), 0x7b07ce91e5906136u);
  // An even product still gets its lowest bit set, so the state is never 0.
  EXPECT_EQ(Xorshift64::seeded(0).state(), 1u);
  // The multiplier is odd, so seed 2 gives an even product whose low bit is 0 until it is set.
  EXPECT_EQ(Xorshift64::seeded(2).state() & 1, 1u);
}

TEST(Xorshift64, PickIsTheNextNumberModuloTheCount) {
  Xorshift64 a = Xorshift64::seeded(7);
  Xorshift64 b = a;
  // Both generators start from the same state and must use up one number per call. Count 1 always
  // gives 0, but if it drew no number the later counts would compare different ones.
  for (size_t count : {1, 2, 3, 10, 1000}) EXPECT_EQ(a.pick(count), b.next() % count);
}

}  // namespace
}  // namespace quorl
