// RingQueue: a first-in first-out queue of elements built in place.
//
// What a mailbox queues its messages in. A short queue lives in one array
// that it wraps around and that doubles when it fills, from one element (a
// key that is told once and then waits keeps no more) up to kBlockSize
// elements; a longer one in a chain of arrays of kBlockSize elements each,
// allocated as the queue reaches them and released as it leaves them, so
// that a long burst never moves what the queue holds nor takes twice its
// memory while it grows. A deque of large elements would instead allocate
// a block every few pushes.
//
// The arrays are raw room: an element is built in its slot when it is
// pushed and destroyed when it leaves, so a new array is never filled with
// empty elements first, and a burst writes each slot once.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace quorl {

template <class T>
class RingQueue {
 public:
  static constexpr size_t kBlockSize = 64;  // a power of two

  RingQueue() = default;
  RingQueue(RingQueue&& other) noexcept
      : ring_(std::move(other.ring_)),
        chain_(std::move(other.chain_)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  RingQueue& operator=(RingQueue&& other) noexcept {
    if (this != &other) {
      destroy_all();
      ring_ = std::move(other.ring_);
      chain_ = std::move(other.chain_);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() { destroy_all(); }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  // The element at `index` in queue order, 0 the oldest.
  T& operator[](size_t index) { return *slot(index); }
  const T& operator[](size_t index) const { return *const_cast<RingQueue*>(this)->slot(index); }

  // Builds an element from `args` at the back.
  template <class... Args>
  void emplace_back(Args&&... args) {
    if (size_ == capacity()) make_room();
    std::construct_at(slot(size_), std::forward<Args>(args)...);
    ++size_;
  }
  void push_back(T value) { emplace_back(std::move(value)); }

  // The oldest element, taken out; the queue must not be empty.
  T pop_front() {
    T* oldest = slot(0);
    T value = std::move(*oldest);
    std::destroy_at(oldest);
    --size_;
    if (!chain_) {
      head_ = (head_ + 1) & (ring_.size() - 1);
    } else if (++head_ == kBlockSize) {
      retire_first_block();
    }
    return value;
  }

  // Puts `value` at `index`; the element there and the later ones move
  // back.
  void insert(size_t index, T value) {
    emplace_back(std::move(value));
    for (size_t i = size_ - 1; i > index; --i) std::swap(*slot(i), *slot(i - 1));
  }

  // Takes out the element at `index`; the later ones move up.
  void erase(size_t index) {
    for (size_t i = index; i + 1 < size_; ++i) *slot(i) = std::move(*slot(i + 1));
    std::destroy_at(slot(size_ - 1));
    --size_;
  }

  // Every element in queue order; the queue is left empty.
  std::vector<T> take_all() {
    std::vector<T> taken;
    taken.reserve(size_);
    for (size_t i = 0; i < size_; ++i) {
      T* element = slot(i);
      taken.push_back(std::move(*element));
      std::destroy_at(element);
    }
    ring_ = Slots();
    chain_.reset();
    head_ = size_ = 0;
    return taken;
  }

 private:
  // An array of room for `size` elements, none built.
  class Slots {
   public:
    Slots() = default;
    explicit Slots(size_t size) : data_(std::allocator<T>().allocate(size)), size_(size) {}
    Slots(Slots&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Slots& operator=(Slots&& other) noexcept {
      if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
      }
      return *this;
    }
    ~Slots() { release(); }

    T* at(size_t index) const { return data_ + index; }
    size_t size() const { return size_; }

   private:
    void release() {
      if (data_ != nullptr) std::allocator<T>().deallocate(data_, size_);
      data_ = nullptr;
      size_ = 0;
    }

    T* data_ = nullptr;
    size_t size_ = 0;
  };

  // The arrays of a long queue; blocks[first] holds the oldest element.
  struct Chain {
    std::vector<Slots> blocks;
    size_t first = 0;
  };

  // Slots from the oldest element to the end of the last array.
  size_t capacity() const {
    if (!chain_) return ring_.size();
    return (chain_->blocks.size() - chain_->first) * kBlockSize - head_;
  }

  T* slot(size_t index) {
    if (!chain_) return ring_.at((head_ + index) & (ring_.size() - 1));
    const size_t position = head_ + index;
    return chain_->blocks[chain_->first + position / kBlockSize].at(position % kBlockSize);
  }

  // Moves the elements, oldest first, to the start of `target`.
  void move_into(Slots& target) {
    for (size_t i = 0; i < size_; ++i) {
      T* element = slot(i);
      std::construct_at(target.at(i), std::move(*element));
      std::destroy_at(element);
    }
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
      Slots larger(ring_.size() == 0 ? 1 : ring_.size() * 2);
      move_into(larger);
      ring_ = std::move(larger);
      head_ = 0;
      return;
    }
    // A chain is read from the start of its first array.
    Slots first(kBlockSize);
    move_into(first);
    head_ = 0;
    chain_ = std::make_unique<Chain>();
    chain_->blocks.push_back(std::move(first));
    chain_->blocks.emplace_back(kBlockSize);
    ring_ = Slots();
  }

  // The first array holds nothing any more: it goes. The last one left
  // becomes the ring again; the list of arrays is compacted once half of
  // it is gone.
  void retire_first_block() {
    Chain& chain = *chain_;
    chain.blocks[chain.first] = Slots();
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

  void destroy_all() {
    for (size_t i = 0; i < size_; ++i) std::destroy_at(slot(i));
    size_ = 0;
  }

  Slots ring_;  // a short queue, wrapped around; empty while chained
  std::unique_ptr<Chain> chain_;
  size_t head_ = 0;  // the oldest element's slot in the ring or the first array
  size_t size_ = 0;
};

}  // namespace quorl
