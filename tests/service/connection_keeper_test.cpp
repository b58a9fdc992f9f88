// The connection keeper against the scripted server with a real client: a
// command cut off by a broken connection is tried once more on a fresh one,
// a failure that remains is kept as lost once, and a reconnect that failed
// waits until the client is repaired.

#include "service/connection_keeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/ignore.h"
#include "capturing_handler.h"
#include "error_printer.h"
#include "imapclient/client.h"
#include "imapclient/imap_api.h"
#include "scripted_server.h"

namespace service {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StrEq;
using testsupport::ScriptedServer;

// The start of a connection as Reconnect makes it: greeting, login and the
// mailbox selected again; its commands go on with tag A3.
ScriptedServer& reconnected(ScriptedServer& server) {
  return server.NextConnection()
      .Send("* OK two")
      .Expect(R"(A1 LOGIN "user" "secret")")
      .Send("A1 OK")
      .Expect(R"(A2 SELECT "INBOX")")
      .Send("A2 OK [READ-WRITE] done");
}

// The answer to a fetch of message 5: its body "hello".
ScriptedServer& hello(ScriptedServer& server, const std::string& tag) {
  return server.Send("* 1 FETCH (UID 5 BODY[] {5}")
      .SendRaw("hello")
      .Send(")")
      .Send(tag + " OK done");
}

// The scanner's commands straight over the keeper's client.
std::unique_ptr<imapclient::IMAPAPI> plainOps(imapclient::Client& client) {
  return std::make_unique<imapclient::ClientAPI>(client);
}

base::Error closeClient(imapclient::Client& client) { return client.Close(); }

class ConnectionKeeperTest : public ::testing::Test {
 protected:
  // Starts the script (which begins after the first greeting) and dials.
  base::Result<imapclient::Client> Dial() {
    server_.Start();
    imapclient::Config cfg;
    cfg.host = server_.Host();
    cfg.port = server_.Port();
    cfg.username = "user";
    cfg.password = "secret";
    cfg.insecurePlaintext = true;
    cfg.mailbox = "INBOX";
    return imapclient::Client::Dial(base::Background(), cfg);
  }

  // The messages logged since the last call.
  std::vector<std::string> Logged() {
    const auto records = handler_->Records();
    std::vector<std::string> messages;
    for (size_t i = seen_; i < records.size(); ++i) messages.push_back(records[i].record.message);
    seen_ = records.size();
    return messages;
  }

  ScriptedServer server_;
  std::shared_ptr<testsupport::CapturingHandler> handler_ =
      std::make_shared<testsupport::CapturingHandler>();
  logging::Logger log_{handler_};
  ActivityAccumulator activity_;

 private:
  size_t seen_ = 0;
};

struct RetryCase {
  std::string name;
  // The first connection's script after its greeting, and the connections
  // after it; `cancel` ends the context of the command.
  std::function<void(ScriptedServer&, const base::CancelFunc& cancel)> script;
  ::testing::Matcher<std::string> error;  // the message of FetchBody's error, empty on success
  bool kept;                              // the error is kept as lost
  int connections;
  int64_t errors;  // as the heartbeat counts them
  int64_t reconnects;
  std::vector<std::string> logged;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class KeeperRetry : public ConnectionKeeperTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(KeeperRetry, FetchBody) {
  const RetryCase& c = GetParam();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  server_.Send("* OK one");
  c.script(server_, cancel);
  auto client = Dial();
  ASSERT_TRUE(client.Ok()) << client.Err();
  ConnectionKeeper keeper(std::move(*client), plainOps, log_, activity_);

  auto body = keeper.FetchBody(ctx, 5);
  const std::string error = body.Ok() ? "" : body.Err().Message();
  EXPECT_THAT(error, c.error);
  if (body.Ok()) {
    EXPECT_EQ(*body, "hello");
  }
  const base::Error lost = keeper.TakeLost();
  EXPECT_EQ(lost ? lost.Message() : "", c.kept ? error : "");
  const base::Error again = keeper.TakeLost();
  EXPECT_FALSE(again) << "a lost failure is given once: " << again;
  EXPECT_EQ(server_.Accepted(), c.connections);
  const ActivityWindow counted = activity_.SnapshotAndReset();
  EXPECT_EQ(counted.errors, c.errors);
  EXPECT_EQ(counted.reconnects, c.reconnects);
  EXPECT_THAT(Logged(), ElementsAreArray(c.logged));

  base::Ignore(keeper.WithClient(closeClient), "the script only waits for the connection to end");
  EXPECT_THAT(server_.Finish(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeeperRetry,
    ::testing::Values(
        RetryCase{
            .name = "LostOnce",
            .script =
                [](ScriptedServer& s, const base::CancelFunc&) {
                  s.Expect("A1 UID FETCH 5 BODY.PEEK[]").Close();
                  hello(reconnected(s).Expect("A3 UID FETCH 5 BODY.PEEK[]"), "A3");
                },
            .error = IsEmpty(),
            .kept = false,
            .connections = 2,
            .errors = 1,
            .reconnects = 1,
            .logged = {"connection failed, reconnecting", "reconnected successfully"},
        },
        RetryCase{
            .name = "LostTwice",
            .script =
                [](ScriptedServer& s, const base::CancelFunc&) {
                  s.Expect("A1 UID FETCH 5 BODY.PEEK[]").Close();
                  reconnected(s).Expect("A3 UID FETCH 5 BODY.PEEK[]").Close();
                },
            .error = StrEq("fetch read: EOF"),
            .kept = true,
            .connections = 2,
            .errors = 1,
            .reconnects = 1,
            .logged = {"connection failed, reconnecting", "reconnected successfully"},
        },
        RetryCase{
            // Shutting down: the connection may go, but no new one is made.
            .name = "Cancelled",
            .script =
                [](ScriptedServer& s, const base::CancelFunc& cancel) {
                  s.Expect("A1 UID FETCH 5 BODY.PEEK[]").Run(cancel).Close();
                },
            .error = Not(IsEmpty()),
            .kept = false,
            .connections = 1,
            .errors = 0,
            .reconnects = 0,
            .logged = {},
        },
        RetryCase{
            // The server's refusal leaves the connection whole: nothing to repair.
            .name = "Refused",
            .script =
                [](ScriptedServer& s, const base::CancelFunc&) {
                  s.Expect("A1 UID FETCH 5 BODY.PEEK[]").Send("A1 NO [UNAVAILABLE] later");
                },
            .error = HasSubstr("later"),
            .kept = false,
            .connections = 1,
            .errors = 0,
            .reconnects = 0,
            .logged = {},
        },
        RetryCase{
            // A body beyond the literal limit breaks the connection, but it is
            // the message's own fault: trying again would fail the same way.
            .name = "LiteralTooLarge",
            .script =
                [](ScriptedServer& s, const base::CancelFunc&) {
                  s.Expect("A1 UID FETCH 5 BODY.PEEK[]")
                      .Send("* 1 FETCH (UID 5 BODY[] {999999999999}");
                },
            .error = HasSubstr("exceeds the limit"),
            .kept = false,
            .connections = 1,
            .errors = 0,
            .reconnects = 0,
            .logged = {},
        }),
    [](const ::testing::TestParamInfo<RetryCase>& testCase) { return testCase.param.name; });

// Once shutting down, a command that finds the connection broken does not
// dial a new one first. (A body beyond the literal limit breaks the
// connection without a retry.)
TEST_F(ConnectionKeeperTest, CancelledContextFindingTheConnectionBrokenDoesNotDial) {
  server_.Send("* OK one")
      .Expect("A1 UID FETCH 5 BODY.PEEK[]")
      .Send("* 1 FETCH (UID 5 BODY[] {999999999999}");
  auto client = Dial();
  ASSERT_TRUE(client.Ok()) << client.Err();
  ConnectionKeeper keeper(std::move(*client), plainOps, log_, activity_);
  ASSERT_FALSE(keeper.FetchBody(base::Background(), 5).Ok());
  ASSERT_TRUE(keeper.WithClient([](imapclient::Client& c) { return c.Broken(); }));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto next = keeper.FetchBody(ctx, 6);
  ASSERT_FALSE(next.Ok());
  EXPECT_TRUE(base::Is(next.Err(), base::ErrCanceled)) << next.Err();
  EXPECT_EQ(server_.Accepted(), 1);
  EXPECT_THAT(Logged(), IsEmpty());
  EXPECT_EQ(activity_.SnapshotAndReset().errors, 0);
  const base::Error lost = keeper.TakeLost();
  EXPECT_FALSE(lost) << lost;

  base::Ignore(keeper.WithClient(closeClient), "the script only waits for the connection to end");
  EXPECT_THAT(server_.Finish(), IsEmpty());
}

// A reconnect that failed is not tried again by every command: the commands
// fail with its error until the client is repaired (by the mailbox loop's
// wait), and then go through again.
TEST_F(ConnectionKeeperTest, FailedReconnectWaitsForTheRepair) {
  server_.Send("* OK one")
      .Expect("A1 UID FETCH 5 BODY.PEEK[]")
      .Close()
      .NextConnection()
      .Send("* OK two")
      .Expect(R"(A1 LOGIN "user" "secret")")
      .Send("A1 NO [UNAVAILABLE] try later")
      .Expect("A2 LOGOUT");
  hello(reconnected(server_).Expect("A3 UID FETCH 5 BODY.PEEK[]"), "A3");
  auto client = Dial();
  ASSERT_TRUE(client.Ok()) << client.Err();
  ConnectionKeeper keeper(std::move(*client), plainOps, log_, activity_);
  const base::Context ctx = base::Background();

  // Cut off, and the reconnect fails: the cut-off command is lost.
  auto first = keeper.FetchBody(ctx, 5);
  ASSERT_FALSE(first.Ok());
  EXPECT_EQ(keeper.TakeLost().Message(), first.Err().Message());
  EXPECT_THAT(Logged(), ElementsAreArray({"connection failed, reconnecting", "reconnect failed"}));

  // The next command fails with the reconnect's error, without a new
  // connection and without logging it again.
  auto second = keeper.FetchBody(ctx, 5);
  ASSERT_FALSE(second.Ok());
  EXPECT_THAT(second.Err().Message(), HasSubstr("try later"));
  EXPECT_EQ(keeper.TakeLost().Message(), second.Err().Message());
  EXPECT_EQ(server_.Accepted(), 2);
  EXPECT_THAT(Logged(), IsEmpty());
  EXPECT_EQ(activity_.SnapshotAndReset().errors, 2);

  const base::Error repair =
      keeper.WithClient([&](imapclient::Client& c) { return c.Reconnect(ctx); });
  ASSERT_FALSE(repair) << repair;
  auto repaired = keeper.FetchBody(ctx, 5);
  ASSERT_TRUE(repaired.Ok()) << repaired.Err();
  EXPECT_EQ(*repaired, "hello");
  const base::Error lost = keeper.TakeLost();
  EXPECT_FALSE(lost) << lost;

  base::Ignore(keeper.WithClient(closeClient), "the script only waits for the connection to end");
  EXPECT_THAT(server_.Finish(), IsEmpty());
}

// A copy cut off by a broken connection may have been made: it is kept as
// lost, never sent again. The next command reconnects, and the hook that
// reads the folder again runs on the fresh connection before it.
TEST_F(ConnectionKeeperTest, CutOffCopyIsNotSentAgain) {
  server_.Send("* OK one").Expect(R"(A1 UID COPY 5 "XRechnung")").Close();
  reconnected(server_).Expect("A3 NOOP").Send("A3 OK");
  hello(server_.Expect("A4 UID FETCH 5 BODY.PEEK[]"), "A4");
  auto client = Dial();
  ASSERT_TRUE(client.Ok()) << client.Err();
  ConnectionKeeper keeper(std::move(*client), plainOps, log_, activity_);
  int hooks = 0;
  keeper.SetAfterReconnect([&](const base::Context& ctx, imapclient::Client& fresh) {
    ++hooks;
    return fresh.Noop(ctx);
  });
  const base::Context ctx = base::Background();
  const std::vector<imapclient::UID> uids = {5};

  auto copied = keeper.CopyUIDs(ctx, uids, "XRechnung");
  ASSERT_FALSE(copied.Ok());
  EXPECT_EQ(keeper.TakeLost().Message(), copied.Err().Message());
  EXPECT_EQ(server_.Accepted(), 1) << "no new connection to send it again";
  EXPECT_EQ(hooks, 0);

  auto body = keeper.FetchBody(ctx, 5);
  ASSERT_TRUE(body.Ok()) << body.Err();
  EXPECT_EQ(hooks, 1);
  EXPECT_THAT(Logged(),
              ElementsAreArray({"connection failed, reconnecting", "reconnected successfully"}));

  base::Ignore(keeper.WithClient(closeClient), "the script only waits for the connection to end");
  EXPECT_THAT(server_.Finish(), IsEmpty());
}

// The loop's own command and a scan command from another thread take turns
// on the connection: the scan command waits for the lock the loop's command
// holds, and goes out after its answer. (Interleaved, their lines would mix;
// ThreadSanitizer would also see the race.)
TEST_F(ConnectionKeeperTest, ScanCommandWaitsForTheLoopCommand) {
  server_.Send("* OK one").Expect("A1 NOOP").Send("A1 OK");
  hello(server_.Expect("A2 UID FETCH 5 BODY.PEEK[]"), "A2");
  auto client = Dial();
  ASSERT_TRUE(client.Ok()) << client.Err();
  ConnectionKeeper keeper(std::move(*client), plainOps, log_, activity_);
  const base::Context ctx = base::Background();

  std::thread scan;
  base::Result<std::string> body = base::Error::New("not fetched");
  const base::Error noop = keeper.WithClient([&](imapclient::Client& c) {
    scan = std::thread([&] { body = keeper.FetchBody(ctx, 5); });
    return c.Noop(ctx);
  });
  scan.join();
  EXPECT_FALSE(noop) << noop;
  ASSERT_TRUE(body.Ok()) << body.Err();
  EXPECT_EQ(*body, "hello");

  base::Ignore(keeper.WithClient(closeClient), "the script only waits for the connection to end");
  EXPECT_THAT(server_.Finish(), IsEmpty());
}

}  // namespace
}  // namespace service
