#include "base/error.h"

#include <gtest/gtest.h>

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
  const base::Error lookalike = base::Error::New("sentinel");
  EXPECT_FALSE(base::Is(lookalike, ErrSentinel));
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

}  // namespace
