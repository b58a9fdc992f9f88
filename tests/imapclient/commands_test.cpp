// Exact command lines, untagged data handling and error texts of the
// commands, IDLE, NOTIFY and envelope listing, against the scripted server.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_server_fixture.h"
#include "imapclient/net_conn.h"

namespace imapclient {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using CommandTest = FakeServerTest;

// The server sees the real password in both rounds; the setting changes just the transcript.
// Quotes and backslashes are escaped with a backslash in the quoted strings, so us"er travels as
// "us\"er", and the transcript shows the same escaped form.
TEST_F(CommandTest, LoginMasksThePasswordUnlessExposed) {
  for (bool expose : {false, true}) {
    SCOPED_TRACE(expose);
    testsupport::ScriptedServer server;
    server.Send("* OK ready").Expect(R"(A1 LOGIN "us\"er" "pa\\ss")").Send("A1 OK");
    server.Start();
    // Declared before the client so that it is destroyed after it: the config carries just a
    // pointer to the writer.
    base::StringWriter transcript;
    Config cfg = ServerConfig();
    cfg.port = server.Port();
    cfg.debugWriter = &transcript;
    cfg.exposeCredentials = expose;
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_TRUE(client.Ok());
    EXPECT_FALSE(client->Login(ctx_, "us\"er", "pa\\ss"));
    EXPECT_THAT(transcript.Text(), HasSubstr(expose ? R"(C: A1 LOGIN "us\"er" "pa\\ss")"
                                                    : R"(C: A1 LOGIN "us\"er" "***")"));
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

// A refusal counts as an authentication failure by its response code or by its text, since the
// second case has no code at all. A NO with another code and a BAD stay ordinary server errors
// with the "login: " prefix, so a caller can tell wrong credentials from a server that is busy.
TEST_F(CommandTest, LoginRefusalsTellAuthFailuresApart) {
  struct Case {
    std::string completion;
    std::string message;
    bool authFailed;
  };
  // The status word matches in any case, as the lower-case "no" shows, and the messages keep the
  // server's text, including a response code where there is one.
  const Case cases[] = {
      {"A1 NO [AUTHENTICATIONFAILED] Invalid credentials",
       "imap: authentication failed: [AUTHENTICATIONFAILED] Invalid credentials", true},
      {"A1 no Authentication failed.", "imap: authentication failed: Authentication failed.", true},
      {"A1 NO [UNAVAILABLE] try later", "login: imap: server said NO: [UNAVAILABLE] try later",
       false},
      {"A1 BAD syntax", "login: imap: server said BAD: syntax", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.completion);
    testsupport::ScriptedServer server;
    // The untagged OK arrives between the command and its completion. Login has to read past it
    // and take its result from the line tagged A1.
    server.Send("* OK ready")
        .Expect(R"(A1 LOGIN "user" "secret")")
        .Send("* OK [ALERT] discarded")
        .Send(c.completion);
    server.Start();
    Config cfg = ServerConfig();
    cfg.port = server.Port();
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_TRUE(client.Ok());
    auto err = client->Login(ctx_, "user", "secret");
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(base::Is(err, ErrAuthFailed), c.authFailed);
    // The two kinds exclude each other: an authentication failure does not also match ErrServerNO,
    // although it came from a NO. Code that handles both kinds can test them in either order.
    EXPECT_EQ(base::Is(err, ErrServerNO) || base::Is(err, ErrServerBAD), !c.authFailed);
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

TEST_F(CommandTest, UnsafeTextIsRefusedBeforeAnythingIsSent) {
  // The script knows a single command, tagged A1. A refused call that sent a line or used up a tag
  // would make the CAPABILITY at the end miss this expectation.
  server_.Send("* OK ready").Expect("A1 CAPABILITY").Send("A1 OK");
  Client client = Dial();
  EXPECT_TRUE(base::Is(client.Login(ctx_, "user\r\nA9 DELETE INBOX", "x"), ErrUnsafeText));
  // The length is spelled out because a std::string built from the bare C string would end at the
  // NUL. The seven bytes are s, e, NUL, c, r, e, t.
  EXPECT_TRUE(base::Is(client.Login(ctx_, "user", std::string("se\0cret", 7)), ErrUnsafeText));
  EXPECT_TRUE(base::Is(client.Select(ctx_, "INBOX\n", false).Err(), ErrUnsafeText));
  EXPECT_TRUE(base::Is(client.Append(ctx_, "a\rb", {}, "m"), ErrUnsafeText));
  EXPECT_TRUE(base::Is(client.Store(ctx_, 1, kFlagAdd, {"k\r\n"}), ErrUnsafeText));
  // Text that is no single flag would store other or more flags than meant.
  EXPECT_TRUE(base::Is(client.Store(ctx_, 1, kFlagAdd, {"two words"}), ErrNotOneFlag));
  // "\\*" is no flag a message can carry; it stands in PERMANENTFLAGS to say that new keywords may
  // be created.
  EXPECT_TRUE(base::Is(client.AddFlags(ctx_, {1, 2}, {"\\*"}).Err(), ErrNotOneFlag));
  // Flags go out unquoted inside parentheses, so the ")" in this one would close the list early
  // and leave "b" outside it.
  EXPECT_TRUE(base::Is(client.Append(ctx_, "INBOX", {"a)b"}, "m"), ErrNotOneFlag));
  SearchCriteria byKeyword;
  // The keyword is written unquoted into the search command too. Sent as it stands, "x (ALL)"
  // would read as the keyword x followed by a second search key.
  byKeyword.flag = "x (ALL)";
  EXPECT_TRUE(base::Is(client.SearchUIDs(ctx_, byKeyword).Err(), ErrNotOneFlag));
  EXPECT_TRUE(client.Capability(ctx_).Ok());  // still A1: nothing was sent before
  ExpectScriptDone();
}

// A quoted string carries 7-bit text, so this password goes as a literal: the client announces its
// size, waits for "+" and then sends the raw bytes. The size counts bytes, not characters: eight
// letters, of which ä and ö take two bytes each in UTF-8, give {10}. The empty line expected after
// the literal is the end of the command line.
TEST_F(CommandTest, EightBitPasswordTravelsAsLiteral) {
  const std::string password = "pässwört";
  server_.Send("* OK ready")
      .Expect(R"(A1 LOGIN "user" {10})")
      .Send("+ OK")
      .ExpectLiteral(password)
      .Expect("")
      .Send("A1 OK");
  Client client = Dial();
  EXPECT_FALSE(client.Login(ctx_, "user", password));
  ExpectScriptDone();
  // The transcript names the literal by its size alone, which keeps the password out of it without
  // a mask like the "***" used for quoted passwords.
  EXPECT_THAT(transcript_.Text(),
              HasSubstr("C: A1 LOGIN \"user\" {10}\nS: + OK\nC: [10 bytes literal]\n"));
  EXPECT_THAT(transcript_.Text(), Not(HasSubstr(password)));
}

// The five bytes of "Büro" are announced but not sent, because the server completes the command
// instead of asking for them. The client has to take that NO as the result; sending the bytes
// anyway would make the server read them as a new command.
TEST_F(CommandTest, LiteralArgumentRefusedBeforeContinuation) {
  server_.Send("* OK ready")
      .Expect(R"(A1 UID SEARCH HEADER Subject {5})")
      .Send("A1 NO cannot search that");
  Client client = Dial();
  SearchCriteria bySubject;
  bySubject.header = "Subject";
  bySubject.value = "Büro";
  auto uids = client.SearchUIDs(ctx_, bySubject);
  ASSERT_FALSE(uids.Ok());
  EXPECT_EQ(uids.Err().Message(), "search: imap: server said NO: cannot search that");
  ExpectScriptDone();
}

// Names are written in UTF-8 and go out in modified UTF-7, quoted.
TEST_F(CommandTest, MailboxNamesTravelInModifiedUTF7) {
  // ü is U+00FC; the 16 bits 00FC, cut into groups of six, are 0, 15 and 48, which base64 writes
  // as "APw", so the name becomes "B&APw-ro". A plain "&" opens such a run and is therefore
  // written "&-".
  server_.Send("* OK ready")
      .Expect(R"(A1 SELECT "B&APw-ro")")
      .Send("A1 OK done")
      .Expect(R"(A2 SELECT "Eing&AOQ-nge")")
      .Send("A2 OK done")
      .Expect(R"(A3 APPEND "Rechnungen &- Belege" {1})")
      .Send("A3 NO [TRYCREATE] no such mailbox");
  Client client = Dial();
  EXPECT_TRUE(client.Select(ctx_, "Büro", false).Ok());
  // A name that is already valid modified UTF-7 goes out unchanged. Encoding it again would turn
  // its "&" into "&-" and name another mailbox.
  EXPECT_TRUE(client.Select(ctx_, "Eing&AOQ-nge", false).Ok()) << "already encoded";
  EXPECT_EQ(client.Append(ctx_, "Rechnungen & Belege", {}, "m").Message(),
            "append: imap: server said NO: [TRYCREATE] no such mailbox");
  // The byte FC is ü in Latin-1 but not valid UTF-8. The script holds no fourth command, so the
  // name has to be refused on the client's side.
  EXPECT_FALSE(client.Select(ctx_, "B\xfcro", false).Ok()) << "not UTF-8: refused unsent";
  ExpectScriptDone();
}

// Each list replaces the one before it rather than adding to it: IDLE stands in the first list
// alone and is gone from the result. Names keep the server's spelling, and several spaces in a row
// yield no empty entries.
TEST_F(CommandTest, CapabilityKeepsTheLastList) {
  server_.Send("* OK ready")
      .Expect("A1 CAPABILITY")
      .Send("* CAPABILITY IMAP4rev1 IDLE")
      .Send("* capability IMAP4rev1  condstore   NOTIFY")
      .Send("A1 OK")
      .Expect("A2 CAPABILITY")
      .Send("* CAPABILITY IMAP4rev1 CONDSTORE NOTIFY")
      .Send("A2 OK")
      .Expect("A3 CAPABILITY")
      .Send("A3 NO not now")
      .Expect("A4 CAPABILITY")
      .Send("A4 BAD what");
  Client client = Dial();
  auto caps = client.Capability(ctx_);
  ASSERT_TRUE(caps.Ok());
  EXPECT_THAT(*caps, ElementsAre("IMAP4rev1", "condstore", "NOTIFY"));
  // The support queries ask the server afresh: this one sends A2 and the next one A3, so nothing
  // is answered from the list read before.
  EXPECT_TRUE(client.SupportsCondStore(ctx_));
  EXPECT_FALSE(client.SupportsIdle(ctx_));  // NO: false without error
  // Unlike the query above, which turns a NO into false, a direct call hands the refusal to the
  // caller.
  auto bad = client.Capability(ctx_);
  EXPECT_EQ(bad.Err().Message(), "imap: server said BAD: what");
  ExpectScriptDone();
}

// Response codes are picked up from untagged OK lines and from the tagged completion alike; INBOX
// gets its HIGHESTMODSEQ and its access mode from the latter. A code whose value is no number is
// passed over without failing the select.
TEST_F(CommandTest, SelectReadsTheResponseCodes) {
  server_.Send("* OK ready")
      .Expect(R"(A1 SELECT "INBOX" (CONDSTORE))")
      .Send("* 3 EXISTS")
      .Send("* OK [UIDVALIDITY 1700000000] UIDs valid")
      .Send("* OK [UIDNEXT 42] Predicted next UID")
      .Send("* OK [HIGHESTMODSEQ nonsense] ignored")
      .Send("* OK [PERMANENTFLAGS (\\Seen \\Deleted vemla-xrechnung)] Limited")
      .Send("A1 OK [READ-WRITE] [HIGHESTMODSEQ 18446744073709551615] done")
      .Expect(R"(A2 SELECT "Archiv/2024")")
      .Send("* OK [UIDVALIDITY 5] x")
      .Send("* OK [PERMANENTFLAGS (\\Seen \\*)] Limited")
      .Send("A2 OK [READ-ONLY] done")
      .Expect(R"(A3 SELECT "Gone")")
      .Send("A3 NO [NONEXISTENT] Mailbox doesn't exist");
  Client client = Dial();
  // The last argument asks for CONDSTORE; the two later selects pass false and go out without the
  // parameter.
  auto info = client.Select(ctx_, "INBOX", true);
  ASSERT_TRUE(info.Ok()) << info.Err();
  EXPECT_EQ(info->uidValidity, 1700000000u);
  EXPECT_EQ(info->uidNext, 42u);
  // This is 2^64 - 1, the largest value of an unsigned 64-bit number, so a signed or narrower type
  // on the way would show here.
  EXPECT_EQ(info->highestModSeq, 18446744073709551615u);
  EXPECT_FALSE(info->readOnly);
  EXPECT_TRUE(info->KeepsKeyword("Vemla-XRechnung"));  // keywords match in any case
  // INBOX lists its keywords without "\\*", so a keyword outside the list is not expected to stay.
  EXPECT_FALSE(info->KeepsKeyword("other"));
  auto plain = client.Select(ctx_, "Archiv/2024", false);
  ASSERT_TRUE(plain.Ok());
  EXPECT_EQ(plain->uidValidity, 5u);
  // The server said nothing of UIDNEXT or HIGHESTMODSEQ for this mailbox. Zero means "not told",
  // and also shows that no value of INBOX was carried over.
  EXPECT_EQ(plain->uidNext, 0u);
  EXPECT_EQ(plain->highestModSeq, 0u);
  EXPECT_TRUE(plain->readOnly);
  EXPECT_TRUE(plain->KeepsKeyword("other"));  // "\\*": any new keyword stays
  // Selected() reflects the latest successful select, here the second of the two.
  EXPECT_EQ(client.Selected().uidValidity, 5u);
  auto gone = client.Select(ctx_, "Gone", false);
  EXPECT_EQ(gone.Err().Message(),
            "select: imap: server said NO: [NONEXISTENT] Mailbox doesn't exist");
  ExpectScriptDone();
}

// Several SEARCH lines add up to one result, and a trailing "(MODSEQ 917)" is not taken for UIDs.
// UIDs at or below uidAfter are dropped on the client's side, whatever the server returned.
TEST_F(CommandTest, SearchCollectsAndFilters) {
  server_.Send("* OK ready")
      .Expect("A1 UID SEARCH ALL")
      .Send("* SEARCH 3 7")
      .Send("* SEARCH 12")
      .Send("A1 OK")
      .Expect("A2 UID SEARCH UID 42:* MODSEQ 900")
      .Send("* SEARCH 41 42 50 (MODSEQ 917)")
      .Send("A2 OK")
      .Expect("A3 UID SEARCH UID 51:*")
      .Send("* SEARCH 50")
      .Send("A3 OK")
      .Expect("A4 UID SEARCH KEYWORD x")
      .Send("A4 BAD bad keyword");
  Client client = Dial();
  EXPECT_THAT(*client.SearchUIDs(ctx_, {}), ElementsAre(3, 7, 12));
  SearchCriteria resume;
  // "After 41" is sent as the range 42:*. The server answers 41, 42 and 50, and the 41 is filtered
  // out.
  resume.uidAfter = 41;
  resume.modSeq = 900;
  EXPECT_THAT(*client.SearchUIDs(ctx_, resume), ElementsAre(42, 50));
  SearchCriteria atTop;
  // With 50 as the highest UID, 51:* is read as 50:51, since the ends of a range may stand in
  // either order. The server rightly answers 50, and the client has to drop it, or a caller
  // resuming from 50 would get the same message again and again.
  atTop.uidAfter = 50;  // n:* always matches the highest UID
  auto none = client.SearchUIDs(ctx_, atTop);
  ASSERT_TRUE(none.Ok());
  EXPECT_THAT(*none, IsEmpty());
  SearchCriteria keyword;
  keyword.flag = "x";
  EXPECT_EQ(client.SearchUIDs(ctx_, keyword).Err().Message(),
            "search: imap: server said BAD: bad keyword");
  ExpectScriptDone();
}

// Four answers that must stay distinct: NIL in place of the body and no FETCH response at all both
// mean "not found", a literal of size zero is a message with an empty body, and a connection lost
// inside a literal is a read error.
TEST_F(CommandTest, FetchBodyNeedsALiteral) {
  server_.Send("* OK ready")
      .Expect("A1 UID FETCH 5 BODY.PEEK[]")
      .Send("* 1 FETCH (UID 5 BODY[] NIL)")
      .Send("A1 OK")
      .Expect("A2 UID FETCH 6 BODY.PEEK[]")
      .Send("A2 OK no such message")
      .Expect("A3 UID FETCH 7 BODY.PEEK[]")
      .Send("* 2 FETCH (UID 7 BODY[] {0}")
      .Send(" FLAGS (\\Seen))")
      .Send("A3 OK")
      .Expect("A4 UID FETCH 8 BODY.PEEK[]")
      .Send("* 3 FETCH (UID 8 BODY[] {5}")
      .SendRaw("ab")
      .Close();
  Client client = Dial();
  EXPECT_TRUE(base::Is(client.FetchBody(ctx_, 5).Err(), ErrMessageNotFound));
  auto missing = client.FetchBody(ctx_, 6);
  EXPECT_TRUE(missing.Err().SameAs(ErrMessageNotFound));
  // The response goes on after the empty literal with the flags, so the client must read on to the
  // closing parenthesis before it looks for the completion.
  auto empty = client.FetchBody(ctx_, 7);
  ASSERT_TRUE(empty.Ok()) << empty.Err();
  EXPECT_EQ(*empty, "");
  // Five bytes were announced and two came before the close. The part that did arrive is not
  // handed out as a body.
  auto cut = client.FetchBody(ctx_, 8);
  EXPECT_EQ(cut.Err().Message(), "fetch literal: unexpected EOF");
  ExpectScriptDone();
}

// Only what was read completely describes a message; everything else is left
// without an entry, so that the caller reads those messages whole.
TEST_F(CommandTest, FetchStructuresKeepsOnlyWhatItFullyRead) {
  const std::string plain =
      R"(("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 5 1 NIL NIL NIL NIL))";
  // UID 5 is read normally. UID 6 has NIL where the type belongs, UID 7 gets no answer, and UID 8
  // is described well once but then gets a response with an unknown item, which costs it the entry
  // it had. UID 9 sends its type as a four-byte literal in the middle of the structure and is
  // still complete. That leaves 5 and 9.
  server_.Send("* OK ready")
      .Expect("A1 UID FETCH 5:9 (UID BODYSTRUCTURE)")
      .Send("* 1 FETCH (UID 5 BODYSTRUCTURE " + plain + ")")
      .Send("* 2 FETCH (UID 6 BODYSTRUCTURE (NIL \"PLAIN\" NIL NIL NIL \"7BIT\" 5 1))")
      .Send("* 9 EXISTS")
      .Send("* 4 FETCH (UID 8 BODYSTRUCTURE " + plain + ")")
      .Send("* 4 FETCH (UID 8 X-UNKNOWN 1)")
      .Send("* 5 FETCH (UID 9 BODYSTRUCTURE ({4}")
      .SendRaw("TEXT")
      .Send(R"( "PLAIN" NIL NIL NIL "7BIT" 5 1 NIL NIL NIL NIL)))")
      .Send("A1 OK")
      .Expect("A2 UID FETCH 5 (UID BODYSTRUCTURE)")
      .Send("A2 BAD not now");
  Client client = Dial();
  auto structures = client.FetchStructures(ctx_, {5, 6, 7, 8, 9});
  ASSERT_TRUE(structures.Ok()) << structures.Err();
  std::vector<UID> described;
  // The check below compares in order, so it also expects the structures to come in ascending
  // order of UID.
  for (const auto& [uid, structure] : *structures) described.push_back(uid);
  EXPECT_THAT(described, ::testing::ElementsAre(5, 9));
  EXPECT_EQ(structures->at(9).type, "TEXT");
  EXPECT_EQ(structures->at(5).subtype, "PLAIN");

  // Unreadable answers leave gaps in the map, but a refused command fails the whole call.
  auto refused = client.FetchStructures(ctx_, {5});
  EXPECT_TRUE(base::Is(refused.Err(), ErrServerBAD)) << refused.Err();
  ExpectScriptDone();
}

// Results are grouped by message and keyed by the section name as the caller wrote it, not as the
// server echoed it: "2.mime" is found although the answer says BODY[2.MIME]. A message with a
// response that could not be read in full is left out as a whole, while one that merely lacks a
// section keeps the others.
TEST_F(CommandTest, FetchSectionsKeepsOnlyWhatItFullyRead) {
  // The header contains line breaks, which a quoted string cannot hold, so the server has to send
  // it as a literal of exactly this size.
  const std::string header = "Subject: x\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  server_.Send("* OK ready")
      .Expect("A1 UID FETCH 5:9 (UID BODY.PEEK[HEADER] BODY.PEEK[1.MIME] BODY.PEEK[2.mime])")
      // Literal, quoted and NIL, the section echoed in another case.
      .Send("* 1 FETCH (UID 5 BODY[HEADER] {" + std::to_string(header.size()) + "}")
      .SendRaw(header)
      .Send(R"( body[1.MIME] "Content-Type: text/plain" BODY[2.MIME] NIL))")
      // Two responses about one message, one with an origin and flags.
      .Send(R"(* 2 FETCH (UID 6 BODY[HEADER] ""))")
      .Send(R"(* 2 FETCH (FLAGS (\Seen) BODY[1.MIME]<0> "a" UID 6 MODSEQ (12)))")
      .Send("* 9 EXISTS")
      // A readable response, then one that repeats a section.
      .Send(R"(* 4 FETCH (UID 8 BODY[1.MIME] "a"))")
      .Send(R"(* 4 FETCH (UID 8 BODY[2.MIME] "a" BODY[2.MIME] "b"))")
      // A section specifier that is no plain word.
      .Send(R"(* 5 FETCH (UID 9 BODY[HEADER.FIELDS (CONTENT-TYPE)] "x"))")
      .Send("A1 OK")
      .Expect("A2 UID FETCH 5 (UID BODY.PEEK[1.MIME])")
      .Send("A2 BAD not now");
  Client client = Dial();
  auto texts = client.FetchSections(ctx_, {5, 6, 7, 8, 9}, {"HEADER", "1.MIME", "2.mime"});
  ASSERT_TRUE(texts.Ok()) << texts.Err();
  using Sections = std::map<std::string, std::string>;
  // For UID 5 the NIL becomes an empty text. UID 6 is put together from two responses and has no
  // "2.mime", because the server did not send it. UID 7 got no answer, UID 8 repeats a section,
  // which voids its earlier response too, and UID 9 has a specifier the client does not take.
  EXPECT_THAT(
      *texts,
      ElementsAre(std::pair<const UID, Sections>(5, Sections{{"1.MIME", "Content-Type: text/plain"},
                                                             {"2.mime", ""},
                                                             {"HEADER", header}}),
                  std::pair<const UID, Sections>(6, Sections{{"1.MIME", "a"}, {"HEADER", ""}})));

  auto refused = client.FetchSections(ctx_, {5}, {"1.MIME"});
  EXPECT_TRUE(base::Is(refused.Err(), ErrServerBAD)) << refused.Err();
  // Refused before anything is sent: the script has no more lines.
  EXPECT_FALSE(client.FetchSections(ctx_, {5}, {"1 BODY[]"}).Ok());
  // The list is checked as well as the names: "1.MIME" is accepted by itself in the call above,
  // but 101 entries of it are turned away unsent.
  EXPECT_FALSE(client.FetchSections(ctx_, {5}, std::vector<std::string>(101, "1.MIME")).Ok());
  ExpectScriptDone();
}

// Adding a keyword uses plain +FLAGS so that the server reports the resulting flags, which the
// client needs to confirm it. Removing uses .SILENT, as nothing is checked afterwards. Flags are
// atoms, not strings, and quoting them would be a syntax error.
TEST_F(CommandTest, StoreSendsFlagsUnquoted) {
  server_.Send("* OK ready")
      .Expect("A1 UID STORE 9 +FLAGS (vemla-xrechnung)")
      .Send("* 4 FETCH (UID 9 FLAGS (\\Seen vemla-xrechnung))")
      .Send("A1 OK")
      .Expect("A2 UID STORE 9 -FLAGS.SILENT (\\Seen $Junk)")
      .Send("A2 OK")
      .Expect("A3 UID STORE 9 +FLAGS ()")
      .Send("A3 NO read-only");
  Client client = Dial();
  // The untagged FETCH already lists the keyword, so no extra flags fetch follows; the next
  // command in the script is the removal, tagged A2.
  EXPECT_FALSE(client.Store(ctx_, 9, kFlagAdd, {"vemla-xrechnung"}));
  EXPECT_FALSE(client.Store(ctx_, 9, kFlagRemove, {"\\Seen", "$Junk"}));
  // A value of 7 goes out as +FLAGS, and the empty list still gets its parentheses. The server's
  // NO comes back without a prefix naming the step, unlike in Select or SearchUIDs.
  auto err = client.Store(ctx_, 9, static_cast<FlagOp>(7), {});
  EXPECT_EQ(err.Message(), "imap: server said NO: read-only");
  ExpectScriptDone();
}

// An added keyword counts only when the flags the server reports afterwards
// hold it: some servers answer OK and drop keywords they do not keep.
TEST_F(CommandTest, StoreChecksTheFlagsTheServerReports) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // to the STORE, then to a flags fetch if any
    bool fetchesFlags;
    std::string error;  // empty: stored
  };
  // Flags reported for UID 9 decide at once, with the keyword compared in any case. When the
  // answers to the STORE say nothing about UID 9, because they concern UID 8 or are missing, the
  // client asks for its flags with a second command.
  const Case cases[] = {
      {"kept, other data between",
       {"* 2 EXPUNGE", "* 4 FETCH (UID 9 FLAGS (Vemla-XRechnung))"},
       false,
       ""},
      {"dropped",
       {"* 4 FETCH (UID 9 FLAGS (\\Seen))"},
       false,
       "imap: server did not keep the keyword (it keeps no custom keywords): vemla-xrechnung "
       "missing from the message's flags"},
      {"another message's flags only", {"* 3 FETCH (UID 8 FLAGS (vemla-xrechnung))"}, true, ""},
      {"no answer with flags", {}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedServer server;
    server.Send("* OK ready").Expect("A1 UID STORE 9 +FLAGS (vemla-xrechnung)");
    for (const auto& reply : c.replies) server.Send(reply);
    server.Send("A1 OK");
    // Scripted for just those cases in which the STORE left the question open. In the others a
    // needless flags fetch would meet a script without a line for it.
    if (c.fetchesFlags) {
      server.Expect("A2 UID FETCH 9 (UID FLAGS)")
          .Send("* 4 FETCH (UID 9 FLAGS (\\Recent vemla-xrechnung))")
          .Send("A2 OK");
    }
    server.Start();
    Config cfg = ServerConfig();
    cfg.port = server.Port();
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_TRUE(client.Ok());
    auto err = client->Store(ctx_, 9, kFlagAdd, {"vemla-xrechnung"});
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(base::Is(err, ErrKeywordNotKept), !c.error.empty());
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

// Deleted by another client before the keyword came: the flags fetch finds
// nothing.
TEST_F(CommandTest, StoreOnAGoneMessageSaysSo) {
  // The STORE itself completes with OK, as a UID that no longer exists is no error to the server.
  // The gap shows when the flags fetch also returns nothing, and that must not pass for a stored
  // keyword.
  server_.Send("* OK ready")
      .Expect("A1 UID STORE 9 +FLAGS (vemla-xrechnung)")
      .Send("A1 OK")
      .Expect("A2 UID FETCH 9 (UID FLAGS)")
      .Send("A2 OK");
  Client client = Dial();
  EXPECT_TRUE(base::Is(client.Store(ctx_, 9, kFlagAdd, {"vemla-xrechnung"}), ErrMessageNotFound));
  ExpectScriptDone();
}

// Several messages at once: only those whose reported flags hold every
// keyword are confirmed; the caller stores the others alone.
TEST_F(CommandTest, AddFlagsConfirmsWhatTheServerReports) {
  // UIDs in a row are sent as a range, so 3, 4, 5 and 9 become 3:5,9. Unlike Store, AddFlags sends
  // no flags fetch for the messages left open: the next line in the script is already the second
  // STORE.
  server_.Send("* OK ready")
      .Expect("A1 UID STORE 3:5,9 +FLAGS (vemla-xrechnung)")
      .Send("* 1 FETCH (UID 3 FLAGS (\\Seen Vemla-XRechnung))")
      .Send("* 2 FETCH (UID 4 FLAGS (\\Seen))")            // dropped
      .Send("* 6 FETCH (UID 12 FLAGS (vemla-xrechnung))")  // not asked for
      .Send("* 4 FETCH (FLAGS (vemla-xrechnung))")         // no UID: whose?
      .Send("* 7 FETCH (UID 9 FLAGS (vemla-xrechnung))")
      .Send("* 7 FETCH (UID 9 FLAGS ())")  // the later answer wins
      .Send("A1 OK")                       // nothing about 5: gone, or not said
      .Expect("A2 UID STORE 7,9 +FLAGS (vemla-xrechnung)")
      .Send("A2 NO [LIMIT] too many keywords");
  Client client = Dial();
  auto kept = client.AddFlags(ctx_, {3, 4, 5, 9}, {"vemla-xrechnung"});
  ASSERT_TRUE(kept.Ok()) << kept.Err();
  // 4 came back without the keyword, 5 was not mentioned, and 9 lost it in its later answer. The
  // keyword on 12 and on the response without a UID confirms nothing.
  EXPECT_EQ(*kept, std::set<UID>{3});
  // A refusal fails the whole call instead of returning an empty set, which would read as "nothing
  // confirmed".
  auto refused = client.AddFlags(ctx_, {7, 9}, {"vemla-xrechnung"});
  EXPECT_TRUE(base::Is(refused.Err(), ErrServerNO)) << refused.Err();
  // Refused before anything is sent: the script has no more lines.
  EXPECT_TRUE(base::Is(client.AddFlags(ctx_, {7}, {"bad keyword"}).Err(), ErrNotOneFlag));
  ExpectScriptDone();
}

// The message may go out only after "+". Other untagged data before it is skipped, a NO ends the
// command with the message unsent, and a bare "+" without text is enough to go on.
TEST_F(CommandTest, AppendWaitsForTheContinuation) {
  const std::string message = "Subject: hi\r\n\r\nbody\r\n";
  server_.Send("* OK ready")
      .Expect(R"(A1 APPEND "INBOX" (\Seen $Info) {21})")
      .Send("* 3 EXISTS")
      .Send("+ Ready for literal data")
      .ExpectLiteral(message)
      .Expect("")
      .Send("A1 OK [APPENDUID 1 4] done")
      .Expect(R"(A2 APPEND "Missing" {21})")
      .Send("A2 NO [TRYCREATE] no such mailbox")
      .Expect(R"(A3 APPEND "INBOX" {21})")
      .Send("A3 OK too early")
      .Expect(R"(A4 APPEND "INBOX" {21})")
      .Send("+")
      .ExpectLiteral(message)
      .Expect("")
      .Send("A4 NO [OVERQUOTA] full");
  Client client = Dial();
  // A start value other than 0 and 4 shows that Append really writes the UID. It comes from the
  // second number of APPENDUID; the first is the mailbox's UIDVALIDITY.
  UID appended = 99;
  EXPECT_FALSE(client.Append(ctx_, "INBOX", {"\\Seen", "$Info"}, message, &appended));
  EXPECT_EQ(appended, 4u);
  EXPECT_EQ(client.Append(ctx_, "Missing", {}, message).Message(),
            "append: imap: server said NO: [TRYCREATE] no such mailbox");
  // An OK before the continuation is an error, because the message was not transmitted and cannot
  // have been stored.
  EXPECT_EQ(client.Append(ctx_, "INBOX", {}, message).Message(), "append: missing continuation");
  // This refusal comes after the literal and has no "append: " prefix; the one for "Missing" came
  // instead of the continuation and has it.
  auto full = client.Append(ctx_, "INBOX", {}, message);
  EXPECT_EQ(full.Message(), "imap: server said NO: [OVERQUOTA] full");
  ExpectScriptDone();
  EXPECT_THAT(transcript_.Text(), HasSubstr("C: [21 bytes literal]\n"));
  EXPECT_THAT(transcript_.Text(), Not(HasSubstr("body")));
}

// Any EXISTS ends the wait, even with a count of 0, as the number is not compared with an earlier
// one. RECENT does not count as news. DONE is a bare line that belongs to the running IDLE, so the
// next command is tagged A2.
TEST_F(CommandTest, IdleReportsExistsOfAnyCount) {
  server_.Send("* OK ready")
      .Expect("A1 IDLE")
      .Send("+ idling")
      .Send("* 2 RECENT")
      .Send("* 0 EXISTS")
      .Expect("DONE")
      .Send("A1 OK IDLE terminated")
      .Expect("A2 CAPABILITY")
      .Send("A2 OK");
  Client client = Dial();
  // The duration is an upper limit: the EXISTS ends the wait long before it.
  auto result = client.Idle(ctx_, 30s);
  ASSERT_FALSE(result.err) << result.err;
  ASSERT_TRUE(result.response);
  EXPECT_TRUE(result.response->newMessages);
  EXPECT_TRUE(client.Capability(ctx_).Ok());  // DONE took no tag
  ExpectScriptDone();
}

// Expunges, flag changes and untagged OK lines do not end the wait, so DONE goes out when the time
// is up. Lines that arrive between DONE and the completion still count, which is why the late
// EXISTS is reported as new messages instead of being lost.
TEST_F(CommandTest, IdleWithoutNewsLastsTheMaximumWait) {
  server_.Send("* OK ready")
      .Expect("A1 IDLE")
      .Send("+ idling")
      .Send("* 3 EXPUNGE")
      .Send("* 4 FETCH (FLAGS (\\Seen))")
      .Send("* OK Still here")
      .Expect("DONE")
      .Send("* 7 EXISTS")  // arrived while DONE was on its way
      .Send("A1 OK")
      .Expect("A2 IDLE")
      .Send("+ idling")
      .Expect("DONE")
      .Send("A2 OK");
  Client client = Dial();
  auto start = base::Clock::now();
  auto late = client.Idle(ctx_, 300ms);
  EXPECT_GE(base::Clock::now() - start, 300ms);
  ASSERT_FALSE(late.err) << late.err;
  EXPECT_TRUE(late.response->newMessages);
  // Running out of time is a normal end: no error, and a response that says there is nothing new.
  auto quiet = client.Idle(ctx_, 100ms);
  ASSERT_FALSE(quiet.err) << quiet.err;
  EXPECT_FALSE(quiet.response->newMessages);
  ExpectScriptDone();
}

// IDLE ends here before the "+" came. The missing response tells the caller that no waiting took
// place, in contrast to errors met while leaving IDLE, which come together with a response.
TEST_F(CommandTest, IdleEnterFailures) {
  struct Case {
    std::vector<std::string> replies;
    std::string message;
  };
  // An untagged OK is skipped on the way to the refusal. An OK completion without a preceding "+"
  // is a failure too, and its message quotes the whole line. No replies at all stands for a closed
  // connection.
  const Case cases[] = {
      {{"* OK Still here", "A1 BAD unknown command"},
       "idle: imap: server said BAD: unknown command"},
      {{"A1 OK done already"}, "idle: ended before waiting: A1 OK done already"},
      {{}, "idle continuation: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testsupport::ScriptedServer server;
    server.Send("* OK ready").Expect("A1 IDLE");
    for (const auto& reply : c.replies) server.Send(reply);
    if (c.replies.empty()) server.Close();
    server.Start();
    Config cfg = ServerConfig();
    cfg.port = server.Port();
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_TRUE(client.Ok());
    auto result = client->Idle(ctx_, 10s);
    EXPECT_FALSE(result.response);
    EXPECT_EQ(result.err.Message(), c.message);
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

// Some servers finish other news before the continuation; an EXISTS among it
// ends the wait at once.
TEST_F(CommandTest, IdleTakesUntaggedDataBeforeTheContinuation) {
  // The EXISTS comes too early to be answered at once: the client must remember it, wait for "+
  // idling" and send DONE after that, because the server does not expect DONE before its
  // continuation.
  server_.Send("* OK ready")
      .Expect("A1 IDLE")
      .Send("* OK Still here")
      .Send("* 3 EXISTS")
      .Send("+ idling")
      .Expect("DONE")
      .Send("A1 OK");
  Client client = Dial();
  auto result = client.Idle(ctx_, 30s);
  EXPECT_FALSE(result.err) << result.err;
  ASSERT_TRUE(result.response);
  EXPECT_TRUE(result.response->newMessages);
  ExpectScriptDone();
}

// The server's reason for hanging up reaches the error and the notices.
TEST_F(CommandTest, ByeWhileIdlingNamesTheReason) {
  // After a BYE no DONE can be exchanged, so the call fails and the client counts as broken. The
  // ALERT and the BYE are both kept as notices, in the order they came and without the leading "*
  // ".
  server_.Send("* OK ready")
      .Expect("A1 IDLE")
      .Send("+ idling")
      .Send("* OK [ALERT] maintenance at noon")
      .Send("* BYE server shutting down")
      .Close();
  Client client = Dial();
  auto result = client.Idle(ctx_, 30s);
  ASSERT_TRUE(result.err);
  EXPECT_THAT(result.err.Message(), HasSubstr("\"BYE server shutting down\""));
  EXPECT_TRUE(client.Broken());
  EXPECT_THAT(client.TakeNotices(),
              ElementsAre("OK [ALERT] maintenance at noon", "BYE server shutting down"));
  // Taking the notices also clears them, so each is handed out once.
  EXPECT_THAT(client.TakeNotices(), IsEmpty());
  ExpectScriptDone();
}

// A transcript a test can wait on: it tells when the client has read a line.
class WaitableTranscript : public base::Writer {
 public:
  // Runs on the thread that uses the client, while WaitFor runs on another, so the text is touched
  // under the lock. The empty error reports success.
  base::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    cv_.notify_all();
    return {};
  }
  // Searches all the text so far, so an entry written before the call is found at once and no
  // wake-up can be missed. Returns false if the entry has not come within the timeout.
  bool WaitFor(std::string_view entry, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return text_.find(entry) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Cancelling during the wait is a normal way to end it: the client still sends DONE and reads the
// completion, although its context is already cancelled, and so leaves the connection ready for
// the next command.
TEST_F(CommandTest, CancelledIdleSendsDoneAtOnce) {
  server_.Send("* OK ready").Expect("A1 IDLE").Send("+ idling").Expect("DONE").Send("A1 OK");
  WaitableTranscript transcript;
  Config cfg = ServerConfig();
  cfg.debugWriter = &transcript;
  // The shared Dial() is not used here because the config needs its own transcript, so the server
  // has to be started by hand before the client connects.
  server_.Start();
  auto dialed = Client::Dial(ctx_, cfg);
  ASSERT_TRUE(dialed.Ok()) << dialed.Err();
  Client client = std::move(dialed.Value());
  // The lambda below copies cancel under its own name because C++17 does not let a lambda capture
  // a structured binding directly.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Cancelled only once the client is waiting, not while it enters IDLE.
  std::thread canceller([&, cancel = cancel] {
    // The result is not checked: if the line fails to show up within 10 seconds, the cancel comes
    // anyway and the test does not wait out the full 30.
    transcript.WaitFor("S: + idling\n", 10s);
    cancel();
  });
  auto result = client.Idle(ctx, 30s);
  // Joined before the checks, since a failed ASSERT returns from the test and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  EXPECT_FALSE(result.err) << result.err;
  ASSERT_TRUE(result.response);
  EXPECT_FALSE(result.response->newMessages);
  ExpectScriptDone();
}

// The server takes the IDLE and then stays silent. Without a continuation there is no wait to
// leave with DONE, so the cancelled context surfaces as ErrTimeout and there is no response,
// unlike in the test above.
TEST_F(CommandTest, UnansweredIdleEndsWithTheContext) {
  server_.Send("* OK ready").Expect("A1 IDLE").Mark("idle sent").Stall();
  Client client = Dial();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller([&, cancel = cancel] {
    // Makes sure the cancel falls after the command was sent; an earlier one could stop the call
    // at another step and change the message.
    server_.WaitMark("idle sent");
    cancel();
  });
  auto result = client.Idle(ctx, 30s);
  canceller.join();
  EXPECT_FALSE(result.response);
  EXPECT_TRUE(base::Is(result.err, ErrTimeout)) << result.err;
  // rfind with position 0 looks at the start alone, so this checks the prefix that names the step.
  EXPECT_EQ(result.err.Message().rfind("idle continuation: ", 0), 0u) << result.err;
  EXPECT_FALSE(client.Close());
  ExpectScriptDone();
}

// The connection closes once the wait has begun. Response and error then come together: the client
// did idle, but could not leave properly. Callers must look at the error even when there is a
// response.
TEST_F(CommandTest, DroppedIdleReportsTheLeavingStep) {
  server_.Send("* OK ready").Expect("A1 IDLE").Send("+ idling").Close();
  Client client = Dial();
  auto result = client.Idle(ctx_, 30s);
  ASSERT_TRUE(result.response);
  ASSERT_TRUE(result.err);
  // The write of DONE may still succeed into the closed socket.
  EXPECT_TRUE(result.err.Message().rfind("idle done read: ", 0) == 0 ||
              result.err.Message().rfind("idle done write: ", 0) == 0)
      << result.err;
  ExpectScriptDone();
}

// The news had arrived before the server refused to complete, so the response is kept next to the
// error.
TEST_F(CommandTest, IdleRefusedCompletion) {
  server_.Send("* OK ready")
      .Expect("A1 IDLE")
      .Send("+ idling")
      .Send("* 1 EXISTS")
      .Expect("DONE")
      .Send("A1 BAD no");
  Client client = Dial();
  auto result = client.Idle(ctx_, 30s);
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.err.Message(), "idle: imap: server said BAD: no");
  ExpectScriptDone();
}

// NOTIFY has no open command to end with DONE. The SET completes first under its own tag, the wait
// follows outside any command, and a separate NOTIFY NONE switches the reports off again.
TEST_F(CommandTest, NotifyUsesTwoTags) {
  server_.Send("* OK ready")
      .Expect("A1 NOTIFY SET (SELECTED (MessageNew MessageExpunge))")
      .Send("* 5 EXISTS")  // before the completion: discarded
      .Send("A1 OK NOTIFY completed")
      .Send("* 6 EXISTS")
      .Expect("A2 NOTIFY NONE")
      .Send("A2 OK")
      .Expect("A3 NOTIFY SET (SELECTED (MessageNew MessageExpunge))")
      .Send("A3 NO [NOTIFICATIONOVERFLOW] no")
      .Expect("A4 CAPABILITY")
      .Send("A4 OK");
  Client client = Dial();
  auto result = client.Notify(ctx_, 30s);
  ASSERT_FALSE(result.err) << result.err;
  EXPECT_TRUE(result.response->newMessages);
  // After a refused SET there is nothing to switch off: the next line in the script is the
  // CAPABILITY, with no NOTIFY NONE before it.
  auto refused = client.Notify(ctx_, 30s);
  EXPECT_FALSE(refused.response);
  EXPECT_EQ(refused.err.Message(), "notify: imap: server said NO: [NOTIFICATIONOVERFLOW] no");
  EXPECT_TRUE(client.Capability(ctx_).Ok());
  ExpectScriptDone();
}

// Each FETCH response that belongs to a message becomes one entry. The one with flags alone has no
// UID and yields none, so five responses give four entries.
TEST_F(CommandTest, FetchEnvelopesParsesEachResponse) {
  server_.Send("* OK ready")
      .Expect("A1 UID FETCH 3:5,9 (UID FLAGS ENVELOPE)")
      .Send(R"(* 1 FETCH (UID 3 FLAGS (\Seen) ENVELOPE ("Tue, 5 Mar 2024 10:00:00 +0100" )"
            R"("Say \"hi\"" (("Alice" NIL "alice" "example.org")) NIL NIL NIL NIL NIL NIL NIL)))")
      .Send(R"(* 2 FETCH (FLAGS (\Deleted)))")
      .Send(R"(* 3 FETCH (UID 4 FLAGS () ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)))")
      .Send(R"(* 4 FETCH (UID 5 FLAGS ($Info) ENVELOPE ("Tue, 5 Mar 2024 10:00:00 +0100" {7})")
      .Send("Grüße (((NIL NIL \"x\" \"y\")) NIL NIL NIL NIL NIL NIL NIL))")
      // Literals with what a quoted string cannot carry, one of them a line
      // that looks like the completion: read as data, not as responses.
      .Send(R"(* 5 FETCH (UID 9 FLAGS () ENVELOPE ("Tue, 5 Mar 2024 10:00:00 +0100" {20})")
      .SendRaw("a \"b\" \\ (c)\r\nA1 OK x")
      .Send(" (({5}")
      .SendRaw("Q\\\"R\"")
      .Send(" NIL \"m\" \"h\")) NIL NIL NIL NIL NIL NIL NIL))")
      .Send("A1 OK")
      .Expect("A2 UID FETCH 1 (UID FLAGS ENVELOPE)")
      .Send("A2 NO gone");
  Client client = Dial();
  // An empty list must not reach the server, as a FETCH without UIDs is no valid command. The next
  // call still gets the tag A1.
  EXPECT_THAT(*client.FetchEnvelopes(ctx_, {}), IsEmpty());  // nothing sent
  auto infos = client.FetchEnvelopes(ctx_, {3, 4, 5, 9});
  ASSERT_TRUE(infos.Ok()) << infos.Err();
  ASSERT_EQ(infos->size(), 4u);
  EXPECT_EQ((*infos)[0].uid, 3u);
  EXPECT_EQ((*infos)[0].subject, R"(Say "hi")");
  // The sender is mailbox@host; the display name "Alice" is not part of it.
  EXPECT_EQ((*infos)[0].from, "alice@example.org");
  EXPECT_EQ((*infos)[1].uid, 4u);
  // An envelope of NILs is valid and still makes an entry, with an empty sender and a zero date.
  EXPECT_EQ((*infos)[1].from, "");
  EXPECT_TRUE((*infos)[1].date.IsZero());
  EXPECT_EQ((*infos)[2].uid, 5u);
  EXPECT_THAT((*infos)[2].flags, ElementsAre("$Info"));
  EXPECT_EQ((*infos)[2].subject, "Grüße");
  EXPECT_EQ((*infos)[2].from, "x@y");
  EXPECT_FALSE((*infos)[2].date.IsZero());
  EXPECT_EQ((*infos)[3].uid, 9u);
  // The 20 announced bytes are 11 of text, a line break of 2 and the 7 of "A1 OK x". Reading by
  // count instead of by line keeps that last part from ending the command. Backslashes and quotes
  // in a literal stay as they are, as nothing is escaped there.
  EXPECT_EQ((*infos)[3].subject, "a \"b\" \\ (c)\r\nA1 OK x");
  EXPECT_EQ((*infos)[3].from, "m@h");
  EXPECT_FALSE((*infos)[3].date.IsZero());
  EXPECT_EQ(client.FetchEnvelopes(ctx_, {1}).Err().Message(),
            "fetch envelopes: imap: server said NO: gone");
  ExpectScriptDone();
}

}  // namespace
}  // namespace imapclient
