// RingQueue: a first-in first-out queue in one growing array.
//
// What a mailbox queues its messages in: pushing and popping move elements
// in place and allocate only when the queue outgrows its array, which then
// doubles, where a deque of large elements allocates a block every few
// pushes. Moved-from slots stay in the array until they are reused.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quorl {

template <class T>
class RingQueue {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  // The element at `index` in queue order, 0 the oldest.
  T& operator[](size_t index) { return slots_[slot(index)]; }
  const T& operator[](size_t index) const { return slots_[slot(index)]; }

  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    slots_[slot(size_)] = std::move(value);
    ++size_;
  }

  // The oldest element, taken out; the queue must not be empty.
  T pop_front() {
    T value = std::move(slots_[head_]);
    head_ = slot(1);
    --size_;
    return value;
  }

  // Takes out the element at `index`; the later ones move up.
  void erase(size_t index) {
    for (size_t i = index; i + 1 < size_; ++i) (*this)[i] = std::move((*this)[i + 1]);
    (*this)[size_ - 1] = T();
    --size_;
  }

  // Every element in queue order; the queue is left empty.
  std::vector<T> take_all() {
    std::vector<T> taken;
    taken.reserve(size_);
    for (size_t i = 0; i < size_; ++i) taken.push_back(std::move((*this)[i]));
    slots_.clear();
    head_ = size_ = 0;
    return taken;
  }

 private:
  size_t slot(size_t index) const { return (head_ + index) & (slots_.size() - 1); }

  // Doubles the array (a power of two), the oldest element first.
  void grow() {
    std::vector<T> larger(slots_.empty() ? 4 : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) larger[i] = std::move((*this)[i]);
    slots_ = std::move(larger);
    head_ = 0;
  }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace quorl
