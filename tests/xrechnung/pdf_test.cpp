/*
 * Tests which embedded files ExtractEmbeddedXML returns from a PDF, under which key, and how it
 * treats damaged, oversized and repeated ones. BuildPDF creates each valid PDF in memory, and the
 * bytes go straight to extraction and in places on to IsXRechnung or IsFacturX. No value at all,
 * rather than an empty map, stands for a PDF without a usable file.
 */
#include "xrechnung/pdf.h"

#include <gtest/gtest.h>

#include "pdf_builder.h"
#include "xrechnung/detector.h"

namespace xrechnung {
namespace {

using testing::Attachment;
using testing::BuildPDF;

// A complete CII document with an accepted profile, so a PDF matches as soon as this file is
// extracted from it.
const std::string kCIIInvoice =
    R"(<rsm:CrossIndustryInvoice xmlns:rsm="urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100" xmlns:ram="urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100"><rsm:ExchangedDocumentContext><ram:GuidelineSpecifiedDocumentContextParameter><ram:ID>urn:cen.eu:en16931:2017</ram:ID></ram:GuidelineSpecifiedDocumentContextParameter></rsm:ExchangedDocumentContext></rsm:CrossIndustryInvoice>)";

struct NameCase {
  const char* name;
  std::vector<Attachment> attachments;
  // Listed in the order in which the returned map is iterated, not the order of embedding:
  // SeveralNames embeds xrechnung.xml first but expects factur-x.xml first.
  std::vector<std::string> keys;  // expected keys of the extracted files
};

class EmbeddedNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(EmbeddedNameTest, KeysByLastPathElement) {
  const NameCase& c = GetParam();
  std::string pdf = BuildPDF(c.attachments);
  auto files = ExtractEmbeddedXML(pdf);
  std::vector<std::string> keys;
  // Without a result the key list stays empty, which is what the rows with no expected keys
  // compare against.
  if (files) {
    for (const auto& [key, content] : *files) {
      keys.push_back(key);
      EXPECT_EQ(content, kCIIInvoice);
    }
  }
  EXPECT_EQ(keys, c.keys);

  auto decision = IsXRechnung("invoice.pdf", "application/pdf", pdf);
  ASSERT_TRUE(decision.Ok());
  // Every accepted file here holds the matching invoice, so one extracted key is enough for a true
  // decision.
  EXPECT_EQ(*decision, !c.keys.empty());
}

// The key is the last path element of the file name, with a trailing slash ignored:
// "docs/xrechnung.xml/" gives "xrechnung.xml". The identifier is used only when the name is empty
// or ends in ".", so "other.xml" is not rescued by the identifier "factur-x.xml". Known names are
// compared with their letter case.
INSTANTIATE_TEST_SUITE_P(
    Names, EmbeddedNameTest,
    ::testing::Values(
        NameCase{"FacturX", {{"factur-x.xml", "factur-x.xml", kCIIInvoice}}, {"factur-x.xml"}},
        NameCase{"ZUGFeRD1", {{"a", "ZUGFeRD-invoice.xml", kCIIInvoice}}, {"ZUGFeRD-invoice.xml"}},
        NameCase{"ZUGFeRD2", {{"a", "zugferd-invoice.xml", kCIIInvoice}}, {"zugferd-invoice.xml"}},
        NameCase{"OtherLetterCase", {{"Factur-X.xml", "Factur-X.xml", kCIIInvoice}}, {}},
        NameCase{"OtherName", {{"invoice.xml", "invoice.xml", kCIIInvoice}}, {}},
        NameCase{"DirectoryPart",
                 {{"xrechnung.xml", "docs/2024/xrechnung.xml", kCIIInvoice}},
                 {"xrechnung.xml"}},
        NameCase{
            "TrailingSeparator", {{"x", "docs/xrechnung.xml/", kCIIInvoice}}, {"xrechnung.xml"}},
        NameCase{
            "EmptyFileNameUsesIdentifier", {{"factur-x.xml", "", kCIIInvoice}}, {"factur-x.xml"}},
        NameCase{"DotFileNameUsesIdentifier",
                 {{"factur-x.xml", "docs/.", kCIIInvoice}},
                 {"factur-x.xml"}},
        NameCase{"FileNameBeatsIdentifier", {{"factur-x.xml", "other.xml", kCIIInvoice}}, {}},
        NameCase{"SeveralNames",
                 {{"1", "xrechnung.xml", kCIIInvoice},
                  {"2", "logo.png", "png"},
                  {"3", "factur-x.xml", kCIIInvoice}},
                 {"factur-x.xml", "xrechnung.xml"}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Covers a valid PDF without attachments, empty input, plain text and a PDF that breaks off inside
// its first object.
TEST(ExtractEmbeddedXMLTest, NoFilesIsNothing) {
  EXPECT_FALSE(ExtractEmbeddedXML(BuildPDF({})).has_value());
  EXPECT_FALSE(ExtractEmbeddedXML("").has_value());
  EXPECT_FALSE(ExtractEmbeddedXML("not a pdf at all").has_value());
  EXPECT_FALSE(ExtractEmbeddedXML("%PDF-1.4\n1 0 obj\n<<").has_value());
}

TEST(ExtractEmbeddedXMLTest, DamagedPDFIsRecovered) {
  std::string pdf = BuildPDF({{"factur-x.xml", "factur-x.xml", kCIIInvoice}});
  // Cut off the cross-reference table and trailer: qpdf rebuilds them.
  pdf.resize(pdf.rfind("xref"));
  auto files = ExtractEmbeddedXML(pdf);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->count("factur-x.xml"), 1u);
}

// An embedded file that inflates past the limit is skipped; a well-behaved
// one beside it is still examined. The oversized file starts like a CII
// invoice, so reading it at all would make it match.
TEST(ExtractEmbeddedXMLTest, SkipsFilesOverTheSizeLimit) {
  // The root element is left open on purpose. A document that ends after its first element still
  // counts as a match, so even a partial read would show up in the decision.
  const std::string start =
      R"(<rsm:CrossIndustryInvoice xmlns:rsm="urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100">)";
  // The padding alone equals the limit, so the start tag in front of it pushes the total over.
  Attachment bomb{"factur-x.xml", "factur-x.xml", start, kMaxEmbeddedFileSize};
  std::string pdf = BuildPDF({bomb});
  ASSERT_LT(pdf.size(), std::size_t{1} << 20);  // compressed, it is small

  EXPECT_FALSE(ExtractEmbeddedXML(pdf).has_value());
  auto decision = IsFacturX(pdf);
  ASSERT_TRUE(decision.Ok());
  EXPECT_FALSE(*decision);

  std::string both = BuildPDF({bomb, {"xrechnung.xml", "xrechnung.xml", kCIIInvoice}});
  auto files = ExtractEmbeddedXML(both);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->size(), 1u);
  EXPECT_EQ(files->count("xrechnung.xml"), 1u);
}

// Of several files with one key the last readable one in the name tree
// counts.
TEST(ExtractEmbeddedXMLTest, LaterFileOfTheSameKeyWins) {
  // The identifiers "a" and "b" fix the order in the name tree, while the shared file name gives
  // both the same key.
  Attachment first{"a", "factur-x.xml", "<first/>"};
  Attachment second{"b", "factur-x.xml", "<second/>"};
  auto files = ExtractEmbeddedXML(BuildPDF({first, second}));
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at("factur-x.xml"), "<second/>");

  // One byte over the limit. This later file cannot be read and must not displace the earlier
  // content stored under the same key.
  Attachment oversized{"b", "factur-x.xml", "", kMaxEmbeddedFileSize + 1};
  files = ExtractEmbeddedXML(BuildPDF({first, oversized}));
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at("factur-x.xml"), "<first/>");
}

// One oversized stream listed many times does not stall extraction.
TEST(ExtractEmbeddedXMLTest, RepeatedBombIsDecodedOnce) {
  // The 200 entries "bomb0" to "bomb199" share one stream, so decoding it again for each entry
  // would multiply the work by 200. The small file beside them must still be found.
  Attachment bomb{"bomb", "zugferd-invoice.xml", "", kMaxEmbeddedFileSize + 1};
  bomb.listings = 200;
  auto files =
      ExtractEmbeddedXML(BuildPDF({bomb, {"xrechnung.xml", "xrechnung.xml", kCIIInvoice}}));
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->size(), 1u);
  EXPECT_EQ(files->count("xrechnung.xml"), 1u);
}

// Together with the cases one byte over, this fixes the limit as inclusive: exactly
// kMaxEmbeddedFileSize bytes are returned in full.
TEST(ExtractEmbeddedXMLTest, FileAtTheLimitIsRead) {
  Attachment full{"factur-x.xml", "factur-x.xml", "", kMaxEmbeddedFileSize};
  auto files = ExtractEmbeddedXML(BuildPDF({full}));
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at("factur-x.xml").size(), kMaxEmbeddedFileSize);
}

}  // namespace
}  // namespace xrechnung
