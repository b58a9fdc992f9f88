#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/writer.h"
#include "imapclient/buffered_io.h"
#include "imapclient/command_line.h"
#include "imapclient/net_conn.h"
#include "imapclient/parser.h"

namespace imapclient {

// The outcome of sending a command line that may hold literals.
struct sendResult {
  base::Error writeErr;                // sending failed
  base::Error readErr;                 // waiting for a continuation failed
  std::optional<response> completion;  // the server completed the command early
};

// One connection with its buffers, tag counter and transcript sink.
class conn {
 public:
  conn(std::unique_ptr<NetConn> raw, base::Writer* debug);

  std::string nextTag();
  base::Error writeLine(std::string_view line);
  base::Error writeLineDebug(std::string_view line, std::string_view shown);
  base::Result<std::string> readLine();
  base::Result<std::string> readExact(uint64_t n);
  base::Error writeLiteral(std::string_view data);
  void setDeadline(base::Clock::time_point deadline);
  base::Error close();
  base::Result<response> readTagged(const base::Context& ctx, std::string_view tag);

  // Sends "tag SP line"; each literal part waits for the continuation.
  sendResult send(const base::Context& ctx, std::string_view tag, const commandLine& line);

  // Replaces the stream by TLS over it, with fresh buffers: bytes the server
  // sent in clear text after its completion are dropped.
  base::Error upgradeTLS(const std::string& host);
  NetConn& raw() { return *raw_; }

  // The server's warnings read since the last call: untagged NO, BAD and
  // BYE lines and ALERT texts.
  std::vector<std::string> takeNotices();

  // A read or write failed: the stream may be out of step with the server
  // and must not carry another command.
  bool broken() const { return broken_; }
  void setBroken(bool broken) { broken_ = broken; }

  // Ties the connection to `ctx` until destroyed: when ctx ends the
  // deadline becomes now; with a limit the deadline starts at now + limit.
  // While it lives, a server that sends nothing for the exchange limit fails
  // the read. On destruction the deadline is removed.
  class watch {
   public:
    watch(conn& c, const base::Context& ctx,
          std::optional<base::Clock::duration> limit = std::nullopt);
    ~watch();
    watch(const watch&) = delete;
    watch& operator=(const watch&) = delete;

   private:
    conn& c_;
    std::function<bool()> stop_;
    base::Clock::duration previousStallLimit_;
  };
  watch withContext(const base::Context& ctx) { return watch(*this, ctx); }
  watch withContextAndLimit(const base::Context& ctx, base::Clock::duration limit) {
    return watch(*this, ctx, limit);
  }

 private:
  void transcript(std::string_view entry);
  void noteWarning(std::string_view line);
  base::Error writeLiteralData(std::string_view data, bool endLine);

  std::unique_ptr<NetConn> raw_;
  std::unique_ptr<bufferedReader> r_;
  std::unique_ptr<bufferedWriter> w_;
  std::atomic<uint32_t> tagSeq_{0};
  base::Writer* debug_;
  std::atomic<bool> broken_{false};
  std::mutex noticesMu_;
  std::vector<std::string> notices_;
  std::string bye_;  // the server's farewell, named in the error of the reads after it
};

}  // namespace imapclient
