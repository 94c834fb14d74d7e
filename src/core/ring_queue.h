// RingQueue: a first-in first-out queue of elements moved in place.
//
// What a mailbox queues its messages in. A short queue lives in one array
// that it wraps around and that doubles when it fills, from one element (a
// key that is told once and then waits keeps no more) up to kBlockSize
// elements; a longer one in a chain of arrays of kBlockSize elements each,
// allocated as the queue reaches them and released as it leaves them, so
// that a long burst never moves what the queue holds nor takes twice its
// memory while it grows. A deque of large elements would instead allocate
// a block every few pushes. Moved-from slots stay in their array until
// they are reused.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace quorl {

template <class T>
class RingQueue {
 public:
  static constexpr size_t kBlockSize = 64;  // a power of two

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  // The element at `index` in queue order, 0 the oldest.
  T& operator[](size_t index) { return slot(index); }
  const T& operator[](size_t index) const { return const_cast<RingQueue*>(this)->slot(index); }

  void push_back(T value) {
    if (size_ == capacity()) make_room();
    slot(size_) = std::move(value);
    ++size_;
  }

  // The oldest element, taken out; the queue must not be empty.
  T pop_front() {
    T value = std::move(slot(0));
    --size_;
    if (!chain_) {
      head_ = (head_ + 1) & (ring_.size() - 1);
    } else if (++head_ == kBlockSize) {
      retire_first_block();
    }
    return value;
  }

  // Takes out the element at `index`; the later ones move up.
  void erase(size_t index) {
    for (size_t i = index; i + 1 < size_; ++i) slot(i) = std::move(slot(i + 1));
    slot(size_ - 1) = T();
    --size_;
  }

  // Every element in queue order; the queue is left empty.
  std::vector<T> take_all() {
    std::vector<T> taken;
    taken.reserve(size_);
    for (size_t i = 0; i < size_; ++i) taken.push_back(std::move(slot(i)));
    ring_.clear();
    chain_.reset();
    head_ = size_ = 0;
    return taken;
  }

 private:
  // The arrays of a long queue; blocks[first] holds the oldest element.
  struct Chain {
    std::vector<std::vector<T>> blocks;
    size_t first = 0;
  };

  // Slots from the oldest element to the end of the last array.
  size_t capacity() const {
    if (!chain_) return ring_.size();
    return (chain_->blocks.size() - chain_->first) * kBlockSize - head_;
  }

  T& slot(size_t index) {
    if (!chain_) return ring_[(head_ + index) & (ring_.size() - 1)];
    const size_t position = head_ + index;
    return chain_->blocks[chain_->first + position / kBlockSize][position % kBlockSize];
  }

  // Room for one more element: the ring doubles, oldest element first,
  // until it holds kBlockSize; then it becomes the first array of a chain,
  // which grows by one array at a time.
  void make_room() {
    if (chain_) {
      chain_->blocks.emplace_back(kBlockSize);
      return;
    }
    if (ring_.size() < kBlockSize) {
      std::vector<T> larger(ring_.empty() ? 1 : ring_.size() * 2);
      for (size_t i = 0; i < size_; ++i) larger[i] = std::move(slot(i));
      ring_ = std::move(larger);
      head_ = 0;
      return;
    }
    // A chain is read from the start of its first array.
    std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(head_), ring_.end());
    head_ = 0;
    chain_ = std::make_unique<Chain>();
    chain_->blocks.push_back(std::move(ring_));
    chain_->blocks.emplace_back(kBlockSize);
    ring_ = std::vector<T>();
  }

  // The first array holds nothing any more: it goes. The last one left
  // becomes the ring again; the list of arrays is compacted once half of
  // it is gone.
  void retire_first_block() {
    Chain& chain = *chain_;
    chain.blocks[chain.first] = std::vector<T>();
    ++chain.first;
    head_ = 0;
    if (chain.blocks.size() - chain.first == 1) {
      ring_ = std::move(chain.blocks.back());
      chain_.reset();
      return;
    }
    if (chain.first * 2 >= chain.blocks.size()) {
      chain.blocks.erase(chain.blocks.begin(),
                         chain.blocks.begin() + static_cast<std::ptrdiff_t>(chain.first));
      chain.first = 0;
    }
  }

  std::vector<T> ring_;  // a short queue, wrapped around; empty while chained
  std::unique_ptr<Chain> chain_;
  size_t head_ = 0;  // the oldest element's slot in the ring or the first array
  size_t size_ = 0;
};

}  // namespace quorl
