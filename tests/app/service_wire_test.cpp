// The service against a scripted IMAP server, for the exact commands of the
// start-up branches and the failures a real server cannot be made to show.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "background_process.h"
#include "scripted_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScriptedServer;

// A message with no invoice in it: it is fetched, but calls for no keyword.
const std::string kPlain =
    "From: a@example.org\r\nSubject: hello\r\nDate: Tue, 05 Mar 2024 14:07:09 "
    "+0100\r\n\r\nHallo.\r\n";
// The whole body is one XML document in the UBL invoice namespace, with an identifier that passes
// the detector's prefix test. Without both, the scripted UID STORE would not be asked for.
const std::string kInvoice =
    "From: a@example.org\r\nSubject: invoice\r\nMIME-Version: 1.0\r\n"
    "Content-Type: application/xml; name=\"invoice.xml\"\r\n\r\n"
    "<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\" "
    "xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\">"
    "<cbc:CustomizationID>urn:cen.eu:en16931:2017</cbc:CustomizationID></Invoice>\r\n";

// Gives each test its own scripted server and scratch directory. A test writes the state file,
// queues the whole dialogue, starts the server and then the service, waits for a sign of progress,
// and stops it before reading the state back.
class ServiceWire : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/quorbit-wire-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the service starts.
  void writeState(const std::string& json) { std::ofstream(dir_ / "state.json") << json; }

  // Reads the file afresh on each call. Call it after the service has exited, when the last save
  // is done; a missing or broken file makes parse throw and fails the test.
  nlohmann::json state() {
    std::ifstream in(dir_ / "state.json");
    return nlohmann::json::parse(in);
  }

  // Writes a configuration pointing at the scripted server and launches the real binary with it.
  // The reconnect delay is one second to keep the reconnect test short, and `extra` goes after the
  // common arguments.
  std::unique_ptr<testsupport::BackgroundProcess> start(
      const std::vector<std::string>& extra = {}) {
    const fs::path config = dir_ / "config.yaml";
    std::ofstream(config)
        << "imap:\n  host: 127.0.0.1\n  port: " << server_.port()
        << "\n  username: anna\n  password: geheim\n  tls: false\n  insecure_plaintext: true\n"
           "scanner:\n  reconnect_delay_seconds: 1\n  state_file_path: "
        << (dir_ / "state.json").string() << "\n";
    // The file contains a password, so access is narrowed to the owner whatever the umask was.
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    // The transcript tells when the client has really entered IDLE.
    std::vector<std::string> args = {"--config", config.string(), "--log-format=json",
                                     "--debug=imap"};
    args.insert(args.end(), extra.begin(), extra.end());
    // HOME and the cache directory point into the scratch directory, which keeps the run apart
    // from the user's own files and from other tests.
    return std::make_unique<testsupport::BackgroundProcess>(
        QUORBIT_BINARY, args, dir_.string(),
        std::map<std::string, std::string>{{"HOME", dir_.string()},
                                           {"XDG_CACHE_HOME", (dir_ / "cache").string()}});
  }

  // Greeting, login, capabilities and selection of INBOX.
  void connectAndSelect(const std::string& capabilities, const std::string& selectReplies) {
    // The group in each pattern captures the client's tag, which {tag} repeats in the reply. The
    // SELECT pattern allows a quoted or bare name and an optional CONDSTORE, so one helper serves
    // servers with and without it.
    server_.Send("* OK IMAP4rev1 ready")
        .ExpectRegex("(A\\d+) LOGIN \"anna\" \"geheim\"")
        .Send("{tag} OK logged in")
        .ExpectRegex("(A\\d+) CAPABILITY")
        .Send("* CAPABILITY " + capabilities)
        .Send("{tag} OK")
        .ExpectRegex("(A\\d+) SELECT \"?INBOX\"?( \\(CONDSTORE\\))?");
    // Untagged replies come separated by newlines and are sent one by one; the tagged OK is added
    // below, so callers leave it out.
    std::istringstream lines(selectReplies);
    for (std::string line; std::getline(lines, line);) server_.Send(line);
    server_.Send("{tag} OK [READ-WRITE] selected");
  }

  void fetch(int uid, const std::string& message) {
    // The number in braces announces an IMAP literal of exactly that many bytes, hence the raw
    // send of the message and the closing parenthesis after it. The sequence number is 1 for every
    // message, so only the UID item tells them apart. PEEK keeps the fetch from marking the
    // message as seen.
    server_.ExpectRegex("(A\\d+) UID FETCH " + std::to_string(uid) + " BODY\\.PEEK\\[\\]")
        .Send("* 1 FETCH (UID " + std::to_string(uid) + " BODY[] {" +
              std::to_string(message.size()) + "}")
        .SendRaw(message)
        .Send(")")
        .Send("{tag} OK fetched");
  }

  // Answers the search for the info message with one hit, after which the scripts go straight on
  // to IDLE. It comes after the startup scan's fetches and stores, so its place in a script
  // matters.
  void infoMessageFound() {
    server_.ExpectRegex("(A\\d+) UID SEARCH HEADER X-Quorbit-Info \"?user-guide-v1\"?")
        .Send("* SEARCH 1")
        .Send("{tag} OK");
  }

  // Ends the service the way a service manager would. SIGTERM in IDLE should bring the DONE that
  // the scripts expect, then the wanted exit status; afterwards each departure from the script
  // becomes a failure of its own.
  void stopAndCheck(testsupport::BackgroundProcess& service, int wantStatus = 0) {
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(30s), wantStatus) << service.Out() << service.Err();
    for (const auto& mismatch : server_.Finish(10s))
      ADD_FAILURE() << mismatch << "\n" << service.Out();
  }

  ScriptedServer server_;
  fs::path dir_;
};

TEST_F(ServiceWire, WithoutCondstoreSearchesFromLastUIDSinceLastExit) {
  // The search must start at last_uid + 1 = 6 and carry the date of last_exit.
  writeState(
      R"({"mailboxes":{"INBOX":{"uid_validity":7,"last_uid":5,"last_exit":"2026-05-14T23:30:00+02:00"}}})");
  connectAndSelect("IMAP4rev1 IDLE", "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 9]");
  // UID 7 is missing from the reply, so only 6 and 8 may be fetched.
  server_.Expect("{tag} UID SEARCH UID 6:* SINCE 14-May-2026")
      .Send("* SEARCH 6 8")
      .Send("{tag} OK");
  fetch(6, kPlain);
  fetch(8, kPlain);
  infoMessageFound();
  server_.Expect("{tag} IDLE").Send("+ idling").Expect("DONE").Send("{tag} OK idle done");
  // The dialogue is queued in full before the server starts, and the service comes last because it
  // connects at once.
  server_.Start();
  auto service = start();
  // Waiting for IDLE makes sure that the signal sent later does not cut the startup scan short.
  ASSERT_TRUE(service->WaitForErrors("S: + idling", 30s)) << service->Out() << service->Err();
  ASSERT_TRUE(service->WaitForOutput("startup scan complete, entering idle", 10s));
  // The logged time is the wall clock of the saved offset; the same instant in UTC would read
  // 21:30.
  EXPECT_NE(service->Out().find("\"msg\":\"scanning since last "
                                "exit\",\"mailbox\":\"INBOX\",\"since\":\"2026-05-14 23:30:00\""),
            std::string::npos)
      << service->Out();
  stopAndCheck(*service);
  // The highest UID processed becomes the new resume point.
  EXPECT_EQ(state()["mailboxes"]["INBOX"]["last_uid"], 8);
}

TEST_F(ServiceWire, SinceOptionReplacesTheLastExitDate) {
  writeState(
      R"({"mailboxes":{"INBOX":{"uid_validity":7,"last_uid":5,"last_exit":"2026-05-14T10:00:00+02:00"}}})");
  connectAndSelect("IMAP4rev1 IDLE", "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 6]");
  // 2024-02-01 from the command line appears in IMAP form without a leading zero, in place of 14
  // May. The UID range still comes from the saved state.
  server_.Expect("{tag} UID SEARCH UID 6:* SINCE 1-Feb-2024").Send("* SEARCH").Send("{tag} OK");
  infoMessageFound();
  server_.Expect("{tag} IDLE").Send("+ idling").Expect("DONE").Send("{tag} OK idle done");
  server_.Start();
  auto service = start({"--since", "2024-02-01"});
  ASSERT_TRUE(service->WaitForErrors("S: + idling", 30s)) << service->Out() << service->Err();
  // The message belongs to the saved date, which was not used here.
  EXPECT_EQ(service->Out().find("scanning since last exit"), std::string::npos);
  stopAndCheck(*service);
}

// A resume point that cannot be read is dropped with a warning that names
// the mailbox and the member, and its mailbox is scanned in full.
TEST_F(ServiceWire, UnreadableResumePointIsNamedAndScannedInFull) {
  // Two different faults: a string where a number belongs, and a number below the range of uint32.
  // INBOX also has a usable last_uid, which must not survive on its own.
  writeState(R"({"mailboxes":{"INBOX":{"uid_validity":"7","last_uid":5},"Old":{"last_uid":-1}}})");
  connectAndSelect("IMAP4rev1 IDLE", "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 6]");
  // ALL instead of "UID 6:*" shows that the whole resume point was dropped.
  server_.Expect("{tag} UID SEARCH ALL").Send("* SEARCH").Send("{tag} OK");
  infoMessageFound();
  server_.Expect("{tag} IDLE").Send("+ idling").Expect("DONE").Send("{tag} OK idle done");
  server_.Start();
  auto service = start();
  ASSERT_TRUE(service->WaitForErrors("S: + idling", 30s)) << service->Out() << service->Err();
  const std::string out = service->Out();
  EXPECT_NE(out.find("\"level\":\"WARN\",\"msg\":\"saved state discarded, full scan "
                     "follows\",\"mailbox\":\"INBOX\",\"field\":\"uid_validity\",\"error\":"
                     "\"json: cannot unmarshal string into field uid_validity of type uint32\"}"),
            std::string::npos)
      << out;
  // "Old" is not scanned in this run, so its warning does not promise a full scan.
  EXPECT_NE(out.find("\"level\":\"WARN\",\"msg\":\"saved state discarded\",\"mailbox\":"
                     "\"Old\",\"field\":\"last_uid\",\"error\":\"json: cannot unmarshal number "
                     "-1 into field last_uid of type uint32\"}"),
            std::string::npos)
      << out;
  stopAndCheck(*service);
  // The file now holds the number 7 from the server; the old string "7" would not compare equal.
  EXPECT_EQ(state()["mailboxes"]["INBOX"]["uid_validity"], 7);
}

TEST_F(ServiceWire, WithCondstoreSearchesByModificationSequence) {
  writeState(R"({"mailboxes":{"INBOX":{"uid_validity":7,"last_uid":41,"highest_mod_seq":900}}})");
  // The capability together with a saved highest_mod_seq leads to the MODSEQ search below.
  connectAndSelect("IMAP4rev1 IDLE CONDSTORE",
                   "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 45]\n* OK [HIGHESTMODSEQ 1000]");
  // The reply lists 44 before 42 on purpose, and the fetches follow that order. Taking the last
  // UID processed would leave 42 as the resume point and not 44.
  server_.Expect("{tag} UID SEARCH UID 42:* MODSEQ 900")
      .Send("* SEARCH 44 42 (MODSEQ 990)")
      .Send("{tag} OK");
  fetch(44, kPlain);
  fetch(42, kPlain);
  infoMessageFound();
  server_.Expect("{tag} IDLE").Send("+ idling").Expect("DONE").Send("{tag} OK idle done");
  server_.Start();
  auto service = start();
  ASSERT_TRUE(service->WaitForErrors("S: + idling", 30s)) << service->Out() << service->Err();
  stopAndCheck(*service);
  const auto inbox = state()["mailboxes"]["INBOX"];
  EXPECT_EQ(inbox["last_uid"], 44) << "the last UID only grows in a modification-sequence pass";
  // The value comes from the SELECT reply, not from the 990 in the search result.
  EXPECT_EQ(inbox["highest_mod_seq"], 1000);
}

TEST_F(ServiceWire, FailedStoreSkipsTheMessageForGood) {
  writeState(R"({"mailboxes":{"INBOX":{"uid_validity":7,"last_uid":5}}})");
  connectAndSelect("IMAP4rev1 IDLE", "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 7]");
  server_.Expect("{tag} UID SEARCH UID 6:*").Send("* SEARCH 6").Send("{tag} OK");
  fetch(6, kInvoice);
  // Only a run with --apply sends this command. The server refuses it with a tagged NO, which
  // leaves the connection usable, so the script simply continues.
  server_.Expect("{tag} UID STORE 6 +FLAGS.SILENT (vemla-xrechnung)")
      .Send("{tag} NO [CANNOT] keywords not allowed");
  infoMessageFound();
  server_.Expect("{tag} IDLE").Send("+ idling").Expect("DONE").Send("{tag} OK idle done");
  server_.Start();
  auto service = start({"--apply"});
  ASSERT_TRUE(service->WaitForErrors("S: + idling", 30s)) << service->Out() << service->Err();
  const std::string out = service->Out();
  // Two log entries are expected for the one refusal: one for the flag and one for the message as
  // a whole.
  EXPECT_NE(out.find("\"msg\":\"add flag\",\"mailbox\":\"INBOX\",\"uid\":6"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\"msg\":\"process uid\",\"mailbox\":\"INBOX\",\"uid\":6"), std::string::npos)
      << out;
  stopAndCheck(*service);
  // The resume point moves from 5 to 6 despite the refusal, so the next UID search starts at 7.
  EXPECT_EQ(state()["mailboxes"]["INBOX"]["last_uid"], 6);
}

TEST_F(ServiceWire, FailedSearchAfterWakeUpGoesBackToWaiting) {
  writeState(R"({"mailboxes":{"INBOX":{"uid_validity":7,"last_uid":5}}})");
  connectAndSelect("IMAP4rev1 IDLE", "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 6]");
  server_.Expect("{tag} UID SEARCH UID 6:*").Send("* SEARCH").Send("{tag} OK");
  infoMessageFound();
  // EXISTS during IDLE wakes the client, which must send DONE before it may search. The range is
  // again 6:*, as the first search found nothing, and after the NO the client has to return to
  // IDLE on the same connection.
  server_.Expect("{tag} IDLE")
      .Send("+ idling")
      .Send("* 6 EXISTS")
      .Expect("DONE")
      .Send("{tag} OK idle done")
      .Expect("{tag} UID SEARCH UID 6:*")
      .Send("{tag} NO search is broken")
      .Expect("{tag} IDLE")
      .Send("+ idling")
      .Expect("DONE")
      .Send("{tag} OK idle done");
  server_.Start();
  auto service = start({"--apply"});
  // The 2 asks for the second "+ idling", since the first comes before the failed search.
  ASSERT_TRUE(service->WaitForErrors("S: + idling", 30s, 2)) << service->Out() << service->Err();
  EXPECT_NE(service->Out().find("\"level\":\"WARN\",\"msg\":\"search after idle\""),
            std::string::npos)
      << service->Out();
  stopAndCheck(*service);
  // A failed search must not move the resume point, or the new message would be passed over.
  EXPECT_EQ(state()["mailboxes"]["INBOX"]["last_uid"], 5);
}

TEST_F(ServiceWire, ServerRefusingIdleIsReconnectedAfterTheDelay) {
  writeState(R"({"mailboxes":{"INBOX":{"uid_validity":7,"last_uid":5}}})");
  // IDLE is not among the capabilities, yet the client is expected to try it and to treat the BAD
  // as a connection error.
  connectAndSelect("IMAP4rev1", "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 6]");
  server_.Expect("{tag} UID SEARCH UID 6:*").Send("* SEARCH").Send("{tag} OK");
  infoMessageFound();
  server_.Expect("{tag} IDLE").Send("{tag} BAD unknown command").Stall();
  // The second connection has a shorter dialogue: no CAPABILITY, no search, just login, SELECT and
  // IDLE. UIDVALIDITY is unchanged, so the resume point still holds.
  server_.NextConnection()
      .Send("* OK IMAP4rev1 ready")
      .ExpectRegex("(A\\d+) LOGIN \"anna\" \"geheim\"")
      .Send("{tag} OK logged in")
      .ExpectRegex("(A\\d+) SELECT \"?INBOX\"?")
      .Send("* OK [UIDVALIDITY 7]")
      .Send("{tag} OK selected")
      .Expect("{tag} IDLE")
      .Send("{tag} BAD unknown command")
      .Mark("second refusal")
      .Stall();
  server_.Start();
  auto service = start();
  // The mark follows the second BAD, so reaching it proves that the client reconnected and tried
  // IDLE again.
  ASSERT_TRUE(server_.WaitMark("second refusal", 30s)) << service->Out() << service->Err();
  ASSERT_TRUE(service->WaitForOutput("reconnected successfully", 10s));
  EXPECT_NE(service->Out().find("idle error, reconnecting"), std::string::npos);
  EXPECT_EQ(service->Out().find("UID SEARCH"), std::string::npos);
  // Stopped directly and not through stopAndCheck: the script ends in a stall with no DONE to wait
  // for, and the exit status is what counts.
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0) << service->Out();
}

}  // namespace
