// BODYSTRUCTURE answers as servers send them, parsed into the part tree;
// malformed ones refused; whole FETCH responses read off a connection.
#include "imapclient/body_structure.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error_printer.h"
#include "imapclient/command.h"
#include "imapclient/conn.h"
#include "imapclient/net_conn.h"
#include "imapclient/part_sections.h"

namespace imapclient {
namespace {

// A string as an IMAP literal, as the server sends it.
std::string lit(std::string_view text) { return fmt::format("{{{}}}\r\n{}", text.size(), text); }

// Gives the list as "(a=1 b=2)", and as "()" when there are no parameters. Values are written raw,
// without quoting, so an empty value reads "x=" and a quote inside a value appears as it is.
std::string describeParams(const std::vector<BodyParam>& params) {
  std::string out = "(";
  for (const auto& p : params) {
    // The string starts as "(", so a length above 1 means a parameter is already in it and a
    // separator is due.
    if (out.size() > 1) out += ' ';
    out += p.attribute + "=" + p.value;
  }
  return out + ")";
}

// One line per tree: type/subtype(params) encoding octets/lines, then the
// disposition (? when the server sent none, NIL when it sent NIL), then the
// children in brackets.
std::string describe(const BodyStructure& b) {
  std::string out = b.type + "/" + b.subtype + describeParams(b.params);
  // A multipart has no encoding or size of its own, so its line goes straight from the parameters
  // to the disposition.
  if (b.kind != BodyStructure::Kind::kMultipart) {
    out += fmt::format(" {} {}", b.encoding, b.octets);
    // A line count belongs to text and message parts. Text of 12 octets and 1 line gives "12/1", a
    // PDF of 4096 octets just "4096", so the expected line also shows which kind the parser chose.
    if (b.kind != BodyStructure::Kind::kBasic) out += fmt::format("/{}", b.lines);
  }
  // dispositionSent has to be looked at first: the optional is empty both when the answer stopped
  // before this field and when the server sent NIL, and the flag tells the two apart.
  if (!b.dispositionSent) {
    out += " dsp=?";
  } else if (!b.disposition) {
    out += " dsp=NIL";
  } else {
    out += " dsp=" + b.disposition->kind + describeParams(b.disposition->params);
  }
  // An envelope without a subject still prints "env=NIL", so it differs from a part that has no
  // envelope, where nothing is printed.
  if (b.envelope) out += " env=" + b.envelope->subject.value_or("NIL");
  // parts holds the children of a multipart, and for an attached message the one body inside it.
  // Both are printed by the same recursion, which is why a forwarded multipart shows up as a
  // bracket within a bracket.
  if (!b.parts.empty()) {
    out += " [";
    for (size_t i = 0; i < b.parts.size(); ++i) {
      if (i > 0) out += "; ";
      out += describe(b.parts[i]);
    }
    out += "]";
  }
  return out;
}

// 12 octets and 1 line, then the four extension fields, all NIL: MD5, disposition, language and
// location. Since the disposition is present as NIL, this part is described with "dsp=NIL". Tests
// below also cut off its last character to reopen the list and append further fields.
constexpr std::string_view kDovecotText =
    R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 12 1 NIL NIL NIL NIL))";
// No line count follows the 4096 octets, because this is not a text part. The first piece ends in
// a space, which separates the NIL for the MD5 from the disposition once the two literals are
// joined.
constexpr std::string_view kDovecotPDF =
    R"(("application" "pdf" ("name" "Rechnung.pdf") NIL NIL "base64" 4096 NIL )"
    R"(("attachment" ("filename" "Rechnung.pdf")) NIL NIL))";

// n multiparts around one text part: n + 1 levels.
std::string nested(int n) {
  std::string text(kDovecotText);
  // Each round wraps the text so far as the single child of a new multipart: nested(0) is the bare
  // text part, nested(2) is that part inside two "mixed" lists.
  for (int i = 0; i < n; ++i) text = "(" + text + " \"mixed\")";
  return text;
}

// Each answer is parsed and flattened by describe, so one string comparison covers types,
// parameters, sizes, disposition and nesting. Types and attribute names keep the case the server
// used, while recognising them ignores case: "TEXT" still gets its line count.
TEST(ParseBodyStructure, ReadsServerAnswersIntoTheTree) {
  struct Case {
    std::string name, answer, tree;
  };
  // The ten envelope fields in their fixed order: date, subject, from, sender, reply-to, to, cc,
  // bcc, in-reply-to and message ID. The fourth address list holds two addresses with no space
  // between them, as the grammar has it.
  const std::string envelope =
      R"(("Tue, 5 Mar 2024 10:00:00 +0100" "Rechnung 42" (("Shop" NIL "billing" "shop.example")))"
      R"( (("Shop" NIL "billing" "shop.example")) (("Shop" NIL "billing" "shop.example")))"
      R"( ((NIL NIL "kunde" "example.org")("Zweite" NIL "b" "example.org")) NIL NIL NIL)"
      R"( "<1@shop.example>"))";
  // Answers may end early: "md5 only" stops before the disposition and so expects "dsp=?". The
  // literals count bytes, so "Rechnung März.pdf", 17 characters, is announced as {18} in UTF-8. In
  // the last case "message" alone does not make a message part: after the 300 octets of a
  // delivery-status come the extension fields, without envelope, body or line count.
  const Case cases[] = {
      {"dovecot single text", std::string(kDovecotText),
       "text/plain(charset=us-ascii) 7bit 12/1 dsp=NIL"},
      {"cyrus upper case",
       R"(("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL "7BIT" 12 1 NIL NIL NIL NIL))",
       "TEXT/PLAIN(CHARSET=US-ASCII) 7BIT 12/1 dsp=NIL"},
      {"no extension data, lower-case nil", R"(("text" "plain" nil nil nil "7bit" 0 0))",
       "text/plain() 7bit 0/0 dsp=?"},
      {"md5 only", R"(("application" "octet-stream" NIL NIL NIL "base64" 10 "Q2hlY2s="))",
       "application/octet-stream() base64 10 dsp=?"},
      {"disposition without parameters",
       R"(("application" "octet-stream" NIL NIL NIL "base64" 10 NIL ("attachment" NIL)))",
       "application/octet-stream() base64 10 dsp=attachment()"},
      {"multipart/mixed with a PDF",
       "(" + std::string(kDovecotText) + std::string(kDovecotPDF) +
           R"( "mixed" ("boundary" "b1") NIL NIL NIL))",
       "multipart/mixed(boundary=b1) dsp=NIL [text/plain(charset=us-ascii) 7bit 12/1 dsp=NIL; "
       "application/pdf(name=Rechnung.pdf) base64 4096 dsp=attachment(filename=Rechnung.pdf)]"},
      {"alternative and an inline image",
       R"(((("text" "plain" ("charset" "utf-8") NIL NIL "quoted-printable" 120 4 NIL NIL NIL NIL))"
       R"(("text" "html" ("charset" "utf-8") NIL NIL "quoted-printable" 900 20 NIL NIL NIL NIL))"
       R"( "alternative" ("boundary" "alt") NIL NIL NIL))"
       R"(("image" "png" ("name" "logo.png") "<logo@x>" "Logo" "base64" 1000 NIL)"
       R"( ("inline" ("filename" "logo.png")) NIL NIL) "mixed" ("boundary" "mix") NIL NIL NIL))",
       "multipart/mixed(boundary=mix) dsp=NIL [multipart/alternative(boundary=alt) dsp=NIL "
       "[text/plain(charset=utf-8) quoted-printable 120/4 dsp=NIL; text/html(charset=utf-8) "
       "quoted-printable 900/20 dsp=NIL]; image/png(name=logo.png) base64 1000 "
       "dsp=inline(filename=logo.png)]"},
      {"multipart without extension data",
       R"((("text" "plain" NIL NIL NIL "7bit" 1 1)("text" "html" NIL NIL NIL "7bit" 1 1) "ALTERNATIVE"))",
       "multipart/ALTERNATIVE() dsp=? [text/plain() 7bit 1/1 dsp=?; text/html() 7bit 1/1 dsp=?]"},
      {"attached message with its body",
       "(" + std::string(kDovecotText) + R"(("message" "rfc822" NIL NIL NIL "7bit" 5000 )" +
           envelope + " (" + std::string(kDovecotText) + std::string(kDovecotPDF) +
           R"( "mixed" ("boundary" "inner") NIL NIL NIL) 80 NIL ("attachment" ("filename" "fwd.eml")) NIL NIL))"
           R"( "mixed" ("boundary" "outer") NIL NIL NIL))",
       "multipart/mixed(boundary=outer) dsp=NIL [text/plain(charset=us-ascii) 7bit 12/1 dsp=NIL; "
       "message/rfc822() 7bit 5000/80 dsp=attachment(filename=fwd.eml) env=Rechnung 42 "
       "[multipart/mixed(boundary=inner) dsp=NIL [text/plain(charset=us-ascii) 7bit 12/1 dsp=NIL; "
       "application/pdf(name=Rechnung.pdf) base64 4096 dsp=attachment(filename=Rechnung.pdf)]]]"},
      {"literals for 8-bit and quotes",
       R"(("application" "pdf" ("name" )" + lit("Rechnung März.pdf") +
           R"() NIL NIL "base64" 10 NIL ("attachment" ("filename" )" + lit("a \"b\".pdf") +
           ")) NIL NIL)",
       "application/pdf(name=Rechnung März.pdf) base64 10 dsp=attachment(filename=a \"b\".pdf)"},
      {"literal type, empty literal, quoted escapes",
       "(" + lit("TEXT") + R"( "plain" ("x" )" + lit("") +
           R"( "y" "a\"b\\c") NIL NIL "7bit" 1 1 NIL NIL NIL NIL))",
       "TEXT/plain(x= y=a\"b\\c) 7bit 1/1 dsp=NIL"},
      {"language list, location and further extensions",
       R"(("application" "pdf" NIL NIL NIL "base64" 10 NIL NIL ("de" "en") "http://x" 7 ("a" (1 NIL)) "z"))",
       "application/pdf() base64 10 dsp=NIL"},
      {"attached global message",
       R"(("message" "global" NIL NIL NIL "8bit" 70 )" + envelope + " " +
           std::string(kDovecotText) + " 3 NIL NIL NIL NIL)",
       "message/global() 8bit 70/3 dsp=NIL env=Rechnung 42 "
       "[text/plain(charset=us-ascii) 7bit 12/1 dsp=NIL]"},
      {"other message types are basic parts",
       R"(("message" "delivery-status" NIL NIL NIL "7bit" 300 NIL NIL NIL NIL))",
       "message/delivery-status() 7bit 300 dsp=NIL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseBodyStructure(c.answer);
    // This must be an ASSERT, since the next line dereferences the result. A failure ends the
    // whole test, so later cases do not run; the trace names the one that failed.
    ASSERT_TRUE(parsed.Ok()) << parsed.Err();
    EXPECT_EQ(describe(*parsed), c.tree);
  }
}

// One attached message that fills the fields describe does not print: ID, description, MD5,
// language, location and the envelope beyond its subject. NIL and set values are mixed within the
// envelope, so a parser that shifted by one field would put a value in the wrong place.
TEST(ParseBodyStructure, KeepsTheFieldsTheTreeLineLeavesOut) {
  auto parsed = ParseBodyStructure(
      R"(("message" "rfc822" ("x" "y") "<id@x>" "Weitergeleitet" "7bit" 500 ("Tue, 5 Mar 2024)"
      R"( 10:00:00 +0100" NIL ((NIL NIL "a" "x.org")) NIL NIL ((NIL NIL "b" "y.org")("B" "@r" "c")"
      R"( "y.org")) NIL NIL "<r@x>" NIL) ("text" "plain" NIL NIL NIL "7bit" 1 1) 9 "bWQ1")"
      R"( ("inline" NIL) "de" "cid:loc"))");
  ASSERT_TRUE(parsed.Ok()) << parsed.Err();
  const BodyStructure& b = *parsed;
  EXPECT_EQ(b.kind, BodyStructure::Kind::kMessage);
  EXPECT_EQ(b.id, "<id@x>");
  EXPECT_EQ(b.description, "Weitergeleitet");
  EXPECT_EQ(b.md5, "bWQ1");
  // The server may send a single language as a plain string instead of a list; it arrives as a
  // list of one.
  EXPECT_EQ(b.languages, std::vector<std::string>{"de"});
  EXPECT_EQ(b.location, "cid:loc");
  ASSERT_TRUE(b.envelope);
  EXPECT_EQ(b.envelope->date, "Tue, 5 Mar 2024 10:00:00 +0100");
  // NIL becomes an empty optional, not an empty string. The "NIL" in the tree lines comes from
  // describe.
  EXPECT_FALSE(b.envelope->subject);
  ASSERT_EQ(b.envelope->from.size(), 1u);
  EXPECT_EQ(b.envelope->from[0].mailbox, "a");
  // A NIL sender stays empty even though from is set: the parser reports what was sent and does
  // not copy from into it.
  EXPECT_TRUE(b.envelope->sender.empty());
  ASSERT_EQ(b.envelope->to.size(), 2u);
  // The four address fields are name, route, mailbox and host. The second recipient sets all of
  // them, so a swap of two would be noticed here.
  EXPECT_EQ(b.envelope->to[1].name, "B");
  EXPECT_EQ(b.envelope->to[1].route, "@r");
  EXPECT_EQ(b.envelope->to[1].host, "y.org");
  EXPECT_EQ(b.envelope->inReplyTo, "<r@x>");
  EXPECT_FALSE(b.envelope->messageID);
  // The body of an attached message is stored as its one child, so code that walks parts reaches
  // it in the same way as the children of a multipart.
  ASSERT_EQ(b.parts.size(), 1u);
  EXPECT_EQ(b.parts[0].kind, BodyStructure::Kind::kText);
}

// Refusal is strict down to the single space: an answer that differs from the grammar in one place
// gives an error, not a partly filled tree.
TEST(ParseBodyStructure, RefusesWhatItDoesNotFullyUnderstand) {
  const std::string text(kDovecotText);
  struct Case {
    std::string name, answer;
  };
  // Most entries are a valid answer with one thing wrong. The envelope that is too short has nine
  // NILs instead of ten, and {20} announces more bytes than the six that follow. The trailing
  // cases show that the text has to end with the closing bracket, so a caller must remove the CRLF
  // before parsing. Where the last character of text is cut off, the list is open again and the
  // appended field stands in the place of a further extension.
  const Case cases[] = {
      {"empty", ""},
      {"empty list", "()"},
      {"NIL media type", R"((NIL "plain" NIL NIL NIL "7bit" 1 1))"},
      {"NIL subtype", R"(("text" NIL NIL NIL NIL "7bit" 1 1))"},
      {"atom for a string", R"((text "plain" NIL NIL NIL "7bit" 1 1))"},
      {"NIL encoding", R"(("text" "plain" NIL NIL NIL NIL 1 1))"},
      {"text without line count", R"(("text" "plain" NIL NIL NIL "7bit" 12))"},
      {"basic part without octets", R"(("application" "pdf" NIL NIL NIL "base64"))"},
      {"line count on a basic part", R"(("application" "pdf" NIL NIL NIL "base64" 10 12))"},
      {"message without envelope", R"(("message" "rfc822" NIL NIL NIL "7bit" 10 )" + text + " 1)"},
      {"envelope one field short",
       R"(("message" "rfc822" NIL NIL NIL "7bit" 10 (NIL NIL NIL NIL NIL NIL NIL NIL NIL) )" +
           text + " 1)"},
      {"address with three fields",
       R"(("message" "rfc822" NIL NIL NIL "7bit" 10 (NIL NIL ((NIL "a" "x.org")) NIL NIL NIL NIL)"
       R"( NIL NIL NIL) )" +
           text + " 1)"},
      {"empty address list",
       R"(("message" "rfc822" NIL NIL NIL "7bit" 10 (NIL NIL () NIL NIL NIL NIL NIL NIL NIL) )" +
           text + " 1)"},
      {"parameter without value", R"(("text" "plain" ("charset") NIL NIL "7bit" 1 1))"},
      {"empty parameter list", R"(("text" "plain" () NIL NIL "7bit" 1 1))"},
      {"disposition without parameter field",
       R"(("application" "pdf" NIL NIL NIL "base64" 10 NIL ("attachment")))"},
      {"disposition as a bare string",
       R"(("application" "pdf" NIL NIL NIL "base64" 10 NIL "attachment"))"},
      {"empty language list", R"(("application" "pdf" NIL NIL NIL "base64" 10 NIL NIL ()))"},
      {"atom as extension", text.substr(0, text.size() - 1) + " FOO)"},
      {"empty extension list", text.substr(0, text.size() - 1) + " ())"},
      {"NIL run into an atom", R"(("text" "plain" NIL NILX NIL "7bit" 1 1))"},
      {"two spaces", R"(("text" "plain"  NIL NIL NIL "7bit" 1 1))"},
      {"space between bodies", "(" + text + " " + text + " \"mixed\")"},
      {"multipart without subtype", "(" + text + text + ")"},
      {"multipart with NIL subtype", "(" + text + text + " NIL)"},
      {"signed number", R"(("text" "plain" NIL NIL NIL "7bit" -1 1))"},
      {"number beyond 64 bits", R"(("text" "plain" NIL NIL NIL "7bit" 99999999999999999999 1))"},
      {"bad escape", R"(("text" "pl\ain" NIL NIL NIL "7bit" 1 1))"},
      {"unterminated string", R"(("text" "plain)"},
      {"CR in a quoted string", "(\"text\" \"pl\rain\" NIL NIL NIL \"7bit\" 1 1)"},
      {"NUL in a quoted string",
       "(\"text\" \"pl" + std::string(1, '\0') + "ain\" NIL NIL NIL \"7bit\" 1 1)"},
      {"literal longer than the text", "(\"text\" {20}\r\nplain)"},
      {"literal without CRLF", "(\"text\" {5}plain NIL NIL NIL \"7bit\" 1 1)"},
      {"non-synchronising literal", "(\"text\" {5+}\r\nplain NIL NIL NIL \"7bit\" 1 1)"},
      {"unbalanced: missing close", text.substr(0, text.size() - 1)},
      {"unbalanced: extra close", text + ")"},
      {"trailing garbage", text + " x"},
      {"trailing space", text + " "},
      {"trailing CRLF", text + "\r\n"},
      {"too deep", nested(kMaxStructureDepth)},
      {"extension nested too deep", text.substr(0, text.size() - 1) + " " +
                                        std::string(kMaxStructureDepth, '(') + "1" +
                                        std::string(kMaxStructureDepth, ')') + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseBodyStructure(c.answer);
    // The message is evaluated just when the check fails, which means when there is a tree, so
    // dereferencing parsed here does not touch an error result.
    EXPECT_FALSE(parsed.Ok()) << describe(*parsed);
  }
  // The deepest accepted tree, for contrast with "too deep".
  auto deepest = ParseBodyStructure(nested(kMaxStructureDepth - 1));
  // nested(n) has n + 1 levels, so this tree has exactly kMaxStructureDepth levels and is
  // accepted, while "too deep" above has one more. Together they pin the limit from both sides.
  EXPECT_TRUE(deepest.Ok()) << deepest.Err();
}

// Items may come in any order and in either case, and FLAGS and MODSEQ are read past. UID and
// structure are both optional in the result, so a caller has to check for them: a FETCH with
// nothing but flags is valid and has neither.
TEST(ParseStructureFetch, TakesUIDAndStructureFromTheResponse) {
  const std::string text(kDovecotText);
  struct Case {
    std::string response;
    uint32_t sequence;
    std::optional<UID> uid;
    bool structure;
  };
  // The last UID, 4294967295, is the largest that fits in 32 bits; the refused list below has the
  // number one above it.
  const Case cases[] = {
      {"* 1 FETCH (UID 7 BODYSTRUCTURE " + text + ")", 1, 7, true},
      {"* 2 fetch (BODYSTRUCTURE " + text + " uid 8)", 2, 8, true},
      {"* 3 FETCH (FLAGS (\\Seen $Junk) UID 9 MODSEQ (12345) BODYSTRUCTURE " + text + ")", 3, 9,
       true},
      {"* 4 FETCH (FLAGS ())", 4, std::nullopt, false},
      {"* 5 FETCH (UID 4294967295 FLAGS (\\Answered))", 5, 4294967295u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    auto fetched = ParseStructureFetch(c.response);
    ASSERT_TRUE(fetched.Ok()) << fetched.Err();
    EXPECT_EQ(fetched->sequence, c.sequence);
    EXPECT_EQ(fetched->uid, c.uid);
    EXPECT_EQ(fetched->structure.has_value(), c.structure);
  }
  // Besides broken syntax this covers well-formed responses that must not pass: an item given
  // twice, zero as a UID or sequence number, an empty item list, section data, and lines that are
  // not a FETCH at all. A bad structure makes the whole response fail instead of leaving the
  // structure empty.
  const std::string refused[] = {
      "* 1 FETCH (UID 7 BODY[] " + lit("abc") + ")",
      "* 1 FETCH (UID 7 UID 7)",
      "* 1 FETCH (UID 7 BODYSTRUCTURE " + text + " BODYSTRUCTURE " + text + ")",
      "* 1 FETCH (UID 0)",
      "* 0 FETCH (UID 7)",
      "* 1 FETCH (UID 4294967296)",
      "* 1 FETCH ()",
      "* 1 FETCH (UID 7",
      "* 1 FETCH (UID 7) extra",
      "* 1 FETCH (UID 7 BODYSTRUCTURE (\"text\"))",
      "* 1 EXPUNGE",
      "A1 OK FETCH done",
      "* 1 FETCH (FLAGS (\\Seen \\))",
  };
  for (const std::string& response : refused) {
    SCOPED_TRACE(response);
    EXPECT_FALSE(ParseStructureFetch(response).Ok());
  }
}

// Section names are folded to upper case, so "body[header]" is stored under "HEADER". The origin
// in "BODY[1.2.MIME]<0>" is not part of the key, and a NIL section is kept with an empty value,
// which tells it from one that was not sent.
TEST(ParseSectionFetch, TakesEachSectionOnceAndNothingElse) {
  auto fetched =
      ParseSectionFetch("* 3 FETCH (uid 9 body[header] " + lit("A: b\r\n\r\n") +
                        R"( BODY[1.2.MIME]<0> "C: d" BODY[2.MIME] nil FLAGS () MODSEQ (4)))");
  ASSERT_TRUE(fetched.Ok()) << fetched.Err();
  EXPECT_EQ(fetched->sequence, 3u);
  EXPECT_EQ(fetched->uid, 9u);
  EXPECT_EQ(fetched->sections,
            (std::map<std::string, std::string>{
                {"1.2.MIME", "C: d"}, {"2.MIME", ""}, {"HEADER", "A: b\r\n\r\n"}}));
  // The first entry is a duplicate because names are compared after folding: 1.MIME and 1.mime are
  // the same section. The last one passes the length 3 explicitly, as a string built from the bare
  // literal would end at the NUL and hold just "a".
  const std::string refused[] = {
      R"(* 1 FETCH (UID 7 BODY[1.MIME] "a" BODY[1.mime] "b"))",
      R"(* 1 FETCH (UID 7 BODY[] "a"))",
      R"(* 1 FETCH (UID 7 BODY[HEADER.FIELDS (SUBJECT)] "a"))",
      R"(* 1 FETCH (UID 7 BODY[1.MIME]<> "a"))",
      R"(* 1 FETCH (UID 7 BODY[1.MIME] a))",
      R"(* 1 FETCH (UID 7 BODY[1.MIME]"a"))",
      "* 1 FETCH (UID 7 BODYSTRUCTURE " + std::string(kDovecotText) + ")",
      "* 1 FETCH (UID 7 BODY[1.MIME] " + lit(std::string("a\0b", 3)) + ")",
  };
  for (const std::string& response : refused) {
    SCOPED_TRACE(response);
    EXPECT_FALSE(ParseSectionFetch(response).Ok());
  }
}

// Multiparts inside the root are listed as well as the parts within them, a parent before its
// children. The root itself has no number, so a message that is a single part expects an empty
// line.
TEST(LeafSections, ListsEveryPartWhoseHeaderTheWalkReads) {
  const std::string text(kDovecotText);
  const std::string pdf(kDovecotPDF);
  const std::string envelope = "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)";
  auto mixed = [](const std::string& parts) { return "(" + parts + R"( "mixed"))"; };
  std::string deepest = "1";
  // The tree for this case has kMaxStructureDepth - 1 multiparts around the text, and the root is
  // not numbered, so the text's section has kMaxStructureDepth - 1 components. With a limit of 4
  // that would be "1.1.1".
  for (int i = 1; i < kMaxStructureDepth - 1; ++i) deepest += ".1";
  struct Case {
    std::string name, answer, sections;
  };
  // In "nested multiparts" the third child is a multipart holding a multipart holding the PDF,
  // which gives 3, 3.1 and 3.1.1. An attached message gets its own number but is not entered: its
  // inner text and PDF do not appear as 2.1 and 2.2.
  const Case cases[] = {
      {"single part", text, ""},
      {"single attached message",
       R"(("message" "rfc822" NIL NIL NIL "7bit" 10 )" + envelope + " " + mixed(text + pdf) + " 1)",
       ""},
      {"text and a PDF", mixed(text + pdf), "1 2"},
      {"nested multiparts", mixed(mixed(text + text) + pdf + mixed(mixed(pdf))),
       "1 1.1 1.2 2 3 3.1 3.1.1"},
      {"attached message taken whole",
       mixed(text + R"(("message" "rfc822" NIL NIL NIL "7bit" 10 )" + envelope + " " +
             mixed(text + pdf) + " 1)"),
       "1 2"},
      {"as deep as the parser goes", nested(kMaxStructureDepth - 1), "... " + deepest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto structure = ParseBodyStructure(c.answer);
    ASSERT_TRUE(structure.Ok()) << structure.Err();
    std::vector<std::string> sections = LeafSections(*structure);
    std::string joined;
    for (const auto& section : sections) joined += (joined.empty() ? "" : " ") + section;
    // A leading "... " marks an expectation of the last section alone; substr(4) drops the marker.
    // The count is checked as well, and first, because back() needs a list that is not empty.
    if (c.sections.starts_with("... ")) {
      ASSERT_EQ(sections.size(), static_cast<size_t>(kMaxStructureDepth - 1));
      EXPECT_EQ(sections.back(), c.sections.substr(4));
    } else {
      EXPECT_EQ(joined, c.sections);
    }
  }
  // A hand-built tree deeper than any answer: listed down to the limit only.
  BodyStructure tree;
  // The pointer steps down into the child just added. It stays valid because each parts vector
  // gets a single element and is not grown again.
  BodyStructure* level = &tree;
  for (int i = 0; i < kMaxStructureDepth + 5; ++i) {
    level->kind = BodyStructure::Kind::kMultipart;
    level->parts.emplace_back();
    level = &level->parts.back();
  }
  // Unbounded, the walk would list kMaxStructureDepth + 5 sections here. It has to keep the limit
  // itself, since a tree built in code has not been through the parser's depth check.
  EXPECT_EQ(LeafSections(tree).size(), static_cast<size_t>(kMaxStructureDepth - 1));
}

// A connection whose server has sent `bytes` and closed its end.
Conn replay(std::string_view bytes) {
  int fds[2];
  // EXPECT is used in this helper because ASSERT returns without a value, which a function
  // returning a Conn cannot do.
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Nothing reads the other end yet, so the bytes have to fit into the socket buffer. A much
  // larger replay would block in this call.
  EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Bytes already written stay readable after the close. Without it, a read past them would wait
  // for more data instead of seeing the end of the stream.
  close(fds[1]);
  auto raw = NetConn::Adopt(fds[0], "replay");
  EXPECT_TRUE(raw.Ok()) << raw.Err();
  return Conn(std::move(*raw), nullptr);
}

// A literal's content may contain line breaks, so the rest of a response has to be read by byte
// count. Here the first literal is {9}, as "März.pdf" has 8 characters but 9 bytes, and the second
// is {4} with a CRLF in the middle.
TEST(ReadWholeResponse, GivesTheResponseWithItsLiteralsForTheParser) {
  const std::string response =
      "* 3 FETCH (UID 9 BODYSTRUCTURE (\"application\" \"pdf\" (\"name\" " + lit("März.pdf") +
      ") NIL " + lit("x\r\ny") + " \"base64\" 10 NIL NIL NIL NIL))";
  Conn c = replay(response + "\r\nA1 OK done\r\n");
  auto first = c.ReadLine();
  ASSERT_TRUE(first.Ok()) << first.Err();
  // The caller reads the first line itself and passes it on parsed; ReadWholeResponse then takes
  // from the connection what is still missing.
  auto whole = ReadWholeResponse(c, ParseLine(*first), 1 << 20);
  ASSERT_TRUE(whole.Ok()) << whole.Err();
  // Two checks are needed: Ok says the connection could be read, and the inner value is empty when
  // the response was dropped for its size.
  ASSERT_TRUE(*whole);
  // The literal headers are kept and the final CRLF is gone, which is the form ParseStructureFetch
  // accepts.
  EXPECT_EQ(**whole, response);
  auto fetched = ParseStructureFetch(**whole);
  ASSERT_TRUE(fetched.Ok()) << fetched.Err();
  EXPECT_EQ(fetched->uid, 9u);
  ASSERT_TRUE(fetched->structure);
  EXPECT_EQ(fetched->structure->params[0].value, "März.pdf");
  EXPECT_EQ(fetched->structure->description, "x\r\ny");
  // Reading on shows that exactly one response was consumed, with nothing taken from the line
  // after it.
  auto next = c.ReadLine();
  ASSERT_TRUE(next.Ok()) << next.Err();
  EXPECT_EQ(*next, "A1 OK done");
}

TEST(ReadWholeResponse, DropsAnOversizedResponseButStaysInStep) {
  const std::string big(100, 'x');
  // With a limit of 64 the 100 bytes cross it in three places: inside a literal, in the text after
  // a literal, and in the first line, before the literal has been read. In the third case the line
  // is already too long but still announces {1}, and that byte has to be consumed too.
  const std::string responses[] = {
      "* 1 FETCH (UID 1 BODYSTRUCTURE (" + lit(big) + " " + lit("y") + "))",
      "* 1 FETCH (UID 1 BODYSTRUCTURE (" + lit("y") + " \"" + big + "\"))",
      "* 1 FETCH (UID 1 BODYSTRUCTURE (\"" + big + "\" " + lit("y") + "))",
  };
  for (const std::string& response : responses) {
    SCOPED_TRACE(response);
    Conn c = replay(response + "\r\n* 2 FETCH (UID 2)\r\n");
    auto first = c.ReadLine();
    ASSERT_TRUE(first.Ok()) << first.Err();
    auto whole = ReadWholeResponse(c, ParseLine(*first), 64);
    ASSERT_TRUE(whole.Ok()) << whole.Err();
    // Too large is not an error: the result is Ok with no value, and the connection can still be
    // used.
    EXPECT_FALSE(*whole);
    auto next = c.ReadLine();
    ASSERT_TRUE(next.Ok()) << next.Err();
    // If part of the dropped response were left unread, its remainder would come back here in
    // place of the next response.
    EXPECT_EQ(*next, "* 2 FETCH (UID 2)");
  }
}

// The server announces 10 bytes, sends 3 and closes. That is a failure of the connection and must
// not look like the empty result of an oversized response, after which a caller may read on.
TEST(ReadWholeResponse, CutShortLiteralIsAnError) {
  Conn c = replay("* 1 FETCH (UID 1 BODYSTRUCTURE {10}\r\nabc");
  auto first = c.ReadLine();
  ASSERT_TRUE(first.Ok()) << first.Err();
  EXPECT_FALSE(ReadWholeResponse(c, ParseLine(*first), 1 << 20).Ok());
}

}  // namespace
}  // namespace imapclient
