#include <fmt/format.h>

#include "imapclient/client.h"
#include "imapclient/command.h"

namespace imapclient {

base::Result<std::string> Client::FetchBody(const base::Context& ctx, UID uid) {
  auto watch = conn_->withContext(ctx);
  std::string tag = conn_->nextTag();
  commandLine line;
  // BODY.PEEK: examining a message must not mark it read.
  line.add(fmt::format("UID FETCH {} BODY.PEEK[]", uid));
  std::optional<std::string> body;
  auto done = runCommand(*conn_, ctx, tag, line, {"fetch write", "fetch read"},
                         [&](const response& r) -> base::Error {
                           auto size = parseLiteralSize(r.line);
                           if (!size) return {};
                           auto data = conn_->readExact(*size);
                           if (!data.ok()) return base::Wrap("fetch literal", data.error());
                           auto tail = conn_->readLine();
                           if (!tail.ok()) return base::Wrap("fetch close", tail.error());
                           body = std::move(*data);
                           return {};
                         });
  if (!done.ok()) return done.error();
  if (auto err = checkStatus(*done)) return base::Wrap("fetch", err);
  if (!body) return ErrMessageNotFound;
  return std::move(*body);
}

}  // namespace imapclient
