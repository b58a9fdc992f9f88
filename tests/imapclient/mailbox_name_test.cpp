// Mailbox names between UTF-8 and modified UTF-7.
#include "imapclient/mailbox_name.h"

#include <gtest/gtest.h>

namespace imapclient {
namespace {

TEST(MailboxName, RoundTrips) {
  struct Case {
    std::string utf8;
    std::string wire;
  };
  const Case cases[] = {
      {"INBOX", "INBOX"},
      {"", ""},
      {"Eingänge", "Eing&AOQ-nge"},
      {"Rechnungsbüro", "Rechnungsb&APw-ro"},
      {"Rechnungen & Belege", "Rechnungen &- Belege"},
      {"&", "&-"},
      {"&&", "&-&-"},
      {"INBOX/Ärger/Öl", "INBOX/&AMQ-rger/&ANY-l"},
      {"ÄÖÜ", "&AMQA1gDc-"},  // one run for adjacent letters
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},  // RFC 3501's example
      {"Rechnung 📄", "Rechnung &2D3cxA-"},                             // a surrogate pair
      {"tab\there", "tab&AAk-here"},  // control characters are encoded
      {"ä&ö", "&AOQ-&-&APY-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    auto wire = EncodeModifiedUTF7(c.utf8);
    ASSERT_TRUE(wire.Ok()) << wire.Err().Message();
    EXPECT_EQ(*wire, c.wire);
    EXPECT_EQ(DecodeModifiedUTF7(c.wire), c.utf8);
    EXPECT_EQ(MailboxDisplayName(c.wire), c.utf8);
    // A name written either way goes out the same.
    EXPECT_EQ(*MailboxWireName(c.utf8), c.wire);
    EXPECT_EQ(*MailboxWireName(c.wire), c.wire);
  }
}

TEST(MailboxName, InvalidInput) {
  for (const std::string utf8 : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(EncodeModifiedUTF7(utf8).Ok()) << utf8;
    EXPECT_FALSE(MailboxWireName(utf8).Ok()) << utf8;
  }
  // Not modified UTF-7: shown as written, and sent encoded as UTF-8 text.
  struct Case {
    std::string text;
    std::string wire;
  };
  const Case cases[] = {
      {"AT&T", "AT&-T"},               // no closing "-"
      {"a&AOQ", "a&-AOQ"},             // unfinished run
      {"&AOQ!-", "&-AOQ!-"},           // not in the alphabet
      {"&AGE-", "&-AGE-"},             // "a" must stand for itself
      {"&AOR-", "&-AOR-"},             // padding bits not zero
      {"&AOQA-", "&-AOQA-"},           // a whole sixth of padding
      {"&AOQ-&APY-", "&-AOQ-&-APY-"},  // two runs in a row
      {"&2D0-", "&-2D0-"},             // a lone high surrogate
      {"&3MQ-", "&-3MQ-"},             // a lone low surrogate
      {"&Ã-", "&-&AMM--"},             // 8-bit bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeModifiedUTF7(c.text), std::nullopt);
    EXPECT_EQ(MailboxDisplayName(c.text), c.text);
    auto wire = MailboxWireName(c.text);
    ASSERT_TRUE(wire.Ok());
    EXPECT_EQ(*wire, c.wire);
  }
}

}  // namespace
}  // namespace imapclient
