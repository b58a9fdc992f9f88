#pragma once

// One writer for JSON string literals, used by the JSON log lines and the
// state file, so that both escape text from outside alike and correctly.

#include <string>
#include <string_view>

namespace base {

// What is escaped beyond what JSON requires. Always: the double quote and the
// backslash; \n, \r and \t by their short forms; other bytes below 0x20 as
// \u00XX; each byte of invalid UTF-8 as \ufffd; U+2028 and U+2029 (line ends
// in JavaScript) as \u2028 and \u2029. Hex digits are lower case.
struct JSONStringOptions {
  // <, > and & as \u003c, \u003e and \u0026, so that the text is safe inside
  // HTML as well (IMAP mailbox names often contain &).
  bool escapeHTML = false;
  // Backspace and form feed as \b and \f rather than \u0008 and \u000c.
  bool shortBackspaceFormFeed = false;
};

// Appends `text` to `out` as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view text, JSONStringOptions options = {});

// `text` as a quoted JSON string.
std::string JSONString(std::string_view text, JSONStringOptions options = {});

}  // namespace base
