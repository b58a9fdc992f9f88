/*
 * Decides whether an attachment is an electronic invoice. IsXRechnung picks the route by media
 * type and file name: XML goes to Detect, while a PDF is unpacked by IsFacturX, which sends each
 * embedded file back through IsXRechnung as XML. Detect takes the syntax from the root element's
 * namespace, then lets ExtractCustomizationID read on from the same tokenizer, so the root must
 * already have been taken.
 */
#include "xrechnung/detector.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "xrechnung/pdf.h"
#include "xrechnung/xml_tokenizer.h"

namespace xrechnung {

namespace {

constexpr std::string_view kUBLNamespace = "urn:oasis:names:specification:ubl:schema:xsd:Invoice-2";
constexpr std::string_view kCIINamespace =
    "urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100";
constexpr std::string_view kUBL = "UBL";
constexpr std::string_view kCII = "CII";
constexpr std::string_view kGuidelineContainer = "GuidelineSpecifiedDocumentContextParameter";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

base::Result<bool> IsXRechnung(std::string_view fileName, std::string_view contentType,
                               std::string_view content) {
  std::string name = base::AsciiLower(fileName);
  // Parameters are cut off: "Text/XML; charset=utf-8" becomes "text/xml". Without a semicolon find
  // gives npos and the whole value is kept.
  std::string mediaType =
      base::AsciiLower(base::TrimSpace(contentType.substr(0, contentType.find(';'))));

  // A name ending ".pdf" wins over an XML media type.
  if (mediaType == "application/pdf" || endsWith(name, ".pdf")) return IsFacturX(content);

  if (mediaType == "application/xml" || mediaType == "text/xml" || endsWith(name, ".xml")) {
    auto detection = Detect(fileName, content);
    // XML that breaks before its root is simply not an invoice here; callers who need the error
    // use Detect.
    if (!detection) return false;
    return detection->match;
  }
  return false;
}

base::Result<Detection> Detect(std::string_view, std::string_view content) {
  XMLTokenizer tokenizer(content);
  XMLToken token;
  do {
    if (auto err = tokenizer.Next(token)) return err;
  } while (token.kind != XMLToken::Kind::kStartElement);

  std::string_view flavor;
  // The namespace alone decides; the root's local name is not looked at.
  if (token.space == kUBLNamespace) {
    flavor = kUBL;
  } else if (token.space == kCIINamespace) {
    flavor = kCII;
  } else {
    return Detection{};
  }
  Detection detection;
  // An empty profile still matches, so an invoice root with no identifier, or one that breaks off
  // before it, is reported as a match.
  detection.profile = ExtractCustomizationID(tokenizer, flavor);
  detection.match = IsXRechnungProfile(detection.profile);
  detection.flavor = std::string(flavor);
  return detection;
}

std::string ExtractCustomizationID(XMLTokenizer& tokenizer, std::string_view flavor) {
  // For CII an "ID" counts only inside the guideline container, since other elements use that name
  // too. For UBL the element name is enough at any depth.
  bool inGuideline = false;
  XMLToken token;
  std::string text;
  while (!tokenizer.Next(token)) {
    if (token.kind == XMLToken::Kind::kStartElement) {
      bool identifier = false;
      if (flavor == kUBL) {
        identifier = token.local == "CustomizationID";
      } else if (token.local == kGuidelineContainer) {
        inGuideline = true;
      } else {
        identifier = inGuideline && token.local == "ID";
      }
      if (identifier) {
        if (tokenizer.ReadText(text)) return {};
        return text;
      }
    } else if (token.kind == XMLToken::Kind::kEndElement) {
      if (flavor == kCII && token.local == kGuidelineContainer) inGuideline = false;
      // Stops at the end of the invoice, so that nothing after it is tokenized.
      if (token.local == "Invoice" || token.local == "CrossIndustryInvoice") return {};
    }
  }
  return {};
}

bool IsXRechnungProfile(std::string_view id) {
  // Prefix tests, so longer identifiers that append an extension to the base one match as well.
  return id.empty() || startsWith(id, "urn:cen.eu:en16931:2017") ||
         startsWith(id, "urn:xoev-de:kosit:standard:xrechnung");
}

base::Result<bool> IsFacturX(std::string_view pdf) {
  auto files = ExtractEmbeddedXML(pdf);
  if (!files) return false;
  for (const auto& [name, content] : *files) {
    // One matching file is enough. The names from ExtractEmbeddedXML end in ".xml", so this call
    // takes the XML branch and cannot recurse into another PDF.
    auto match = IsXRechnung(name, "application/xml", content);
    if (match.Ok() && *match) return true;
  }
  return false;
}

}  // namespace xrechnung
