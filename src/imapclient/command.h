#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "imapclient/conn.h"
#include "imapclient/parser.h"

namespace imapclient {

// The error prefixes of one command ("select write", "select read").
struct CommandPrefixes {
  std::string_view write;
  std::string_view read;
};

// The loop most commands share: send `line` with `tag`, then read lines up
// to the tagged completion while the context lasts, handing every other line
// to `onLine` (whose error ends the loop unchanged). Returns the completion
// unchecked; a done context gives its own error, unwrapped.
base::Result<Response> RunCommand(Conn& c, const base::Context& ctx, std::string_view tag,
                                  const CommandLine& line, const CommandPrefixes& prefixes,
                                  const std::function<base::Error(const Response&)>& onLine);

// A FETCH response line that announces a literal: the literal's data and
// the line that follows it (the rest of the response).
struct FetchLiteral {
  std::string data;
  std::string tail;
};

// Reads the literal that `r` announces and the line after it; nothing when
// `r` announces none.
base::Result<std::optional<FetchLiteral>> ReadFetchLiteral(Conn& c, const Response& r);

// Reads every literal that the response line `r` announces, and the line
// after each, and returns the response as the server sent it: the line, then
// for each literal CRLF, its bytes and the line that follows ("* 1 FETCH
// (BODYSTRUCTURE ({4}\r\nTEXT \"plain\" ..."). When the response grows beyond
// `maxBytes`, the rest is still read, so that the connection stays in step,
// but dropped, and the result is nothing.
base::Result<std::optional<std::string>> ReadWholeResponse(Conn& c, const Response& r,
                                                           uint64_t maxBytes);

}  // namespace imapclient
