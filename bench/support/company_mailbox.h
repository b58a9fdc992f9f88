#pragma once

// Mailboxes for the full-scan benchmark, made the same way on every run.

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace benchsupport {

// What a message carries beside its text, as a company's mail does.
enum class MailKind {
  kText,           // text/plain only
  kHTML,           // multipart/alternative: text and HTML
  kInlineImage,    // HTML with a picture in multipart/related
  kPhotos,         // one or two JPEG attachments
  kOfficeOpenXML,  // .docx or .xlsx, whose media types mention XML
  kLegacyOffice,   // .doc or .xls
  kOpenDocument,   // .odt or .ods
  kPlainPDF,       // a PDF fixture that is no invoice
  kInvoice,        // an XML invoice or a Factur-X / ZUGFeRD PDF fixture
};
constexpr int kMailKinds = 9;
static_assert(static_cast<int>(MailKind::kInvoice) + 1 == kMailKinds);
const char* MailKindName(MailKind kind);

struct GeneratedMail {
  MailKind kind;
  std::string text;  // CRLF line ends, ready to APPEND
};

// A company's mailbox, made one message at a time so that a large one need
// not be held whole: about 120 KB a message (2,000 make 234 MB, 20,000 make
// 2.5 GB), mostly text and HTML, with pictures (50 KB to 3 MB), office files
// on one message in ten (half of them .docx and .xlsx, the rest .doc, .xls
// and OpenDocument), plain PDFs on 8% and invoices on 3%, the PDFs and invoices
// taken from the fixtures in `xrechnungData` (tests/data/xrechnung). The same
// seed and count give the same bytes.
class CompanyMailbox {
 public:
  CompanyMailbox(std::filesystem::path xrechnungData, uint64_t seed, size_t messages);
  size_t Size() const { return kinds_.size(); }
  // The next message; false after the last.
  bool Next(GeneratedMail* mail);

 private:
  std::mt19937_64 random_;  // the standard fixes its output, so every build agrees
  std::vector<MailKind> kinds_;
  size_t made_ = 0;
  int64_t date_;
  std::filesystem::path fixtureDir_;
  std::map<std::string, std::string> fixtures_;  // read once each
};

// Every invoice and plain-PDF fixture as a message of its own, over and over
// up to `count` messages: mail that is mostly invoices.
std::vector<GeneratedMail> FixtureCorpus(const std::filesystem::path& xrechnungData, int count);

}  // namespace benchsupport
