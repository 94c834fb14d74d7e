// SenderMarks: the highest number of each sender's messages in a queue that
// keeps every sender's messages in the order they were numbered.
//
// A message numbered above its sender's mark is in order: it goes to the
// back of the queue at the cost of one look-up, and becomes the mark. Only
// a message that came out of order is placed by a scan of the queue. A
// message numbered as the mark came before: a sender numbers each message
// once, so it is a copy of one this queue took. This node's own messages
// (no sender) have a mark of their own; the other senders' marks sit in a
// table made at the first of them. A mark may stay above what the queue
// holds (its message was read, refused or cancelled): an older message of
// that sender then pays a scan, and still finds its place.
//
// The marks of senders whose messages have all been read stay only until
// the queue rebuilds the table from what it holds, which it does when a
// message comes while the table holds twice as many marks as the queue
// holds messages (and at least 2 × kFirstRebuild). The table so stays
// within twice the messages queued, however many senders the queue has
// ever had; a rebuild drops at least half of the marks, and so costs each
// message a constant share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "core/membership/node_id.h"

namespace quorl {

template <class Hash>
class SenderMarks {
 public:
  static constexpr size_t kFirstRebuild = 64;

  // `hash` hashes node identities; peers choose them, so it is seeded.
  explicit SenderMarks(Hash hash) : hash_(std::move(hash)) {}

  // Where `sent` of `sender` (null: this node) stands to the sender's mark.
  enum class Standing {
    kLast,     // above it: it becomes the mark
    kEarlier,  // below it
    kSame      // it is the mark
  };
  Standing standing(const NodeId* sender, uint64_t sent) {
    if (sender == nullptr) return raise(own_, sent);
    if (!others_) others_ = std::make_unique<Table>(hash_);
    auto [mark, added] = others_->marks.try_emplace(*sender, sent);
    if (added) return Standing::kLast;
    return raise(mark->second, sent);
  }
  bool goes_last(const NodeId* sender, uint64_t sent) { return standing(sender, sent) == Standing::kLast; }

  // Whether the queue, holding `queued` messages, is to rebuild the marks.
  bool rebuild_due(size_t queued) const { return others() >= 2 * std::max(kFirstRebuild, queued); }

  // Makes the marks again from the messages a queue holds: `each(keep)`
  // calls keep(sender, sent) for each numbered one.
  template <class Each>
  void rebuild(Each each) {
    own_ = 0;
    // A new table: a cleared one would keep its largest bucket array.
    auto table = std::make_unique<Table>(hash_);
    each([&](const NodeId* sender, uint64_t sent) {
      if (sender == nullptr) {
        own_ = std::max(own_, sent);
        return;
      }
      uint64_t& mark = table->marks[*sender];
      mark = std::max(mark, sent);
    });
    others_ = table->marks.empty() ? nullptr : std::move(table);
  }

  // The senders other than this node that have a mark.
  size_t others() const { return others_ ? others_->marks.size() : 0; }

 private:
  struct Table {
    explicit Table(const Hash& hash) : marks(0, hash) {}

    std::unordered_map<NodeId, uint64_t, Hash> marks;
  };

  static Standing raise(uint64_t& mark, uint64_t sent) {
    if (sent == mark) return Standing::kSame;
    if (sent < mark) return Standing::kEarlier;
    mark = sent;
    return Standing::kLast;
  }

  Hash hash_;
  uint64_t own_ = 0;
  std::unique_ptr<Table> others_;
};

}  // namespace quorl
