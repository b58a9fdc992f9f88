#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "imapclient/net_conn.h"

namespace imapclient {

// Bounds on what a server can make the client hold in memory.
inline constexpr size_t kMaxLineBytes = size_t{16} << 20;          // one response line
inline constexpr uint64_t kMaxLiteralBytes = uint64_t{512} << 20;  // one announced literal

inline constexpr size_t kReadBufferBytes = 32768;
inline constexpr size_t kWriteBufferBytes = 4096;

// Reads through a fixed buffer from a NetConn.
class BufferedReader {
 public:
  explicit BufferedReader(NetConn* raw) : raw_(raw), buf_(kReadBufferBytes) {}
  // Up to and including the next LF.
  base::Result<std::string> ReadLine(size_t maxBytes);
  base::Result<std::string> ReadExact(uint64_t n);

 private:
  base::Error fill();
  NetConn* raw_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Collects small writes and hands them to the NetConn on flush.
class BufferedWriter {
 public:
  explicit BufferedWriter(NetConn* raw) : raw_(raw) { buf_.reserve(kWriteBufferBytes); }
  base::Error Write(std::string_view data);
  base::Error Flush();

 private:
  NetConn* raw_;
  std::string buf_;
};

}  // namespace imapclient
