/*
 * Pins the exact bytes written for JSON strings under two sets of options. Quotes, backslashes,
 * control characters, U+2028 and U+2029 are escaped under both, and a forward slash is left alone.
 * HTML characters and the short forms of backspace and form feed depend on the options.
 */
#include "base/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The two ways the service writes JSON strings today: its log lines, and its
// state file, which must also be safe inside HTML.
constexpr base::JSONStringOptions kLogLine{};
constexpr base::JSONStringOptions kStateFile{.escapeHTML = true, .shortBackspaceFormFeed = true};

TEST(JSONString, WritesTheBytesEachCallerWritesToday) {
  struct Case {
    // A std::string with an explicit length can carry the NUL byte of the control character row; a
    // plain literal would stop there.
    std::string in;
    std::string_view log;    // with kLogLine
    std::string_view state;  // with kStateFile
  } cases[] = {
      {"", R"("")", R"("")"},
      {"INBOX", R"("INBOX")", R"("INBOX")"},
      {"say \"hi\" \\ /", R"("say \"hi\" \\ /")", R"("say \"hi\" \\ /")"},
      {"\b\f\n\r\t", R"("\u0008\u000c\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1b[31m\x1f", 8), R"("\u0000\u0001\u001b[31m\u001f")",
       R"("\u0000\u0001\u001b[31m\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},  // DEL is not a JSON control
      {"Rechnungen & Belege <2024>", R"("Rechnungen & Belege <2024>")",
       R"("Rechnungen \u0026 Belege \u003c2024\u003e")"},
      {"März € 😀 \uFFFD \uFFFE", "\"März € 😀 \uFFFD \uFFFE\"", "\"März € 😀 \uFFFD \uFFFE\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")", R"("a\u2028b\u2029c")"},
      {"\xff\xfe", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xc3(", R"("\ufffd(")", R"("\ufffd(")"},                  // lead byte without its tail
      {"x\xe2\x82", R"("x\ufffd\ufffd")", R"("x\ufffd\ufffd")"},  // truncated at the end
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},     // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::JSONString(c.in, kLogLine), c.log) << c.log;
    EXPECT_EQ(base::JSONString(c.in, kStateFile), c.state) << c.state;
  }
}

TEST(JSONString, EachOptionChangesOnlyItsOwnCharacters) {
  // Holds characters for both options plus a quote, which must come out escaped in all four
  // combinations.
  const std::string in = "<&>\b\f\"";
  struct Case {
    base::JSONStringOptions options;
    std::string_view want;
  } cases[] = {
      {{}, R"("<&>\u0008\u000c\"")"},
      {{.escapeHTML = true}, R"("\u003c\u0026\u003e\u0008\u000c\"")"},
      {{.shortBackspaceFormFeed = true}, R"("<&>\b\f\"")"},
      {{.escapeHTML = true, .shortBackspaceFormFeed = true}, R"("\u003c\u0026\u003e\b\f\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::JSONString(in, c.options), c.want) << c.want;
}

TEST(JSONString, AppendsAfterWhatIsThere) {
  std::string out = "{\"msg\":";
  // Without options the ampersand stays as it is. The next call continues directly after the
  // closing quote, so separators are the caller's job.
  base::AppendJSONString(out, "a&b");
  base::AppendJSONString(out, "a&b", kStateFile);
  EXPECT_EQ(out, R"({"msg":"a&b""a\u0026b")");
}

}  // namespace
