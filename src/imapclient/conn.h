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
#include "base/result.h"
#include "base/writer.h"
#include "imapclient/net_conn.h"
#include "imapclient/parser.h"

namespace imapclient {

// Bounds on what a server can make the client hold in memory.
inline constexpr size_t kMaxLineBytes = size_t{16} << 20;          // one response line
inline constexpr uint64_t kMaxLiteralBytes = uint64_t{512} << 20;  // one announced literal

inline constexpr size_t kReadBufferBytes = 32768;
inline constexpr size_t kWriteBufferBytes = 4096;

// Reads through a fixed buffer from a NetConn.
class bufferedReader {
 public:
  explicit bufferedReader(NetConn* raw) : raw_(raw), buf_(kReadBufferBytes) {}
  // Up to and including the next LF.
  base::Result<std::string> readLine(size_t maxBytes);
  base::Result<std::string> readExact(uint64_t n);

 private:
  base::Error fill();
  NetConn* raw_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Collects small writes and hands them to the NetConn on flush.
class bufferedWriter {
 public:
  explicit bufferedWriter(NetConn* raw) : raw_(raw) { buf_.reserve(kWriteBufferBytes); }
  base::Error write(std::string_view data);
  base::Error flush();

 private:
  NetConn* raw_;
  std::string buf_;
};

// One piece of a command line: text, or an argument that travels as a
// synchronising literal.
struct commandPart {
  std::string text;
  std::string shown;  // what the transcript shows for text
  bool literal = false;
};

// A command line built from parts; arguments are quoted or, with 8-bit
// bytes, sent as literals.
class commandLine {
 public:
  commandLine& add(std::string_view text);
  commandLine& addMasked(std::string_view text, std::string_view shown);
  // A string argument; refuses CR, LF and NUL before anything is sent.
  base::Error addString(std::string_view value, bool masked = false);
  const std::vector<commandPart>& parts() const { return parts_; }
  // The parts joined as sent, a literal's data right after its "{n}".
  std::string text() const;

 private:
  std::vector<commandPart> parts_;
};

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

  // Ties the connection to `ctx` until destroyed: when ctx ends the
  // deadline becomes now; with a limit the deadline starts at now + limit.
  // On destruction the deadline is removed.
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
  };
  watch withContext(const base::Context& ctx) { return watch(*this, ctx); }
  watch withContextAndLimit(const base::Context& ctx, base::Clock::duration limit) {
    return watch(*this, ctx, limit);
  }

 private:
  void transcript(std::string_view entry);
  base::Error writeLiteralData(std::string_view data, bool endLine);

  std::unique_ptr<NetConn> raw_;
  std::unique_ptr<bufferedReader> r_;
  std::unique_ptr<bufferedWriter> w_;
  std::atomic<uint32_t> tagSeq_{0};
  base::Writer* debug_;
};

}  // namespace imapclient
