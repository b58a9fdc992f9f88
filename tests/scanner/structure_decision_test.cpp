// The commands one batch of a full scan costs over PrefetchingAPI, exactly
// as they go out, and the decision they lead to: structure, size and
// headers in one command, the part headers it did not guess in a second one
// for the messages that need them, the bodies in a third; the separate
// commands where the server refuses the combined one.
#include "scanner/structure_decision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "error_printer.h"
#include "imapclient/client.h"
#include "imapclient/prefetching_api.h"
#include "scripted_server.h"

namespace scanner {
namespace {

using imapclient::UID;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string literal(const std::string& text) {
  return "{" + std::to_string(text.size()) + "}\r\n" + text;
}

std::string leaf(const std::string& type, const std::string& subtype,
                 const std::string& disposition) {
  const bool text = type == "TEXT";
  return "(\"" + type + "\" \"" + subtype + "\" (\"NAME\" \"x\") NIL NIL \"BASE64\" 4" +
         (text ? " 1" : "") + " NIL " + disposition + " NIL NIL)";
}

const std::string kText = leaf("TEXT", "PLAIN", "NIL");
const std::string kHTML = leaf("TEXT", "HTML", "NIL");
const std::string kPNG = leaf("IMAGE", "PNG", R"(("INLINE" ("FILENAME" "logo.png")))");
const std::string kPDF = leaf("APPLICATION", "PDF", R"(("ATTACHMENT" ("FILENAME" "r.pdf")))");

std::string multipart(const std::vector<std::string>& parts, const std::string& subtype) {
  std::string out = "(";
  for (const std::string& part : parts) out += part;
  return out + " \"" + subtype + "\" (\"BOUNDARY\" \"b\") NIL NIL NIL)";
}

std::string header(const std::string& type) {
  return "Subject: Unterlagen\r\nContent-Type: " + type + "\r\n\r\n";
}
std::string mimeHeader(const std::string& type) { return "Content-Type: " + type + "\r\n\r\n"; }

// The messages of the batch: 5 plain text, 6 and 8 with a PDF, 7 text and
// HTML with an image, ruled out by structure and part headers alike.
// `extra` adds parts to 7 beyond what the first outline guesses.
struct Batch {
  std::vector<std::string> extra;
  std::string seven() const {
    std::vector<std::string> parts = {multipart({kText, kHTML}, "ALTERNATIVE"), kPNG};
    parts.insert(parts.end(), extra.begin(), extra.end());
    return multipart(parts, "MIXED");
  }
  // 7's part headers by section.
  std::map<std::string, std::string> sevenParts() const {
    std::map<std::string, std::string> out = {
        {"1.MIME", mimeHeader("multipart/alternative; boundary=a")},
        {"1.1.MIME", mimeHeader("text/plain")},
        {"1.2.MIME", mimeHeader("text/html")},
        {"2.MIME", mimeHeader("image/png")},
    };
    for (size_t i = 0; i < extra.size(); ++i)
      out[std::to_string(i + 3) + ".MIME"] = mimeHeader("image/png");
    return out;
  }
};

const std::string kGuess =
    "BODY.PEEK[HEADER] BODY.PEEK[1.MIME] BODY.PEEK[1.1.MIME] BODY.PEEK[1.2.MIME] "
    "BODY.PEEK[2.MIME] BODY.PEEK[3.MIME]";

// The answer to the combined command; `missing` is what the server sends
// for 7's part 3 when 7 has none: NIL or an empty string.
void answerOutlines(testsupport::ScriptedServer& server, const Batch& batch,
                    const std::string& missing) {
  const auto sevenParts = batch.sevenParts();
  std::string seven = "* 3 FETCH (UID 7 RFC822.SIZE 300 BODYSTRUCTURE " + batch.seven() +
                      " BODY[HEADER] " + literal(header("multipart/mixed; boundary=b"));
  for (const char* section : {"1.MIME", "1.1.MIME", "1.2.MIME", "2.MIME", "3.MIME"}) {
    const auto text = sevenParts.find(section);
    seven += std::string(" BODY[") + section + "] " +
             (text == sevenParts.end() ? missing : literal(text->second));
  }
  server.SendRaw("* 1 FETCH (UID 5 RFC822.SIZE 100 BODYSTRUCTURE " + kText + " BODY[HEADER] " +
                 literal(header("text/plain")) +
                 " BODY[1.MIME] NIL BODY[1.1.MIME] NIL BODY[1.2.MIME] NIL BODY[2.MIME] NIL "
                 "BODY[3.MIME] NIL)\r\n");
  // Atoms in any case and items in any order.
  server.SendRaw("* 2 FETCH (bodystructure " + multipart({kText, kPDF}, "MIXED") +
                 " rfc822.size 200 body[header] " + literal(header("multipart/mixed")) +
                 " Uid 6)\r\n");
  server.SendRaw(seven + ")\r\n");
  server.SendRaw("* 4 FETCH (UID 8 RFC822.SIZE 400 BODYSTRUCTURE " +
                 multipart({kText, kPDF}, "MIXED") + ")\r\n");
}

void answerBodies(testsupport::ScriptedServer& server) {
  server.Expect("{tag} UID FETCH 6,8 (UID BODY.PEEK[])")
      .SendRaw("* 2 FETCH (UID 6 BODY[] " + literal("six") + ")\r\n")
      .SendRaw("* 4 FETCH (UID 8 BODY[] " + literal("eight") + ")\r\n")
      .Send("{tag} OK");
}

// Decides the batch 5:8 over `api` and reads the bodies of what is to be
// read whole.
StructureDecision runBatch(imapclient::IMAPAPI& api, std::vector<std::string>& bodies) {
  const base::Context ctx = base::Background();
  const std::vector<UID> batch = {5, 6, 7, 8};
  StructureDecision decision = DecideByStructure(ctx, api, batch);
  std::vector<UID> wanted;
  for (size_t i = 0; i < batch.size(); ++i)
    if (decision.readWhole[i]) wanted.push_back(batch[i]);
  for (size_t next = 0; next < wanted.size();) {
    auto taken = api.FetchBodiesAhead(ctx, std::span<const UID>(wanted).subspan(next),
                                      [&](std::string body) { bodies.push_back(body); });
    if (!taken.Ok()) {
      ADD_FAILURE() << taken.Err();
      break;
    }
    next += *taken;
  }
  return decision;
}

imapclient::Client dial(testsupport::ScriptedServer& server) {
  server.Start();
  imapclient::Config cfg;
  cfg.host = server.Host();
  cfg.port = server.Port();
  cfg.insecurePlaintext = true;
  auto client = imapclient::Client::Dial(base::Background(), cfg);
  EXPECT_TRUE(client.Ok()) << client.Err();
  return std::move(client.Value());
}

void expectBatchDecided(const StructureDecision& decision, const std::vector<std::string>& bodies) {
  EXPECT_THAT(decision.readWhole, ElementsAre(false, true, false, true));
  EXPECT_EQ(decision.headers.at(5), header("text/plain"));
  EXPECT_EQ(decision.headers.at(7), header("multipart/mixed; boundary=b"));
  EXPECT_THAT(bodies, ElementsAre("six", "eight"));
}

// Two commands when the outline brought every part header, three when a
// message has a part it did not guess; a part the message lacks may come
// back as NIL or as an empty string.
TEST(StructureDecisionWire, OneOutlineCommandThenOnlyWhatItMissed) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;  // parts of message 7 beyond the first two
    std::string missing;             // the answer for a part 7 lacks
    bool secondStep;                 // 7's part 4 was not guessed
  };
  const Case cases[] = {
      {"guess covers the parts, NIL", {}, "NIL", false},
      {"guess covers the parts, empty string", {}, "\"\"", false},
      {"a part not guessed", {kPNG, kPNG}, "NIL", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedServer server;
    const Batch batch{c.extra};
    server.Send("* OK ready")
        .Expect("{tag} UID FETCH 5:8 (UID RFC822.SIZE BODYSTRUCTURE " + kGuess + ")");
    answerOutlines(server, batch, c.missing);
    server.Send("{tag} OK");
    if (c.secondStep) {
      server.Expect("{tag} UID FETCH 7 (UID BODY.PEEK[4.MIME])")
          .SendRaw("* 3 FETCH (UID 7 BODY[4.MIME] " + literal(mimeHeader("image/png")) + ")\r\n")
          .Send("{tag} OK");
    }
    answerBodies(server);
    imapclient::Client client = dial(server);
    imapclient::PrefetchingAPI api(client);
    std::vector<std::string> bodies;
    expectBatchDecided(runBatch(api, bodies), bodies);
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

// A server that refuses the combined command gets today's separate ones, at
// once and for every later batch; the decision is the same.
TEST(StructureDecisionWire, RefusedOutlineFallsBackToSeparateCommands) {
  for (const std::string refusal : {"BAD unknown item", "NO not supported"}) {
    SCOPED_TRACE(refusal);
    testsupport::ScriptedServer server;
    const Batch batch;
    const auto sevenParts = batch.sevenParts();
    std::string sevenHeaders = "* 3 FETCH (UID 7";
    for (const auto& [section, text] : sevenParts)
      sevenHeaders += " BODY[" + section + "] " + literal(text);
    sevenHeaders += " BODY[HEADER] " + literal(header("multipart/mixed; boundary=b")) + ")\r\n";
    server.Send("* OK ready")
        .Expect("{tag} UID FETCH 5:8 (UID RFC822.SIZE BODYSTRUCTURE " + kGuess + ")")
        .Send("{tag} " + refusal)
        .Expect("{tag} UID FETCH 5:8 (UID BODYSTRUCTURE)")
        .Send("* 1 FETCH (UID 5 BODYSTRUCTURE " + kText + ")")
        .Send("* 2 FETCH (UID 6 BODYSTRUCTURE " + multipart({kText, kPDF}, "MIXED") + ")")
        .Send("* 3 FETCH (UID 7 BODYSTRUCTURE " + batch.seven() + ")")
        .Send("* 4 FETCH (UID 8 BODYSTRUCTURE " + multipart({kText, kPDF}, "MIXED") + ")")
        .Send("{tag} OK")
        .Expect(
            "{tag} UID FETCH 5,7 (UID BODY.PEEK[1.1.MIME] BODY.PEEK[1.2.MIME] BODY.PEEK[1.MIME] "
            "BODY.PEEK[2.MIME] BODY.PEEK[HEADER])")
        .SendRaw(
            "* 1 FETCH (UID 5 BODY[1.1.MIME] NIL BODY[1.2.MIME] NIL BODY[1.MIME] NIL "
            "BODY[2.MIME] NIL BODY[HEADER] " +
            literal(header("text/plain")) + ")\r\n")
        .SendRaw(sevenHeaders)
        .Send("{tag} OK")
        .Expect("{tag} UID FETCH 6,8 (UID RFC822.SIZE)")
        .Send("* 2 FETCH (UID 6 RFC822.SIZE 200)")
        .Send("* 4 FETCH (UID 8 RFC822.SIZE 400)")
        .Send("{tag} OK");
    answerBodies(server);
    server.Expect("{tag} UID FETCH 9 (UID BODYSTRUCTURE)")
        .Send("* 5 FETCH (UID 9 BODYSTRUCTURE " + kText + ")")
        .Send("{tag} OK")
        .Expect("{tag} UID FETCH 9 (UID BODY.PEEK[HEADER])")
        .SendRaw("* 5 FETCH (UID 9 BODY[HEADER] " + literal(header("text/plain")) + ")\r\n")
        .Send("{tag} OK");
    imapclient::Client client = dial(server);
    imapclient::PrefetchingAPI api(client);
    std::vector<std::string> bodies;
    expectBatchDecided(runBatch(api, bodies), bodies);
    const std::vector<UID> next = {9};
    const StructureDecision later = DecideByStructure(base::Background(), api, next);
    EXPECT_THAT(later.readWhole, ElementsAre(false));
    EXPECT_THAT(server.Finish(), IsEmpty());
  }
}

}  // namespace
}  // namespace scanner
