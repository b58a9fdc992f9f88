#include "imapclient/command.h"

namespace imapclient {

base::Result<response> runCommand(conn& c, const base::Context& ctx, std::string_view tag,
                                  const commandLine& line, const commandPrefixes& prefixes,
                                  const std::function<base::Error(const response&)>& onLine) {
  sendResult sent = c.send(ctx, tag, line);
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
    auto text = c.readLine();
    if (!text.ok()) return base::Wrap(prefixes.read, text.error());
    response r = parseLine(*text);
    if (isTagged(r, tag)) return r;
    if (auto err = onLine(r)) return err;
  }
  return ctx.Err();
}

}  // namespace imapclient
