// The one-shot commands against a scripted IMAP server: the exact commands they
// send and the server answers a real server cannot be made to give.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "json_output.h"
#include "run_binary.h"
#include "scripted_server.h"
#include "temp_dir.h"

namespace {

// Plays the IMAP server from a script and checks which commands the binary sends, and what it
// prints, logs and returns for the chosen answers. A test queues the conversation in order,
// through Login, Select, NoMessages and its own Expect and Send calls, then calls Start, runs the
// binary and ends with CheckServer, which reports departures from the script. Tests that loop over
// scripted cases put a new server into server_ before they queue anything. Run writes the
// configuration afresh from port_, server_ and extraConfig_, so these must be set before it.
constexpr const char* kPasswordSignIn =
    "✓ sign-in: password (LOGIN, or AUTHENTICATE PLAIN where the server disables LOGIN)";

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScriptedServer;
using Lines = std::vector<std::string>;

class OneShotWire : public ::testing::Test {
 protected:
  // Writes the configuration and runs the binary on it. The settings ask for a plain connection
  // without TLS, which is what the script speaks.
  testsupport::ProcessResult Run(const std::vector<std::string>& extra) {
    const fs::path config = dir_.Path() / "config.yaml";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the binary reads it. Text in extraConfig_ that starts with two spaces continues the
    // imap section; text starting in the first column opens a section of its own.
    std::ofstream(config) << "imap:\n  host: 127.0.0.1\n  port: "
                          << (port_ != 0 ? port_ : server_->Port())
                          << "\n  username: anna\n  password: geheim\n  tls: false\n"
                             "  insecure_plaintext: true\n"
                          << extraConfig_;
    // The file holds a password, so access is cut down to its owner (mode 0600).
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> args = {"--config", config.string(), "--log-format=json"};
    args.insert(args.end(), extra.begin(), extra.end());
    testsupport::RunOptions options;
    options.cwd = dir_.Path().string();
    options.env = {{"HOME", dir_.Path().string()}, {"TZ", "UTC0"}};
    // Bounds the run in case the binary waits for an answer that the script does not give.
    options.timeout = std::chrono::seconds(30);
    return testsupport::RunBinary(QUORBIT_BINARY, args, options);
  }

  // The group in the pattern captures the tag the client chose, and {tag} puts it into the reply,
  // so a command tagged A1 is answered with "A1 OK logged in". Must be queued first, since it
  // sends the greeting.
  void Login() {
    server_->Send("* OK IMAP4rev1 ready")
        .ExpectRegex("(A\\d+) LOGIN \"anna\" \"geheim\"")
        .Send("{tag} OK logged in");
  }

  // The mailbox name may come quoted or bare, as IMAP allows both. No PERMANENTFLAGS is sent; a
  // client then has to assume that flags can be kept, so the doctor has no complaint about
  // keywords.
  void Select() {
    server_->ExpectRegex("(A\\d+) SELECT \"?INBOX\"?")
        .Send("* OK [UIDVALIDITY 7]")
        .Send("{tag} OK [READ-WRITE] selected");
  }

  // The doctor's look at the structures of an empty mailbox.
  void NoMessages() {
    // A bare "* SEARCH" means no match. The doctor then says that the mailbox holds no messages
    // and sends no FETCH, so none is scripted.
    server_->ExpectRegex("(A\\d+) UID SEARCH ALL").Send("* SEARCH").Send("{tag} OK");
  }

  // Each mismatch becomes a failure of its own and does not stop the test. To be called after Run,
  // when the conversation is over; the binary's output is added to help find the cause.
  void CheckServer(const testsupport::ProcessResult& r) {
    for (const auto& mismatch : server_->Finish(10s)) ADD_FAILURE() << mismatch << "\n" << r.out;
  }

  // Held by pointer so that a test can replace it between cases and start each one with an empty
  // script.
  std::unique_ptr<ScriptedServer> server_ = std::make_unique<ScriptedServer>();
  int port_ = 0;             // another port than the scripted server's
  std::string extraConfig_;  // appended to the configuration, whose last section is imap
  testsupport::TempDir dir_{"quorbit-oneshot-wire"};
};

TEST_F(OneShotWire, DoctorComparesWholeCapabilityNamesInAnyCase) {
  Login();
  Select();
  NoMessages();
  // "idle" and "Condstore" must count in spite of their case, while "x-notify" must not count as
  // NOTIFY, though it contains the name.
  server_->Expect("{tag} CAPABILITY")
      .Send("* CAPABILITY imap4rev1 idle Condstore x-notify")
      .Send("{tag} OK");
  server_->Start();
  auto r = Run({"--doctor"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testsupport::PrintedLines(r.out),
            (Lines{
                "Server: * OK IMAP4rev1 ready",
                kPasswordSignIn,
                "✓ IMAP login OK",
                "✓ mailbox \"INBOX\" selected",
                "✓ mailbox \"INBOX\" holds no messages",
                "✓ CONDSTORE (RFC 7162) supported",
                "– NOTIFY (RFC 5465) not supported — not used by the service",
                "✓ IDLE (RFC 2177) supported — the service uses it: new mail is noticed at once",
            }));
  CheckServer(r);
}

// A mailbox where the keyword cannot stay fails the check: the service would
// not watch it.
TEST_F(OneShotWire, DoctorFailsOnAMailboxThatCannotKeepTheKeyword) {
  // The parts of the SELECT reply that vary, and the line expected for them. The first flag list
  // lacks \*, so the server takes no new keywords; the second mailbox is read-only, and that is
  // the reason given although its list is empty too.
  struct Case {
    const char* selectReply;
    const char* completion;
    const char* line;
  } cases[] = {
      {"* OK [PERMANENTFLAGS (\\Seen \\Deleted)] Limited", "{tag} OK [READ-WRITE] selected",
       "✗ mailbox \"INBOX\" cannot keep the keyword vemla-xrechnung: server does not keep custom "
       "keywords; set scanner.action to copy or move"},
      {"* OK [PERMANENTFLAGS ()] none", "{tag} OK [READ-ONLY] selected",
       "✗ mailbox \"INBOX\" cannot keep the keyword vemla-xrechnung: mailbox is read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    server_ = std::make_unique<ScriptedServer>();
    Login();
    // Written out instead of calling Select, because the flag list and the completion differ from
    // case to case.
    server_->ExpectRegex("(A\\d+) SELECT \"?INBOX\"?")
        .Send("* OK [UIDVALIDITY 7]")
        .Send(c.selectReply)
        .Send(c.completion);
    // The doctor carries on after the complaint: the search and the capability query still have to
    // come, and the failure shows in the exit status at the end.
    NoMessages();
    server_->Expect("{tag} CAPABILITY").Send("* CAPABILITY IMAP4rev1 IDLE").Send("{tag} OK");
    server_->Start();
    auto r = Run({"--doctor"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const Lines lines = testsupport::PrintedLines(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << r.out;
    CheckServer(r);
  }
}

// With copy and move the doctor names the action and its folder, does not
// ask for keywords, and says what MOVE and UIDPLUS mean for the action; a
// move the server cannot do, or one from a read-only mailbox, fails the check.
TEST_F(OneShotWire, DoctorFollowsTheAction) {
  const std::string exchange = "IMAP4 IMAP4rev1 AUTH=PLAIN UIDPLUS MOVE ID UNSELECT IDLE";
  // One configuration and server, with the exit status and lines they must lead to. Copying passes
  // from a read-only mailbox and without MOVE or UIDPLUS; moving needs a writable mailbox and at
  // least one of the two capabilities.
  struct Case {
    const char* name;
    std::string action;
    bool folderExists;
    bool readOnly;
    std::string capabilities;
    int status;
    Lines want;  // after the mailbox's lines, in order, among the others
  } cases[] = {
      {"copy on Exchange",
       "copy",
       false,
       false,
       exchange,
       0,
       {"– scanner.action copy: the folder \"XRechnung\" does not exist yet — the service "
        "creates it at its first start with --apply",
        "✓ MOVE (RFC 6851) supported — not needed to copy",
        "✓ UIDPLUS (RFC 4315) supported — the log names each copy's UID"}},
      {"copy from a read-only mailbox",
       "copy",
       true,
       true,
       "IMAP4rev1 IDLE",
       0,
       {"✓ scanner.action copy: into the folder \"XRechnung\", which exists",
        "– MOVE (RFC 6851) not supported — not needed to copy",
        "– UIDPLUS (RFC 4315) not supported — the log names no copy's UID"}},
      {"move with UIDPLUS alone",
       "move",
       true,
       false,
       "IMAP4rev1 UIDPLUS",
       0,
       {"✓ scanner.action move: into the folder \"XRechnung\", which exists",
        "– MOVE (RFC 6851) not supported — the service copies, then removes just those messages "
        "(UIDPLUS)",
        "✓ UIDPLUS (RFC 4315) supported — the log names each copy's UID"}},
      {"move without MOVE and UIDPLUS",
       "move",
       true,
       false,
       "IMAP4rev1 IDLE",
       1,
       {"✗ MOVE (RFC 6851) and UIDPLUS (RFC 4315) not supported — the service cannot move; set "
        "scanner.action to copy"}},
      {"move from a read-only mailbox",
       "move",
       true,
       true,
       exchange,
       1,
       {"✗ mailbox \"INBOX\" cannot be watched to move invoices: mailbox is read-only"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    extraConfig_ = "scanner:\n  action: " + c.action + "\n";
    server_ = std::make_unique<ScriptedServer>();
    Login();
    // The folder is looked up before the mailbox is opened. If it does not exist, the LIST
    // completes with OK and without an untagged line, so that line is sent only when the case has
    // the folder.
    server_->Expect("{tag} LIST \"\" \"XRechnung\"");
    if (c.folderExists) server_->Send("* LIST (\\HasNoChildren) \"/\" XRechnung");
    server_->Send("{tag} OK LIST completed.");
    // The flag list has no \*, so this server keeps no custom keywords. With the default action
    // that fails the check, as the test above shows; for copy and move it must make no difference.
    server_->ExpectRegex("(A\\d+) SELECT \"?INBOX\"?")
        .Send("* OK [UIDVALIDITY 7]")
        .Send("* OK [PERMANENTFLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft $MDNSent)]")
        .Send(c.readOnly ? "{tag} OK [READ-ONLY] selected" : "{tag} OK [READ-WRITE] selected");
    NoMessages();
    server_->Expect("{tag} CAPABILITY").Send("* CAPABILITY " + c.capabilities).Send("{tag} OK");
    server_->Start();
    auto r = Run({"--doctor"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const Lines lines = testsupport::PrintedLines(r.out);
    auto at = lines.begin();
    for (const auto& want : c.want) {
      // Each search starts from the previous match, which enforces the order and allows other
      // lines in between. Once a line is missing, the iterator stays at the end and the later ones
      // are reported too.
      at = std::find(at, lines.end(), want);
      EXPECT_NE(at, lines.end()) << want << "\n" << r.out;
    }
    // Goes through the whole output, so a line about keywords is caught wherever it turns up and
    // not only among the expected ones.
    for (const auto& line : lines)
      EXPECT_EQ(line.find("keyword"), std::string::npos) << "no keyword asked for: " << line;
    CheckServer(r);
  }
}

// A key no setting reads fails the check, named with the known key nearest to
// it, before the connection test, which still runs.
TEST_F(OneShotWire, DoctorFailsOnUnknownConfigurationKeys) {
  // The first case is the control: no extra text, no complaint, status 0. In the second the two
  // leading spaces put the misspelt key into the imap section, hence the name imap.hots.
  struct Case {
    const char* extra;
    Lines lines;  // before the server's greeting
  } cases[] = {
      {"", {}},
      {"  hots: 127.0.0.1\n",
       {"✗ unknown configuration key imap.hots ignored (nearest known key: imap.host)"}},
      {"scanner:\n  keywrd: x\n  poll_interval: 5\nloging:\n  level: debug\n",
       {"✗ unknown configuration key loging.level ignored (nearest known key: logging.level)",
        "✗ unknown configuration key scanner.keywrd ignored (nearest known key: scanner.keyword)",
        "✗ unknown configuration key scanner.poll_interval ignored (nearest known key: "
        "scanner.poll_interval_seconds)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    extraConfig_ = c.extra;
    server_ = std::make_unique<ScriptedServer>();
    Login();
    Select();
    NoMessages();
    server_->Expect("{tag} CAPABILITY").Send("* CAPABILITY IMAP4rev1 IDLE").Send("{tag} OK");
    server_->Start();
    auto r = Run({"--doctor"});
    // An unknown key alone is enough for status 1; the server's side of the conversation goes well
    // in all cases.
    EXPECT_EQ(r.status, c.lines.empty() ? 0 : 1) << r.out << r.err;
    const Lines lines = testsupport::PrintedLines(r.out);
    // Makes the fixed positions below valid. With one complaint the greeting is at index 1 and the
    // login line at index 3, so there must be at least four lines.
    ASSERT_GT(lines.size(), c.lines.size() + 2) << r.out;
    // The complaints come sorted by key and not in file order: loging.level is last in the third
    // configuration and first in the output.
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<long>(c.lines.size())), c.lines);
    EXPECT_EQ(lines[c.lines.size()], "Server: * OK IMAP4rev1 ready");
    EXPECT_EQ(lines[c.lines.size() + 1], kPasswordSignIn);
    EXPECT_EQ(lines[c.lines.size() + 2], "✓ IMAP login OK");
    CheckServer(r);
  }
}

// A refused capability query does not fail the check. The capabilities count as not supported, the
// status stays 0, and the refusal shows up as an error record in the log.
TEST_F(OneShotWire, DoctorReportsNothingSupportedWhenTheQueryFails) {
  Login();
  Select();
  NoMessages();
  server_->Expect("{tag} CAPABILITY").Send("{tag} BAD not today");
  server_->Start();
  auto r = Run({"--doctor"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const Lines lines = testsupport::PrintedLines(r.out);
  // The capability lines close the output, so they are taken from its end, whatever number of
  // lines precedes them.
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
            (Lines{
                "– CONDSTORE (RFC 7162) not supported — not needed: new mail is found by UID",
                "– NOTIFY (RFC 5465) not supported — not used by the service",
                "– IDLE (RFC 2177) not supported — the service asks for new mail every 60s",
            }));
  const auto failed = testsupport::LogRecords(r.out, "capability query failed");
  ASSERT_EQ(failed.size(), 1u) << r.out;
  EXPECT_EQ(failed[0]["level"], "ERROR");
  CheckServer(r);
}

// How many messages a full scan would read whole, by their structures; a
// message the server does not describe, or a server that refuses, counts
// as read whole.
TEST_F(OneShotWire, DoctorCountsTheMessagesTheirStructuresLeaveToRead) {
  // The structure of a message with a single text part. It shows that there is nothing to look
  // for, so such a message need not be read whole.
  const std::string plain =
      "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 5 1 NIL NIL NIL NIL)";
  // A text part and a PDF attachment inside multipart/mixed. The structure reveals the attachment,
  // so this message counts as one to be read whole.
  const std::string pdf =
      "((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 5 1 NIL NIL NIL NIL)(\"APPLICATION\" \"PDF\" "
      "(\"NAME\" \"a.pdf\") NIL NIL \"BASE64\" 100 NIL (\"ATTACHMENT\" (\"FILENAME\" \"a.pdf\")) "
      "NIL NIL) \"MIXED\" (\"BOUNDARY\" \"b\") NIL NIL NIL)";
  // In the first case UIDs 1 and 3 are plain text, 2 has a PDF and 4 is left out of the answer,
  // which makes 2 of 4 to be read. In the second the server rejects the command and all 4 count.
  struct Case {
    std::vector<std::string> answer;  // to UID FETCH 1:4 (UID BODYSTRUCTURE)
    const char* line;
  } cases[] = {
      {{"* 1 FETCH (UID 1 BODYSTRUCTURE " + plain + ")",
        "* 2 FETCH (UID 2 BODYSTRUCTURE " + pdf + ")",
        "* 3 FETCH (UID 3 BODYSTRUCTURE " + plain + ")", "{tag} OK"},
       "✓ mailbox \"INBOX\": the server answered BODYSTRUCTURE — by their structure a full scan "
       "reads 2 of 4 messages whole"},
      {{"{tag} BAD no such item"},
       "✗ mailbox \"INBOX\": the server did not answer BODYSTRUCTURE — a full scan reads all 4 "
       "messages whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    server_ = std::make_unique<ScriptedServer>();
    Login();
    Select();
    // The four consecutive UIDs must be asked for as the range 1:4 in one command.
    server_->ExpectRegex("(A\\d+) UID SEARCH ALL")
        .Send("* SEARCH 1 2 3 4")
        .Send("{tag} OK")
        .ExpectRegex("(A\\d+) UID FETCH 1:4 \\(UID BODYSTRUCTURE\\)");
    for (const std::string& line : c.answer) server_->Send(line);
    server_->Expect("{tag} CAPABILITY").Send("* CAPABILITY IMAP4rev1 IDLE").Send("{tag} OK");
    server_->Start();
    auto r = Run({"--doctor"});
    // The status is 0 in both cases: a server that does not answer BODYSTRUCTURE gets a cross in
    // the output, yet the check does not fail for it.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Lines lines = testsupport::PrintedLines(r.out);
    ASSERT_GE(lines.size(), 5u) << r.out;
    // Greeting, sign-in, login and "selected" come first, so the line on structures is the fifth.
    EXPECT_EQ(lines[4], c.line);
    CheckServer(r);
  }
}

// Run prefers port_ to the scripted server's port, so the script is neither started nor checked
// here.
TEST_F(OneShotWire, RefusedConnectionEndsEveryCommandWithStatusOne) {
  port_ = 1;  // nothing listens there
  // The doctor and the other commands log the failure under different messages. The error is
  // compared by its start only, as the rest depends on the system.
  struct Case {
    std::vector<std::string> args;
    const char* record;
    const char* errorStart;
  } cases[] = {
      {{"--doctor"}, "connect failed", "dial"},
      {{"--list"}, "connect", "dial: "},
      {{"--remove-keyword", "x"}, "connect", "dial: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Not even the sign-in line may appear, since the connection fails before there is a greeting
    // to print.
    EXPECT_EQ(testsupport::PrintedLines(r.out), Lines{});
    const auto failed = testsupport::LogRecords(r.out, c.record);
    ASSERT_EQ(failed.size(), 1u) << r.out;
    EXPECT_EQ(failed[0]["level"], "ERROR");
    EXPECT_EQ(failed[0]["error"].get<std::string>().rfind(c.errorStart, 0), 0u) << failed[0];
  }
}

// A message whose STORE is refused costs a warning and not the run: the next UID is still handled
// and the status stays 0.
TEST_F(OneShotWire, RemovalGoesOnPastAFailedStore) {
  Login();
  Select();
  // Each UID gets its own STORE, so the refusal of UID 5 leaves 3 and 7 untouched by it. The
  // .SILENT form asks the server not to send the new flags back, so the script answers with the
  // completion alone.
  server_->Expect("{tag} UID SEARCH KEYWORD vemla-xrechnung")
      .Send("* SEARCH 3 5 7")
      .Send("{tag} OK")
      .Expect("{tag} UID STORE 3 -FLAGS.SILENT (vemla-xrechnung)")
      .Send("{tag} OK")
      .Expect("{tag} UID STORE 5 -FLAGS.SILENT (vemla-xrechnung)")
      .Send("{tag} NO [CANNOT] message is read-only")
      .Expect("{tag} UID STORE 7 -FLAGS.SILENT (vemla-xrechnung)")
      .Send("{tag} OK");
  server_->Start();
  auto r = Run({"--remove-keyword", "vemla-xrechnung"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The number is that of the messages the search found, 3, 5 and 7, with the refused one
  // included.
  EXPECT_EQ(testsupport::PrintedLines(r.out), Lines{"removed \"vemla-xrechnung\" from 3 messages"});
  const auto warned = testsupport::LogRecords(r.out, "remove keyword");
  ASSERT_EQ(warned.size(), 1u) << r.out;
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["mailbox"], "INBOX");
  // The record names the UID as a number, so it can be matched to the one refused STORE.
  EXPECT_EQ(warned[0]["uid"], 5);
  CheckServer(r);
}

TEST_F(OneShotWire, FailedSearchEndsWithStatusOne) {
  // The removal is given two keywords, but the script ends after the first search: a refused
  // search ends the command, and "later" must not be asked for. A listing has no keyword to
  // report, hence the null pointer in its case.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* command;
    const char* record;
    const char* keyword;  // of the record, where it has one
  } cases[] = {
      {"removal",
       {"--remove-keyword", "erledigt", "--remove-keyword", "later"},
       "{tag} UID SEARCH KEYWORD erledigt",
       "search flagged",
       "erledigt"},
      {"listing", {"--list"}, "{tag} UID SEARCH ALL", "search uids", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<ScriptedServer>();
    Login();
    Select();
    server_->Expect(c.command).Send("{tag} NO search is broken");
    server_->Start();
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(testsupport::PrintedLines(r.out), Lines{});
    const auto failed = testsupport::LogRecords(r.out, c.record);
    ASSERT_EQ(failed.size(), 1u) << r.out;
    EXPECT_EQ(failed[0]["level"], "ERROR");
    EXPECT_EQ(failed[0]["mailbox"], "INBOX");
    // Guards the comparison for the listing case, whose pointer is null.
    if (c.keyword != nullptr) {
      EXPECT_EQ(failed[0]["keyword"], c.keyword);
    }
    CheckServer(r);
  }
}

TEST_F(OneShotWire, FailedEnvelopeFetchEndsWithStatusOne) {
  Login();
  Select();
  // The option's 2024-02-01 has to reach the server in IMAP's date form, 1-Feb-2024, with no
  // leading zero. UIDs 4 and 9 are not neighbours and are therefore joined by a comma, where 4 and
  // 5 would make the range 4:5.
  server_->Expect("{tag} UID SEARCH SINCE 1-Feb-2024")
      .Send("* SEARCH 4 9")
      .Send("{tag} OK")
      .Expect("{tag} UID FETCH 4,9 (UID FLAGS ENVELOPE)")
      .Send("{tag} NO fetch is broken");
  server_->Start();
  auto r = Run({"--list", "--since", "2024-02-01"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto failed = testsupport::LogRecords(r.out, "fetch envelopes");
  ASSERT_EQ(failed.size(), 1u) << r.out;
  EXPECT_EQ(failed[0]["mailbox"], "INBOX");
  CheckServer(r);
}

// Subjects as a reader wants them: encoded words decoded, a literal read,
// and nothing a sender wrote breaking the line or reaching the terminal.
TEST_F(OneShotWire, ListShowsSubjectsReadable) {
  // Holds a line feed that would start a second output line, an escape sequence that would set a
  // terminal's title, and a bell.
  const std::string hostile = "Rechnung\n<3>FORGED\x1b]0;pwned\x07";
  Login();
  Select();
  // The second subject has to travel as a literal, because a quoted string cannot hold a line
  // feed. Its length is announced as {28}, and SendRaw adds no line end, so the rest of the
  // envelope follows the 28 bytes directly.
  server_->Expect("{tag} UID SEARCH ALL")
      .Send("* SEARCH 4 5")
      .Send("{tag} OK")
      .Expect("{tag} UID FETCH 4:5 (UID FLAGS ENVELOPE)")
      .Send(
          "* 1 FETCH (UID 4 FLAGS (\\Seen) ENVELOPE (\"Tue, 05 Mar 2024 14:07:09 +0100\" "
          "\"=?UTF-8?B?SWhyZSBSZWNobnVuZyBmw7xyIE3DpHJ6?=\" ((NIL NIL \"a\" \"example.org\")) "
          "NIL NIL NIL NIL NIL NIL NIL))")
      .Send("* 2 FETCH (UID 5 FLAGS () ENVELOPE (\"Tue, 05 Mar 2024 14:07:09 +0100\" {" +
            std::to_string(hostile.size()) + "}")
      .SendRaw(hostile)
      .Send(" ((NIL NIL \"b\" \"example.org\")) NIL NIL NIL NIL NIL NIL NIL))")
      .Send("{tag} OK fetched");
  server_->Start();
  auto r = Run({"--list"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // 14:07:09 +0100 is 13:07:09 in UTC, the zone set in Run. The control characters come out as the
  // visible texts \n, \x1b and \a, which keeps the second message on one line.
  EXPECT_EQ(testsupport::PrintedLines(r.out),
            (Lines{
                "4 | 2024-03-05 13:07:09 | a@example.org | Ihre Rechnung für März | [\\Seen]",
                "5 | 2024-03-05 13:07:09 | b@example.org | Rechnung\\n<3>FORGED\\x1b]0;pwned\\a",
            }));
  CheckServer(r);
}

TEST_F(OneShotWire, TranscriptIsCutPerFrame) {
  // Four lines in 41 bytes, sent as the subject of one message. They belong to the same server
  // response as the FETCH line before them, so the transcript has to count them as one frame.
  const std::string literal = "line one\r\nline two\r\nline three\r\nline four";
  Login();
  Select();
  server_->Expect("{tag} UID SEARCH ALL")
      .Send("* SEARCH 8")
      .Send("{tag} OK")
      .Expect("{tag} UID FETCH 8 (UID FLAGS ENVELOPE)")
      .Send("* 1 FETCH (UID 8 FLAGS () ENVELOPE (\"Tue, 05 Mar 2024 14:07:09 +0100\" {" +
            std::to_string(literal.size()) + "}")
      .SendRaw(literal)
      .Send(" ((\"A\" NIL \"a\" \"example.org\")) NIL NIL NIL NIL NIL NIL NIL))")
      .Send("{tag} OK fetched");
  server_->Start();
  auto r = Run({"--list", "--debug=imap"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The FETCH frame shows its line and the first two lines of the literal;
  // the count of the dropped ones comes when the completion begins a new frame.
  EXPECT_NE(r.err.find("line one"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("line two"), std::string::npos) << r.err;
  // The third line must be gone from the transcript altogether; the marker checked next stands in
  // its place.
  EXPECT_EQ(r.err.find("line three"), std::string::npos) << r.err;
  // The marker must stand on a line of its own, directly before the completion. The number in it
  // is left open, so the test does not fix how the remaining lines are counted.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("\\n\\[\\.\\.\\. [0-9]+ more lines\\]\\nS: A[0-9]+ OK fetched\\n")))
      << r.err;
  CheckServer(r);
}

}  // namespace
