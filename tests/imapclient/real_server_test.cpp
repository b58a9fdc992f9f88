// The client against the real servers on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <span>
#include <thread>

#include "base/context.h"
#include "error_printer.h"
#include "imapclient/client.h"
#include "imapclient/net_conn.h"
#include "imapclient/prefetching_api.h"
#include "server_test.h"
#include "tls_files.h"

namespace imapclient {
namespace {

using testsupport::IMAPServer;
using namespace std::chrono_literals;

// CRLF line ends throughout, because the fetched body is compared with this text byte for byte.
// The X- header is what the search by header looks for, and the date is 09:00 UTC, which the
// envelope test checks as Unix time.
const std::string kMessage =
    "From: Alice <alice@example.org>\r\n"
    "To: bob@example.org\r\n"
    "Subject: Rechnung 4711\r\n"
    "Date: Tue, 5 Mar 2024 10:00:00 +0100\r\n"
    "X-Quorbit-Test: marker-1\r\n"
    "\r\n"
    "Hello Bob.\r\n";

// Each test gets its own account, so its mailboxes start empty and the tests can count on UIDs
// beginning at 1.
class RealServer : public testsupport::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A fatal failure in the base class only leaves its own SetUp, so it has to be asked for here
    // before server_ is used.
    if (HasFatalFailure()) return;
    // The variable belongs to the whole process. Setting it again for each test undoes what the
    // handshake test left there.
    setenv("SSL_CERT_FILE", server_->CAFile().c_str(), 1);
    account_ = server_->NewAccount();
  }

  // STARTTLS is the mode with neither flag: it uses the plain port, and the client upgrades the
  // connection unless insecurePlaintext is set.
  Config ServerConfig(IMAPServer::Mode mode) const {
    Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = mode == IMAPServer::Mode::kTLS ? server_->TLSPort() : server_->PlainPort();
    cfg.username = account_.user;
    cfg.password = account_.password;
    cfg.tls = mode == IMAPServer::Mode::kTLS;
    cfg.insecurePlaintext = mode == IMAPServer::Mode::kPlain;
    return cfg;
  }

  Client LoggedIn(IMAPServer::Mode mode = IMAPServer::Mode::kPlain) {
    auto client = Client::Dial(ctx_, ServerConfig(mode));
    // ASSERT macros return without a value and cannot be used in a function that returns a Client,
    // hence EXPECT.
    EXPECT_TRUE(client.Ok()) << client.Err();
    auto err = client->Login(ctx_, account_.user, account_.password);
    EXPECT_FALSE(err) << err;
    return std::move(client.Value());
  }

  IMAPServer::Account account_;
  base::Context ctx_ = base::Background();
};

TEST_P(RealServer, LogsInOverEveryTransport) {
  for (auto mode :
       {IMAPServer::Mode::kPlain, IMAPServer::Mode::kStartTLS, IMAPServer::Mode::kTLS}) {
    SCOPED_TRACE(static_cast<int>(mode));
    base::StringWriter transcript;
    Config cfg = ServerConfig(mode);
    cfg.debugWriter = &transcript;
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_TRUE(client.Ok()) << client.Err();
    EXPECT_NE(client->Greeting().find("* OK"), std::string::npos);
    EXPECT_FALSE(client->Login(ctx_, account_.user, account_.password));
    // STARTTLS is a command of its own and takes tag A1, which moves LOGIN to A2. On the other two
    // transports LOGIN is the first command.
    bool startTLS = mode == IMAPServer::Mode::kStartTLS;
    EXPECT_EQ(transcript.Text().find("C: A1 STARTTLS\n") != std::string::npos, startTLS);
    EXPECT_NE(transcript.Text().find(startTLS ? "C: A2 LOGIN" : "C: A1 LOGIN"), std::string::npos);
    EXPECT_FALSE(client->Close());
  }
}

// Dovecot only: the Cyrus fixture does not check passwords.
TEST_F(RealServer, UmlautPasswordLogsIn) {
  // The umlauts make this a password that NeedsLiteral reports, so this login takes another path
  // than the plain ASCII ones.
  auto account = server_->NewAccount("pässwörd-ü");
  auto client = Client::Dial(ctx_, ServerConfig(IMAPServer::Mode::kPlain));
  ASSERT_TRUE(client.Ok()) << client.Err();
  EXPECT_FALSE(client->Login(ctx_, account.user, account.password));
  EXPECT_FALSE(client->Close());
}

// Dovecot only: its TLS port also listens on 127.0.0.2.
TEST_F(RealServer, HandshakeFailsForWrongCAAndWrongHost) {
  std::string error;
  // A second CA that did not sign the server's certificate; trusting it alone must make
  // verification fail.
  auto otherCA = testsupport::MakeTLSFiles(&error);
  ASSERT_FALSE(otherCA.dir.empty()) << error;

  setenv("SSL_CERT_FILE", otherCA.caFile.c_str(), 1);
  auto wrongCA = Client::Dial(ctx_, ServerConfig(IMAPServer::Mode::kTLS));
  ASSERT_FALSE(wrongCA.Ok());
  // rfind with position 0 finds the text only at the very start, so this compares the prefix and
  // leaves the detail after it open.
  EXPECT_EQ(wrongCA.Err().Message().rfind("dial tls: tls: failed to verify certificate", 0), 0u)
      << wrongCA.Err();

  // After STARTTLS the handshake runs with the first command.
  auto starttls = Client::Dial(ctx_, ServerConfig(IMAPServer::Mode::kStartTLS));
  // Dial succeeds in spite of the wrong CA, so with STARTTLS a good Dial says nothing yet about
  // the certificate.
  ASSERT_TRUE(starttls.Ok()) << starttls.Err();
  auto err = starttls->Login(ctx_, account_.user, account_.password);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("login write: ", 0), 0u) << err;

  setenv("SSL_CERT_FILE", server_->CAFile().c_str(), 1);
  Config byName = ServerConfig(IMAPServer::Mode::kTLS);
  byName.host = "localhost";  // in the certificate as a DNS name
  auto named = Client::Dial(ctx_, byName);
  EXPECT_TRUE(named.Ok()) << named.Err();
  if (named.Ok()) {
    EXPECT_FALSE(named->Close());
  }

  Config wrongHost = ServerConfig(IMAPServer::Mode::kTLS);
  wrongHost.host = "127.0.0.2";  // served too, but not in the certificate
  auto mismatch = Client::Dial(ctx_, wrongHost);
  ASSERT_FALSE(mismatch.Ok());
  EXPECT_EQ(mismatch.Err().Message().rfind("dial tls: tls: failed to verify certificate", 0), 0u)
      << mismatch.Err();
}

TEST_P(RealServer, SelectAppendSearchFetchStore) {
  const std::string invoices = server_->PersonalMailbox("Invoices");
  ASSERT_EQ(server_->CreateMailbox(account_, invoices), "");
  Client client = LoggedIn(IMAPServer::Mode::kStartTLS);
  // The mailbox is new, so this message gets UID 1; the uidNext of 2 and the UIDs used below rest
  // on that.
  ASSERT_FALSE(client.Append(ctx_, invoices, {}, kMessage));

  // Checked before Select is called with true, since highestModSeq is expected to be set further
  // down.
  ASSERT_TRUE(client.SupportsCondStore(ctx_));
  auto info = client.Select(ctx_, invoices, true);
  ASSERT_TRUE(info.Ok()) << info.Err();
  EXPECT_NE(info->uidValidity, 0u);
  EXPECT_EQ(info->uidNext, 2u);
  EXPECT_NE(info->highestModSeq, 0u);

  SearchCriteria byHeader;
  byHeader.header = "X-Quorbit-Test";
  byHeader.value = "marker-1";
  auto found = client.SearchUIDs(ctx_, byHeader);
  ASSERT_TRUE(found.Ok()) << found.Err();
  ASSERT_EQ(*found, std::vector<UID>{1});

  auto body = client.FetchBody(ctx_, 1);
  ASSERT_TRUE(body.Ok()) << body.Err();
  EXPECT_EQ(*body, kMessage);
  // Asked for after FetchBody on purpose: a body fetch that marked the message read would show up
  // in these flags.
  auto envelopes = client.FetchEnvelopes(ctx_, {1});
  ASSERT_TRUE(envelopes.Ok()) << envelopes.Err();
  ASSERT_EQ(envelopes->size(), 1u);
  EXPECT_THAT((*envelopes)[0].flags, ::testing::Not(::testing::Contains("\\Seen")))
      << "FetchBody must not set \\Seen";

  // The same search runs after adding and after removing, so the flag is checked on the server and
  // not just in the answer to Store.
  ASSERT_FALSE(client.Store(ctx_, 1, kFlagAdd, {"vemla-xrechnung"}));
  SearchCriteria tagged;
  tagged.flag = "vemla-xrechnung";
  EXPECT_EQ(*client.SearchUIDs(ctx_, tagged), std::vector<UID>{1});
  ASSERT_FALSE(client.Store(ctx_, 1, kFlagRemove, {"vemla-xrechnung"}));
  EXPECT_TRUE(client.SearchUIDs(ctx_, tagged)->empty());

  SearchCriteria after;
  // UID 1 is the highest here. In IMAP the ends of a range may stand in either order, so 2:* means
  // 1:2 and matches UID 1; the result is empty only if UIDs not above uidAfter are dropped.
  after.uidAfter = 1;
  EXPECT_TRUE(client.SearchUIDs(ctx_, after)->empty()) << "1:* matches the highest UID";
  EXPECT_TRUE(base::Is(client.FetchBody(ctx_, 99).Err(), ErrMessageNotFound));
  EXPECT_FALSE(client.Close());
}

TEST_P(RealServer, FetchEnvelopesOfRealMessages) {
  const std::string second =
      "From: Carol Doe <carol@example.com>\r\n"
      "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n"
      "Date: Wed, 6 Mar 2024 08:30:00 +0000\r\n"
      "\r\n"
      "Body\r\n";
  // A display name with quotes makes the servers send it as a literal; the
  // rest of the envelope is read all the same.
  const std::string third =
      "From: \"Dave \\\"D\\\" Roe\" <dave@example.com>\r\n"
      "Subject: literal\r\n"
      "\r\n"
      "Body\r\n";
  // The order of these three appends fixes the UIDs 1, 2 and 3 that the checks below use.
  ASSERT_EQ(server_->AppendMessage(account_, "INBOX", kMessage), "");
  ASSERT_EQ(server_->AppendMessage(account_, "INBOX", second), "");
  ASSERT_EQ(server_->AppendMessage(account_, "INBOX", third), "");
  Client client = LoggedIn();
  ASSERT_TRUE(client.Select(ctx_, "INBOX", false).Ok());
  // Only the second message is flagged, so its flags have to end up in the right entry.
  ASSERT_FALSE(client.Store(ctx_, 2, kFlagAdd, {"\\Flagged"}));
  auto infos = client.FetchEnvelopes(ctx_, {1, 2, 3});
  ASSERT_TRUE(infos.Ok()) << infos.Err();
  ASSERT_EQ(infos->size(), 3u);
  EXPECT_EQ((*infos)[0].uid, 1u);
  EXPECT_EQ((*infos)[0].from, "alice@example.org");
  EXPECT_EQ((*infos)[0].subject, "Rechnung 4711");
  // 10:00 at +0100 is 09:00 UTC, which is 1709629200. The offset of 3600 seconds is kept beside
  // it, so the sender's local time is not lost.
  EXPECT_EQ((*infos)[0].date.Unix(), 1709629200);
  EXPECT_EQ((*infos)[0].date.offsetSeconds, 3600);
  EXPECT_EQ((*infos)[1].from, "carol@example.com");
  // The encoded word comes back as it was sent; decoding the subject is left to the caller.
  EXPECT_EQ((*infos)[1].subject, "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=");
  EXPECT_THAT((*infos)[1].flags, ::testing::Contains("\\Flagged"));
  EXPECT_EQ((*infos)[2].uid, 3u);
  EXPECT_EQ((*infos)[2].from, "dave@example.com");
  EXPECT_EQ((*infos)[2].subject, "literal");
  EXPECT_TRUE((*infos)[2].date.IsZero()) << "the message has no Date";
  EXPECT_FALSE(client.Close());
}

TEST_P(RealServer, IdleAndNotifySeeAppendFromSecondConnection) {
  for (bool notify : {false, true}) {
    SCOPED_TRACE(notify ? "notify" : "idle");
    Client watcher = LoggedIn();
    ASSERT_TRUE(watcher.Select(ctx_, "INBOX", false).Ok());
    // A server without NOTIFY is passed over, but Dovecot must offer it: there, landing here is a
    // failure.
    if (notify && !watcher.SupportsNotify(ctx_)) {
      EXPECT_NE(Kind(), testsupport::ServerKind::kDovecot);
      EXPECT_FALSE(watcher.Close());
      continue;
    }
    // The last ASSERT before the thread starts. One that returned while the thread was still
    // joinable would end the process, so the checks up to the join are EXPECT.
    ASSERT_TRUE(watcher.SupportsIdle(ctx_));

    // Written by the thread and read only after join, which is why it needs no lock.
    std::chrono::steady_clock::time_point appended;
    std::thread appender([&] {
      // Nothing tells a test when the server's waiting mode has begun; Dovecot
      // arms its NOTIFY watch a second after NOTIFY SET.
      std::this_thread::sleep_for(notify ? 2s : 300ms);
      EXPECT_EQ(server_->AppendMessage(account_, "INBOX", kMessage), "");
      appended = std::chrono::steady_clock::now();
    });
    bool newMessages = false;
    base::Error err;
    if (notify) {
      // The ten seconds are an upper bound; the append is meant to end the wait long before.
      auto result = watcher.Notify(ctx_, 10s);
      err = result.err;
      newMessages = result.response && result.response->newMessages;
    } else {
      auto result = watcher.Idle(ctx_, 10s);
      err = result.err;
      newMessages = result.response && result.response->newMessages;
    }
    // Has to come before appended is read and before the variables the thread refers to go out of
    // scope.
    appender.join();
    EXPECT_FALSE(err) << err;
    EXPECT_TRUE(newMessages);
    // Measured from the append, not from the start of the wait: the news has to wake the client
    // within a second, so a wait that merely ran out would not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - appended, 1s);
    // The connection is usable afterwards.
    EXPECT_TRUE(watcher.Capability(ctx_).Ok());
    EXPECT_FALSE(watcher.Close());
  }
}

// Names are written in UTF-8 and travel in modified UTF-7; a name already in
// that form goes out as written.
TEST_P(RealServer, MailboxNamesInUTF8) {
  // The fixture gets the names in modified UTF-7, where &AOQ- stands for ä and &- for a plain
  // ampersand. The client then has to reach the same mailboxes by their UTF-8 names.
  ASSERT_EQ(server_->CreateMailbox(account_, server_->PersonalMailbox("Eing&AOQ-nge")), "");
  ASSERT_EQ(server_->CreateMailbox(account_, server_->PersonalMailbox("A &- B")), "");
  Client client = LoggedIn();
  const std::string umlauts = server_->PersonalMailbox("Eingänge");
  auto appended = client.Append(ctx_, umlauts, {}, kMessage);
  ASSERT_FALSE(appended) << appended;
  auto info = client.Select(ctx_, umlauts, false);
  ASSERT_TRUE(info.Ok()) << info.Err();
  // One message was appended to a new mailbox, so the append under the UTF-8 name went into this
  // one.
  EXPECT_EQ(info->uidNext, 2u);
  auto asWritten = client.Select(ctx_, server_->PersonalMailbox("Eing&AOQ-nge"), false);
  ASSERT_TRUE(asWritten.Ok()) << asWritten.Err();
  // An equal uidValidity shows that both spellings opened the same mailbox.
  EXPECT_EQ(asWritten->uidValidity, info->uidValidity);
  EXPECT_TRUE(client.Select(ctx_, server_->PersonalMailbox("A & B"), false).Ok());
  (void)client.Close();
}

TEST_P(RealServer, AuthenticatePlainSignsIn) {
  // Only the encrypted transports are tried here, unlike in the LOGIN test.
  for (auto mode : {IMAPServer::Mode::kStartTLS, IMAPServer::Mode::kTLS}) {
    SCOPED_TRACE(static_cast<int>(mode));
    base::StringWriter transcript;
    Config cfg = ServerConfig(mode);
    cfg.debugWriter = &transcript;
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_TRUE(client.Ok()) << client.Err();
    auto err = client->AuthenticatePlain(ctx_, account_.user, account_.password);
    EXPECT_FALSE(err) << err << "\n" << transcript.Text();
    EXPECT_TRUE(client->Select(ctx_, "INBOX", false).Ok());
    EXPECT_FALSE(client->Close());
  }
}

// Last: Dovecot delays the next login from an address after a failed one.
// Dovecot only, as the tests with passwords: the Cyrus fixture checks none.
TEST_F(RealServer, WrongPasswordIsAuthFailed) {
  auto client = Client::Dial(ctx_, ServerConfig(IMAPServer::Mode::kStartTLS));
  ASSERT_TRUE(client.Ok()) << client.Err();
  auto err = client->Login(ctx_, account_.user, "wrong");
  ASSERT_TRUE(err);
  // Callers tell a refused password from other failures by this cause; the text after the prefix
  // comes with the server's answer and is not compared.
  EXPECT_TRUE(base::Is(err, ErrAuthFailed)) << err;
  EXPECT_EQ(err.Message().rfind("imap: authentication failed: ", 0), 0u) << err;
  EXPECT_FALSE(client->Close());
}

}  // namespace
}  // namespace imapclient

namespace imapclient {
namespace {

// Adds lines until the size is reached, so the message has at least the given bytes and overshoots
// by less than one line. Each line carries its own offset, so a piece that is lost or shifted
// shows up in a comparison.
std::string sizedMessage(int n, size_t bytes) {
  std::string m = "From: a@example.org\r\nSubject: batch " + std::to_string(n) + "\r\n\r\n";
  while (m.size() < bytes) m += "line " + std::to_string(m.size()) + "\r\n";
  return m;
}

TEST_P(RealServer, BatchFetchReturnsTheSameBytesWithoutMarkingRead) {
  std::vector<std::string> messages;
  // The sizes run from about 100 to about 200100 bytes in steps of 40000, so small and large
  // literals come over the same connection.
  for (int n = 0; n < 6; ++n)
    messages.push_back(sizedMessage(n, 100 + static_cast<size_t>(n) * 40000));
  ASSERT_EQ(server_->AppendMessages(account_, "INBOX", messages), "");
  Client client = LoggedIn();
  ASSERT_TRUE(client.Select(ctx_, "INBOX", false).Ok());
  auto uids = client.SearchUIDs(ctx_, {});
  ASSERT_TRUE(uids.Ok());
  ASSERT_EQ(uids->size(), 6u);

  auto sizes = client.FetchSizes(ctx_, *uids);
  ASSERT_TRUE(sizes.Ok()) << sizes.Err();
  ASSERT_EQ(sizes->size(), 6u);
  std::map<UID, std::string> bodies;
  // Three of the six with gaps between them: a body handed on under the wrong UID would differ
  // from the single fetch below.
  ASSERT_FALSE(
      client.FetchBodies(ctx_, {(*uids)[1], (*uids)[3], (*uids)[4]},
                         [&](UID uid, std::string body) { bodies[uid] = std::move(body); }));
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& [uid, size] : *sizes) {
    auto single = client.FetchBody(ctx_, uid);
    ASSERT_TRUE(single.Ok());
    // The announced size has to equal the bytes received, because sizes serve to plan batches
    // before any body is there.
    EXPECT_EQ(single->size(), size);
    if (bodies.count(uid)) {
      EXPECT_EQ(bodies[uid], *single) << uid;
    }
  }
  // After both kinds of body fetch, so that either one setting \Seen would be noticed.
  auto infos = client.FetchEnvelopes(ctx_, *uids);
  ASSERT_TRUE(infos.Ok());
  for (const auto& info : *infos) {
    EXPECT_EQ(std::find(info.flags.begin(), info.flags.end(), "\\Seen"), info.flags.end());
  }
  (void)client.Close();
}

// Batches bounded by count and by bytes, a UID that does not exist and UIDs
// out of order: every body arrives once, in list order, as the server has it.
TEST_P(RealServer, ReadAheadHandsOnBodiesInListOrder) {
  std::vector<std::string> messages;
  // The sizes grow from about 2000 to about 89000 bytes, so early batches can hold several bodies
  // while the last message alone is above the byte limit used below.
  for (int n = 0; n < 30; ++n)
    messages.push_back(sizedMessage(n, 2000 + static_cast<size_t>(n) * 3000));
  ASSERT_EQ(server_->AppendMessages(account_, "INBOX", messages), "");
  Client client = LoggedIn();
  ASSERT_TRUE(client.Select(ctx_, "INBOX", false).Ok());
  auto uids = client.SearchUIDs(ctx_, {});
  ASSERT_TRUE(uids.Ok());
  ASSERT_EQ(uids->size(), 30u);
  // Above the highest UID in the mailbox, so no message has it.
  const UID missing = uids->back() + 100;
  std::vector<UID> asked(uids->begin(), uids->begin() + 20);
  // The missing UID goes to index 12. The swap that follows touches only indexes before it, and
  // the thirtieth message at the end leaves a gap in the UIDs; 22 positions are asked for in all.
  asked.insert(asked.begin() + 12, missing);
  std::swap(asked[3], asked[4]);
  asked.push_back((*uids)[29]);

  // At most 7 bodies and 60000 bytes. The first six asked for come to about 57000 bytes and the
  // seventh adds about 20000, so the byte limit is met before the count.
  imapclient::PrefetchingAPI api(client, 7, 60000);
  std::vector<std::string> got;
  std::vector<size_t> failedAt;
  std::vector<size_t> perCall;
  for (size_t next = 0; next < asked.size();) {
    auto taken = api.FetchBodiesAhead(ctx_, std::span<const UID>(asked).subspan(next),
                                      [&](std::string body) { got.push_back(std::move(body)); });
    if (!taken.Ok()) {
      EXPECT_TRUE(base::Is(taken.Err(), ErrMessageNotFound)) << taken.Err().Message();
      failedAt.push_back(next);
      // An empty entry keeps got in step with asked, so that both can be compared by index at the
      // end. The loop then steps over the one failed UID and goes on behind it.
      got.emplace_back();
      ++next;
      continue;
    }
    // The loop advances by this number; a successful call that took nothing would never end it.
    ASSERT_GE(*taken, 1u);
    perCall.push_back(*taken);
    next += *taken;
  }
  // The error comes exactly once and only when the missing UID is first in the list, so the bodies
  // before it were handed on and not lost with the batch.
  EXPECT_THAT(failedAt, ::testing::ElementsAre(12u));
  EXPECT_GT(perCall.size(), 3u) << "batches bounded by count and bytes";
  EXPECT_LE(*std::max_element(perCall.begin(), perCall.end()), 7u);
  ASSERT_EQ(got.size(), asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    if (asked[i] == missing) continue;
    // Fetched singly, past the read-ahead, as the reference for content and for position.
    auto direct = client.FetchBody(ctx_, asked[i]);
    ASSERT_TRUE(direct.Ok());
    EXPECT_EQ(got[i], *direct) << "position " << i;
  }
  (void)client.Close();
}

// The TEST_P tests run only through such an instantiation; the TEST_F tests of the same class take
// no parameter and run once.
QUORBIT_FOR_EVERY_SERVER(RealServer);

}  // namespace
}  // namespace imapclient
