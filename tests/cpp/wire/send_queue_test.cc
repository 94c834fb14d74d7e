/*
 * Runs a fixed-seed sequence of random operations on a queue and on a flat byte model, comparing
 * the two after each step, then checks by address that a read can return adopted memory without
 * copying.
 */
#include <gtest/gtest.h>

#include "net/wire/send_queue.h"
#include "testing/payloads.h"

namespace quorl {
namespace {

using testing::random_bytes;
using testing::xorshift;

// Random appends, adoptions and pops against a plain byte string holding the
// same bytes.
TEST(SendQueue, HoldsExactlyTheBytesNotYetPopped) {
  uint64_t state = 12345;
  SendQueue queue;
  Bytes model;
  Bytes scratch;
  for (int step = 0; step < 3000; ++step) {
    const uint64_t draw = xorshift(state);
    // About one draw in four allows sizes up to 99999; the rest stay below 300, and zero is
    // possible in both.
    const size_t size = draw % 4 == 0 ? (draw >> 8) % 100000 : (draw >> 8) % 300;
    switch ((draw >> 40) % 3) {
      case 0: {
        const Bytes bytes = random_bytes(size, draw);
        queue.append(bytes);
        model.insert(model.end(), bytes.begin(), bytes.end());
        break;
      }
      case 1: {
        Bytes bytes = random_bytes(size, draw);
        // The model copies first because the move below gives up the contents.
        model.insert(model.end(), bytes.begin(), bytes.end());
        queue.adopt(std::move(bytes));
        break;
      }
      default: {
        // With 10 bytes held, the modulus is 11, so count spans 0 to 10 and can drain the queue.
        const size_t count = model.empty() ? 0 : (draw >> 8) % (model.size() + 1);
        const ByteView front = queue.front(count, scratch);
        ASSERT_TRUE(std::equal(front.begin(), front.end(), model.begin(), model.begin() + count));
        ASSERT_EQ(front.size(), count);
        Bytes copied;
        // Both reads must match the same prefix, so neither may consume bytes before pop.
        queue.copy_front(count, copied);
        ASSERT_TRUE(std::equal(copied.begin(), copied.end(), model.begin(), model.begin() + count));
        queue.pop(count);
        model.erase(model.begin(), model.begin() + static_cast<ptrdiff_t>(count));
      }
    }
    ASSERT_EQ(queue.size(), model.size()) << "step " << step;
  }
}

TEST(SendQueue, BorrowsBytesThatLieInOneSegment) {
  SendQueue queue;
  Bytes adopted = random_bytes(5000, 1);
  const uint8_t* address = adopted.data();
  queue.append(random_bytes(10, 2));
  queue.adopt(std::move(adopted));
  Bytes scratch;
  // Removes the appended bytes, leaving the adopted 5000 at the front to cover the 4000 requested.
  queue.pop(10);
  EXPECT_EQ(queue.front(4000, scratch).data(), address);
  EXPECT_TRUE(scratch.empty());
}

}  // namespace
}  // namespace quorl
