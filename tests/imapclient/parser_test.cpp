// The line functions: splitting, status, EXISTS, SEARCH, codes, literals, quoting.
#include "imapclient/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_printer.h"

namespace imapclient {
namespace {

// The first space ends the tag and the second ends the status; the rest keeps its own spaces. For
// an untagged count the number therefore lands in status: "* 23 EXISTS" gives status "23" and rest
// "EXISTS".
TEST(ParseLine, SplitsAtTheFirstTwoSpaces) {
  struct Case {
    std::string line, tag, status, rest;
  };
  // In "A1  OK" the second space follows the first directly, so the status is empty and "OK"
  // becomes the rest. A tab is no separator and stays inside the tag.
  const Case cases[] = {
      {"A1 OK LOGIN completed", "A1", "OK", "LOGIN completed"},
      {"A4 NO [AUTHENTICATIONFAILED] Invalid credentials", "A4", "NO",
       "[AUTHENTICATIONFAILED] Invalid credentials"},
      {"* 23 EXISTS", "*", "23", "EXISTS"},
      {"* SEARCH 3 7 12", "*", "SEARCH", "3 7 12"},
      {"+ idling", "+", "idling", ""},
      {"+", "+", "", ""},
      {"A1  OK", "A1", "", "OK"},  // nothing is trimmed
      {"A1\tOK done", "A1\tOK", "done", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Response r = ParseLine(c.line);
    EXPECT_EQ(r.tag, c.tag);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.rest, c.rest);
    EXPECT_EQ(r.line, c.line);
  }
  EXPECT_TRUE(IsContinuation(ParseLine("+")));
  EXPECT_TRUE(IsUntagged(ParseLine("* OK")));
  EXPECT_TRUE(IsTagged(ParseLine("A7 OK"), "A7"));
  // Tags are compared with their case, unlike the status words and response names in the tests
  // below.
  EXPECT_FALSE(IsTagged(ParseLine("a7 OK"), "A7"));
}

TEST(CheckStatus, OnlyNoAndBadAreErrors) {
  auto no = CheckStatus(ParseLine("A1 no [TRYCREATE] missing"));
  // The status matches in any case, but the message always spells it NO.
  EXPECT_TRUE(base::Is(no, ErrServerNO));
  EXPECT_EQ(no.Message(), "imap: server said NO: [TRYCREATE] missing");
  auto bad = CheckStatus(ParseLine("A1 BAD parse error"));
  EXPECT_TRUE(base::Is(bad, ErrServerBAD));
  EXPECT_EQ(bad.Message(), "imap: server said BAD: parse error");
  // A line without a status and one with an unknown status count as no error, so a false result
  // does not prove that the server said OK.
  for (const char* line : {"A1 OK done", "A1 PREAUTH x", "* BYE", "A1", "A1 WHATEVER"}) {
    EXPECT_FALSE(CheckStatus(ParseLine(line))) << line;
  }
}

TEST(ParseExists, RecognisesOnlyAWholeUntaggedCount) {
  EXPECT_EQ(ParseExists(ParseLine("* 3 exists")), 3u);
  // Zero is a count and differs from no value, which is what the lines that are no EXISTS response
  // give.
  EXPECT_EQ(ParseExists(ParseLine("* 0 EXISTS")), 0u);
  EXPECT_EQ(ParseExists(ParseLine("* 4294967295 EXISTS")), 4294967295u);
  // One more than 32 bits hold: no value, rather than a count wrapped round to 0.
  EXPECT_FALSE(ParseExists(ParseLine("* 4294967296 EXISTS")));
  EXPECT_FALSE(ParseExists(ParseLine("* 3 EXISTS now")));
  EXPECT_FALSE(ParseExists(ParseLine("A1 3 EXISTS")));
  EXPECT_FALSE(ParseExists(ParseLine("* 3 RECENT")));
  EXPECT_FALSE(ParseExists(ParseLine("* -3 EXISTS")));
}

TEST(ParseSearchUIDs, CollectsNumbersUpToAModSeq) {
  using ::testing::ElementsAre;
  // The parenthesis ends the list, so 1234 must not turn up as a UID.
  EXPECT_THAT(*ParseSearchUIDs(ParseLine("* SEARCH 5 9 (MODSEQ 1234)")), ElementsAre(5, 9));
  // A word that is no number is passed over and reading goes on: 9 is still found after x.
  EXPECT_THAT(*ParseSearchUIDs(ParseLine("* search 5 x 9")), ElementsAre(5, 9));
  // Server order and duplicates are kept; a caller that needs a sorted or unique list has to see
  // to it.
  EXPECT_THAT(*ParseSearchUIDs(ParseLine("* SEARCH 9 5 5")), ElementsAre(9, 5, 5));
  // The double space yields no entry, and the number above 32 bits is skipped without losing the 2
  // behind it.
  EXPECT_THAT(*ParseSearchUIDs(ParseLine("* SEARCH 1  4294967296 2")), ElementsAre(1, 2));
  // A search without matches gives an empty list, while a line that is no SEARCH response gives no
  // value.
  auto bare = ParseSearchUIDs(ParseLine("* SEARCH"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->empty());
  EXPECT_FALSE(ParseSearchUIDs(ParseLine("A1 SEARCH 5")));
  EXPECT_FALSE(ParseSearchUIDs(ParseLine("* ESEARCH 5")));
}

TEST(ExtractBracketedCode, FindsTheValueIgnoringCase) {
  EXPECT_EQ(ExtractBracketedCode("OK [uidvalidity 9] ok", "UIDVALIDITY"), "9");
  EXPECT_EQ(ExtractBracketedCode("OK [UIDNEXT 42] Predicted", "UIDNEXT"), "42");
  // One space separates name and value; everything after it up to the bracket is kept, here the
  // second space, the 7 and the space behind it.
  EXPECT_EQ(ExtractBracketedCode("OK [HIGHESTMODSEQ  7 ] x", "HIGHESTMODSEQ"), " 7 ");
  // No value comes back when the code has none, when the closing bracket is missing, or when the
  // name stands outside brackets.
  EXPECT_FALSE(ExtractBracketedCode("OK [UIDNEXT] x", "UIDNEXT"));
  EXPECT_FALSE(ExtractBracketedCode("OK [UIDNEXT 4", "UIDNEXT"));
  EXPECT_FALSE(ExtractBracketedCode("OK UIDNEXT 4]", "UIDNEXT"));
}

TEST(ParseLiteralSize, ReadsTheAnnouncementAtTheEnd) {
  struct Case {
    std::string line;
    std::optional<uint64_t> size;
  };
  // The announcement has to close the line, with only trailing spaces allowed after it. The plus
  // of a non-synchronising literal is taken on either side of the number. {0} is a size of its own
  // and not the same as no announcement, and a number too large for 64 bits gives none.
  const Case cases[] = {
      {"* 1 FETCH (BODY[] {342}", 342},
      {"* 1 FETCH (BODY[] {342}   ", 342},
      {"{5+}", 5},
      {"{0}", 0},
      {"x {+7}", 7},
      {"x {-5}", std::nullopt},
      {"x {}", std::nullopt},
      {"x {12} tail", std::nullopt},
      {"x 12}", std::nullopt},
      {"x {1a}", std::nullopt},
      {"x {99999999999999999999999}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLiteralSize(c.line), c.size) << c.line;
}

TEST(QuoteString, EscapesQuoteAndBackslashAndRefusesLineBreaks) {
  EXPECT_EQ(*QuoteString(R"(a"b\c)"), R"("a\"b\\c")");
  EXPECT_EQ(*QuoteString(""), R"("")");
  EXPECT_EQ(*QuoteString("Grüße"), "\"Grüße\"");
  // The explicit length 3 keeps the NUL in the string; without it the constructor would stop after
  // "a".
  for (std::string unsafe : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto quoted = QuoteString(unsafe);
    ASSERT_FALSE(quoted.Ok());
    EXPECT_TRUE(base::Is(quoted.Err(), ErrUnsafeText));
  }
  // Quoting leaves umlauts as they are and reports no error, so whether a text has to go as a
  // literal is a separate question.
  EXPECT_TRUE(NeedsLiteral("pässwort"));
  EXPECT_FALSE(NeedsLiteral("password"));
}

// Flags go out unquoted: anything but one system flag or keyword atom would
// set other or more flags than meant, or leave the command unfinished.
TEST(CheckFlag, AcceptsExactlyOneFlagOrKeyword) {
  struct Case {
    std::string flag;
    const base::Error* cause;  // null: accepted
    std::string message;
  };
  // The last case has a space as well as a line break, yet the line break decides the error. A
  // backslash is accepted only in front of a system flag's name: alone, before * or inside a word
  // it is refused.
  const Case cases[] = {
      {"vemla-xrechnung", nullptr, ""},
      {"$Label1", nullptr, ""},
      {"\\Seen", nullptr, ""},
      {"bad keyword", &ErrNotOneFlag,
       "\"bad keyword\" contains a space: imap: not one flag or keyword"},
      {"a(b", &ErrNotOneFlag, ""},
      {"inv]", &ErrNotOneFlag, ""},
      {"{5}", &ErrNotOneFlag, ""},
      {"\\*", &ErrNotOneFlag, ""},
      {"\\", &ErrNotOneFlag, ""},
      {"a\\b", &ErrNotOneFlag, ""},
      {"Rechnung-ä", &ErrNotOneFlag, ""},
      {"", &ErrNotOneFlag, ""},
      {"k\r\nA2 EXPUNGE", &ErrUnsafeText, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    const base::Error err = CheckFlag(c.flag);
    if (c.cause == nullptr) {
      EXPECT_FALSE(err) << err;
      continue;
    }
    EXPECT_TRUE(base::Is(err, *c.cause)) << err;
    // An empty message means that only the cause is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(err.Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace imapclient
