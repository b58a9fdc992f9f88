// Copying and moving into a folder, and the folder commands around it,
// exactly as they go over the wire, against the scripted server.
#include <string>
#include <vector>

#include "fake_server_fixture.h"

namespace imapclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

using CopyMoveTest = FakeServerTest;

// The greeting names the capabilities, so that no CAPABILITY comes first.
std::string greeting(std::string_view caps) {
  // greeting("MOVE") gives "* OK [CAPABILITY IMAP4rev1 MOVE] ready", so a test's first own command
  // is A1.
  return fmt::format("* OK [CAPABILITY IMAP4rev1 {}] ready", caps);
}

// The mapping is reported all or nothing. Where the two sets differ in length, name a UID that was
// not copied or cannot be parsed, the result has no pairs and a validity of 0, but the copy itself
// still counts as done.
TEST_F(CopyMoveTest, CopyReadsCOPYUIDWhereItPairsUp) {
  // The UIDs are given in the caller's order. The command shows them sorted, without duplicates
  // and with neighbours joined: {9, 4, 6, 5, 4} goes out as 4:6,9.
  struct Case {
    std::string name;
    std::vector<UID> uids;
    std::string command;  // as sent
    std::vector<std::string> answer;
    std::map<UID, UID> mapping;
    // This is the first number of the COPYUID, or 0 when no usable one came.
    uint32_t validity;
  };
  // Pairs are formed by position once both sets are expanded: 4:6,9 is 4, 5, 6, 9 and 20:23 is 20
  // to 23, so 9 maps to 23. A range has no direction, so 31:30 means 30 and 31, and UID 1 maps to
  // 30.
  const Case cases[] = {
      {"ranges",
       {9, 4, 6, 5, 4},
       R"(A1 UID COPY 4:6,9 "Archiv")",
       {"A1 OK [COPYUID 7 4:6,9 20:23] done"},
       {{4, 20}, {5, 21}, {6, 22}, {9, 23}},
       7},
      {"target written high to low",
       {1, 2},
       R"(A1 UID COPY 1:2 "Archiv")",
       {"A1 OK [COPYUID 7 1,2 31:30] done"},
       {{1, 30}, {2, 31}},
       7},
      {"none", {3}, R"(A1 UID COPY 3 "Archiv")", {"A1 OK done"}, {}, 0},
      {"counts differ",
       {4, 5, 6},
       R"(A1 UID COPY 4:6 "Archiv")",
       {"A1 OK [COPYUID 7 4:6 20:21] done"},
       {},
       0},
      {"a UID not asked for",
       {4, 5},
       R"(A1 UID COPY 4:5 "Archiv")",
       {"A1 OK [COPYUID 7 4,8 20:21] done"},
       {},
       0},
      {"malformed", {4}, R"(A1 UID COPY 4 "Archiv")", {"A1 OK [COPYUID 7 4 x] done"}, {}, 0},
      // A flag change the server reports meanwhile is no answer.
      {"untagged data between",
       {4},
       R"(A1 UID COPY 4 "Archiv")",
       {"* 2 FETCH (FLAGS (\\Seen))", "* 3 EXISTS", "A1 OK [COPYUID 9 4 12] done"},
       {{4, 12}},
       9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server and client of its own for each case lets the tags begin at A1 again.
    testsupport::ScriptedServer server;
    server.Send("* OK ready").Expect(c.command);
    for (const auto& line : c.answer) server.Send(line);
    server.Start();
    Config cfg = ServerConfig();
    cfg.port = server.Port();
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_TRUE(client.Ok()) << client.Err();
    auto copied = client->CopyUIDs(ctx_, c.uids, "Archiv");
    ASSERT_TRUE(copied.Ok()) << copied.Err();
    EXPECT_EQ(copied->newUIDs, c.mapping);
    EXPECT_EQ(copied->validity, c.validity);
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

TEST_F(CopyMoveTest, RefusedCopyCarriesTheServersText) {
  server_.Send("* OK ready")
      .Expect(R"(A1 UID COPY 4 "Archiv")")
      .Send("A1 NO [TRYCREATE] Mailbox doesn't exist: Archiv");
  Client client = Dial();
  auto copied = client.CopyUIDs(ctx_, {4}, "Archiv");
  ASSERT_FALSE(copied.Ok());
  EXPECT_TRUE(base::Is(copied.Err(), ErrServerNO));
  // The server's text is passed on whole, with its bracketed code, behind the step and the
  // folder's name as the caller gave it.
  EXPECT_EQ(copied.Err().Message(), "copy to Archiv: [TRYCREATE] Mailbox doesn't exist: Archiv");
  ExpectScriptDone();
}

TEST_F(CopyMoveTest, NothingToCopyOrMoveSendsNothing) {
  // NOOP arriving as A1 proves that neither empty call sent anything, not even a question for the
  // capabilities. IMAP has no way to write an empty set of UIDs.
  server_.Send("* OK ready").Expect("A1 NOOP").Send("A1 OK");
  Client client = Dial();
  auto copied = client.CopyUIDs(ctx_, {}, "Archiv");
  ASSERT_TRUE(copied.Ok());
  EXPECT_THAT(copied->newUIDs, IsEmpty());
  ASSERT_TRUE(client.MoveUIDs(ctx_, {}, "Archiv").Ok());
  EXPECT_FALSE(client.Noop(ctx_));
  ExpectScriptDone();
}

// RFC 6851 lets the COPYUID of a MOVE come before the EXPUNGEs or with the
// completion; the EXPUNGEs leave the client in step either way.
TEST_F(CopyMoveTest, MoveReadsCOPYUIDUntaggedOrTagged) {
  struct Case {
    std::string name;
    std::vector<std::string> answer;
  };
  // The second EXPUNGE repeats number 2 because removing a message moves the later ones down by
  // one: the message that was third is second by then.
  const Case cases[] = {
      {"untagged",
       {"* OK [COPYUID 5 4:5 10:11] Moved", "* 2 EXPUNGE", "* 2 EXPUNGE", "A1 OK Move completed"}},
      {"tagged", {"* 2 EXPUNGE", "* 2 EXPUNGE", "A1 OK [COPYUID 5 4:5 10:11] Move completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedServer server;
    server.Send(greeting("MOVE UIDPLUS")).Expect(R"(A1 UID MOVE 4:5 "Archiv")");
    for (const auto& line : c.answer) server.Send(line);
    // The NOOP checks that the move read its answer up to the tagged line. A leftover line would
    // be taken for part of the next answer.
    server.Expect("A2 NOOP").Send("A2 OK");
    server.Start();
    Config cfg = ServerConfig();
    cfg.port = server.Port();
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_TRUE(client.Ok()) << client.Err();
    auto moved = client->MoveUIDs(ctx_, {4, 5}, "Archiv");
    ASSERT_TRUE(moved.Ok()) << moved.Err();
    EXPECT_THAT(moved->newUIDs, ElementsAre(Pair(4u, 10u), Pair(5u, 11u)));
    EXPECT_FALSE(client->Noop(ctx_));
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

TEST_F(CopyMoveTest, MoveWithoutMOVEIsCopyDeletedAndUIDExpungeOfThoseUIDs) {
  // The EXPUNGE numbers follow the shrinking folder. UIDs 4, 5 and 6 stand at places 3, 4 and 5,
  // and each is third when its turn comes; UID 9, at place 7 before, is fourth after three
  // removals.
  server_.Send("* OK ready")
      .Expect("A1 CAPABILITY")
      .Send("* CAPABILITY IMAP4rev1 UIDPLUS")
      .Send("A1 OK")
      .Expect(R"(A2 UID COPY 4:6,9 "Archiv")")
      .Send("A2 OK [COPYUID 5 4:6,9 10:13] done")
      .Expect(R"(A3 UID STORE 4:6,9 +FLAGS.SILENT (\Deleted))")
      .Send("A3 OK")
      .Expect("A4 UID EXPUNGE 4:6,9")
      .Send("* 3 EXPUNGE")
      .Send("* 3 EXPUNGE")
      .Send("* 3 EXPUNGE")
      .Send("* 4 EXPUNGE")
      .Send("A4 OK")
      // The capabilities are asked for once per connection state.
      .Expect(R"(A5 UID COPY 20 "Archiv")")
      .Send("A5 OK")
      .Expect(R"(A6 UID STORE 20 +FLAGS.SILENT (\Deleted))")
      .Send("A6 OK")
      .Expect("A7 UID EXPUNGE 20")
      .Send("A7 OK");
  Client client = Dial();
  auto moved = client.MoveUIDs(ctx_, {9, 4, 5, 6}, "Archiv");
  ASSERT_TRUE(moved.Ok()) << moved.Err();
  EXPECT_EQ(moved->newUIDs.size(), 4u);
  // The mapping comes from the COPY's answer, where 4:6,9 pairs with 10:13, so the last UID, 9,
  // becomes 13.
  EXPECT_EQ(moved->newUIDs.at(9), 13u);
  auto again = client.MoveUIDs(ctx_, {20}, "Archiv");
  ASSERT_TRUE(again.Ok()) << again.Err();
  // The second COPY was answered without a COPYUID. The move still removes the originals, since it
  // goes by the server's OK and not by the mapping.
  EXPECT_THAT(again->newUIDs, IsEmpty());
  ExpectScriptDone();
  EXPECT_THAT(transcript_.Text(), HasSubstr("C: A4 UID EXPUNGE 4:6,9\n"));
}

// After the copy a failure leaves the message in both folders. The error has to say so and how far
// the removal got, because a caller who simply tried again would copy it twice.
TEST_F(CopyMoveTest, FailedStepAfterTheCopySaysTheCopyExists) {
  struct Case {
    std::string name;
    // True refuses the STORE, after which no EXPUNGE may be sent; false accepts the STORE and
    // refuses the UID EXPUNGE.
    bool storeFails;
    std::string message;
  };
  // The "no" that ends both messages is the server's own text from "NO no".
  const Case cases[] = {
      {"store", true, "copied to Archiv, not removed: move store: no"},
      {"expunge", false, "copied to Archiv and marked deleted, not expunged: move expunge: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedServer server;
    server.Send(greeting("UIDPLUS"))
        .Expect(R"(A1 UID COPY 4 "Archiv")")
        .Send("A1 OK")
        .Expect(R"(A2 UID STORE 4 +FLAGS.SILENT (\Deleted))");
    if (c.storeFails) {
      server.Send("A2 NO no");
    } else {
      server.Send("A2 OK").Expect("A3 UID EXPUNGE 4").Send("A3 NO no");
    }
    server.Start();
    Config cfg = ServerConfig();
    cfg.port = server.Port();
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_TRUE(client.Ok()) << client.Err();
    auto moved = client->MoveUIDs(ctx_, {4}, "Archiv");
    ASSERT_FALSE(moved.Ok());
    EXPECT_EQ(moved.Err().Message(), c.message);
    // The longer explanation must not hide the kind of error from callers that test for it.
    EXPECT_TRUE(base::Is(moved.Err(), ErrServerNO));
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

// A plain EXPUNGE would also remove what others marked \Deleted.
TEST_F(CopyMoveTest, MoveIsRefusedWithoutMOVEAndUIDPLUSBeforeAnythingIsSent) {
  // The greeting already lists the capabilities, neither MOVE nor UIDPLUS among them. The refusal
  // is therefore decided locally, and the NOOP sent afterwards is still A1.
  server_.Send(greeting("IDLE")).Expect("A1 NOOP").Send("A1 OK");
  Client client = Dial();
  auto moved = client.MoveUIDs(ctx_, {4}, "Archiv");
  ASSERT_FALSE(moved.Ok());
  EXPECT_TRUE(base::Is(moved.Err(), ErrNoMove));
  EXPECT_FALSE(client.SupportsMove(ctx_));
  EXPECT_FALSE(client.SupportsUIDPlus(ctx_));
  EXPECT_FALSE(client.Noop(ctx_));
  ExpectScriptDone();
}

// A farewell is a broken connection, never a server without MOVE.
TEST_F(CopyMoveTest, ByeDuringAMoveBreaksTheConnection) {
  struct Case {
    std::string name;
    std::string greeting;
    std::string command;
  };
  // The greeting picks the path: with MOVE the client moves directly, with UIDPLUS alone it copies
  // first, and with no capabilities named it has to ask for them.
  const Case cases[] = {
      {"during the move", greeting("MOVE"), R"(A1 UID MOVE 4 "Archiv")"},
      {"asking for capabilities", "* OK ready", "A1 CAPABILITY"},
      {"during the copy", greeting("UIDPLUS"), R"(A1 UID COPY 4 "Archiv")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedServer server;
    server.Send(c.greeting).Expect(c.command).Send("* BYE server shutting down").Close();
    server.Start();
    Config cfg = ServerConfig();
    cfg.port = server.Port();
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_TRUE(client.Ok()) << client.Err();
    auto moved = client->MoveUIDs(ctx_, {4}, "Archiv");
    ASSERT_FALSE(moved.Ok());
    // An unanswered question for the capabilities must not be read as a server that lacks MOVE, or
    // a lost connection would look like a lasting limit of the server.
    EXPECT_FALSE(base::Is(moved.Err(), ErrNoMove));
    EXPECT_THAT(moved.Err().Message(), HasSubstr("BYE server shutting down"));
    EXPECT_TRUE(client->Broken());
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

// Names go out in modified UTF-7, quoted; the same for every command.
TEST_F(CopyMoveTest, FolderNamesAreEncodedAndQuoted) {
  struct Case {
    std::string name;
    std::string wire;
  };
  // Ü is U+00DC, the bytes 00 DC, which modified UTF-7 writes as "&ANw-"; the ASCII letters stay
  // as they are. In the second name nothing needs encoding, but quotes and backslashes get a
  // backslash in front.
  const Case cases[] = {
      {"Rechnungen/Über", R"("Rechnungen/&ANw-ber")"},
      {R"(Invoices "2024" a\b)", R"("Invoices \"2024\" a\\b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedServer server;
    // One connection takes all six commands, so the calls below must keep the order of the tags.
    server.Send(greeting("MOVE"))
        .Expect("A1 CREATE " + c.wire)
        .Send("A1 OK")
        .Expect("A2 SUBSCRIBE " + c.wire)
        .Send("A2 OK")
        .Expect("A3 UID COPY 1 " + c.wire)
        .Send("A3 OK")
        .Expect("A4 UID MOVE 2 " + c.wire)
        .Send("A4 OK")
        .Expect("A5 LIST \"\" " + c.wire)
        .Send("* LIST () \"/\" " + c.wire)
        .Send("A5 OK")
        .Expect("A6 EXAMINE " + c.wire)
        .Send("* 0 EXISTS")
        .Send("A6 OK");
    server.Start();
    Config cfg = ServerConfig();
    cfg.port = server.Port();
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_TRUE(client.Ok()) << client.Err();
    EXPECT_FALSE(client->CreateMailbox(ctx_, c.name));
    EXPECT_FALSE(client->Subscribe(ctx_, c.name));
    EXPECT_TRUE(client->CopyUIDs(ctx_, {1}, c.name).Ok());
    EXPECT_TRUE(client->MoveUIDs(ctx_, {2}, c.name).Ok());
    auto exists = client->MailboxExists(ctx_, c.name);
    ASSERT_TRUE(exists.Ok()) << exists.Err();
    // The server lists the folder in its encoded form, which has to match the plain name the
    // caller asked for.
    EXPECT_TRUE(*exists);
    // The folder reports no messages, so the inventory is complete after the EXAMINE and the
    // script needs no FETCH.
    EXPECT_TRUE(client->FolderInventory(ctx_, c.name).Ok());
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

TEST_F(CopyMoveTest, CreateCountsAFolderThatIsThereAsMade) {
  struct Case {
    std::string name;
    std::vector<std::string> answer;  // after the CREATE
    std::string message;              // empty: made
  };
  // The code ALREADYEXISTS settles the matter at once. After any other NO here the client asks by
  // LIST whether the folder is there: if it is, the creation counts as made, if not, the first
  // refusal is what the caller gets. A BAD is reported without asking.
  const Case cases[] = {
      {"made", {"A1 OK"}, ""},
      {"already exists code", {"A1 NO [ALREADYEXISTS] Mailbox already exists"}, ""},
      {"no code, but listed",
       {"A1 NO Mailbox already exists", "A2 LIST \"\" \"Archiv\"", "* LIST () \".\" Archiv",
        "A2 OK"},
       ""},
      {"no code, not listed",
       {"A1 NO [NOPERM] not allowed", "A2 LIST \"\" \"Archiv\"", "A2 OK"},
       "create Archiv: [NOPERM] not allowed"},
      {"bad", {"A1 BAD syntax"}, "create Archiv: syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedServer server;
    server.Send("* OK ready").Expect(R"(A1 CREATE "Archiv")");
    // Lines starting with the next tag are what the client sends.
    for (const auto& line : c.answer) {
      if (line.starts_with("A2 LIST")) {
        server.Expect(line);
      } else {
        server.Send(line);
      }
    }
    server.Start();
    Config cfg = ServerConfig();
    cfg.port = server.Port();
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_TRUE(client.Ok()) << client.Err();
    auto err = client->CreateMailbox(ctx_, "Archiv");
    // An error that is none has an empty message, so this one comparison covers success and
    // failure.
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

// "%" and "*" are wildcards in LIST, so a listed name counts only when it
// is the one asked for, however the server writes it.
TEST_F(CopyMoveTest, MailboxExistsMatchesTheListedNameExactly) {
  // The ASCII names below as quoted strings.
  auto quoted = [](std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
      // Escaping the quote is enough here, as none of the names asked for contains a backslash.
      if (c == '"') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  struct Case {
    std::string name;
    std::string asked;
    std::vector<std::string> listed;  // untagged answers
    bool exists;
  };
  // The pattern goes out unescaped, so the choice among the answers is the client's. Names compare
  // exactly, with INBOX alone free of case. A folder marked \Noselect or \NonExistent is listed
  // but cannot be opened, so it does not count, and an LSUB line is no answer to LIST.
  const Case cases[] = {
      {"wildcard matches others only",
       "A%B",
       {R"(* LIST () "/" AxB)", R"(* LIST () "/" "AyB")"},
       false},
      {"wildcard matches itself too",
       "A%B",
       {R"(* LIST () "/" AxB)", R"(* LIST () "/" "A%B")"},
       true},
      {"star", "Re*", {R"(* LIST (\HasChildren) "/" Rechnungen)"}, false},
      {"not listed", "Archiv", {}, false},
      {"not selectable", "Archiv", {R"(* LIST (\Noselect \HasChildren) "/" Archiv)"}, false},
      {"nonexistent", "Archiv", {R"(* LIST (\NonExistent) "/" Archiv)"}, false},
      {"delimiter NIL", "Archiv", {R"(* LIST () NIL Archiv)"}, true},
      {"escaped quote", R"(a"b)", {R"(* LIST () "/" "a\"b")"}, true},
      {"prefix only", "Archiv", {R"(* LIST () "/" Archiv2)"}, false},
      {"other case", "Archiv", {R"(* LIST () "/" archiv)"}, false},
      {"INBOX in any case", "inbox", {R"(* LIST () "/" INBOX)"}, true},
      {"other reports between",
       "Archiv",
       {"* 3 EXISTS", R"(* LSUB () "/" Archiv)", R"(* LIST () "/" Archiv)"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedServer server;
    server.Send("* OK ready").Expect("A1 LIST \"\" " + quoted(c.asked));
    for (const auto& line : c.listed) server.Send(line);
    server.Send("A1 OK");
    server.Start();
    Config cfg = ServerConfig();
    cfg.port = server.Port();
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_TRUE(client.Ok()) << client.Err();
    auto exists = client->MailboxExists(ctx_, c.asked);
    ASSERT_TRUE(exists.Ok()) << exists.Err();
    EXPECT_EQ(*exists, c.exists);
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

TEST_F(CopyMoveTest, LiteralListedNameMatches) {
  // The literal is 12 bytes long: "&ANw-" is 5 and "ber uns" another 7. The line end sent after it
  // closes the LIST response and does not belong to the name.
  server_.Send("* OK ready")
      .Expect(R"(A1 LIST "" "&ANw-ber uns")")
      .Send("* LIST () \"/\" {12}")
      .SendRaw("&ANw-ber uns\r\n")
      .Send("A1 OK");
  Client client = Dial();
  auto exists = client.MailboxExists(ctx_, "Über uns");
  ASSERT_TRUE(exists.Ok()) << exists.Err();
  EXPECT_TRUE(*exists);
  ExpectScriptDone();
}

// An empty folder gets no FETCH: some servers refuse "1:*" there.
TEST_F(CopyMoveTest, InventoryOfAnEmptyFolderIsEmpty) {
  // The NOOP is A2, right behind the EXAMINE, which shows that no FETCH went out in between.
  server_.Send("* OK ready")
      .Expect(R"(A1 EXAMINE "Archiv")")
      .Send("* FLAGS (\\Seen)")
      .Send("* 0 EXISTS")
      .Send("* OK [UIDVALIDITY 77] ok")
      .Send("A1 OK [READ-ONLY] done")
      .Expect("A2 NOOP")
      .Send("A2 OK");
  Client client = Dial();
  auto inventory = client.FolderInventory(ctx_, "Archiv");
  ASSERT_TRUE(inventory.Ok()) << inventory.Err();
  EXPECT_THAT(*inventory, IsEmpty());
  // Taking an inventory changes the client's selected folder: afterwards it is the examined one,
  // read-only. A caller working in another folder must select that again.
  EXPECT_EQ(client.Selected().uidValidity, 77u);
  EXPECT_TRUE(client.Selected().readOnly);
  EXPECT_FALSE(client.Noop(ctx_));
  ExpectScriptDone();
}

TEST_F(CopyMoveTest, InventoryListsMessageIDsSizesAndDates) {
  // The value sits on a continuation line here, and in the next header between extra blanks under
  // a lower-case name. Neither may show in the Message-ID reported.
  const std::string folded = "Message-ID:\r\n <a.1@example.org>\r\n\r\n";
  const std::string lower = "message-id:   <b.2@example.org>  \r\n\r\n";
  // In the formatted lines {{{}}} yields the length in braces, such as {35} for the folded header.
  // It is taken from the string itself, so the announced and the sent length cannot drift apart.
  server_.Send("* OK ready")
      .Expect(R"(A1 EXAMINE "Archiv")")
      .Send("* 4 EXISTS")
      .Send("A1 OK")
      .Expect(
          "A2 UID FETCH 1:* (UID RFC822.SIZE INTERNALDATE "
          "BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
      .Send(fmt::format(R"(* 1 FETCH (UID 3 RFC822.SIZE 120 INTERNALDATE "05-Mar-2024 10:00:00 )"
                        R"(+0100" BODY[HEADER.FIELDS (MESSAGE-ID)] {{{}}})",
                        folded.size()))
      .SendRaw(folded + ")\r\n")
      // Items in another order, the header as a quoted string.
      .Send(fmt::format(R"(* 2 FETCH (BODY[HEADER.FIELDS ("MESSAGE-ID")] {{{}}})", lower.size()))
      .SendRaw(lower + R"( INTERNALDATE "06-Mar-2024 11:00:00 +0000" RFC822.SIZE 99 UID 7))" +
               "\r\n")
      // No Message-ID: an empty header section, or NIL.
      .Send(R"(* 3 FETCH (UID 8 RFC822.SIZE 50 INTERNALDATE "07-Mar-2024 12:00:00 +0000" )"
            R"(BODY[HEADER.FIELDS (MESSAGE-ID)] ""))")
      .Send(R"(* 4 FETCH (UID 9 RFC822.SIZE 51 INTERNALDATE "08-Mar-2024 12:00:00 +0000" )"
            R"(BODY[HEADER.FIELDS (MESSAGE-ID)] NIL FLAGS (\Seen)))")
      // A flag change without UID is about no message asked for.
      .Send("* 2 FETCH (FLAGS (\\Seen))")
      .Send("A2 OK");
  Client client = Dial();
  auto inventory = client.FolderInventory(ctx_, "Archiv");
  ASSERT_TRUE(inventory.Ok()) << inventory.Err();
  // Five FETCH lines come in but four messages are listed: the last line has no UID and must
  // neither add an entry nor spoil the second one.
  ASSERT_EQ(inventory->size(), 4u);
  const auto& m = *inventory;
  EXPECT_EQ(m[0].uid, 3u);
  EXPECT_EQ(m[0].messageID, "<a.1@example.org>");
  EXPECT_EQ(m[0].size, 120u);
  // The date is kept as the server wrote it, zone included, and not converted.
  EXPECT_EQ(m[0].internalDate, "05-Mar-2024 10:00:00 +0100");
  EXPECT_EQ(m[1].uid, 7u);
  EXPECT_EQ(m[1].messageID, "<b.2@example.org>");
  EXPECT_EQ(m[1].size, 99u);
  EXPECT_EQ(m[1].internalDate, "06-Mar-2024 11:00:00 +0000");
  EXPECT_EQ(m[2].uid, 8u);
  // A message without the header is still listed, with an empty Message-ID, whether the server
  // sent an empty string or NIL.
  EXPECT_EQ(m[2].messageID, "");
  EXPECT_EQ(m[2].size, 50u);
  EXPECT_EQ(m[3].uid, 9u);
  EXPECT_EQ(m[3].messageID, "");
  ExpectScriptDone();
}

// A message left out of the inventory would be copied again: an answer
// that cannot be read fails the whole, with the connection kept in step.
TEST_F(CopyMoveTest, InventoryWithAnUnreadableAnswerFails) {
  struct Case {
    std::string name;
    std::string fetch;
  };
  // The answers lack the size, give it as a string instead of a number, or stop before the closing
  // parenthesis. In all three the server ends with OK, so the failure has to be noticed by the
  // client.
  const Case cases[] = {
      {"no size", R"(* 1 FETCH (UID 3 INTERNALDATE "05-Mar-2024 10:00:00 +0100"))"},
      {"malformed", R"(* 1 FETCH (UID 3 RFC822.SIZE "x"))"},
      {"unfinished", R"(* 1 FETCH (UID 3 RFC822.SIZE 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedServer server;
    server.Send("* OK ready")
        .Expect(
            "A1 UID FETCH 3 (UID RFC822.SIZE INTERNALDATE "
            "BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
        .Send(c.fetch)
        .Send("A1 OK")
        .Expect("A2 NOOP")
        .Send("A2 OK");
    server.Start();
    Config cfg = ServerConfig();
    cfg.port = server.Port();
    auto client = Client::Dial(ctx_, cfg);
    ASSERT_TRUE(client.Ok()) << client.Err();
    // DescribeUIDs fetches the same items as the inventory, but for the UIDs given and without an
    // EXAMINE before.
    auto described = client->DescribeUIDs(ctx_, {3});
    EXPECT_FALSE(described.Ok());
    // The error may be returned only after the tagged "A1 OK" has been read; otherwise the NOOP
    // would find that line in place of its own answer.
    EXPECT_FALSE(client->Noop(ctx_));
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

TEST_F(CopyMoveTest, ExamineRefusedIsAnError) {
  server_.Send("* OK ready")
      .Expect(R"(A1 EXAMINE "Archiv")")
      .Send("A1 NO [NONEXISTENT] Mailbox doesn't exist: Archiv");
  Client client = Dial();
  auto inventory = client.FolderInventory(ctx_, "Archiv");
  // A refused folder must not pass for an empty one, as a caller would then believe that nothing
  // is stored there.
  ASSERT_FALSE(inventory.Ok());
  EXPECT_EQ(inventory.Err().Message(),
            "examine Archiv: [NONEXISTENT] Mailbox doesn't exist: Archiv");
  ExpectScriptDone();
}

}  // namespace
}  // namespace imapclient
