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
  std::optional<std::string> body;
  auto done = RunCommand(*conn_, ctx, tag, line, {"fetch write", "fetch read"},
                         [&](const Response& r) -> base::Error {
                           auto size = ParseLiteralSize(r.line);
                           if (!size) return {};
                           auto data = conn_->ReadExact(*size);
                           if (!data.Ok()) return base::Wrap("fetch literal", data.Err());
                           auto tail = conn_->ReadLine();
                           if (!tail.Ok()) return base::Wrap("fetch close", tail.Err());
                           body = std::move(*data);
                           return {};
                         });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("fetch", err);
  if (!body) return ErrMessageNotFound;
  return std::move(*body);
}

}  // namespace imapclient
