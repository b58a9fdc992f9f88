/*
 * Runs the send-and-read loop of simple commands and reads responses that carry literals.
 * RunCommand passes lines before the completion to a callback, which can use ReadFetchLiteral or
 * ReadWholeResponse on the same connection. A literal must be consumed before the loop reads on,
 * or its bytes would be parsed as response lines.
 */
#include "imapclient/command.h"

namespace imapclient {

base::Result<Response> RunCommand(Conn& c, const base::Context& ctx, std::string_view tag,
                                  const CommandLine& line, const CommandPrefixes& prefixes,
                                  const std::function<base::Error(const Response&)>& onLine) {
  SendResult sent = c.Send(ctx, tag, line);
  if (sent.writeErr) return base::Wrap(prefixes.write, sent.writeErr);
  if (sent.readErr) {
    // Returned without a prefix, to match the ctx.Err() given when the context ends between lines.
    if (base::Is(sent.readErr, base::ErrCanceled) ||
        base::Is(sent.readErr, base::ErrDeadlineExceeded)) {
      return sent.readErr;
    }
    return base::Wrap(prefixes.read, sent.readErr);
  }
  // The server may answer before the whole command is sent; no second completion follows.
  if (sent.completion) return *sent.completion;
  while (!ctx.Done()) {
    auto text = c.ReadLine();
    if (!text.Ok()) return base::Wrap(prefixes.read, text.Err());
    Response r = ParseLine(*text);
    if (IsTagged(r, tag)) return r;
    // Stops before the completion is read, so later lines of this command are still to come on the
    // connection.
    if (auto err = onLine(r)) return err;
  }
  return ctx.Err();
}

base::Result<std::optional<FetchLiteral>> ReadFetchLiteral(Conn& c, const Response& r) {
  auto size = ParseLiteralSize(r.line);
  if (!size) return std::optional<FetchLiteral>();
  // The data starts right after the announcing line, so it is read by count before the next line.
  auto data = c.ReadExact(*size);
  if (!data.Ok()) return base::Wrap("fetch literal", data.Err());
  auto tail = c.ReadLine();
  if (!tail.Ok()) return base::Wrap("fetch close", tail.Err());
  return std::optional<FetchLiteral>(FetchLiteral{std::move(*data), std::move(*tail)});
}

base::Result<std::optional<std::string>> ReadWholeResponse(Conn& c, const Response& r,
                                                           uint64_t maxBytes) {
  std::string text;
  bool dropped = false;
  auto keep = [&](std::string_view piece) {
    if (dropped) return;
    // text never exceeds maxBytes, so the subtraction cannot wrap, whereas a sum could. With a
    // limit of 100 and 90 held, 10 bytes fit and 11 drop the text.
    if (piece.size() > maxBytes - text.size()) {
      dropped = true;
      // The swap frees the memory at once; clear() could keep the capacity.
      std::string().swap(text);
      return;
    }
    text += piece;
  };
  keep(r.line);
  std::string line = r.line;
  // The line after a literal may announce another, so the loop goes on until one does not.
  while (auto size = ParseLiteralSize(line)) {
    keep("\r\n");
    // Judged by the announced size, so a literal that cannot fit is never held whole.
    if (!dropped && *size > maxBytes - text.size()) {
      dropped = true;
      std::string().swap(text);
    }
    if (dropped) {
      // In pieces: a large announced size costs no memory.
      constexpr uint64_t kPiece = 64 << 10;
      // An announced 150000 bytes are read as 65536, 65536 and 18928.
      for (uint64_t left = *size; left > 0;) {
        const uint64_t piece = left < kPiece ? left : kPiece;
        auto data = c.ReadExact(piece);
        if (!data.Ok()) return base::Wrap("fetch literal", data.Err());
        left -= piece;
      }
    } else {
      auto data = c.ReadExact(*size);
      if (!data.Ok()) return base::Wrap("fetch literal", data.Err());
      keep(*data);
    }
    auto next = c.ReadLine();
    if (!next.Ok()) return base::Wrap("fetch close", next.Err());
    line = std::move(*next);
    keep(line);
  }
  if (dropped) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

}  // namespace imapclient
