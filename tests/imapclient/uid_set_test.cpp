// Reading UID sets as servers write them in COPYUID.
#include "imapclient/uid_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace imapclient {
namespace {

// The limit counts the UIDs a set spells out, not its ranges: "4:6" holds three, so it passes at 3
// and is refused at 2. Items keep the order they are written in, as "9,4:5" shows, while a range
// with its ends swapped counts upwards, so "6:4" reads as 4, 5, 6.
TEST(UIDSet, ReadsRangesInOrderAndRefusesWhatItCannotPairUp) {
  struct Case {
    std::string text;
    size_t maxCount;
    // A refused set is nullopt as a whole, without the UIDs read before the fault.
    std::optional<std::vector<UID>> uids;
  };
  const Case cases[] = {
      {"4:6,9", 10, std::vector<UID>{4, 5, 6, 9}},
      {"9,4:5", 10, std::vector<UID>{9, 4, 5}},
      {"6:4", 10, std::vector<UID>{4, 5, 6}},
      {"7", 1, std::vector<UID>{7}},
      {"4:6", 3, std::vector<UID>{4, 5, 6}},
      {"4:6", 2, std::nullopt},
      {"1,2,3", 2, std::nullopt},
      // A huge range must not be spelt out.
      {"1:4294967295", 5, std::nullopt},
      {"4294967295:4294967295", 1, std::vector<UID>{4294967295u}},
      {"4:*", 10, std::nullopt},
      {"0", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"4,", 10, std::nullopt},
      {"4::6", 10, std::nullopt},
      {"4294967296", 10, std::nullopt},
      {"-1", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseUIDSet(c.text, c.maxCount), c.uids);
  }
}

}  // namespace
}  // namespace imapclient
