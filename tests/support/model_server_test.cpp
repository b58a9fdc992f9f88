// The model server's Exchange and Gmail habits as quorbit's IMAP client
// meets them: sign-in refusals word for word, and folders that copy, move
// and expunge the way the service relies on.

#include "model_server.h"

#include <gtest/gtest.h>

#include "base/ignore.h"
#include "error_printer.h"
#include "imapclient/client.h"

namespace {

using testsupport::ModelServer;

// The only account name the fixture's token check lets in. The sign-in test also expects the
// server to have recorded exactly this name.
constexpr const char* kUser = "rechnungen@example.de";

::testing::AssertionResult ok(const base::Error& err) {
  // An Error counts as true when it holds a failure, so success is its negation. The message goes
  // into the assertion, so a failed EXPECT_TRUE(ok(...)) shows the reason and not just "false".
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << err.Message();
}

// The subject doubles as the left part of the Message-ID, so tests can work out the ID from the
// subject. The empty line that ends the headers belongs to the last literal, so it is there with
// or without an ID.
std::string message(const std::string& subject, bool withID = true) {
  return "From: a@example.org\r\nSubject: " + subject + "\r\n" +
         (withID ? "Message-ID: <" + subject + "@example.org>\r\n" : "") + "\r\nText\r\n";
}

// googletest builds a new fixture for each test, so each one starts with a fresh server whose
// INBOX gives out UIDs from 1.
class ModelServerHabits : public ::testing::Test {
 protected:
  // The habits come by value because the token check is set on the copy. Without a check the
  // server lets every token in, and the cases with a stale token would sign in.
  void Use(ModelServer::Habits habits) {
    habits.acceptsToken = [](const std::string& user, const std::string& token) {
      return user == kUser && token == "good";
    };
    server_.SetHabits(habits);
  }

  imapclient::Client Connect() {
    imapclient::Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = server_.Port();
    cfg.insecurePlaintext = true;
    auto client = imapclient::Client::Dial(base::Background(), cfg);
    // A function that returns a client cannot use the ASSERT macros, which return void. The
    // exception ends the test instead, and googletest reports it as a failure.
    if (!client.Ok()) throw std::runtime_error(client.Err().Message());
    return std::move(*client);
  }

  // A client signed in with the good token, INBOX selected.
  imapclient::Client InInbox() {
    imapclient::Client client = Connect();
    EXPECT_TRUE(ok(client.AuthenticateOAuth(base::Background(), kUser, "good",
                                            imapclient::OAuthMechanism::kAuto)));
    EXPECT_TRUE(client.Select(base::Background(), "INBOX", false).Ok());
    return client;
  }

  std::vector<std::string> Subjects(const std::string& folder) const {
    std::vector<std::string> out;
    // A folder that does not exist reads like an empty one here. value_or returns the vector by
    // value, which keeps it alive for the whole loop.
    for (const auto& m : server_.Messages(folder).value_or(std::vector<ModelServer::Stored>{}))
      out.push_back(m.subject);
    return out;
  }

  ModelServer server_;
};

// One way to sign in and what must come of it, both in the server's record (mechanism, accepted)
// and in the client's error (says).
struct SignInCase {
  std::string name;
  ModelServer::Habits habits;
  std::string password;  // LOGIN with it when set, else the token
  std::string token;
  std::string mechanism;  // what the server saw
  bool accepted;
  std::vector<std::string> says;  // in the client's error
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const SignInCase& c, std::ostream* out) { *out << c.name; }

class ModelServerSignIn : public ModelServerHabits,
                          public ::testing::WithParamInterface<SignInCase> {};

TEST_P(ModelServerSignIn, AnswersLikeTheProvider) {
  const SignInCase& c = GetParam();
  Use(c.habits);
  imapclient::Client client = Connect();
  // Nothing but the sign-in before it.
  EXPECT_FALSE(client.Select(base::Background(), "INBOX", false).Ok());
  // An empty password selects the token path. kAuto leaves the mechanism to the client: the cases
  // expect XOAUTH2 under the Exchange habits and OAUTHBEARER under Gmail's.
  const base::Error err = c.password.empty()
                              ? client.AuthenticateOAuth(base::Background(), kUser, c.token,
                                                         imapclient::OAuthMechanism::kAuto)
                              : client.Login(base::Background(), kUser, c.password);
  EXPECT_EQ(!err, c.accepted) << err;
  // Accepted cases list no texts, so this loop checks nothing for them.
  for (const auto& text : c.says) EXPECT_NE(err.Message().find(text), std::string::npos) << err;
  const auto signIns = server_.SignIns();
  // Exactly one attempt: a client that tried another mechanism after a refusal would leave a
  // second entry. Login has to arrive as AUTHENTICATE PLAIN to be counted, since the record holds
  // only AUTHENTICATE commands.
  ASSERT_EQ(signIns.size(), 1u);
  EXPECT_EQ(signIns[0].mechanism, c.mechanism);
  EXPECT_EQ(signIns[0].user, kUser);
  EXPECT_EQ(signIns[0].accepted, c.accepted);
  // The same SELECT that failed before the sign-in succeeds now only if the sign-in did.
  EXPECT_EQ(client.Select(base::Background(), "INBOX", false).Ok(), c.accepted);
  base::Ignore(client.Close(), "the test has its answer");
}

// The empty prefix leaves the suite's name as it is. Tests are named after their case, so the
// names must be unique and made of characters that googletest allows in a test name.
INSTANTIATE_TEST_SUITE_P(
    , ModelServerSignIn,
    ::testing::Values(
        SignInCase{
            "ExchangeToken", ModelServer::Habits::Exchange(), "", "good", "XOAUTH2", true, {}},
        SignInCase{"ExchangeRefusedToken",
                   ModelServer::Habits::Exchange(),
                   "",
                   "stale",
                   "XOAUTH2",
                   false,
                   {"AUTHENTICATE failed.", "401", "https://outlook.office.com/.default"}},
        SignInCase{"ExchangePassword",
                   ModelServer::Habits::Exchange(),
                   "geheim",
                   "",
                   "PLAIN",
                   false,
                   {"AUTHENTICATE failed.", "Basic authentication is disabled."}},
        SignInCase{"GmailToken", ModelServer::Habits::Gmail(), "", "good", "OAUTHBEARER", true, {}},
        SignInCase{"GmailRefusedToken",
                   ModelServer::Habits::Gmail(),
                   "",
                   "stale",
                   "OAUTHBEARER",
                   false,
                   {"Invalid credentials", "400", "https://mail.google.com/"}}),
    [](const auto& p) { return p.param.name; });

TEST_F(ModelServerHabits, ExchangeMovesWithCopyUIDAndKeepsNoKeywords) {
  Use(ModelServer::Habits::Exchange());
  // The three deliveries get UIDs 1, 2 and 3 in INBOX. The target folder numbers its messages on
  // its own, which the UID maps below rely on.
  const uint32_t a = server_.Deliver(message("a"));
  const uint32_t b = server_.Deliver(message("b"));
  const uint32_t c = server_.Deliver(message("c"));
  imapclient::Client client = InInbox();
  auto selected = client.Select(base::Background(), "INBOX", false);
  ASSERT_TRUE(selected.Ok());
  EXPECT_FALSE(selected->KeepsKeyword("vemla-xrechnung"));
  // The last argument asks for CONDSTORE, which these habits lack. A failed SELECT leaves no
  // mailbox selected, so INBOX is selected again before the commands that need it.
  EXPECT_FALSE(client.Select(base::Background(), "INBOX", true).Ok()) << "no CONDSTORE";
  ASSERT_TRUE(client.Select(base::Background(), "INBOX", false).Ok());

  ASSERT_TRUE(ok(client.CreateMailbox(base::Background(), "XRechnung")));
  EXPECT_TRUE(ok(client.CreateMailbox(base::Background(), "XRechnung")))
      << "one that exists is what was wanted";
  auto exists = client.MailboxExists(base::Background(), "XRechnung");
  ASSERT_TRUE(exists.Ok());
  EXPECT_TRUE(*exists);
  auto moved = client.MoveUIDs(base::Background(), {a, c}, "XRechnung");
  ASSERT_TRUE(moved.Ok()) << moved.Err();
  // The new folder numbers from 1 in the order of the move: INBOX 1 becomes 1 and INBOX 3 becomes
  // 2. The copy of INBOX 2 that follows therefore gets 3.
  EXPECT_EQ(moved->newUIDs, (std::map<imapclient::UID, imapclient::UID>{{a, 1}, {c, 2}}));
  auto copied = client.CopyUIDs(base::Background(), {b}, "XRechnung");
  ASSERT_TRUE(copied.Ok()) << copied.Err();
  EXPECT_EQ(copied->newUIDs, (std::map<imapclient::UID, imapclient::UID>{{b, 3}}));
  EXPECT_EQ(Subjects("INBOX"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Subjects("XRechnung"), (std::vector<std::string>{"a", "c", "b"}));
  // A move counts as a copy too, and the count stays readable under the old INBOX UID after the
  // message has left.
  EXPECT_EQ(server_.Copies(a), 1);
  EXPECT_EQ(server_.Copies(b), 1);

  auto inventory = client.FolderInventory(base::Background(), "XRechnung");
  ASSERT_TRUE(inventory.Ok()) << inventory.Err();
  ASSERT_EQ(inventory->size(), 3u);
  EXPECT_EQ((*inventory)[0].messageID, "<a@example.org>");
  // The size is that of the whole message, headers included, and not of its text alone.
  EXPECT_EQ((*inventory)[0].size, message("a").size());
  EXPECT_FALSE((*inventory)[0].internalDate.empty());
  base::Ignore(client.Close(), "the test has its answer");
}

// The capability line names no MOVE, so the client has to copy and then expunge. UIDPLUS offers
// UID EXPUNGE, which can be limited to the moved UIDs; a plain EXPUNGE would take every message
// flagged \Deleted.
TEST_F(ModelServerHabits, MoveWithoutMoveExpungesOnlyTheMovedMessages) {
  ModelServer::Habits habits;
  habits.capabilities = "IMAP4rev1 UIDPLUS IDLE";
  server_.SetHabits(habits);
  server_.CreateFolder("XRechnung");
  const uint32_t invoice = server_.Deliver(message("invoice", false));
  const uint32_t deleted = server_.Deliver(message("deleted by someone else"));
  imapclient::Client client = Connect();
  ASSERT_TRUE(ok(client.Login(base::Background(), kUser, "geheim")));
  ASSERT_TRUE(client.Select(base::Background(), "INBOX", false).Ok());
  // This message stands for one flagged by another mail program. It must still be in INBOX after
  // the move, though it carries the same flag as the messages to be expunged.
  ASSERT_TRUE(ok(client.Store(base::Background(), deleted, imapclient::kFlagAdd, {"\\Deleted"})));
  auto described = client.DescribeUIDs(base::Background(), {invoice});
  ASSERT_TRUE(described.Ok()) << described.Err();
  ASSERT_EQ(described->size(), 1u);
  // The message was built without a Message-ID. That must come back as an empty string and neither
  // fail the call nor drop the entry; its size is still reported.
  EXPECT_EQ((*described)[0].messageID, "");
  EXPECT_EQ((*described)[0].size, message("invoice", false).size());

  auto moved = client.MoveUIDs(base::Background(), {invoice}, "XRechnung");
  ASSERT_TRUE(moved.Ok()) << moved.Err();
  EXPECT_EQ(Subjects("XRechnung"), (std::vector<std::string>{"invoice"}));
  EXPECT_EQ(Subjects("INBOX"), (std::vector<std::string>{"deleted by someone else"}));
  base::Ignore(client.Close(), "the test has its answer");
}

TEST_F(ModelServerHabits, GmailLabelsHoldAMessageOnce) {
  Use(ModelServer::Habits::Gmail());
  const uint32_t uid = server_.Deliver(message("invoice"));
  imapclient::Client client = InInbox();
  for (const char* folder : {"[Gmail]/All Mail", "[Gmail]/Sent Mail", "[Gmail]/Trash"}) {
    auto exists = client.MailboxExists(base::Background(), folder);
    ASSERT_TRUE(exists.Ok());
    EXPECT_TRUE(*exists) << folder;
  }
  auto gmail = client.MailboxExists(base::Background(), "[Gmail]");
  ASSERT_TRUE(gmail.Ok());
  EXPECT_FALSE(*gmail) << "a level of the hierarchy, nothing to copy into";

  ASSERT_TRUE(ok(client.CreateMailbox(base::Background(), "XRechnung")));
  // Both rounds expect the same answer: the second copy finds the message under UID 1 and must not
  // create UID 2.
  for (int i = 0; i < 2; ++i) {
    auto copied = client.CopyUIDs(base::Background(), {uid}, "XRechnung");
    ASSERT_TRUE(copied.Ok()) << copied.Err();
    EXPECT_EQ(copied->newUIDs, (std::map<imapclient::UID, imapclient::UID>{{uid, 1}}));
  }
  EXPECT_EQ(server_.Copies(uid), 2) << "each copy counts, though the label holds it once";
  EXPECT_EQ(Subjects("XRechnung"), (std::vector<std::string>{"invoice"}));
  EXPECT_EQ(Subjects("INBOX"), (std::vector<std::string>{"invoice"}));
  EXPECT_EQ(Subjects("[Gmail]/All Mail"), (std::vector<std::string>{"invoice"}));

  // The target already holds the message from the copies above, so the move only takes it out of
  // INBOX. All Mail keeps its entry throughout.
  auto moved = client.MoveUIDs(base::Background(), {uid}, "XRechnung");
  ASSERT_TRUE(moved.Ok()) << moved.Err();
  EXPECT_TRUE(Subjects("INBOX").empty());
  EXPECT_EQ(Subjects("XRechnung"), (std::vector<std::string>{"invoice"}));
  EXPECT_EQ(Subjects("[Gmail]/All Mail"), (std::vector<std::string>{"invoice"}));
  base::Ignore(client.Close(), "the test has its answer");
}

}  // namespace
