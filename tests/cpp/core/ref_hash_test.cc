/*
 * Checks the SipHash-1-3 function and the byte layout that ref_hash feeds to it. The expected
 * feeds are assembled by hand with ByteFeed and hashed with zero keys, so a change of field order
 * or framing shows up as a different hash.
 */
#include "core/actor/ref_hash.h"

#include <gtest/gtest.h>

#include <numeric>

namespace quorl {
namespace {

// SipHash reads eight-byte words and puts the leftover bytes in a last block with the length.
// Lengths 8 and 16 leave no tail, while 7, 15 and 63 leave the longest one.
TEST(SipHash13Test, MatchesTheReferenceAcrossTailLengths) {
  // SipHash-1-3 with zero keys over 0, 1, 2, ... n-1.
  const std::pair<size_t, uint64_t> cases[] = {
      {0, 0xd1fba762150c532c}, {1, 0x68a914128e01e473},  {7, 0x2f098ab0c751325a},
      {8, 0xead411e67ebe2eea}, {15, 0xf30eb725bb91c9ea}, {16, 0x8972188433a5c5b7},
      {63, 0x385d3e39e5f37359},
  };
  for (const auto& [length, expected] : cases) {
    Bytes data(length);
    std::iota(data.begin(), data.end(), uint8_t{0});
    EXPECT_EQ(siphash13(0, 0, data), expected) << length;
  }
}

// The first word tells a present reference (1) from none (0), and the second tells an entity (0)
// from a request (1). The request's third word is 0 because its node has no address.
TEST(RefHashTest, FeedsTheTargetFieldsInOrder) {
  ByteFeed expected;
  expected.word(1);
  expected.word(0);
  expected.text("shop:Cart");
  expected.text("k1");
  EXPECT_EQ(ref_hash(RequestRef(EntityRef{"shop:Cart", "k1"})), siphash13(0, 0, expected.view()));

  RequestTarget request{NodeId{std::nullopt, Incarnation{}}, 7};
  ByteFeed feed;
  feed.word(1);
  feed.word(1);
  feed.word(0);
  feed.word(16);
  feed.raw(Incarnation{});
  feed.word(7);
  EXPECT_EQ(ref_hash(RequestRef(request)), siphash13(0, 0, feed.view()));

  ByteFeed nobody;
  nobody.word(0);
  EXPECT_EQ(ref_hash(std::nullopt), siphash13(0, 0, nobody.view()));
}

// Each text is closed by 0xff, a byte that valid UTF-8 does not contain, so ab|c and a|bc feed
// different bytes.
TEST(RefHashTest, TextsCannotTradeBytes) {
  EXPECT_NE(ref_hash(RequestRef(EntityRef{"ab", "c"})), ref_hash(RequestRef(EntityRef{"a", "bc"})));
}

TEST(RefHashTest, FeedKeepsEveryBytePastItsInlineBuffer) {
  for (const size_t length : {0u, 127u, 128u, 129u, 300u}) {
    const std::string text(length, 'k');
    ByteFeed feed;
    feed.word(length);
    feed.text(text);
    feed.raw(as_bytes("tail"));
    Bytes expected;
    // A word is eight bytes, lowest first: 300 gives 2c 01 and six zeros.
    for (int shift = 0; shift < 64; shift += 8) expected.push_back(static_cast<uint8_t>(length >> shift));
    expected.insert(expected.end(), text.begin(), text.end());
    expected.push_back(0xff);
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(Bytes(feed.view().begin(), feed.view().end()), expected) << length;
  }
}

}  // namespace
}  // namespace quorl
