#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/writer.h"
#include "imapclient/buffered_io.h"
#include "imapclient/command_line.h"
#include "imapclient/net_conn.h"
#include "imapclient/parser.h"

namespace imapclient {

// The outcome of sending a command line that may hold literals.
struct SendResult {
  base::Error writeErr;                // sending failed
  base::Error readErr;                 // waiting for a continuation failed
  std::optional<Response> completion;  // the server completed the command early
};

// One connection with its buffers, tag counter and transcript sink.
class Conn {
 public:
  Conn(std::unique_ptr<NetConn> raw, base::Writer* debug);

  std::string NextTag();
  base::Error WriteLine(std::string_view line);
  base::Error WriteLineDebug(std::string_view line, std::string_view shown);
  base::Result<std::string> ReadLine();
  base::Result<std::string> ReadExact(uint64_t n);
  base::Error WriteLiteral(std::string_view data);
  void SetDeadline(base::Clock::time_point deadline);
  base::Error Close();
  base::Result<Response> ReadTagged(const base::Context& ctx, std::string_view tag);

  // Sends "tag SP line"; each literal part waits for the continuation.
  SendResult Send(const base::Context& ctx, std::string_view tag, const CommandLine& line);

  // Replaces the stream by TLS over it, with fresh buffers: bytes the server
  // sent in clear text after its completion are dropped.
  base::Error UpgradeTLS(const std::string& host);
  NetConn& Raw() { return *raw_; }

  // The server's warnings read since the last call: untagged NO, BAD and
  // BYE lines and ALERT texts.
  std::vector<std::string> TakeNotices();

  // A read or write failed: the stream may be out of step with the server
  // and must not carry another command.
  bool Broken() const { return broken_; }
  void SetBroken(bool broken) { broken_ = broken; }

  // Ties the connection to `ctx` until destroyed: when ctx ends the
  // deadline becomes now; with a limit the deadline starts at now + limit.
  // While it lives, a server that sends nothing for the exchange limit fails
  // the read. On destruction the deadline is removed.
  class Watch {
   public:
    Watch(Conn& c, const base::Context& ctx,
          std::optional<base::Clock::duration> limit = std::nullopt);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    Conn& c_;
    base::AfterFuncGuard ending_;
    base::Clock::duration previousStallLimit_;
  };
  Watch WithContext(const base::Context& ctx) { return Watch(*this, ctx); }
  Watch WithContextAndLimit(const base::Context& ctx, base::Clock::duration limit) {
    return Watch(*this, ctx, limit);
  }

 private:
  void transcript(std::string_view entry);
  void noteWarning(std::string_view line);
  base::Error writeLiteralData(std::string_view data, bool endLine);

  std::unique_ptr<NetConn> raw_;
  std::unique_ptr<BufferedReader> r_;
  std::unique_ptr<BufferedWriter> w_;
  std::atomic<uint32_t> tagSeq_{0};
  base::Writer* debug_;
  std::atomic<bool> broken_{false};
  base::Mutex noticesMu_;  // taken by the mailbox loop while a scan may read
  std::vector<std::string> notices_ GUARDED_BY(noticesMu_);
  // The server's farewell, named in the error of the reads after it.
  std::string bye_ GUARDED_BY(noticesMu_);
};

}  // namespace imapclient
