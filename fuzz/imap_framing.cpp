// The connection's framing over a byte stream: the server's bytes arrive in
// chunks of fuzzed sizes through a socketpair, and are read the way the
// client reads them: lines, and after a line announcing a literal, exactly
// that many bytes.
//
// Input: one byte whose low bit makes readTagged("A1") read first, then the
// chunks of the stream, each preceded by its length in one byte (0 means the
// rest of the input).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/ignore.h"
#include "base/unique_fd.h"
#include "imapclient/conn.h"
#include "imapclient/net_conn.h"
#include "imapclient/parser.h"

namespace {

// Each chunk travels as one packet, so each read of the connection returns
// exactly one chunk.
std::vector<std::string_view> chunks(std::string_view input) {
  std::vector<std::string_view> out;
  while (!input.empty()) {
    size_t n = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    if (n == 0 || n > input.size()) n = input.size();
    if (n > 0) out.push_back(input.substr(0, n));
    input.remove_prefix(n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Below the read buffer, so that no packet is cut short.
  if (input.size() > imapclient::kReadBufferBytes || input.empty()) return 0;
  bool tagged = input.front() & 1;
  input.remove_prefix(1);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  base::UniqueFd client(fds[0]), server(fds[1]);
  for (std::string_view chunk : chunks(input)) {
    // Many tiny packets can fill the socket's buffer; such an input is skipped.
    if (send(server.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(chunk.size())) {
      return 0;
    }
  }
  server.Reset();  // the reader sees EOF after the data
  auto raw = imapclient::NetConn::Adopt(client.Release(), "fuzz");
  if (!raw.Ok()) std::abort();
  base::StringWriter transcript;
  imapclient::Conn c(std::move(*raw), &transcript);

  if (tagged) {
    base::Ignore(
        c.ReadTagged(base::Background(), "A1"),
        "the target looks for crashes and leaks; the untagged reads below go on where it stopped");
  }
  for (;;) {
    auto line = c.ReadLine();
    if (!line.Ok()) break;
    auto literal = imapclient::ParseLiteralSize(*line);
    if (!literal) continue;
    auto content = c.ReadExact(*literal);
    if (!content.Ok()) break;
    if (content->size() != *literal) std::abort();
  }
  return 0;
}
