// The service's own costs, measured on the built binary against Dovecot on
// loopback:
//   full scan   2,000 messages (one in ten an invoice fixture, the others
//               ordinary mail of about 50 KB) in preview mode, start of the
//               process to "entering idle",
//               at most 1.5 times one bulk fetch of the same bodies;
//   idle        4 mailboxes: resident memory at most 16 MB, CPU time over
//               60 idle seconds under 50 ms;
//   latency     APPEND of an invoice to keyword visible on the server while
//               idle: median under 650 ms (Dovecot announces after ~500 ms);
//   isolation   the same full scan with the examination worker and with
//               parsing in the service process (a variant built for the
//               benchmarks), alternated: at most 10% slower with the worker.
// Prints its figures; exits 1 when a target is missed. An argument "scan",
// "latency", "idle" or "isolation" runs one part; BENCH_VERBOSE=1 prints each scan's log.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "background_process.h"
#include "bulk_fetch.h"
#include "die.h"
#include "dovecot_server.h"
#include "imapclient/client.h"
#include "mail_text.h"
#include "median.h"
#include "process_stats.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Base64;
using testsupport::ReadFile;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using benchsupport::Median;
using testsupport::DovecotServer;

constexpr int kScanMessages = 2000;
constexpr double kMaxScanRatio = 1.5;
constexpr long kMaxIdleRSSKiB = 16 * 1024;
constexpr double kMaxIdleCPUms = 50;
constexpr double kMaxMedianLatencyMs = 650;
constexpr double kMaxIsolationCost = 1.10;
constexpr int kIsolationRounds = 9;

// Every tenth message carries one of the invoice fixtures.
std::string message(int n) {
  static const std::vector<std::pair<std::string, std::string>> invoices = {
      {"01.01a-INVOICE_ubl.xml", "application/xml"},
      {"01.01a-INVOICE_uncefact.xml", "text/xml"},
      {"EN16931_Einfach.pdf", "application/pdf"},
      {"pdf_plain.pdf", "application/pdf"},
  };
  std::string m = "From: sender" + std::to_string(n % 37) + "@example.org\r\nSubject: message " +
                  std::to_string(n) +
                  "\r\nDate: Tue, 05 Mar 2024 14:07:09 +0100\r\nMIME-Version: 1.0\r\n";
  if (n % 10 != 0) {
    // Ordinary mail of about 50 KB: a text part and an inline picture.
    std::string picture(36 * 1024, '\0');
    for (size_t i = 0; i < picture.size(); ++i)
      picture[i] = static_cast<char>((i * 7919 + static_cast<size_t>(n)) % 251);
    m += "Content-Type: multipart/related; boundary=\"r\"\r\n\r\n--r\r\nContent-Type: text/plain; "
         "charset=utf-8\r\n\r\n";
    for (int i = 0; i < 40; ++i)
      m += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod.\r\n";
    m += "--r\r\nContent-Type: image/jpeg\r\nContent-Disposition: "
         "inline\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         Base64(picture) + "\r\n--r--\r\n";
    return m;
  }
  const auto& [file, type] = invoices[static_cast<size_t>(n / 10) % invoices.size()];
  m += "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: "
       "text/plain\r\n\r\nAnbei.\r\n"
       "--b\r\nContent-Type: " +
       type + "; name=\"" + file + "\"\r\nContent-Disposition: attachment; filename=\"" + file +
       "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
       Base64(ReadFile(fs::path(QUORBIT_TEST_DATA) / "xrechnung" / file)) + "\r\n--b--\r\n";
  return m;
}

struct Bench {
  DovecotServer* server = nullptr;
  fs::path dir;

  std::unique_ptr<testsupport::BackgroundProcess> Start(const DovecotServer::Account& account,
                                                        const std::vector<std::string>& mailboxes,
                                                        bool apply, bool inProcess = false) {
    const std::string config = (dir / "config.yaml").string();
    // Every run starts without resume points: preview mode keeps its own
    // beside the file, and a run that resumed would scan nothing.
    fs::remove(dir / "state.json");
    fs::remove(dir / "state.preview.json");
    server->WriteQuorbitConfig(config, account, DovecotServer::Mode::kPlain, mailboxes,
                               (dir / "state.json").string());
    std::vector<std::string> args = {"--config", config, "--log-format=json"};
    if (apply) args.push_back("--apply");
    std::map<std::string, std::string> env{{"HOME", dir.string()},
                                           {"XDG_CACHE_HOME", (dir / "cache").string()}};
    return std::make_unique<testsupport::BackgroundProcess>(
        inProcess ? QUORBIT_IN_PROCESS_BINARY : QUORBIT_BINARY, args, dir.string(), env);
  }

  imapclient::Config IMAPConfig(const DovecotServer::Account& account) const {
    imapclient::Config cfg;
    cfg.host = server->Host();
    cfg.port = server->PlainPort();
    cfg.username = account.user;
    cfg.password = account.password;
    cfg.insecurePlaintext = true;
    return cfg;
  }
};

DovecotServer::Account scanAccount(Bench& bench) {
  auto account = bench.server->NewAccount();
  std::vector<std::string> messages;
  for (int n = 0; n < kScanMessages; ++n) messages.push_back(message(n));
  if (auto err = bench.server->AppendMessages(account, "INBOX", messages); !err.empty())
    benchsupport::Die(err);
  return account;
}

// One preview run from process start to the end of the start-up scan, in seconds.
double timedScan(Bench& bench, const DovecotServer::Account& account, bool inProcess = false) {
  const auto begin = Clock::now();
  auto service = bench.Start(account, {"INBOX"}, false, inProcess);
  if (!service->WaitForOutput("startup scan complete, entering idle", 600s))
    benchsupport::Die("scan: " + service->Err());
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (getenv("BENCH_VERBOSE")) std::fprintf(stderr, "%s\n", service->Out().c_str());
  service->Signal(SIGTERM);
  service->Wait(30s);
  return seconds;
}

bool fullScan(Bench& bench) {
  const auto account = scanAccount(bench);
  std::vector<double> scans, bulks;
  for (int run = 0; run < 3; ++run) {
    auto bulk = benchsupport::BulkFetch(bench.IMAPConfig(account), "INBOX");
    if (bulk.messages != kScanMessages) benchsupport::Die("bulk fetch count");
    bulks.push_back(bulk.seconds);
    scans.push_back(timedScan(bench, account));
  }
  const double ratio = Median(scans) / Median(bulks);
  std::printf(
      "full scan of %d messages: %.3f s (median of 3); bulk fetch %.3f s; ratio %.2f (limit "
      "%.2f)\n",
      kScanMessages, Median(scans), Median(bulks), ratio, kMaxScanRatio);
  return ratio <= kMaxScanRatio;
}

bool isolationCost(Bench& bench) {
  const auto account = scanAccount(bench);
  std::vector<double> isolated, inProcess;
  for (int round = 0; round < kIsolationRounds; ++round) {
    isolated.push_back(timedScan(bench, account));
    inProcess.push_back(timedScan(bench, account, true));
  }
  const double ratio = Median(isolated) / Median(inProcess);
  std::printf(
      "full scan of %d messages with the examination worker: %.3f s, in the service process: "
      "%.3f s (medians of %d); ratio %.2f (limit %.2f)\n",
      kScanMessages, Median(isolated), Median(inProcess), kIsolationRounds, ratio,
      kMaxIsolationCost);
  return ratio <= kMaxIsolationCost;
}

bool idleCosts(Bench& bench) {
  auto account = bench.server->NewAccount();
  const std::vector<std::string> mailboxes = {"INBOX", "Rechnungen", "Archiv", "Lieferanten"};
  for (size_t i = 1; i < mailboxes.size(); ++i) {
    if (auto err = bench.server->CreateMailbox(account, mailboxes[i]); !err.empty())
      benchsupport::Die(err);
  }
  auto service = bench.Start(account, mailboxes, false);
  if (!service->WaitForOutput("startup scan complete, entering idle", 60s, 4))
    benchsupport::Die("idle: " + service->Err());
  std::this_thread::sleep_for(2s);
  const pid_t pid = service->Pid();
  const double cpuBefore = benchsupport::CPUMilliseconds(pid);
  std::this_thread::sleep_for(60s);
  const double cpu = benchsupport::CPUMilliseconds(pid) - cpuBefore;
  const long rss = benchsupport::ResidentKiB(pid);
  service->Signal(SIGTERM);
  service->Wait(30s);
  std::printf(
      "idle with 4 mailboxes: resident %ld KiB (limit %ld), CPU over 60 s %.0f ms (limit %.0f)\n",
      rss, kMaxIdleRSSKiB, cpu, kMaxIdleCPUms);
  return rss <= kMaxIdleRSSKiB && cpu < kMaxIdleCPUms;
}

bool tagLatency(Bench& bench) {
  auto account = bench.server->NewAccount();
  auto service = bench.Start(account, {"INBOX"}, true);
  if (!service->WaitForOutput("startup scan complete, entering idle", 60s))
    benchsupport::Die("latency: " + service->Err());
  auto client = imapclient::Client::Dial(base::Background(), bench.IMAPConfig(account));
  if (!client.Ok() || client->Login(base::Background(), account.user, account.password) ||
      !client->Select(base::Background(), "INBOX", false).Ok()) {
    benchsupport::Die("latency watcher");
  }
  imapclient::SearchCriteria tagged;
  tagged.flag = "vemla-xrechnung";
  std::vector<double> latencies;
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(300ms);  // let the service go back into IDLE
    const auto begin = Clock::now();
    // Messages 0, 10 and 20 carry the three invoice fixtures.
    if (auto err = bench.server->AppendMessage(account, "INBOX", message(10 * (i % 3)));
        !err.empty())
      benchsupport::Die(err);
    for (;;) {
      auto found = client->SearchUIDs(base::Background(), tagged);
      if (!found.Ok()) benchsupport::Die("latency search");
      if (found->size() == static_cast<size_t>(i + 1)) break;
      if (Clock::now() - begin > 30s)
        benchsupport::Die("invoice never tagged: " + service->Out() + service->Err());
      std::this_thread::sleep_for(5ms);
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  (void)client->Close();
  service->Signal(SIGTERM);
  service->Wait(30s);
  std::printf(
      "append to keyword visible: median %.0f ms, min %.0f, max %.0f over %zu (limit %.0f)\n",
      Median(latencies), *std::min_element(latencies.begin(), latencies.end()),
      *std::max_element(latencies.begin(), latencies.end()), latencies.size(), kMaxMedianLatencyMs);
  return Median(latencies) < kMaxMedianLatencyMs;
}

}  // namespace

int main(int argc, char** argv) {
  // Optional argument: one of "scan", "latency", "idle", "isolation" to run only that part.
  const std::string only = argc > 1 ? argv[1] : "";
  std::string error;
  Bench bench;
  bench.server = DovecotServer::Shared(&error);
  if (bench.server == nullptr) benchsupport::Die(error);
  char tmpl[] = "/tmp/quorbit-bench-XXXXXX";
  bench.dir = mkdtemp(tmpl);
  bool ok = true;
  if (only.empty() || only == "scan") ok = fullScan(bench) && ok;
  if (only.empty() || only == "latency") ok = tagLatency(bench) && ok;
  if (only.empty() || only == "idle") ok = idleCosts(bench) && ok;
  if (only.empty() || only == "isolation") ok = isolationCost(bench) && ok;
  fs::remove_all(bench.dir);
  return ok ? 0 : 1;
}
