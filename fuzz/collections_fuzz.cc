// Feeds arbitrary pages and inputs to every native collection's handler, the
// pages of each outcome going into the next call as the runner would. Nothing
// may crash, hang or grow without bound, and every outcome must be sound: its
// pages read back to the same bytes, its replies and follow-up messages are
// whole msgpack values, and its deadline is a finite time.
//
// Input: the collection (one byte), the number of pages (one byte), each page
// as a name and a value, then steps until the input ends: the input kind (one
// byte), now (a big-endian double), the message and the answer. Names, values,
// messages and answers are a big-endian 16-bit length and that many bytes.
#include <bit>
#include <cmath>
#include <cstdint>

#include "checks.h"
#include "collections/barrier.h"
#include "collections/collection_set.h"
#include "collections/counter.h"
#include "collections/entry.h"
#include "collections/queue.h"
#include "collections/queue_segment.h"
#include "collections/register.h"
#include "collections/semaphore.h"
#include "collections/table.h"
#include "collections/table_segment.h"
#include "core/base/endian.h"

namespace quorl {
namespace {

using fuzz::check;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool at_end() const { return position_ == size_; }

  uint8_t byte() { return at_end() ? 0 : data_[position_++]; }

  double time() {
    uint8_t bytes[8] = {};
    for (uint8_t& b : bytes) b = byte();
    return std::bit_cast<double>(load_be<uint64_t>(bytes));
  }

  ByteView chunk() {
    const size_t wanted = size_t{byte()} << 8 | byte();
    const size_t length = std::min(wanted, size_ - position_);
    const ByteView bytes(data_ + position_, length);
    position_ += length;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// Rewrites pages through the collection's own reader and writer.
using Reread = PageMap (*)(const PageMap&);

struct Collection {
  std::string_view name;
  Reread reread;
};

const Collection kCollections[] = {
    {"counter", [](const PageMap& p) { return counter_pages(counter_value(p)); }},
    {"register", [](const PageMap& p) { return register_pages(read_value_page(p)); }},
    {"entry",
     [](const PageMap& p) { return entry_pages(read_value_page(p), entry_generation(p)); }},
    {"queue", [](const PageMap& p) { return queue_pages(queue_positions(p)); }},
    {"queue_segment", [](const PageMap& p) { return queue_segment_pages(read_queue_segment(p)); }},
    {"table", [](const PageMap& p) { return table_pages(table_segment_count(p)); }},
    {"table_segment", [](const PageMap& p) { return table_segment_pages(read_table_segment(p)); }},
    {"barrier", [](const PageMap& p) { return barrier_pages(read_barrier(p)); }},
    {"semaphore", [](const PageMap& p) { return semaphore_pages(read_semaphore(p)); }},
};

const CollectionSet& collections() {
  static const CollectionSet set({[] { return int64_t{1'700'000'000'000'000}; },
                                  [](std::span<uint8_t> out) {
                                    for (size_t i = 0; i < out.size(); ++i) out[i] = i;
                                  }});
  return set;
}

bool is_one_value(ByteView bytes) {
  MsgReader reader(bytes);
  return reader.skip_value().ok() && reader.at_end();
}

// The step limit keeps one input's run short.
constexpr int kMostSteps = 64;

}  // namespace
}  // namespace quorl

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorl;
  Input input(data, size);
  const Collection& collection = kCollections[input.byte() % std::size(kCollections)];
  const auto behavior = collections().find(collection.name);
  check(behavior != nullptr);

  PageMap pages;
  for (int count = input.byte() % 8; count > 0; --count) {
    const ByteView name = input.chunk();
    const ByteView value = input.chunk();
    pages.insert_or_assign(std::string(as_text(name)), Bytes(value.begin(), value.end()));
  }

  const RequestRef reply_to = RequestTarget{NodeId{"10.0.0.1:7000", {}}, 42};
  for (int step = 0; step < kMostSteps && !input.at_end(); ++step) {
    const uint8_t kind = input.byte() % 3;
    const double now = input.time();
    const ByteView message = input.chunk();
    const ByteView answer = input.chunk();
    CollectionInput collection_input = collection_input::Deadline{};
    if (kind == 0) collection_input = collection_input::Message{message};
    if (kind == 2) collection_input = collection_input::Answered{message, answer};

    CollectionOutcome outcome = behavior->handle_or_nothing(pages, collection_input, now);
    behavior->holds_nothing_more(pages);
    for (const CollectionSend& send : outcome.sends) check(is_one_value(send.body));
    if (outcome.deadline) check(std::isfinite(*outcome.deadline));
    if (outcome.follow_up) {
      const Bytes asked = outcome.follow_up->encode(reply_to);
      MsgReader reader(asked);
      check(reader.read_record_header().ok() && is_one_value(asked));
      continue;
    }
    if (outcome.pages) check(collection.reread(*outcome.pages) == *outcome.pages);
    if (outcome.reset) {
      pages = behavior->initial_pages();
    } else if (outcome.pages) {
      pages = std::move(*outcome.pages);
    }
  }
  return 0;
}
