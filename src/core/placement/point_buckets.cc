#include "core/placement/point_buckets.h"

#include <algorithm>
#include <bit>

namespace quorl {
namespace {

// Enough buckets for about one point each, and no more than this many bits.
constexpr unsigned kMaxBucketBits = 20;

}  // namespace

void PointBuckets::index(const std::vector<Point>& ascending) {
  buckets_.clear();
  if (ascending.empty()) {
    shift_ = 64;
    return;
  }
  const unsigned bits =
      std::clamp<unsigned>(static_cast<unsigned>(std::bit_width(ascending.size() - 1)), 1, kMaxBucketBits);
  shift_ = 64 - bits;
  const size_t count = size_t{1} << bits;
  buckets_.resize(count + 1);
  size_t position = 0;
  for (size_t bucket = 0; bucket < count; ++bucket) {
    while (position < ascending.size() && (ascending[position] >> shift_) < bucket) ++position;
    buckets_[bucket] = static_cast<uint32_t>(position);
  }
  buckets_[count] = static_cast<uint32_t>(ascending.size());
}

}  // namespace quorl
