// Which message structures must be fetched because a part may be an invoice.
#include "scanner/structure_rule.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace scanner {
namespace {

// A single part as a server describes it, with extension data up to the
// disposition; `params` and `disposition` are in IMAP syntax.
std::string part(std::string_view type, std::string_view subtype, std::string_view params,
                 std::string_view disposition = "NIL") {
  // IMAP puts a line count after the size of a text part and of no other simple type. Without it
  // the parser would meet the NIL of the next field where it needs a number. The comparison is
  // case-sensitive, so a type written "TEXT" would get no count here.
  std::string lines = type == "text" ? " 3" : "";
  // The fields are type, subtype, parameters, id, description, encoding, size, the line count if
  // there is one, MD5, disposition, language and location. For example, part("image", "png",
  // "NIL") gives ("image" "png" NIL NIL NIL "base64" 1200 NIL NIL NIL NIL).
  return fmt::format(R"(("{}" "{}" {} NIL NIL "base64" 1200{} NIL {} NIL NIL))", type, subtype,
                     params, lines, disposition);
}

// Builds a multipart around finished part strings. The parts follow each other without a
// separator, as IMAP writes them, and the subtype comes after them; disposition, language and
// location are sent as NIL, so they count as reported.
std::string multipart(std::string_view subtype, std::initializer_list<std::string> parts,
                      std::string_view params = R"(("boundary" "b"))") {
  std::string out = "(";
  for (const auto& p : parts) out += p;
  return out + fmt::format(R"( "{}" {} NIL NIL NIL))", subtype, params);
}

// An attached message has three more fields than a simple part, between its size and the extension
// data: the envelope, the structure of the inner message and a line count, here 60. The envelope
// must have ten fields; only the second, the subject, is set. The disposition belongs to the
// attachment itself, not to the inner body.
std::string attachedMessage(const std::string& body, std::string_view disposition = "NIL") {
  return fmt::format(
      R"(("message" "rfc822" NIL NIL NIL "7bit" 4000 (NIL "Fwd" NIL NIL NIL NIL NIL NIL NIL NIL) )"
      R"({} 60 NIL {} NIL NIL))",
      body, disposition);
}

// Each case is a structure in IMAP syntax that goes through the real parser first, so the rule
// sees what a server's answer would give it. The cases before the blank line must be kept, those
// after it must be ruled out.
TEST(MayHoldCandidate, KeepsEveryPartTheWalkCouldHandOn) {
  // Harmless filler for the multiparts. Both parts report their disposition as NIL; that matters,
  // because a part whose description stops before the disposition is kept for that reason alone
  // and would hide what a case is meant to show.
  const std::string text = part("text", "plain", R"(("charset" "utf-8"))");
  const std::string html = part("text", "html", R"(("charset" "utf-8"))");
  struct Case {
    std::string name, structure;
    bool keep;
  };
  // A name counts after its pieces are joined and decoded: "filename*0" "Rechnung.x" and
  // "filename*1" "ml" give Rechnung.xml. Either name is enough, so R.pdf on the type keeps a part
  // whose disposition says R.bin. Only the end of the name decides: Rechnung.pdf.zip is ruled out,
  // and so is "rechnung.pdf " with its trailing space. Types must match exactly, so x-pdf and
  // vnd.example+xml do not count, and neither do parameters other than the names.
  const Case cases[] = {
      {"name on the Content-Type only",
       multipart("mixed", {text, part("application", "octet-stream", R"(("name" "R1.pdf"))")}),
       true},
      {"file name on the Content-Disposition only",
       multipart("mixed", {text, part("application", "octet-stream", "NIL",
                                      R"(("attachment" ("filename" "R1.xml")))")}),
       true},
      {"both names",
       part("application", "octet-stream", R"(("name" "R1.pdf"))",
            R"(("attachment" ("filename" "R1.pdf")))"),
       true},
      {"upper-case extension", part("application", "octet-stream", R"(("NAME" "RECHNUNG.PDF"))"),
       true},
      {"RFC 2231 continuation splits the extension",
       part("application", "octet-stream", "NIL",
            R"(("attachment" ("filename*0" "Rechnung.x" "filename*1" "ml")))"),
       true},
      {"RFC 2231 charset piece and continuation",
       part(
           "application", "octet-stream", "NIL",
           R"(("attachment" ("FILENAME*0*" "utf-8'de'Rechnung%20M%C3%A4rz.x" "filename*1" "ml")))"),
       true},
      {"RFC 2231 percent-encoded extension",
       part("application", "octet-stream", R"(("name*" "utf-8''Rechnung.%70%64%66"))"), true},
      {"RFC 2231 value in an unknown charset",
       part("application", "octet-stream", R"(("name*" "x-unknown''Rechnung.%70%64%66"))"), true},
      {"encoded word, base64",
       part("application", "octet-stream", R"(("name" "=?utf-8?B?UmVjaG51bmcucGRm?="))"), true},
      {"encoded word, quoted-printable",
       part("application", "octet-stream", "NIL",
            R"(("attachment" ("filename" "=?iso-8859-1?Q?Rechnung_M=E4rz=2Ex=6Dl?=")))"),
       true},
      {"RFC 2047 word split across RFC 2231 pieces",
       part("application", "octet-stream", "NIL",
            R"(("attachment" ("filename*0" "=?utf-8?q?R" "filename*1" "e.pdf?=")))"),
       true},
      {"name the walk would not take, beside the disposition's",
       part("application", "octet-stream", R"(("name" "R.pdf"))",
            R"(("attachment" ("filename" "R.bin")))"),
       true},
      {"text/xml with a charset",
       multipart("mixed", {text, part("text", "xml", R"(("charset" "utf-8"))")}), true},
      {"upper-case PDF type", part("APPLICATION", "PDF", "NIL"), true},
      {"single-part PDF message", part("application", "pdf", "NIL"), true},
      {"XML inside an attached message",
       multipart("mixed", {text, attachedMessage(multipart(
                                     "mixed", {text, part("application", "xml", "NIL")}))}),
       true},
      {"attached message named like a PDF",
       multipart("mixed",
                 {text, attachedMessage(text, R"(("attachment" ("filename" "scan.pdf")))")}),
       true},
      {"disposition not reported",
       R"((("text" "plain" NIL NIL NIL "7bit" 10 1)("image" "png" NIL NIL NIL "base64" 10) "mixed"))",
       true},
      {"disposition not reported inside an attached message",
       multipart("mixed", {text, attachedMessage(R"(("text" "plain" NIL NIL NIL "7bit" 10 1))")}),
       true},

      {"text, HTML and an inline image",
       multipart(
           "related",
           {multipart("alternative", {text, html}), part("image", "png", R"(("name" "logo.png"))",
                                                         R"(("inline" ("filename" "logo.png")))")},
           R"(("boundary" "rel" "type" "multipart/alternative"))"),
       false},
      {"unnamed octet-stream attachment",
       multipart("mixed",
                 {text, part("application", "octet-stream", "NIL", R"(("attachment" NIL))")}),
       false},
      {"signed mail",
       multipart("signed",
                 {text, part("application", "pkcs7-signature", R"(("name" "smime.p7s"))")}),
       false},
      {"attached message holding only text", multipart("mixed", {text, attachedMessage(text)}),
       false},
      {"a multipart's boundary is no part",
       multipart("mixed", {text, html}, R"(("boundary" "=_pdf_xml_"))"), false},
      {"another parameter mentions pdf",
       part("application", "octet-stream", R"(("x-unix-mode" "0644" "x-type" "PDF"))",
            R"(("attachment" NIL))"),
       false},
      {"another disposition parameter mentions xml",
       part("application", "octet-stream", "NIL",
            R"(("attachment" ("filename" "a.bin" "x-source" "export.xml")))"),
       false},
      {"structured XML subtype named data.bin",
       part("application", "vnd.example+xml", R"(("name" "data.bin"))",
            R"(("attachment" ("filename" "data.bin")))"),
       false},
      {"x-pdf subtype", part("application", "x-pdf", "NIL", R"(("inline" NIL))"), false},
      {"Office documents",
       multipart(
           "mixed",
           {text,
            part("application", "vnd.openxmlformats-officedocument.wordprocessingml.document",
                 R"(("name" "Rechnung.docx"))", R"(("attachment" ("filename" "Rechnung.docx")))"),
            part("application", "vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                 R"(("name" "Rechnung.xlsx"))", R"(("attachment" ("filename" "Rechnung.xlsx")))"),
            part("application", "vnd.openxmlformats-officedocument.presentationml.presentation",
                 "NIL", R"(("attachment" ("filename" "Angebot.pptx")))"),
            part("application", "vnd.oasis.opendocument.text", R"(("name" "Brief.odt"))",
                 R"(("attachment" NIL))"),
            part("application", "vnd.ms-excel", R"(("name" "Liste.xls"))",
                 R"(("attachment" ("filename" "Liste.xls")))")}),
       false},
      {"Office file named like XML",
       part("application", "vnd.openxmlformats-officedocument.wordprocessingml.document",
            R"(("name" "rechnung.xml.docx"))",
            R"(("attachment" ("filename*" "utf-8''rechnung.xml.docx")))"),
       false},
      {"encoded Office name",
       part("application", "octet-stream", "NIL",
            R"(("attachment" ("filename" "=?utf-8?q?Rechnung.pdf.zip?=")))"),
       false},
      {"name with a trailing space",
       part("application", "octet-stream", R"(("name" "rechnung.pdf "))", R"(("attachment" NIL))"),
       false},
      {"Office document inside an attached message",
       multipart("mixed", {text, attachedMessage(
                                     multipart("mixed", {text, part("application", "vnd.ms-excel",
                                                                    R"(("name" "Liste.xls"))",
                                                                    R"(("attachment" NIL))")}),
                                     R"(("attachment" NIL))")}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = imapclient::ParseBodyStructure(c.structure);
    // ASSERT leaves the whole test at the first structure that does not parse, because the next
    // line dereferences the result. A wrong decision only fails its own case, and the loop goes
    // on.
    ASSERT_TRUE(parsed.Ok()) << parsed.Err().Message() << "\n" << c.structure;
    EXPECT_EQ(MayHoldCandidate(*parsed), c.keep) << c.structure;
  }
}

// A multipart with no parts gives the rule nothing to look at, and that must not pass for proof
// that no part is a candidate. The structure is filled in by hand because the IMAP grammar
// requires at least one part in a multipart, so the text helpers above are no use here.
TEST(MayHoldCandidate, KeepsAMultipartWithoutParts) {
  imapclient::BodyStructure empty;
  empty.kind = imapclient::BodyStructure::Kind::kMultipart;
  empty.type = "multipart";
  empty.subtype = "mixed";
  EXPECT_TRUE(MayHoldCandidate(empty));
}

}  // namespace
}  // namespace scanner
