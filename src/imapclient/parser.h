#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "imapclient/errors.h"
#include "imapclient/types.h"

namespace imapclient {

// One response line split at its first two spaces.
struct Response {
  std::string tag;
  std::string status;
  std::string rest;
  std::string line;
};

Response ParseLine(std::string_view line);
bool IsUntagged(const Response& r);
bool IsTagged(const Response& r, std::string_view tag);
bool IsContinuation(const Response& r);

// NO and BAD become errors wrapping ErrServerNO or ErrServerBAD.
base::Error CheckStatus(const Response& r);

// An untagged "<n> EXISTS".
std::optional<uint32_t> ParseExists(const Response& r);
// The UIDs of an untagged SEARCH line.
std::optional<std::vector<UID>> ParseSearchUIDs(const Response& r);
// The value of "[CODE value]" in `text`, matched without regard to case.
std::optional<std::string> ExtractBracketedCode(std::string_view text, std::string_view code);
// The size of a literal announced at the end of `line` ("{n}" or "{n+}").
std::optional<uint64_t> ParseLiteralSize(std::string_view line);

// Refuses CR, LF and NUL (ErrUnsafeText): any of them would end the command
// line early.
base::Error CheckLineText(std::string_view text);

// The text as an IMAP quoted string; refuses CR, LF and NUL (ErrUnsafeText).
base::Result<std::string> QuoteString(std::string_view text);

// Flags and keywords go out unquoted, so each must be exactly one system flag
// (\Seen) or keyword atom: CR, LF and NUL give ErrUnsafeText, anything else
// that is no atom (a space, a parenthesis, \*) ErrNotOneFlag.
base::Error CheckFlag(std::string_view flag);

// Whether `text` holds bytes above 127 and so must travel as a literal.
bool NeedsLiteral(std::string_view text);

// Decimal digits only, fitting the width of T.
std::optional<uint32_t> ParseUint32(std::string_view text);
std::optional<uint64_t> ParseUint64(std::string_view text);

std::vector<std::string> SplitFields(std::string_view text);

}  // namespace imapclient
