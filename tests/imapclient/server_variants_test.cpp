// Commands against answers as real servers spell them: atoms in any letter
// case, extra spaces, items in any order.
#include "fake_server_fixture.h"

namespace imapclient {
namespace {

using ServerVariantTest = FakeServerTest;

// Each row is one STORE confirmation; `old` marks the rows the readers
// before the one tokenizer did not take.
TEST_F(ServerVariantTest, StoreConfirmationsInAnyCaseAndSpacing) {
  const std::string confirmations[] = {
      "* 3 FETCH (UID 7 FLAGS (\\Seen $Invoice))",
      "* 3 FETCH (uid 7 flags (\\Seen $Invoice))",          // old
      "* 3 fetch (FLAGS (\\Seen $Invoice) Uid 7)",          // old
      "* 3 FETCH (UID 7 FLAGS  (\\Seen  $Invoice))",        // old
      "* 3  FETCH ( MODSEQ (5)  UID 7 FLAGS ($invoice) )",  // old
  };
  // The whole script is laid down before Dial, since the client meets the greeting as soon as it
  // connects. Then comes one exchange for each confirmation, in the order in which the second loop
  // asks for them.
  server_.Send("* OK ready");
  for (const std::string& confirmation : confirmations) {
    server_.Expect("{tag} UID STORE 7 +FLAGS ($Invoice)").Send(confirmation).Send("{tag} OK done");
  }
  Client client = Dial();
  for (const std::string& confirmation : confirmations) {
    SCOPED_TRACE(confirmation);
    auto kept = client.AddFlags(ctx_, {7}, {"$Invoice"});
    ASSERT_TRUE(kept.Ok()) << kept.Err();
    // The result holds the UIDs whose confirmation shows the keyword. In the last row it comes
    // back as $invoice, beside a MODSEQ item, and 7 must count all the same.
    EXPECT_EQ(*kept, std::set<UID>{7});
  }
  ExpectScriptDone();
}

TEST_F(ServerVariantTest, SelectCodesInAnyCaseAndSpacing) {
  struct Case {
    std::vector<std::string> untagged;
    std::string tagged;
    uint32_t validity;
    UID next;
    bool readOnly;
    bool keepsInvoice;
  };
  // A validity or next of 0 stands for a code that was not sent. Without PERMANENTFLAGS the
  // keyword counts as kept; once a list is sent it has to name the keyword, so (\Seen) alone gives
  // false.
  const Case cases[] = {
      {{"* OK [UIDVALIDITY 5] x", "* OK [UIDNEXT 9] y"}, "OK [READ-WRITE] done", 5, 9, false, true},
      {{"* OK [uidvalidity 5] x", "* ok [uidnext 9] y"}, "ok [read-only] done", 5, 9, true, true},
      {{"* OK [UIDVALIDITY  5] x", "* OK [UIDNEXT 9 ] y"}, "OK done", 5, 9, false, true},  // old
      {{"* OK [PermanentFlags ( \\Seen  $Invoice )] z", "* OK [UIDNEXT 9]"},
       "OK done",
       0,
       9,
       false,
       true},
      {{"* OK [PERMANENTFLAGS (\\Seen)] z"}, "OK done", 0, 0, false, false},
  };
  server_.Send("* OK ready");
  for (const auto& c : cases) {
    server_.Expect("{tag} SELECT \"INBOX\"");
    for (const auto& line : c.untagged) server_.Send(line);
    server_.Send("{tag} " + c.tagged);
  }
  Client client = Dial();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.untagged.front());
    auto info = client.Select(ctx_, "INBOX", false);
    ASSERT_TRUE(info.Ok()) << info.Err();
    EXPECT_EQ(info->uidValidity, c.validity);
    EXPECT_EQ(info->uidNext, c.next);
    // The mailbox is opened with SELECT in every row, so it is the code in the tagged answer that
    // makes it read-only; without a code it counts as writable.
    EXPECT_EQ(info->readOnly, c.readOnly);
    EXPECT_EQ(info->KeepsKeyword("$invoice"), c.keepsInvoice);
  }
  ExpectScriptDone();
}

}  // namespace
}  // namespace imapclient
