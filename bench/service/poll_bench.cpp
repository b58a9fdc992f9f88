// The cost of waiting for mail on a server without IDLE, measured on the
// built binary against the model server on loopback:
//   latency   delivery of an invoice to keyword stored, polling every second:
//             at most the interval plus 500 ms for every delivery;
//   idle      CPU time over 60 quiet seconds, polling every second and at the
//             default minute: under 50 ms and 20 ms.
// Prints its figures; exits 1 when a target is missed. An argument "latency"
// or "idle" runs one part.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "background_process.h"
#include "die.h"
#include "mail_text.h"
#include "model_server.h"
#include "process_stats.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ModelServer;

constexpr double kMaxLatencyOverIntervalMs = 500;
constexpr double kMaxIdleCPUMsPollingEverySecond = 50;
constexpr double kMaxIdleCPUMsPollingEveryMinute = 20;
constexpr int kDeliveries = 20;

std::string invoice(int n) {
  return testsupport::MailWithAttachments(
      "invoice-" + std::to_string(n),
      {{fs::path(QUORBIT_TEST_DATA) / "xrechnung" / "01.05_minimal_test_ubl.xml",
        "application/xml"}});
}

// A server without IDLE and the service polling it every `interval` seconds.
struct Polled {
  ModelServer server;
  fs::path dir;
  std::unique_ptr<testsupport::BackgroundProcess> service;

  explicit Polled(int interval) {
    ModelServer::Habits habits;
    habits.idleAdvertised = false;
    server.SetHabits(habits);
    char tmpl[] = "/tmp/quorbit-poll-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    const fs::path config = dir / "config.yaml";
    std::ofstream(config) << "imap:\n  host: 127.0.0.1\n  port: " << server.Port()
                          << "\n  username: anna\n  password: geheim\n  tls: false\n"
                             "  insecure_plaintext: true\nscanner:\n  poll_interval_seconds: "
                          << interval << "\n  state_file_path: " << (dir / "state.json").string()
                          << "\n";
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    service = std::make_unique<testsupport::BackgroundProcess>(
        QUORBIT_BINARY,
        std::vector<std::string>{"--config", config.string(), "--log-format=json", "--apply"},
        dir.string(),
        std::map<std::string, std::string>{{"HOME", dir.string()},
                                           {"XDG_CACHE_HOME", (dir / "cache").string()}});
    if (!service->WaitForOutput("startup scan complete", 60s))
      benchsupport::Die("start: " + service->Err());
  }
  ~Polled() {
    service->Signal(SIGTERM);
    service->Wait(30s);
    fs::remove_all(dir);
  }
};

bool latency() {
  constexpr int kInterval = 1;
  Polled polled(kInterval);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pause(0, 1000);
  std::vector<double> latencies;
  for (int i = 0; i < kDeliveries; ++i) {
    // Deliveries at random points of the polling cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    const auto begin = Clock::now();
    const uint32_t uid = polled.server.Deliver(invoice(i));
    if (!polled.server.WaitUntil([&] { return polled.server.HasFlag(uid, "vemla-xrechnung"); },
                                 30s))
      benchsupport::Die("invoice never tagged: " + polled.service->Out());
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  std::sort(latencies.begin(), latencies.end());
  const double limit = kInterval * 1000.0 + kMaxLatencyOverIntervalMs;
  std::printf(
      "poll every %ds, delivery to keyword stored: median %.0f ms, min %.0f, max %.0f over %d "
      "(limit for each %.0f)\n",
      kInterval, latencies[latencies.size() / 2], latencies.front(), latencies.back(), kDeliveries,
      limit);
  return latencies.back() <= limit;
}

bool idleCPU(int interval, double limitMs) {
  Polled polled(interval);
  std::this_thread::sleep_for(2s);
  const pid_t pid = polled.service->Pid();
  const double before = benchsupport::CPUMilliseconds(pid);
  std::this_thread::sleep_for(60s);
  const double cpu = benchsupport::CPUMilliseconds(pid) - before;
  std::printf("poll every %ds, CPU over 60 quiet seconds: %.0f ms (limit %.0f)\n", interval, cpu,
              limitMs);
  return cpu < limitMs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  bool ok = true;
  if (only.empty() || only == "latency") ok = latency() && ok;
  if (only.empty() || only == "idle") {
    ok = idleCPU(1, kMaxIdleCPUMsPollingEverySecond) && ok;
    ok = idleCPU(60, kMaxIdleCPUMsPollingEveryMinute) && ok;
  }
  return ok ? 0 : 1;
}
