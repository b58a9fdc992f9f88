/*
 * Builds complete mail messages, either a mixed mailbox drawn from one seeded random engine or a
 * plain rotation of the fixtures. The constructor settles how many messages there are of each kind
 * and shuffles them; each Next then moves the clock on and assembles one message from the inside
 * out: people and text first, then the MIME entities, then the outer header. The helpers share the
 * engine by reference, so the number and order of draws are part of the output: one draw more or
 * fewer changes what is generated after it.
 */
#include "company_mailbox.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string_view>

#include "die.h"
#include "mail_text.h"

namespace benchsupport {

namespace {

namespace fs = std::filesystem;
using Random = std::mt19937_64;

// Shares of the messages in thousandths; text-only mail takes the rest.
constexpr std::array<std::pair<MailKind, int>, 8> kSharesPerMille = {{
    {MailKind::kHTML, 450},
    {MailKind::kInlineImage, 30},
    {MailKind::kPhotos, 37},
    {MailKind::kOfficeOpenXML, 50},
    {MailKind::kLegacyOffice, 25},
    {MailKind::kOpenDocument, 25},
    {MailKind::kPlainPDF, 80},
    {MailKind::kInvoice, 30},
}};
// The clock is moved on before the first message is made, so no message bears this very time.
constexpr time_t kFirstDate = 1672646400;  // Mon, 02 Jan 2023 08:00:00 UTC

// `file` is relative to the fixture directory. `type` is the media type the attachment declares;
// it is set by hand here and not derived from the content.
struct Fixture {
  const char* file;
  const char* type;
};
// The fixtures the detector takes for invoices (see SOURCES.md beside them).
constexpr Fixture kInvoiceFixtures[] = {
    {"01.01a-INVOICE_ubl.xml", "application/xml"},
    {"02.01a-INVOICE_ubl.xml", "application/xml"},
    {"01.05_minimal_test_ubl.xml", "text/xml"},
    {"01.01a-INVOICE_uncefact.xml", "application/xml"},
    {"02.01a-INVOICE_uncefact.xml", "text/xml"},
    {"01.05_minimal_test_uncefact.xml", "application/xml"},
    {"04.05a-INVOICE_uncefact.xml", "application/xml"},
    {"pdf_zf_xrechnung_1.pdf", "application/pdf"},
    {"EN16931_Einfach.pdf", "application/pdf"},
    {"attributeBasedXMP_zugferd_2p0_EN16931_Einfach.pdf", "application/pdf"},
};
// The PDF fixtures the detector takes for no invoice: one without embedded
// files, an order, a Factur-X minimum profile and a ZUGFeRD 1.0 document.
constexpr Fixture kPlainPDFFixtures[] = {
    {"pdf_plain.pdf", "application/pdf"},
    {"ORDER-X_EX01_ORDER_FULL_DATA-COMFORT.pdf", "application/pdf"},
    {"pdf_fx_minimum_1.pdf", "application/pdf"},
    {"zugferd_invoice.pdf", "application/pdf"},
};
// Which of them an ordinary PDF of the company mailbox is: the small ones
// more often, so that one is about 100 KB on average.
constexpr size_t kPlainPDFMix[] = {0, 0, 0, 3, 3, 3, 1, 2};

// What randomFile needs to imitate an office file: `magic` overwrites the first bytes of random
// content, and the two sizes bound the file before base64 makes it a third larger.
struct OfficeFormat {
  const char* extension;
  const char* type;
  std::string_view magic;
  size_t minBytes, maxBytes;
};
constexpr std::string_view kOleMagic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr std::string_view kZipMagic("PK\x03\x04", 4);
// What Word and Excel save by default, as zip files.
constexpr OfficeFormat kOfficeOpenXML[] = {
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", kZipMagic,
     15'000, 1'000'000},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", kZipMagic, 15'000,
     1'000'000},
};
constexpr OfficeFormat kLegacyOffice[] = {
    {"doc", "application/msword", kOleMagic, 25'000, 800'000},
    {"xls", "application/vnd.ms-excel", kOleMagic, 20'000, 1'000'000},
};
constexpr OfficeFormat kOpenDocument[] = {
    {"odt", "application/vnd.oasis.opendocument.text", kZipMagic, 15'000, 500'000},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet", kZipMagic, 10'000, 400'000},
};
constexpr std::string_view kJpegMagic("\xFF\xD8\xFF\xE0", 4);
constexpr std::string_view kPngMagic("\x89PNG\r\n\x1A\n", 8);

// First and last names must stay ASCII: person() lowercases them byte by byte into an address, and
// the From and To lines carry them without headerText.
constexpr const char* kFirstNames[] = {
    "Anna",   "Bernd", "Claudia", "Dirk", "Elif", "Frank", "Gisela", "Hannes", "Ines",  "Jens",
    "Katrin", "Lars",  "Monika",  "Nils", "Olga", "Peter", "Renate", "Stefan", "Tanja", "Uwe"};
constexpr const char* kLastNames[] = {"Lehmann", "Schmidt", "Schneider", "Fischer", "Weber",
                                      "Meyer",   "Wagner",  "Becker",    "Schulz",  "Hoffmann",
                                      "Koch",    "Richter", "Klein",     "Wolf",    "Neumann"};
// Names under .example are reserved, so none of the generated addresses can belong to a real
// mailbox.
constexpr const char* kPartnerDomains[] = {
    "baustoffe-nord.example", "kanzlei-berg.example",  "logistik-sued.example",
    "it-service.example",     "druckerei-max.example", "stadtwerke.example",
    "buero-bedarf.example",   "elektro-hahn.example",  "steuerberatung.example",
    "messebau-ost.example",   "gmbh-holz.example",     "reisen-plus.example"};
constexpr const char* kOwnDomain = "firma.example";
// Words go into the HTML unescaped, so they must be free of <, > and &. Those with umlauts make
// the bodies 8-bit text.
constexpr const char* kWords[] = {
    "Angebot",    "Termin",      "Projekt", "bitte",     "wir",        "Ihnen",   "die",
    "der",        "und",         "für",     "Lieferung", "nächste",    "Woche",   "senden",
    "Unterlagen", "Abstimmung",  "gerne",   "noch",      "einmal",     "kurz",    "zur",
    "Kenntnis",   "Besprechung", "Montag",  "Freitag",   "Kunde",      "Auftrag", "Preis",
    "Rückfrage",  "Stand",       "heute",   "morgen",    "vereinbart", "wie",     "besprochen",
    "Änderung",   "Planung",     "Team",    "bereits",   "geprüft",    "offen",   "erledigt"};
constexpr const char* kPlainSubjects[] = {
    "Re: Termin nächste Woche",    "Abstimmung Projekt", "Rückfrage zu Ihrer Anfrage",
    "WG: Besprechung Dienstag",    "Urlaubsvertretung",  "Re: Lieferung",
    "Einladung: Jahresgespräch",   "Statusbericht",      "Re: Angebot",
    "Info: Wartung am Wochenende", "Re: Re: Planung Q3", "Kurze Frage"};
constexpr const char* kPhotoSubjects[] = {"Fotos von der Baustelle", "Bilder Messestand",
                                          "Schadensfotos", "Fotos Teamevent"};
// These become file names in header parameters without any encoding, hence ASCII only.
constexpr const char* kOfficeNames[] = {"Angebot", "Protokoll",   "Auswertung",   "Preisliste",
                                        "Planung", "Kalkulation", "Stundenzettel"};
constexpr const char* kPDFNames[] = {"Auftragsbestaetigung", "Lieferschein", "Datenblatt",
                                     "Vertrag", "Bestellung"};

// Takes exactly one draw. The plain remainder is used because the standard leaves the algorithm of
// its distributions open, and the same seed would then give different mail with another library.
template <typename T, size_t N>
const T& pick(Random& random, const T (&items)[N]) {
  return items[random() % N];
}

// Both ends are included, so between(random, 1, 2) gives 1 or 2. `lo` must not exceed `hi`.
size_t between(Random& random, size_t lo, size_t hi) { return lo + random() % (hi - lo + 1); }

// Sizes spread evenly over orders of magnitude, as file sizes are.
size_t logUniform(Random& random, size_t lo, size_t hi) {
  // The upper 53 bits, as many as a double holds exactly, scaled to at least 0 and below 1. A unit
  // of 0.5 gives the geometric mean of the bounds: about 3,464 for 400 and 30,000. `lo` must be
  // above zero for its logarithm.
  const double unit = static_cast<double>(random() >> 11) * 0x1p-53;
  const double low = std::log(static_cast<double>(lo));
  return static_cast<size_t>(std::exp(low + unit * (std::log(static_cast<double>(hi)) - low)));
}

// Incompressible content behind the format's first bytes.
std::string randomFile(Random& random, size_t size, std::string_view magic) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t chunk = random();
    // The last chunk may be cut short: for a size of 20 the third round starts at 16 and copies
    // only 4 bytes.
    std::memcpy(data.data() + i, &chunk, std::min<size_t>(8, size - i));
  }
  // Overwrites instead of inserting, so the size stays as asked as long as it is no smaller than
  // the magic.
  data.replace(0, magic.size(), magic);
  return data;
}

// Always 16 digits, padded with zeros, plus the terminating null. The fixed width lets a caller
// cut off the first 8 digits without checking the length.
std::string hex(uint64_t value) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(value));
  return out;
}

struct Person {
  std::string name;
  std::string address;
};

// The two names are drawn in separate statements, which fixes their order. The cast to unsigned
// char keeps tolower within the range it is defined for.
Person person(Random& random, const std::string& domain) {
  const std::string first = pick(random, kFirstNames);
  const std::string last = pick(random, kLastNames);
  std::string local = first + "." + last;
  for (char& c : local) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {first + " " + last, local + "@" + domain};
}

// A header text as mail programs send it: 8-bit text as an RFC 2047 word.
std::string headerText(const std::string& text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return text;
  // The whole text becomes one encoded word, not just its 8-bit part: "Re: Termin nächste Woche"
  // turns into "=?utf-8?Q?Re=3A_Termin_n=C3=A4chste_Woche?=". Long subjects would need splitting,
  // as RFC 2047 allows 75 characters a word.
  std::string out = "=?utf-8?Q?";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // isalnum depends on the locale and may accept bytes above 0x7F, which must be escaped here;
    // the second test rules them out.
    if (std::isalnum(byte) && byte < 0x80) {
      out += c;
    } else if (c == ' ') {
      out += '_';
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "=%02X", byte);
      out += escaped;
    }
  }
  return out + "?=";
}

// The fixed +0000 is right only because gmtime_r breaks the time down in UTC. Day and month names
// come from strftime and are English, as mail requires, in the C locale a program starts with.
std::string mailDate(time_t when) {
  tm parts{};
  gmtime_r(&when, &parts);
  char out[64];
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S +0000", &parts);
  return out;
}

// Sentences of business words, wrapped at 76 columns, to about `size` bytes.
std::vector<std::string> paragraphs(Random& random, size_t size) {
  std::vector<std::string> out;
  size_t total = 0;
  // Only whole paragraphs are added, so the result overshoots `size` by up to one paragraph; a
  // size of 0 gives none. The blank lines the caller puts between them are not counted.
  while (total < size) {
    std::string paragraph, line;
    const size_t sentences = between(random, 2, 6);
    for (size_t s = 0; s < sentences; ++s) {
      const size_t words = between(random, 6, 16);
      for (size_t w = 0; w < words; ++w) {
        std::string word = pick(random, kWords);
        // Works on a single byte: a word starting with a two-byte letter, such as "Änderung", is
        // already capitalised in the list.
        if (w == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        if (w + 1 == words) word += ".";
        // The 1 stands for the space before the word. With 70 bytes on the line a word of 5 still
        // fits (76), one of 6 goes to the next line. Bytes are counted, so an umlaut takes two.
        // The line runs on across sentences and is only flushed at the paragraph's end, without a
        // line break of its own.
        if (line.size() + word.size() + 1 > 76) {
          paragraph += line + "\r\n";
          line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
      }
    }
    paragraph += line;
    // Has to come before the move below, which leaves the paragraph's size unspecified.
    total += paragraph.size();
    out.push_back(std::move(paragraph));
  }
  return out;
}

struct Body {
  std::string text;
  std::string html;
};

// Both versions are written from the same paragraphs, so the two halves of a multipart/alternative
// say the same. They are always both made, even if the message uses only the plain text.
Body body(Random& random, const Person& from, const Person& to) {
  const auto text = paragraphs(random, logUniform(random, 400, 30'000));
  const std::string greeting = "Hallo " + to.name.substr(0, to.name.find(' ')) + ",";
  const std::string closing = "Mit freundlichen Grüßen";
  Body b;
  b.text = greeting + "\r\n\r\n";
  b.html =
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\r\n"
      "<style>\r\np.MsoNormal, li.MsoNormal, div.MsoNormal {margin:0cm; font-size:11.0pt;\r\n"
      "font-family:\"Calibri\",sans-serif;}\r\na:link, span.MsoHyperlink {color:#0563C1;\r\n"
      "text-decoration:underline;}\r\n.MsoChpDefault {font-size:10.0pt;}\r\n"
      "@page WordSection1 {size:612.0pt 792.0pt; margin:70.85pt 70.85pt 2.0cm 70.85pt;}\r\n"
      "div.WordSection1 {page:WordSection1;}\r\n</style></head>\r\n"
      "<body lang=\"DE\" link=\"#0563C1\"><div class=\"WordSection1\">\r\n"
      "<p class=\"MsoNormal\">" +
      greeting + "</p>\r\n";
  for (const auto& paragraph : text) {
    b.text += paragraph + "\r\n\r\n";
    b.html += "<p class=\"MsoNormal\"><span style=\"font-size:11.0pt\">\r\n" + paragraph +
              "</span></p>\r\n<p class=\"MsoNormal\">&nbsp;</p>\r\n";
  }
  b.text += closing + "\r\n" + from.name + "\r\n";
  b.html += "<p class=\"MsoNormal\">" + closing + "<br>\r\n" + from.name +
            "</p>\r\n</div></body></html>\r\n";
  return b;
}

// An entity is its own header lines, a blank line and the content. Entities can thus be nested as
// parts, or put straight behind the outer mail header.
std::string textEntity(const std::string& text) {
  return "Content-Type: text/plain; charset=utf-8; format=flowed\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n" +
         text;
}

std::string htmlEntity(const std::string& html) {
  return "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + html;
}

std::string multipartEntity(Random& random, const std::string& subtype,
                            const std::vector<std::string>& parts) {
  // Drawn after the parts, which the caller has already built as arguments. The 64 random bits
  // keep nested multiparts apart and make a clash with the content practically impossible.
  const std::string boundary = "----=_Part_" + hex(random());
  std::string out = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary +
                    "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n";
  // The line break before each delimiter belongs to the delimiter, so parts need not end with one.
  for (const auto& part : parts) out += "\r\n--" + boundary + "\r\n" + part;
  return out + "\r\n--" + boundary + "--\r\n";
}

std::string fileEntity(const std::string& type, const std::string& name, const std::string& data,
                       const std::string& contentID = "") {
  std::string out = "Content-Type: " + type + "; name=\"" + name + "\"\r\n";
  // A content ID makes the file an inline part of a multipart/related; without one it is an
  // ordinary attachment.
  if (contentID.empty()) {
    out += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
  } else {
    out += "Content-Disposition: inline; filename=\"" + name + "\"\r\nContent-ID: <" + contentID +
           ">\r\n";
  }
  return out + "Content-Transfer-Encoding: base64\r\n\r\n" + testsupport::Base64(data);
}

// Half the mail with attachments is written as HTML, half as plain text.
std::string bodyEntity(Random& random, const Body& b) {
  if (random() % 2 == 0) return textEntity(b.text);
  return multipartEntity(random, "alternative", {textEntity(b.text), htmlEntity(b.html)});
}

// The fixture's bytes, read once into `read`.
const std::string& fixtureFile(const fs::path& dir, std::map<std::string, std::string>& read,
                               const char* file) {
  // One lookup both finds and inserts. Only the file name is the key, so a map must serve a single
  // directory. References into a std::map survive later insertions, which lets the caller get the
  // bytes without a copy.
  auto [it, added] = read.try_emplace(file);
  if (added) {
    it->second = testsupport::ReadFile(dir / file);
    if (it->second.empty()) Die("cannot read fixture " + (dir / file).string());
  }
  return it->second;
}

// `n` is the message's position in the mailbox and feeds the document number and the Message-ID.
// Calls that draw more than once rely on braced lists being evaluated from left to right, so the
// body comes before the attachment.
std::string companyMessage(Random& random, MailKind kind, size_t n, time_t when,
                           const fs::path& fixtureDir,
                           std::map<std::string, std::string>& fixtures) {
  const Person from = person(random, pick(random, kPartnerDomains));
  const Person to = person(random, kOwnDomain);
  // Message 17 gets 20230017, which ties the subject to the name of the attached document.
  const std::string number = std::to_string(2023'0000 + n);
  // Drawn for every kind, though photos, office files and fixtures replace it below.
  std::string subject = pick(random, kPlainSubjects);
  const Body b = body(random, from, to);
  std::string entity;
  switch (kind) {
    case MailKind::kText:
      entity = textEntity(b.text);
      break;
    case MailKind::kHTML:
      entity = multipartEntity(random, "alternative", {textEntity(b.text), htmlEntity(b.html)});
      break;
    case MailKind::kInlineImage: {
      std::vector<std::string> parts = {
          multipartEntity(random, "alternative", {textEntity(b.text), htmlEntity(b.html)})};
      // The pictures follow the alternative part, which has to stay first: it is the root of the
      // multipart/related.
      const size_t pictures = between(random, 1, 2);
      for (size_t i = 1; i <= pictures; ++i) {
        const bool png = random() % 2 == 0;
        const std::string name = "image00" + std::to_string(i) + (png ? ".png" : ".jpg");
        // One statement each, as C++ leaves the order of arguments open.
        const std::string picture =
            randomFile(random, logUniform(random, 50'000, 800'000), png ? kPngMagic : kJpegMagic);
        const std::string contentID = name + "@" + hex(random()).substr(0, 8);
        parts.push_back(fileEntity(png ? "image/png" : "image/jpeg", name, picture, contentID));
      }
      entity = multipartEntity(random, "related", parts);
      break;
    }
    case MailKind::kPhotos: {
      subject = pick(random, kPhotoSubjects);
      std::vector<std::string> parts = {bodyEntity(random, b)};
      const size_t photos = between(random, 1, 2);
      for (size_t i = 0; i < photos; ++i) {
        parts.push_back(
            fileEntity("image/jpeg", "IMG_" + number + "_" + std::to_string(i) + ".jpg",
                       randomFile(random, logUniform(random, 50'000, 3'000'000), kJpegMagic)));
      }
      entity = multipartEntity(random, "mixed", parts);
      break;
    }
    case MailKind::kOfficeOpenXML:
    case MailKind::kLegacyOffice:
    case MailKind::kOpenDocument: {
      // Only the chosen branch runs, so each kind takes one draw here.
      const OfficeFormat& format = kind == MailKind::kOfficeOpenXML  ? pick(random, kOfficeOpenXML)
                                   : kind == MailKind::kLegacyOffice ? pick(random, kLegacyOffice)
                                                                     : pick(random, kOpenDocument);
      const std::string name = pick(random, kOfficeNames);
      subject = name + " " + number;
      entity = multipartEntity(
          random, "mixed",
          {bodyEntity(random, b),
           fileEntity(format.type, name + "_" + number + "." + format.extension,
                      randomFile(random, logUniform(random, format.minBytes, format.maxBytes),
                                 format.magic))});
      break;
    }
    case MailKind::kPlainPDF:
    case MailKind::kInvoice: {
      // The mix holds indexes into the PDF fixtures: six of its eight entries are 0 or 3, so those
      // two files make up three quarters of these mails. Each index must be below the number of
      // fixtures.
      const Fixture& fixture = kind == MailKind::kPlainPDF
                                   ? kPlainPDFFixtures[pick(random, kPlainPDFMix)]
                                   : pick(random, kInvoiceFixtures);
      const std::string file = fixture.file;
      // Searched from the end, as names such as "01.01a-INVOICE_ubl.xml" have earlier dots. The
      // extension keeps its dot.
      const std::string extension = file.substr(file.rfind('.'));
      const std::string name =
          kind == MailKind::kInvoice ? std::string("Rechnung") : pick(random, kPDFNames);
      subject = name + " " + number;
      // Some mail programs send every attachment as an octet stream.
      const bool octetStream = extension == ".pdf" && random() % 5 == 0;
      entity = multipartEntity(random, "mixed",
                               {bodyEntity(random, b),
                                fileEntity(octetStream ? "application/octet-stream" : fixture.type,
                                           name + "_" + number + extension,
                                           fixtureFile(fixtureDir, fixtures, fixture.file))});
      break;
    }
  }
  const std::string domain = from.address.substr(from.address.find('@') + 1);
  // The entity goes last because its first lines complete this header: the blank line that ends
  // the header is inside the entity.
  return "From: \"" + from.name + "\" <" + from.address + ">\r\nTo: \"" + to.name + "\" <" +
         to.address + ">\r\nSubject: " + headerText(subject) + "\r\nDate: " + mailDate(when) +
         "\r\nMessage-ID: <" + hex(random()) + "." + std::to_string(n) + "@" + domain +
         ">\r\nMIME-Version: 1.0\r\nContent-Language: de-DE\r\n" + entity;
}

}  // namespace

const char* MailKindName(MailKind kind) {
  // The names are string literals and stay valid for good; a value outside the enumeration gives
  // "?".
  switch (kind) {
    case MailKind::kText:
      return "text";
    case MailKind::kHTML:
      return "text and HTML";
    case MailKind::kInlineImage:
      return "HTML, inline pictures";
    case MailKind::kPhotos:
      return "attached photos";
    case MailKind::kOfficeOpenXML:
      return ".docx/.xlsx";
    case MailKind::kLegacyOffice:
      return ".doc/.xls";
    case MailKind::kOpenDocument:
      return ".odt/.ods";
    case MailKind::kPlainPDF:
      return "PDF, no invoice";
    case MailKind::kInvoice:
      return "invoice";
  }
  return "?";
}

CompanyMailbox::CompanyMailbox(fs::path xrechnungData, uint64_t seed, size_t messages)
    : random_(seed), date_(kFirstDate), fixtureDir_(std::move(xrechnungData)) {
  // The division rounds down: 10 messages give 4 HTML mails and none of the other listed kinds,
  // and an invoice needs at least 34 messages.
  for (const auto& [kind, perMille] : kSharesPerMille)
    kinds_.insert(kinds_.end(), messages * static_cast<size_t>(perMille) / 1000, kind);
  // Fills up with text mail, 273 of 1,000. The shares must not add up to more than 1,000, or this
  // would cut off the last kinds. The shuffle then draws from the same engine, so a smaller
  // mailbox is not the beginning of a larger one with the same seed.
  kinds_.resize(messages, MailKind::kText);
  // Fisher-Yates by hand: std::shuffle may differ between libraries.
  for (size_t i = kinds_.size(); i > 1; --i) std::swap(kinds_[i - 1], kinds_[random_() % i]);
}

bool CompanyMailbox::Next(GeneratedMail* mail) {
  // After the last message `*mail` is left as it was and nothing is drawn.
  if (made_ == kinds_.size()) return false;
  // Steps of 5 minutes to 10 hours, so dates rise strictly with the position; 2,000 messages span
  // about 14 months.
  date_ += static_cast<int64_t>(between(random_, 5, 600) * 60);
  const MailKind kind = kinds_[made_];
  *mail = {kind, companyMessage(random_, kind, made_, static_cast<time_t>(date_), fixtureDir_,
                                fixtures_)};
  ++made_;
  return true;
}

// Needs no random numbers and holds all messages in memory at once. The invoices come first in
// each round.
std::vector<GeneratedMail> FixtureCorpus(const fs::path& xrechnungData, int count) {
  std::vector<std::pair<MailKind, Fixture>> all;
  for (const Fixture& f : kInvoiceFixtures) all.emplace_back(MailKind::kInvoice, f);
  for (const Fixture& f : kPlainPDFFixtures) all.emplace_back(MailKind::kPlainPDF, f);
  std::vector<GeneratedMail> mails;
  for (int n = 0; n < count; ++n) {
    // With 14 fixtures, message 14 starts over with the first one; a count of 30 gives each
    // fixture twice and the first two a third time.
    const auto& [kind, fixture] = all[static_cast<size_t>(n) % all.size()];
    mails.push_back(
        {kind, testsupport::MailWithAttachments("corpus-" + std::to_string(n),
                                                {{xrechnungData / fixture.file, fixture.type}})});
  }
  return mails;
}

}  // namespace benchsupport
