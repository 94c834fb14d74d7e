/*
 * Runs RingQueue beside a std::deque that serves as the model: the same pushes, pops and erasures
 * go to both, and fronts, sizes and contents are compared. The elements are unique_ptrs to
 * consecutive integers, so a lost, repeated or misplaced element shows as a wrong number, and the
 * queue must work with elements that can only be moved.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

#include "core/placement/ring_queue.h"

namespace quorl {
namespace {

std::vector<int> values(RingQueue<std::unique_ptr<int>>& queue) {
  std::vector<int> shown;
  for (size_t i = 0; i < queue.size(); ++i) shown.push_back(*queue[i]);
  return shown;
}

// Random pushes, pops and erasures, checked against a deque: the array
// wraps around and grows with the oldest element anywhere in it.
TEST(RingQueue, KeepsQueueOrderThroughWrapsAndGrowth) {
  RingQueue<std::unique_ptr<int>> queue;
  std::deque<int> expected;
  std::mt19937 random(7);
  int next = 0;
  for (int step = 0; step < 5000; ++step) {
    // Of ten actions, 0 to 4 push, 5 to 8 pop and 9 erases. An empty model forces a push, so
    // front() and the modulo by size never meet an empty queue.
    const int action = static_cast<int>(random() % 10);
    if (action < 5 || expected.empty()) {
      queue.push_back(std::make_unique<int>(next));
      expected.push_back(next++);
    } else if (action < 9) {
      EXPECT_EQ(*queue.pop_front(), expected.front());
      expected.pop_front();
    } else {
      const size_t index = random() % expected.size();
      queue.erase(index);
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(index));
    }
    ASSERT_EQ(queue.size(), expected.size());
  }
  EXPECT_EQ(values(queue), std::vector<int>(expected.begin(), expected.end()));
  std::vector<std::unique_ptr<int>> taken = queue.take_all();
  ASSERT_EQ(taken.size(), expected.size());
  for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(*taken[i], expected[i]);
  EXPECT_TRUE(queue.empty());
  // take_all leaves the queue empty but usable, so a later push starts afresh.
  queue.push_back(std::make_unique<int>(1));
  EXPECT_EQ(values(queue), std::vector<int>{1});
}


// Bursts long enough to chain arrays, drained through and past the point
// where one array is left, with erasures in between.
TEST(RingQueue, KeepsQueueOrderThroughLongBursts) {
  for (const size_t burst : {63u, 64u, 65u, 129u, 1000u}) {
    RingQueue<std::unique_ptr<int>> queue;
    std::deque<int> expected;
    int next = 0;
    auto push = [&](size_t count) {
      for (size_t i = 0; i < count; ++i) {
        queue.push_back(std::make_unique<int>(next));
        expected.push_back(next++);
      }
    };
    auto pop = [&](size_t count) {
      for (size_t i = 0; i < count && !expected.empty(); ++i) {
        // A failed ASSERT returns from this lambda only; the test goes on.
        ASSERT_EQ(*queue.pop_front(), expected.front()) << burst;
        expected.pop_front();
      }
    };
    push(burst);
    pop(burst / 3);
    push(burst);
    // The index comes from the model's size, so the queue is erased first, while both still have
    // the same length.
    queue.erase(expected.size() / 2);
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(expected.size() / 2));
    queue.erase(expected.size() - 1);
    expected.pop_back();
    EXPECT_EQ(values(queue), std::vector<int>(expected.begin(), expected.end())) << burst;
    // Leaves two old elements in front of the next burst. For a burst of 63 there are 63 - 21 + 63
    // - 2 = 103 elements, so 101 are popped.
    pop(expected.size() - 2);
    push(burst);
    pop(expected.size());
    EXPECT_TRUE(queue.empty()) << burst;
    push(3);
    pop(1);
    push(burst);
    std::vector<std::unique_ptr<int>> taken = queue.take_all();
    ASSERT_EQ(taken.size(), expected.size()) << burst;
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(*taken[i], expected[i]) << burst;
  }
}

}  // namespace
}  // namespace quorl
