/*
 * Fetches one message's full source by UID. The callback given to RunCommand takes the body from
 * the literal as responses arrive, and the outcome is judged after the tagged completion.
 */
#include <fmt/format.h>

#include "imapclient/client.h"
#include "imapclient/command.h"

namespace imapclient {

base::Result<std::string> Client::FetchBody(const base::Context& ctx, UID uid) {
  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  CommandLine line;
  // BODY.PEEK: examining a message must not mark it read.
  line.Add(fmt::format("UID FETCH {} BODY.PEEK[]", uid));
  // Unset means no literal came, which keeps a missing message apart from an empty one.
  std::optional<std::string> body;
  auto done = RunCommand(*conn_, ctx, tag, line, {"fetch write", "fetch read"},
                         [&](const Response& r) -> base::Error {
                           auto literal = ReadFetchLiteral(*conn_, r);
                           if (!literal.Ok()) return literal.Err();
                           if (*literal) body = std::move((*literal)->data);
                           return {};
                         });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("fetch", err);
  // Checked after the status, so a refusal is not reported as a missing message.
  if (!body) return ErrMessageNotFound;
  return std::move(*body);
}

}  // namespace imapclient
