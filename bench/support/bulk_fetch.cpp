/*
 * Times one plain download of every body in a mailbox, a baseline to hold a full scan against. One
 * connection goes through greeting, login and select before the clocks start, then a single fetch
 * streams the bodies through a callback that counts and drops them. Failures up to the end of the
 * fetch go to Die.
 */
#include "bulk_fetch.h"

#include <sys/resource.h>

#include "base/context.h"
#include "base/ignore.h"
#include "die.h"
#include "imapclient/command.h"
#include "imapclient/conn.h"

namespace benchsupport {

// User plus system time of the calling thread only, so other threads don't count; 1 s and 250,000
// µs give 1.25.
double ThreadCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

BulkFetchResult BulkFetch(const imapclient::Config& cfg, const std::string& mailbox) {
  auto ctx = base::Background();
  auto raw = imapclient::NetConn::DialTCP(ctx, cfg.host, cfg.port, std::chrono::seconds(30));
  if (!raw.Ok()) Die(raw.Err().Message());
  // TLS starts before the greeting is read; insecurePlaintext overrides tls.
  if (cfg.tls && !cfg.insecurePlaintext) {
    if (auto err = (*raw)->StartTLS(cfg.host)) Die(err.Message());
    if (auto err = (*raw)->Handshake()) Die(err.Message());
  }
  imapclient::Conn c(std::move(*raw), nullptr);
  if (!c.ReadLine().Ok()) Die("greeting");
  auto exchange = [&](const std::string& text) {
    std::string tag = c.NextTag();
    if (c.WriteLine(tag + " " + text)) Die("write");
    auto done = c.ReadTagged(ctx, tag);
    if (!done.Ok() || imapclient::CheckStatus(*done)) Die(text);
  };
  exchange("LOGIN \"" + cfg.username + "\" \"" + cfg.password + "\"");
  exchange("SELECT \"" + mailbox + "\"");
  BulkFetchResult result;
  // Both clocks start here, leaving connection setup out of the figures.
  const double cpuStart = ThreadCPUSeconds();
  const auto start = std::chrono::steady_clock::now();
  imapclient::CommandLine line;
  // PEEK leaves \Seen unset, so a repeated run finds the flags unchanged.
  line.Add("UID FETCH 1:* BODY.PEEK[]");
  auto done = imapclient::RunCommand(c, ctx, c.NextTag(), line, {"fetch write", "fetch read"},
                                     [&](const imapclient::Response& r) -> base::Error {
                                       auto size = imapclient::ParseLiteralSize(r.line);
                                       // Responses that announce no literal are skipped and not
                                       // counted as messages.
                                       if (!size) return {};
                                       auto data = c.ReadExact(*size);
                                       if (!data.Ok()) return data.Err();
                                       // The rest of the response line follows the literal and
                                       // must be consumed, or the next read would start in the
                                       // middle of it.
                                       if (auto tail = c.ReadLine(); !tail.Ok()) return tail.Err();
                                       result.bytes += data->size();
                                       ++result.messages;
                                       return {};
                                     });
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.clientCPUSeconds = ThreadCPUSeconds() - cpuStart;
  if (!done.Ok()) Die("bulk fetch");
  base::Ignore(c.WriteLine(c.NextTag() + " LOGOUT"),
               "the fetch is measured already; the logout only lets the server end the session");
  base::Ignore(c.Close(), "the fetch is measured already; the connection is given up either way");
  return result;
}

}  // namespace benchsupport
