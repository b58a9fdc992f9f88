// The summary of a header block read alone must match what the attachment
// walk gives for the whole message, since both fill the same message line.

#include "mime/header_summary.h"

#include <gtest/gtest.h>

#include "mime/attachment.h"

namespace mime {
namespace {

TEST(SummarizeHeader, MatchesTheWalkOfTheWholeMessage) {
  struct Case {
    const char* name;
    std::string header;
  } cases[] = {
      {"plain",
       "From: a@example.org\r\nSubject: hello\r\nDate: Tue, 5 Mar 2024 14:07:09 +0100\r\n"},
      {"folded and encoded",
       "Subject: =?utf-8?q?Rechnung_f=C3=BCr?=\r\n =?utf-8?q?_M=C3=A4rz?=\r\nFROM: "
       "=?iso-8859-1?q?J=F6rg?= <j@example.org>\r\n"},
      {"first of repeated fields", "Subject: first\r\nSubject: second\r\nDate: x\r\nDate: y\r\n"},
      {"bare line feeds", "From: b@example.org\nSubject: lf\n"},
      {"message-id folded, spaced, in any case",
       "message-id:\r\n  <r42@lieferant.example> \r\nMessage-ID: <second@example>\r\n"},
      {"none of the fields", "X-Other: 1\r\n"},
      {"the info mark, folded, first of two",
       "x-quorbit-info: user-guide-v1\r\n  continued\r\nX-Quorbit-Info: second\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = c.header + "\r\nbody\r\n";
    HeaderSummary walked;
    ASSERT_FALSE(Walk(message, &walked, [](auto, auto, auto) { return base::Error(); }));
    const HeaderSummary alone = SummarizeHeader(c.header + "\r\n");
    EXPECT_EQ(alone.from, walked.from);
    EXPECT_EQ(alone.subject, walked.subject);
    EXPECT_EQ(alone.date, walked.date);
    EXPECT_EQ(alone.messageID, walked.messageID);
    EXPECT_EQ(alone.infoMark, walked.infoMark);
  }
  EXPECT_EQ(SummarizeHeader("X-Quorbit-Info: user-guide-v1\r\n\r\n").infoMark, "user-guide-v1");
  EXPECT_EQ(SummarizeHeader("Message-ID:\r\n  <r42@lieferant.example> \r\n\r\n").messageID,
            "<r42@lieferant.example>");
  // What is not a header block gives nothing rather than a guess.
  const HeaderSummary broken = SummarizeHeader("Subject: x\r\nno colon here\r\n\r\n");
  EXPECT_EQ(broken.subject, "");
}

}  // namespace
}  // namespace mime
