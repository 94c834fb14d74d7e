// CollectionBehavior: the built-in body of a native collection type.
//
// A key of such a type runs no Python coroutine. Its runner hands every
// input, one at a time, to the collection's handler together with the key's
// pages and the wall-clock time; the handler changes nothing itself and
// returns a CollectionOutcome that says what is to happen: new pages, replies
// and tells, the key's next deadline, one follow-up ask, or a reset. Every
// collection is stateless: all it remembers is in the pages it is handed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/move_only_function.h"
#include "core/replication/pages.h"
#include "core/actor/request_ref.h"

namespace quorl {

namespace collection_input {

// A message taken from the key's mailbox.
struct Message {
  ByteView message;
};

// The key's deadline timer fired.
struct Deadline {};

// The answer to the follow-up ask that handling `message` sent.
struct Answered {
  ByteView message;
  ByteView answer;
};

}  // namespace collection_input

// The variant's index is the input's tag: Message 0, Deadline 1, Answered 2.
// The bytes belong to the caller and only need to live through the call.
using CollectionInput =
    std::variant<collection_input::Message, collection_input::Deadline, collection_input::Answered>;

// A reply or a tell: an entity target gets `body` as a tell, a request target
// gets it as the answer to that request.
struct CollectionSend {
  RequestRef target;
  Bytes body;

  friend bool operator==(const CollectionSend&, const CollectionSend&) = default;
};

// One ask to another key; the message being handled waits for its answer,
// which comes back as an Answered input.
struct FollowUp {
  RequestRef target;
  // Called once with the reply target of the ask: the message to send.
  MoveOnlyFunction<Bytes(const RequestRef& reply_to)> encode;
};

struct CollectionOutcome {
  // The key's whole new page map; none leaves the pages as they are.
  std::optional<PageMap> pages;
  // When the key is to be handed a Deadline input (seconds since 1970, as
  // `now`); none: the key keeps no deadline timer. Always finite.
  std::optional<double> deadline;
  // When present the runner sends it and applies nothing else but the
  // deadline: pages, sends and reset wait for the answer.
  std::optional<FollowUp> follow_up;
  // Sent in list order, after the page write has landed.
  std::vector<CollectionSend> sends;
  // Delete the key's stored state; the key goes on from its initial pages.
  bool reset = false;
  // A hint for the program's log when the key is used as a program that
  // errs uses it (a semaphore made without permits refusing an Acquire);
  // empty otherwise.
  std::string notice;
};

class CollectionBehavior {
 public:
  virtual ~CollectionBehavior() = default;

  // The display name: "Counter", "Segment", ...
  virtual std::string_view name() const = 0;

  // The pages of a fresh key.
  virtual PageMap initial_pages() const = 0;

  // Handles one input with the key's pages at wall-clock time `now` (seconds
  // since 1970). None when the input cannot be handled (a malformed message,
  // an unknown operation, a missing field): it says no more than that, and
  // the runner leaves the key as it was, its deadline included.
  virtual std::optional<CollectionOutcome> handle(const PageMap& pages,
                                                  const CollectionInput& input,
                                                  double now) const = 0;

  // `handle`, with an input that cannot be handled giving the empty outcome:
  // no pages, no reply, no deadline.
  CollectionOutcome handle_or_nothing(const PageMap& pages, const CollectionInput& input,
                                      double now) const;

  // Whether the collection keeps deadlines of its own, which keep its keys
  // from idling out while one is pending.
  virtual bool has_deadlines() const { return false; }

  // Whether the pages hold nothing worth keeping, so that a released key's
  // stored state is deleted instead of written. By default: whether they are
  // the initial pages.
  virtual bool holds_nothing_more(const PageMap& pages) const;
};

// Helpers the collections share.

bool same_bytes(ByteView a, ByteView b);

// The page "value" when it holds a bin; none when it is absent, nil or
// anything else.
std::optional<ByteView> read_value_page(const PageMap& pages);

Bytes encode_nil();
Bytes encode_bool(bool value);
// The smallest form: unsigned for 0 or more, signed below 0.
Bytes encode_int(int64_t value);
Bytes encode_bytes_or_nil(std::optional<ByteView> bytes);

// An unsigned counter in the smallest form (for values below 2^63 the same
// bytes as encode_int).
Bytes encode_uint(uint64_t value);

// The earlier of `earliest` and `time`, passing over a time that is not
// finite: a deadline that a timer can take.
std::optional<double> earlier_deadline(std::optional<double> earliest, double time);

// A page read as a signed 64-bit integer; none when it is absent, not an
// integer, or an unsigned value above the signed range.
std::optional<int64_t> read_i64_page(const PageMap& pages, std::string_view name);

// A page read as an integer that is not negative; none otherwise.
std::optional<uint64_t> read_u64_page(const PageMap& pages, std::string_view name);

}  // namespace quorl
