#include "bulk_fetch.h"

#include <sys/resource.h>

#include "base/context.h"
#include "die.h"
#include "imapclient/command.h"
#include "imapclient/conn.h"

namespace benchsupport {

double threadCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

BulkFetch bulkFetch(const imapclient::Config& cfg, const std::string& mailbox) {
  auto ctx = base::Background();
  auto raw = imapclient::NetConn::DialTCP(ctx, cfg.Host, cfg.Port, std::chrono::seconds(30));
  if (!raw.ok()) Die(raw.error().Message());
  imapclient::conn c(std::move(*raw), nullptr);
  if (!c.readLine().ok()) Die("greeting");
  auto exchange = [&](const std::string& text) {
    std::string tag = c.nextTag();
    if (c.writeLine(tag + " " + text)) Die("write");
    auto done = c.readTagged(ctx, tag);
    if (!done.ok() || imapclient::checkStatus(*done)) Die(text);
  };
  exchange("LOGIN \"" + cfg.Username + "\" \"" + cfg.Password + "\"");
  exchange("SELECT \"" + mailbox + "\"");
  BulkFetch result;
  const double cpuStart = threadCPUSeconds();
  const auto start = std::chrono::steady_clock::now();
  imapclient::commandLine line;
  line.add("UID FETCH 1:* BODY.PEEK[]");
  auto done = imapclient::runCommand(c, ctx, c.nextTag(), line, {"fetch write", "fetch read"},
                                     [&](const imapclient::response& r) -> base::Error {
                                       auto size = imapclient::parseLiteralSize(r.line);
                                       if (!size) return {};
                                       auto data = c.readExact(*size);
                                       if (!data.ok()) return data.error();
                                       if (auto tail = c.readLine(); !tail.ok())
                                         return tail.error();
                                       result.bytes += data->size();
                                       ++result.messages;
                                       return {};
                                     });
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.clientCPUSeconds = threadCPUSeconds() - cpuStart;
  if (!done.ok()) Die("bulk fetch");
  c.writeLine(c.nextTag() + " LOGOUT");
  c.close();
  return result;
}

}  // namespace benchsupport
