// The line functions: splitting, status, EXISTS, SEARCH, codes, literals, quoting.
#include "imapclient/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_printer.h"

namespace imapclient {
namespace {

TEST(ParseLine, SplitsAtTheFirstTwoSpaces) {
  struct Case {
    std::string line, tag, status, rest;
  };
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
    response r = parseLine(c.line);
    EXPECT_EQ(r.tag, c.tag);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.rest, c.rest);
    EXPECT_EQ(r.line, c.line);
  }
  EXPECT_TRUE(isContinuation(parseLine("+")));
  EXPECT_TRUE(isUntagged(parseLine("* OK")));
  EXPECT_TRUE(isTagged(parseLine("A7 OK"), "A7"));
  EXPECT_FALSE(isTagged(parseLine("a7 OK"), "A7"));
}

TEST(CheckStatus, OnlyNoAndBadAreErrors) {
  auto no = checkStatus(parseLine("A1 no [TRYCREATE] missing"));
  EXPECT_TRUE(base::Is(no, ErrServerNO));
  EXPECT_EQ(no.Message(), "imap: server said NO: [TRYCREATE] missing");
  auto bad = checkStatus(parseLine("A1 BAD parse error"));
  EXPECT_TRUE(base::Is(bad, ErrServerBAD));
  EXPECT_EQ(bad.Message(), "imap: server said BAD: parse error");
  for (const char* line : {"A1 OK done", "A1 PREAUTH x", "* BYE", "A1", "A1 WHATEVER"}) {
    EXPECT_FALSE(checkStatus(parseLine(line))) << line;
  }
}

TEST(ParseExists, RecognisesOnlyAWholeUntaggedCount) {
  EXPECT_EQ(parseExists(parseLine("* 3 exists")), 3u);
  EXPECT_EQ(parseExists(parseLine("* 0 EXISTS")), 0u);
  EXPECT_EQ(parseExists(parseLine("* 4294967295 EXISTS")), 4294967295u);
  EXPECT_FALSE(parseExists(parseLine("* 4294967296 EXISTS")));
  EXPECT_FALSE(parseExists(parseLine("* 3 EXISTS now")));
  EXPECT_FALSE(parseExists(parseLine("A1 3 EXISTS")));
  EXPECT_FALSE(parseExists(parseLine("* 3 RECENT")));
  EXPECT_FALSE(parseExists(parseLine("* -3 EXISTS")));
}

TEST(ParseSearchUIDs, CollectsNumbersUpToAModSeq) {
  using ::testing::ElementsAre;
  EXPECT_THAT(*parseSearchUIDs(parseLine("* SEARCH 5 9 (MODSEQ 1234)")), ElementsAre(5, 9));
  EXPECT_THAT(*parseSearchUIDs(parseLine("* search 5 x 9")), ElementsAre(5, 9));
  EXPECT_THAT(*parseSearchUIDs(parseLine("* SEARCH 9 5 5")), ElementsAre(9, 5, 5));
  EXPECT_THAT(*parseSearchUIDs(parseLine("* SEARCH 1  4294967296 2")), ElementsAre(1, 2));
  auto bare = parseSearchUIDs(parseLine("* SEARCH"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->empty());
  EXPECT_FALSE(parseSearchUIDs(parseLine("A1 SEARCH 5")));
  EXPECT_FALSE(parseSearchUIDs(parseLine("* ESEARCH 5")));
}

TEST(ExtractBracketedCode, FindsTheValueIgnoringCase) {
  EXPECT_EQ(extractBracketedCode("OK [uidvalidity 9] ok", "UIDVALIDITY"), "9");
  EXPECT_EQ(extractBracketedCode("OK [UIDNEXT 42] Predicted", "UIDNEXT"), "42");
  EXPECT_EQ(extractBracketedCode("OK [HIGHESTMODSEQ  7 ] x", "HIGHESTMODSEQ"), " 7 ");
  EXPECT_FALSE(extractBracketedCode("OK [UIDNEXT] x", "UIDNEXT"));
  EXPECT_FALSE(extractBracketedCode("OK [UIDNEXT 4", "UIDNEXT"));
  EXPECT_FALSE(extractBracketedCode("OK UIDNEXT 4]", "UIDNEXT"));
}

TEST(ParseLiteralSize, ReadsTheAnnouncementAtTheEnd) {
  struct Case {
    std::string line;
    std::optional<uint64_t> size;
  };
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
  for (const auto& c : cases) EXPECT_EQ(parseLiteralSize(c.line), c.size) << c.line;
}

TEST(QuoteString, EscapesQuoteAndBackslashAndRefusesLineBreaks) {
  EXPECT_EQ(*quoteString(R"(a"b\c)"), R"("a\"b\\c")");
  EXPECT_EQ(*quoteString(""), R"("")");
  EXPECT_EQ(*quoteString("Grüße"), "\"Grüße\"");
  for (std::string unsafe : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto quoted = quoteString(unsafe);
    ASSERT_FALSE(quoted.ok());
    EXPECT_TRUE(base::Is(quoted.error(), ErrUnsafeText));
  }
  EXPECT_TRUE(needsLiteral("pässwort"));
  EXPECT_FALSE(needsLiteral("password"));
}

}  // namespace
}  // namespace imapclient
