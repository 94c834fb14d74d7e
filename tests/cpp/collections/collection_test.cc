// What every collection shares: the lookup by name, the message form, the
// empty outcome of what cannot be handled, and the small msgpack helpers.
#include <gtest/gtest.h>

#include <cctype>

#include "collection_testing.h"
#include "collections/collection_set.h"

namespace quorl {
namespace {

using namespace testing;

// Constant sources make outcomes repeatable, so the sends of two calls with the same input can be
// compared directly.
CollectionSources fixed_sources() {
  return {[] { return int64_t{1'700'000'000'000'000}; },
          [](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0xab); }};
}

struct Collection {
  std::string_view name;
  // Not usable as a lookup key: both segment collections report "Segment".
  std::string_view display_name;
  // Also decides whether the message test below sends a deadline event, which must then do
  // nothing.
  bool has_deadlines;
  // An operation that only reads: it answers "reply_to" and nothing else.
  std::string_view read_operation;
};

constexpr Collection kCollections[] = {
    {"entry", "Entry", false, "Get"},
    {"table", "Table", false, "Segments"},
    {"queue", "Queue", false, "Advance"},
    {"counter", "Counter", false, "Get"},
    {"barrier", "Barrier", true, "Waiting"},
    {"register", "Register", false, "Get"},
    {"semaphore", "Semaphore", true, "Get"},
    {"table_segment", "Segment", false, "Size"},
    {"queue_segment", "Segment", false, "Size"},
};

TEST(CollectionSet, FindsTheNineByName) {
  const CollectionSet set(fixed_sources());
  for (const Collection& collection : kCollections) {
    SCOPED_TRACE(collection.name);
    const auto behavior = set.find(collection.name);
    ASSERT_NE(behavior, nullptr);
    EXPECT_EQ(behavior->name(), collection.display_name);
    EXPECT_EQ(behavior->has_deadlines(), collection.has_deadlines);
    EXPECT_TRUE(behavior->holds_nothing_more(behavior->initial_pages()));
    EXPECT_EQ(set.find(collection.name), behavior) << "one shared instance";
  }
  // The lookup is exact: it folds no case, knows no display name and strips no ".actor".
  for (const std::string_view other : {"Counter", "segment", "queue.actor", ""}) {
    EXPECT_EQ(set.find(other), nullptr) << other;
  }
}

TEST(CollectionMessages, WhatCannotBeHandledGivesTheEmptyOutcome) {
  const CollectionSet set(fixed_sources());
  for (const Collection& collection : kCollections) {
    SCOPED_TRACE(collection.name);
    const auto behavior = set.find(collection.name);
    const PageMap pages = behavior->initial_pages();
    const std::string_view name = collection.read_operation;
    // The read operations all start with a capital, so the lowered name differs from the real one
    // and must be refused.
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Bytes valid = message(name, {{"reply_to", ref_bytes(asker(1))}});

    const CollectionOutcome handled = handle_message(*behavior, pages, valid);
    ASSERT_EQ(handled.sends.size(), 1u);
    EXPECT_EQ(handled.sends[0].target, asker(1));

    // A dotted prefix is ignored, and so are bytes after the message.
    for (const std::string prefix : {"quorl.collections.", ".", "a.b."}) {
      const Bytes dotted = message(prefix + std::string(name), {{"reply_to", ref_bytes(asker(1))}});
      EXPECT_EQ(handle_message(*behavior, pages, dotted).sends, handled.sends) << prefix;
    }
    // 0xc1 is the one byte msgpack never uses. It does no harm after the message, where nothing is
    // read, but as the value of an unknown field in the list below it spoils the message.
    EXPECT_EQ(handle_message(*behavior, pages, concat(valid, bytes({0xc1}))).sends, handled.sends);

    Bytes truncated = valid;
    truncated.pop_back();
    // Covers the fields first (missing, repeated with nil, of the wrong type, unreadable), then
    // the operation's name, then the envelope: an array of three or of one, a name written as bin,
    // an integer key, a bare map, a message cut short and no bytes at all.
    const Bytes refused[] = {
        message(name, {}),
        message(name, {{"reply_to", ref_bytes(asker(1))}, {"reply_to", nil()}}),
        message(name, {{"reply_to", str("asker")}}),
        message(name, {{"reply_to", ref_bytes(asker(1))}, {"other", bytes({0xc1})}}),
        message(lower, {{"reply_to", ref_bytes(asker(1))}}),
        message(std::string(name) + " ", {{"reply_to", ref_bytes(asker(1))}}),
        message("Nothing", {{"reply_to", ref_bytes(asker(1))}}),
        concat(bytes({0x93}), str(name), map({{"reply_to", ref_bytes(asker(1))}}), nil()),
        concat(bytes({0x91}), str(name)),
        array({bin(name), map({{"reply_to", ref_bytes(asker(1))}})}),
        concat(bytes({0x92}), str(name), bytes({0x81, 0x01}), ref_bytes(asker(1))),
        map({{"reply_to", ref_bytes(asker(1))}}),
        truncated,
        {},
    };
    for (const Bytes& bytes : refused) {
      EXPECT_TRUE(is_empty(handle_message(*behavior, pages, bytes))) << hex(bytes);
      // The plain handle reports the refusal as no value, and handle_or_nothing turns that into
      // the empty outcome; both ways are checked on the same bytes.
      EXPECT_FALSE(behavior->handle(pages, collection_input::Message{bytes}, 0.0).has_value());
    }
    if (!collection.has_deadlines) {
      EXPECT_TRUE(is_empty(behavior->handle_or_nothing(pages, collection_input::Deadline{}, 0.0)));
    }
  }
}

// The integers sit beyond the one-byte forms where they can: 200 is above 127 and takes a uint8,
// -33 is just below -32 and takes an int8, while -1 still fits in one byte. An empty view is a bin
// of length 0 and must stay distinct from nil.
TEST(CollectionHelpers, ExactBytes) {
  EXPECT_EQ(encode_nil(), bytes({0xc0}));
  EXPECT_EQ(encode_bool(false), bytes({0xc2}));
  EXPECT_EQ(encode_bool(true), bytes({0xc3}));
  EXPECT_EQ(encode_int(-1), bytes({0xff}));
  EXPECT_EQ(encode_int(200), bytes({0xcc, 0xc8}));
  EXPECT_EQ(encode_int(-33), bytes({0xd0, 0xdf}));
  EXPECT_EQ(encode_bytes_or_nil(std::nullopt), bytes({0xc0}));
  EXPECT_EQ(encode_bytes_or_nil(ByteView()), bytes({0xc4, 0x00}));
  EXPECT_EQ(encode_bytes_or_nil(as_bytes("ab")), bytes({0xc4, 0x02, 'a', 'b'}));
}

// Only a well-formed bin counts as a value. An empty bin is a value of no bytes, while nil, a
// string, an integer, a bin that announces five bytes but holds one, and an absent page all read
// as none.
TEST(CollectionHelpers, ValuePage) {
  const std::pair<std::optional<Bytes>, std::optional<Bytes>> cases[] = {
      {bin("abc"), bytes_of("abc")}, {bin(""), Bytes()},
      {nil(), std::nullopt},         {str("abc"), std::nullopt},
      {i64(7), std::nullopt},        {bytes({0xc4, 0x05, 'a'}), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [page, expected] : cases) {
    PageMap pages;
    if (page) pages.emplace("value", *page);
    const std::optional<ByteView> value = read_value_page(pages);
    // Must stop the test on a mismatch, because the comparison below dereferences the expected
    // value.
    ASSERT_EQ(value.has_value(), expected.has_value()) << (page ? hex(*page) : "absent");
    if (value) {
      EXPECT_EQ(Bytes(value->begin(), value->end()), *expected);
    }
  }
}

}  // namespace
}  // namespace quorl
