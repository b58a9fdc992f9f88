// Envelope listing's lenient readers and the UID set.
#include "imapclient/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/quote.h"
#include "error_printer.h"
#include "imapclient/errors.h"
#include "imapclient/search.h"

namespace imapclient {
namespace {

// A run is a step of exactly one upwards between neighbours, so the order of the list survives:
// 5,6,7,3,4 gives "5:7,3:4", while the descending 7,6 and the repeated 5,5 stay single items. The
// step is taken in 32 bits, which is why 4294967295 followed by 0 also counts as a run.
TEST(FormatUIDSet, CompressesRunsInTheGivenOrder) {
  struct Case {
    std::vector<UID> uids;
    std::string set;
  };
  const Case cases[] = {
      {{}, ""},        {{3, 4, 5, 9}, "3:5,9"}, {{5, 6, 7, 3, 4}, "5:7,3:4"},
      {{7, 6}, "7,6"}, {{5, 5}, "5,5"},         {{4294967295u, 0}, "4294967295:0"},
      {{1}, "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUIDSet(c.uids), c.set);
}

TEST(ParseIMAPDate, ReadsTheEnvelopeLayouts) {
  struct Case {
    std::string text;
    int64_t unix;
    int offset;
  };
  // 10:00 at +0100 is 09:00 UTC, or 1709629200; 10:00 at -0230 is 12:30 UTC, 12600 seconds later.
  // Weekday, letter case and extra spaces do not change the result.
  const Case cases[] = {
      {"Tue, 5 Mar 2024 10:00:00 +0100", 1709629200, 3600},
      {"Tue, 05 Mar 2024 10:00:00 +0100", 1709629200, 3600},
      {"5 Mar 2024 10:00:00 -0230", 1709641800, -9000},
      {"tue,  5  mar 2024  9:00:00  +0000", 1709629200, 0},
      {"Tue, 5 Mar 2024 09:00:00 UTC", 1709629200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseIMAPDate(c.text);
    // ASSERT rather than EXPECT, because the next lines read the value, which a failed result does
    // not hold.
    ASSERT_TRUE(t.Ok()) << t.Err();
    // Instant and offset are checked apart, since several rows share one instant and differ only
    // in offset.
    EXPECT_EQ(t->Unix(), c.unix);
    EXPECT_EQ(t->offsetSeconds, c.offset);
  }
  // Each text breaks one rule, such as a trailing comment, a two-digit year or missing seconds.
  // 3024 is a leap year, so its 29 February exists and only the range can refuse it.
  for (std::string bad : {"Tue, 5 Mar 2024 10:00:00 +0100 (CET)", "5 Mar 24 10:00:00 +0100",
                          "31 Feb 2024 10:00:00 +0000", "5 Mar 2024 10:00 +0000",
                          "5 Mar 2024 10:00:00 CET", "Xyz, 5 Mar 2024 10:00:00 +0000", "",
                          // beyond the clock's range
                          "29 Feb 3024 00:00:00 +0000", "1 Jan 0000 00:00:00 +0000"}) {
    auto t = ParseIMAPDate(bad);
    ASSERT_FALSE(t.Ok()) << bad;
    EXPECT_EQ(t.Err().Message(), "cannot parse date: " + base::Quote(bad));
  }
}

// NIL becomes empty in either case and with blanks around it. A lone quote has no closing partner
// and comes back unchanged, as does an atom.
TEST(Unquote, HandlesNilQuotesAndEscapes) {
  EXPECT_EQ(Unquote("  NIL "), "");
  EXPECT_EQ(Unquote("nil"), "");
  EXPECT_EQ(Unquote(R"("say \"hi\"")"), R"(say "hi")");
  EXPECT_EQ(Unquote(R"("a\\b")"), R"(a\b)");
  EXPECT_EQ(Unquote("atom"), "atom");
  EXPECT_EQ(Unquote("\""), "\"");
}

// An address is a list of name, route, mailbox and host, and the last two are joined as they are,
// without quoting "a b" again. If the host is NIL or missing, or the list never closes, the result
// is empty rather than half an address.
TEST(ExtractFirstAddress, TakesMailboxAndHostOfTheFirst) {
  EXPECT_EQ(ExtractFirstAddress(R"((("Alice" NIL "alice" "example.org")("B" NIL "b" "x.y")))"),
            "alice@example.org");
  EXPECT_EQ(ExtractFirstAddress(R"(((NIL NIL "a b" "c")))"), "a b@c");
  EXPECT_EQ(ExtractFirstAddress(R"((("Q \"x\" y" NIL "q" "h")))"), "q@h");
  EXPECT_EQ(ExtractFirstAddress("NIL"), "");
  EXPECT_EQ(ExtractFirstAddress(R"(((NIL NIL "group" NIL)))"), "");  // group start
  EXPECT_EQ(ExtractFirstAddress(R"(((NIL NIL "a")))"), "");
  EXPECT_EQ(ExtractFirstAddress("(("), "");
}

// The parser returns a plain MessageInfo with no error, so whatever it cannot read keeps its empty
// or zero value.
TEST(ParseFetchResponse, FillsWhatItFinds) {
  const std::string full =
      R"(12 FETCH (UID 42 FLAGS (\Seen $Label1) ENVELOPE ("Tue, 5 Mar 2024 10:00:00 +0100" )"
      R"("Re: \"quoted\" subject" (("Alice" NIL "alice" "example.org")) NIL NIL NIL NIL NIL NIL )"
      R"("<id@x>")))";
  MessageInfo info = ParseFetchResponse(full);
  EXPECT_EQ(info.uid, 42u);
  EXPECT_THAT(info.flags, ::testing::ElementsAre("\\Seen", "$Label1"));
  EXPECT_EQ(info.subject, R"(Re: "quoted" subject)");
  EXPECT_EQ(info.from, "alice@example.org");
  EXPECT_EQ(info.date.Unix(), 1709629200);

  struct Case {
    std::string name, text;
    UID uid;
    std::string from, subject;
    bool zeroDate;
  };
  // One unreadable part must not cost the others: the date with a comment stays zero while sender
  // and subject are still filled, and the line that breaks off at {12} still yields its UID.
  // 4294967296 is one more than 32 bits hold and reads as no UID. The x delimiter is needed where
  // the text itself contains a parenthesis followed by a quote.
  const Case cases[] = {
      {"nil from and subject",
       R"(1 FETCH (UID 7 ENVELOPE ("5 Mar 2024 10:00:00 +0000" NIL NIL NIL NIL NIL NIL NIL NIL NIL)))",
       7, "", "", false},
      {"group address", R"(1 FETCH (UID 7 ENVELOPE (NIL "s" ((NIL NIL "undisclosed" NIL)))))", 7,
       "", "s", true},
      {"date with comment",
       R"x(1 FETCH (UID 7 ENVELOPE ("Tue, 5 Mar 2024 10:00:00 +0100 (CET)" "s" ((NIL NIL "a" "b")))))x",
       7, "a@b", "s", true},
      {"subject as literal",
       "1 FETCH (UID 8 FLAGS (\\Seen) ENVELOPE (\"Tue, 5 Mar 2024 10:00:00 +0100\" {12}", 8, "", "",
       true},
      {"no uid", R"(1 FETCH (FLAGS (\Seen)))", 0, "", "", true},
      {"uid overflow", R"(1 FETCH (UID 4294967296))", 0, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageInfo m = ParseFetchResponse(c.text);
    EXPECT_EQ(m.uid, c.uid);
    EXPECT_EQ(m.from, c.from);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.date.IsZero(), c.zeroDate);
  }
}

// Items keep their quotes and parentheses, and a parenthesis inside a quoted string does not nest.
// The number 5 and the literal marker {3} do not appear among the items.
TEST(SplitEnvelopeFields, KeepsTopLevelItems) {
  EXPECT_THAT(SplitEnvelopeFields(R"x("d" "s (x)" (("n" NIL "m" "h")) NIL 5 {3})x"),
              ::testing::ElementsAre(R"("d")", R"x("s (x)")x", R"((("n" NIL "m" "h")))", "NIL"));
  EXPECT_THAT(SplitQuotedFields(R"("a b"  NIL "c\"d e")"),
              ::testing::ElementsAre(R"("a b")", "NIL", R"("c\"d e")"));
}

TEST(BuildSearchCommand, JoinsTheCriteriaInOrder) {
  base::Time since = base::Time::WithOffset(
      base::SysClock::time_point(std::chrono::seconds(1709596800)), 3600);  // 5-Mar-2024 01:00
  struct Case {
    std::string name;
    SearchCriteria criteria;
    std::string text;
  };
  // Builds criteria inside the table, so that each row names only the fields it sets.
  auto with = [](auto fill) {
    SearchCriteria c;
    fill(c);
    return c;
  };
  // The search starts one past uidAfter, so 41 gives 42:*, and 4294967295 wraps to 0. An empty
  // header value is still sent, as "". "Grüße" has five letters but seven bytes in UTF-8, and the
  // literal's count is in bytes.
  const Case cases[] = {
      {"none", {}, "UID SEARCH ALL"},
      {"since", with([&](auto& c) { c.since = since; }), "UID SEARCH SINCE 5-Mar-2024"},
      {"condstore resume", with([](auto& c) { c.uidAfter = 41, c.modSeq = 900; }),
       "UID SEARCH UID 42:* MODSEQ 900"},
      {"after last exit", with([&](auto& c) { c.uidAfter = 41, c.since = since; }),
       "UID SEARCH UID 42:* SINCE 5-Mar-2024"},
      {"wrap", with([](auto& c) { c.uidAfter = 4294967295u; }), "UID SEARCH UID 0:*"},
      {"keywords", with([](auto& c) { c.flag = "vemla-xrechnung", c.notFlag = "$Junk"; }),
       "UID SEARCH KEYWORD vemla-xrechnung UNKEYWORD $Junk"},
      {"header", with([](auto& c) { c.header = "X-Quorbit-Info", c.value = ""; }),
       R"(UID SEARCH HEADER X-Quorbit-Info "")"},
      {"header 8-bit", with([](auto& c) { c.header = "Subject", c.value = "Grüße"; }),
       "UID SEARCH HEADER Subject {7}Grüße"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = BuildSearchCommand(c.criteria);
    ASSERT_TRUE(line.Ok()) << line.Err();
    EXPECT_EQ(line->Text(), c.text);
  }
  // A line break in the value would end the command and let the rest, "A9 LOGOUT", be read as a
  // command of its own, so building must fail instead of quoting it.
  SearchCriteria injected;
  injected.header = "Subject";
  injected.value = "x\r\nA9 LOGOUT";
  EXPECT_TRUE(base::Is(BuildSearchCommand(injected).Err(), ErrUnsafeText));
}

}  // namespace
}  // namespace imapclient
