#pragma once

// Mailboxes for the full-scan benchmark, made the same way on every run.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace benchsupport {

// What a message carries beside its text, as a company's mail does.
enum class MailKind {
  Text,          // text/plain only
  Html,          // multipart/alternative: text and HTML
  InlineImage,   // HTML with a picture in multipart/related
  Photos,        // one or two JPEG attachments
  LegacyOffice,  // .doc or .xls
  OpenDocument,  // .odt or .ods
  PlainPdf,      // a PDF fixture that is no invoice
  Invoice,       // an XML invoice or a Factur-X / ZUGFeRD PDF fixture
};
constexpr int kMailKinds = 8;
static_assert(static_cast<int>(MailKind::Invoice) + 1 == kMailKinds);
const char* MailKindName(MailKind kind);

struct GeneratedMail {
  MailKind kind;
  std::string text;  // CRLF line ends, ready to APPEND
};

// 2,000 messages of about 250 MB together, mostly text and HTML, with pictures
// (50 KB to 3 MB), office files on one message in ten, plain PDFs on 8% and
// invoices on 3%, the PDFs and invoices taken from the fixtures in
// `xrechnungData` (tests/data/xrechnung). The same seed gives the same bytes.
std::vector<GeneratedMail> CompanyMailbox(const std::filesystem::path& xrechnungData,
                                          uint64_t seed);

// Every invoice and plain-PDF fixture as a message of its own, over and over
// up to `count` messages: mail that is mostly invoices.
std::vector<GeneratedMail> FixtureCorpus(const std::filesystem::path& xrechnungData, int count);

}  // namespace benchsupport
