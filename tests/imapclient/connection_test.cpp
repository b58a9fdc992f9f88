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

// Settings for a scripted server with implicit TLS, trusting the tests' CA.
Config implicitTLSConfig(Config cfg, const testsupport::ScriptedServer& server) {
  // The 1 replaces a value already in the environment. The variable is set for the whole process
  // and must be in place before the dial that verifies the certificate.
  setenv("SSL_CERT_FILE", testsupport::SharedTLSFiles().caFile.c_str(), 1);
  cfg.port = server.Port();
  // Plain text takes precedence over tls when both are set, so it has to be cleared here or the
  // tls flag below would have no effect.
  cfg.insecurePlaintext = false;
  cfg.tls = true;
  return cfg;
}

// The check on the greeting is about its form, not its status: an untagged line is accepted
// whatever word follows, a tagged line or a continuation request is not. That is why even BYE
// counts as accepted here; it does its harm at the next command.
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
    // Stalling keeps the server's side open, so a script that finishes shows that the client was
    // the one to hang up, also where Dial refused the greeting.
    server.Send(c.greeting).Stall();
    server.Start();
    Config cfg = ServerConfig();
    cfg.port = server.Port();
    auto client = Client::Dial(ctx_, cfg);
    if (c.accepted) {
      ASSERT_TRUE(client.Ok()) << client.Err();
      EXPECT_EQ(client->Greeting(), c.greeting);
      // An error tests false when there is none, so this expects a clean close. The stalled server
      // never answers, hence Close must not depend on a reply to its LOGOUT.
      EXPECT_FALSE(client->Close());
    } else {
      ASSERT_FALSE(client.Ok());
      EXPECT_EQ(client.Err().Message(), "unexpected greeting: " + c.greeting);
    }
    // The server sees the connection closed in either case.
    EXPECT_THAT(server.Finish(), ::testing::IsEmpty());
  }
}

TEST_F(ConnectionTest, ByeGreetingFailsWithTheNextCommand) {
  server_.Send("* BYE too many connections").Close();
  Client client = Dial();
  auto caps = client.Capability(ctx_);
  ASSERT_FALSE(caps.Ok());
  // Just the name of the command is checked, which leaves open whether the write or the read met
  // the closed connection.
  EXPECT_THAT(caps.Err().Message(), HasSubstr("capability "));
  ExpectScriptDone();
}

TEST_F(ConnectionTest, ClosedBeforeGreeting) {
  server_.Close();
  server_.Start();
  auto client = Client::Dial(ctx_, ServerConfig());
  ASSERT_FALSE(client.Ok());
  EXPECT_EQ(client.Err().Message(), "read greeting: EOF");
  // The prefix "read greeting: " wraps the cause without hiding it, so callers can still test for
  // the end of the stream.
  EXPECT_TRUE(base::Is(client.Err(), ErrEOF));
}

// The mark is set once the server has the connection. Cancelling only after it aims the
// cancellation at the wait for the greeting, not at the connect, which the expected prefix "read
// greeting: " confirms.
TEST_F(ConnectionTest, SilentServerEndsGreetingWaitWithTheContext) {
  server_.Mark("accepted").Stall();
  server_.Start();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The init capture copies cancel under its own name, because not every compiler lets a lambda
  // capture a structured binding by reference.
  std::thread canceller([&, cancel = cancel] {
    server_.WaitMark("accepted");
    cancel();
  });
  auto client = Client::Dial(ctx, ServerConfig());
  // The join has to come before the assertions: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(client.Ok());
  // A blocked read is broken off by a deadline on the connection, so the cancellation surfaces as
  // a timeout here and not as ErrCanceled.
  EXPECT_TRUE(base::Is(client.Err(), ErrTimeout)) << client.Err();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(client.Err().Message().rfind("read greeting: ", 0), 0u);
}

TEST_F(ConnectionTest, DialFailsWithThePrefixOfItsMode) {
  int closedPort;
  {
    // This server lives just long enough to lend its port number. After the block nothing listens
    // there, so the connects below are refused.
    testsupport::ScriptedServer gone;
    closedPort = gone.Port();
  }
  for (bool tls : {false, true}) {
    Config cfg = ServerConfig();
    cfg.port = closedPort;
    cfg.insecurePlaintext = !tls;
    cfg.tls = tls;
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_FALSE(client.Ok());
    // The TCP connect already fails, before any handshake, yet the message names the mode: "dial
    // tls: " with tls set, "dial: " without.
    EXPECT_EQ(client.Err().Message().rfind(tls ? "dial tls: " : "dial: ", 0), 0u) << client.Err();
  }
}

// The script speaks clear text from the greeting on, so a client that began a TLS handshake would
// not match "A1 CAPABILITY".
TEST_F(ConnectionTest, InsecurePlaintextWinsOverTLS) {
  server_.Send("* OK ready").Expect("A1 CAPABILITY").Send("* CAPABILITY IMAP4rev1").Send("A1 OK");
  server_.Start();
  Config cfg = ServerConfig();
  cfg.tls = true;
  auto client = Client::Dial(ctx_, cfg);
  ASSERT_TRUE(client.Ok()) << client.Err();
  EXPECT_TRUE(client->Capability(ctx_).Ok());
  EXPECT_FALSE(client->Close());
  ExpectScriptDone();
}

// With both insecurePlaintext and tls off, Dial upgrades the connection by STARTTLS and spends tag
// A1 on it. When the server refuses, Dial must fail instead of going on in clear text.
TEST_F(ConnectionTest, StartTLSRefusedClosesTheConnection) {
  server_.Send("* OK ready").Expect("A1 STARTTLS").Send("A1 BAD no TLS here").Stall();
  server_.Start();
  Config cfg = ServerConfig();
  cfg.insecurePlaintext = false;
  auto client = Client::Dial(ctx_, cfg);
  ASSERT_FALSE(client.Ok());
  EXPECT_EQ(client.Err().Message(), "starttls: imap: server said BAD: no TLS here");
  EXPECT_TRUE(base::Is(client.Err(), ErrServerBAD));
  ExpectScriptDone();  // the stall ends only when the client closed
}

TEST_F(ConnectionTest, UnansweredStartTLSEndsWithTheContext) {
  server_.Send("* OK ready").Expect("A1 STARTTLS").Mark("asked").Stall();
  server_.Start();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The mark follows the Expect, so the cancel comes after the server has read the STARTTLS and
  // while the client has no answer to it.
  std::thread canceller([&, cancel = cancel] {
    server_.WaitMark("asked");
    cancel();
  });
  Config cfg = ServerConfig();
  cfg.insecurePlaintext = false;
  auto client = Client::Dial(ctx, cfg);
  canceller.join();
  ASSERT_FALSE(client.Ok());
  // Cut off in the read, or seen before it began.
  EXPECT_TRUE(base::Is(client.Err(), ErrTimeout) || base::Is(client.Err(), base::ErrCanceled))
      << client.Err();
  EXPECT_EQ(client.Err().Message().rfind("starttls: ", 0), 0u) << client.Err();
  ExpectScriptDone();  // the connection was closed
}

// The completion and the two forged lines leave in one raw send, so the client may have all of
// them buffered before the handshake. Tags run on across the upgrade: STARTTLS was A1, LOGIN is
// A2. A buffer kept over the handshake would therefore let "A2 OK forged" answer the LOGIN.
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
  Config cfg = ServerConfig();
  cfg.insecurePlaintext = false;
  auto client = Client::Dial(ctx_, cfg);
  ASSERT_TRUE(client.Ok()) << client.Err();
  EXPECT_FALSE(client->Login(ctx_, "user", "secret"));
  EXPECT_FALSE(client->Close());
  ExpectScriptDone();
  // The forged lines must not even be logged as received, while the real answer sent through TLS
  // must be.
  EXPECT_THAT(transcript_.Text(), Not(HasSubstr("forged")));
  EXPECT_THAT(transcript_.Text(), HasSubstr("S: A2 OK logged in\n"));
}

TEST_F(ConnectionTest, ImplicitTLSVerifiesTheServer) {
  testsupport::ScriptedServer::Options options;
  options.implicitTLS = true;
  testsupport::ScriptedServer server(options);
  // No STARTTLS uses up a tag in this mode, so the LOGOUT sent by Close is already A1.
  server.Send("* OK secure").Expect("A1 LOGOUT");
  server.Start();
  auto client = Client::Dial(ctx_, implicitTLSConfig(ServerConfig(), server));
  ASSERT_TRUE(client.Ok()) << client.Err();
  EXPECT_EQ(client->Greeting(), "* OK secure");
  EXPECT_FALSE(client->Close());
  EXPECT_THAT(server.Finish(), ::testing::IsEmpty());
}

// The name the certificate must carry is set before the handshake; a name
// that cannot be set must stop the connection, never let it go on with the
// name unchecked.
TEST(StartTLS, ANameThatCannotBeCheckedStopsTheConnection) {
  // The refused names are an empty one and one of 300 + 12 = 312 characters, beyond the 255 that
  // DNS allows. The bracketed IPv6 address has to be accepted as an address.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"mail.example.org", true},
      {"127.0.0.1", true},
      {"[::1]", true},
      {"", false},
      {std::string(300, 'a') + ".example.org", false},  // longer than a server name may be
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    // Nobody speaks TLS at the other end of the pair. StartTLS can still succeed, because it only
    // prepares the session and sets the name; the exchange with the peer is left to Handshake.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto conn = NetConn::Adopt(fds[0], "pair");
    ASSERT_TRUE(conn.Ok()) << conn.Err();
    const base::Error err = (*conn)->StartTLS(c.name);
    ::close(fds[1]);
    if (c.ok) {
      EXPECT_FALSE(err) << err;
    } else {
      EXPECT_THAT(err.Message(),
                  ::testing::HasSubstr("tls: cannot check the certificate for the name"));
    }
  }
}

// The tests' certificate is for 127.0.0.1 and localhost only: a trusted
// certificate for another host name or address than the one dialled must
// fail the handshake.
TEST_F(ConnectionTest, ACertificateForAnotherNameIsRefused) {
  // The CA is trusted in all the cases, so a refusal below can come only from the name.
  setenv("SSL_CERT_FILE", testsupport::SharedTLSFiles().caFile.c_str(), 1);
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},  // host names match in any case
      {"127.0.0.1", true},
      {"mail.example.org", false},
      {"localhost.example.org", false},
      {"127.0.0.2", false},
      {"[::1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedServer::Options options;
    options.implicitTLS = true;
    testsupport::ScriptedServer server(options);
    server.Send("* OK secure");
    server.Start();
    auto conn = NetConn::DialTCP(ctx_, "127.0.0.1", server.Port(), 5s);
    ASSERT_TRUE(conn.Ok()) << conn.Err();
    // All these names are well formed, so setting them works even for the wrong ones; a mismatch
    // shows up in the handshake.
    ASSERT_FALSE((*conn)->StartTLS(c.name));
    const base::Error err = (*conn)->Handshake();
    if (c.ok) {
      EXPECT_FALSE(err) << err;
      EXPECT_THAT(server.Finish(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(err.Message(), HasSubstr("tls: failed to verify certificate")) << err;
      // The server's report of a failed handshake shows that the client broke off before the
      // session was up, and did not merely complain afterwards.
      EXPECT_THAT(server.Finish(), ElementsAre(HasSubstr("TLS handshake failed")));
    }
  }
}

TEST_F(ConnectionTest, TLSWriteToAGonePeerIsAnErrorNotASignal) {
  // In a process of its own that starts with SIGPIPE at its default action,
  // which ends the process (ctest passes the signal on ignored).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells which step failed: 3 the dial or the script, 4 a command that succeeded
  // without a peer, 5 an error from Close, 6 a signal no longer ignored. 0 means all passed; death
  // by SIGPIPE would not be an exit at all.
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        testsupport::ScriptedServer::Options options;
        options.implicitTLS = true;
        testsupport::ScriptedServer server(options);
        server.Send("* OK secure").Close();
        server.Start();
        auto client = Client::Dial(ctx_, implicitTLSConfig(ServerConfig(), server));
        if (!client.Ok() || !server.Finish().empty()) std::_Exit(3);
        // The server side reads nothing more: the writes meet a gone peer.
        for (int i = 0; i < 3; ++i) {
          // The first write to a closed peer can still be taken by the kernel. It is a write after
          // the peer's reset that raises SIGPIPE, hence more than one attempt.
          if (client->Capability(ctx_).Ok()) std::_Exit(4);
        }
        if (client->Close()) std::_Exit(5);
        // The signal stays ignored for the rest of the process.
        struct sigaction now {};
        std::_Exit(sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

// One line ends in two carriage returns and a newline, the other in a bare newline. A carriage
// return left over would make the last capability "IDLE\r" and would also show in the transcript.
TEST_F(ConnectionTest, LineEndsAreStrippedWhateverTheirForm) {
  server_.Send("* OK ready")
      .Expect("A1 CAPABILITY")
      .SendRaw("* CAPABILITY IMAP4rev1 IDLE\r\r\n")
      .SendRaw("A1 OK done\n");
  Client client = Dial();
  auto caps = client.Capability(ctx_);
  ASSERT_TRUE(caps.Ok()) << caps.Err();
  EXPECT_THAT(*caps, ElementsAre("IMAP4rev1", "IDLE"));
  EXPECT_THAT(transcript_.Text(), HasSubstr("S: * CAPABILITY IMAP4rev1 IDLE\nS: A1 OK done\n"));
  ExpectScriptDone();
}

TEST_F(ConnectionTest, TranscriptShowsShortLiteralsAndCountsLongOnes) {
  // The two sizes sit on either side of the limit: a literal of 200 bytes is written out, one of
  // 201 is replaced by its length. The body returned to the caller is complete in both cases.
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
    // Each round has its own writer, so the entries of one size cannot satisfy the check for the
    // other. It is declared before the client that writes to it and so outlives it.
    base::StringWriter transcript;
    Config cfg = ServerConfig();
    cfg.port = server.Port();
    cfg.debugWriter = &transcript;
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_TRUE(client.Ok());
    auto fetched = client->FetchBody(ctx_, 7);
    ASSERT_TRUE(fetched.Ok()) << fetched.Err();
    EXPECT_EQ(*fetched, body);
    std::string entry = size <= 200 ? "S: " + body + "\n" : "S: [201 bytes literal]\n";
    EXPECT_THAT(transcript.Text(), HasSubstr("S: * 1 FETCH (UID 7 BODY[] {" + std::to_string(size) +
                                             "}\n" + entry + "S: )\n"));
    EXPECT_FALSE(client->Close());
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
  Config cfg = ServerConfig();
  cfg.mailbox = "INBOX";
  server_.Start();
  auto client = Client::Dial(ctx_, cfg);
  ASSERT_TRUE(client.Ok());
  ASSERT_FALSE(client->Login(ctx_, "user", "secret"));
  // The true asks for CONDSTORE, which adds "(CONDSTORE)" to the SELECT.
  ASSERT_TRUE(client->Select(ctx_, "INBOX", true).Ok());
  // Reconnect is given nothing but the context, so the login and the SELECT with CONDSTORE come
  // from what the client already holds. They take A1 and A2 on the new connection, which leaves A3
  // for the CAPABILITY below.
  ASSERT_FALSE(client->Reconnect(ctx_));
  EXPECT_EQ(client->Greeting(), "* OK two");
  EXPECT_TRUE(client->Capability(ctx_).Ok());
  EXPECT_FALSE(client->Close());
  ExpectScriptDone();
}

// Login is never called here, so the credentials Reconnect sends come from the configuration. Once
// they are refused, the new connection is of no use and must be logged out, not left open.
TEST_F(ConnectionTest, FailedReconnectLogsOutTheNewConnection) {
  server_.Send("* OK one")
      .NextConnection()
      .Send("* OK two")
      .Expect(R"(A1 LOGIN "user" "secret")")
      .Send("A1 NO [AUTHENTICATIONFAILED] nope")
      .Expect("A2 LOGOUT");
  Client client = Dial();
  auto err = client.Reconnect(ctx_);
  EXPECT_TRUE(base::Is(err, ErrAuthFailed)) << err;
  ExpectScriptDone();
}

TEST_F(ConnectionTest, CancelledContextInterruptsABlockedRead) {
  server_.Send("* OK ready")
      .Expect(R"(A1 SELECT "INBOX")")
      .Mark("select sent")
      // The SELECT is never answered; the next command must still work.
      .Expect("A2 CAPABILITY")
      .Send("* CAPABILITY IMAP4rev1")
      .Send("A2 OK");
  Client client = Dial();
  // Only this derived context is cancelled; ctx_ stays live for the command that follows on the
  // same connection.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller([&, cancel = cancel] {
    server_.WaitMark("select sent");
    cancel();
  });
  auto start = base::Clock::now();
  auto selected = client.Select(ctx, "INBOX", false);
  canceller.join();
  ASSERT_FALSE(selected.Ok());
  // The SELECT is never answered, so the bound merely has to be short enough to show that the read
  // was cut off.
  EXPECT_LT(base::Clock::now() - start, 5s);
  // Cut off in the read, or seen before it began.
  if (!base::Is(selected.Err(), base::ErrCanceled)) {
    EXPECT_TRUE(base::Is(selected.Err(), ErrTimeout)) << selected.Err();
    EXPECT_EQ(selected.Err().Message().rfind("select read: ", 0), 0u) << selected.Err();
  }
  // No deadline is left behind on the connection.
  auto caps = client.Capability(ctx_);
  EXPECT_TRUE(caps.Ok()) << caps.Err();
  ExpectScriptDone();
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
  // A backlog of 0 still leaves room for a connection on Linux. The filler below takes that place,
  // so that the dial under test finds the queue full.
  ASSERT_EQ(listen(listener, 0), 0);
  // The bind left the port at 0 for the kernel to choose; this reads back the number it picked.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), len), 0);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // No server is there to set a mark once the connect hangs, so a pause has to stand in for it.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  const auto start = base::Clock::now();
  // The dial's own timeout of 60s lies far beyond the 5s allowed below, so ending in time can only
  // be due to the cancel.
  auto dialed = NetConn::DialTCP(ctx, "127.0.0.1", ntohs(addr.sin_port), 60s);
  canceller.join();
  close(filler);
  close(listener);
  if (dialed.Ok()) GTEST_SKIP() << "the kernel took the connection although the queue was full";
  EXPECT_LT(base::Clock::now() - start, 5s);
  // Unlike a read that is cut off, a cancelled connect reports the cancellation itself and not a
  // timeout.
  EXPECT_TRUE(base::Is(dialed.Err(), base::ErrCanceled)) << dialed.Err();
  EXPECT_EQ(dialed.Err().Message(),
            fmt::format("dial tcp 127.0.0.1:{}: connect: context canceled", ntohs(addr.sin_port)));
}

TEST_F(ConnectionTest, ContextDoneBeforeTheCommandGivesItsOwnError) {
  server_.Send("* OK ready").Stall();
  Client client = Dial();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto caps = client.Capability(ctx);
  ASSERT_FALSE(caps.Ok());
  // Either the watcher's deadline stopped the write, or the loop saw the context.
  EXPECT_TRUE(base::Is(caps.Err(), base::ErrCanceled) || base::Is(caps.Err(), ErrTimeout))
      << caps.Err();
  EXPECT_FALSE(client.Close());
}

TEST_F(ConnectionTest, OversizedLineAndLiteralAreRefused) {
  // The limit is 512 * 1024 * 1024 = 536870912 bytes and the server announces one more. It sends
  // no byte of the literal, so the refusal has to come from the announced size alone.
  server_.Send("* OK ready")
      .Expect("A1 UID FETCH 1 BODY.PEEK[]")
      .Send("* 1 FETCH (UID 1 BODY[] {536870913}")
      .Stall();
  Client client = Dial();
  auto body = client.FetchBody(ctx_, 1);
  ASSERT_FALSE(body.Ok());
  EXPECT_EQ(body.Err().Message(),
            "fetch literal: literal of 536870913 bytes exceeds the limit of 536870912 bytes");
  EXPECT_FALSE(client.Close());
  ExpectScriptDone();

  testsupport::ScriptedServer server;
  server.Send("* OK ready")
      .Expect("A1 CAPABILITY")
      .SendRaw("* " + std::string(kMaxLineBytes, 'x') + "\r\n")
      .Stall();
  server.Start();
  Config cfg = ServerConfig();
  cfg.port = server.Port();
  cfg.debugWriter = nullptr;
  auto other = Client::Dial(ctx_, cfg);
  ASSERT_TRUE(other.Ok());
  auto caps = other->Capability(ctx_);
  ASSERT_FALSE(caps.Ok());
  EXPECT_EQ(caps.Err().Message(), "capability read: response line longer than 16777216 bytes");
  EXPECT_FALSE(other->Close());
}

TEST_F(ConnectionTest, CloseTwiceReportsTheSecondClose) {
  server_.Send("* OK ready").Expect("A1 LOGOUT");
  Client client = Dial();
  EXPECT_FALSE(client.Close());
  auto again = client.Close();
  EXPECT_TRUE(again);
  // The second Close still goes through the motions of a LOGOUT: the transcript shows it with the
  // next tag although the script, which ends at A1, never receives it.
  EXPECT_THAT(transcript_.Text(), HasSubstr("C: A2 LOGOUT\n"));
  ExpectScriptDone();
}

}  // namespace
}  // namespace imapclient

namespace imapclient {
namespace {

// The scripted server itself: a client that strays from the script is reported.
TEST(ScriptedServer, ReportsTheFirstMismatchAndRemembersTags) {
  testsupport::ScriptedServer server;
  // "{tag}" in an Expect matches the tag the client used, and in a later Send stands for that same
  // tag. The last step is one the client will not fulfil.
  server.Send("* OK ready").Expect("{tag} CAPABILITY").Send("{tag} OK").Expect("A9 NOOP");
  server.Start();
  Config cfg;
  cfg.host = server.Host();
  cfg.port = server.Port();
  cfg.insecurePlaintext = true;
  auto ctx = base::Background();
  auto client = Client::Dial(ctx, cfg);
  ASSERT_TRUE(client.Ok());
  EXPECT_TRUE(client->Capability(ctx).Ok());  // "{tag} OK" answered A1
  // Close sends "A2 LOGOUT" where the script wants "A9 NOOP". Counting Send and Expect alike from
  // 1, that is step 4.
  EXPECT_FALSE(client->Close());
  EXPECT_THAT(server.Finish(), ElementsAre("connection 1 step 4: expected \"A9 NOOP\", got \"A2 "
                                           "LOGOUT\""));
  EXPECT_THAT(server.Received(), ElementsAre("A1 CAPABILITY", "A2 LOGOUT"));
}

}  // namespace
}  // namespace imapclient
