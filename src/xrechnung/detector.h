#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace xrechnung {

class XMLTokenizer;

// The outcome of analysing one XML document. A zero Detection means that the
// document is not an invoice.
struct Detection {
  bool match = false;
  std::string flavor;   // "UBL" or "CII" after the first element's namespace
  std::string profile;  // the customization identifier as found, untrimmed
};

// Whether one attachment is an XRechnung invoice: an XML document of either
// EN 16931 syntax with a fitting customization identifier, or a Factur-X /
// ZUGFeRD PDF embedding one. The content type may carry parameters. Only the
// PDF path reports errors.
base::Result<bool> IsXRechnung(std::string_view fileName, std::string_view contentType,
                               std::string_view content);

// Analyses one XML document. The error is the tokenizer's when the document
// ends or breaks before its first element.
base::Result<Detection> Detect(std::string_view fileName, std::string_view content);

// Whether the PDF embeds a matching XML document under a well-known name.
base::Result<bool> IsFacturX(std::string_view pdf);

// The customization identifier of a document whose first element was just
// taken from the tokenizer, or empty when there is none before the end of the
// invoice element or the document breaks first.
std::string ExtractCustomizationID(XMLTokenizer& tokenizer, std::string_view flavor);

// Whether a customization identifier names EN 16931 or XRechnung; an empty
// one counts as a match.
bool IsXRechnungProfile(std::string_view id);

}  // namespace xrechnung
