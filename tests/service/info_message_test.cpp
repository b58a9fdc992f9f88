/*
 * Checks the message that tells a mailbox's users about the service: its bytes, when it is
 * appended, and how the resume point passes it. BuildInfoMessage is run with a fixed time and
 * zone. EnsureInfoMessage works against a fake client that answers from preset UIDs and errors and
 * changes its answers once an append has succeeded. The UIDs found that way are the kind of input
 * AdvanceStatePastInfoMessage takes, which moves lastUID only if no mail is skipped.
 */
#include "service/info_message.h"

#include <gtest/gtest.h>

#include "log/text_handler.h"

namespace {

using imapclient::UID;

TEST(InfoMessage, BytesAndHeaders) {
  // The zone belongs to the whole process, and tzset makes the new value count; both are undone at
  // the end for the tests that follow. Berlin has summer time in May, hence +0200 in the Date
  // header, while the Message-ID carries the UTC time 205958.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 2026-05-15 20:59:58 UTC, 22:59:58 in Berlin
  const auto now =
      base::Time::InLocal(base::SysClock::time_point(std::chrono::seconds(1778878798)));
  auto message = service::BuildInfoMessage(now);
  ASSERT_TRUE(message.Ok());
  const std::string& m = *message;
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '\n') {
      ASSERT_TRUE(i > 0 && m[i - 1] == '\r') << "lone line feed at " << i;
    }
  }
  EXPECT_EQ(m.substr(m.size() - 2), "\r\n");
  EXPECT_NE(m.find("\r\nDate: Fri, 15 May 2026 22:59:58 +0200\r\n"), std::string::npos) << m;
  // The match stops at the @, so the domain after it is left open.
  EXPECT_NE(m.find("\r\nMessage-ID: <quorbit-user-guide-v1.20260515T205958@"), std::string::npos)
      << m;
  // Searching backwards from position 0 can match at the very start alone, so From has to be the
  // first header.
  EXPECT_EQ(m.rfind("From: quorbit <", 0), 0u);
  EXPECT_NE(m.find("\r\nTo: undisclosed-recipients:;\r\n"), std::string::npos);
  // One unbroken string pins the order of these headers, the empty line that ends them and the
  // opening of the body.
  EXPECT_NE(m.find("\r\nSubject: XRechnung invoice tagging is active\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n"
                   "X-Quorbit-Info: user-guide-v1\r\n\r\n"
                   "This mailbox is being monitored by quorbit.\r\n\r\n"
                   "When an incoming message contains a machine-readable XRechnung (including "
                   "Factur-X/ZUGFeRD),\r\n"
                   "the IMAP keyword \"vemla-xrechnung\" is added automatically.\r\n\r\nEnd-user "
                   "guide:\r\n"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("\r\n\r\n-- \r\nquorbit\r\n"), std::string::npos);

  // Copy and move say where the invoices go instead of the keyword.
  struct Case {
    config::Action action;
    std::string sentence;
  } cases[] = {
      {config::Action::kCopy,
       "are copied to the folder Eingangsrechnungen/XRechnung automatically"},
      {config::Action::kMove, "are moved to the folder Eingangsrechnungen/XRechnung automatically"},
  };
  for (const auto& c : cases) {
    auto other = service::BuildInfoMessage(now, c.action, "Eingangsrechnungen/XRechnung");
    ASSERT_TRUE(other.Ok());
    EXPECT_NE(other->find("\r\n\r\nIncoming messages that contain a machine-readable XRechnung "
                          "(including Factur-X/ZUGFeRD)\r\n" +
                          c.sentence + ".\r\n\r\nEnd-user guide:\r\n"),
              std::string::npos)
        << *other;
    // The word must be absent from the whole message, headers included, since these actions set no
    // keyword.
    EXPECT_EQ(other->find("keyword"), std::string::npos) << *other;
  }
  unsetenv("TZ");
  tzset();
}

// Stands in for the IMAP connection and keeps what it was asked. afterAppend splits its life in
// two: searches answer from existing before a successful append and from uidsAfterAppend after it.
class FakeClient : public service::InfoMessageClient {
 public:
  base::Error Append(const base::Context&, std::string_view mailbox,
                     const std::vector<imapclient::Flag>& flags, std::string_view message,
                     UID* appendedUID) override {
    // Recorded before the error is considered, so a refused append is visible too, but afterAppend
    // changes on success alone.
    appended.push_back({std::string(mailbox), flags, std::string(message)});
    *appendedUID = reportedUID;
    if (appendError) return appendError;
    afterAppend = true;
    return {};
  }
  base::Result<std::vector<UID>> SearchUIDs(const base::Context&,
                                            const imapclient::SearchCriteria& c) override {
    ++searches;
    // Each search has to ask for the marker header over the whole mailbox, with no lower UID
    // bound.
    EXPECT_EQ(c.header, "X-Quorbit-Info");
    EXPECT_EQ(c.value, "user-guide-v1");
    EXPECT_EQ(c.uidAfter, 0u);
    // Each error belongs to one phase, so a test can let the first search pass and the second
    // fail.
    if (searchError && !afterAppend) return searchError;
    if (searchAfterAppendError && afterAppend) return searchAfterAppendError;
    return afterAppend ? uidsAfterAppend : existing;
  }

  struct Appended {
    std::string mailbox;
    std::vector<imapclient::Flag> flags;
    std::string message;
  };
  std::vector<UID> existing, uidsAfterAppend;
  std::vector<Appended> appended;
  base::Error appendError, searchError, searchAfterAppendError;
  bool afterAppend = false;
  int searches = 0;
  UID reportedUID = 0;  // what the server's APPENDUID names; 0: none
};

struct Logged {
  // Declared before log, whose handler is built on it and writes into it.
  base::StringWriter out;
  logging::Logger log{logging::NewPlainHandler(out, logging::kDebug)};
  bool Contains(const std::string& text) const {
    return out.Text().find(text) != std::string::npos;
  }
};

TEST(EnsureInfoMessage, ExistingMessageIsNotAppendedAgain) {
  FakeClient client;
  client.existing = {3, 9};
  Logged logged;
  auto got = service::EnsureInfoMessage(base::Background(), client, "INBOX", true, logged.log);
  ASSERT_TRUE(got.Ok());
  EXPECT_FALSE(got->appended);
  EXPECT_EQ(got->uids, (std::vector<UID>{3, 9}));
  EXPECT_TRUE(client.appended.empty());
  EXPECT_TRUE(logged.Contains("startup info message already exists count=2\n"));
}

TEST(EnsureInfoMessage, PreviewModeOnlySays) {
  FakeClient client;
  Logged logged;
  // With false as the fourth argument the search still runs, but nothing is appended and no UID
  // comes back.
  auto got = service::EnsureInfoMessage(base::Background(), client, "INBOX", false, logged.log);
  ASSERT_TRUE(got.Ok());
  EXPECT_FALSE(got->appended);
  EXPECT_TRUE(got->uids.empty());
  EXPECT_TRUE(client.appended.empty());
  EXPECT_TRUE(logged.Contains("dry run: would append startup info message\n"));
}

TEST(EnsureInfoMessage, AppendsUnreadAndFindsIt) {
  FakeClient client;
  // reportedUID stays 0, so the UID has to come from a second search.
  client.uidsAfterAppend = {12};
  Logged logged;
  auto got = service::EnsureInfoMessage(base::Background(), client, "Rechnungen", true, logged.log);
  ASSERT_TRUE(got.Ok());
  EXPECT_TRUE(got->appended);
  EXPECT_EQ(got->uids, std::vector<UID>{12});
  ASSERT_EQ(client.appended.size(), 1u);
  EXPECT_EQ(client.appended[0].mailbox, "Rechnungen");
  // Without flags the message is not marked as seen and shows up as unread.
  EXPECT_TRUE(client.appended[0].flags.empty());
  EXPECT_TRUE(logged.Contains("appended startup info message\n"));
}

// A server that reports the new UID needs no search, which might not see
// the message yet.
TEST(EnsureInfoMessage, TakesTheUIDTheServerReports) {
  FakeClient client;
  client.reportedUID = 14;
  Logged logged;
  auto got = service::EnsureInfoMessage(base::Background(), client, "INBOX", true, logged.log);
  ASSERT_TRUE(got.Ok());
  EXPECT_TRUE(got->appended);
  EXPECT_EQ(got->uids, std::vector<UID>{14});
  // The one search is the check for an existing message, made before the append.
  EXPECT_EQ(client.searches, 1);
}

TEST(EnsureInfoMessage, ErrorsNameTheStep) {
  // Each case sets a single error, and the prefix names the step that met it. The last one is
  // reached because reportedUID is 0, which forces the search after the append.
  struct Case {
    std::function<void(FakeClient&)> setUp;
    const char* want;
  } cases[] = {
      {[](FakeClient& c) { c.searchError = base::Error::New("BAD"); }, "search info message: BAD"},
      {[](FakeClient& c) { c.appendError = base::Error::New("NO quota"); },
       "append info message: NO quota"},
      {[](FakeClient& c) { c.searchAfterAppendError = base::Error::New("gone"); },
       "search appended info message: gone"},
  };
  for (const auto& c : cases) {
    FakeClient client;
    c.setUp(client);
    Logged logged;
    auto got = service::EnsureInfoMessage(base::Background(), client, "INBOX", true, logged.log);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Err().Message(), c.want);
  }
}

TEST(AdvanceStatePastInfoMessage, Cases) {
  // The highest UID decides, wherever it stands in the list. With lastUID 11 and {4, 12, 9} it is
  // 12, directly next, so the state advances. With lastUID 5 the UIDs 6 to 11 may hold unread
  // mail, so it stays. A UID at or below lastUID changes nothing, and the state never moves back.
  struct Case {
    uint32_t lastUID;
    std::vector<UID> uids;
    bool advanced;
    uint32_t wantLastUID;
    const char* log;
  } cases[] = {
      {5, {}, false, 5, "appended startup info message but could not find its uid\n"},
      {11, {4, 12, 9}, true, 12, "advanced state past startup info message uid=12\n"},
      // Mail arrived before the info message: the resume point must not pass it.
      {5,
       {4, 12, 9},
       false,
       5,
       "info message follows new mail, skipped when reached uid=12 lastUID=5\n"},
      {20, {12}, false, 20, "info message UID already processed uid=12 lastUID=20\n"},
      {12, {12}, false, 12, "info message UID already processed uid=12 lastUID=12\n"},
  };
  for (const auto& c : cases) {
    state::State r;
    r.lastUID = c.lastUID;
    Logged logged;
    EXPECT_EQ(service::AdvanceStatePastInfoMessage(r, c.uids, logged.log), c.advanced);
    EXPECT_EQ(r.lastUID, c.wantLastUID);
    EXPECT_TRUE(logged.Contains(c.log)) << logged.out.Text();
  }
}

}  // namespace
