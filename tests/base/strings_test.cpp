/*
 * Checks trimming, case mapping and case-insensitive search on strings, all limited to ASCII.
 * Bytes from 0x80 up pass through unchanged and match only themselves, so UTF-8 text survives
 * intact. The tables give inputs with expected results, and two loops compare against results
 * worked out independently: one over each byte value, one against the standard find.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// TrimSpace also strips vertical tab and form feed, which TrimChars keeps here because they are
// not in the set it is given. NUL counts as text for both.
TEST(Strings, TrimStripsOnlyTheGivenBytesAtBothEnds) {
  struct Case {
    std::string in;
    std::string_view wantSpace;  // TrimSpace
    std::string_view wantCrLf;   // TrimChars with the header set " \t\r\n"
  } cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", "\v\f"},
      {"  text  ", "text", "text"},
      {"\r\nLast-Modified\r\n", "Last-Modified", "Last-Modified"},
      {"\vvalue\f", "value", "\vvalue\f"},
      {" inner  space ", "inner  space", "inner  space"},
      {std::string("\0x\0", 3), std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
      {"\xa0nbsp\xa0", "\xa0nbsp\xa0", "\xa0nbsp\xa0"},  // not ASCII space
      {"x", "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::TrimSpace(c.in), c.wantSpace) << base::AsciiUpper(c.in);
    EXPECT_EQ(base::TrimChars(c.in, " \t\r\n"), c.wantCrLf) << c.in;
  }
}

TEST(Strings, TrimReturnsAViewIntoTheInput) {
  const std::string text = "  kept  ";
  const std::string_view trimmed = base::TrimSpace(text);
  // The pointer lies two bytes into the original, past the two spaces, so nothing was copied. A
  // trimmed view is therefore valid only as long as its input.
  EXPECT_EQ(trimmed.data(), text.data() + 2);
}

TEST(Strings, CaseMappingTouchesOnlyAsciiLetters) {
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
  } cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"[READ-ONLY] @`[{", "[read-only] @`[{", "[READ-ONLY] @`[{"},
      {"Rechnung März", "rechnung märz", "RECHNUNG MäRZ"},  // UTF-8 bytes unchanged
      {"\xc4\xe4\xff", "\xc4\xe4\xff", "\xc4\xe4\xff"},     // Latin-1 bytes unchanged
      {std::string("A\0z", 3), std::string("a\0z", 3), std::string("A\0Z", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::AsciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(base::AsciiUpper(c.in), c.upper) << c.in;
  }
  // Goes through all byte values, so the neighbours of both letter ranges and the negative values
  // of a signed char are covered. A letter moves by 32, such as A at 65 to a at 97; any other byte
  // must come back as it was.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool upper = b >= 'A' && b <= 'Z';
    const bool lower = b >= 'a' && b <= 'z';
    EXPECT_EQ(base::AsciiLower(c), upper ? static_cast<char>(b + 32) : c) << b;
    EXPECT_EQ(base::AsciiUpper(c), lower ? static_cast<char>(b - 32) : c) << b;
  }
}

TEST(Strings, FoldedComparisons) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
    // Position of b within a, npos if absent. An empty b is found at 0.
    size_t find;  // FindFoldAscii(a, b)
    bool startsWith;
  } cases[] = {
      {"", "", true, 0, true},
      {"NIL", "nil", true, 0, true},
      {"Last-Modified", "last-modified", true, 0, true},
      {"Jan", "Jun", false, std::string_view::npos, false},
      {"Ja", "Jan", false, std::string_view::npos, false},
      {"FETCH (FLAGS (\\Seen))", "fetch ", false, 0, true},
      {"OK [ALERT] disk full", "[alert]", false, 3, false},
      {"* 3 fetch (uid 9 flags ())", "FLAGS (", false, 17, false},
      {"\xc4", "\xe4", false, std::string_view::npos, false},  // no folding beyond ASCII
      {"@", "`", false, std::string_view::npos, false},        // 0x40 and 0x60 differ by 32
      {"[", "{", false, std::string_view::npos, false},
      {"abcabc", "CABC", false, 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::EqualFoldAscii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Equality must not depend on the order of its arguments; finding and prefix checks do, so
    // they run one way only.
    EXPECT_EQ(base::EqualFoldAscii(c.b, c.a), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(base::FindFoldAscii(c.a, c.b), c.find) << c.a << " / " << c.b;
    EXPECT_EQ(base::ContainsFoldAscii(c.a, c.b), c.find != std::string_view::npos) << c.a;
    EXPECT_EQ(base::StartsWithFoldAscii(c.a, c.b), c.startsWith) << c.a << " / " << c.b;
  }
}

TEST(Strings, FindFoldStartsAtTheGivenOffsetLikeStringFind) {
  const std::string text = "uid 1 UID 2 uid";
  // The same text in capitals, so that the ordinary case-sensitive find yields the expected
  // positions. From offset 7, for example, both must report 12.
  const std::string upper = "UID 1 UID 2 UID";
  // Runs past the end on purpose: the text has 15 characters, so an empty search succeeds at 15
  // and gives npos at 16 and 17.
  for (size_t from = 0; from <= text.size() + 2; ++from) {
    EXPECT_EQ(base::FindFoldAscii(text, "Uid", from), upper.find("UID", from)) << from;
    EXPECT_EQ(base::FindFoldAscii(text, "", from), text.find("", from)) << from;
  }
}

}  // namespace
