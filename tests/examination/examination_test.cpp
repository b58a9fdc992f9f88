/*
 * Checks that a mail's Date header is rewritten as local time in a sortable form, and that text
 * which is no date comes back unchanged.
 */
#include "examination/examination.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

TEST(CompactDate, LocalTimeOrRawText) {
  // Berlin is one hour ahead of UTC in early March, so 13:07 becomes 14:07.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(examination::CompactDate("Tue, 05 Mar 2024 13:07:09 +0000"), "2024-03-05 14:07:09");
  EXPECT_EQ(examination::CompactDate("5 Mar 2024 13:07 GMT"), "2024-03-05 14:07:00");
  EXPECT_EQ(examination::CompactDate("Tue, 05 Mar 2024 13:07:09 +0000 (UTC)"),
            "2024-03-05 14:07:09");
  EXPECT_EQ(examination::CompactDate("gestern"), "gestern");
  EXPECT_EQ(examination::CompactDate(""), "");
}

}  // namespace
