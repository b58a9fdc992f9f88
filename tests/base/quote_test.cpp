#include "base/quote.h"

#include <gtest/gtest.h>

namespace {

TEST(Quote, EscapesLikeTheLogAndErrorTexts) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"Rechnung März €", "\"Rechnung März €\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc3", "\"\\xc3\""},  // truncated sequence
      {"\u00ad\u200b", "\"\\u00ad\\u200b\""},
      {"\U000F0000", "\"\\U000f0000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
}

}  // namespace
