// The one-shot commands as users run them: the built binary against real
// servers, with what they print, log and change on the server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "account_fixture.h"
#include "json_output.h"
#include "run_binary.h"

namespace {

// Runs the built binary against live IMAP servers and checks its exit status, its printed lines,
// its JSON log records and the flags left on the server. A test body writes a configuration and
// then calls Run, which hands ConfigPath() to the binary, so the order matters. Messages are put
// in place through server_->Exchange, in the test itself or in the SetUp of a derived fixture, and
// Search asks the server afterwards what changed. The tests share server_, account_ and dir_ from
// the base fixture.
constexpr const char* kPasswordSignIn =
    "✓ sign-in: password (LOGIN, or AUTHENTICATE PLAIN where the server disables LOGIN)";

using testsupport::IMAPServer;

// The Message-ID comes from a hash of the subject, so messages need different subjects to get
// different IDs. The Date header set here is independent of the internal date that Append passes
// to the server, and the listing tests rely on the two differing.
std::string message(const std::string& from, const std::string& subject, const std::string& date) {
  return "From: Lieferant <" + from + ">\r\nTo: rechnungen@kunde.example\r\nSubject: " + subject +
         "\r\nDate: " + date + "\r\nMessage-ID: <" +
         std::to_string(std::hash<std::string>()(subject)) +
         "@lieferant.example>\r\n\r\nAnbei.\r\n";
}

class OneShot : public testsupport::AccountFixture {
 protected:
  OneShot() : AccountFixture("quorbit-oneshot") {}

  // Takes the arguments by value because the common options are put in front of them:
  // Run({"--list"}) starts the binary with --config, the path, --log-format=json and then --list.
  // Working directory and HOME both lie in the temporary directory, which keeps the developer's
  // own settings out of the run.
  testsupport::ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", ConfigPath(), "--log-format=json"});
    testsupport::RunOptions options;
    options.cwd = dir_.Path().string();
    // SSL_CERT_FILE names the fixture's CA, so that the server's certificate can be verified. EST5
    // is a fixed five hours behind UTC without daylight saving, so the expected dates do not
    // depend on the host's zone.
    options.env = {
        {"SSL_CERT_FILE", server_->CAFile()}, {"HOME", dir_.Path().string()}, {"TZ", "EST5"}};
    return testsupport::RunBinary(QUORBIT_BINARY, args, options);
  }

  // Appends with a chosen internal date (a non-synchronising literal, so the
  // whole command goes in one line of the setup exchange) and flags.
  void Append(const std::string& mailbox, const std::string& text, const std::string& flags = "",
              const std::string& internalDate = "05-Mar-2024 14:07:09 +0100") {
    // The literal is announced by its length in bytes, so the count must match the text exactly.
    // The "hello" message of the first test has 47 bytes and gives APPEND "INBOX" () "05-Mar-2024
    // 14:07:09 +0100" {47+}, followed by the text. Empty flags leave an empty list, which is
    // valid.
    const std::string result = server_->Exchange(
        account_, {"APPEND \"" + mailbox + "\" (" + flags + ") \"" + internalDate + "\" {" +
                   std::to_string(text.size()) + "+}\r\n" + text});
    // rfind with position 0 can match at the start only, so "error: " further inside a server
    // reply does not count as a failure. A fatal assertion leaves this helper, not the test that
    // called it.
    ASSERT_EQ(result.rfind("error: ", 0), std::string::npos) << result;
  }

  // Opens every mailbox once, so the messages lose \Recent before the command runs.
  void Settle(const std::vector<std::string>& mailboxes) {
    // The expected listing lines show no \Recent, so a session before the command has to take it.
    // It must be SELECT: EXAMINE opens read-only and leaves \Recent on the messages.
    std::vector<std::string> commands;
    for (const auto& mailbox : mailboxes) commands.push_back("SELECT \"" + mailbox + "\"");
    const std::string result = server_->Exchange(account_, commands);
    ASSERT_EQ(result.rfind("error: ", 0), std::string::npos) << result;
  }

  // The UIDs carrying `keyword`, as the server's "* SEARCH" line.
  std::string Search(const std::string& mailbox, const std::string& keyword) {
    // EXAMINE opens the mailbox read-only, so looking at the result does not alter it. Matches
    // come back as "* SEARCH 1 2", no match as a bare "* SEARCH"; the fallback text below is for a
    // reply without such a line and equals neither.
    std::istringstream lines(server_->Exchange(
        account_, {"EXAMINE \"" + mailbox + "\"", "UID SEARCH KEYWORD " + keyword}));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("* SEARCH", 0) == 0) return line;
    }
    return "no search result";
  }

  // A personal mailbox as the server names it.
  std::string Box(const std::string& name) const { return server_->PersonalMailbox(name); }
};

using Lines = std::vector<std::string>;

TEST_P(OneShot, DoctorOverImplicitTLSAndStartTLS) {
  // The server is given the name in IMAP's modified UTF-7, where &AOQ- stands for ä (U+00E4). The
  // configuration below holds the same name in UTF-8, so the mailbox is found only if the binary
  // does the conversion.
  ASSERT_EQ(server_->CreateMailbox(account_, server_->PersonalMailbox("Eing&AOQ-nge")), "");
  std::vector<std::string> mailboxes = {"INBOX", server_->PersonalMailbox("Eingänge")};
  // The server's structures leave one of the two messages to be read whole.
  Append("INBOX", "From: a@example.org\r\nSubject: hello\r\n\r\nHallo.\r\n");
  // The attachment is declared as application/octet-stream, and only its file name, with the
  // extension in capitals, hints at a PDF. This is the message that must be read whole; the plain
  // text one above need not be, hence "1 of 2" below.
  Append("INBOX",
         "From: a@example.org\r\nSubject: bill\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nSee attached.\r\n--b\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"Rechnung.PDF\"\r\n\r\n%PDF-1.4\r\n"
         "--b--\r\n");
  // Two lines for each mailbox, in the order of the configuration. The list is built once and
  // reused for both connection modes.
  Lines selected = {
      "✓ mailbox \"INBOX\" selected",
      "✓ mailbox \"INBOX\": the server answered BODYSTRUCTURE — by their structure a full scan "
      "reads 1 of 2 messages whole",
      "✓ mailbox \"" + server_->PersonalMailbox("Eingänge") + "\" selected",
      "✓ mailbox \"" + server_->PersonalMailbox("Eingänge") + "\" holds no messages"};
  // A double quote is shown escaped; Cyrus refuses one in a name.
  const std::string quoted = server_->PersonalMailbox("Rechnungen \"2024\"");
  // An empty result means the mailbox was created. Only then do the configuration and the expected
  // lines grow by it, in step; a refusal is accepted from Cyrus alone.
  if (server_->CreateMailbox(account_, quoted).empty()) {
    mailboxes.push_back(quoted);
    const std::string shown = server_->PersonalMailbox("Rechnungen \\\"2024\\\"");
    selected.push_back("✓ mailbox \"" + shown + "\" selected");
    selected.push_back("✓ mailbox \"" + shown + "\" holds no messages");
  } else {
    EXPECT_EQ(Kind(), testsupport::ServerKind::kCyrus);
  }
  // What the server announces decides the capability lines.
  std::set<std::string> announced;
  // The reply is split at white space, so the set also holds the tag, the asterisk and the like.
  // They do no harm, because only exact capability names are looked up.
  std::istringstream capabilities(server_->Exchange(account_, {"CAPABILITY"}));
  for (std::string word; capabilities >> word;) announced.insert(word);
  // Gives the expected line for one capability: a tick with the first ending if the server
  // announced the name, a dash with the second if not. The expectation thus follows the server
  // under test instead of a fixed list.
  const auto line = [&](const char* name, const char* yes, const char* no) {
    return std::string(announced.count(name) ? "✓ " : "– ") + name +
           (announced.count(name) ? yes : no);
  };
  for (auto mode : {IMAPServer::Mode::kTLS, IMAPServer::Mode::kStartTLS}) {
    SCOPED_TRACE(mode == IMAPServer::Mode::kTLS ? "implicit TLS" : "STARTTLS");
    WriteConfig(mailboxes, mode);
    auto r = Run({"--doctor", "--debug=imap"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The JSON log shares standard output with the text meant for the user; PrintedLines and
    // LogRecords each pick their part out of r.out.
    auto lines = testsupport::PrintedLines(r.out);
    ASSERT_FALSE(lines.empty()) << r.out;
    // The rest of the greeting differs between servers, so only its beginning is compared, and the
    // full comparison below starts at the second line.
    EXPECT_EQ(lines[0].rfind("Server: * OK ", 0), 0u) << lines[0];
    Lines want = {kPasswordSignIn, "✓ IMAP login OK"};
    want.insert(want.end(), selected.begin(), selected.end());
    want.insert(
        want.end(),
        {
            line("CONDSTORE", " (RFC 7162) supported",
                 " (RFC 7162) not supported — not needed: new mail is found by UID"),
            line("NOTIFY", " (RFC 5465) supported — not used by the service",
                 " (RFC 5465) not supported — not used by the service"),
            line("IDLE", " (RFC 2177) supported — the service uses it: new mail is noticed at once",
                 " (RFC 2177) not supported — the service asks for new mail every 60s"),
        });
    EXPECT_EQ(Lines(lines.begin() + 1, lines.end()), want);

    const auto testing = testsupport::LogRecords(r.out, "testing IMAP login");
    ASSERT_EQ(testing.size(), 1u) << r.out;
    EXPECT_EQ(testing[0]["host"], "127.0.0.1");
    EXPECT_EQ(testing[0]["port"],
              mode == IMAPServer::Mode::kTLS ? server_->TLSPort() : server_->PlainPort());
    // The transcript goes to standard error and keeps the password to itself.
    EXPECT_NE(r.err.find(" LOGIN "), std::string::npos) << r.err;
    // The check for LOGIN just before gives this one its meaning: the transcript did record the
    // sign-in, and the password is still absent from it.
    EXPECT_EQ(r.err.find(account_.password), std::string::npos) << r.err;
  }
}

TEST_P(OneShot, DoctorStopsAtAMailboxThatDoesNotExist) {
  WriteConfig({"INBOX", "DoesNotExist"});
  auto r = Run({"--doctor"});
  EXPECT_EQ(r.status, 1);
  const auto lines = testsupport::PrintedLines(r.out);
  // Greeting, sign-in, login and the two lines for INBOX make five. The three capability lines are
  // absent because the check ends at the missing mailbox.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[1], kPasswordSignIn);
  EXPECT_EQ(lines[2], "✓ IMAP login OK");
  EXPECT_EQ(lines[3], "✓ mailbox \"INBOX\" selected");
  EXPECT_EQ(lines[4], "✓ mailbox \"INBOX\" holds no messages");
  const auto failed = testsupport::LogRecords(r.out, "select mailbox failed");
  ASSERT_EQ(failed.size(), 1u) << r.out;
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["mailbox"], "DoesNotExist");
  // The wording comes from the server, so it only has to be there. A missing key reads as an empty
  // string here and fails the check as well.
  EXPECT_FALSE(failed[0].value("error", "").empty());
}

// Dovecot only: the Cyrus fixture does not check passwords.
TEST_F(OneShot, AWrongPassword) {
  WriteConfigFor({account_.user, "wrong"}, {"INBOX"});
  auto r = Run({"--doctor"});
  EXPECT_EQ(r.status, 1);
  const auto lines = testsupport::PrintedLines(r.out);
  // The sign-in method is printed before the login is tried, so it appears even though the login
  // fails; "IMAP login OK" does not.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0].rfind("Server: ", 0), 0u);
  EXPECT_EQ(lines[1], kPasswordSignIn);
  const auto failed = testsupport::LogRecords(r.out, "login failed");
  ASSERT_EQ(failed.size(), 1u) << r.out;
  EXPECT_EQ(failed[0]["level"], "ERROR");

  // The other commands report the same refusal differently: a "connect" record that names the
  // mailbox, with "login: " in front of the error, where the doctor logs "login failed".
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--list"}, {"--remove-keyword", "x"}}) {
    r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testsupport::PrintedLines(r.out), std::vector<std::string>{});
    const auto connect = testsupport::LogRecords(r.out, "connect");
    ASSERT_EQ(connect.size(), 1u) << r.out;
    EXPECT_EQ(connect[0]["mailbox"], "INBOX");
    EXPECT_EQ(connect[0]["error"].get<std::string>().rfind("login: ", 0), 0u) << connect[0];
  }
}

// Seeds two messages in INBOX, one in a second mailbox and none in a third. The first message has
// a Date header in March but arrived in January, which lets a test tell the two dates apart.
class Listing : public OneShot {
 protected:
  void SetUp() override {
    OneShot::SetUp();
    // A fatal failure in the base SetUp returns from that function only. Without this check the
    // seeding would go on with a fixture that is not ready.
    if (HasFatalFailure()) return;
    ASSERT_EQ(server_->CreateMailbox(account_, Box("Leer")), "");
    ASSERT_EQ(server_->CreateMailbox(account_, Box("Rechnungen")), "");
    Append(
        "INBOX",
        message("buchhaltung@lieferant.example", "Rechnung 1", "Tue, 05 Mar 2024 14:07:09 +0100"),
        "\\Seen vemla-xrechnung", "10-Jan-2024 10:00:00 +0000");
    Append("INBOX",
           message("mahnwesen@lieferant.example", "Mahnung", "Wed, 06 Mar 2024 09:00:00 +0000"), "",
           "06-Mar-2024 09:00:00 +0000");
    Append(
        Box("Rechnungen"),
        message("buchhaltung@lieferant.example", "Rechnung 2", "Mon, 01 Jan 2024 00:30:00 +0000"),
        "\\Flagged");
    Settle({"INBOX", Box("Rechnungen")});
  }
};

// Dates in local time (EST, five hours behind UTC).
const std::string kFirst =
    "1 | 2024-03-05 08:07:09 | buchhaltung@lieferant.example | Rechnung 1 | [\\Seen "
    "vemla-xrechnung]";
// 09:00 UTC becomes 04:00 in EST. A message without flags ends after the subject, with no empty
// brackets.
const std::string kSecond = "2 | 2024-03-06 04:00:00 | mahnwesen@lieferant.example | Mahnung";

// The mailbox name is put in front of a line only when several mailboxes are configured, even if
// one of them is empty and prints nothing. The third message is dated 00:30 UTC on 1 January, so
// in EST it shows the last evening of 2023.
TEST_P(Listing, EveryMailboxWithItsNameWhenThereAreSeveral) {
  WriteConfig({"INBOX", Box("Leer"), Box("Rechnungen")});
  auto r = Run({"--list"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testsupport::PrintedLines(r.out),
            (Lines{"INBOX:" + kFirst, "INBOX:" + kSecond,
                   Box("Rechnungen") +
                       ":1 | 2023-12-31 19:30:00 | buchhaltung@lieferant.example | Rechnung 2 | "
                       "[\\Flagged]"}));

  WriteConfig({"INBOX"});
  r = Run({"--list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testsupport::PrintedLines(r.out), (Lines{kFirst, kSecond}));

  WriteConfig({Box("Leer")});
  r = Run({"--list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testsupport::PrintedLines(r.out), Lines{});
}

// The first message is dated 5 March in its header but arrived on 10 January, so selecting from 1
// February leaves it out. Selection by the header would have listed both.
TEST_P(Listing, SinceSelectsByArrivalDay) {
  WriteConfig({"INBOX"});
  auto r = Run({"--list", "--since", "2024-02-01"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testsupport::PrintedLines(r.out), Lines{kSecond});
}

// The missing mailbox stands in the middle: what was listed before it stays printed, and the
// existing one after it is not reached.
TEST_P(Listing, AMissingMailboxEndsItAfterTheEarlierOnes) {
  WriteConfig({"INBOX", "DoesNotExist", Box("Rechnungen")});
  auto r = Run({"--list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testsupport::PrintedLines(r.out), (Lines{"INBOX:" + kFirst, "INBOX:" + kSecond}));
  const auto failed = testsupport::LogRecords(r.out, "connect");
  ASSERT_EQ(failed.size(), 1u) << r.out;
  EXPECT_EQ(failed[0]["mailbox"], "DoesNotExist");
  EXPECT_EQ(failed[0]["error"].get<std::string>().rfind("select DoesNotExist: ", 0), 0u)
      << failed[0];
}

TEST_P(Listing, DoctorWinsOverListAndListOverRemoval) {
  WriteConfig({"INBOX"});
  auto r = Run({"--list", "--doctor"});
  EXPECT_EQ(r.status, 0);
  auto lines = testsupport::PrintedLines(r.out);
  // Greeting, sign-in, login, two lines for INBOX and three for capabilities make the doctor's
  // eight; a listing would have added more.
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[2], "✓ IMAP login OK");

  r = Run({"--remove-keyword", "vemla-xrechnung", "--list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testsupport::PrintedLines(r.out), (Lines{kFirst, kSecond}));
  // The keyword is still on UID 1, which shows that the removal did not run beside the listing,
  // although its option came first.
  EXPECT_EQ(Search("INBOX", "vemla-xrechnung"), "* SEARCH 1");
}

// In INBOX the removed keyword is on UIDs 1 and 3 and $Label1 on 1 and 2, so UID 1 carries both
// and shows whether removing one spares the other. The second mailbox holds one message, with the
// first keyword only.
class Removal : public OneShot {
 protected:
  void SetUp() override {
    OneShot::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(server_->CreateMailbox(account_, Box("Rechnungen")), "");
    Append("INBOX", message("a@lieferant.example", "eins", "Tue, 05 Mar 2024 14:07:09 +0100"),
           "vemla-xrechnung $Label1");
    Append("INBOX", message("a@lieferant.example", "zwei", "Tue, 05 Mar 2024 14:07:09 +0100"),
           "$Label1");
    Append("INBOX", message("a@lieferant.example", "drei", "Tue, 05 Mar 2024 14:07:09 +0100"),
           "\\Seen vemla-xrechnung");
    Append(Box("Rechnungen"),
           message("a@lieferant.example", "vier", "Tue, 05 Mar 2024 14:07:09 +0100"),
           "vemla-xrechnung");
  }
};

TEST_P(Removal, RemovesTheKeywordEvenInPreviewMode) {
  WriteConfig({"INBOX"});
  // No --apply is given, and the keyword is removed all the same.
  auto r = Run({"--remove-keyword", "vemla-xrechnung"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testsupport::PrintedLines(r.out), Lines{"removed \"vemla-xrechnung\" from 2 messages"});
  EXPECT_EQ(Search("INBOX", "vemla-xrechnung"), "* SEARCH");
  EXPECT_EQ(Search("INBOX", "$Label1"), "* SEARCH 1 2") << "other keywords stay";

  // Nobody carries it any more.
  r = Run({"--remove-keyword", "vemla-xrechnung"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testsupport::PrintedLines(r.out), Lines{"removed \"vemla-xrechnung\" from 0 messages"});
}

// Mailboxes form the outer order and keywords the inner one, as given on the command line, in
// either spelling of the option. A keyword nobody carries still gets its line, with a count of 0.
TEST_P(Removal, SeveralKeywordsInEveryMailboxInOrder) {
  WriteConfig({"INBOX", Box("Rechnungen")});
  auto r = Run({"--remove-keyword", "$Label1", "--remove-keyword=vemla-xrechnung", "--apply"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testsupport::PrintedLines(r.out),
            (Lines{
                "INBOX: removed \"$Label1\" from 2 messages",
                "INBOX: removed \"vemla-xrechnung\" from 2 messages",
                Box("Rechnungen") + ": removed \"$Label1\" from 0 messages",
                Box("Rechnungen") + ": removed \"vemla-xrechnung\" from 1 messages",
            }));
  for (const std::string& mailbox : {std::string("INBOX"), Box("Rechnungen")}) {
    EXPECT_EQ(Search(mailbox, "vemla-xrechnung"), "* SEARCH") << mailbox;
    EXPECT_EQ(Search(mailbox, "$Label1"), "* SEARCH") << mailbox;
  }
}

// A TEST_P body runs only once its suite is instantiated, and a derived fixture is a suite of its
// own. Each new fixture with TEST_P tests therefore needs its own line here.
QUORBIT_FOR_EVERY_SERVER(OneShot);
QUORBIT_FOR_EVERY_SERVER(Listing);
QUORBIT_FOR_EVERY_SERVER(Removal);

}  // namespace
