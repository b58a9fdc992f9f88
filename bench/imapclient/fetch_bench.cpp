// Per-command overhead of FetchBody against one bulk UID FETCH over the same
// connection code, and the cost of reading large literals, against Dovecot
// on loopback. Prints its figures; exits 1 when a target is missed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/ignore.h"
#include "base/unique_fd.h"
#include "bulk_fetch.h"
#include "die.h"
#include "dovecot_server.h"
#include "imapclient/client.h"
#include "imapclient/command.h"
#include "imapclient/conn.h"

namespace {

using Clock = std::chrono::steady_clock;
using imapclient::Client;

// Also the highest UID that fetchOneByOne asks for, so the mailbox must hold exactly this many
// messages.
constexpr int kMessages = 1000;
constexpr size_t kMessageBytes = 100 * 1024;
constexpr double kMaxRatio = 1.5;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Adds whole 78-byte lines while they fit, so the size stays just under the limit. For n = 7 the
// header takes 73 bytes and 1311 lines follow, 102,331 bytes in all; one more line would pass
// 102,400.
std::string makeMessage(int n) {
  std::string message = "From: bench@example.org\r\nSubject: message " + std::to_string(n) +
                        "\r\nContent-Type: text/plain\r\n\r\n";
  // The fill letter cycles with the number, so neighbouring messages differ in their bodies: 0
  // gives "a", 27 gives "b".
  std::string line(76, 'a' + static_cast<char>(n % 26));
  line += "\r\n";
  while (message.size() + line.size() <= kMessageBytes) message += line;
  return message;
}

// Uses the plaintext port, which keeps the cost of encryption out of both sides of the comparison.
imapclient::Config configFor(const testsupport::DovecotServer& server,
                             const testsupport::DovecotServer::Account& account) {
  imapclient::Config cfg;
  cfg.host = server.Host();
  cfg.port = server.PlainPort();
  cfg.username = account.user;
  cfg.password = account.password;
  cfg.insecurePlaintext = true;
  return cfg;
}

// One FetchBody per message; `clientCPU` is the client's own CPU time.
double fetchOneByOne(const imapclient::Config& cfg, size_t* bytes, double* clientCPU) {
  auto ctx = base::Background();
  auto client = Client::Dial(ctx, cfg);
  if (!client.Ok()) benchsupport::Die(client.Err().Message());
  if (auto err = client->Login(ctx, cfg.username, cfg.password)) benchsupport::Die(err.Message());
  if (!client->Select(ctx, "INBOX", false).Ok()) benchsupport::Die("select");
  // Both clocks start only after dialling, login and select, so the figures cover the fetches
  // alone.
  const double cpuStart = benchsupport::ThreadCPUSeconds();
  auto start = Clock::now();
  *bytes = 0;
  // The account is new and filled once, so its UIDs run from 1 without gaps. Each call returns its
  // body before the next begins, so every message pays for a full exchange with the server.
  for (imapclient::UID uid = 1; uid <= kMessages; ++uid) {
    auto body = client->FetchBody(ctx, uid);
    if (!body.Ok()) benchsupport::Die(body.Err().Message());
    *bytes += body->size();
  }
  double elapsed = seconds(Clock::now() - start);
  *clientCPU = benchsupport::ThreadCPUSeconds() - cpuStart;
  base::Ignore(client->Close(),
               "the fetches are measured already; the logout changes nothing in the result");
  return elapsed;
}

// The floor of any command: one tiny exchange with the server.
double roundTrips(const imapclient::Config& cfg, int count) {
  auto ctx = base::Background();
  auto client = Client::Dial(ctx, cfg);
  if (!client.Ok()) benchsupport::Die(client.Err().Message());
  if (auto err = client->Login(ctx, cfg.username, cfg.password)) benchsupport::Die(err.Message());
  // Connection setup and login stay outside the measured time; the result is the mean in seconds
  // per command.
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!client->Capability(ctx).Ok()) benchsupport::Die("capability");
  }
  double elapsed = seconds(Clock::now() - start);
  base::Ignore(client->Close(),
               "the round trips are measured already; the logout changes nothing in the result");
  return elapsed / count;
}

// One UID FETCH 1:* BODY.PEEK[] through the same connection record and loop.
double fetchAllAtOnce(const imapclient::Config& cfg, size_t* bytes, double* clientCPU) {
  const auto bulk = benchsupport::BulkFetch(cfg, "INBOX");
  // With another number of messages the two ways would have done different work and their ratio
  // would mean nothing.
  if (bulk.messages != kMessages) benchsupport::Die("bulk fetch");
  *bytes = bulk.bytes;
  *clientCPU = bulk.clientCPUSeconds;
  return bulk.seconds;
}

// Reads one literal of `size` bytes sent by a local peer over loopback.
double readLiteral(size_t size) {
  const base::UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the kernel picks a free one; getsockname then writes it
  // back into addr for the dial below.
  bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Listening must come before the dial. The kernel then queues the connection, so it does not
  // matter whether the peer thread has reached accept yet.
  listen(listener.Get(), 1);
  socklen_t len = sizeof addr;
  getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // The announced size counts only the filler, not the closing parenthesis and line end. For 25
  // MiB the line ends in {26214400}.
  std::string payload =
      "* 1 FETCH (BODY[] {" + std::to_string(size) + "}\r\n" + std::string(size, 'x') + ")\r\n";
  // The thread uses the listener and the payload by reference, so both must outlive it; the join
  // before the return ensures that.
  std::thread peer([&] {
    const base::UniqueFd fd(accept(listener.Get(), nullptr, nullptr));
    size_t sent = 0;
    while (sent < payload.size()) {
      // One send may take only part of the payload, so the loop goes on from what was accepted.
      // MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE would by
      // default end the process.
      ssize_t n = send(fd.Get(), payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  auto raw = imapclient::NetConn::DialTCP(base::Background(), "127.0.0.1", ntohs(addr.sin_port),
                                          std::chrono::seconds(30));
  if (!raw.Ok()) benchsupport::Die(raw.Err().Message());
  imapclient::Conn c(std::move(*raw), nullptr);
  // The peer may already be sending by now, so the first bytes can be waiting in the socket
  // buffers when the clock starts.
  auto start = Clock::now();
  auto head = c.ReadLine();
  auto data = c.ReadExact(*imapclient::ParseLiteralSize(*head));
  double elapsed = seconds(Clock::now() - start);
  // A peer that stopped early shows up here as a failed or short read, so no time is reported for
  // a partial literal.
  if (!data.Ok() || data->size() != size) benchsupport::Die("literal");
  peer.join();
  return elapsed;
}

}  // namespace

int main() {
  std::string error;
  auto* server = testsupport::DovecotServer::Shared(&error);
  if (server == nullptr) benchsupport::Die(error);
  auto account = server->NewAccount();
  std::vector<std::string> messages;
  // All messages are held in memory together, about 102 MB.
  for (int i = 0; i < kMessages; ++i) messages.push_back(makeMessage(i));
  if (auto err = server->AppendMessages(account, "INBOX", messages); !err.empty())
    benchsupport::Die(err);
  auto cfg = configFor(*server, account);

  // These start far above any real time, so the first round replaces them.
  double oneByOne = 1e9, atOnce = 1e9, cpuOne = 1e9, cpuAll = 1e9;
  size_t bytesOne = 0, bytesAll = 0;
  double cpu = 0;
  fetchAllAtOnce(cfg, &bytesAll, &cpu);  // warm the server's caches
  // The two ways take turns, so a slow spell of the machine does not fall on one alone. The
  // minimum is kept because interference adds time. Wall and CPU minima are taken separately and
  // may come from different rounds.
  for (int round = 0; round < 5; ++round) {
    oneByOne = std::min(oneByOne, fetchOneByOne(cfg, &bytesOne, &cpu));
    cpuOne = std::min(cpuOne, cpu);
    atOnce = std::min(atOnce, fetchAllAtOnce(cfg, &bytesAll, &cpu));
    cpuAll = std::min(cpuAll, cpu);
  }
  // With 0.60 s against 0.50 s the ratio is 1.2 and meets the target; 0.80 s against 0.50 s gives
  // 1.6 and misses it.
  double ratio = oneByOne / atOnce;
  // The first message's size stands for all; the others are at most two bytes longer, from the
  // extra digits in the subject.
  std::printf("messages: %d of %zu bytes (%.1f MB in all)\n", kMessages, messages[0].size(),
              static_cast<double>(bytesAll) / 1e6);
  std::printf("FetchBody one by one:      %.3f s (%.1f MB/s, %.0f us per message)\n", oneByOne,
              static_cast<double>(bytesOne) / 1e6 / oneByOne, oneByOne * 1e6 / kMessages);
  std::printf("UID FETCH 1:* BODY.PEEK[]: %.3f s (%.1f MB/s)\n", atOnce,
              static_cast<double>(bytesAll) / 1e6 / atOnce);
  std::printf("ratio: %.2f (target at most %.1f)\n", ratio, kMaxRatio);
  // What the client itself spends, apart from waiting for the server.
  std::printf("client CPU: one by one %.0f us per message, bulk %.0f us per message\n",
              cpuOne * 1e6 / kMessages, cpuAll * 1e6 / kMessages);
  // As many commands as there are messages, so this figure can be set beside the time per message
  // above.
  std::printf("one CAPABILITY round trip: %.0f us\n", roundTrips(cfg, kMessages) * 1e6);

  // Beyond the caches, time must grow in proportion to the size.
  const size_t sizes[] = {size_t{25} << 20, size_t{50} << 20, size_t{100} << 20};
  double best[3] = {1e9, 1e9, 1e9};
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) best[i] = std::min(best[i], readLiteral(sizes[i]));
  }
  for (int i = 0; i < 3; ++i) {
    // The size is shown in MiB but the rate in units of 10^6 bytes, so 25 MiB counts as 26.2 MB.
    std::printf("literal %3zu MiB: %.3f s (%.0f MB/s)\n", sizes[i] >> 20, best[i],
                static_cast<double>(sizes[i]) / 1e6 / best[i]);
  }
  // Each size doubles the one before, so proportional growth gives ratios near 2, while quadratic
  // growth would give about 4.
  std::printf("time 100 MiB / 50 MiB: %.2f, 50 MiB / 25 MiB: %.2f\n", best[2] / best[1],
              best[1] / best[0]);
  // Only the fetch ratio decides the exit code here; the CPU, round-trip and literal figures are
  // just printed.
  return ratio <= kMaxRatio ? 0 : 1;
}
