// Copying and moving into a folder on the real servers: the COPYUID mapping
// against what the folder then holds, and what stays in the source.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/ignore.h"
#include "error_printer.h"
#include "imapclient/client.h"
#include "server_test.h"

namespace imapclient {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using testsupport::IMAPServer;

// Message i carries Message-ID <i@example.org>, except the last, which has
// none: the folder's inventory must tell it by size and date.
std::vector<std::string> messages(int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) {
    std::string id = i < count ? fmt::format("Message-ID: <{}@example.org>\r\n", i) : "";
    out.push_back(fmt::format("From: a@example.org\r\nSubject: Rechnung {}\r\n{}\r\nBody {}{}\r\n",
                              i, id, i, std::string(static_cast<size_t>(i) * 10, 'x')));
  }
  return out;
}

class CopyMoveRealServer : public testsupport::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    account_ = server_->NewAccount();
  }

  Client LoggedIn() {
    Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = server_->PlainPort();
    cfg.username = account_.user;
    cfg.password = account_.password;
    cfg.insecurePlaintext = true;
    auto client = Client::Dial(ctx_, cfg);
    EXPECT_TRUE(client.Ok()) << client.Err();
    auto err = client->Login(ctx_, account_.user, account_.password);
    EXPECT_FALSE(err) << err;
    return std::move(client.Value());
  }

  // The folder's messages by UID, seen from a connection of their own.
  std::map<UID, StoredMessage> inventory(const std::string& folder) {
    Client other = LoggedIn();
    auto listed = other.FolderInventory(ctx_, folder);
    EXPECT_TRUE(listed.Ok()) << listed.Err();
    base::Ignore(other.Close(), "the inventory is read; the connection is done");
    std::map<UID, StoredMessage> byUID;
    if (listed.Ok()) {
      for (auto& m : *listed) byUID[m.uid] = m;
    }
    return byUID;
  }

  IMAPServer::Account account_;
  base::Context ctx_ = base::Background();
};

TEST_P(CopyMoveRealServer, CopyAndMoveIntoACreatedFolder) {
  const std::string source = server_->PersonalMailbox("Eingang");
  const std::string folder = server_->PersonalMailbox("Rechnungen Über");
  ASSERT_EQ(server_->CreateMailbox(account_, source), "");
  ASSERT_EQ(server_->AppendMessages(account_, source, messages(5)), "");

  Client client = LoggedIn();
  EXPECT_TRUE(client.SupportsMove(ctx_) || client.SupportsUIDPlus(ctx_));
  auto before = client.MailboxExists(ctx_, folder);
  ASSERT_TRUE(before.Ok()) << before.Err();
  EXPECT_FALSE(*before);
  ASSERT_FALSE(client.CreateMailbox(ctx_, folder));
  EXPECT_FALSE(client.CreateMailbox(ctx_, folder)) << "made twice";
  EXPECT_FALSE(client.Subscribe(ctx_, folder));
  auto after = client.MailboxExists(ctx_, folder);
  ASSERT_TRUE(after.Ok()) << after.Err();
  EXPECT_TRUE(*after);
  EXPECT_TRUE(inventory(folder).empty());

  ASSERT_TRUE(client.Select(ctx_, source, false).Ok());
  auto facts = client.DescribeUIDs(ctx_, {1, 2, 3, 4, 5});
  ASSERT_TRUE(facts.Ok()) << facts.Err();
  ASSERT_EQ(facts->size(), 5u);
  std::map<UID, StoredMessage> original;
  for (const auto& m : *facts) original[m.uid] = m;
  EXPECT_EQ(original[1].messageID, "<1@example.org>");
  EXPECT_EQ(original[5].messageID, "");

  auto copied = client.CopyUIDs(ctx_, {1, 2}, folder);
  ASSERT_TRUE(copied.Ok()) << copied.Err();
  auto moved = client.MoveUIDs(ctx_, {4, 5}, folder);
  ASSERT_TRUE(moved.Ok()) << moved.Err();

  // Both servers report COPYUID; each copy is where it says, with the same
  // Message-ID, size and internal date as its original.
  std::map<UID, UID> mapping = copied->newUIDs;
  mapping.insert(moved->newUIDs.begin(), moved->newUIDs.end());
  ASSERT_EQ(mapping.size(), 4u);
  EXPECT_NE(copied->validity, 0u);
  const auto stored = inventory(folder);
  ASSERT_EQ(stored.size(), 4u);
  for (const auto& [from, to] : mapping) {
    SCOPED_TRACE(from);
    ASSERT_EQ(stored.count(to), 1u);
    EXPECT_EQ(stored.at(to).messageID, original[from].messageID);
    EXPECT_EQ(stored.at(to).size, original[from].size);
    EXPECT_EQ(stored.at(to).internalDate, original[from].internalDate);
  }

  // The source keeps the copied and the untouched, not the moved.
  ASSERT_TRUE(client.Select(ctx_, source, false).Ok());
  auto left = client.SearchUIDs(ctx_, SearchCriteria{});
  ASSERT_TRUE(left.Ok()) << left.Err();
  EXPECT_THAT(*left, ElementsAre(1u, 2u, 3u));
  base::Ignore(client.Close(), "the test is over");
}

// A copy into a folder that is not there is refused with the server's words.
TEST_P(CopyMoveRealServer, CopyIntoAMissingFolderIsRefused) {
  const std::string source = server_->PersonalMailbox("Eingang");
  ASSERT_EQ(server_->CreateMailbox(account_, source), "");
  ASSERT_EQ(server_->AppendMessages(account_, source, messages(1)), "");
  Client client = LoggedIn();
  ASSERT_TRUE(client.Select(ctx_, source, false).Ok());
  const std::string missing = server_->PersonalMailbox("Fehlt");
  auto copied = client.CopyUIDs(ctx_, {1}, missing);
  ASSERT_FALSE(copied.Ok());
  EXPECT_TRUE(base::Is(copied.Err(), ErrServerNO)) << copied.Err();
  auto moved = client.MoveUIDs(ctx_, {1}, missing);
  ASSERT_FALSE(moved.Ok());
  EXPECT_TRUE(base::Is(moved.Err(), ErrServerNO)) << moved.Err();
  auto left = client.SearchUIDs(ctx_, SearchCriteria{});
  ASSERT_TRUE(left.Ok()) << left.Err();
  EXPECT_THAT(*left, ElementsAre(1u));
  base::Ignore(client.Close(), "the test is over");
}

QUORBIT_FOR_EVERY_SERVER(CopyMoveRealServer);

}  // namespace
}  // namespace imapclient
