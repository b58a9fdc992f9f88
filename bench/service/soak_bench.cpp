// Resident memory of the service over a long stream of invoices, measured on
// the built binary against Dovecot on loopback. The service watches two
// mailboxes in apply mode; invoices (the fixtures of tests/data) are
// appended to both at a steady rate, and a message counts as processed once
// its keyword is visible on the server. After a warm-up the appends pause at
// every 1,000 processed messages until the service is idle again, and its
// memory is sampled: VmRSS, the anonymous and shared parts of it, the main
// heap (the main thread's arena; the mailbox threads allocate from arenas of
// their own, which count as anonymous), threads and open descriptors.
//   target   resident memory flat within noise: the least-squares slope of
//            VmRSS over the samples at most 16 KiB per 1,000 messages (the
//            samples move by a page or two when nothing grows).
// Prints the samples and the slope; exits 1 when the target is missed.
//
// Usage: soak_bench [messages] [per-second] [warm-up]
//   messages     measured after the warm-up (default 4000, at least 1000)
//   per-second   appends per second over both mailboxes (default 25)
//   warm-up      messages before the first sample (default 500)
// Dovecot announces new mail about half a second late, so at the default
// rate the service takes several messages per wake from IDLE, and what a
// wake costs shows divided among them; 4 per second gives about one wake
// per message, as mail arriving one by one does (1,000 messages in 5 min).
// BENCH_VERBOSE=1 prints the service's log at the end.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "background_process.h"
#include "die.h"
#include "dovecot_server.h"
#include "imapclient/client.h"
#include "mail_text.h"
#include "process_stats.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::DovecotServer;

constexpr int kDefaultMessages = 4000;
constexpr double kDefaultPerSecond = 25;
constexpr int kDefaultWarmUp = 500;
constexpr int kSampleEvery = 1000;
constexpr double kMaxSlopeKiBPer1000 = 16;
// Appends stop while this many messages wait for their keyword, so that a
// service slower than the rate is not buried.
constexpr int kMaxBacklog = 40;
// How long the service gets to go back to waiting (and give memory back)
// after the last message of a sample's share is tagged.
constexpr auto kSettle = 2s;
constexpr auto kPollEvery = 50ms;
constexpr auto kStallLimit = 60s;
const char* const kKeyword = "vemla-xrechnung";

// Invoices of every kind the detector knows: UBL and CII as XML
// attachments, and CII in PDF.
std::string invoice(int n) {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"01.01a-INVOICE_ubl.xml", "application/xml"},
      {"01.01a-INVOICE_uncefact.xml", "text/xml"},
      {"EN16931_Einfach.pdf", "application/pdf"},
      {"01.05_minimal_test_ubl.xml", "application/xml"},
      {"pdf_zf_xrechnung_1.pdf", "application/pdf"},
      {"04.05a-INVOICE_uncefact.xml", "application/xml"},
  };
  const auto& [file, type] = files[static_cast<size_t>(n) % files.size()];
  return testsupport::MailWithAttachments(
      "soak-" + std::to_string(n), {{fs::path(QUORBIT_TEST_DATA) / "xrechnung" / file, type}});
}

struct Sample {
  int processed;
  long rss, anon, shmem, heap, threads, fds;
};

// One connection per mailbox that watches the keyword appear.
class TagCounter {
 public:
  // Null when the mailbox cannot be selected.
  static std::unique_ptr<TagCounter> Open(const imapclient::Config& cfg,
                                          const std::string& mailbox) {
    auto client = imapclient::Client::Dial(base::Background(), cfg);
    if (!client.Ok() || client->Login(base::Background(), cfg.username, cfg.password) ||
        !client->Select(base::Background(), mailbox, false).Ok()) {
      return nullptr;
    }
    return std::unique_ptr<TagCounter>(new TagCounter(std::move(*client)));
  }
  ~TagCounter() { (void)client_.Close(); }

  // How many messages carry the keyword; -1 when the search failed.
  int Count() {
    imapclient::SearchCriteria tagged;
    tagged.flag = kKeyword;
    auto found = client_.SearchUIDs(base::Background(), tagged);
    return found.Ok() ? static_cast<int>(found->size()) : -1;
  }

 private:
  explicit TagCounter(imapclient::Client client) : client_(std::move(client)) {}
  imapclient::Client client_;
};

double slopePer1000(const std::vector<Sample>& samples) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double n = static_cast<double>(samples.size());
  for (const Sample& s : samples) {
    const double x = s.processed / 1000.0;
    const double y = static_cast<double>(s.rss);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : kDefaultMessages;
  const double perSecond = argc > 2 ? std::atof(argv[2]) : kDefaultPerSecond;
  const int warmUp = argc > 3 ? std::atoi(argv[3]) : kDefaultWarmUp;
  if (messages < kSampleEvery || perSecond <= 0 || warmUp < 0)
    benchsupport::Die("usage: soak_bench [messages >= 1000] [per-second > 0] [warm-up >= 0]");

  std::string error;
  DovecotServer* server = DovecotServer::Shared(&error);
  if (server == nullptr) benchsupport::Die(error);
  char tmpl[] = "/tmp/quorbit-soak-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);

  const auto account = server->NewAccount();
  const std::vector<std::string> mailboxes = {"INBOX", "Rechnungen"};
  if (auto err = server->CreateMailbox(account, mailboxes[1]); !err.empty()) benchsupport::Die(err);
  const std::string config = (dir / "config.yaml").string();
  server->WriteQuorbitConfig(config, account, DovecotServer::Mode::kPlain, mailboxes,
                             (dir / "state.json").string());
  testsupport::BackgroundProcess service(
      QUORBIT_BINARY, {"--config", config, "--log-format=json", "--apply"}, dir.string(),
      {{"HOME", dir.string()}, {"XDG_CACHE_HOME", (dir / "cache").string()}});
  const pid_t pid = service.Pid();
  // A failed measurement does not leave the service running.
  const auto fail = [&](const std::string& what) {
    service.Signal(SIGKILL);
    service.Wait(30s);
    benchsupport::Die(what);
  };
  if (!service.WaitForOutput("startup scan complete, entering idle", 60s, 2))
    fail("start: " + service.Err());

  imapclient::Config cfg;
  cfg.host = server->Host();
  cfg.port = server->PlainPort();
  cfg.username = account.user;
  cfg.password = account.password;
  cfg.insecurePlaintext = true;
  auto appender = imapclient::Client::Dial(base::Background(), cfg);
  if (!appender.Ok() || appender->Login(base::Background(), account.user, account.password))
    fail("appender");
  std::vector<std::unique_ptr<TagCounter>> counters;
  for (const auto& mailbox : mailboxes) {
    counters.push_back(TagCounter::Open(cfg, mailbox));
    if (!counters.back()) fail("watcher of " + mailbox);
  }
  const auto processed = [&] {
    int total = 0;
    for (auto& counter : counters) {
      const int tagged = counter->Count();
      if (tagged < 0) fail("search for the keyword");
      total += tagged;
    }
    return total;
  };

  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond));
  int appended = 0;
  int done = 0;
  // Appends at the steady rate up to `goal` messages, then waits until all
  // of them are tagged and the service has settled.
  const auto runTo = [&](int goal) {
    auto next = Clock::now();
    auto lastProgress = Clock::now();
    auto lastPoll = Clock::now() - kPollEvery;
    while (done < goal) {
      const auto now = Clock::now();
      if (appended < goal && appended - done < kMaxBacklog && now >= next) {
        const std::string& mailbox = mailboxes[static_cast<size_t>(appended) % mailboxes.size()];
        if (auto err = appender->Append(base::Background(), mailbox, {}, invoice(appended)))
          fail("append: " + err.Message());
        ++appended;
        // A late append does not bring on a burst to catch up.
        next = std::max(next + interval, now - interval);
        continue;
      }
      if (now - lastPoll >= kPollEvery) {
        lastPoll = now;
        const int nowDone = processed();
        if (nowDone > done) lastProgress = now;
        done = nowDone;
        if (Clock::now() - lastProgress > kStallLimit)
          fail("no invoice tagged for a minute: " + service.Err());
        continue;
      }
      std::this_thread::sleep_until(std::min(next, lastPoll + kPollEvery));
    }
    std::this_thread::sleep_for(kSettle);
  };
  const auto sample = [&] {
    if (benchsupport::ResidentKiB(pid) < 0) fail("service ended: " + service.Err());
    return Sample{done,
                  benchsupport::ResidentKiB(pid),
                  benchsupport::StatusValue(pid, "RssAnon"),
                  benchsupport::StatusValue(pid, "RssShmem"),
                  benchsupport::HeapResidentKiB(pid),
                  benchsupport::StatusValue(pid, "Threads"),
                  benchsupport::OpenDescriptors(pid)};
  };

  const auto begin = Clock::now();
  runTo(warmUp);
  const Sample start = sample();
  std::vector<Sample> samples;
  std::printf("%10s %10s %10s %10s %10s %8s %6s\n", "processed", "rss_kib", "anon_kib", "shmem_kib",
              "heap_kib", "threads", "fds");
  const auto print = [](const Sample& s) {
    std::printf("%10d %10ld %10ld %10ld %10ld %8ld %6ld\n", s.processed, s.rss, s.anon, s.shmem,
                s.heap, s.threads, s.fds);
    std::fflush(stdout);
  };
  // Each sample is taken at the message count it names, so the slope is
  // measured from the warm-up on.
  samples.push_back(start);
  print(start);
  for (int goal = warmUp + kSampleEvery; goal <= warmUp + messages; goal += kSampleEvery) {
    runTo(goal);
    samples.push_back(sample());
    print(samples.back());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const double slope = slopePer1000(samples);
  const Sample& end = samples.back();
  std::printf(
      "soak over 2 mailboxes: %d messages after a warm-up of %d, %.1f/s asked, %.1f/s overall; "
      "resident %ld KiB -> %ld KiB; slope %.1f KiB per 1,000 messages (limit %.0f)\n",
      end.processed - start.processed, start.processed, perSecond, end.processed / seconds,
      start.rss, end.rss, slope, kMaxSlopeKiBPer1000);

  (void)appender->Close();
  counters.clear();
  service.Signal(SIGTERM);
  service.Wait(30s);
  if (getenv("BENCH_VERBOSE"))
    std::fprintf(stderr, "%s%s\n", service.Out().c_str(), service.Err().c_str());
  fs::remove_all(dir);
  return slope <= kMaxSlopeKiBPer1000 ? 0 : 1;
}
