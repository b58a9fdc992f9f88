// SASL sign-in: the mechanisms' messages byte for byte, and AUTHENTICATE on
// the wire against the scripted server (mechanism choice, SASL-IR, refused
// tokens, LOGIN falling back to PLAIN, the transcript's masking).
#include <functional>
#include <string>
#include <vector>

#include "fake_server_fixture.h"
#include "imapclient/sasl.h"
#include "tls_files.h"

namespace imapclient {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Offers XOAUTH2 and PLAIN with SASL-IR, but no OAUTHBEARER and no LOGINDISABLED. The automatic
// choice therefore falls on XOAUTH2, and Login tries LOGIN before PLAIN.
constexpr std::string_view kExchangeCaps =
    "IMAP4 IMAP4rev1 AUTH=PLAIN AUTH=XOAUTH2 SASL-IR UIDPLUS MOVE ID UNSELECT CHILDREN IDLE "
    "NAMESPACE LITERAL+";
// Offers both OAuth mechanisms, which lets the tests see which one is preferred and whether a
// forced choice is respected.
constexpr std::string_view kGoogleCaps =
    "IMAP4rev1 UNSELECT IDLE NAMESPACE QUOTA ID XLIST CHILDREN X-GM-EXT-1 XYZZY SASL-IR "
    "AUTH=XOAUTH2 AUTH=PLAIN AUTH=PLAIN-CLIENTTOKEN AUTH=OAUTHBEARER";
constexpr std::string_view kUser = "anna@example.com";
// Holds '.', '-', '_' and '~', which a bearer token may contain besides letters and digits, so the
// check of the token's characters must let them pass.
constexpr std::string_view kToken = "ya29.tok-en_1~";
// base64 of "user=anna@example.com\1auth=Bearer ya29.tok-en_1~\1\1"
constexpr std::string_view kXOAuth2Response =
    "dXNlcj1hbm5hQGV4YW1wbGUuY29tAWF1dGg9QmVhcmVyIHlhMjkudG9rLWVuXzF+AQE=";
// base64 of "\0user\0secret"
constexpr std::string_view kPlainResponse = "AHVzZXIAc2VjcmV0";
// base64 of Microsoft's report on a refused token.
constexpr std::string_view kRefusal =
    "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJodHRwczovL291dGxvb2sub2ZmaWNl"
    "LmNvbS8uZGVmYXVsdCJ9";

TEST(Base64, MatchesTheRFC4648VectorsAndRefusesMalformedText) {
  // The lengths from zero to six bytes cover all three kinds of padding. The last entry is built
  // with an explicit length, because its first byte is NUL and a string made from the bare literal
  // would be empty.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\x01", 3), "AP8B"},
  };
  for (const auto& [data, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64Encode(data), text);
    auto decoded = Base64Decode(text);
    ASSERT_TRUE(decoded.Ok()) << decoded.Err();
    EXPECT_EQ(*decoded, data);
  }
  // Longer than one piece of the encoder, so that pieces must join unpadded.
  std::string big(3 * 4096 * 2 + 1, 'x');
  // The length is 3 * 4096 * 2 + 1 = 24,577 bytes, one more than a multiple of three, so just the
  // very last group may carry padding.
  EXPECT_EQ(*Base64Decode(Base64Encode(big)), big);
  // Too little padding, too much of it, an '=' inside a group, white space before or after,
  // padding behind a complete group, and a character outside the alphabet. The decoder must refuse
  // these rather than skip or repair anything.
  for (std::string_view bad : {"Zg=", "Z===", "Zm9v\n", "Zm=v", " Zm9", "Zm9v====", "Zm9*"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).Ok());
  }
}

TEST(SASLMessages, AreExactBytes) {
  // The explicit length keeps the NUL bytes: two of them, 4 bytes for the user and 10 for the
  // password, in which ä and ö take two bytes each, make 16.
  EXPECT_EQ(*PlainMessage("user", "pässwört"), std::string("\0user\0pässwört", 16));
  // Byte 0x01 ends each field, and a second one ends the message. The literal is split behind \x01
  // because a hex escape swallows all the hex digits that follow it, and the a of auth is one.
  EXPECT_EQ(*XOAuth2Message(kUser, kToken),
            "user=anna@example.com\x01"
            "auth=Bearer ya29.tok-en_1~\x01\x01");
  // RFC 5801: ',' and '=' in the name would end or fake a GS2 field.
  EXPECT_EQ(*OAuthBearerMessage("a,b=c@example.com", "imap.example.com", 993, kToken),
            "n,a=a=2Cb=3Dc@example.com,\x01"
            "host=imap.example.com\x01port=993\x01"
            "auth=Bearer ya29.tok-en_1~\x01\x01");
}

TEST(SASLMessages, RefuseTextThatWouldEndAFieldEarly) {
  struct Case {
    std::string name;
    base::Result<std::string> message;
  };
  // Tries the separators of the layers involved: NUL between the fields of PLAIN, 0x01 between
  // those of the OAuth messages, and CR or LF, which end a line of the protocol. A token is held
  // to a narrower set: a space or a letter outside ASCII is refused as well.
  const Case cases[] = {
      {"plain user with LF", PlainMessage("us\ner", "pw")},
      {"plain password with NUL", PlainMessage("user", std::string("p\0w", 3))},
      {"xoauth2 user with CR", XOAuth2Message("us\rer", kToken)},
      {"xoauth2 user with 0x01", XOAuth2Message("us\x01"
                                                "auth=Bearer x",
                                                kToken)},
      {"xoauth2 token with CRLF", XOAuth2Message(kUser, "tok\r\nA2 LOGOUT")},
      {"xoauth2 token with a space", XOAuth2Message(kUser, "tok en")},
      {"oauthbearer token with 0x01", OAuthBearerMessage(kUser, "h", 1, "tok\x01")},
      {"oauthbearer non-ASCII token", OAuthBearerMessage(kUser, "h", 1, "tök")},
      {"oauthbearer host with LF", OAuthBearerMessage(kUser, "h\n", 1, kToken)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.message.Ok());
    EXPECT_TRUE(base::Is(c.message.Err(), ErrUnsafeText)) << c.message.Err();
  }
  // An empty token must fail too. It stands outside the table because no particular error is asked
  // for here.
  EXPECT_FALSE(XOAuth2Message(kUser, "").Ok());
}

TEST(SASLMessages, RefusalReportIsDecoded) {
  struct Case {
    std::string json;
    OAuthFailure want;
  };
  const Case cases[] = {
      {R"({"status":"401","schemes":"bearer","scope":"https://outlook.office.com/.default"})",
       {"401", "bearer", "https://outlook.office.com/.default"}},
      {R"( { "status" : "invalid_token" , "scope" : "https:\/\/mail.google.com\/" } )",
       {"invalid_token", "", "https://mail.google.com/"}},
      {R"({"x":{"status":"nested"},"status":400,"schemes":"b\u00e4r\"er"})",
       {"400", "b\xc3\xa4r\"er", ""}},
      {"not json", {}},
      {R"({"status":"40)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    OAuthFailure got = ParseOAuthFailure(c.json);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.schemes, c.want.schemes);
    EXPECT_EQ(got.scope, c.want.scope);
  }
}

// One scripted exchange: lines the server sends ("S: ...") and expects
// ("C: ..."), after the greeting.
struct Script {
  std::string greeting;
  // Each entry has to begin with "S: " or "C: ". DialScript cuts off three characters without
  // looking further and sends whatever does not begin with "C: ".
  std::vector<std::string> steps;
};

class AuthenticateTest : public FakeServerTest {
 protected:
  // Dials a server playing `script` with the transcript going to
  // transcript_, so that a case can look at both.
  Client DialScript(testsupport::ScriptedServer& server, const Script& script, bool expose = false,
                    const std::function<void(Config&)>& adjust = {}) {
    // The whole conversation is handed over before Start, so that the server can play it while the
    // test goes on to run the client.
    server.Send(script.greeting);
    for (const auto& step : script.steps) {
      if (step.rfind("C: ", 0) == 0) {
        server.Expect(step.substr(3));
      } else {
        server.Send(step.substr(3));
      }
    }
    server.Start();
    Config cfg = ServerConfig();
    // The server passed in takes the place of the fixture's own, so a test can go through several
    // servers, one per case.
    cfg.port = server.Port();
    cfg.exposeCredentials = expose;
    // Runs after the other settings, so a case can override any of them.
    if (adjust) adjust(cfg);
    // Leaves just the lines of this connection in the transcript when a test dials more than once.
    transcript_.Clear();
    auto client = Client::Dial(ctx_, cfg);
    EXPECT_TRUE(client.Ok()) << client.Err();
    return std::move(client.Value());
  }

  // The OAUTHBEARER message contains the port, which is known only when the server exists. Unlike
  // the XOAUTH2 response it can therefore be no constant and has to be worked out for each server.
  std::string BearerResponse(int port) {
    return Base64Encode(*OAuthBearerMessage(kUser, "127.0.0.1", port, kToken));
  }
};

TEST_F(AuthenticateTest, OAuthPicksTheMechanismAndSendsTheResponse) {
  struct Case {
    std::string name;
    OAuthMechanism mechanism;
    Script script;  // "{bearer}" stands for the OAUTHBEARER response
  };
  const std::string x = std::string(kXOAuth2Response);
  // The tags show which commands are sent. Capabilities are asked for only if the greeting did not
  // list them, which moves AUTHENTICATE from A1 to A2. The response goes on the command line with
  // SASL-IR and otherwise waits for the server's "+", with or without a space behind it. Untagged
  // data during the exchange must not be taken for its end. A forced mechanism is used even if the
  // server does not announce it.
  const Case cases[] = {
      {"Exchange Online: capabilities asked for, XOAUTH2 with SASL-IR",
       OAuthMechanism::kAuto,
       {"* OK The Microsoft Exchange IMAP4 service is ready.",
        {"C: A1 CAPABILITY", fmt::format("S: * CAPABILITY {}", kExchangeCaps), "S: A1 OK done",
         "C: A2 AUTHENTICATE XOAUTH2 " + x, "S: A2 OK AUTHENTICATE completed."}}},
      {"XOAUTH2 without SASL-IR waits for the continuation",
       OAuthMechanism::kAuto,
       {"* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready",
        {"C: A1 AUTHENTICATE XOAUTH2", "S: + ", "C: " + x, "S: A1 OK done"}}},
      {"Google: OAUTHBEARER preferred",
       OAuthMechanism::kAuto,
       {fmt::format("* OK [CAPABILITY {}] Gimap ready", kGoogleCaps),
        {"C: A1 AUTHENTICATE OAUTHBEARER {bearer}", "S: A1 OK anna@example.com authenticated"}}},
      {"OAUTHBEARER without SASL-IR, untagged data on the way",
       OAuthMechanism::kAuto,
       {"* OK [CAPABILITY IMAP4rev1 AUTH=OAUTHBEARER AUTH=XOAUTH2] ready",
        {"C: A1 AUTHENTICATE OAUTHBEARER", "S: +", "C: {bearer}", "S: * CAPABILITY IMAP4rev1 IDLE",
         "S: A1 OK [CAPABILITY IMAP4rev1 IDLE] done"}}},
      {"XOAUTH2 forced where both are offered",
       OAuthMechanism::kXOAuth2,
       {fmt::format("* OK [CAPABILITY {}] Gimap ready", kGoogleCaps),
        {"C: A1 AUTHENTICATE XOAUTH2 " + x, "S: A1 OK"}}},
      {"OAUTHBEARER forced where it is not announced",
       OAuthMechanism::kOAuthBearer,
       {"* OK ready",
        {"C: A1 CAPABILITY", fmt::format("S: * CAPABILITY {}", kExchangeCaps), "S: A1 OK",
         "C: A2 AUTHENTICATE OAUTHBEARER {bearer}", "S: A2 OK"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedServer server;
    Script script = c.script;
    for (auto& step : script.steps) {
      if (auto at = step.find("{bearer}"); at != std::string::npos) {
        // 8 is the length of "{bearer}". The replacement is made in a copy of the script, since
        // the table is const and the port differs from server to server.
        step.replace(at, 8, BearerResponse(server.Port()));
      }
    }
    Client client = DialScript(server, script);
    auto err = client.AuthenticateOAuth(ctx_, kUser, kToken, c.mechanism);
    EXPECT_FALSE(err) << err;
    // Checked besides the client's own result, because the client could report success after
    // sending other lines than the script expects.
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

TEST_F(AuthenticateTest, RefusedTokenIsAnsweredAndReportedWithoutTheToken) {
  struct Case {
    std::string mechanism;
    std::string caps;
    std::string answer;  // to the server's report, as RFC 7628 3.2.3 and Google ask
  };
  // The answers differ by mechanism: XOAUTH2 sends an empty line, OAUTHBEARER the single byte
  // 0x01, which is AQ== in base64.
  const Case cases[] = {
      {"XOAUTH2", std::string(kExchangeCaps), ""},
      {"OAUTHBEARER", std::string(kGoogleCaps), "AQ=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mechanism);
    testsupport::ScriptedServer server;
    // {any} leaves the response open, since its exact bytes are the subject of the test before
    // this one. No mechanism is forced either: the capabilities of each case lead to the one it
    // names.
    Client client = DialScript(
        server, {fmt::format("* OK [CAPABILITY {}] ready", c.caps),
                 {"C: A1 AUTHENTICATE " + c.mechanism + " {any}", fmt::format("S: + {}", kRefusal),
                  "C: " + c.answer, "S: A1 NO AUTHENTICATE failed."}});
    auto err = client.AuthenticateOAuth(ctx_, kUser, kToken);
    EXPECT_TRUE(base::Is(err, ErrAuthFailed)) << err;
    // The text joins the mechanism, the server's words and the fields decoded from its report. The
    // full comparison also shows that the token is not in it.
    EXPECT_EQ(err.Message(), "imap: authentication failed: AUTHENTICATE " + c.mechanism +
                                 ": AUTHENTICATE failed. (status 401, schemes bearer, scope "
                                 "https://outlook.office.com/.default)");
    EXPECT_THAT(server.Finish(), IsEmpty());
    // The client's answer to the report is masked like any other line it sends within the
    // exchange, although it holds no secret.
    EXPECT_THAT(transcript_.Text(), HasSubstr("\nC: ***\nS: A1 NO AUTHENTICATE failed.\n"));
  }
}

// SignIn asks its settings for the token and, when the server refuses it,
// reports it and tries one fresh token: an expired or revoked token is
// replaced without a reconnect, while a token the server refuses whatever
// happens ends after the second try.
TEST_F(AuthenticateTest, SignInTriesOneFreshTokenAfterARefusal) {
  const auto xoauth2 = [](std::string_view token) {
    return Base64Encode(*XOAuth2Message(kUser, token));
  };
  const std::string caps = fmt::format("* OK [CAPABILITY {}] ready", kExchangeCaps);
  // One refused try from start to end: the command with the token, the server's report, the
  // client's empty answer and the tagged NO. The server sends its NO only after that empty line,
  // so a client that left it out would wait in vain.
  const auto refused = [&](const std::string& tag, std::string_view token) {
    return std::vector<std::string>{"C: " + tag + " AUTHENTICATE XOAUTH2 " + xoauth2(token),
                                    fmt::format("S: + {}", kRefusal),
                                    "C: ", "S: " + tag + " NO AUTHENTICATE failed."};
  };
  struct Case {
    std::string name;
    std::vector<std::string> tokens;  // what the source gives, in turn; "!" fails
    std::vector<std::string> steps;
    std::vector<std::string> wantRefused;
    std::string wantError;  // empty: signed in
  };
  // Both sequences begin with the refusal of "old" under A1 and go on with "new" under A2, on the
  // same connection.
  std::vector<std::string> twiceRefused = refused("A1", "old");
  for (auto& step : refused("A2", "new")) twiceRefused.push_back(step);
  std::vector<std::string> renewed = refused("A1", "old");
  renewed.push_back("C: A2 AUTHENTICATE XOAUTH2 " + xoauth2("new"));
  renewed.push_back("S: A2 OK AUTHENTICATE completed.");
  const std::string refusal =
      "imap: authentication failed: AUTHENTICATE XOAUTH2: AUTHENTICATE failed. (status 401, "
      "schemes bearer, scope https://outlook.office.com/.default)";
  // When the source gives "old" a second time, it has been asked twice but the token is sent just
  // once: what the server has refused is not tried again, and the first refusal is the result.
  // When the source itself fails, its error is what the caller sees, even after a refusal.
  const Case cases[] = {
      {"accepted at once",
       {"old"},
       {"C: A1 AUTHENTICATE XOAUTH2 " + xoauth2("old"), "S: A1 OK"},
       {},
       ""},
      {"expired token replaced", {"old", "new"}, renewed, {"old"}, ""},
      {"fresh token refused too", {"old", "new"}, twiceRefused, {"old", "new"}, refusal},
      {"the source has no other token", {"old", "old"}, refused("A1", "old"), {"old"}, refusal},
      {"no token at all: nothing is sent", {"!"}, {}, {}, "oauth2 token: no token here"},
      {"no fresh token after a refusal",
       {"old", "!"},
       refused("A1", "old"),
       {"old"},
       "oauth2 token: no token here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedServer server;
    size_t next = 0;
    std::vector<std::string> reported;
    // The callbacks hold references to next, reported and c. These are declared before the client
    // and so outlive it.
    Client client = DialScript(server, {caps, c.steps}, false, [&](Config& cfg) {
      cfg.username = std::string(kUser);
      cfg.mechanism = OAuthMechanism::kXOAuth2;
      cfg.accessToken = [&](const base::Context&) -> base::Result<std::string> {
        // at() throws when the source is asked more often than the case has tokens, so a third try
        // cannot pass unnoticed.
        const std::string token = c.tokens.at(next++);
        if (token == "!") return base::Error::New("no token here");
        return token;
      };
      cfg.tokenRefused = [&](const std::string& token) { reported.push_back(token); };
    });
    auto err = client.SignIn(ctx_);
    EXPECT_EQ(err ? err.Message() : "", c.wantError);
    EXPECT_EQ(reported, c.wantRefused);
    EXPECT_EQ(next, c.tokens.size()) << "every token the case offers is asked for";
    EXPECT_THAT(server.Finish(), IsEmpty());
    // Holds also in the cases that do send the new token, because the transcript masks the
    // response.
    EXPECT_THAT(transcript_.Text(), Not(HasSubstr(xoauth2("new"))));
  }
}

TEST_F(AuthenticateTest, ChallengeBeyondTheMechanismIsCancelled) {
  testsupport::ScriptedServer server;
  // PLAIN has said all it has to say in its one response. A further "+" is answered with "*", by
  // which a client cancels AUTHENTICATE, and the server then ends the command with BAD.
  Client client = DialScript(server, {"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] ready",
                                      {fmt::format("C: A1 AUTHENTICATE PLAIN {}", kPlainResponse),
                                       "S: + more?", "C: *", "S: A1 BAD cancelled"}});
  auto err = client.AuthenticatePlain(ctx_, "user", "secret");
  EXPECT_EQ(err.Message(), "authenticate plain: imap: server said BAD: cancelled");
  // BAD speaks of the exchange and not of the password, so it must not look like refused
  // credentials to the caller.
  EXPECT_FALSE(base::Is(err, ErrAuthFailed));
  EXPECT_THAT(server.Finish(), IsEmpty());
}

// Nothing goes out: the next command still carries the first tag.
TEST_F(AuthenticateTest, RefusedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::string greeting;
    std::function<base::Error(Client&)> run;
    const base::Error* want;
  };
  const base::Context& ctx = ctx_;
  // Where the greeting lists no capabilities, the text must be checked even before they are asked
  // for, since the script expects NOOP as the first command. Sent raw, the second case's user name
  // would end its line and make A1 LOGOUT a command of its own. In the last case LOGIN is
  // forbidden and PLAIN is not offered, so nothing is left to try.
  const Case cases[] = {
      {"no OAuth mechanism offered", "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] ready",
       [&](Client& c) { return c.AuthenticateOAuth(ctx, kUser, kToken); }, &ErrNoMechanism},
      {"user with CRLF", "* OK ready",
       [&](Client& c) { return c.AuthenticateOAuth(ctx, "anna\r\nA1 LOGOUT", kToken); },
       &ErrUnsafeText},
      {"token with LF", "* OK ready",
       [&](Client& c) { return c.AuthenticateOAuth(ctx, kUser, "tok\nen"); }, &ErrUnsafeText},
      {"plain password with CR", "* OK ready",
       [&](Client& c) { return c.AuthenticatePlain(ctx, "user", "se\rcret"); }, &ErrUnsafeText},
      {"LOGINDISABLED without AUTH=PLAIN",
       "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED AUTH=GSSAPI] ready",
       [&](Client& c) { return c.Login(ctx, "user", "secret"); }, &ErrNoMechanism},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedServer server;
    Client client = DialScript(server, {c.greeting, {"C: A1 NOOP", "S: A1 OK"}});
    auto err = c.run(client);
    EXPECT_TRUE(base::Is(err, *c.want)) << err;
    EXPECT_FALSE(client.Noop(ctx_));
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

TEST_F(AuthenticateTest, NoMechanismNamesWhatTheServerOffers) {
  testsupport::ScriptedServer server;
  // The script has no steps, as the greeting already tells the client all it needs to give up. The
  // message lists the AUTH= entries and leaves out IMAP4rev1.
  Client client =
      DialScript(server, {"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=LOGIN] ready", {}});
  EXPECT_EQ(client.AuthenticateOAuth(ctx_, kUser, kToken).Message(),
            "imap: no sign-in mechanism in common: the server offers neither AUTH=OAUTHBEARER nor "
            "AUTH=XOAUTH2 (AUTH=PLAIN AUTH=LOGIN)");
  EXPECT_THAT(server.Finish(), IsEmpty());
}

TEST_F(AuthenticateTest, LoginFallsBackToPlainOnce) {
  struct Case {
    std::string name;
    bool askCapabilities;  // the caller asked before logging in
    Script script;
    std::string message;  // of Login's error; empty for success
  };
  // Carries the tag A1, so it fits only the cases in which AUTHENTICATE is the first command; the
  // others write out their tags.
  const std::string plainIR = fmt::format("C: A1 AUTHENTICATE PLAIN {}", kPlainResponse);
  // The cases settle when PLAIN is tried. With LOGINDISABLED it takes the place of LOGIN, which is
  // not sent at all. After a plain NO it is tried once, provided that the server is known to offer
  // it, and if that fails too the error names both refusals. [AUTHENTICATIONFAILED] means that the
  // credentials themselves were judged wrong, so a second try would repeat them for nothing. BAD
  // is no refusal and ends the attempt as well.
  const Case cases[] = {
      {"LOGINDISABLED with SASL-IR",
       false,
       {"* OK [CAPABILITY IMAP4rev1 SASL-IR LOGINDISABLED AUTH=PLAIN] ready",
        {plainIR, "S: A1 OK"}},
       ""},
      {"LOGINDISABLED without SASL-IR",
       false,
       {"* OK [CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=PLAIN] ready",
        {"C: A1 AUTHENTICATE PLAIN", "S: + ", fmt::format("C: {}", kPlainResponse),
         "S: A1 NO [AUTHENTICATIONFAILED] Authentication failed.", "C: A2 NOOP", "S: A2 OK"}},
       "imap: authentication failed: AUTHENTICATE PLAIN: [AUTHENTICATIONFAILED] Authentication "
       "failed."},
      {"Exchange Online refuses both",
       true,
       {"* OK The Microsoft Exchange IMAP4 service is ready.",
        {"C: A1 CAPABILITY", fmt::format("S: * CAPABILITY {}", kExchangeCaps), "S: A1 OK",
         R"(C: A2 LOGIN "user" "secret")", "S: A2 NO Basic authentication is disabled.",
         fmt::format("C: A3 AUTHENTICATE PLAIN {}", kPlainResponse),
         "S: A3 NO Basic authentication is disabled.", "C: A4 NOOP", "S: A4 OK"}},
       "imap: authentication failed: AUTHENTICATE PLAIN: Basic authentication is disabled. (after "
       "LOGIN was refused: Basic authentication is disabled.)"},
      {"PLAIN accepted after LOGIN refused",
       false,
       {fmt::format("* OK [CAPABILITY {}] ready", kExchangeCaps),
        {R"(C: A1 LOGIN "user" "secret")", "S: A1 NO LOGIN not allowed here",
         fmt::format("C: A2 AUTHENTICATE PLAIN {}", kPlainResponse), "S: A2 OK"}},
       ""},
      {"wrong password: no second try",
       false,
       {fmt::format("* OK [CAPABILITY {}] ready", kExchangeCaps),
        {R"(C: A1 LOGIN "user" "secret")", "S: A1 NO [AUTHENTICATIONFAILED] Invalid credentials",
         "C: A2 NOOP", "S: A2 OK"}},
       "imap: authentication failed: [AUTHENTICATIONFAILED] Invalid credentials"},
      {"BAD: no second try",
       false,
       {fmt::format("* OK [CAPABILITY {}] ready", kExchangeCaps),
        {R"(C: A1 LOGIN "user" "secret")", "S: A1 BAD syntax", "C: A2 NOOP", "S: A2 OK"}},
       "login: imap: server said BAD: syntax"},
      {"capabilities unknown: LOGIN alone, as before",
       false,
       {"* OK ready",
        {R"(C: A1 LOGIN "user" "secret")", "S: A1 NO Basic authentication is disabled.",
         "C: A2 NOOP", "S: A2 OK"}},
       "imap: authentication failed: Basic authentication is disabled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedServer server;
    Client client = DialScript(server, c.script);
    // Login does not ask for capabilities by itself, as the last case shows. Where the greeting
    // lacks them and the fallback is wanted, they have to be fetched first, which uses up the tag
    // A1.
    if (c.askCapabilities) {
      ASSERT_TRUE(client.Capability(ctx_).Ok());
    }
    auto err = client.Login(ctx_, "user", "secret");
    // For the cases that sign in, Message() of no error has to be the empty string.
    EXPECT_EQ(err.Message(), c.message);
    if (err) {
      EXPECT_TRUE(base::Is(err, ErrAuthFailed) || base::Is(err, ErrServerBAD)) << err;
      // The NOOP's tag shows that nothing else was sent.
      EXPECT_FALSE(client.Noop(ctx_));
    }
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

// Signing in changes the capabilities: the next sign-in asks again.
TEST_F(AuthenticateTest, CapabilitiesAreAskedForAgainAfterSigningIn) {
  testsupport::ScriptedServer server;
  // The first sign-in goes without SASL-IR and waits for the "+". Before the second, CAPABILITY is
  // sent again, and the new list takes effect at once: with SASL-IR in it, the response now goes
  // on the command line.
  Client client = DialScript(
      server, {"* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready",
               {"C: A1 AUTHENTICATE XOAUTH2", "S: + ", fmt::format("C: {}", kXOAuth2Response),
                "S: A1 OK", "C: A2 CAPABILITY", "S: * CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2",
                "S: A2 OK", fmt::format("C: A3 AUTHENTICATE XOAUTH2 {}", kXOAuth2Response),
                "S: A3 NO already signed in"}});
  EXPECT_FALSE(client.AuthenticateOAuth(ctx_, kUser, kToken));
  // The NO to the second command serves just to end the script; it must come out as a failed
  // sign-in.
  EXPECT_TRUE(base::Is(client.AuthenticateOAuth(ctx_, kUser, kToken), ErrAuthFailed));
  EXPECT_THAT(server.Finish(), IsEmpty());
}

// The clear-text greeting's list may be forged to steer the sign-in: after
// STARTTLS it counts no more, and LOGIN goes out as it would without it.
TEST_F(AuthenticateTest, CapabilitiesOfTheClearTextGreetingAreDroppedByStartTLS) {
  // The client has to trust the CA behind the scripted server's certificate, or the handshake
  // after STARTTLS would fail. It is set before Dial for that reason.
  setenv("SSL_CERT_FILE", testsupport::SharedTLSFiles().caFile.c_str(), 1);
  // If the greeting's list still counted, LOGINDISABLED would make the client send AUTHENTICATE
  // PLAIN. Expecting LOGIN as A2 shows that the list is gone, and also that no CAPABILITY is sent
  // in between.
  server_.Send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED AUTH=PLAIN SASL-IR] ready")
      .Expect("A1 STARTTLS")
      .Send("A1 OK Begin TLS now")
      .StartTLS()
      .Expect(R"(A2 LOGIN "user" "secret")")
      .Send("A2 OK logged in");
  server_.Start();
  Config cfg = ServerConfig();
  // With plain text not allowed, the client has to upgrade the connection with STARTTLS before it
  // signs in.
  cfg.insecurePlaintext = false;
  auto client = Client::Dial(ctx_, cfg);
  ASSERT_TRUE(client.Ok()) << client.Err();
  EXPECT_FALSE(client->Login(ctx_, "user", "secret"));
  ExpectScriptDone();
}

TEST_F(AuthenticateTest, TranscriptMasksEveryPayloadUnlessExposed) {
  for (bool expose : {false, true}) {
    SCOPED_TRACE(expose);
    const std::string shown = expose ? std::string(kXOAuth2Response) : "***";
    {
      // Each of the three blocks has a server and a client of its own, so the tags start at A1
      // again and the transcript holds just that block's lines.
      testsupport::ScriptedServer server;
      Client client =
          DialScript(server,
                     {fmt::format("* OK [CAPABILITY {}] ready", kExchangeCaps),
                      {fmt::format("C: A1 AUTHENTICATE XOAUTH2 {}", kXOAuth2Response),
                       fmt::format("S: + {}", kRefusal), "C: ", "S: A1 NO AUTHENTICATE failed."}},
                     expose);
      EXPECT_TRUE(client.AuthenticateOAuth(ctx_, kUser, kToken));
      EXPECT_THAT(server.Finish(), IsEmpty());
      // The server's report is readable in both modes; what is masked is what the client sends.
      // The empty answer shows as nothing when exposed and as *** when masked, so the mask does
      // not tell that the line was empty.
      EXPECT_THAT(transcript_.Text(),
                  HasSubstr(fmt::format("C: A1 AUTHENTICATE XOAUTH2 {}\nS: + {}\nC: {}\n", shown,
                                        kRefusal, expose ? "" : "***")));
    }
    {
      testsupport::ScriptedServer server;
      // Without SASL-IR the response is a line of its own, with no command in front of it to
      // recognise it by. The masking has to follow from the exchange that is under way, and it
      // covers the AQ== sent later as well.
      Client client = DialScript(server,
                                 {"* OK [CAPABILITY IMAP4rev1 AUTH=OAUTHBEARER] ready",
                                  {"C: A1 AUTHENTICATE OAUTHBEARER", "S: + ", "C: {any}",
                                   fmt::format("S: + {}", kRefusal), "C: AQ==", "S: A1 NO failed"}},
                                 expose);
      EXPECT_TRUE(client.AuthenticateOAuth(ctx_, kUser, kToken));
      EXPECT_THAT(server.Finish(), IsEmpty());
      // Worked out again from the port, because the script took the response as {any}.
      const std::string bearer = BearerResponse(server.Port());
      EXPECT_THAT(
          transcript_.Text(),
          HasSubstr(fmt::format("C: A1 AUTHENTICATE OAUTHBEARER\nS: + \nC: {}\nS: + {}\n"
                                "C: {}\n",
                                expose ? bearer : "***", kRefusal, expose ? "AQ==" : "***")));
    }
    {
      testsupport::ScriptedServer server;
      // LOGINDISABLED turns Login into AUTHENTICATE PLAIN, so the password leaves in base64 and
      // not as an argument of LOGIN. This path has to be masked too.
      Client client =
          DialScript(server,
                     {"* OK [CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=PLAIN SASL-IR] x",
                      {fmt::format("C: A1 AUTHENTICATE PLAIN {}", kPlainResponse), "S: A1 OK"}},
                     expose);
      EXPECT_FALSE(client.Login(ctx_, "user", "secret"));
      EXPECT_THAT(server.Finish(), IsEmpty());
      EXPECT_THAT(transcript_.Text(),
                  HasSubstr(fmt::format("C: A1 AUTHENTICATE PLAIN {}\n",
                                        expose ? std::string(kPlainResponse) : "***")));
    }
  }
}

}  // namespace
}  // namespace imapclient
