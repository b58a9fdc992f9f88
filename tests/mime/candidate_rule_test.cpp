// Which parts are invoice candidates, by media type and by file name, and
// the file name a part goes by.
#include "mime/candidate_rule.h"

#include <gtest/gtest.h>

#include <string>

#include "mime/media_type.h"

namespace mime {
namespace {

// Either the type or the name is enough: application/xml counts although the file is called
// scan.bin, and text/plain counts when named r.Xml. Case is ignored in both, but the type has to
// match as a whole and the name has to end in the extension, so a trailing space rules it out. A
// bare ".pdf" is accepted.
TEST(IsCandidate, ExactTypesOrNamesEndingInXMLOrPDF) {
  struct Case {
    std::string mediaType, fileName;
    bool candidate;
  };
  const Case cases[] = {
      {"application/pdf", "", true},
      {"APPLICATION/PDF", "", true},
      {"Text/Xml", "", true},
      {"application/xml", "scan.bin", true},
      {"application/octet-stream", "Rechnung.xml", true},
      {"application/octet-stream", "RECHNUNG.PDF", true},
      {"text/plain", "r.Xml", true},
      {"application/octet-stream", ".pdf", true},

      // Types that merely mention XML or PDF.
      {"application/vnd.example+xml", "data.bin", false},
      {"image/svg+xml", "logo.svg", false},
      {"application/xml-dtd", "", false},
      {"application/x-pdf", "", false},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "Rechnung.xlsx", false},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "Rechnung.docx",
       false},
      {"application/vnd.ms-excel", "Rechnung.xls", false},
      {"application/vnd.oasis.opendocument.text", "Rechnung.odt", false},
      // Names that hold the extension anywhere but at the end.
      {"application/octet-stream", "rechnung.xml.docx", false},
      {"application/zip", "Rechnung.pdf.zip", false},
      {"application/octet-stream", "rechnung.pdf ", false},
      {"application/octet-stream", "rechnungpdf", false},
      {"application/octet-stream", "rechnung.xmlx", false},
      {"application/octet-stream", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mediaType + " named \"" + c.fileName + "\"");
    EXPECT_EQ(IsCandidate(c.mediaType, c.fileName), c.candidate);
  }
}

// The name is chosen, joined and decoded in that order. A non-empty name in the disposition is
// taken even when the Content-Type holds one that would be a candidate; an empty one gives way to
// it.
TEST(PartFileName, DispositionFirstThenTypeJoinedAndDecoded) {
  struct Case {
    std::string name, contentType, disposition, fileName;
    // Judges the name alone, so a PDF part without a name is false here although IsCandidate
    // accepts it by type.
    bool candidate;
  };
  // In the split word neither "=?utf-8?q?R" nor "e.pdf?=" is complete; joined first, they decode
  // to "Re.pdf". Percent escapes are undone as well, so "R.%70df" becomes "R.pdf".
  const Case cases[] = {
      {"disposition wins", "application/octet-stream; name=a.pdf", "attachment; filename=a.bin",
       "a.bin", false},
      {"empty disposition name falls back", "application/octet-stream; name=a.pdf",
       "attachment; filename=\"\"", "a.pdf", true},
      {"Content-Type name only", "application/octet-stream; name=\"R.XML\"", "", "R.XML", true},
      {"no name", "application/pdf", "inline", "", false},
      {"RFC 2231 charset piece and continuation", "application/octet-stream",
       "attachment; filename*0*=utf-8''Rechnung%20M%C3%A4rz; filename*1=\".xml\"",
       "Rechnung März.xml", true},
      {"RFC 2231 percent-encoded extension", "application/octet-stream; name*=utf-8''R.%70df", "",
       "R.pdf", true},
      {"RFC 2047 quoted-printable", "application/octet-stream",
       "attachment; filename=\"=?UTF-8?Q?Rechnung=2Exml?=\"", "Rechnung.xml", true},
      {"RFC 2047 base64", "application/octet-stream; name=\"=?utf-8?B?UmVjaG51bmcucGRm?=\"", "",
       "Rechnung.pdf", true},
      {"RFC 2047 word split across RFC 2231 pieces", "application/octet-stream",
       "attachment; filename*0=\"=?utf-8?q?R\"; filename*1=\"e.pdf?=\"", "Re.pdf", true},
      {"encoded word in an unknown charset stays", "application/octet-stream",
       "attachment; filename=\"=?x-unknown?q?R.xml?=\"", "=?x-unknown?q?R.xml?=", false},
      {"encoded Office name", "application/octet-stream",
       "attachment; filename=\"=?utf-8?q?rechnung.xml.docx?=\"", "rechnung.xml.docx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fileName =
        PartFileName(ParseMediaType(c.contentType), ParseMediaType(c.disposition));
    EXPECT_EQ(fileName, c.fileName);
    // Tests the name after decoding. A word in an unknown charset stays encoded and ends in "?=",
    // so the ".xml" inside it does not count.
    EXPECT_EQ(IsCandidateFileName(fileName), c.candidate);
  }
}

}  // namespace
}  // namespace mime
