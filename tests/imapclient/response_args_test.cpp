// The one reader of response values, and the readers built on it taking
// what real servers send: any letter case, extra spaces, any item order.
#include "imapclient/response_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_printer.h"
#include "imapclient/body_structure.h"
#include "imapclient/capability.h"
#include "imapclient/envelope.h"
#include "imapclient/outline_fetch.h"
#include "imapclient/parser.h"

namespace imapclient {
namespace {

// The values in a compact notation: atoms as sent, NIL, "string",
// {literal}, {+literal}, (list), [code]; an unclosed list lacks its bracket.
std::string show(const std::vector<ResponseArg>& args);

std::string show(const ResponseArg& arg) {
  switch (arg.kind) {
    case ResponseArg::Kind::kAtom:
      return arg.text;
    case ResponseArg::Kind::kNil:
      return "NIL";
    case ResponseArg::Kind::kString:
      return "\"" + arg.text + "\"";
    case ResponseArg::Kind::kLiteral:
      return (arg.nonSynchronising ? "{+" : "{") + arg.text + "}";
    case ResponseArg::Kind::kList:
      // The bracket is left out when the reader did not meet it, so a test can tell a list that
      // was cut short, "(a", from a closed one, "(a)".
      return "(" + show(arg.items) + (arg.closed ? ")" : "");
    case ResponseArg::Kind::kCode:
      return "[" + show(arg.items) + (arg.closed ? "]" : "");
  }
  return "?";
}

std::string show(const std::vector<ResponseArg>& args) {
  std::string out;
  for (const auto& arg : args) out += (out.empty() ? "" : " ") + show(arg);
  return out;
}

// The length announced is a count of bytes, not letters, as IMAP requires: "UID 99\r\n" becomes
// {8}, and "Grüße" in UTF-8 becomes {7}.
std::string lit(std::string_view data) {
  return "{" + std::to_string(data.size()) + "}\r\n" + std::string(data);
}

TEST(ReadResponseArgs, BuildsTheTreeOfValues) {
  struct Case {
    std::string name, text, tree;
    bool ok;
  };
  const Case cases[] = {
      {"FETCH with section, origin and literal",
       "* 3 FETCH (UID 9 BODY[HEADER.FIELDS (SUBJECT)]<0> " + lit("a\r\nb") + ")",
       "* 3 FETCH (UID 9 BODY[HEADER.FIELDS (SUBJECT)]<0> {a\r\nb})", true},
      {"spaces anywhere, nil in any case", "  ( a   (b \"c\\\"d\\\\\")  nil Nil )  ",
       "(a (b \"c\"d\\\") NIL NIL)", true},
      {"response code and text", "* OK [PERMANENTFLAGS (\\Seen \\*)] Limited",
       "* OK [PERMANENTFLAGS (\\Seen \\*)] Limited", true},
      {"non-synchronising literal", "x {2+}\r\nab", "x {+ab}", true},
      {"empty list and string", "() \"\"", "() \"\"", true},
      {"8-bit quoted string", "\"Grüße\"", "\"Grüße\"", true},
      // What stands before a fault stays; a list cut short keeps its items.
      {"unterminated string", "(a \"bc", "(a", false},
      {"bad escape", R"(("a\b"))", "(", false},
      {"CR in a quoted string", "\"a\rb\"", "", false},
      {"literal longer than the text", "(a {5}\r\nabc)", "(a", false},
      {"literal without CRLF", "(a {3}abc)", "(a", false},
      {"literal with a sign", "{-1}\r\n", "", false},
      {"bracket that closes nothing", "a) b", "a", false},
      {"wrong bracket", "(a]", "(a", false},
      {"section without its bracket", "BODY[1.MIME x", "", false},
      {"control character", "a \x01", "a", false},
      {"lines end outside a literal", "a\r\n", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseArgs read = ReadResponseArgs(c.text);
    // The tree is compared for failing rows too, since the values read before a fault are part of
    // the result. A literal announced with five bytes has only the four of "abc)" left, so the
    // list keeps its a and stays open.
    EXPECT_EQ(show(read.args), c.tree);
    EXPECT_EQ(read.Ok(), c.ok) << read.fault;
  }
}

TEST(ReadResponseArgs, KeepsSpacingAndOffsetsForStrictReaders) {
  // The list opens at offset 1 and closes at 7, so start is 1 and end, one past the bracket, is 8.
  // The spaces at 3 and 4 count for b, the one at 6 for the closing bracket, and the one at 10
  // follows the last value.
  const std::string text = " (a  b ) c ";
  const ResponseArgs read = ReadResponseArgs(text);
  ASSERT_TRUE(read.Ok()) << read.fault;
  ASSERT_EQ(read.args.size(), 2u);
  const ResponseArg& list = read.args[0];
  EXPECT_EQ(list.spacesBefore, 1u);
  EXPECT_EQ(list.spacesBeforeClose, 1u);
  EXPECT_EQ(text.substr(list.start, list.end - list.start), "(a  b )");
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0].spacesBefore, 0u);
  EXPECT_EQ(list.items[1].spacesBefore, 2u);
  EXPECT_EQ(read.trailingSpaces, 1u);
  // A limit on the values leaves the rest unread, whatever it holds.
  const ResponseArgs first = ReadResponseArgs("* OK [UIDNEXT 9] a ) \"b", 3);
  // The limit counts values at the top level, a code with all it holds being one: *, OK and the
  // code make three. Reading ends right after the code, at offset 16, so the stray bracket and the
  // open string behind it raise no fault.
  EXPECT_TRUE(first.Ok()) << first.fault;
  EXPECT_EQ(show(first.args), "* OK [UIDNEXT 9]");
  EXPECT_EQ(first.end, 16u);
}

TEST(ReadResponseArgs, RefusesNestingBeyondTheLimit) {
  // Exactly kMaxArgDepth nested lists must still be read; the one pair added below makes the first
  // depth that is refused, which pins the limit from both sides.
  const std::string deepest = std::string(kMaxArgDepth, '(') + std::string(kMaxArgDepth, ')');
  EXPECT_TRUE(ReadResponseArgs(deepest).Ok());
  const std::string deeper = "(" + deepest + ")";
  EXPECT_FALSE(ReadResponseArgs(deeper).Ok());
  // A hostile answer of nothing but openings ends at the limit too.
  EXPECT_FALSE(ReadResponseArgs(std::string(1 << 20, '(')).Ok());
}

// Each row is a response as some server sends it; `old` marks the rows the
// readers before the one tokenizer got wrong.
TEST(ParseFetchResponse, TakesItemsInAnyCaseOrderAndSpacing) {
  const std::string envelope =
      R"(("Tue, 5 Mar 2024 10:00:00 +0100" "Rechnung" (("A" NIL "a" "x.org")) NIL NIL NIL NIL NIL NIL NIL))";
  struct Case {
    std::string name, text;
    UID uid;
    std::string flags, subject, from;
  };
  // The rows with X-GUID and with the literal hold the letters UID where no such item stands. A
  // plain search of the text could settle on abc or 99; reading value by value gives 7.
  const Case cases[] = {
      {"upper case", "1 FETCH (UID 7 FLAGS (\\Seen))", 7, "\\Seen", "", ""},
      {"lower case uid (old)", "1 FETCH (uid 7 FLAGS (\\Seen))", 7, "\\Seen", "", ""},
      {"mixed case uid (old)", "1 FETCH (Uid 7)", 7, "", "", ""},
      {"lower case flags (old)", "1 FETCH (flags (\\Seen $Invoice) uid 7)", 7, "\\Seen $Invoice",
       "", ""},
      {"UID after FLAGS and BODY", "1 FETCH (FLAGS () BODY[HEADER] \"x\" UID 7)", 7, "", "", ""},
      {"BODY[...] before UID, lower case", "1 FETCH (body[header] NIL UID 7)", 7, "", "", ""},
      {"extra spaces between items (old)", "1 FETCH ( FLAGS  (\\Seen)   UID  7 )", 7, "\\Seen", "",
       ""},
      {"extra spaces inside lists", "1 FETCH (UID 7 FLAGS ( \\Seen  $Invoice ))", 7,
       "\\Seen $Invoice", "", ""},
      {"an item whose name ends in UID (old)", "1 FETCH (X-GUID abc UID 7)", 7, "", "", ""},
      {"UID text in a literal (old)", "1 FETCH (BODY[HEADER] " + lit("UID 99\r\n") + " UID 7)", 7,
       "", "", ""},
      {"lower case envelope (old)", "1 FETCH (UID 7 envelope " + envelope + ")", 7, "", "Rechnung",
       "a@x.org"},
      {"subject as a literal (old)",
       "1 FETCH (UID 7 ENVELOPE (NIL " + lit("Grüße") +
           " ((nil nil \"a\" \"x.org\")) nil nil nil nil nil nil nil))",
       7, "", "Grüße", "a@x.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MessageInfo info = ParseFetchResponse(c.text);
    EXPECT_EQ(info.uid, c.uid);
    // Both sides are compared in printed form, which also checks the order of the flags. An empty
    // column becomes an empty list here, so the row does not depend on what SplitFields makes of
    // an empty text.
    EXPECT_EQ(::testing::PrintToString(info.flags),
              ::testing::PrintToString(c.flags.empty() ? std::vector<std::string>{}
                                                       : SplitFields(c.flags)));
    EXPECT_EQ(info.subject, c.subject);
    EXPECT_EQ(info.from, c.from);
  }
}

TEST(StrictFetchReaders, TakeExtraSpacesBetweenItemsButNotInsideStructures) {
  // A complete single text part with exactly one space between its fields, so the spacing varied
  // in the rows lies outside the structure.
  const std::string plain = R"(("text" "plain" NIL NIL NIL "7bit" 1 1))";
  struct Case {
    std::string name, response;
  };
  const Case structures[] = {
      {"lower case", "* 1 fetch (uid 7 bodystructure " + plain + ")"},
      {"two spaces between items (old)", "* 1 FETCH (UID 7  BODYSTRUCTURE " + plain + ")"},
      {"spaces inside the item list (old)", "* 1 FETCH ( UID 7 BODYSTRUCTURE " + plain + " )"},
      {"spaces in the head (old)",
       "*  1  FETCH  (FLAGS (\\Seen) UID 7 BODYSTRUCTURE " + plain + ")"},
  };
  for (const auto& c : structures) {
    SCOPED_TRACE(c.name);
    auto fetched = ParseStructureFetch(c.response);
    ASSERT_TRUE(fetched.Ok()) << fetched.Err();
    EXPECT_EQ(fetched->uid, 7u);
    EXPECT_TRUE(fetched->structure);
  }
  const Case sections[] = {
      {"lower case body[header] and nil", "* 1 FETCH (uid 7 body[header] nil)"},
      {"literal then two spaces (old)", "* 1 FETCH (body[header] " + lit("abc") + "  UID 7)"},
  };
  for (const auto& c : sections) {
    SCOPED_TRACE(c.name);
    auto fetched = ParseSectionFetch(c.response);
    ASSERT_TRUE(fetched.Ok()) << fetched.Err();
    EXPECT_EQ(fetched->uid, 7u);
    // The section is sent in lower case but stored under its upper-case name. In the first row its
    // value is nil, and the entry must exist all the same, so its presence is checked and not its
    // text.
    EXPECT_EQ(fetched->sections.count("HEADER"), 1u);
  }
  auto outline = ParseOutlineFetch("*  1 FETCH (body[1.mime]  \"a\" Uid 7 RFC822.size 3)");
  ASSERT_TRUE(outline.Ok()) << outline.Err();
  EXPECT_EQ(outline->uid, 7u);
  EXPECT_EQ(outline->outline.sections.at("1.MIME"), "a");
  // The structure itself keeps to the grammar: a wrong answer could rule out
  // a message that carries an invoice.
  EXPECT_FALSE(ParseStructureFetch(
                   R"(* 1 FETCH (UID 7 BODYSTRUCTURE ("text"  "plain" NIL NIL NIL "7bit" 1 1)))")
                   .Ok());
}

TEST(ExtractBracketedCode, FindsCodesInAnyCaseAndSpacing) {
  struct Case {
    std::string text, code;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"OK [uidvalidity 5] x", "UIDVALIDITY", "5"},
      {"OK [UIDNEXT 9]", "uidnext", "9"},
      {"OK [CopyUID 5 1:2 7:8] done", "COPYUID", "5 1:2 7:8"},
      {"OK [CAPABILITY IMAP4rev1 idle] ready", "CAPABILITY", "IMAP4rev1 idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The code sent and the code asked for may differ in case, while the value keeps the case it
    // was sent in: "IMAP4rev1 idle" is not folded.
    EXPECT_EQ(ExtractBracketedCode(c.text, c.code), c.value);
  }
}

TEST(HasCapability, MatchesNamesInAnyCase) {
  const std::vector<std::string> caps = {"IMAP4rev1", "idle", "Auth=Plain", "UIDPLUS"};
  struct Case {
    std::string name;
    bool offered;
  };
  // The whole name has to match: AUTH is not offered although Auth=Plain begins with it, while
  // AUTH=PLAIN is.
  const Case cases[] = {{"IDLE", true},       {"idle", true},     {"AUTH=PLAIN", true},
                        {"auth=plain", true}, {"uidplus", true},  {"MOVE", false},
                        {"AUTH", false},      {"IMAP4REV1", true}};
  for (const auto& c : cases) EXPECT_EQ(HasCapability(caps, c.name), c.offered) << c.name;
}

}  // namespace
}  // namespace imapclient
