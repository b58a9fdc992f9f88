// BODYSTRUCTURE answers of the real servers: read the way a full scan will
// read them (RunCommand, ReadWholeResponse, ParseStructureFetch), and checked
// against the attachment walk over the same messages; for the messages the
// structure rules out, the MIME headers of their parts as well
// (ParseSectionFetch and the header rule).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/ignore.h"
#include "error_printer.h"
#include "imapclient/body_structure.h"
#include "imapclient/command.h"
#include "imapclient/conn.h"
#include "imapclient/net_conn.h"
#include "imapclient/part_sections.h"
#include "mail_text.h"
#include "mime/attachment.h"
#include "scanner/part_header_rule.h"
#include "scanner/structure_rule.h"
#include "server_test.h"

namespace imapclient {
namespace {

using namespace std::chrono_literals;

// One message to store on the server, with the name that failures are reported under. The flag
// works in one direction: true demands that nothing is found and nothing kept, while false demands
// only that whatever the walk finds is not ruled out.
struct Shape {
  std::string name;
  std::string message;
  // No part is a candidate by the walk's rule (mime/candidate_rule.h): the
  // walk finds none and the rules must rule the message out.
  bool plain;
};

// Ends after the last field's line break and without the blank line, so callers can add
// Content-Type and further fields. The message without MIME cannot use it, because MIME-Version is
// already in it.
const std::string kHead =
    "From: Lieferant <rechnung@lieferant.example>\r\nTo: kunde@example.org\r\n"
    "Subject: Unterlagen\r\nDate: Tue, 05 Mar 2024 14:07:09 +0100\r\nMIME-Version: 1.0\r\n";

// A multipart/mixed message: a text part, then one part with `headers`.
std::string mixedWith(const std::string& headers, const std::string& body = "QUJD\r\n") {
  // The headers are passed without their final line break, which is added here together with the
  // blank line. Where they end in b64, which brings its own, the part's body merely begins with an
  // empty line. The body has to end in a line break, or the closing boundary would not stand at
  // the start of a line.
  return kHead +
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAnbei.\r\n"
         "--b\r\n" +
         headers + "\r\n\r\n" + body + "--b--\r\n";
}

std::vector<Shape> shapes() {
  // Carries its own line break so that it can stand between two header fields.
  const std::string b64 = "Content-Transfer-Encoding: base64\r\n";
  // The rows marked false are there to hide a name or type from a simple reader. In the RFC 2231
  // continuation, "Rechnung.x" and "ml" make Rechnung.xml only when joined, and .%70df is .pdf
  // only once decoded. The rows marked true do the reverse: rechnung.xml.docx holds .xml, but not
  // at its end.
  return {
      {"plain text", kHead + "Content-Type: text/plain; charset=us-ascii\r\n\r\nHallo.\r\n", true},
      {"no MIME at all",
       "From: a@example.org\r\nTo: b@example.org\r\nSubject: alt\r\n\r\nHallo.\r\n", true},
      {"text, HTML and an inline image",
       kHead +
           "Content-Type: multipart/related; boundary=\"r\"; type=\"multipart/alternative\"\r\n\r\n"
           "--r\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
           "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHallo\r\n"
           "--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hallo</p>\r\n--a--\r\n"
           "--r\r\nContent-Type: image/png; name=\"logo.png\"\r\n" +
           b64 +
           "Content-ID: <logo@x>\r\nContent-Disposition: inline; filename=\"logo.png\"\r\n"
           "\r\nQUJD\r\n--r--\r\n",
       true},
      {"unnamed octet-stream attachment",
       mixedWith("Content-Type: application/octet-stream\r\n" + b64 +
                 "Content-Disposition: attachment"),
       true},
      // Office files: their types and names mention XML or PDF, yet none is
      // a candidate.
      {"Word document",
       mixedWith("Content-Type: application/vnd.openxmlformats-officedocument.wordprocessingml."
                 "document;\r\n name=\"Rechnung.docx\"\r\n" +
                 b64 + "Content-Disposition: attachment; filename=\"Rechnung.docx\""),
       true},
      {"Excel workbook",
       mixedWith("Content-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet;"
                 "\r\n name=\"Rechnung.xlsx\"\r\n" +
                 b64 + "Content-Disposition: attachment; filename=\"Rechnung.xlsx\""),
       true},
      {"PowerPoint presentation",
       mixedWith("Content-Type: application/vnd.openxmlformats-officedocument.presentationml."
                 "presentation\r\n" +
                 b64 + "Content-Disposition: attachment; filename=\"Angebot.pptx\""),
       true},
      {"OpenDocument text",
       mixedWith("Content-Type: application/vnd.oasis.opendocument.text; name=\"Brief.odt\"\r\n" +
                 b64 + "Content-Disposition: attachment"),
       true},
      {"old Excel workbook",
       mixedWith("Content-Type: application/vnd.ms-excel; name=\"Liste.xls\"\r\n" + b64 +
                 "Content-Disposition: attachment; filename=\"Liste.xls\""),
       true},
      {"XML-based type named data.bin",
       mixedWith("Content-Type: application/vnd.example+xml; name=\"data.bin\"\r\n" + b64 +
                 "Content-Disposition: attachment; filename=\"data.bin\""),
       true},
      {"Office file named like XML",
       mixedWith("Content-Type: application/vnd.openxmlformats-officedocument.wordprocessingml."
                 "document\r\n" +
                 b64 + "Content-Disposition: attachment; filename=\"rechnung.xml.docx\""),
       true},
      {"Office file with an encoded name",
       mixedWith("Content-Type: application/octet-stream\r\n" + b64 +
                 "Content-Disposition: attachment;\r\n"
                 " filename=\"=?UTF-8?Q?Rechnung_M=C3=A4rz.pdf.xlsx?=\""),
       true},
      {"PDF attachment",
       mixedWith("Content-Type: application/pdf; name=\"Rechnung.pdf\"\r\n" + b64 +
                 "Content-Disposition: attachment; filename=\"Rechnung.pdf\""),
       false},
      {"file name in the disposition only",
       mixedWith("Content-Type: application/octet-stream\r\n" + b64 +
                 "Content-Disposition: attachment; filename=Rechnung.XML"),
       false},
      {"RFC 2231 continuation",
       mixedWith("Content-Type: application/octet-stream\r\n" + b64 +
                 "Content-Disposition: attachment;\r\n filename*0=\"Rechnung.x\";\r\n"
                 " filename*1=\"ml\""),
       false},
      {"RFC 2231 charset and percent-encoding",
       mixedWith("Content-Type: application/octet-stream;\r\n "
                 "name*=utf-8''Rechnung%20M%C3%A4rz.%70df\r\n" +
                 b64),
       false},
      {"RFC 2231 beside a plain name",
       mixedWith("Content-Type: application/octet-stream; name=\"a.bin\";\r\n"
                 " name*=utf-8''Rechnung.pdf\r\n" +
                 b64),
       false},
      {"8-bit file name",
       mixedWith(
           "Content-Type: application/octet-stream; name=\"Rechnung März \\\"2024\\\".pdf\"\r\n" +
           b64),
       false},
      {"encoded-word file name",
       mixedWith("Content-Type: application/octet-stream\r\n" + b64 +
                 "Content-Disposition: attachment; filename=\"=?UTF-8?B?UmVjaG51bmcucGRm?=\""),
       false},
      {"encoded-word name, quoted-printable",
       mixedWith("Content-Type: application/octet-stream; name=\"=?UTF-8?Q?Rechnung=2Exml?=\"\r\n" +
                 b64),
       false},
      {"Office type named like a PDF",
       mixedWith("Content-Type: application/vnd.ms-excel; name=\"Rechnung.PDF\"\r\n" + b64 +
                 "Content-Disposition: attachment"),
       false},
      {"no Content-Type, named in the disposition",
       mixedWith("Content-Disposition: attachment; filename=\"rechnung.pdf\""), false},
      {"text/xml with a charset",
       mixedWith("Content-Type: text/xml; charset=utf-8", "<Invoice/>\r\n"), false},
      {"single-part PDF", kHead + "Content-Type: APPLICATION/PDF\r\n" + b64 + "\r\nQUJD\r\n",
       false},
      {"PDF inside an attached message",
       mixedWith("Content-Type: message/rfc822\r\nContent-Disposition: attachment",
                 kHead +
                     "Content-Type: multipart/mixed; boundary=\"in\"\r\n\r\n"
                     "--in\r\nContent-Type: application/pdf; name=\"R.pdf\"\r\n" +
                     b64 + "\r\nQUJD\r\n--in--\r\n"),
       false},
      {"multipart without a boundary",
       kHead + "Content-Type: multipart/mixed\r\n\r\n--b\r\nContent-Type: application/pdf\r\n\r\n"
               "x\r\n--b--\r\n",
       false},
      // A part repeats a field: the walk and Dovecot read the first, Cyrus
      // reports the last in its structure.
      {"two Content-Type fields",
       mixedWith("Content-Type: application/pdf; name=\"R.pdf\"\r\nContent-Type: text/plain\r\n" +
                 b64),
       false},
      {"two Content-Disposition fields",
       mixedWith("Content-Type: application/octet-stream\r\n" + b64 +
                 "Content-Disposition: attachment; filename=\"R.xml\"\r\n"
                 "Content-Disposition: inline"),
       false},
      {"two Content-Type fields at the top",
       kHead + "Content-Type: application/pdf\r\nContent-Type: text/plain\r\n" + b64 +
           "\r\nQUJD\r\n",
       false},
      {"two Content-Type fields on a nested multipart",
       mixedWith("Content-Type: application/pdf\r\nContent-Type: multipart/alternative; "
                 "boundary=\"in\"",
                 "--in\r\nContent-Type: text/plain\r\n\r\nx\r\n--in--\r\n"),
       false},
  };
}

// Lines end in CRLF on the wire; the sample files end theirs in LF.
std::string withCRLF(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a bare LF gets a CR, so a text that already has CRLF passes unchanged: "a\nb\r\n"
    // becomes "a\r\nb\r\n". The test for i == 0 comes first because a text may begin with LF,
    // where there is no character before it to look at.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// The project's fixture corpus: every sample message, and every invoice
// fixture attached under its own media type and as an anonymous
// octet-stream with its file name.
std::vector<Shape> corpus() {
  namespace fs = std::filesystem;
  // The directory comes in as a macro. If one of its two folders is missing, directory_iterator
  // throws, so the test fails instead of running on an empty corpus.
  const fs::path data(QUORBIT_TEST_DATA);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(data / "scanner")) {
    if (entry.path().extension() == ".eml") files.push_back(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(data / "xrechnung")) {
    const auto extension = entry.path().extension();
    if (extension == ".xml" || extension == ".pdf") files.push_back(entry.path());
  }
  // The order in which a directory is listed is unspecified. Sorting gives each file the same
  // place, and so the same UID, in every run over the same files.
  std::sort(files.begin(), files.end());
  std::vector<Shape> shapes;
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    if (file.extension() == ".eml") {
      // Whether a sample holds a candidate is not known here, so plain stays false and the walk
      // decides in the test.
      shapes.push_back({"sample " + name, withCRLF(testsupport::ReadFile(file)), false});
      continue;
    }
    // The filter above let through only .pdf and .xml besides the samples, so whatever is not a
    // PDF here is XML.
    const std::string type = file.extension() == ".pdf" ? "application/pdf" : "application/xml";
    shapes.push_back(
        {"fixture " + name, testsupport::MailWithAttachments(name, {{file, type}}), false});
    // With the anonymous type only the file name can still mark the part as a candidate, so this
    // copy tests the name alone, where the one before has both the type and the name.
    shapes.push_back({"fixture as octet-stream " + name,
                      testsupport::MailWithAttachments(name, {{file, "application/octet-stream"}}),
                      false});
  }
  return shapes;
}

class StructureOnRealServer : public testsupport::ServerTest {
 protected:
  base::Context ctx_ = base::Background();
};

// Every line to the completion read whole; `onResponse` sees the untagged ones.
base::Result<Response> run(Conn& conn, const base::Context& ctx, const CommandLine& line,
                           const std::function<void(const std::string&)>& onResponse) {
  // Each response is read whole before it is looked at, the tagged one included, because a literal
  // left on the connection would be taken for the next line. An error from reading ends the
  // command; a response that yields no text is passed over. The result returned is the completion,
  // whose status the caller still has to check.
  return RunCommand(conn, ctx, conn.NextTag(), line, {"write", "read"},
                    [&](const Response& r) -> base::Error {
                      auto whole = ReadWholeResponse(conn, r, 1 << 20);
                      if (!whole.Ok()) return whole.Err();
                      if (*whole && IsUntagged(r)) onResponse(**whole);
                      return {};
                    });
}

// Stores all messages in a new mailbox, fetches every structure, then fetches the part headers of
// those messages the structure rules out. At the end each message is walked locally and the walk's
// findings are held against both rules. The steps are tied together by UID alone, so the order of
// the messages must not change after they are appended.
TEST_P(StructureOnRealServer, ParserReadsEveryAnswerAndRulesKeepWhatTheWalkFinds) {
  std::vector<Shape> messages = shapes();
  // The loop keeps the temporary list alive until it ends, so its shapes can be moved out instead
  // of copied.
  for (Shape& shape : corpus()) messages.push_back(std::move(shape));
  // A new account starts with an empty INBOX, and the comparison at the end relies on it: the
  // first message appended has to get UID 1, the second UID 2, and so on.
  auto account = server_->NewAccount();
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(m.message);
  // AppendMessages reports a failure as text, so an empty string means that all went in.
  ASSERT_EQ(server_->AppendMessages(account, "INBOX", texts), "");

  auto raw = NetConn::DialTCP(ctx_, server_->Host(), server_->PlainPort(), 10s);
  ASSERT_TRUE(raw.Ok()) << raw.Err();
  Conn conn(std::move(*raw), nullptr);
  // Held in a named variable so that it lasts to the end of the test; a temporary would be gone
  // before the first read.
  auto watch = conn.WithContextAndLimit(ctx_, 30s);
  // An IMAP server speaks first. Its greeting is taken off the connection here, or it would be
  // read as the first answer to LOGIN.
  ASSERT_TRUE(conn.ReadLine().Ok());
  CommandLine login;
  login.Add("LOGIN ");
  // User and password go through AddString, which can fail, and not through Add like the fixed
  // words of the command. A false value means no error.
  ASSERT_FALSE(login.AddString(account.user));
  login.Add(" ");
  ASSERT_FALSE(login.AddString(account.password));
  auto ignore = [](const std::string&) {};
  auto loggedIn = run(conn, ctx_, login, ignore);
  ASSERT_TRUE(loggedIn.Ok()) << loggedIn.Err();
  // Two checks are needed after each command: Ok tells that a completion was read, CheckStatus
  // whether the server accepted the command.
  ASSERT_FALSE(CheckStatus(*loggedIn));
  auto selected = run(conn, ctx_, CommandLine().Add("SELECT INBOX"), ignore);
  ASSERT_TRUE(selected.Ok()) << selected.Err();
  ASSERT_FALSE(CheckStatus(*selected));

  std::map<UID, BodyStructure> structures;
  // Refused answers are collected instead of failing on the spot, so the fetch is read to its
  // completion and the failure shows all of them with their reasons.
  std::vector<std::string> refused;
  auto fetched = run(conn, ctx_, CommandLine().Add("UID FETCH 1:* (UID BODYSTRUCTURE)"),
                     [&](const std::string& response) {
                       auto parsed = ParseStructureFetch(response);
                       if (!parsed.Ok()) {
                         refused.push_back(parsed.Err().Message() + ": " + response);
                       } else if (parsed->uid && parsed->structure) {
                         // A server may send untagged answers nobody asked for, such as a change
                         // of flags, so one without UID or structure is skipped. If a UID is
                         // answered twice, emplace keeps the first structure.
                         structures.emplace(*parsed->uid, std::move(*parsed->structure));
                       }
                     });
  ASSERT_TRUE(fetched.Ok()) << fetched.Err();
  ASSERT_FALSE(CheckStatus(*fetched));
  EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);

  // The header of each message the structure rules out, and the MIME
  // headers of its parts.
  std::map<UID, std::vector<std::string>> asked;
  std::map<UID, std::map<std::string, std::string>> headerTexts;
  for (const auto& [uid, structure] : structures) {
    // Headers are fetched only where the structure alone would drop the message, so a kept message
    // has no entry in the two maps above.
    if (scanner::MayHoldCandidate(structure)) continue;
    std::vector<std::string> sections = {"HEADER"};
    for (const std::string& section : LeafSections(structure))
      sections.push_back(section + ".MIME");
    std::string items = "UID";
    // For a message with two leaf parts this builds UID BODY.PEEK[HEADER] BODY.PEEK[1.MIME]
    // BODY.PEEK[2.MIME]. PEEK keeps the server from setting \Seen. The bare section names are kept
    // as well, since the answers are stored under them.
    for (const std::string& section : sections) items += " BODY.PEEK[" + section + "]";
    auto headers =
        run(conn, ctx_, CommandLine().Add("UID FETCH " + std::to_string(uid) + " (" + items + ")"),
            [&](const std::string& response) {
              auto parsed = ParseSectionFetch(response);
              if (!parsed.Ok()) {
                refused.push_back(parsed.Err().Message() + ": " + response);
              } else if (parsed->uid) {
                // Merging allows the sections of one message to arrive in several answers; a
                // section that is already there keeps its first text.
                headerTexts[*parsed->uid].merge(parsed->sections);
              }
            });
    ASSERT_TRUE(headers.Ok()) << headers.Err();
    ASSERT_FALSE(CheckStatus(*headers));
    asked[uid] = std::move(sections);
  }
  EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);

  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i].name);
    // UIDs count from 1 and the list from 0, so the message at index 0 is looked up as UID 1.
    const auto uid = static_cast<UID>(i + 1);
    auto it = structures.find(uid);
    // A missing structure ends the whole test, because the iterator is dereferenced below.
    ASSERT_NE(it, structures.end());
    int candidates = 0;
    base::Ignore(mime::Walk(messages[i].message, nullptr,
                            [&](std::string_view, std::string_view, std::string_view) {
                              // The callback only counts. Returning an empty error lets the walk
                              // go on to the next candidate.
                              ++candidates;
                              return base::Error();
                            }),
                 "a message the walk cannot read counts by the candidates found before");
    const bool keep = scanner::MayHoldCandidate(it->second);
    // The header rule is asked only when the structure rule said no, as no headers were fetched
    // otherwise. For a kept message the lookups further down create an empty list, so the loop
    // over it does nothing.
    const bool headersKeep =
        !keep && scanner::HeadersMayHoldCandidate(asked[uid], headerTexts[uid]);
    // Every header asked for came back: none is kept for want of its text.
    for (const std::string& section : asked[uid]) {
      EXPECT_EQ(headerTexts[uid].count(section), 1u) << section;
    }
    // The comparison runs one way. Dropping a message in which the walk finds something is an
    // error, while keeping one in which it finds nothing is accepted here, unless the message is
    // marked plain.
    if (candidates > 0) {
      EXPECT_TRUE(keep || headersKeep) << "the walk finds " << candidates;
    }
    if (messages[i].plain) {
      // The walk is checked as well, so a row wrongly marked plain fails here and does not pass as
      // a fault of the rules.
      EXPECT_EQ(candidates, 0);
      EXPECT_FALSE(keep);
      EXPECT_FALSE(headersKeep);
    }
  }
}

QUORBIT_FOR_EVERY_SERVER(StructureOnRealServer);

}  // namespace
}  // namespace imapclient
