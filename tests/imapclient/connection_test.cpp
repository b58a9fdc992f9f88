// Dial, greeting, STARTTLS, framing, transcript, tags and cancellation
// against the scripted server.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "fake_server_fixture.h"
#include "imapclient/conn.h"
#include "imapclient/net_conn.h"
#include "tls_files.h"

namespace imapclient {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using ConnectionTest = FakeServerTest;

TEST_F(ConnectionTest, GreetingMustBeUntagged) {
  struct Case {
    std::string greeting;
    bool accepted;
  };
  const Case cases[] = {
      {"* OK ready", true},   {"* PREAUTH hello", true}, {"* BYE shutting down", true},
      {"A1 OK ready", false}, {"+ go ahead", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.greeting);
    testsupport::ScriptedServer server;
    server.Send(c.greeting).Stall();
    server.Start();
    Config cfg = config();
    cfg.Port = server.port();
    auto client = Client::Dial(ctx_, cfg);
    if (c.accepted) {
      ASSERT_TRUE(client.ok()) << client.error();
      EXPECT_EQ(client->Greeting(), c.greeting);
      client->Close();
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().Message(), "unexpected greeting: " + c.greeting);
    }
    // The server sees the connection closed in either case.
    EXPECT_THAT(server.Finish(), ::testing::IsEmpty());
  }
}

TEST_F(ConnectionTest, ByeGreetingFailsWithTheNextCommand) {
  server_.Send("* BYE too many connections").Close();
  Client client = dial();
  auto caps = client.Capability(ctx_);
  ASSERT_FALSE(caps.ok());
  EXPECT_THAT(caps.error().Message(), HasSubstr("capability "));
  expectScriptDone();
}

TEST_F(ConnectionTest, ClosedBeforeGreeting) {
  server_.Close();
  server_.Start();
  auto client = Client::Dial(ctx_, config());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Message(), "read greeting: EOF");
  EXPECT_TRUE(base::Is(client.error(), ErrEOF));
}

TEST_F(ConnectionTest, SilentServerEndsGreetingWaitWithTheContext) {
  server_.Mark("accepted").Stall();
  server_.Start();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller([&, cancel = cancel] {
    server_.WaitMark("accepted");
    cancel();
  });
  auto client = Client::Dial(ctx, config());
  canceller.join();
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(base::Is(client.error(), ErrTimeout)) << client.error();
  EXPECT_EQ(client.error().Message().rfind("read greeting: ", 0), 0u);
}

TEST_F(ConnectionTest, DialFailsWithThePrefixOfItsMode) {
  int closedPort;
  {
    testsupport::ScriptedServer gone;
    closedPort = gone.port();
  }
  for (bool tls : {false, true}) {
    Config cfg = config();
    cfg.Port = closedPort;
    cfg.InsecurePlaintext = !tls;
    cfg.TLS = tls;
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Message().rfind(tls ? "dial tls: " : "dial: ", 0), 0u)
        << client.error();
  }
}

TEST_F(ConnectionTest, InsecurePlaintextWinsOverTLS) {
  server_.Send("* OK ready").Expect("A1 CAPABILITY").Send("* CAPABILITY IMAP4rev1").Send("A1 OK");
  server_.Start();
  Config cfg = config();
  cfg.TLS = true;
  auto client = Client::Dial(ctx_, cfg);
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_TRUE(client->Capability(ctx_).ok());
  client->Close();
  expectScriptDone();
}

TEST_F(ConnectionTest, StartTLSRefusedClosesTheConnection) {
  server_.Send("* OK ready").Expect("A1 STARTTLS").Send("A1 BAD no TLS here").Stall();
  server_.Start();
  Config cfg = config();
  cfg.InsecurePlaintext = false;
  auto client = Client::Dial(ctx_, cfg);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Message(), "starttls: imap: server said BAD: no TLS here");
  EXPECT_TRUE(base::Is(client.error(), ErrServerBAD));
  expectScriptDone();  // the stall ends only when the client closed
}

TEST_F(ConnectionTest, UnansweredStartTLSEndsWithTheContext) {
  server_.Send("* OK ready").Expect("A1 STARTTLS").Mark("asked").Stall();
  server_.Start();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller([&, cancel = cancel] {
    server_.WaitMark("asked");
    cancel();
  });
  Config cfg = config();
  cfg.InsecurePlaintext = false;
  auto client = Client::Dial(ctx, cfg);
  canceller.join();
  ASSERT_FALSE(client.ok());
  // Cut off in the read, or seen before it began.
  EXPECT_TRUE(base::Is(client.error(), ErrTimeout) || base::Is(client.error(), base::ErrCanceled))
      << client.error();
  EXPECT_EQ(client.error().Message().rfind("starttls: ", 0), 0u) << client.error();
  expectScriptDone();  // the connection was closed
}

TEST_F(ConnectionTest, StartTLSDropsCleartextSentAfterTheCompletion) {
  setenv("SSL_CERT_FILE", testsupport::SharedTLSFiles().caFile.c_str(), 1);
  server_.Send("* OK ready")
      .Expect("A1 STARTTLS")
      .SendRaw("A1 OK Begin TLS now\r\n* 99 EXISTS forged\r\nA2 OK forged\r\n")
      .StartTLS()
      .Expect(R"(A2 LOGIN "user" "secret")")
      .Send("A2 OK logged in")
      .Expect("A3 LOGOUT");
  server_.Start();
  Config cfg = config();
  cfg.InsecurePlaintext = false;
  auto client = Client::Dial(ctx_, cfg);
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_FALSE(client->Login(ctx_, "user", "secret"));
  client->Close();
  expectScriptDone();
  EXPECT_THAT(transcript_.text(), Not(HasSubstr("forged")));
  EXPECT_THAT(transcript_.text(), HasSubstr("S: A2 OK logged in\n"));
}

TEST_F(ConnectionTest, ImplicitTLSVerifiesTheServer) {
  setenv("SSL_CERT_FILE", testsupport::SharedTLSFiles().caFile.c_str(), 1);
  testsupport::ScriptedServer::Options options;
  options.implicitTLS = true;
  testsupport::ScriptedServer server(options);
  server.Send("* OK secure").Expect("A1 LOGOUT");
  server.Start();
  Config cfg = config();
  cfg.Port = server.port();
  cfg.InsecurePlaintext = false;
  cfg.TLS = true;
  auto client = Client::Dial(ctx_, cfg);
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(client->Greeting(), "* OK secure");
  client->Close();
  EXPECT_THAT(server.Finish(), ::testing::IsEmpty());
}

TEST_F(ConnectionTest, TLSWriteToAGonePeerIsAnErrorNotASignal) {
  setenv("SSL_CERT_FILE", testsupport::SharedTLSFiles().caFile.c_str(), 1);
  testsupport::ScriptedServer::Options options;
  options.implicitTLS = true;
  testsupport::ScriptedServer server(options);
  server.Send("* OK secure").Close();
  server.Start();
  Config cfg = config();
  cfg.Port = server.port();
  cfg.InsecurePlaintext = false;
  cfg.TLS = true;
  auto client = Client::Dial(ctx_, cfg);
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_THAT(server.Finish(), ::testing::IsEmpty());
  // The server side writes nothing more; the default action would end the test.
  auto previous = signal(SIGPIPE, SIG_DFL);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(client->Capability(ctx_).ok());
  client->Close();
  signal(SIGPIPE, previous);
}

TEST_F(ConnectionTest, LineEndsAreStrippedWhateverTheirForm) {
  server_.Send("* OK ready")
      .Expect("A1 CAPABILITY")
      .SendRaw("* CAPABILITY IMAP4rev1 IDLE\r\r\n")
      .SendRaw("A1 OK done\n");
  Client client = dial();
  auto caps = client.Capability(ctx_);
  ASSERT_TRUE(caps.ok()) << caps.error();
  EXPECT_THAT(*caps, ElementsAre("IMAP4rev1", "IDLE"));
  EXPECT_THAT(transcript_.text(), HasSubstr("S: * CAPABILITY IMAP4rev1 IDLE\nS: A1 OK done\n"));
  expectScriptDone();
}

TEST_F(ConnectionTest, TranscriptShowsShortLiteralsAndCountsLongOnes) {
  for (size_t size : {200u, 201u}) {
    SCOPED_TRACE(size);
    const std::string body(size, 'b');
    testsupport::ScriptedServer server;
    server.Send("* OK ready")
        .Expect("A1 UID FETCH 7 BODY.PEEK[]")
        .Send("* 1 FETCH (UID 7 BODY[] {" + std::to_string(size) + "}")
        .SendRaw(body)
        .Send(")")
        .Send("A1 OK done");
    server.Start();
    base::StringWriter transcript;
    Config cfg = config();
    cfg.Port = server.port();
    cfg.DebugWriter = &transcript;
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_TRUE(client.ok());
    auto fetched = client->FetchBody(ctx_, 7);
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    EXPECT_EQ(*fetched, body);
    std::string entry = size <= 200 ? "S: " + body + "\n" : "S: [201 bytes literal]\n";
    EXPECT_THAT(transcript.text(), HasSubstr("S: * 1 FETCH (UID 7 BODY[] {" + std::to_string(size) +
                                             "}\n" + entry + "S: )\n"));
    client->Close();
    EXPECT_THAT(server.Finish(), ::testing::IsEmpty());
  }
}

TEST_F(ConnectionTest, TagsStartAgainAfterReconnect) {
  server_.Send("* OK one")
      .Expect(R"(A1 LOGIN "user" "secret")")
      .Send("A1 OK")
      .Expect(R"(A2 SELECT "INBOX" (CONDSTORE))")
      .Send("A2 OK [READ-WRITE] done")
      .NextConnection()
      .Send("* OK two")
      .Expect(R"(A1 LOGIN "user" "secret")")
      .Send("A1 OK")
      .Expect(R"(A2 SELECT "INBOX" (CONDSTORE))")
      .Send("A2 OK")
      .Expect("A3 CAPABILITY")
      .Send("A3 OK");
  Config cfg = config();
  cfg.Mailbox = "INBOX";
  server_.Start();
  auto client = Client::Dial(ctx_, cfg);
  ASSERT_TRUE(client.ok());
  ASSERT_FALSE(client->Login(ctx_, "user", "secret"));
  ASSERT_TRUE(client->Select(ctx_, "INBOX", true).ok());
  ASSERT_FALSE(client->Reconnect(ctx_));
  EXPECT_EQ(client->Greeting(), "* OK two");
  EXPECT_TRUE(client->Capability(ctx_).ok());
  client->Close();
  expectScriptDone();
}

TEST_F(ConnectionTest, FailedReconnectLogsOutTheNewConnection) {
  server_.Send("* OK one")
      .NextConnection()
      .Send("* OK two")
      .Expect(R"(A1 LOGIN "user" "secret")")
      .Send("A1 NO [AUTHENTICATIONFAILED] nope")
      .Expect("A2 LOGOUT");
  Client client = dial();
  auto err = client.Reconnect(ctx_);
  EXPECT_TRUE(base::Is(err, ErrAuthFailed)) << err;
  expectScriptDone();
}

TEST_F(ConnectionTest, CancelledContextInterruptsABlockedRead) {
  server_.Send("* OK ready")
      .Expect(R"(A1 SELECT "INBOX")")
      .Mark("select sent")
      // The SELECT is never answered; the next command must still work.
      .Expect("A2 CAPABILITY")
      .Send("* CAPABILITY IMAP4rev1")
      .Send("A2 OK");
  Client client = dial();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller([&, cancel = cancel] {
    server_.WaitMark("select sent");
    cancel();
  });
  auto start = base::Clock::now();
  auto selected = client.Select(ctx, "INBOX", false);
  canceller.join();
  ASSERT_FALSE(selected.ok());
  EXPECT_LT(base::Clock::now() - start, 5s);
  // Cut off in the read, or seen before it began.
  if (!base::Is(selected.error(), base::ErrCanceled)) {
    EXPECT_TRUE(base::Is(selected.error(), ErrTimeout)) << selected.error();
    EXPECT_EQ(selected.error().Message().rfind("select read: ", 0), 0u) << selected.error();
  }
  // No deadline is left behind on the connection.
  auto caps = client.Capability(ctx_);
  EXPECT_TRUE(caps.ok()) << caps.error();
  expectScriptDone();
}

// A listener whose queue is full drops further connection requests, so a
// connect to it hangs until the context ends.
TEST(DialTCP, CancelledContextEndsAHangingConnect) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), len), 0);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  const auto start = base::Clock::now();
  auto dialed = NetConn::DialTCP(ctx, "127.0.0.1", ntohs(addr.sin_port), 60s);
  canceller.join();
  close(filler);
  close(listener);
  if (dialed.ok()) GTEST_SKIP() << "the kernel took the connection although the queue was full";
  EXPECT_LT(base::Clock::now() - start, 5s);
  EXPECT_TRUE(base::Is(dialed.error(), base::ErrCanceled)) << dialed.error();
  EXPECT_EQ(dialed.error().Message(),
            fmt::format("dial tcp 127.0.0.1:{}: connect: context canceled", ntohs(addr.sin_port)));
}

TEST_F(ConnectionTest, ContextDoneBeforeTheCommandGivesItsOwnError) {
  server_.Send("* OK ready").Stall();
  Client client = dial();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto caps = client.Capability(ctx);
  ASSERT_FALSE(caps.ok());
  // Either the watcher's deadline stopped the write, or the loop saw the context.
  EXPECT_TRUE(base::Is(caps.error(), base::ErrCanceled) || base::Is(caps.error(), ErrTimeout))
      << caps.error();
  client.Close();
}

TEST_F(ConnectionTest, OversizedLineAndLiteralAreRefused) {
  server_.Send("* OK ready")
      .Expect("A1 UID FETCH 1 BODY.PEEK[]")
      .Send("* 1 FETCH (UID 1 BODY[] {536870913}")
      .Stall();
  Client client = dial();
  auto body = client.FetchBody(ctx_, 1);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Message(),
            "fetch literal: literal of 536870913 bytes exceeds the limit of 536870912 bytes");
  client.Close();
  expectScriptDone();

  testsupport::ScriptedServer server;
  server.Send("* OK ready")
      .Expect("A1 CAPABILITY")
      .SendRaw("* " + std::string(kMaxLineBytes, 'x') + "\r\n")
      .Stall();
  server.Start();
  Config cfg = config();
  cfg.Port = server.port();
  cfg.DebugWriter = nullptr;
  auto other = Client::Dial(ctx_, cfg);
  ASSERT_TRUE(other.ok());
  auto caps = other->Capability(ctx_);
  ASSERT_FALSE(caps.ok());
  EXPECT_EQ(caps.error().Message(), "capability read: response line longer than 16777216 bytes");
  other->Close();
}

TEST_F(ConnectionTest, CloseTwiceReportsTheSecondClose) {
  server_.Send("* OK ready").Expect("A1 LOGOUT");
  Client client = dial();
  EXPECT_FALSE(client.Close());
  auto again = client.Close();
  EXPECT_TRUE(again);
  EXPECT_THAT(transcript_.text(), HasSubstr("C: A2 LOGOUT\n"));
  expectScriptDone();
}

}  // namespace
}  // namespace imapclient

namespace imapclient {
namespace {

// The scripted server itself: a client that strays from the script is reported.
TEST(ScriptedServer, ReportsTheFirstMismatchAndRemembersTags) {
  testsupport::ScriptedServer server;
  server.Send("* OK ready").Expect("{tag} CAPABILITY").Send("{tag} OK").Expect("A9 NOOP");
  server.Start();
  Config cfg;
  cfg.Host = server.host();
  cfg.Port = server.port();
  cfg.InsecurePlaintext = true;
  auto ctx = base::Background();
  auto client = Client::Dial(ctx, cfg);
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(client->Capability(ctx).ok());  // "{tag} OK" answered A1
  client->Close();
  EXPECT_THAT(server.Finish(), ElementsAre("connection 1 step 4: expected \"A9 NOOP\", got \"A2 "
                                           "LOGOUT\""));
  EXPECT_THAT(server.Received(), ElementsAre("A1 CAPABILITY", "A2 LOGOUT"));
}

}  // namespace
}  // namespace imapclient
