// Which messages the MIME headers of their parts keep for a full fetch.
#include "scanner/part_header_rule.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace scanner {
namespace {

// Each case changes only the header of section 2, while the top-level header and section 1 stay
// harmless, so the expected result rests on that one text. A repeated field counts in either
// position: a PDF type is found whether it comes first or last, and field names and types match in
// any letter case.
TEST(HeadersMayHoldCandidate, KeepsEveryFieldTheWalkCouldRead) {
  // The subject ends in .pdf in every case, so the cases that expect false also show that a name
  // counts only in certain fields and not anywhere in the header text.
  const std::string head =
      "Subject: Rechnung.pdf\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  const std::string text = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  struct Case {
    std::string name;
    std::string part;  // the header of section 2, "2.MIME"
    bool keep;
  };
  // Two things lead to true. Either a type or a file name points to PDF or XML once folded lines,
  // pieces and encodings are undone: "Rechnung.x" and "ml" join to "Rechnung.xml", though neither
  // piece ends in .xml. Or the text does not read as one clean header, such as a line without a
  // colon or text after the blank line, and nothing can be ruled out. For names the last extension
  // decides, so rechnung.xml.docx is not kept.
  const Case cases[] = {
      {"plain text and an image",
       "Content-Type: image/png; name=\"logo.png\"\r\nContent-Disposition: inline\r\n\r\n", false},
      {"no fields of interest", "Content-Transfer-Encoding: base64\r\nX-Note: pdf\r\n\r\n", false},
      {"first of two Content-Type fields",
       "Content-Type: application/pdf\r\nContent-Type: text/plain\r\n\r\n", true},
      {"last of two Content-Type fields",
       "Content-Type: text/plain\r\ncontent-type: Application/PDF\r\n\r\n", true},
      {"first of two Content-Disposition fields",
       "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
       "filename=\"R.xml\"\r\nContent-Disposition: inline\r\n\r\n",
       true},
      {"last of two Content-Disposition fields",
       "Content-Disposition: inline\r\nCONTENT-DISPOSITION: attachment; filename=R.XML\r\n\r\n",
       true},
      {"folded line",
       "Content-Type: application/octet-stream;\r\n\tname=\"Rechnung\r\n .pdf\"\r\n\r\n", true},
      {"name only whole across RFC 2231 pieces",
       "Content-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n"
       " filename*0=\"Rechnung.x\";\r\n filename*1=\"ml\"\r\n\r\n",
       true},
      {"RFC 2231 percent-encoded in an unknown character set",
       "Content-Type: application/octet-stream; name*=x-unknown''R%2Ep%64f\r\n\r\n", true},
      {"encoded-word name",
       "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
       "filename=\"=?UTF-8?B?UmVjaG51bmcucGRm?=\"\r\n\r\n",
       true},
      {"encoded word split across RFC 2231 pieces",
       "Content-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n"
       " filename*0=\"=?utf-8?q?R\";\r\n filename*1=\"e.pdf?=\"\r\n\r\n",
       true},
      {"last of two Content-Type names",
       "Content-Type: application/octet-stream; name=a.bin\r\n"
       "Content-Type: application/octet-stream; name=a.pdf\r\n\r\n",
       true},
      {"spreadsheet",
       "Content-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet;\r\n"
       " name=\"Rechnung.xlsx\"\r\nContent-Disposition: attachment; "
       "filename=\"Rechnung.xlsx\"\r\n\r\n",
       false},
      {"Office file named like XML",
       "Content-Type: application/vnd.openxmlformats-officedocument.wordprocessingml.document\r\n"
       "Content-Disposition: attachment; filename*=utf-8''rechnung.xml.docx\r\n\r\n",
       false},
      {"XML-based type named data.bin",
       "Content-Type: application/vnd.example+xml; name=data.bin\r\n\r\n", false},
      {"other parameters mention XML and PDF",
       "Content-Type: application/octet-stream; x-type=pdf\r\n"
       "Content-Disposition: attachment; filename=a.bin; x-source=export.xml\r\n\r\n",
       false},
      {"encoded Office name",
       "Content-Type: application/vnd.ms-excel\r\nContent-Disposition: attachment;"
       " filename=\"=?utf-8?q?Liste_pdf.xls?=\"\r\n\r\n",
       false},
      {"bare line ends", "Content-Type: text/plain\nContent-Type: text/xml\n\n", true},
      {"line that is no field", "Content-Type: text/plain\r\nnot a field\r\n\r\n", true},
      {"continuation without a field", " name=x\r\nContent-Type: text/plain\r\n\r\n", true},
      {"text after the header", "Content-Type: text/plain\r\n\r\nbody\r\n", true},
      {"section the message lacks", "", false},
  };
  const std::vector<std::string> asked = {"HEADER", "1.MIME", "2.MIME"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three sections have an entry in each case. A section the message lacks is an empty text
    // under its key, which counts as an answer; an absent key does not, and the next test covers
    // that.
    const std::map<std::string, std::string> texts = {
        {"HEADER", head}, {"1.MIME", text}, {"2.MIME", c.part}};
    EXPECT_EQ(HeadersMayHoldCandidate(asked, texts), c.keep);
  }
}

// Doubt is a reason to fetch. The same harmless text is kept while 1.MIME is asked for but has no
// entry, and ruled out once every section asked for has one.
TEST(HeadersMayHoldCandidate, KeepsWhatItCouldNotRead) {
  const std::string text = "Content-Type: text/plain\r\n\r\n";
  // A section asked for but not returned.
  EXPECT_TRUE(HeadersMayHoldCandidate({"HEADER", "1.MIME"}, {{"HEADER", text}}));
  // The top-level header of a single-part message repeats its type.
  EXPECT_TRUE(HeadersMayHoldCandidate(
      {"HEADER"},
      {{"HEADER", "Content-Type: application/xml\r\nContent-Type: text/plain\r\n\r\n"}}));
  EXPECT_FALSE(HeadersMayHoldCandidate({"HEADER"}, {{"HEADER", text}}));
  // With nothing asked for, nothing is left unanswered, so the empty call gives false.
  EXPECT_FALSE(HeadersMayHoldCandidate({}, {}));
}

}  // namespace
}  // namespace scanner
