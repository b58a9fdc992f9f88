// The combined FETCH of size, structure and header sections: the command
// line and what each kind of answer leaves known.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_server_fixture.h"

namespace imapclient {
namespace {

using ::testing::IsEmpty;

// One text part in BODYSTRUCTURE form: id and description are NIL, then come the encoding, 5
// octets and 1 line, and the last four NIL are the optional extension fields. The cases splice it
// into raw responses, so it has to stay one complete parenthesised list.
const std::string kPlain =
    R"(("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 5 1 NIL NIL NIL NIL))";

TEST(OutlineFetch, EachAnswerLeavesKnownOnlyWhatItSaid) {
  using Sections = std::map<std::string, std::string>;
  // When outlined is false the fields after it are not compared, so those cases leave them empty.
  struct Case {
    std::string name;
    std::vector<std::string> responses;  // raw, each with its line end
    bool outlined;                       // message 5 has an entry
    std::optional<uint64_t> size;
    bool structure;
    // Keys are the sections as they were asked for: "body[1.mime]" is found under "1.MIME" and
    // "BODY[HEADER]<0>" under "HEADER". NIL and "" both give an entry with an empty value, while a
    // section the server left out has no entry.
    Sections sections;
  };
  // An unreadable response costs the message its whole entry, even what an earlier response had
  // already said: in "a later response that cannot be read" the size 3 from the first line is gone
  // as well.
  const Case cases[] = {
      {"every item, in any order and case",
       {"* 1 FETCH (body[1.mime] \"a\" rfc822.size 12 Uid 5 bodystructure " + kPlain +
        " Body[Header] \"h\")\r\n"},
       true,
       12,
       true,
       Sections{{"1.MIME", "a"}, {"HEADER", "h"}}},
      {"a missing section as NIL or as an empty string",
       {"* 1 FETCH (UID 5 RFC822.SIZE 3 BODYSTRUCTURE " + kPlain +
        " BODY[HEADER] \"\" BODY[1.MIME] NIL)\r\n"},
       true,
       3,
       true,
       Sections{{"1.MIME", ""}, {"HEADER", ""}}},
      {"a literal with an origin",
       {"* 1 FETCH (UID 5 BODY[HEADER]<0> {3}\r\nabc RFC822.SIZE 3)\r\n"},
       true,
       3,
       false,
       Sections{{"HEADER", "abc"}}},
      {"items over two responses, with flags",
       {"* 1 FETCH (UID 5 BODYSTRUCTURE " + kPlain + ")\r\n",
        "* 1 FETCH (FLAGS (\\Seen) UID 5 RFC822.SIZE 7 MODSEQ (3))\r\n"},
       true,
       7,
       true,
       Sections{}},
      {"size left out",
       {"* 1 FETCH (UID 5 BODYSTRUCTURE " + kPlain + ")\r\n"},
       true,
       std::nullopt,
       true,
       Sections{}},
      {"an item not asked for",
       {"* 1 FETCH (UID 5 RFC822.SIZE 3 X-UNKNOWN 1)\r\n"},
       false,
       std::nullopt,
       false,
       Sections{}},
      {"a structure that does not follow the grammar",
       {"* 1 FETCH (UID 5 RFC822.SIZE 3 BODYSTRUCTURE (\"TEXT\"))\r\n"},
       false,
       std::nullopt,
       false,
       Sections{}},
      {"a later response that cannot be read",
       {"* 1 FETCH (UID 5 RFC822.SIZE 3)\r\n",
        "* 1 FETCH (UID 5 BODY[HEADER] \"a\" BODY[HEADER] \"b\")\r\n"},
       false,
       std::nullopt,
       false,
       Sections{}},
      {"the same item twice",
       {"* 1 FETCH (UID 5 RFC822.SIZE 3 RFC822.SIZE 4)\r\n"},
       false,
       std::nullopt,
       false,
       Sections{}},
      {"a flag change alone",
       {"* 1 FETCH (FLAGS (\\Seen))\r\n"},
       false,
       std::nullopt,
       false,
       Sections{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and connection for each case, so the FETCH is the first command and carries
    // the tag A1.
    testsupport::ScriptedServer server;
    server.Send("* OK ready")
        .Expect(
            "A1 UID FETCH 5 (UID RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER] BODY.PEEK[1.MIME])");
    // Raw, because the responses bring their own line ends and one has a literal, whose CRLF after
    // {3} belongs to the data.
    for (const std::string& response : c.responses) server.SendRaw(response);
    server.Send("A1 OK");
    server.Start();
    Config cfg;
    cfg.host = server.Host();
    cfg.port = server.Port();
    cfg.insecurePlaintext = true;
    auto client = Client::Dial(base::Background(), cfg);
    ASSERT_TRUE(client.Ok()) << client.Err();
    auto outlines = client->FetchOutlines(base::Background(), {5}, {"HEADER", "1.MIME"});
    // The call succeeds in the cases with unreadable answers too; only the missing entry tells the
    // caller.
    ASSERT_TRUE(outlines.Ok()) << outlines.Err();
    EXPECT_EQ(outlines->count(5), c.outlined ? 1u : 0u);
    // at(5) throws when there is no entry, so it is reached only for cases that expect one.
    if (c.outlined) {
      const MessageOutline& outline = outlines->at(5);
      EXPECT_EQ(outline.size, c.size);
      EXPECT_EQ(outline.structure.has_value(), c.structure);
      EXPECT_EQ(outline.sections, c.sections);
    }
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

TEST(OutlineFetch, RefusesSectionsThatCouldChangeTheCommand) {
  testsupport::ScriptedServer server;
  // The script holds the greeting and no command: both refusals have to come before anything is
  // written.
  server.Send("* OK ready");
  server.Start();
  Config cfg;
  cfg.host = server.Host();
  cfg.port = server.Port();
  cfg.insecurePlaintext = true;
  auto client = Client::Dial(base::Background(), cfg);
  ASSERT_TRUE(client.Ok()) << client.Err();
  // The space and brackets would end the section early and add a second item to the command.
  EXPECT_FALSE(client->FetchOutlines(base::Background(), {5}, {"1 BODY[]"}).Ok());
  // "1.MIME" alone is accepted in the test above, so here it is the list of 101 that is refused.
  EXPECT_FALSE(
      client->FetchOutlines(base::Background(), {5}, std::vector<std::string>(101, "1.MIME")).Ok());
  EXPECT_THAT(server.Finish(), IsEmpty());
}

}  // namespace
}  // namespace imapclient
