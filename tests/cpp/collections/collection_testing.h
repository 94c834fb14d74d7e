// Helpers for the collections' tests: msgpack values written as C++
// expressions, reply targets, and a key that keeps its pages from one
// outcome to the next as the runner does.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "collections/collection.h"
#include "core/msgpack/msg_writer.h"
#include "core/actor/request_ref.h"
#include "testing/bytes.h"

namespace quorl::testing {

// One msgpack value each.
inline Bytes nil() { return {0xc0}; }
inline Bytes boolean(bool value) { return {static_cast<uint8_t>(value ? 0xc3 : 0xc2)}; }
inline Bytes i64(int64_t value) {
  MsgWriter writer;
  writer.write_i64(value);
  return writer.take();
}
inline Bytes u64(uint64_t value) {
  MsgWriter writer;
  writer.write_uint(value);
  return writer.take();
}
inline Bytes str(std::string_view text) {
  MsgWriter writer;
  writer.write_str(text);
  return writer.take();
}
inline Bytes bin(ByteView bytes) {
  MsgWriter writer;
  writer.write_bin(bytes);
  return writer.take();
}
inline Bytes bin(std::string_view text) { return bin(as_bytes(text)); }
inline Bytes f64(double value) {
  MsgWriter writer;
  writer.write_f64(value);
  return writer.take();
}
inline Bytes ref_bytes(const RequestRef& target) {
  MsgWriter writer;
  write_ref(writer, target);
  return writer.take();
}
inline Bytes array(std::initializer_list<Bytes> items) {
  MsgWriter writer;
  writer.write_array_header(static_cast<uint32_t>(items.size()));
  for (const Bytes& item : items) writer.write_raw(item);
  return writer.take();
}

using Field = std::pair<std::string_view, Bytes>;

inline Bytes map(const std::vector<Field>& fields) {
  MsgWriter writer;
  writer.write_map_header(static_cast<uint32_t>(fields.size()));
  for (const auto& [key, value] : fields) {
    writer.write_str(key);
    writer.write_raw(value);
  }
  return writer.take();
}

// A collection message: [name, {fields}].
inline Bytes message(std::string_view name, const std::vector<Field>& fields) {
  return array({str(name), map(fields)});
}

// The reply target of ask number `id` from one asking node.
inline RequestRef asker(int64_t id) {
  RequestTarget target;
  target.node.address = "10.0.0.1:7000";
  for (size_t i = 0; i < target.node.incarnation.size(); ++i) {
    target.node.incarnation[i] = static_cast<uint8_t>(i);
  }
  target.id = id;
  return target;
}

// A message whose last field is "reply_to": `reply_to`.
inline Bytes ask(std::string_view name, std::vector<Field> fields,
                 const RequestRef& reply_to = asker(1)) {
  fields.emplace_back("reply_to", ref_bytes(reply_to));
  return message(name, fields);
}

inline RequestRef entity(std::string_view actor, std::string_view key) {
  return EntityRef{std::string(actor), std::string(key)};
}

inline CollectionSend reply(const RequestRef& to, Bytes body) { return {to, std::move(body)}; }

inline CollectionOutcome handle_message(const CollectionBehavior& behavior, const PageMap& pages,
                                        const Bytes& bytes, double now = 0.0) {
  return behavior.handle_or_nothing(pages, collection_input::Message{bytes}, now);
}

inline bool is_empty(const CollectionOutcome& outcome) {
  return !outcome.pages && !outcome.deadline && !outcome.follow_up && outcome.sends.empty() &&
         !outcome.reset;
}

// The message a follow-up sends, with `reply_to` as the reply target.
inline Bytes follow_up_message(CollectionOutcome& outcome, const RequestRef& reply_to) {
  EXPECT_TRUE(outcome.follow_up.has_value());
  if (!outcome.follow_up) return {};
  return outcome.follow_up->encode(reply_to);
}

// One operation on given pages, asked by asker(1): the pages it writes and
// its reply. No reply: the input is not handled and gives the empty outcome.
struct OperationCase {
  const char* what;
  PageMap pages;
  Bytes message;
  std::optional<PageMap> written;  // none: no page change
  std::optional<Bytes> reply;
  bool reset = false;
};

inline void expect_operations(const CollectionBehavior& behavior,
                              std::span<const OperationCase> cases) {
  for (const OperationCase& c : cases) {
    SCOPED_TRACE(c.what);
    const CollectionOutcome outcome = handle_message(behavior, c.pages, c.message);
    if (!c.reply) {
      EXPECT_TRUE(is_empty(outcome));
      continue;
    }
    EXPECT_EQ(outcome.sends, std::vector{reply(asker(1), *c.reply)});
    EXPECT_EQ(outcome.pages, c.written);
    EXPECT_EQ(outcome.reset, c.reset);
    EXPECT_FALSE(outcome.deadline || outcome.follow_up);
  }
}

// One key as the runner keeps it: each outcome's reset or pages replace its
// pages; an outcome with a follow-up changes nothing until its answer.
class TestKey {
 public:
  explicit TestKey(const CollectionBehavior& behavior)
      : behavior_(&behavior), pages_(behavior.initial_pages()) {}
  TestKey(const CollectionBehavior& behavior, PageMap pages)
      : behavior_(&behavior), pages_(std::move(pages)) {}

  CollectionOutcome send(const Bytes& bytes, double now = 0.0) {
    return apply(behavior_->handle_or_nothing(pages_, collection_input::Message{bytes}, now));
  }
  CollectionOutcome answer(const Bytes& bytes, const Bytes& answer, double now = 0.0) {
    return apply(
        behavior_->handle_or_nothing(pages_, collection_input::Answered{bytes, answer}, now));
  }
  CollectionOutcome deadline(double now) {
    return apply(behavior_->handle_or_nothing(pages_, collection_input::Deadline{}, now));
  }

  // What a release leaves in the store: nothing when the key holds nothing
  // more; the next activation starts from the initial pages.
  void release_and_restart() {
    if (behavior_->holds_nothing_more(pages_)) pages_ = behavior_->initial_pages();
  }

  const PageMap& pages() const { return pages_; }
  void set_pages(PageMap pages) { pages_ = std::move(pages); }

 private:
  CollectionOutcome apply(CollectionOutcome outcome) {
    if (outcome.follow_up) return outcome;
    if (outcome.reset) {
      pages_ = behavior_->initial_pages();
    } else if (outcome.pages) {
      pages_ = *outcome.pages;
    }
    return outcome;
  }

  const CollectionBehavior* behavior_;
  PageMap pages_;
};

}  // namespace quorl::testing

namespace quorl {

// Failed comparisons of sends print the target and the body's bytes.
inline void PrintTo(const CollectionSend& send, std::ostream* out) {
  if (const auto* target = std::get_if<EntityRef>(&send.target)) {
    *out << "to " << target->actor << "/" << target->key;
  } else {
    *out << "to request " << std::get<RequestTarget>(send.target).id;
  }
  *out << ": " << testing::hex(send.body);
}

}  // namespace quorl
