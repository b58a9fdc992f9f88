// The combined FETCH of size, structure and header sections at the real
// servers: accepted there, and a batch decided from its answers the same way
// as from the separate commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/writer.h"
#include "error_printer.h"
#include "imapclient/client.h"
#include "imapclient/prefetching_api.h"
#include "scanner/structure_decision.h"
#include "server_test.h"

namespace imapclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kHead =
    "From: Lieferant <rechnung@lieferant.example>\r\nTo: kunde@example.org\r\n"
    "Subject: Unterlagen\r\nDate: Tue, 05 Mar 2024 14:07:09 +0100\r\nMIME-Version: 1.0\r\n";

std::string part(const std::string& headers) { return "--b\r\n" + headers + "\r\n\r\nQUJD\r\n"; }

std::string mixed(const std::vector<std::string>& parts) {
  std::string out = kHead + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  for (const std::string& p : parts) out += p;
  return out + "--b--\r\n";
}

// Shapes the structure rules out, keeps, or rules out while a part header
// keeps; one with more parts than the first guess asks for.
std::vector<std::string> messages() {
  const std::string text = part("Content-Type: text/plain; charset=utf-8");
  const std::string png = part(
      "Content-Type: image/png; name=\"logo.png\"\r\n"
      "Content-Disposition: inline; filename=\"logo.png\"");
  return {
      kHead + "Content-Type: text/plain; charset=us-ascii\r\n\r\nHallo.\r\n",
      mixed({text, part("Content-Type: application/pdf; name=\"Rechnung.pdf\"\r\n"
                        "Content-Disposition: attachment; filename=\"Rechnung.pdf\"")}),
      kHead +
          "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
          "--b\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
          "--a\r\nContent-Type: text/plain\r\n\r\nHallo\r\n"
          "--a\r\nContent-Type: text/html\r\n\r\n<p>Hallo</p>\r\n--a--\r\n" +
          png + "--b--\r\n",
      mixed({text, png, png, png, png}),
      // The structure reports one Content-Type, the walk reads another.
      mixed({text, part("Content-Type: image/png\r\nContent-Type: application/pdf; name=r.pdf\r\n"
                        "Content-Disposition: attachment; filename=bild.png")}),
      mixed({text, part("Content-Type: message/rfc822") + kHead +
                       "Content-Type: text/plain\r\n\r\nweitergeleitet\r\n"}),
  };
}

class OutlineOnRealServer : public testsupport::ServerTest {
 protected:
  Client LoggedIn(base::Writer* transcript) {
    auto account = server_->NewAccount();
    std::vector<std::string> texts;
    for (int round = 0; round < 2; ++round)
      for (const std::string& m : messages()) texts.push_back(m);
    EXPECT_EQ(server_->AppendMessages(account, "INBOX", texts), "");
    Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = server_->PlainPort();
    cfg.username = account.user;
    cfg.password = account.password;
    cfg.insecurePlaintext = true;
    cfg.debugWriter = transcript;
    auto client = Client::Dial(ctx_, cfg);
    EXPECT_TRUE(client.Ok()) << client.Err();
    EXPECT_FALSE(client->Login(ctx_, account.user, account.password));
    EXPECT_TRUE(client->Select(ctx_, "INBOX", false).Ok());
    return std::move(client.Value());
  }

  base::Context ctx_ = base::Background();
};

// Two batches: the first asks for the parts of the first guess, the second
// for the parts the first batch's structures had.
TEST_P(OutlineOnRealServer, SameDecisionAsSeparateCommands) {
  base::StringWriter transcript;
  Client client = LoggedIn(&transcript);
  auto uids = client.SearchUIDs(ctx_, {});
  ASSERT_TRUE(uids.Ok()) << uids.Err();
  ASSERT_EQ(uids->size(), 2 * messages().size());
  ClientAPI separate(client);
  PrefetchingAPI outlining(client);
  const std::span<const UID> all(*uids);
  for (const auto batch : {all.first(messages().size()), all.subspan(messages().size())}) {
    const scanner::StructureDecision expected = scanner::DecideByStructure(ctx_, separate, batch);
    const scanner::StructureDecision got = scanner::DecideByStructure(ctx_, outlining, batch);
    EXPECT_EQ(got.readWhole, expected.readWhole);
    EXPECT_EQ(got.headers, expected.headers);
    EXPECT_EQ(got.withoutStructure, 0u);
    std::vector<UID> wanted;
    for (size_t i = 0; i < batch.size(); ++i)
      if (got.readWhole[i]) wanted.push_back(batch[i]);
    EXPECT_GE(wanted.size(), 2u) << "the PDF and the repeated Content-Type";
    std::vector<std::string> bodies;
    for (size_t next = 0; next < wanted.size();) {
      auto taken = outlining.FetchBodiesAhead(ctx_, std::span<const UID>(wanted).subspan(next),
                                              [&](std::string body) { bodies.push_back(body); });
      ASSERT_TRUE(taken.Ok()) << taken.Err();
      next += *taken;
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
      auto direct = client.FetchBody(ctx_, wanted[i]);
      ASSERT_TRUE(direct.Ok()) << direct.Err();
      EXPECT_EQ(bodies[i], *direct);
    }
  }
  // Accepted: no fallback to the structure alone, and the bodies planned
  // without asking for sizes.
  const std::string& sent = transcript.Text();
  EXPECT_THAT(sent,
              HasSubstr("(UID RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER] BODY.PEEK[1.MIME]"));
  EXPECT_THAT(sent, HasSubstr("BODY.PEEK[3.MIME] BODY.PEEK[4.MIME] BODY.PEEK[5.MIME])"));
  EXPECT_THAT(sent, Not(HasSubstr("(UID RFC822.SIZE)")));
  EXPECT_THAT(sent, Not(HasSubstr("BAD")));
  EXPECT_THAT(sent, Not(HasSubstr(" NO ")));
  (void)client.Close();
}

QUORBIT_FOR_EVERY_SERVER(OutlineOnRealServer);

}  // namespace
}  // namespace imapclient
