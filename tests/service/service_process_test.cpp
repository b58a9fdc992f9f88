// The service as users run it: the built binary against real servers, with a
// configuration file, signals, exit statuses and JSON log lines.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "account_fixture.h"
#include "background_process.h"
#include "imapclient/client.h"
#include "json_output.h"
#include "mail_text.h"
#include "notify_socket.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using namespace std::chrono_literals;

// A message as mail programs send it, with fixture files as attachments.
std::string mail(const std::string& subject,
                 const std::vector<std::pair<std::string, std::string>>& files) {
  // File names are resolved against the xrechnung directory of the test data, so the builders
  // below give bare names. An empty list is allowed and gives a message without attachments.
  std::vector<std::pair<fs::path, std::string>> paths;
  for (const auto& [file, type] : files)
    paths.emplace_back(fs::path(QUORBIT_TEST_DATA) / "xrechnung" / file, type);
  return testsupport::MailWithAttachments(subject, paths);
}

// The subject passed to these builders is how a test finds its message again: FlagsBySubject keys
// its result by it, so a subject must not repeat within a mailbox.
std::string ublInvoice(const std::string& s) {
  return mail(s, {{"01.01a-INVOICE_ubl.xml", "application/xml"}});
}
std::string pdfInvoice(const std::string& s) {
  return mail(s, {{"EN16931_Einfach.pdf", "application/pdf"}});
}
// Sent with the same MIME type as pdfInvoice, so the attachment type alone cannot tell the two
// apart. The tests expect this one to stay without the keyword.
std::string plainPDF(const std::string& s) {
  return mail(s, {{"pdf_plain.pdf", "application/pdf"}});
}
std::string textOnly(const std::string& s) { return mail(s, {}); }

constexpr const char* kKeyword = "vemla-xrechnung";
constexpr const char* kInfoSubject = "XRechnung invoice tagging is active";

// Runs the service as a separate process and judges it from outside: by its output and exit
// status, by the state file, and by the mailbox as seen through a connection of the test's own.
// The tests stop the service before they read flags or state, so that nothing changes while they
// compare.
class Service : public testsupport::AccountFixture {
 protected:
  Service() : AccountFixture("quorbit-service") {}

  // The extra lines go to the end of what WriteConfig wrote and are indented by two spaces, so
  // they continue the block left open there. Text in extraScanner needs the same indentation and
  // its own line ends. The delay of one second keeps the reconnect test well within its timeout.
  void Configure(const std::vector<std::string>& mailboxes, const std::string& extraScanner = "") {
    WriteConfig(mailboxes);
    std::ofstream(ConfigPath(), std::ios::app) << "  reconnect_delay_seconds: 1\n" << extraScanner;
  }

  std::unique_ptr<testsupport::BackgroundProcess> Start(
      std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // The common options go in front of the caller's. The three variables set below replace
    // entries of the same name in env, so a test can add variables such as NOTIFY_SOCKET but
    // cannot change these.
    args.insert(args.begin(), {"--config", ConfigPath(), "--log-format=json"});
    // OpenSSL takes its default CA file from this variable, which lets the service verify the
    // certificate of the test server.
    env["SSL_CERT_FILE"] = server_->CAFile();
    env["HOME"] = dir_.Path().string();
    env["XDG_CACHE_HOME"] = dir_.PathOf("cache");
    return std::make_unique<testsupport::BackgroundProcess>(QUORBIT_BINARY, args,
                                                            dir_.Path().string(), env);
  }

  // The server helper returns an empty string on success and an error text otherwise. A failing
  // ASSERT leaves this function but not the test that called it: the failure is recorded and the
  // test runs on.
  void Append(const std::string& mailbox, const std::string& message) {
    ASSERT_EQ(server_->AppendMessage(account_, mailbox, message), "");
  }

  // A connection independent of the service, over the plaintext port. The checks are EXPECT
  // because ASSERT needs a function that returns void.
  imapclient::Client Connect() {
    imapclient::Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = server_->PlainPort();
    cfg.insecurePlaintext = true;
    auto client = imapclient::Client::Dial(base::Background(), cfg);
    EXPECT_TRUE(client.Ok());
    EXPECT_FALSE(client->Login(base::Background(), account_.user, account_.password));
    return std::move(*client);
  }

  // Subject → flags of every message in the mailbox.
  std::map<std::string, std::vector<std::string>> FlagsBySubject(const std::string& mailbox) {
    auto client = Connect();
    std::map<std::string, std::vector<std::string>> out;
    auto selected = client.Select(base::Background(), mailbox, false);
    EXPECT_TRUE(selected.Ok()) << selected.Err().Message();
    auto uids = client.SearchUIDs(base::Background(), {});
    EXPECT_TRUE(uids.Ok());
    // An empty mailbox gives an empty map, without a fetch for an empty list of UIDs.
    if (!uids->empty()) {
      auto infos = client.FetchEnvelopes(base::Background(), *uids);
      EXPECT_TRUE(infos.Ok());
      for (const auto& info : *infos) {
        // The server may report \Recent to one session and not to the next. Left in, it could make
        // two readings of an unchanged mailbox differ, and PreviewModeChangesNothing compares
        // whole maps.
        auto flags = info.flags;
        flags.erase(std::remove(flags.begin(), flags.end(), "\\Recent"),
                    flags.end());  // per session
        // A map holds one entry per subject, so a duplicate would vanish in it. This check is what
        // catches a second info message; a later count of kInfoSubject can never exceed 1.
        EXPECT_EQ(out.count(info.subject), 0u)
            << "subjects are unique in these tests: " << info.subject;
        out[info.subject] = flags;
      }
    }
    (void)client.Close();
    return out;
  }

  // A failed select is not reported here: the caller gets a default MailboxInfo and notices only
  // when it compares the values.
  imapclient::MailboxInfo Select(const std::string& mailbox) {
    auto client = Connect();
    auto selected = client.Select(base::Background(), mailbox, true);
    (void)client.Close();
    return selected.Ok() ? *selected : imapclient::MailboxInfo{};
  }

  // Read afresh on each call, so the result is what the latest run left behind. Content that is
  // not JSON throws, which ends the test as failed.
  nlohmann::json StateFile() { return nlohmann::json::parse(ReadFile(StatePath())); }

  static bool Has(const std::vector<std::string>& flags, const std::string& flag) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
  }
};

TEST_P(Service, FirstRunTagsExactlyTheInvoicesInEveryMailbox) {
  const std::string rechnungen = server_->PersonalMailbox("Rechnungen");
  ASSERT_EQ(server_->CreateMailbox(account_, rechnungen), "");
  Append("INBOX", ublInvoice("ubl"));
  Append("INBOX", textOnly("hello"));
  Append(rechnungen, pdfInvoice("facturx"));
  Append(rechnungen, plainPDF("plain-pdf"));
  Configure({"INBOX", rechnungen});

  auto service = Start({"--apply"});
  // The line comes once per mailbox, hence the count of 2. Stopping after the first could cut off
  // the scan of the other mailbox.
  ASSERT_TRUE(service->WaitForOutput("startup scan complete, entering idle", 60s, 2))
      << service->Out() << service->Err();
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(30s), 0) << service->Out() << service->Err();

  auto inbox = FlagsBySubject("INBOX");
  auto invoices = FlagsBySubject(rechnungen);
  EXPECT_TRUE(Has(inbox["ubl"], kKeyword));
  EXPECT_FALSE(Has(inbox["hello"], kKeyword));
  EXPECT_TRUE(Has(invoices["facturx"], kKeyword));
  EXPECT_FALSE(Has(invoices["plain-pdf"], kKeyword));
  ASSERT_EQ(inbox.count(kInfoSubject), 1u) << "one info message per mailbox";
  ASSERT_EQ(invoices.count(kInfoSubject), 1u);
  // In IMAP, fetching a body marks the message as read unless the client asks with PEEK. The loop
  // covers all messages, the info message included.
  for (const auto* box : {&inbox, &invoices}) {
    for (const auto& [subject, flags] : *box)
      EXPECT_FALSE(Has(flags, "\\Seen")) << subject << " was marked read";
  }

  const auto state = StateFile();
  for (const std::string& mailbox : {std::string("INBOX"), rechnungen}) {
    const auto selected = Select(mailbox);
    EXPECT_EQ(state["mailboxes"][mailbox]["uid_validity"], selected.uidValidity);
    // UIDNEXT is the UID the next message will get, so the last one seen is one less. With
    // messages 1 and 2 and the info message as 3, uidNext is 4 and last_uid must be 3: the
    // service's own message counts as seen too.
    EXPECT_EQ(state["mailboxes"][mailbox]["last_uid"], selected.uidNext - 1) << mailbox;
    EXPECT_TRUE(state["mailboxes"][mailbox].contains("last_exit"));
  }
  EXPECT_EQ(testsupport::LogRecords(service->Out(), "scanning all messages").size(), 2u);
}

TEST_P(Service, TagsNewMailWhileIdleAndResumesAfterRestart) {
  Append("INBOX", textOnly("before"));
  Configure({"INBOX"});
  auto service = Start({"--apply"});
  ASSERT_TRUE(service->WaitForOutput("startup scan complete, entering idle", 60s))
      << service->Out() << service->Err();

  Append("INBOX", textOnly("idle-plain"));
  Append("INBOX", pdfInvoice("idle-invoice"));
  // Two records, one for each message just appended; the plain one gets its line as well. The
  // search is in the raw output, so it depends on JSON written without a space after the colon.
  ASSERT_TRUE(service->WaitForOutput("\"scan\":\"idle\"", 30s, 2))
      << service->Out() << service->Err();
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(30s), 0) << service->Out() << service->Err();
  EXPECT_FALSE(testsupport::LogRecords(service->Out(), "shutdown signal received").empty());

  auto flags = FlagsBySubject("INBOX");
  EXPECT_TRUE(Has(flags["idle-invoice"], kKeyword));
  EXPECT_FALSE(Has(flags["idle-plain"], kKeyword));
  EXPECT_TRUE(StateFile()["mailboxes"]["INBOX"].contains("last_exit"));

  // Mail that arrives while the service is down is found by the next start.
  Append("INBOX", ublInvoice("while-down"));
  auto restarted = Start({"--apply"});
  ASSERT_TRUE(restarted->WaitForOutput("startup scan complete, entering idle", 60s))
      << restarted->Out();
  restarted->Signal(SIGTERM);
  ASSERT_EQ(restarted->Wait(30s), 0);
  // No full scan and exactly one scan for new messages: the second run took up the resume point
  // the first one saved.
  EXPECT_TRUE(testsupport::LogRecords(restarted->Out(), "scanning all messages").empty())
      << restarted->Out();
  EXPECT_EQ(testsupport::LogRecords(restarted->Out(), "scanning new messages").size(), 1u)
      << restarted->Out();
  EXPECT_TRUE(Has(FlagsBySubject("INBOX")["while-down"], kKeyword));
}

// Many messages that came while the service was down are read as in a full
// scan: structures first, whole only what may hold an invoice, keywords
// stored together. Each still gets its line.
TEST_P(Service, ManyMessagesFoundAtStartAreReadStructureFirst) {
  // The first run meets a mailbox without test mail and leaves a resume point. Without it the
  // restart would scan everything, and the check for "scanning all messages" would fail.
  Configure({"INBOX"});
  auto first = Start({"--apply"});
  ASSERT_TRUE(first->WaitForOutput("startup scan complete, entering idle", 60s)) << first->Out();
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(30s), 0);

  std::set<std::string> invoices, others;
  for (int i = 0; i < 30; ++i) {
    const std::string subject = "down-" + std::to_string(i);
    // Thirty messages in a cycle of five: remainders 0, 1 and 2 give six UBL invoices, six PDF
    // invoices and six plain PDFs, and remainders 3 and 4 give twelve text-only messages. That
    // makes 12 invoices and 18 others.
    switch (i % 5) {
      case 0:
        Append("INBOX", ublInvoice(subject));
        invoices.insert(subject);
        break;
      case 1:
        Append("INBOX", pdfInvoice(subject));
        invoices.insert(subject);
        break;
      case 2:
        Append("INBOX", plainPDF(subject));
        others.insert(subject);
        break;
      default:
        Append("INBOX", textOnly(subject));
        others.insert(subject);
    }
  }
  auto restarted = Start({"--apply", "--verbose"});
  ASSERT_TRUE(restarted->WaitForOutput("startup scan complete, entering idle", 60s))
      << restarted->Out();
  restarted->Signal(SIGTERM);
  ASSERT_EQ(restarted->Wait(30s), 0);
  const std::string out = restarted->Out();
  EXPECT_TRUE(testsupport::LogRecords(out, "scanning all messages").empty()) << out;

  auto flags = FlagsBySubject("INBOX");
  for (const auto& subject : invoices) EXPECT_TRUE(Has(flags[subject], kKeyword)) << subject;
  for (const auto& subject : others) EXPECT_FALSE(Has(flags[subject], kKeyword)) << subject;
  for (const auto& [subject, flagsOf] : flags) EXPECT_FALSE(Has(flagsOf, "\\Seen")) << subject;
  // One line per message; the text-only ones decided by structure.
  int lines = 0, byStructure = 0;
  for (const auto& record : testsupport::JSONRecords(out)) {
    // Records without a scan field are not about a single message. The info message adds no line
    // either, since the first run had already put it there; the total is therefore exactly the 30
    // appended.
    if (record.value("scan", "") != "startup") continue;
    ++lines;
    const std::string msg = record.value("msg", "");
    if (msg.find("| (by structure)") == std::string::npos) continue;
    ++byStructure;
    EXPECT_NE(msg.find("| down-"), std::string::npos) << "sender and subject shown: " << msg;
  }
  EXPECT_EQ(lines, 30) << out;
  // Only the text-only messages, 2 of every 5. The six plain PDFs are not among them: their
  // structure shows a PDF, which may hold an invoice, so they have to be read whole.
  EXPECT_EQ(byStructure, 12) << out;
  EXPECT_EQ(StateFile()["mailboxes"]["INBOX"]["last_uid"], Select("INBOX").uidNext - 1);
}

TEST_P(Service, PreviewModeChangesNothing) {
  Append("INBOX", ublInvoice("ubl"));
  Append("INBOX", textOnly("hello"));
  Configure({"INBOX"});
  // Taken before the service starts and compared as a whole afterwards, so a new keyword, a \Seen
  // flag or an added info message would each show up as a difference.
  const auto before = FlagsBySubject("INBOX");
  // Without --apply the service runs in dry run mode.
  auto service = Start({});
  ASSERT_TRUE(service->WaitForOutput("startup scan complete, entering idle", 60s))
      << service->Out();
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(30s), 0);
  EXPECT_EQ(FlagsBySubject("INBOX"), before);
  EXPECT_EQ(testsupport::LogRecords(service->Out(), "dry run mode: no changes will be made").size(),
            1u);
  EXPECT_EQ(
      testsupport::LogRecords(service->Out(), "dry run: would append startup info message").size(),
      1u);
  // The tag that would be set is still reported, with the compact line, and
  // no record claims a tag.
  int wouldTag = 0;
  for (const auto& record : testsupport::JSONRecords(service->Out())) {
    // The default of false lets records without the field pass; one that says tagged=true fails,
    // because nothing was stored.
    EXPECT_FALSE(record.value("tagged", false)) << record;
    if (record.value("would_tag", false) &&
        record.value("msg", "").find(" | Buchhaltung <buchhaltung@lieferant.example> | ubl") !=
            std::string::npos) {
      ++wouldTag;
    }
  }
  EXPECT_EQ(wouldTag, 1) << service->Out();
}

TEST_P(Service, ForceRescansAndAMissingMailboxStopsTheService) {
  Append("INBOX", ublInvoice("ubl"));
  Configure({"INBOX"});
  auto first = Start({"--apply", "--debug=imap"});
  ASSERT_TRUE(first->WaitForOutput("startup scan complete, entering idle", 60s));
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(30s), 0);

  auto forced = Start({"--apply", "--force", "--debug=imap"});
  ASSERT_TRUE(forced->WaitForOutput("startup scan complete, entering idle", 60s));
  forced->Signal(SIGTERM);
  ASSERT_EQ(forced->Wait(30s), 0);
  // A full scan has seen every header: whether the info message is there
  // needs no search, neither before it was appended nor after.
  for (auto* run : {first.get(), forced.get()}) {
    // This comes first because the next check looks for something absent, and an empty transcript
    // would satisfy it without proving anything.
    EXPECT_NE(run->Err().find("UID SEARCH ALL"), std::string::npos) << "no transcript";
    EXPECT_EQ((run->Out() + run->Err()).find("SEARCH HEADER"), std::string::npos)
        << run->Out() << run->Err();
  }
  EXPECT_EQ(testsupport::LogRecords(first->Out(), "appended startup info message").size(), 1u);
  EXPECT_EQ(
      testsupport::LogRecords(forced->Out(), "force: purging state, will scan full mailbox").size(),
      1u);
  EXPECT_EQ(testsupport::LogRecords(forced->Out(), "scanning all messages").size(), 1u);
  // The first run appended the message and the forced one recognised it, although its saved state
  // had been purged: the knowledge comes from the scan, not from the state file.
  EXPECT_EQ(testsupport::LogRecords(forced->Out(), "startup info message already exists").size(),
            1u);

  // With the old state gone, the INBOX entry checked at the end can only come from the run that
  // fails on the other mailbox.
  fs::remove(StatePath());
  Configure({"INBOX", "DoesNotExist"});
  auto broken = Start({"--apply"});
  // No signal is sent here; the service has to end by itself.
  EXPECT_EQ(broken->Wait(60s), 1) << broken->Out();
  const auto fatal = testsupport::LogRecords(broken->Out(), "fatal");
  ASSERT_EQ(fatal.size(), 1u) << broken->Out() << broken->Err();
  // rfind with position 0 tests for a prefix. What follows it is left open, so the test does not
  // depend on how a server words its refusal.
  EXPECT_EQ(fatal[0]["error"].get<std::string>().rfind("[DoesNotExist] select mailbox: ", 0), 0u)
      << fatal[0];
  const auto state = StateFile();
  EXPECT_TRUE(state["mailboxes"].contains("INBOX"));
}

TEST_P(Service, ReconnectsAfterTheServerDropsTheConnection) {
  Configure({"INBOX"});
  auto service = Start({"--apply"});
  ASSERT_TRUE(service->WaitForOutput("startup scan complete, entering idle", 60s))
      << service->Out();
  // Dropped only once the service has reported that it is entering idle, so the loss is met there
  // and logged as an idle error, once for the one drop.
  ASSERT_EQ(server_->DropConnections(account_), "");
  ASSERT_TRUE(service->WaitForOutput("reconnected successfully", 30s))
      << service->Out() << service->Err();
  EXPECT_EQ(testsupport::LogRecords(service->Out(), "idle error, reconnecting").size(), 1u);
  Append("INBOX", ublInvoice("after-reconnect"));
  ASSERT_TRUE(service->WaitForOutput("\"scan\":\"idle\"", 30s)) << service->Out();
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(30s), 0);
  EXPECT_TRUE(Has(FlagsBySubject("INBOX")["after-reconnect"], kKeyword));
}

TEST_P(Service, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  const std::string rechnungen = server_->PersonalMailbox("Rechnungen");
  ASSERT_EQ(server_->CreateMailbox(account_, rechnungen), "");
  Configure({"INBOX", rechnungen});
  // The socket has to exist before the service starts, or its first notifications would have no
  // receiver.
  testsupport::NotifySocket socket(dir_.PathOf("notify.sock"));
  ASSERT_TRUE(socket.Bound());
  auto service = Start({}, {{"NOTIFY_SOCKET", socket.Address()}});
  ASSERT_TRUE(service->WaitForOutput("startup scan complete, entering idle", 60s, 2))
      << service->Out();
  std::vector<std::string> before;
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Collects datagrams until the latest begins with READY=1, or for 30 seconds at most. The empty
  // test must stand first, since back() on an empty vector is undefined.
  while ((before.empty() || before.back().rfind("READY=1", 0) != 0) &&
         std::chrono::steady_clock::now() < until) {
    for (auto& datagram : socket.Received(100ms)) before.push_back(std::move(datagram));
  }
  ASSERT_FALSE(before.empty());
  // State and status arrive in one datagram, separated by a newline, and the number is that of the
  // configured mailboxes.
  EXPECT_EQ(before.back(), "READY=1\nSTATUS=watching 2 mailboxes");
  EXPECT_NE(std::find(before.begin(), before.end(), "STATUS=scanning " + rechnungen), before.end());
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(30s), 0);
  // Everything up to READY=1 was taken out above, so this is all that was sent since: a single
  // STOPPING=1.
  EXPECT_EQ(socket.Received(), std::vector<std::string>{"STOPPING=1"});
}

// A name written in UTF-8 is found under its modified UTF-7 name and shown in
// UTF-8; with several mailboxes every transcript line says whose connection
// it belongs to.
TEST_P(Service, MailboxNamedInUTF8WithATranscriptPerMailbox) {
  // Modified UTF-7 writes ü, U+00FC, as the base64 of its 16 bits between & and -. The bits 000000
  // 001111 1100, filled up with zeros, give A, P and w. The server knows the mailbox by this name,
  // the configuration by the UTF-8 one.
  const std::string wire = server_->PersonalMailbox("Rechnungsb&APw-ro");
  const std::string utf8 = server_->PersonalMailbox("Rechnungsbüro");
  ASSERT_EQ(server_->CreateMailbox(account_, wire), "");
  Append(wire, ublInvoice("umlaut-ubl"));
  Configure({"INBOX", utf8});
  auto service = Start({"--apply", "--debug=imap"});
  ASSERT_TRUE(service->WaitForOutput("startup scan complete, entering idle", 60s, 2))
      << service->Out() << service->Err();
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(30s), 0) << service->Out() << service->Err();

  EXPECT_TRUE(Has(FlagsBySubject(wire)["umlaut-ubl"], kKeyword));
  std::set<std::string> selected;
  for (const auto& record : testsupport::LogRecords(service->Out(), "mailbox selected"))
    selected.insert(record.value("mailbox", ""));
  EXPECT_EQ(selected, (std::set<std::string>{"INBOX", utf8}));
  EXPECT_TRUE(StateFile()["mailboxes"].contains(utf8));

  std::map<std::string, int> linesOf;
  bool selectSent = false;
  std::istringstream transcript(service->Err());
  for (std::string line; std::getline(transcript, line);) {
    for (const std::string& mailbox : {std::string("INBOX"), utf8}) {
      const std::string mark = "[" + mailbox + "] ";
      // A line without this mailbox's mark is skipped here; the two checks after the inner loop
      // make sure that no protocol line goes without a mark.
      if (line.rfind(mark, 0) != 0) continue;
      ++linesOf[mailbox];
      // Both spellings in one line: the mark in front shows the UTF-8 name, while the command sent
      // to the server carries the encoded one.
      if (mailbox == utf8 && line.find(" SELECT \"" + wire + "\"") != std::string::npos)
        selectSent = true;
    }
    EXPECT_EQ(line.rfind("C: ", 0), std::string::npos) << "unmarked: " << line;
    EXPECT_EQ(line.rfind("S: ", 0), std::string::npos) << "unmarked: " << line;
  }
  EXPECT_GT(linesOf["INBOX"], 5) << service->Err();
  EXPECT_GT(linesOf[utf8], 5) << service->Err();
  EXPECT_TRUE(selectSent) << service->Err();
}

// Earlier versions wanted names in modified UTF-7 and kept the resume point
// under that spelling: it stays in use, now under the UTF-8 name.
TEST_P(Service, ANameWrittenInModifiedUTF7KeepsItsResumePoint) {
  const std::string wire = server_->PersonalMailbox("Eing&AOQ-nge");
  const std::string utf8 = server_->PersonalMailbox("Eingänge");
  ASSERT_EQ(server_->CreateMailbox(account_, wire), "");
  Append(wire, textOnly("before"));
  Configure({wire});
  auto first = Start({"--apply"});
  ASSERT_TRUE(first->WaitForOutput("startup scan complete, entering idle", 60s)) << first->Out();
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(30s), 0);
  auto state = StateFile();
  // The configuration used the encoded name, yet the entry is already stored under the UTF-8 name.
  // The lines below move it back to the old key, which is safe to do because the service has
  // stopped and no longer writes the file.
  ASSERT_TRUE(state["mailboxes"].contains(utf8)) << state;
  state["mailboxes"][wire] = state["mailboxes"][utf8];  // as an earlier version wrote it
  state["mailboxes"].erase(utf8);
  std::ofstream(StatePath()) << state.dump();

  auto second = Start({"--apply"});
  ASSERT_TRUE(second->WaitForOutput("startup scan complete, entering idle", 60s)) << second->Out();
  second->Signal(SIGTERM);
  ASSERT_EQ(second->Wait(30s), 0);
  // A full scan here would mean that the entry under the old key was not found. The old key must
  // also be gone afterwards, so that the mailbox does not keep two resume points.
  EXPECT_TRUE(testsupport::LogRecords(second->Out(), "scanning all messages").empty())
      << second->Out();
  EXPECT_TRUE(StateFile()["mailboxes"].contains(utf8));
  EXPECT_FALSE(StateFile()["mailboxes"].contains(wire));
}

TEST_P(Service, SecondSignalForcesExit) {
  Configure({"INBOX"});
  auto service = Start({});
  ASSERT_TRUE(service->WaitForOutput("startup scan complete, entering idle", 60s));
  // Two different signals on purpose: a standard signal that is already pending is not queued a
  // second time, so two SIGTERM in a row could arrive as one.
  service->Signal(SIGTERM);
  service->Signal(SIGINT);
  const int status = service->Wait(30s);
  // Either the clean end won the race (0) or the second signal forced the exit (1).
  EXPECT_TRUE(status == 0 || status == 1) << status;
  if (status == 1) {
    EXPECT_FALSE(testsupport::LogRecords(service->Out(), "forced exit").empty());
  }
}

// A TEST_P suite runs nothing until it is instantiated, which happens here for the tests above.
QUORBIT_FOR_EVERY_SERVER(Service);

}  // namespace
