#pragma once

// The smallest XRechnung (UBL) document the examiner takes as an invoice,
// for the scanner's tests to attach.
inline constexpr const char* kInvoiceXML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\" "
    "xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\">"
    "<cbc:CustomizationID>urn:cen.eu:en16931:2017#compliant#urn:xeinkauf.de:kosit:xrechnung_3.0"
    "</cbc:CustomizationID></Invoice>\n";
