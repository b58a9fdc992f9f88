#include "mime/header_decode.h"

#include <gtest/gtest.h>

namespace mime {
namespace {

struct DecodeCase {
  const char* in;
  const char* out;
};

TEST(DecodeHeaderTest, Cases) {
  const DecodeCase cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"=?utf-8?q?caf=C3=A9?=", "café"},
      {"=?UTF-8?B?Y2Fmw6k=?=", "café"},
      {"=?iso-8859-1?q?M=E4rz?=", "März"},
      {"=?utf-8?q?a_b?=", "a b"},
      // adjacent words join without the white space between them
      {"=?utf-8?q?Rech?= \t =?utf-8?q?nung?=", "Rechnung"},
      {"=?utf-8?q?f=C3=BCr?= =?iso-8859-1?q?_M=E4rz?=", "für März"},
      // text between words is kept
      {"=?utf-8?q?a?= x =?utf-8?q?b?=", "a x b"},
      {"Re: =?utf-8?q?caf=C3=A9?= ok", "Re: café ok"},
      // a language after the charset
      {"=?utf-8*de?q?caf=C3=A9?=", "café"},
      // not encoded words: left as they are
      {"=?utf-8?q?unterminated", "=?utf-8?q?unterminated"},
      {"a =? b", "a =? b"},
      {"=??q?x?=", "=??q?x?="},
      // failures leave the whole value raw
      {"=?x-unknown?q?abc?= =?utf-8?q?caf=C3=A9?=", "=?x-unknown?q?abc?= =?utf-8?q?caf=C3=A9?="},
      {"=?utf-8?b?not base64?= x", "=?utf-8?b?not base64?= x"},
      {"=?utf-8?q?bad=Zhex?=", "=?utf-8?q?bad=Zhex?="},
      {"=?utf-8?x?unknown encoding?=", "=?utf-8?x?unknown encoding?="},
      // invalid bytes in the charset become replacement characters
      {"=?shift_jis?b?gQ==?=", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHeader(c.in), c.out) << c.in;
}

TEST(UnfoldHeaderTest, JoinsFoldedLines) {
  EXPECT_EQ(UnfoldHeader(" a b \r\n\tc\r\n"), "a b c");
  EXPECT_EQ(UnfoldHeader(" one\n"), "one");
  EXPECT_EQ(UnfoldHeader(""), "");
}

}  // namespace
}  // namespace mime
