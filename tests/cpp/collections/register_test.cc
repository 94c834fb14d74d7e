#include "collections/register.h"

#include <gtest/gtest.h>

#include "collection_testing.h"

namespace quorl {
namespace {

using namespace testing;

TEST(Register, Operations) {
  struct Case {
    const char* what;
    std::optional<Bytes> page;  // "value" before; none: absent
    std::string_view name;
    std::vector<Field> fields;     // besides reply_to
    std::optional<Bytes> written;  // "value" after; none: no page change
    std::optional<Bytes> reply;    // none: the empty outcome
  };
  const Case cases[] = {
      {"get an empty key", nil(), "Get", {}, std::nullopt, nil()},
      {"get a value", bin("x"), "Get", {}, std::nullopt, bin("x")},
      {"an integer page is no value", i64(4), "Get", {}, std::nullopt, nil()},
      {"put", nil(), "Put", {{"value", bin("ab")}}, bin("ab"), nil()},
      {"put without a value empties", bin("ab"), "Put", {}, nil(), nil()},
      {"put the same value still writes",
       bin("ab"),
       "Put",
       {{"value", bin("ab")}},
       bin("ab"),
       nil()},
      {"get and set on a fresh key", nil(), "GetAndSet", {{"value", bin("y")}}, bin("y"), nil()},
      {"get and set", bin("x"), "GetAndSet", {{"value", bin("y")}}, bin("y"), bin("x")},
      {"no value matches none",
       nil(),
       "CompareAndSet",
       {{"value", bin("v")}},
       bin("v"),
       boolean(true)},
      {"no value matches an unreadable page",
       i64(4),
       "CompareAndSet",
       {{"value", bin("v")}},
       bin("v"),
       boolean(true)},
      {"nil expected is none",
       bin("v"),
       "CompareAndSet",
       {{"expected", nil()}, {"value", bin("w")}},
       std::nullopt,
       boolean(false)},
      {"an empty value is a value",
       nil(),
       "CompareAndSet",
       {{"expected", bin("")}, {"value", bin("w")}},
       std::nullopt,
       boolean(false)},
      {"lengths differ",
       bin("abc"),
       "CompareAndSet",
       {{"expected", bin("ab")}, {"value", bin("w")}},
       std::nullopt,
       boolean(false)},
      {"a match without a value empties",
       bin("ab"),
       "CompareAndSet",
       {{"expected", bin("ab")}},
       nil(),
       boolean(true)},
      {"the last value counts",
       nil(),
       "Put",
       {{"value", bin("a")}, {"value", nil()}},
       nil(),
       nil()},
      {"a str value", nil(), "Put", {{"value", str("a")}}, std::nullopt, std::nullopt},
      {"an integer expected",
       nil(),
       "CompareAndSet",
       {{"expected", i64(1)}},
       std::nullopt,
       std::nullopt},
  };
  const RegisterBehavior registers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageMap pages;
    if (c.page) pages.emplace("value", *c.page);
    const Bytes bytes = ask(c.name, c.fields, asker(2));
    const CollectionOutcome outcome = handle_message(registers, pages, bytes);
    if (!c.reply) {
      EXPECT_TRUE(is_empty(outcome));
      continue;
    }
    EXPECT_EQ(outcome.sends, std::vector{reply(asker(2), *c.reply)});
    ASSERT_EQ(outcome.pages.has_value(), c.written.has_value());
    if (c.written) {
      EXPECT_EQ(*outcome.pages, (PageMap{{"value", *c.written}}));
    }
  }
}

TEST(Register, CompareAndSetWithoutExpectedSucceedsOnce) {
  const RegisterBehavior registers;
  TestKey key(registers);
  const Bytes cas = ask("CompareAndSet", {{"value", bin("first")}}, asker(1));
  EXPECT_EQ(key.send(cas).sends, std::vector{reply(asker(1), boolean(true))});
  EXPECT_EQ(key.send(cas).sends, std::vector{reply(asker(1), boolean(false))});
  EXPECT_EQ(key.pages(), (PageMap{{"value", bin("first")}}));
  EXPECT_FALSE(registers.holds_nothing_more(key.pages()));
  key.send(ask("Put", {}, asker(1)));
  EXPECT_EQ(key.pages(), (PageMap{{"value", bytes({0xc0})}}));
  EXPECT_TRUE(registers.holds_nothing_more(key.pages()));
}

}  // namespace
}  // namespace quorl
