/*
 * Checks that a time survives being written as an HTTP date and read back, and that the form for
 * files adds nanoseconds, which reading accepts but drops.
 */
#include "scrutel/http_date.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace scrutel {
namespace {

TEST(HTTPDate, FormatsAndReadsTheIMFForm) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<std::time_t>(784111777));
  EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(1709251200)), std::optional<std::time_t>(1709251200));
  // The older date forms, trailing text and an unknown month are all refused rather than read in
  // part.
  for (const char* other :
       {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
        "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Sun, 06 Foo 1994 08:49:37 GMT"}) {
    EXPECT_EQ(ParseHTTPDate(other), std::nullopt) << other;
  }
}

// A file:// document's validator tells apart two writes in the same second.
TEST(HTTPDate, FileStampsKeepNanoseconds) {
  // Padded to nine digits: 5 nanoseconds written as ".5" would mean half a second.
  EXPECT_EQ(FormatFileStamp({.tv_sec = 784111777, .tv_nsec = 5}),
            "Sun, 06 Nov 1994 08:49:37.000000005 GMT");
  EXPECT_NE(FormatFileStamp({.tv_sec = 784111777, .tv_nsec = 5}),
            FormatFileStamp({.tv_sec = 784111777, .tv_nsec = 6}));
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37.000000005 GMT"),
            std::optional<std::time_t>(784111777));
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37.5x GMT"), std::nullopt);
}

}  // namespace
}  // namespace scrutel
