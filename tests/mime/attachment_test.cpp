/*
 * Walks whole mail messages and checks which parts reach the callback, with what name, type and
 * content, and what the header summary holds. Messages come from fixture files or are built in the
 * tests; a helper runs the walk, copies each part handed on and keeps the error, so a test can see
 * what was delivered before a failure. Fixture tests in the parameterised class run with both line
 * ends. The rest cover stopping from the callback, abrupt ends, the candidate rule, deep nesting
 * and walks on several threads.
 */
#include "mime/attachment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mime {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;

std::string readMessage(const std::string& name) {
  // Opened as binary so that line ends reach the walk as stored. A file that cannot be opened is
  // reported as a test failure and gives an empty string.
  std::ifstream in(std::string(QUORBIT_TEST_DATA) + "/scanner/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Expects text with bare line feeds; a CRLF already present would become CR CR LF.
std::string withCRLF(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Takes out each CR, so one expected text serves both line ends. The tests built on it therefore
// cannot tell which line ends the walk handed over.
std::string withoutCR(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

// Holds copies, because the callback is given views and the candidates are compared after the walk
// has returned.
struct Candidate {
  std::string name;
  std::string type;
  std::string content;
};

// Error, summary and candidates can be filled together: a walk that fails late has already
// delivered the earlier parts.
struct WalkOutcome {
  base::Error err;
  HeaderSummary summary;
  std::vector<Candidate> candidates;
};

WalkOutcome walk(const std::string& message) {
  WalkOutcome out;
  out.err =
      Walk(message, &out.summary,
           [&](std::string_view name, std::string_view type, std::string_view content) {
             out.candidates.push_back({std::string(name), std::string(type), withoutCR(content)});
             // An empty error tells the walk to go on to the next part.
             return base::Error();
           });
  return out;
}

const std::string kXML = R"(<?xml version="1.0" encoding="UTF-8"?><Invoice/>)";

// Every fixture is walked as stored (LF line ends) and as it arrives from an
// IMAP server (CRLF); both must give the same candidates.
class LineEndTest : public ::testing::TestWithParam<bool> {
 protected:
  WalkOutcome WalkFile(const std::string& name) {
    std::string message = readMessage(name);
    // The parameter is true for CRLF; the fixtures themselves are stored with LF.
    return walk(GetParam() ? withCRLF(message) : message);
  }
};

TEST_P(LineEndTest, SinglePartPDF) {
  auto out = WalkFile("pdf_only.eml");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.summary.from, "Buchhaltung <rechnung@example.com>");
  EXPECT_EQ(out.summary.subject, "Rechnung 4711");
  // The date is passed on as header text, not parsed.
  EXPECT_EQ(out.summary.date, "Tue, 5 Mar 2024 14:07:09 +0100");
  EXPECT_THAT(out.candidates,
              ElementsAre(FieldsAre("Rechnung-4711.pdf", "application/pdf", "%PDF-1.7\n%fake\n")));
}

TEST_P(LineEndTest, NamesAndTypes) {
  auto out = WalkFile("names.eml");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.summary.from, "Jürgen Müller <j.mueller@example.com>");
  // ElementsAre wants exactly these parts in this order, so one handed on too many fails the test
  // as surely as one missing. SeveralThreadsAtOnce counts on there being seven.
  EXPECT_THAT(out.candidates,
              ElementsAre(
                  // by name, whatever the type; base64 undone
                  FieldsAre("Rechnung.XML", "application/octet-stream", kXML),
                  // the zip attachment is read but not passed on
                  FieldsAre("only-name.pdf", "application/pdf", "%PDF-1.4 only name"),
                  FieldsAre("filename.xml", "application/xml", "<a/>"),
                  // encoded words in file names decoded
                  FieldsAre("Rechnung März.pdf", "application/pdf", "%PDF-1.4 encoded word"),
                  // an octet-stream whose name ends in ".xml" only once decoded
                  FieldsAre("Rechnung.xml", "application/octet-stream", "not passed on"),
                  // no Content-Type: text/plain, a candidate by name only
                  FieldsAre("plain.xml", "text/plain", "<plain/>"),
                  // RFC 2231 continuation with an extended first segment
                  FieldsAre("Rechnung März.xml", "application/xml", "<continued/>")));
}

TEST_P(LineEndTest, ForwardedMessageIsNotSearched) {
  auto out = WalkFile("forwarded.eml");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_TRUE(out.candidates.empty());
}

TEST_P(LineEndTest, NestedMultipartsInDocumentOrder) {
  auto out = WalkFile("nested.eml");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_THAT(out.candidates, ElementsAre(FieldsAre("first.xml", "text/xml", "<first/>"),
                                          FieldsAre("second.pdf", "application/pdf", "%PDF second"),
                                          FieldsAre("third.xml", "application/xml", "<third/>")));
  // An empty date does not make the walk fail.
  EXPECT_EQ(out.summary.date, "");
}

TEST_P(LineEndTest, CharsetsConvertedToUTF8) {
  auto out = WalkFile("charsets.eml");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.summary.from, "\"Jürgen\" <j@example.com>");
  EXPECT_EQ(out.summary.subject, "Rechnung für März");
  // The content of the part is expected in UTF-8 too, not just the header fields.
  EXPECT_THAT(out.candidates, ElementsAre(FieldsAre("latin1.xml", "text/xml", "<grüße/>")));
}

TEST_P(LineEndTest, UnknownCharsetLeavesSubjectRaw) {
  auto out = WalkFile("subject_unknown_charset.eml");
  ASSERT_FALSE(out.err) << out.err.Message();
  // One unknown charset leaves the whole value undecoded, including the UTF-8 word that could be
  // read. The walk itself still succeeds and hands on the attachment.
  EXPECT_EQ(out.summary.subject, "=?x-no-such-charset?q?abc?= and =?utf-8?q?caf=C3=A9?=");
  EXPECT_EQ(out.candidates.size(), 1u);
}

TEST_P(LineEndTest, UnknownTransferEncodingOfSinglePartFailsBeforeSummary) {
  auto out = WalkFile("unknown_transfer_encoding.eml");
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.err.Message(), ::testing::HasSubstr("x-compressed"));
  // The subject is empty because the error arises before the summary is filled; in the next test,
  // where a later part fails, it is there.
  EXPECT_EQ(out.summary.subject, "");
  EXPECT_TRUE(out.candidates.empty());
}

TEST_P(LineEndTest, UnknownCharsetOfLaterPartFailsAfterEarlierCandidates) {
  auto out = WalkFile("unknown_charset_later.eml");
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.err.Message(), ::testing::HasSubstr("x-no-such-charset"));
  EXPECT_EQ(out.summary.subject, "later fault");
  // A candidate delivered before the fault is not taken back, so a caller has to reckon with parts
  // followed by an error.
  EXPECT_THAT(out.candidates,
              ElementsAre(FieldsAre("before.pdf", "application/pdf", "%PDF before")));
}

TEST_P(LineEndTest, BoundaryNeverClosedIsAnError) {
  auto out = WalkFile("unclosed_boundary.eml");
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.summary.subject, "unclosed");
  // The attachment is handed on first; the missing end of the multipart comes to light after it.
  EXPECT_THAT(out.candidates, ElementsAre(FieldsAre("a.pdf", "application/pdf", "%PDF a")));
}

// The generator puts LF or CRLF in the test names, so a failure shows which line ends caused it.
INSTANTIATE_TEST_SUITE_P(LineEnds, LineEndTest, ::testing::Values(false, true),
                         [](const auto& testCase) { return testCase.param ? "CRLF" : "LF"; });

// nested.eml holds three candidates, so a single call shows that the walk stopped. The error must
// come back as the same one, not wrapped, and the summary is complete before the first callback.
TEST(WalkTest, CallbackErrorEndsTheWalkUnchanged) {
  const base::Error stop = base::Error::New("done");
  HeaderSummary summary;
  int calls = 0;
  base::Error err = Walk(readMessage("nested.eml"), &summary,
                         [&](std::string_view, std::string_view, std::string_view) {
                           ++calls;
                           return stop;
                         });
  EXPECT_TRUE(err.SameAs(stop));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(summary.subject, "nested");
}

TEST(WalkTest, SummaryIsOptional) {
  int calls = 0;
  // A null summary is allowed and does not keep the parts from being handed on.
  base::Error err = Walk(readMessage("pdf_only.eml"), nullptr,
                         [&](std::string_view, std::string_view, std::string_view) {
                           ++calls;
                           return base::Error();
                         });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 1);
}

// Messages that end abruptly but completely are not mistaken for broken ones.
TEST(WalkTest, MessagesWithoutFinalLineEndAreWhole) {
  // The first ends right after the closing boundary, the second within the body. The third has no
  // body at all and still counts as one candidate, by its type.
  const char* messages[] = {
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
      "application/pdf\r\n\r\n%PDF\r\n--b--",
      "Content-Type: application/pdf\r\n\r\n%PDF",
      "Content-Type: application/pdf\r\n\r\n",
  };
  for (const char* message : messages) {
    auto out = walk(message);
    EXPECT_FALSE(out.err) << message << ": " << out.err.Message();
    EXPECT_EQ(out.candidates.size(), 1u) << message;
  }
}

// One attachment beside a text part: the walk hands it on by the candidate
// rule alone, never because its type or name merely mentions XML or PDF.
TEST(WalkTest, HandsOnByTheCandidateRule) {
  struct Case {
    // headers goes into the message as it stands and must not end in a line break, as one is added
    // after it.
    std::string name, headers;
    std::vector<Candidate> handedOn;
  };
  const std::vector<Case> cases = {
      {"spreadsheet",
       "Content-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet; "
       "name=\"Rechnung.xlsx\"\r\nContent-Disposition: attachment; filename=\"Rechnung.xlsx\"",
       {}},
      {"word document",
       "Content-Type: application/vnd.openxmlformats-officedocument.wordprocessingml.document\r\n"
       "Content-Disposition: attachment; filename=\"Rechnung.docx\"",
       {}},
      {"old Excel", "Content-Type: application/vnd.ms-excel; name=\"Rechnung.xls\"", {}},
      {"XML-based type", "Content-Type: application/vnd.example+xml; name=\"data.bin\"", {}},
      {"Office file named like XML",
       "Content-Type: application/octet-stream\r\n"
       "Content-Disposition: attachment; filename=\"rechnung.xml.docx\"",
       {}},
      {"name with a trailing space", "Content-Type: application/octet-stream; name=\"r.pdf \"", {}},
      {"type in upper case", "Content-Type: Application/PDF", {{"", "application/pdf", "ABC"}}},
      {"encoded-word name",
       "Content-Type: application/octet-stream\r\n"
       "Content-Disposition: attachment; filename=\"=?UTF-8?Q?Rechnung=2Exml?=\"",
       {{"Rechnung.xml", "application/octet-stream", "ABC"}}},
      {"RFC 2231 continuation",
       "Content-Type: application/octet-stream\r\n"
       "Content-Disposition: attachment;\r\n filename*0=\"Rechnung.X\";\r\n filename*1=\"ML\"",
       {{"Rechnung.XML", "application/octet-stream", "ABC"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text part in front has neither a matching type nor a name, so it adds no candidate. The
    // body QUJD is base64 for "ABC", the content expected above.
    const std::string message =
        "From: a@example.com\r\nSubject: one part\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nAnbei.\r\n"
        "--b\r\n" +
        c.headers + "\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\n--b--\r\n";
    auto out = walk(message);
    ASSERT_FALSE(out.err) << out.err.Message();
    // Has to be an ASSERT: the loop below indexes the candidates by the expected count.
    ASSERT_EQ(out.candidates.size(), c.handedOn.size());
    for (size_t i = 0; i < c.handedOn.size(); ++i) {
      EXPECT_THAT(out.candidates[i],
                  FieldsAre(c.handedOn[i].name, c.handedOn[i].type, c.handedOn[i].content));
    }
  }
}

TEST(WalkTest, EmptyMessageIsAnError) {
  auto out = walk("");
  EXPECT_TRUE(out.err);
  EXPECT_TRUE(out.candidates.empty());
}

// A message of `depth` multiparts, each holding the next, around one PDF.
std::string nestedMessage(int depth) {
  std::string message = "From: a@example.com\r\nSubject: deep\r\nMIME-Version: 1.0\r\n";
  // Each round writes the header of one multipart and opens its first part, whose header is the
  // next round's. For depth 2 that gives boundary b0, --b0, boundary b1, --b1, then the PDF.
  for (int i = 0; i < depth; ++i) {
    message += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
               std::to_string(i) + "\r\n";
  }
  // The line end after "%PDF deep" belongs to the boundary that follows, so it is not part of the
  // expected content.
  message += "Content-Type: application/pdf; name=\"deep.pdf\"\r\n\r\n%PDF deep\r\n";
  // Closes from the inside out, --b1-- before --b0-- for depth 2.
  for (int i = depth - 1; i >= 0; --i) message += "--b" + std::to_string(i) + "--\r\n";
  return message;
}

TEST(WalkTest, DeepNestingIsWalked) {
  auto out = walk(nestedMessage(1000));
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_THAT(out.candidates, ElementsAre(FieldsAre("deep.pdf", "application/pdf", "%PDF deep")));
}

// 1000 levels must pass and 5000 must be refused with an error; where between them the limit lies
// is left open.
TEST(WalkTest, ExcessiveNestingIsAnError) {
  auto out = walk(nestedMessage(5000));
  EXPECT_TRUE(out.err);
}

TEST(WalkTest, SeveralThreadsAtOnce) {
  const std::string message = readMessage("names.eml");
  std::vector<std::thread> threads;
  // Sized before the threads start and not changed afterwards. Each thread adds to its own
  // element, so no lock is needed.
  std::vector<size_t> counts(4);
  for (size_t t = 0; t < counts.size(); ++t) {
    // t is captured by value, since the loop changes it while earlier threads run; the message is
    // shared and only read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) counts[t] += walk(message).candidates.size();
    });
  }
  // The counts may be read only after the joins.
  for (auto& thread : threads) thread.join();
  // Twenty walks with the seven candidates of names.eml each.
  for (size_t count : counts) EXPECT_EQ(count, 20u * 7u);
}

}  // namespace
}  // namespace mime
