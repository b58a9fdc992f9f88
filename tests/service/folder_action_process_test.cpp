// The copy and move actions of the built binary against Dovecot and Cyrus:
// every invoice lands in the folder once, nothing else does, and a restart
// with --force (a full scan of what was done already) adds nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "account_fixture.h"
#include "background_process.h"
#include "base/ignore.h"
#include "imapclient/client.h"
#include "json_output.h"
#include "mail_text.h"
#include "run_binary.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// No test appends a message with this subject; it turns up in INBOX once the service has run, so
// the expected INBOX contents have to include it.
constexpr const char* kInfoSubject = "XRechnung invoice tagging is active";

// An empty `file` yields a mail without attachment, and `type` is then ignored.
std::string mail(const std::string& subject, const std::string& file, const std::string& type) {
  std::vector<std::pair<fs::path, std::string>> files;
  if (!file.empty()) files.emplace_back(fs::path(QUORBIT_TEST_DATA) / "xrechnung" / file, type);
  return testsupport::MailWithAttachments(subject, files);
}

// Told apart in the folder by size and arrival time alone.
std::string withoutMessageID(std::string message) {
  // The erased span includes the line's own CRLF, because a leftover empty line would end the
  // header early. With the header at 10 and its CRLF at 25, 25 + 2 - 10 = 17 characters go. The
  // message must contain a Message-ID, otherwise erase throws std::out_of_range.
  const size_t at = message.find("Message-ID: ");
  message.erase(at, message.find("\r\n", at) + 2 - at);
  return message;
}

class FolderAction : public testsupport::AccountFixture {
 protected:
  FolderAction() : AccountFixture("quorbit-folder") {}

  // Has to run before Run, OneShot and any look at folder_. WriteConfig goes first, since the
  // lines added here are appended to its output and continue its last section by their two-space
  // indent.
  void Configure(const std::string& action) {
    folder_ = server_->PersonalMailbox("XRechnung");
    WriteConfig({"INBOX"});
    std::ofstream(ConfigPath(), std::ios::app)
        << "  reconnect_delay_seconds: 1\n  action: " << action << "\n  action_folder: " << folder_
        << "\n";
  }

  // One run of the service until its start-up scan is done.
  std::string Run(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--config", ConfigPath(), "--log-format=json", "--apply"};
    args.insert(args.end(), extra.begin(), extra.end());
    testsupport::BackgroundProcess service(
        QUORBIT_BINARY, args, dir_.Path().string(),
        {{"HOME", dir_.Path().string()}, {"XDG_CACHE_HOME", dir_.PathOf("cache")}});
    // Not fatal on purpose of flow: after a timeout the service still gets its SIGTERM and the
    // output is still returned.
    EXPECT_TRUE(service.WaitForOutput("startup scan complete, entering idle", 60s))
        << service.Out() << service.Err();
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(30s), 0) << service.Out() << service.Err();
    return service.Out();
  }

  // The printed lines of a one-shot command, with its exit status.
  std::pair<int, std::vector<std::string>> OneShot(const std::string& command) {
    // Runs without --apply, and hands the exit status back for the caller to check.
    testsupport::RunOptions options;
    options.cwd = dir_.Path().string();
    options.env = {{"HOME", dir_.Path().string()}, {"XDG_CACHE_HOME", dir_.PathOf("cache")}};
    auto r = testsupport::RunBinary(
        QUORBIT_BINARY, {"--config", ConfigPath(), "--log-format=json", command}, options);
    return {r.status, testsupport::PrintedLines(r.out)};
  }

  // A failed ASSERT leaves only this helper, so the calling test goes on with the message missing.
  void Append(const std::string& message) {
    ASSERT_EQ(server_->AppendMessage(account_, "INBOX", message), "");
  }

  // Subject → how many messages of the mailbox carry it.
  std::map<std::string, int> Subjects(const std::string& mailbox) {
    // Looks through a connection of its own, independent of the service. Counting instead of
    // collecting names makes a message copied twice show up as 2.
    imapclient::Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = server_->PlainPort();
    cfg.insecurePlaintext = true;
    std::map<std::string, int> out;
    auto client = imapclient::Client::Dial(base::Background(), cfg);
    if (!client.Ok()) {
      ADD_FAILURE() << client.Err().Message();
      return out;
    }
    EXPECT_FALSE(client->Login(base::Background(), account_.user, account_.password));
    auto selected = client->Select(base::Background(), mailbox, false);
    EXPECT_TRUE(selected.Ok()) << mailbox << ": " << selected.Err().Message();
    auto uids = client->SearchUIDs(base::Background(), {});
    // An empty mailbox skips the fetch and gives an empty map.
    if (selected.Ok() && uids.Ok() && !uids->empty()) {
      auto infos = client->FetchEnvelopes(base::Background(), *uids);
      EXPECT_TRUE(infos.Ok());
      for (const auto& info : *infos) ++out[info.subject];
    }
    base::Ignore(client->Close(), "the test has what it asked for");
    return out;
  }

  // Two invoices with Message-ID, one without, two messages that are none.
  void AppendMix(const std::string& suffix) {
    // The suffix keeps batches apart: reusing one would raise the counts to 2 and break the
    // comparisons with Invoices and Others.
    Append(mail("ubl-" + suffix, "01.01a-INVOICE_ubl.xml", "application/xml"));
    Append(mail("facturx-" + suffix, "EN16931_Einfach.pdf", "application/pdf"));
    Append(withoutMessageID(mail("no-id-" + suffix, "01.01a-INVOICE_ubl.xml", "application/xml")));
    Append(mail("plain-pdf-" + suffix, "pdf_plain.pdf", "application/pdf"));
    Append(mail("text-" + suffix, "", ""));
  }

  static std::map<std::string, int> Invoices(const std::vector<std::string>& suffixes) {
    std::map<std::string, int> out;
    for (const auto& s : suffixes) {
      for (const auto* name : {"ubl-", "facturx-", "no-id-"}) out[name + s] = 1;
    }
    return out;
  }
  static std::map<std::string, int> Others(const std::vector<std::string>& suffixes) {
    // The info message counts once however many batches there are: suffixes 1 and 2 give 1 + 2 * 2
    // = 5 entries.
    std::map<std::string, int> out{{kInfoSubject, 1}};
    for (const auto& s : suffixes) {
      for (const auto* name : {"plain-pdf-", "text-"}) out[name + s] = 1;
    }
    return out;
  }

  // Empty until Configure sets it to the name the server gives for the folder.
  std::string folder_;
};

TEST_P(FolderAction, CopyPutsEachInvoiceIntoTheFolderOnce) {
  Configure("copy");
  AppendMix("1");
  const auto [before, doctorBefore] = OneShot("--doctor");
  EXPECT_EQ(before, 0);
  const std::string missing = "– scanner.action copy: the folder \"" + folder_ +
                              "\" does not exist yet — the service creates it at its first start "
                              "with --apply";
  // Compares whole lines, so any change to the printed wording fails here.
  EXPECT_EQ(std::count(doctorBefore.begin(), doctorBefore.end(), missing), 1)
      << testing::PrintToString(doctorBefore);
  const std::string first = Run({});
  EXPECT_NE(first.find("\"msg\":\"folder created\""), std::string::npos) << first;
  EXPECT_EQ(Subjects(folder_), Invoices({"1"}));
  const auto [after, doctorAfter] = OneShot("--doctor");
  EXPECT_EQ(after, 0);
  const std::string exists =
      "✓ scanner.action copy: into the folder \"" + folder_ + "\", which exists";
  EXPECT_EQ(std::count(doctorAfter.begin(), doctorAfter.end(), exists), 1)
      << testing::PrintToString(doctorAfter);

  // --list marks what the folder holds: the invoices, not the rest.
  const auto [listed, lines] = OneShot("--list");
  EXPECT_EQ(listed, 0);
  // Five appended messages plus the info message from the run before.
  ASSERT_EQ(lines.size(), 6u) << testing::PrintToString(lines);
  for (const auto& line : lines) {
    // The leading "| " ties the match to the start of the subject.
    const bool invoice = line.find("| ubl-") != std::string::npos ||
                         line.find("| facturx-") != std::string::npos ||
                         line.find("| no-id-") != std::string::npos;
    // Checks both directions: an invoice without the mark fails, and so does another message with
    // it.
    EXPECT_EQ(line.ends_with(" in " + folder_), invoice) << line;
  }

  // Mail while it was down, then a full scan of everything again.
  AppendMix("2");
  Run({});
  Run({"--force"});
  EXPECT_EQ(Subjects(folder_), Invoices({"1", "2"}));
  auto all = Invoices({"1", "2"});
  // The two maps share no subject, so merge takes over every entry: 6 invoices and 5 others.
  all.merge(Others({"1", "2"}));
  EXPECT_EQ(Subjects("INBOX"), all) << "copy leaves every message where it is";
}

TEST_P(FolderAction, MoveLeavesOnlyTheOtherMessages) {
  Configure("move");
  AppendMix("1");
  Run({});
  EXPECT_EQ(Subjects(folder_), Invoices({"1"}));
  EXPECT_EQ(Subjects("INBOX"), Others({"1"}));

  AppendMix("2");
  // The full scan meets 3 messages left from the first batch and 5 new ones; the invoices moved
  // earlier are no longer in INBOX.
  Run({"--force"});
  EXPECT_EQ(Subjects(folder_), Invoices({"1", "2"}));
  EXPECT_EQ(Subjects("INBOX"), Others({"1", "2"}));
}

// TEST_P bodies run only through an instantiation, which supplies the server parameter.
QUORBIT_FOR_EVERY_SERVER(FolderAction);

}  // namespace
