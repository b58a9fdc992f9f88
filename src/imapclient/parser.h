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
struct response {
  std::string tag;
  std::string status;
  std::string rest;
  std::string line;
};

response parseLine(std::string_view line);
bool isUntagged(const response& r);
bool isTagged(const response& r, std::string_view tag);
bool isContinuation(const response& r);

// NO and BAD become errors wrapping ErrServerNO or ErrServerBAD.
base::Error checkStatus(const response& r);

// An untagged "<n> EXISTS".
std::optional<uint32_t> parseExists(const response& r);
// The UIDs of an untagged SEARCH line.
std::optional<std::vector<UID>> parseSearchUIDs(const response& r);
// The value of "[CODE value]" in `text`, matched without regard to case.
std::optional<std::string> extractBracketedCode(std::string_view text, std::string_view code);
// The size of a literal announced at the end of `line` ("{n}" or "{n+}").
std::optional<uint64_t> parseLiteralSize(std::string_view line);

// The text as an IMAP quoted string; refuses CR, LF and NUL (ErrUnsafeText).
base::Result<std::string> quoteString(std::string_view text);

// Flags and keywords go out unquoted; refuse CR, LF and NUL in them too.
base::Error checkFlag(std::string_view flag);

// Whether `text` holds bytes above 127 and so must travel as a literal.
bool needsLiteral(std::string_view text);

// Decimal digits only, fitting the width of T.
std::optional<uint32_t> parseUint32(std::string_view text);
std::optional<uint64_t> parseUint64(std::string_view text);

std::string toUpper(std::string_view text);
std::string toLower(std::string_view text);
std::vector<std::string> splitFields(std::string_view text);

}  // namespace imapclient
