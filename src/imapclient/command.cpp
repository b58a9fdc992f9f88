#include "imapclient/command.h"

namespace imapclient {

base::Result<Response> RunCommand(Conn& c, const base::Context& ctx, std::string_view tag,
                                  const CommandLine& line, const CommandPrefixes& prefixes,
                                  const std::function<base::Error(const Response&)>& onLine) {
  SendResult sent = c.Send(ctx, tag, line);
  if (sent.writeErr) return base::Wrap(prefixes.write, sent.writeErr);
  if (sent.readErr) {
    if (base::Is(sent.readErr, base::ErrCanceled) ||
        base::Is(sent.readErr, base::ErrDeadlineExceeded)) {
      return sent.readErr;
    }
    return base::Wrap(prefixes.read, sent.readErr);
  }
  if (sent.completion) return *sent.completion;
  while (!ctx.Done()) {
    auto text = c.ReadLine();
    if (!text.Ok()) return base::Wrap(prefixes.read, text.Err());
    Response r = ParseLine(*text);
    if (IsTagged(r, tag)) return r;
    if (auto err = onLine(r)) return err;
  }
  return ctx.Err();
}

base::Result<std::optional<FetchLiteral>> ReadFetchLiteral(Conn& c, const Response& r) {
  auto size = ParseLiteralSize(r.line);
  if (!size) return std::optional<FetchLiteral>();
  auto data = c.ReadExact(*size);
  if (!data.Ok()) return base::Wrap("fetch literal", data.Err());
  auto tail = c.ReadLine();
  if (!tail.Ok()) return base::Wrap("fetch close", tail.Err());
  return std::optional<FetchLiteral>(FetchLiteral{std::move(*data), std::move(*tail)});
}

}  // namespace imapclient
