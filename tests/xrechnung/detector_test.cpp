/*
 * Checks the XML and PDF invoice detection from three sides: real sample files read from disk,
 * small XML documents built inline, and name and content-type combinations. Two parameterised
 * suites hold most expectations as table rows of match, flavor and profile, and the plain tests
 * after them cover encodings, entities, early stopping, routing and the profile rule. Detect and
 * IsXRechnung are often run on the same bytes because they answer failure differently: Detect
 * reports an error for input it cannot parse, while IsXRechnung still succeeds and answers false.
 * An absent identifier leads to a match once the root element is recognised.
 */
#include "xrechnung/detector.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "xrechnung/pdf.h"

namespace xrechnung {
namespace {

// Reads in binary mode so that PDF bytes arrive unchanged on every platform. A missing file is
// recorded with EXPECT rather than ASSERT, because the fatal macros return without a value and
// cannot be used in a function returning a string. The caller then goes on with empty content.
std::string readSample(const std::string& name) {
  std::ifstream in(std::string(QUORBIT_TEST_DATA) + "/xrechnung/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

constexpr const char* kXRechnung30 =
    "urn:cen.eu:en16931:2017#compliant#urn:xeinkauf.de:kosit:xrechnung_3.0";

// One row of the sample table. The embedded field has three states: "-" means the file is itself
// the XML document, an empty string means a PDF that yields no embedded XML, and any other text is
// the key under which the XML must be extracted.
struct SampleCase {
  const char* file;
  // Expected twice, once for the whole attachment and once for the XML inside it, so a row cannot
  // describe a PDF whose two answers differ.
  bool match;
  // For a PDF: the embedded file that carries the invoice (empty: none).
  const char* embedded;
  // Flavor and profile are not compared when embedded is empty, since the test returns before it
  // calls Detect.
  const char* flavor;
  const char* profile;
};

class SampleTest : public ::testing::TestWithParam<SampleCase> {};

// Real invoices: the decision for the attachment and, for the XML document
// (embedded in the PDF where there is one), its flavour and profile.
TEST_P(SampleTest, DetectsAsExpected) {
  const SampleCase& c = GetParam();
  std::string content = readSample(c.file);

  // The generic content type gives no hint, so the file name has to lead to the XML or the PDF
  // path.
  auto decision = IsXRechnung(c.file, "application/octet-stream", content);
  // A fatal check is needed here because the next line dereferences the result.
  ASSERT_TRUE(decision.Ok()) << decision.Err().Message();
  EXPECT_EQ(*decision, c.match);

  std::string xmlName = c.file;
  std::string xml = content;
  // The field is a C string, so it is wrapped in a string_view to compare the text. A bare
  // comparison with a literal would compare addresses.
  if (std::string_view(c.embedded) != "-") {
    auto files = ExtractEmbeddedXML(content);
    // Nothing was embedded, so there is no XML left to examine. The attachment decision above has
    // already been checked by then.
    if (std::string_view(c.embedded).empty()) {
      EXPECT_FALSE(files.has_value());
      return;
    }
    ASSERT_TRUE(files.has_value());
    // Exactly one entry is required, which makes begin() below the entry in question.
    ASSERT_EQ(files->size(), 1u);
    ASSERT_EQ(files->begin()->first, c.embedded);
    xmlName = c.embedded;
    xml = files->begin()->second;
  }
  // For a plain XML sample these are still the file's own name and bytes. For a PDF both were
  // replaced by the extracted entry.
  auto detection = Detect(xmlName, xml);
  ASSERT_TRUE(detection.Ok()) << detection.Err().Message();
  EXPECT_EQ(detection->match, c.match);
  EXPECT_EQ(detection->flavor, c.flavor);
  EXPECT_EQ(detection->profile, c.profile);
}

// Extraction and matching are separate outcomes, and the PDF rows cover their combinations.
// EN16931_Einfach.pdf yields factur-x.xml and matches. pdf_fx_minimum_1.pdf also yields
// factur-x.xml, of flavor CII, but its minimum profile is refused. zugferd_invoice.pdf yields an
// XML file in which Detect recognises no flavor at all, without reporting an error. The last three
// rows yield nothing, and a corrupt PDF is there a plain false rather than an error.
INSTANTIATE_TEST_SUITE_P(
    Samples, SampleTest,
    ::testing::Values(
        SampleCase{"01.01a-INVOICE_ubl.xml", true, "-", "UBL", kXRechnung30},
        SampleCase{"01.01a-INVOICE_uncefact.xml", true, "-", "CII", kXRechnung30},
        SampleCase{"02.01a-INVOICE_ubl.xml", true, "-", "UBL", kXRechnung30},
        SampleCase{"02.01a-INVOICE_uncefact.xml", true, "-", "CII", kXRechnung30},
        SampleCase{"01.05_minimal_test_ubl.xml", true, "-", "UBL", kXRechnung30},
        SampleCase{"01.05_minimal_test_uncefact.xml", true, "-", "CII", kXRechnung30},
        SampleCase{"04.05a-INVOICE_uncefact.xml", true, "-", "CII",
                   "urn:cen.eu:en16931:2017#compliant#urn:xeinkauf.de:kosit:xrechnung_3.0#"
                   "conformant#urn:xeinkauf.de:kosit:extension:xrechnung_3.0"},
        SampleCase{"pdf_zf_xrechnung_1.pdf", true, "xrechnung.xml", "CII",
                   "urn:cen.eu:en16931:2017#compliant#urn:xoev-de:kosit:standard:xrechnung_1.2"},
        SampleCase{"EN16931_Einfach.pdf", true, "factur-x.xml", "CII", "urn:cen.eu:en16931:2017"},
        SampleCase{"attributeBasedXMP_zugferd_2p0_EN16931_Einfach.pdf", true, "zugferd-invoice.xml",
                   "CII", "urn:cen.eu:en16931:2017"},
        SampleCase{"pdf_fx_minimum_1.pdf", false, "factur-x.xml", "CII",
                   "urn:factur-x.eu:1p0:minimum"},
        SampleCase{"zugferd_invoice.pdf", false, "ZUGFeRD-invoice.xml", "", ""},
        SampleCase{"ORDER-X_EX01_ORDER_FULL_DATA-COMFORT.pdf", false, "", "", ""},
        SampleCase{"pdf_plain.pdf", false, "", "", ""},
        SampleCase{"corrupt-factur-x-waytoosmall.pdf", false, "", "", ""}),
    [](const auto& testCase) {
      // GoogleTest accepts only letters, digits and underscores in parameter names, and they must
      // be unique within the suite. "01.01a-INVOICE_ubl.xml" becomes "01_01a_INVOICE_ubl_xml", so
      // two files that differ only in punctuation would collide.
      std::string name = testCase.param.file;
      for (char& ch : name) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// Only the start tag, so that a test can close it through ubl() or leave the document truncated on
// purpose. The default namespace applies to Invoice itself, and children in the other namespace
// need the cbc prefix.
constexpr const char* kUBLOpen =
    R"(<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2" xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2">)";
constexpr const char* kCIIOpen =
    R"(<rsm:CrossIndustryInvoice xmlns:rsm="urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100" xmlns:ram="urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100">)";

// The body is inserted as raw markup without escaping, which lets rows pass entities, CDATA and
// broken XML through unchanged.
std::string ubl(const std::string& body) { return std::string(kUBLOpen) + body + "</Invoice>"; }
std::string cii(const std::string& body) {
  return std::string(kCIIOpen) + body + "</rsm:CrossIndustryInvoice>";
}
// Places the ID inside the guideline parameter, the position from which a CII profile is taken.
// The rows with an ID before or after that element show that other ram:ID elements are ignored.
std::string ciiGuideline(const std::string& id) {
  return cii(
      "<rsm:ExchangedDocumentContext><ram:GuidelineSpecifiedDocumentContextParameter><ram:ID>" +
      id +
      "</ram:ID></ram:GuidelineSpecifiedDocumentContextParameter></rsm:ExchangedDocumentContext>");
}

// One inline document with its expected detection. A row with fails set must also expect no match
// and empty strings, because the test compares those fields in either case.
struct XMLCase {
  const char* name;
  // An owning string, since most rows join their document from several pieces at run time.
  std::string content;
  bool match;
  const char* flavor;
  const char* profile;
  bool fails;  // Detect reports an error
};

class XMLTest : public ::testing::TestWithParam<XMLCase> {};

TEST_P(XMLTest, Detect) {
  const XMLCase& c = GetParam();
  auto detection = Detect("invoice.xml", c.content);
  EXPECT_EQ(!detection.Ok(), c.fails) << detection.Err().Message();
  // A failed detection counts as a zero one: no match, no flavor, no profile.
  const Detection found = detection.Ok() ? *detection : Detection{};
  EXPECT_EQ(found.match, c.match);
  EXPECT_EQ(found.flavor, c.flavor);
  EXPECT_EQ(found.profile, c.profile);

  // The decision must succeed for every row, including those where Detect fails, so a parse error
  // may not travel past IsXRechnung.
  auto decision = IsXRechnung("invoice.xml", "application/xml", c.content);
  ASSERT_TRUE(decision.Ok());
  EXPECT_EQ(*decision, c.match);
}

// Each level repeats the one below it ten times, so lol9 stands for 10^9 copies of a three-letter
// text, about 3 GB once expanded. The table expects an error for this document instead of a
// profile.
const char* kBillionLaughs = R"(<?xml version="1.0"?>
<!DOCTYPE Invoice [
 <!ENTITY lol "lol">
 <!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
 <!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">
 <!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
 <!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">
 <!ENTITY lol5 "&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;">
 <!ENTITY lol6 "&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;">
 <!ENTITY lol7 "&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;">
 <!ENTITY lol8 "&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;">
 <!ENTITY lol9 "&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;">
]>
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"><CustomizationID>&lol9;</CustomizationID></Invoice>)";

// Several rows differ only in where the damage lies. Text cut off inside the identifier is
// discarded, so the profile is empty and the document matches. Once the end tag has been read the
// identifier stands, and "urn:peppol" is reported despite the broken markup behind it. Damage
// before the first element, or no content at all, is an error. A well-formed document with another
// root or no namespace is no error, just no match. A leading space is kept in the profile and
// prevents the match, while entities and CDATA are resolved into the text.
INSTANTIATE_TEST_SUITE_P(
    Inline, XMLTest,
    ::testing::Values(
        XMLCase{"UBLEN16931WithSuffix",
                ubl("<cbc:CustomizationID>urn:cen.eu:en16931:2017#extended</cbc:CustomizationID>"),
                true, "UBL", "urn:cen.eu:en16931:2017#extended", false},
        XMLCase{"UBLXRechnungVersion",
                ubl("<cbc:CustomizationID>urn:xoev-de:kosit:standard:xrechnung_2.3</"
                    "cbc:CustomizationID>"),
                true, "UBL", "urn:xoev-de:kosit:standard:xrechnung_2.3", false},
        XMLCase{"UBLForeignProfile",
                ubl("<cbc:CustomizationID>urn:peppol:bis:billing</cbc:CustomizationID>"), false,
                "UBL", "urn:peppol:bis:billing", false},
        XMLCase{"UBLIdentifierWithEntitiesAndCDATA",
                ubl("<cbc:CustomizationID>urn:cen.eu:en16931:2017#a&amp;b<![CDATA[<c>]]></"
                    "cbc:CustomizationID>"),
                true, "UBL", "urn:cen.eu:en16931:2017#a&b<c>", false},
        XMLCase{"LeadingSpace",
                ubl("<cbc:CustomizationID> urn:cen.eu:en16931:2017</cbc:CustomizationID>"), false,
                "UBL", " urn:cen.eu:en16931:2017", false},
        XMLCase{"UBLWithoutIdentifier", ubl("<cbc:ID>123</cbc:ID>"), true, "UBL", "", false},
        XMLCase{"IdentifierAfterInvoiceEndIgnored",
                ubl("") + "<cbc:CustomizationID xmlns:cbc=\"x\">urn:other</cbc:CustomizationID>",
                true, "UBL", "", false},
        XMLCase{"CIIMinimumProfile", ciiGuideline("urn:factur-x.eu:1p0:minimum"), false, "CII",
                "urn:factur-x.eu:1p0:minimum", false},
        XMLCase{"CIIIDBeforeGuidelineIgnored",
                cii("<ram:ID>urn:other</ram:ID><rsm:ExchangedDocumentContext><ram:"
                    "GuidelineSpecifiedDocumentContextParameter><ram:ID>urn:cen.eu:en16931:2017</"
                    "ram:ID></ram:GuidelineSpecifiedDocumentContextParameter></"
                    "rsm:ExchangedDocumentContext>"),
                true, "CII", "urn:cen.eu:en16931:2017", false},
        XMLCase{"CIIIDAfterGuidelineClosedIgnored",
                cii("<ram:GuidelineSpecifiedDocumentContextParameter/><ram:ID>urn:other</ram:ID>"),
                true, "CII", "", false},
        XMLCase{
            "CreditNote",
            R"(<CreditNote xmlns="urn:oasis:names:specification:ubl:schema:xsd:CreditNote-2"><CustomizationID>urn:cen.eu:en16931:2017</CustomizationID></CreditNote>)",
            false, "", "", false},
        XMLCase{"NoNamespace",
                "<Invoice><CustomizationID>urn:cen.eu:en16931:2017</CustomizationID></Invoice>",
                false, "", "", false},
        XMLCase{"ISO88591Declaration",
                "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" +
                    ubl("<cbc:CustomizationID>urn:cen.eu:en16931:2017</cbc:CustomizationID>"),
                false, "", "", true},
        XMLCase{"LowerCaseUTF8Declaration",
                "<?xml version=\"1.0\" encoding=\"utf-8\"?>" +
                    ubl("<cbc:CustomizationID>urn:cen.eu:en16931:2017</cbc:CustomizationID>"),
                true, "UBL", "urn:cen.eu:en16931:2017", false},
        XMLCase{"ByteOrderMark",
                "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>" +
                    ubl("<cbc:CustomizationID>urn:cen.eu:en16931:2017</cbc:CustomizationID>"),
                true, "UBL", "urn:cen.eu:en16931:2017", false},
        XMLCase{"TruncatedAfterFirstElement", kUBLOpen, true, "UBL", "", false},
        XMLCase{"TruncatedInsideIdentifier",
                std::string(kUBLOpen) + "<cbc:CustomizationID>urn:peppol", true, "UBL", "", false},
        XMLCase{
            "BrokenAfterIdentifier",
            std::string(kUBLOpen) + "<cbc:CustomizationID>urn:peppol</cbc:CustomizationID><<<>>&&",
            false, "UBL", "urn:peppol", false},
        XMLCase{"BrokenBeforeFirstElement", "<?xml version=\"1.0\"?><<Invoice/>", false, "", "",
                true},
        XMLCase{"Empty", "", false, "", "", true},
        XMLCase{"BillionLaughs", kBillionLaughs, false, "", "", true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The encoding name is compared without regard to case but otherwise in full: "Utf-8" passes and
// "UTF8" without the hyphen does not. The body is plain ASCII, so US-ASCII would decode to the
// same text and is still refused because of the declaration alone.
TEST(DetectTest, RefusesEveryEncodingButUTF8) {
  const std::string body =
      ubl("<cbc:CustomizationID>urn:cen.eu:en16931:2017</cbc:CustomizationID>");
  for (const char* encoding : {"UTF-8", "utf-8", "Utf-8"}) {
    auto detection =
        Detect("", std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>" + body);
    ASSERT_TRUE(detection.Ok()) << encoding;
    EXPECT_TRUE(detection->match) << encoding;
  }
  for (const char* encoding :
       {"ISO-8859-1", "iso-8859-15", "US-ASCII", "UTF-16", "UTF8", "windows-1252"}) {
    auto detection =
        Detect("", std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>" + body);
    EXPECT_FALSE(detection.Ok()) << encoding;
  }
}

// The entity &ext; has no declaration in the document itself, so the external subset named in the
// DOCTYPE is the only place that could supply one. Detection must still succeed rather than report
// an error.
TEST(DetectTest, NeverLoadsExternalEntities) {
  const std::string doc =
      "<?xml version=\"1.0\"?><!DOCTYPE Invoice SYSTEM \"file:///etc/passwd\">" +
      ubl("<cbc:CustomizationID>&ext;</cbc:CustomizationID>");
  auto detection = Detect("", doc);
  ASSERT_TRUE(detection.Ok()) << detection.Err().Message();
  // The unknown entity breaks the identifier, which then counts as absent.
  EXPECT_EQ(detection->profile, "");
}

// The identifier near the top of a large document is found without reading
// the rest, which here is not even well-formed.
TEST(DetectTest, StopsAtTheIdentifier) {
  // One mebibyte of text separates the complete identifier from the broken markup, so the damage
  // lies far behind the point where the answer is known.
  std::string doc = std::string(kUBLOpen) +
                    "<cbc:CustomizationID>urn:cen.eu:en16931:2017</cbc:CustomizationID>" +
                    std::string(1 << 20, 'x') + "<</broken";
  auto detection = Detect("", doc);
  ASSERT_TRUE(detection.Ok()) << detection.Err().Message();
  EXPECT_TRUE(detection->match);
}

// One combination of file name and content type. The examined field doubles as the expected
// decision, because the content is the same matching invoice in each row.
struct RouteCase {
  const char* name;
  const char* fileName;
  const char* contentType;
  bool examined;
};

// Which attachments reach the XML detector: a matching invoice is offered
// under each name and type, so a true answer shows it was examined as XML.
TEST(IsXRechnungTest, ChoosesThePathByTypeAndName) {
  const std::string invoice =
      ubl("<cbc:CustomizationID>urn:cen.eu:en16931:2017</cbc:CustomizationID>");
  // Type matching ignores case, surrounding spaces and parameters: "  Application/XML ;
  // charset=utf-8" counts as application/xml. A PDF name or a PDF type wins over an XML one, and
  // the invoice then goes to PDF extraction, which finds no embedded file in it and gives false.
  // The content is not used to guess the type, as the text/plain row shows.
  const RouteCase cases[] = {
      {"xml type", "", "application/xml", true},
      {"text/xml type", "x", "text/xml", true},
      {"name in upper case", "Invoice.XML", "application/octet-stream", true},
      {"other name", "invoice.txt", "application/octet-stream", false},
      {"type with parameters and spaces", "x", "  Application/XML ; charset=utf-8", true},
      {"type not sniffed", "invoice", "text/plain", false},
      {"pdf name beats xml type", "invoice.pdf", "application/xml", false},
      {"pdf type beats xml name", "invoice.xml", "application/pdf", false},
  };
  for (const auto& c : cases) {
    auto decision = IsXRechnung(c.fileName, c.contentType, invoice);
    ASSERT_TRUE(decision.Ok()) << c.name;
    EXPECT_EQ(*decision, c.examined) << c.name;
  }
}

TEST(IsXRechnungTest, EmptyOrBrokenContentIsNoInvoice) {
  // The name "invoice" has no extension, so the content type alone selects the path. Both paths
  // get the same three inputs, six combinations in all, and each must succeed with false, although
  // Detect on its own reports an error for empty input.
  for (const char* type : {"application/xml", "application/pdf"}) {
    for (const char* content : {"", "garbage", "%PDF-1.7\n"}) {
      auto decision = IsXRechnung("invoice", type, content);
      ASSERT_TRUE(decision.Ok()) << type << " " << content;
      EXPECT_FALSE(*decision) << type << " " << content;
    }
  }
}

// The comparison is an exact, case-sensitive prefix test without trimming. An empty profile is
// accepted, which is why documents without an identifier match above. "urn:cen.eu:en16931:201" is
// one character short of the accepted prefix and fails.
TEST(IsXRechnungProfileTest, PrefixTest) {
  EXPECT_TRUE(IsXRechnungProfile(""));
  EXPECT_TRUE(IsXRechnungProfile("urn:cen.eu:en16931:2017"));
  EXPECT_TRUE(IsXRechnungProfile("urn:xoev-de:kosit:standard:xrechnung_1.2"));
  EXPECT_FALSE(IsXRechnungProfile("urn:cen.eu:en16931:201"));
  EXPECT_FALSE(IsXRechnungProfile("URN:CEN.EU:EN16931:2017"));
  EXPECT_FALSE(IsXRechnungProfile(" urn:cen.eu:en16931:2017"));
}

}  // namespace
}  // namespace xrechnung
