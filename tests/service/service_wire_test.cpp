// The service against a scripted IMAP server, for the exact commands of the
// start-up branches and the failures a real server cannot be made to show.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "background_process.h"
#include "scripted_server.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScriptedServer;

// A message with nothing to tag: after its body is fetched, the scripts go on without a STORE. The
// line ends are CRLF because the text is sent as it stands inside an IMAP literal.
const std::string kPlain =
    "From: a@example.org\r\nSubject: hello\r\nDate: Tue, 05 Mar 2024 14:07:09 "
    "+0100\r\n\r\nHallo.\r\n";
// The single XML part is an invoice in the UBL namespace with an EN 16931 CustomizationID. Where
// the scripts serve this body, the next command they expect is a STORE of vemla-xrechnung.
const std::string kInvoice =
    "From: a@example.org\r\nSubject: invoice\r\nMIME-Version: 1.0\r\n"
    "Content-Type: application/xml; name=\"invoice.xml\"\r\n\r\n"
    "<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\" "
    "xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\">"
    "<cbc:CustomizationID>urn:cen.eu:en16931:2017</cbc:CustomizationID></Invoice>\r\n";

// Runs the real binary against a script. A test first writes state.json if it needs one, then
// queues the server's steps, starts the server and then the service, and waits for a sign of
// progress. The saved state is read after the process has exited. The order of the queued steps is
// part of what is tested: a command sent too early, too late or in another form is a mismatch.
class ServiceWire : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is flushed and closed by the end of the statement,
  // before a service can be started on it.
  void WriteState(const std::string& json) { std::ofstream(dir_.Path() / "state.json") << json; }

  // A missing or malformed file makes parse throw, which fails the test. The result is a fresh
  // copy from disk, so a value read before the service has stopped may be out of date.
  nlohmann::json State() {
    std::ifstream in(dir_.Path() / "state.json");
    return nlohmann::json::parse(in);
  }

  // Writes the configuration anew at each call, because a replaced server_ may listen on another
  // port. The tests call it after server_->Start(). Arguments in `extra` follow the fixed ones.
  std::unique_ptr<testsupport::BackgroundProcess> Start(
      const std::vector<std::string>& extra = {}) {
    const fs::path config = dir_.Path() / "config.yaml";
    // extraScanner_ comes last so that it continues the scanner section. It must bring its own
    // two-space indent and line end, as in "  action: move\n". The one-second delays keep polling
    // tests short.
    std::ofstream(config)
        << "imap:\n  host: 127.0.0.1\n  port: " << server_->Port()
        << "\n  username: anna\n  password: geheim\n  tls: false\n  insecure_plaintext: true\n"
           "scanner:\n  reconnect_delay_seconds: 1\n  poll_interval_seconds: 1\n  state_file_path: "
        << dir_.PathOf("state.json") << "\n"
        << extraScanner_;
    // Replaces the mode left by the umask with 0600, as the file holds the login password.
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    // The transcript tells when the client has really entered IDLE.
    std::vector<std::string> args = {"--config", config.string(), "--log-format=json",
                                     "--debug=imap"};
    args.insert(args.end(), extra.begin(), extra.end());
    // HOME and the cache directory lie in the temporary directory, so a run neither picks up nor
    // leaves files in the account of whoever runs the tests.
    return std::make_unique<testsupport::BackgroundProcess>(
        QUORBIT_BINARY, args, dir_.Path().string(),
        std::map<std::string, std::string>{{"HOME", dir_.Path().string()},
                                           {"XDG_CACHE_HOME", dir_.PathOf("cache")}});
  }

  // Greeting, login, capabilities and selection of INBOX.
  void ConnectAndSelect(const std::string& capabilities, const std::string& selectReplies) {
    // The group in each pattern captures the client's tag, and {tag} in the replies repeats it.
    // The SELECT pattern takes the mailbox with or without quotes and with or without CONDSTORE,
    // so the helper serves both kinds of server.
    server_->Send("* OK IMAP4rev1 ready")
        .ExpectRegex("(A\\d+) LOGIN \"anna\" \"geheim\"")
        .Send("{tag} OK logged in")
        .ExpectRegex("(A\\d+) CAPABILITY")
        .Send("* CAPABILITY " + capabilities)
        .Send("{tag} OK")
        .ExpectRegex("(A\\d+) SELECT \"?INBOX\"?( \\(CONDSTORE\\))?");
    // One reply per line: "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 9]" becomes two untagged replies,
    // sent before the tagged one that completes the SELECT.
    std::istringstream lines(selectReplies);
    for (std::string line; std::getline(lines, line);) server_->Send(line);
    server_->Send("{tag} OK [READ-WRITE] selected");
  }

  // PEEK matters: a plain BODY[] would mark the user's mail as seen. The number in braces must be
  // the exact byte count of `message`, because the client takes the closing parenthesis from right
  // after that many bytes. The sequence number is 1 for any UID, so the reply has to be matched by
  // its UID.
  void Fetch(int uid, const std::string& message) {
    server_->ExpectRegex("(A\\d+) UID FETCH " + std::to_string(uid) + " BODY\\.PEEK\\[\\]")
        .Send("* 1 FETCH (UID " + std::to_string(uid) + " BODY[] {" +
              std::to_string(message.size()) + "}")
        .SendRaw(message)
        .Send(")")
        .Send("{tag} OK fetched");
  }

  // After a full scan that saw no info message: appended without a search.
  void InfoMessageAppended(int uid) {
    // The client announces the literal's size and must wait for "+" before sending it. The empty
    // line expected afterwards is the line end that closes the APPEND command. In APPENDUID the 7
    // is the UIDVALIDITY the scripts use throughout, and `uid` is the number given to the new
    // message.
    server_->ExpectRegex("(A\\d+) APPEND \"INBOX\" \\{\\d+\\}")
        .Send("+ go")
        .ExpectAnnouncedLiteral()
        .Expect("")
        .Send("{tag} OK [APPENDUID 7 " + std::to_string(uid) + "] appended");
  }

  // The hit means the info message is already there, so scripts using this step have no APPEND
  // after it. It belongs to starts that resume from a saved point, where no full scan has looked
  // at the older headers.
  void InfoMessageFound() {
    server_->ExpectRegex("(A\\d+) UID SEARCH HEADER X-Quorbit-Info \"?user-guide-v1\"?")
        .Send("* SEARCH 1")
        .Send("{tag} OK");
  }

  // The process has to exit before the script is checked, as its last commands, such as DONE, are
  // sent while it shuts down. Mismatches are non-fatal failures, so one run reports them all, each
  // with the service's output.
  void StopAndCheck(testsupport::BackgroundProcess& service, int wantStatus = 0) {
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(30s), wantStatus) << service.Out() << service.Err();
    for (const auto& mismatch : server_->Finish(10s))
      ADD_FAILURE() << mismatch << "\n" << service.Out();
  }

  // The search above `lastUID` that ends every catch-up.
  void NothingNewAbove(int lastUID) {
    // With lastUID 8 the client asks for 9:*. The star stands for 8, and a range may run
    // backwards, so the server rightly answers 8. The service must drop that number; fetching it
    // again would break the script, which has no FETCH here.
    server_->Expect("{tag} UID SEARCH UID " + std::to_string(lastUID + 1) + ":*")
        .Send("* SEARCH " + std::to_string(lastUID))  // "n:*" names the highest UID
        .Send("{tag} OK");
  }

  // The last steps of a script: DONE is not due until StopAndCheck sends SIGTERM. Tests wait for
  // "S: + idling" in the transcript first, so that the signal finds the service in IDLE and not on
  // its way there.
  void IdleUntilStopped() {
    server_->Expect("{tag} IDLE").Send("+ idling").Expect("DONE").Send("{tag} OK idle done");
  }

  // One server plays one script. Tests with several rounds put a new one here before queuing
  // steps, and the helpers then write to that one.
  std::unique_ptr<ScriptedServer> server_ = std::make_unique<ScriptedServer>();
  std::string extraScanner_;  // more keys of the scanner section
  // Kept for the whole test, so state.json carries over from one start of the service to the next
  // unless the test rewrites or removes it.
  testsupport::TempDir dir_{"quorbit-wire"};
};

// A date narrows nothing on resuming: a message moved in during the downtime
// keeps its old date, and the server may count days in another zone.
TEST_F(ServiceWire, ResumesByUIDAloneWhateverTheDates) {
  // Both rounds expect the same commands, which shows that --since changes nothing once there is a
  // resume point.
  for (bool sinceOption : {false, true}) {
    SCOPED_TRACE(sinceOption);
    server_ = std::make_unique<ScriptedServer>();
    // Written in both rounds, as the first one leaves last_uid at 8 and the second would otherwise
    // have nothing to fetch.
    WriteState(
        R"({"mailboxes":{"INBOX":{"uid_validity":7,"last_uid":5,"last_exit":"2026-05-14T23:30:00+02:00"}}})");
    ConnectAndSelect("IMAP4rev1 IDLE", "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 9]");
    InfoMessageFound();
    // The hits come in descending order while the fetches below are expected as 6, then 8. The
    // service must work upwards, or a stop in between could leave the resume point above a message
    // not yet examined.
    server_->Expect("{tag} UID SEARCH UID 6:*").Send("* SEARCH 8 6").Send("{tag} OK");
    Fetch(6, kPlain);
    Fetch(8, kPlain);
    NothingNewAbove(8);
    IdleUntilStopped();
    server_->Start();
    auto service = Start(sinceOption ? std::vector<std::string>{"--apply", "--since", "2024-02-01"}
                                     : std::vector<std::string>{"--apply"});
    ASSERT_TRUE(service->WaitForErrors("S: + idling", 30s)) << service->Out() << service->Err();
    ASSERT_TRUE(service->WaitForOutput("startup scan complete, entering idle", 10s));
    EXPECT_EQ(service->Out().find("SINCE"), std::string::npos) << service->Err();
    StopAndCheck(*service);
    EXPECT_EQ(State()["mailboxes"]["INBOX"]["last_uid"], 8);
  }
}

// A resume point that cannot be read is dropped with a warning that names
// the mailbox and the member, and its mailbox is scanned in full.
TEST_F(ServiceWire, UnreadableResumePointIsNamedAndScannedInFull) {
  // Two kinds of bad value: a string where a number belongs, and a negative number for an unsigned
  // field. "Old" is not the mailbox being watched, so its warning below does not announce a full
  // scan.
  WriteState(R"({"mailboxes":{"INBOX":{"uid_validity":"7","last_uid":5},"Old":{"last_uid":-1}}})");
  ConnectAndSelect("IMAP4rev1 IDLE", "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 6]");
  // ALL instead of a UID range shows that last_uid 5 was dropped along with the unreadable
  // uid_validity. The mailbox turns out empty, and the info message then takes UID 6, the
  // announced UIDNEXT.
  server_->Expect("{tag} UID SEARCH ALL").Send("* SEARCH").Send("{tag} OK");
  InfoMessageAppended(6);
  NothingNewAbove(6);
  IdleUntilStopped();
  server_->Start();
  auto service = Start({"--apply"});
  ASSERT_TRUE(service->WaitForErrors("S: + idling", 30s)) << service->Out() << service->Err();
  const std::string out = service->Out();
  EXPECT_NE(out.find("\"level\":\"WARN\",\"msg\":\"saved state discarded, full scan "
                     "follows\",\"mailbox\":\"INBOX\",\"field\":\"uid_validity\",\"error\":"
                     "\"json: cannot unmarshal string into field uid_validity of type uint32\"}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"level\":\"WARN\",\"msg\":\"saved state discarded\",\"mailbox\":"
                     "\"Old\",\"field\":\"last_uid\",\"error\":\"json: cannot unmarshal number "
                     "-1 into field last_uid of type uint32\"}"),
            std::string::npos)
      << out;
  StopAndCheck(*service);
  // The value from SELECT has replaced the string "7", now as a number.
  EXPECT_EQ(State()["mailboxes"]["INBOX"]["uid_validity"], 7);
}

TEST_F(ServiceWire, WithCondstoreResumesByUIDAndRecordsTheModSeq) {
  // The saved 900 is below the server's 1000, so a search by mod-sequence would be possible. The
  // script still expects a plain UID range from 42.
  WriteState(R"({"mailboxes":{"INBOX":{"uid_validity":7,"last_uid":41,"highest_mod_seq":900}}})");
  ConnectAndSelect("IMAP4rev1 IDLE CONDSTORE",
                   "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 45]\n* OK [HIGHESTMODSEQ 1000]");
  InfoMessageFound();
  server_->Expect("{tag} UID SEARCH UID 42:*").Send("* SEARCH 44 42").Send("{tag} OK");
  Fetch(42, kPlain);
  Fetch(44, kPlain);
  NothingNewAbove(44);
  IdleUntilStopped();
  server_->Start();
  auto service = Start({"--apply"});
  ASSERT_TRUE(service->WaitForErrors("S: + idling", 30s)) << service->Out() << service->Err();
  StopAndCheck(*service);
  const auto inbox = State()["mailboxes"]["INBOX"];
  EXPECT_EQ(inbox["last_uid"], 44);
  // The new value comes from the HIGHESTMODSEQ reply to SELECT.
  EXPECT_EQ(inbox["highest_mod_seq"], 1000);
}

// Mail that came during the first scan is found before the first wait, and
// the info message appended after it is skipped as itself, not by moving
// the resume point over the new mail.
TEST_F(ServiceWire, MailArrivingDuringTheFullScanIsProcessedBeforeWaiting) {
  ConnectAndSelect("IMAP4rev1 IDLE UIDPLUS", "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 3]");
  server_->Expect("{tag} UID SEARCH ALL").Send("* SEARCH 1 2").Send("{tag} OK");
  // Two plain mails: their structures and headers, asked for in one command,
  // decide them; no body is read.
  server_->ExpectRegex(
      "(A\\d+) UID FETCH 1:2 \\(UID RFC822\\.SIZE BODYSTRUCTURE BODY\\.PEEK\\[HEADER\\] .*\\)");
  // The 4 keeps the blank line that ends the header, which belongs to BODY[HEADER] and therefore
  // counts in the literal's size.
  const std::string header = kPlain.substr(0, kPlain.find("\r\n\r\n") + 4);
  for (int uid : {1, 2}) {
    server_
        ->Send("* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
               " BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" "
               "8 1 NIL NIL NIL NIL) BODY[HEADER] {" +
               std::to_string(header.size()) + "}")
        .SendRaw(header)
        .Send(")");
  }
  // The new mail is announced before the fetch is completed, so it arrives while the scan is still
  // running. It gets UID 3, and the info message appended next gets UID 4.
  server_->Send("* 3 EXISTS").Send("{tag} OK");
  // The scan saw every header and no info message among them.
  InfoMessageAppended(4);
  // The search has to start at 3, just above the scanned UIDs 1 and 2. Had the append moved the
  // resume point to 4, it would start at 5 and the invoice would be missed. Of the two hits, 3 is
  // fetched and 4 is recognised as the info message.
  server_->Expect("{tag} UID SEARCH UID 3:*").Send("* SEARCH 3 4").Send("{tag} OK");
  Fetch(3, kInvoice);
  server_->Expect("{tag} UID STORE 3 +FLAGS (vemla-xrechnung)")
      .Send("* 3 FETCH (UID 3 FLAGS (vemla-xrechnung))")
      .Send("{tag} OK");
  NothingNewAbove(4);
  IdleUntilStopped();
  server_->Start();
  auto service = Start({"--apply"});
  ASSERT_TRUE(service->WaitForErrors("S: + idling", 30s)) << service->Out() << service->Err();
  StopAndCheck(*service);
  EXPECT_EQ(State()["mailboxes"]["INBOX"]["last_uid"], 4);
}

// A refused STORE gives one ERROR naming the keyword, the message's line does
// not claim it tagged, and the next start tries the keyword again.
TEST_F(ServiceWire, FailedStoreIsTriedAgainAtTheNextStart) {
  WriteState(R"({"mailboxes":{"INBOX":{"uid_validity":7,"last_uid":5}}})");
  ConnectAndSelect("IMAP4rev1 IDLE", "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 7]");
  InfoMessageFound();
  server_->Expect("{tag} UID SEARCH UID 6:*").Send("* SEARCH 6").Send("{tag} OK");
  Fetch(6, kInvoice);
  // A tagged NO refuses this one command and leaves the connection usable, so the script goes on
  // with the closing search and IDLE.
  server_->Expect("{tag} UID STORE 6 +FLAGS (vemla-xrechnung)")
      .Send("{tag} NO [LIMIT] too many keywords");
  NothingNewAbove(6);
  IdleUntilStopped();
  server_->Start();
  auto service = Start({"--apply"});
  ASSERT_TRUE(service->WaitForErrors("S: + idling", 30s)) << service->Out() << service->Err();
  const std::string out = service->Out();
  EXPECT_NE(out.find("\"level\":\"ERROR\",\"msg\":\"add flag\",\"mailbox\":\"INBOX\",\"uid\":6,"
                     "\"keyword\":\"vemla-xrechnung\""),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\"msg\":\"process uid\""), std::string::npos) << "logged once, not twice";
  EXPECT_EQ(out.find("\"tagged\":true"), std::string::npos) << out;
  StopAndCheck(*service);
  // The resume point passes the message although tagging failed. Otherwise one refused keyword
  // would hold up the mail behind it; retry_uids keeps the message from being forgotten.
  EXPECT_EQ(State()["mailboxes"]["INBOX"]["last_uid"], 6);
  EXPECT_EQ(State()["mailboxes"]["INBOX"]["retry_uids"], nlohmann::json::array({6}));

  // state.json is left as the first run wrote it, since the retry depends on its retry_uids.
  server_ = std::make_unique<ScriptedServer>();
  ConnectAndSelect("IMAP4rev1 IDLE", "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 7]");
  InfoMessageFound();
  // The STORE comes without a FETCH: the message was already found to be an invoice, and its UID
  // is enough to repeat the command. It also comes before the search for newer mail.
  server_->Expect("{tag} UID STORE 6 +FLAGS (vemla-xrechnung)")
      .Send("* 1 FETCH (UID 6 FLAGS (vemla-xrechnung))")
      .Send("{tag} OK");
  NothingNewAbove(6);
  IdleUntilStopped();
  server_->Start();
  auto again = Start({"--apply"});
  ASSERT_TRUE(again->WaitForErrors("S: + idling", 30s)) << again->Out() << again->Err();
  EXPECT_NE(again->Out().find("\"msg\":\"keyword added on retry\",\"mailbox\":\"INBOX\",\"uid\":6"),
            std::string::npos)
      << again->Out();
  StopAndCheck(*again);
  // Once the list is empty the member itself goes, rather than staying as an empty array.
  EXPECT_FALSE(State()["mailboxes"]["INBOX"].contains("retry_uids"));
}

// A mailbox where the action cannot be taken is named at once, is not
// watched and gets no info message; with nothing left the service ends with
// the configuration-error status, so it is not restarted in a loop. A server
// that keeps no custom keywords, a move where the server can move nothing, a
// folder the server will not create.
TEST_F(ServiceWire, MailboxWhereTheActionCannotBeTakenIsNotWatched) {
  // Ends before SELECT, unlike ConnectAndSelect: for copy and move, the capabilities or the folder
  // check settle the matter before the mailbox is opened.
  const auto signIn = [&](const std::string& capabilities) {
    server_->Send("* OK IMAP4rev1 ready")
        .ExpectRegex("(A\\d+) LOGIN \"anna\" \"geheim\"")
        .Send("{tag} OK logged in")
        .Expect("{tag} CAPABILITY")
        .Send("* CAPABILITY " + capabilities)
        .Send("{tag} OK");
  };
  // The scripts capture by reference and run inside the loop, so they queue their steps on the
  // server made for their own round. `reason` is raw log text and may run on past the reason into
  // the JSON members after it.
  struct Case {
    const char* name;
    std::string scanner;
    std::function<void()> script;
    std::string reason;
  } cases[] = {
      {"no keywords kept", "",
       [&] {
         // PERMANENTFLAGS without \* tells the client that it cannot create new keywords. This is
         // known only after SELECT, so this case needs the longer script.
         ConnectAndSelect(
             "IMAP4rev1 IDLE",
             "* OK [UIDVALIDITY 7]\n* OK [PERMANENTFLAGS (\\Seen \\Flagged \\Deleted)] Limited");
       },
       "server does not keep custom keywords; set scanner.action to copy or move\",\"keyword\":"
       "\"vemla-xrechnung\""},
      {"move without MOVE and UIDPLUS", "  action: move\n", [&] { signIn("IMAP4rev1 IDLE"); },
       "server offers neither MOVE nor UIDPLUS, so it cannot move; set scanner.action to copy or "
       "keyword\",\"action\":\"move\",\"folder\":\"XRechnung\""},
      {"folder refused", "  action: copy\n",
       [&] {
         signIn("IMAP4rev1 IDLE UIDPLUS");
         // The empty LIST leads to the CREATE. After the refusal the folder is looked up once
         // more, and as it is still absent, the refusal becomes the reported reason.
         server_->Expect("{tag} LIST \"\" \"XRechnung\"").Send("{tag} OK");
         server_->Expect("{tag} CREATE \"XRechnung\"").Send("{tag} NO [NOPERM] Permission denied");
         server_->Expect("{tag} LIST \"\" \"XRechnung\"").Send("{tag} OK");
       },
       "the folder XRechnung cannot be created: create XRechnung: [NOPERM] Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<ScriptedServer>();
    extraScanner_ = c.scanner;
    c.script();
    server_->Start();
    auto service = Start({"--apply"});
    // No signal is sent: the service has to end by itself.
    EXPECT_EQ(service->Wait(30s), 2) << service->Out() << service->Err();
    const std::string out = service->Out();
    EXPECT_NE(out.find("\"level\":\"ERROR\",\"msg\":\"mailbox not watched\",\"mailbox\":\"INBOX\","
                       "\"reason\":\"" +
                       c.reason),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("APPEND"), std::string::npos);
    for (const auto& mismatch : server_->Finish(10s)) ADD_FAILURE() << mismatch;
  }
}

TEST_F(ServiceWire, FailedSearchAfterWakeUpGoesBackToWaiting) {
  WriteState(R"({"mailboxes":{"INBOX":{"uid_validity":7,"last_uid":5}}})");
  ConnectAndSelect("IMAP4rev1 IDLE", "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 6]");
  InfoMessageFound();
  server_->Expect("{tag} UID SEARCH UID 6:*").Send("* SEARCH").Send("{tag} OK");
  // The EXISTS ends the wait, so the client sends DONE and searches. After the NO it must return
  // to IDLE on the same connection, without logging in again.
  server_->Expect("{tag} IDLE")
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
  server_->Start();
  auto service = Start({"--apply"});
  // The last argument asks for the second "+ idling"; the first appears before the failed search,
  // too early to prove anything.
  ASSERT_TRUE(service->WaitForErrors("S: + idling", 30s, 2)) << service->Out() << service->Err();
  EXPECT_NE(service->Out().find("\"level\":\"WARN\",\"msg\":\"search for new mail\""),
            std::string::npos)
      << service->Out();
  StopAndCheck(*service);
  // The announced message was never examined, so the resume point stays at 5 and a later search
  // from UID 6 can still find it.
  EXPECT_EQ(State()["mailboxes"]["INBOX"]["last_uid"], 5);
}

// Without IDLE, whether never offered or refused when asked, the service asks
// for new mail every poll interval on the same connection.
TEST_F(ServiceWire, ServerWithoutIdleIsPolled) {
  struct Case {
    const char* capabilities;
    const char* warning;
  } cases[] = {
      {"IMAP4rev1", "server has no IDLE; checking for new mail every 1s"},
      {"IMAP4rev1 IDLE", "server refused IDLE; checking for new mail every 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities);
    server_ = std::make_unique<ScriptedServer>();
    WriteState(R"({"mailboxes":{"INBOX":{"uid_validity":7,"last_uid":5}}})");
    ConnectAndSelect(c.capabilities, "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 6]");
    InfoMessageFound();
    server_->Expect("{tag} UID SEARCH UID 6:*").Send("* SEARCH").Send("{tag} OK");
    // The second server lists IDLE but answers BAD, so the service has to fall back after trying
    // it once.
    if (std::string(c.capabilities).find("IDLE") != std::string::npos)
      server_->Expect("{tag} IDLE").Send("{tag} BAD unknown command");
    // NOOP gives the server the chance to report new mail. Its EXISTS leads to the same search
    // from UID 6 that a wake-up from IDLE would.
    server_->Expect("{tag} NOOP")
        .Send("* 6 EXISTS")
        .Send("{tag} OK")
        .Expect("{tag} UID SEARCH UID 6:*")
        .Send("* SEARCH 6")
        .Send("{tag} OK");
    Fetch(6, kPlain);
    // The second NOOP shows that polling goes on after mail was processed. Without IDLE there is
    // no "+ idling" to wait for, so a mark in the script tells the test when that point is
    // reached.
    server_->Expect("{tag} UID SEARCH UID 7:*")
        .Send("* SEARCH 6")
        .Send("{tag} OK")
        .Expect("{tag} NOOP")
        .Send("{tag} OK")
        .Mark("second poll");
    server_->Start();
    auto service = Start({"--apply"});
    ASSERT_TRUE(server_->WaitMark("second poll", 30s)) << service->Out() << service->Err();
    const std::string out = service->Out();
    EXPECT_NE(out.find("\"level\":\"WARN\",\"msg\":\"" + std::string(c.warning) + "\""),
              std::string::npos)
        << out;
    EXPECT_EQ(server_->Accepted(), 1) << "no reconnect";
    StopAndCheck(*service);
    EXPECT_EQ(State()["mailboxes"]["INBOX"]["last_uid"], 6);
  }
}

// A requested stop is a clean stop wherever it finds the service, and the
// resume point stays where processing really got.
TEST_F(ServiceWire, StopIsCleanAtAnyPoint) {
  // `scanStarted` tells whether the stop comes after the mailbox was opened, and so whether a
  // saved state is expected.
  struct Case {
    const char* name;
    std::function<void(ScriptedServer&)> script;
    bool scanStarted;
  };
  const Case cases[] = {
      {"silent greeting", [](ScriptedServer& s) { s.Mark("stalled").Stall(); }, false},
      {"first full scan",
       [this](ScriptedServer& s) {
         // This queues its steps on server_, the same object that the loop passes in as `s`, so
         // both sets land in one script. The stall begins once the search has named three messages
         // and before any of them is delivered.
         ConnectAndSelect("IMAP4rev1 IDLE", "* OK [UIDVALIDITY 7]\n* OK [UIDNEXT 4]");
         s.Expect("{tag} UID SEARCH ALL")
             .Send("* SEARCH 1 2 3")
             .Send("{tag} OK")
             .Mark("stalled")
             .Stall();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<ScriptedServer>();
    // Each round must be a first start; a saved resume point would replace the full scan. Removing
    // a file that is not there is no error.
    fs::remove(dir_.Path() / "state.json");
    c.script(*server_);
    server_->Start();
    auto service = Start({"--apply"});
    ASSERT_TRUE(server_->WaitMark("stalled", 30s)) << service->Out() << service->Err();
    // StopAndCheck is not used, because these scripts end in a stall instead of running to
    // completion. The exit status and the saved state are checked directly.
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(30s), 0) << service->Out() << service->Err();
    EXPECT_EQ(service->Out().find("\"fatal\""), std::string::npos) << service->Out();
    if (c.scanStarted) {
      // Nothing was examined: the next start goes on with every message.
      const auto inbox = State()["mailboxes"]["INBOX"];
      EXPECT_EQ(inbox["uid_validity"], 7);
      EXPECT_EQ(inbox["last_uid"], 0);
    }
  }
}

}  // namespace
