/*
 * Checks error wrapping, identity and the Result type that carries either a value or an error.
 * Wrapping puts new text in front and keeps the cause, which Is then finds by identity through
 * each layer. The death tests cover misuse of Result, where the process must abort with a telling
 * message.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "base/ignore.h"
#include "base/result.h"

namespace {

const base::Error ErrSentinel = base::Error::New("sentinel");

TEST(Error, WrapKeepsCauseAndText) {
  const base::Error inner = base::Wrap("select read", ErrSentinel);
  const base::Error outer = base::Wrapf(inner, "[{}] select mailbox", "INBOX");
  EXPECT_EQ(outer.Message(), "[INBOX] select mailbox: select read: sentinel");
  EXPECT_TRUE(base::Is(outer, ErrSentinel));
  EXPECT_TRUE(base::Is(outer, inner));
}

TEST(Error, IsComparesIdentityNotText) {
  // The same text from a second New is a different error, so callers must compare against the
  // shared sentinel object.
  const base::Error lookalike = base::Error::New("sentinel");
  EXPECT_FALSE(base::Is(lookalike, ErrSentinel));
  // A default-built Error means success and matches no sentinel.
  EXPECT_FALSE(base::Is(base::Error(), ErrSentinel));
  EXPECT_TRUE(base::Error().Ok());
  EXPECT_FALSE(ErrSentinel.Ok());
}

TEST(Result, HoldsValueOrError) {
  base::Result<int> good = 7;
  base::Result<int> bad = base::Errorf("bad {}", 1);
  ASSERT_TRUE(good.Ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Message(), "bad 1");
}

// Reaching for the value of an error aborts with the reason, in every build
// (release ones too, where reading on would be undefined), in every way the
// value can be reached.
TEST(ResultDeathTest, ValueOfAnErrorAborts) {
  struct Case {
    const char* name;
    std::function<void(base::Result<std::string>&)> reach;
    // Matched as a regular expression, hence the escaped star in the operator* rows.
    const char* message;
  };
  const Case cases[] = {
      {"Value", [](auto& r) { r.Value().clear(); }, "Result::Value on an error"},
      {"const Value", [](auto& r) { std::string copy = std::as_const(r).Value(); },
       "Result::Value on an error"},
      {"moved Value", [](auto& r) { std::string taken = std::move(r).Value(); },
       "Result::Value on an error"},
      {"operator->", [](auto& r) { r->clear(); }, "Result::operator-> on an error"},
      {"const operator->", [](auto& r) { std::string copy = *std::as_const(r).operator->(); },
       "Result::operator-> on an error"},
      {"operator*", [](auto& r) { (*r).clear(); }, "Result::operator\\* on an error"},
      {"const operator*", [](auto& r) { std::string copy = *std::as_const(r); },
       "Result::operator\\* on an error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> bad = base::Error::New("no value");
    // The statement runs in a child process, so the abort does not end the test itself.
    EXPECT_DEATH(c.reach(bad), c.message);
    // Built afresh for each case, since some of them clear or move out the string.
    base::Result<std::string> good = std::string("value");
    c.reach(good);  // a Result with a value is reached without complaint
  }
  // A Result made from a success Error would hold neither a value nor a failure, so building one
  // must abort.
  EXPECT_DEATH(base::Ignore(base::Result<int>(base::Error()), "the abort is the point"),
               "programming fault: Result built from a success Error");
}

}  // namespace
