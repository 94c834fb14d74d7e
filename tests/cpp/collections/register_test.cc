/*
 * Checks a key that holds one bytes value or nothing, where nil stands for nothing both in the
 * page and in requests. The table covers single requests from given pages, with the exact page
 * written and the reply. The last test sends the same CompareAndSet twice to one key to show that
 * claiming an empty key works once.
 */
#include "collections/register.h"

#include <gtest/gtest.h>

#include "collection_testing.h"

namespace quorl {
namespace {

using namespace testing;

PageMap holding(Bytes value) { return {{"value", std::move(value)}}; }

TEST(Register, Operations) {
  const Bytes ab = bin("ab");
  // CompareAndSet writes and answers true only if the page equals `expected`, and otherwise leaves
  // the page alone and answers false. A missing or nil `expected` matches a key without a value,
  // and so does a page of another type, while an empty bytes value is a value and does not match.
  // A missing new value empties the key. A field of the wrong type, such as a str or an integer,
  // makes the request unreadable: no write and no reply.
  const OperationCase cases[] = {
      {"get an empty key", holding(nil()), ask("Get", {}), std::nullopt, nil()},
      {"get a value", holding(bin("x")), ask("Get", {}), std::nullopt, bin("x")},
      {"an integer page is no value", holding(i64(4)), ask("Get", {}), std::nullopt, nil()},
      {"put", holding(nil()), ask("Put", {{"value", ab}}), holding(ab), nil()},
      {"put without a value empties", holding(ab), ask("Put", {}), holding(nil()), nil()},
      {"put the same value still writes", holding(ab), ask("Put", {{"value", ab}}), holding(ab),
       nil()},
      {"get and set on a fresh key", holding(nil()), ask("GetAndSet", {{"value", bin("y")}}),
       holding(bin("y")), nil()},
      {"get and set", holding(bin("x")), ask("GetAndSet", {{"value", bin("y")}}), holding(bin("y")),
       bin("x")},
      {"no value matches none", holding(nil()), ask("CompareAndSet", {{"value", bin("v")}}),
       holding(bin("v")), boolean(true)},
      {"no value matches an unreadable page", holding(i64(4)),
       ask("CompareAndSet", {{"value", bin("v")}}), holding(bin("v")), boolean(true)},
      {"nil expected is none", holding(bin("v")),
       ask("CompareAndSet", {{"expected", nil()}, {"value", bin("w")}}), std::nullopt,
       boolean(false)},
      {"an empty value is a value", holding(nil()),
       ask("CompareAndSet", {{"expected", bin("")}, {"value", bin("w")}}), std::nullopt,
       boolean(false)},
      {"lengths differ", holding(bin("abc")),
       ask("CompareAndSet", {{"expected", ab}, {"value", bin("w")}}), std::nullopt, boolean(false)},
      {"a match without a value empties", holding(ab), ask("CompareAndSet", {{"expected", ab}}),
       holding(nil()), boolean(true)},
      {"the last value counts", holding(nil()), ask("Put", {{"value", bin("a")}, {"value", nil()}}),
       holding(nil()), nil()},
      {"a str value", holding(nil()), ask("Put", {{"value", str("a")}}), std::nullopt,
       std::nullopt},
      {"an integer expected", holding(nil()), ask("CompareAndSet", {{"expected", i64(1)}}),
       std::nullopt, std::nullopt},
  };
  expect_operations(RegisterBehavior(), cases);
}

TEST(Register, CompareAndSetWithoutExpectedSucceedsOnce) {
  const RegisterBehavior registers;
  TestKey key(registers);
  const Bytes cas = ask("CompareAndSet", {{"value", bin("first")}}, asker(1));
  EXPECT_EQ(key.send(cas).sends, std::vector{reply(asker(1), boolean(true))});
  // The same request now fails although the stored value equals the one it wants to set: it
  // expects no value, and there is one.
  EXPECT_EQ(key.send(cas).sends, std::vector{reply(asker(1), boolean(false))});
  EXPECT_EQ(key.pages(), (PageMap{{"value", bin("first")}}));
  EXPECT_FALSE(registers.holds_nothing_more(key.pages()));
  key.send(ask("Put", {}, asker(1)));
  // 0xc0 is nil. Emptying keeps the page and stores nil in it, which is also what a key without a
  // value starts from, so nothing more is held.
  EXPECT_EQ(key.pages(), (PageMap{{"value", bytes({0xc0})}}));
  EXPECT_TRUE(registers.holds_nothing_more(key.pages()));
}

}  // namespace
}  // namespace quorl
