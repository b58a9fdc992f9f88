// quorbit's first full scan of a company's mailbox, measured on the built
// binary against Dovecot over TLS on loopback, through a relay that counts
// the bytes Dovecot sends.
//   mailbox      2,000 and 20,000 messages of the same mix, about 120 KB a
//                message, the same bytes on every run
//                (bench/support/company_mailbox.h): text and HTML mail,
//                pictures, office files as companies send them (.docx and
//                .xlsx on 5% of the messages, .doc, .xls and OpenDocument on
//                5%), plain PDFs and 3% invoices; appended in chunks, so the
//                benchmark never holds a mailbox whole;
//   rule         the share of messages and bytes that the scanner's
//                candidate rule (scanner::MayHoldCandidate) keeps, judged on
//                the structures Dovecot reports;
//   bulk fetch   one UID FETCH 1:* BODY.PEEK[] of the whole mailbox;
//   scan         quorbit --apply with its default settings from process
//                start to "startup scan complete", from a fresh state file,
//                3 rounds, with the peak resident memory of the quorbit
//                process (and, for information, of its examination worker).
// Targets (medians), printed as pass or miss:
//   each size     the scan at most 0.3 times the bulk fetch, and at most 10%
//                 of the mailbox's bytes downloaded (TLS included);
//   memory        quorbit's peak at 20,000 messages at most 1.5 times the one
//                 at 2,000 (judged when one run measures both);
//   tagging       every scan tags exactly the invoices;
//   corpus        200 messages that are mostly invoices (each invoice and
//                 plain-PDF fixture of tests/data in turn), 9 rounds: the
//                 scan with scanner.structure_prefilter on at most 1.1 times
//                 the one with it off; and, when QUORBIT_BASELINE names an
//                 older quorbit binary (its quorbit-examine beside it), 15
//                 rounds: this build's scan at most 1.05 times the
//                 baseline's, both with their default settings, alternated.
// Dovecot keeps the structures it once computed, so the first structure
// fetch of a mailbox is timed on its own; a warm-up scan before the rounds
// also appends the service's info message, so that every round sees the same
// mailbox.
// Usage: company_bench [company [2000|20000] | corpus]; no argument runs
// both sizes and the corpus. QUORBIT_UNDER_TEST=/path/to/quorbit measures
// another binary in place of the built one; BENCH_VERBOSE=1 prints each
// scan's log; BENCH_TIMELINE=1 adds one scan per size with the IMAP
// transcript and prints its phases (scan_timeline.py). Exits 1 when a target is missed or a scan
// tags the wrong messages.

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "background_process.h"
#include "base/ignore.h"
#include "bulk_fetch.h"
#include "company_mailbox.h"
#include "counting_relay.h"
#include "die.h"
#include "dovecot_server.h"
#include "imapclient/client.h"
#include "median.h"
#include "process_stats.h"
#include "scanner/structure_rule.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using benchsupport::GeneratedMail;
using benchsupport::MailKind;
using benchsupport::Median;
using imapclient::UID;
using testsupport::DovecotServer;

constexpr uint64_t kSeed = 20240305;
constexpr std::array<size_t, 2> kCompanySizes = {2000, 20000};
constexpr int kRounds = 3;
constexpr int kCorpusMessages = 200;
constexpr int kCorpusRounds = 9;
// More rounds against the baseline: its limit is nearer the noise of a
// busy machine, where single scans of the corpus differ by a third.
constexpr int kBaselineRounds = 15;
constexpr double kMaxScanRatio = 0.3;
constexpr double kMaxDownloadShare = 0.10;
constexpr double kMaxMemoryGrowth = 1.5;
constexpr double kMaxCorpusPrefilterCost = 1.10;
constexpr double kMaxCorpusBaselineCost = 1.05;
// Appended over one connection each, so that the benchmark holds no more.
constexpr size_t kAppendChunkBytes = 64'000'000;
// Structures asked for at once, as a scan reads them in batches.
constexpr size_t kStructureBatch = 500;
const char* const kKeyword = "vemla-xrechnung";
constexpr double kMB = 1e6;
constexpr double kKiBPerMB = 1e6 / 1024;

double secondsSince(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

const char* verdict(bool pass) { return pass ? "pass" : "miss"; }

double percent(double part, double whole) { return whole > 0 ? 100 * part / whole : 0; }

struct AppendedMail {
  MailKind kind;
  size_t bytes;
};

struct Mailbox {
  DovecotServer::Account account;
  std::vector<UID> invoices;        // what a scan must tag
  std::vector<AppendedMail> mails;  // by UID - 1
  uint64_t digest = 0;              // of every byte appended, to show the same mail each run
};

// FNV-1a, continued from `hash`.
uint64_t fnv1a(uint64_t hash, const std::string& bytes) {
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  return hash;
}

// Hands out one generated message after another; false after the last.
using MailSource = std::function<bool(GeneratedMail*)>;

// The quorbit a scan runs: the built one unless QUORBIT_UNDER_TEST names
// another.
std::string binaryUnderTest() {
  const char* other = std::getenv("QUORBIT_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : QUORBIT_BINARY;
}

struct ScanOptions {
  std::string binary = binaryUnderTest();
  std::optional<bool> prefilter;  // scanner.structure_prefilter; empty: the default
  // Run through scan_timeline.py with the IMAP transcript, which prints the
  // scan's phases when it ends.
  bool timeline = false;
};

struct ScanRun {
  double seconds = 0;
  uint64_t downloaded = 0;  // bytes Dovecot sent, TLS included
  long peakKiB = -1;        // quorbit's peak resident set
  long workerPeakKiB = -1;  // the largest of its running children's
};

std::string uidList(const std::vector<UID>& uids) {
  std::string out;
  for (const UID uid : uids) {
    if (!out.empty()) out += ',';
    out += std::to_string(uid);
  }
  return out.empty() ? "none" : out;
}

class Bench {
 public:
  Bench(DovecotServer& server, const fs::path& dir)
      : server_(server), dir_(dir), relay_(server.TLSPort()) {}

  // A new account holding what `next` hands out as UIDs 1, 2, ...
  Mailbox Fill(const MailSource& next) {
    Mailbox mailbox{server_.NewAccount(), {}, {}, 0xcbf29ce484222325};
    std::vector<std::string> chunk;
    size_t chunkBytes = 0;
    auto append = [&] {
      if (chunk.empty()) return;
      if (auto err = server_.AppendMessages(mailbox.account, "INBOX", chunk); !err.empty())
        benchsupport::Die("append: " + err);
      chunk.clear();
      chunkBytes = 0;
    };
    for (GeneratedMail mail; next(&mail);) {
      mailbox.mails.push_back({mail.kind, mail.text.size()});
      if (mail.kind == MailKind::kInvoice)
        mailbox.invoices.push_back(static_cast<UID>(mailbox.mails.size()));
      mailbox.digest = fnv1a(mailbox.digest, mail.text);
      chunkBytes += mail.text.size();
      chunk.push_back(std::move(mail.text));
      if (chunkBytes >= kAppendChunkBytes) append();
    }
    append();
    auto client = Session(mailbox.account);
    if (client.Selected().uidNext != mailbox.mails.size() + 1)
      benchsupport::Die("UIDs do not start at 1");
    base::Ignore(client.Close(), "the check is done; the connection is given up either way");
    return mailbox;
  }

  imapclient::Config Direct(const DovecotServer::Account& account) const {
    imapclient::Config cfg;
    cfg.host = server_.Host();
    cfg.port = server_.TLSPort();
    cfg.username = account.user;
    cfg.password = account.password;
    cfg.tls = true;
    return cfg;
  }

  // Logged in with INBOX selected, beside the relay so that it counts
  // nothing of the benchmark's own look at the mailbox.
  imapclient::Client Session(const DovecotServer::Account& account) {
    auto client = imapclient::Client::Dial(base::Background(), Direct(account));
    if (!client.Ok()) benchsupport::Die("dial: " + client.Err().Message());
    if (auto err = client->Login(base::Background(), account.user, account.password))
      benchsupport::Die("login: " + err.Message());
    if (auto selected = client->Select(base::Background(), "INBOX", false); !selected.Ok())
      benchsupport::Die("select: " + selected.Err().Message());
    return std::move(*client);
  }

  // The bulk fetch through the relay; the relay's count shows what TLS and
  // the protocol add to the bodies.
  benchsupport::BulkFetchResult BulkFetch(const Mailbox& mailbox, uint64_t* downloaded) {
    imapclient::Config cfg = Direct(mailbox.account);
    cfg.port = relay_.Port();
    relay_.ResetCount();
    auto bulk = benchsupport::BulkFetch(cfg, "INBOX");
    *downloaded = relay_.ServerBytes();
    return bulk;
  }

  // quorbit --apply from a fresh state file to the end of its start-up scan.
  ScanRun Scan(const Mailbox& mailbox, const ScanOptions& options = {}) {
    clearKeyword(mailbox.account);
    const fs::path state = dir_ / "state.json";
    fs::remove(state);
    const std::string config =
        server_.WriteQuorbitConfig((dir_ / "config.yaml").string(), mailbox.account,
                                   DovecotServer::Mode::kTLS, {"INBOX"}, state.string());
    std::map<std::string, std::string> env{{"HOME", dir_.string()},
                                           {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                                           {"SSL_CERT_FILE", server_.CAFile()},
                                           {"QUORBIT_IMAP_PORT", std::to_string(relay_.Port())}};
    if (options.prefilter)
      env["QUORBIT_SCANNER_STRUCTURE_PREFILTER"] = *options.prefilter ? "true" : "false";
    relay_.ResetCount();
    ScanRun run;
    const auto begin = Clock::now();
    std::vector<std::string> args{"--config", config, "--log-format=json", "--apply"};
    std::string binary = options.binary;
    if (options.timeline) {
      args.insert(args.begin(), {(fs::path(__FILE__).parent_path() / "scan_timeline.py").string(),
                                 options.binary});
      args.push_back("--debug=imap");
      binary = "/usr/bin/python3";
    }
    testsupport::BackgroundProcess service(binary, args, dir_.string(), env);
    if (!service.WaitForOutput("startup scan complete", 1800s))
      benchsupport::Die("scan: " + service.Out() + service.Err());
    run.seconds = secondsSince(begin);
    run.downloaded = relay_.ServerBytes();
    run.peakKiB = benchsupport::StatusValue(service.Pid(), "VmHWM");
    for (const pid_t child : benchsupport::ChildPids(service.Pid()))
      run.workerPeakKiB = std::max(run.workerPeakKiB, benchsupport::StatusValue(child, "VmHWM"));
    if (std::getenv("BENCH_VERBOSE") != nullptr)
      std::fprintf(stderr, "%s\n", service.Out().c_str());
    service.Signal(SIGTERM);
    service.Wait(30s);
    if (options.timeline) std::fprintf(stderr, "%s", service.Err().c_str());
    checkTags(mailbox, options.binary);
    return run;
  }

  bool TagsRight() const { return tagsRight_; }

 private:
  void clearKeyword(const DovecotServer::Account& account) {
    const std::string done = server_.Exchange(
        account,
        {"SELECT \"INBOX\"", std::string("UID STORE 1:* -FLAGS.SILENT (") + kKeyword + ")"});
    if (done.rfind("error: ", 0) == 0) benchsupport::Die("keyword removal: " + done);
  }

  void checkTags(const Mailbox& mailbox, const std::string& binary) {
    auto client = Session(mailbox.account);
    imapclient::SearchCriteria tagged;
    tagged.flag = kKeyword;
    auto found = client.SearchUIDs(base::Background(), tagged);
    if (!found.Ok()) benchsupport::Die("search: " + found.Err().Message());
    base::Ignore(client.Close(), "the search is done; the connection is given up either way");
    std::sort(found->begin(), found->end());
    if (*found == mailbox.invoices) return;
    std::vector<UID> missed, extra;
    std::set_difference(mailbox.invoices.begin(), mailbox.invoices.end(), found->begin(),
                        found->end(), std::back_inserter(missed));
    std::set_difference(found->begin(), found->end(), mailbox.invoices.begin(),
                        mailbox.invoices.end(), std::back_inserter(extra));
    std::printf("wrong keywords from %s: invoices untagged %s; others tagged %s\n", binary.c_str(),
                uidList(missed).c_str(), uidList(extra).c_str());
    tagsRight_ = false;
  }

  DovecotServer& server_;
  fs::path dir_;
  benchsupport::CountingRelay relay_;
  bool tagsRight_ = true;
};

std::string listed(const std::vector<double>& values, const char* format) {
  std::string out;
  for (const double v : values) {
    char one[32];
    std::snprintf(one, sizeof one, format, v);
    if (!out.empty()) out += ", ";
    out += one;
  }
  return out;
}

struct RuleShares {
  double messages = 0;  // in percent
  double bytes = 0;
};

// What the generated mail holds by kind, and what of it the candidate rule
// keeps, judged on the structures Dovecot reports.
RuleShares printComposition(Bench& bench, const Mailbox& mailbox) {
  struct Figures {
    size_t messages = 0, kept = 0;
    uint64_t bytes = 0, keptBytes = 0;
  };
  std::array<Figures, benchsupport::kMailKinds + 1> byKind{};  // the last: all
  auto client = bench.Session(mailbox.account);
  const auto begin = Clock::now();
  const size_t count = mailbox.mails.size();
  for (size_t first = 0; first < count; first += kStructureBatch) {
    std::vector<UID> uids;
    for (size_t i = first; i < std::min(count, first + kStructureBatch); ++i)
      uids.push_back(static_cast<UID>(i + 1));
    auto structures = client.FetchStructures(base::Background(), uids);
    if (!structures.Ok()) benchsupport::Die("structures: " + structures.Err().Message());
    for (const UID uid : uids) {
      const AppendedMail& mail = mailbox.mails[uid - 1];
      const auto found = structures->find(uid);
      // Without a structure the scan reads the message whole.
      const bool kept = found == structures->end() || scanner::MayHoldCandidate(found->second);
      for (Figures* f : {&byKind[static_cast<size_t>(mail.kind)], &byKind.back()}) {
        ++f->messages;
        f->bytes += mail.bytes;
        f->kept += kept ? 1 : 0;
        f->keptBytes += kept ? mail.bytes : 0;
      }
    }
  }
  const double structureSeconds = secondsSince(begin);
  base::Ignore(client.Close(), "the structures are read; the connection is given up either way");
  std::printf("  %-24s %8s %9s %14s %9s\n", "kind", "messages", "MB", "kept by rule", "MB");
  for (size_t k = 0; k < byKind.size(); ++k) {
    const Figures& f = byKind[k];
    if (f.messages == 0) continue;
    std::printf(
        "  %-24s %8zu %9.1f %14zu %9.1f\n",
        k < benchsupport::kMailKinds ? benchsupport::MailKindName(static_cast<MailKind>(k)) : "all",
        f.messages, static_cast<double>(f.bytes) / kMB, f.kept,
        static_cast<double>(f.keptBytes) / kMB);
  }
  const Figures& all = byKind.back();
  const RuleShares shares{
      percent(static_cast<double>(all.kept), static_cast<double>(all.messages)),
      percent(static_cast<double>(all.keptBytes), static_cast<double>(all.bytes))};
  std::printf(
      "  the candidate rule keeps %.1f%% of the messages and %.1f%% of the bytes; first "
      "structure fetch of the mailbox %.2f s\n",
      shares.messages, shares.bytes, structureSeconds);
  return shares;
}

Mailbox prepared(Bench& bench, const MailSource& next, const char* what) {
  const auto begin = Clock::now();
  Mailbox mailbox = bench.Fill(next);
  std::printf("%s: %zu messages (digest %016llx) made and appended in %.1f s\n", what,
              mailbox.mails.size(), static_cast<unsigned long long>(mailbox.digest),
              secondsSince(begin));
  return mailbox;
}

void warmUp(Bench& bench, const Mailbox& mailbox, const ScanOptions& options = {}) {
  const ScanRun run = bench.Scan(mailbox, options);
  std::printf("  warm-up scan with %s: %.2f s\n", options.binary.c_str(), run.seconds);
}

struct CompanyResult {
  bool pass = true;
  long peakKiB = -1;  // quorbit's, the largest of the rounds
};

CompanyResult companyScan(Bench& bench, size_t messages) {
  std::printf("company mailbox of %zu messages\n", messages);
  benchsupport::CompanyMailbox source(fs::path(QUORBIT_TEST_DATA) / "xrechnung", kSeed, messages);
  const Mailbox mailbox = prepared(
      bench, [&](GeneratedMail* mail) { return source.Next(mail); }, "  mailbox");
  const RuleShares rule = printComposition(bench, mailbox);
  warmUp(bench, mailbox);

  std::vector<double> bulks, scans, scanMB;
  CompanyResult result;
  long workerPeakKiB = -1;
  uint64_t mailboxBytes = 0, bulkDownloaded = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto bulk = bench.BulkFetch(mailbox, &bulkDownloaded);
    // The generated mail and the service's info message.
    if (bulk.messages != messages + 1) benchsupport::Die("bulk fetch count");
    mailboxBytes = bulk.bytes;
    bulks.push_back(bulk.seconds);
    const ScanRun run = bench.Scan(mailbox);
    scans.push_back(run.seconds);
    scanMB.push_back(static_cast<double>(run.downloaded) / kMB);
    result.peakKiB = std::max(result.peakKiB, run.peakKiB);
    workerPeakKiB = std::max(workerPeakKiB, run.workerPeakKiB);
  }
  const double mailboxMB = static_cast<double>(mailboxBytes) / kMB;
  const double ratio = Median(scans) / Median(bulks);
  const double share = Median(scanMB) / mailboxMB;
  const bool fastEnough = ratio <= kMaxScanRatio;
  const bool smallEnough = share <= kMaxDownloadShare;
  std::printf("  bulk fetch of %.1f MB (%.1f MB through TLS): %.2f s median of %s\n", mailboxMB,
              static_cast<double>(bulkDownloaded) / kMB, Median(bulks),
              listed(bulks, "%.2f").c_str());
  std::printf("  scan: %.2f s median of %s; %.2f x bulk fetch (limit %.2f): %s\n", Median(scans),
              listed(scans, "%.2f").c_str(), ratio, kMaxScanRatio, verdict(fastEnough));
  std::printf("  downloaded by the scan: %.1f MB (%s), %.1f%% of the mailbox (limit %.0f%%): %s\n",
              Median(scanMB), listed(scanMB, "%.1f").c_str(), 100 * share, 100 * kMaxDownloadShare,
              verdict(smallEnough));
  std::printf("  peak resident memory: quorbit %.1f MB, examination worker %.1f MB\n",
              static_cast<double>(result.peakKiB) / kKiBPerMB,
              static_cast<double>(workerPeakKiB) / kKiBPerMB);
  if (std::getenv("BENCH_TIMELINE") != nullptr) {
    const ScanRun traced = bench.Scan(mailbox, ScanOptions{.timeline = true});
    std::printf("  scan with the transcript: %.2f s, %.1f MB downloaded\n", traced.seconds,
                static_cast<double>(traced.downloaded) / kMB);
  }
  std::printf(
      "  summary %zu: rule keeps %.1f%% of messages, %.1f%% of bytes; ratio %.2f; "
      "downloaded %.1f%%\n",
      messages, rule.messages, rule.bytes, ratio, 100 * share);
  result.pass = fastEnough && smallEnough;
  return result;
}

bool company(Bench& bench, const std::vector<size_t>& sizes) {
  bool pass = true;
  std::map<size_t, long> peaks;
  for (const size_t size : sizes) {
    const CompanyResult result = companyScan(bench, size);
    pass = result.pass && pass;
    peaks[size] = result.peakKiB;
  }
  if (peaks.count(kCompanySizes[0]) != 0 && peaks.count(kCompanySizes[1]) != 0) {
    const double growth =
        static_cast<double>(peaks[kCompanySizes[1]]) / static_cast<double>(peaks[kCompanySizes[0]]);
    const bool flat = growth <= kMaxMemoryGrowth;
    std::printf("quorbit's peak memory at %zu messages: %.2f x the one at %zu (limit %.2f): %s\n",
                kCompanySizes[1], growth, kCompanySizes[0], kMaxMemoryGrowth, verdict(flat));
    pass = flat && pass;
  }
  return pass;
}

bool corpusScan(Bench& bench) {
  const auto mails =
      benchsupport::FixtureCorpus(fs::path(QUORBIT_TEST_DATA) / "xrechnung", kCorpusMessages);
  size_t handedOut = 0;
  const Mailbox mailbox = prepared(
      bench,
      [&](GeneratedMail* mail) {
        if (handedOut == mails.size()) return false;
        *mail = mails[handedOut++];
        return true;
      },
      "fixture corpus");
  warmUp(bench, mailbox);
  std::vector<double> on, off;
  for (int round = 0; round < kCorpusRounds; ++round) {
    // Alternated, so that a drift of the machine weighs on both.
    for (const bool prefilter : {round % 2 == 0, round % 2 != 0})
      (prefilter ? on : off).push_back(bench.Scan(mailbox, {.prefilter = prefilter}).seconds);
  }
  const double cost = Median(on) / Median(off);
  bool pass = cost <= kMaxCorpusPrefilterCost;
  std::printf(
      "  %zu invoices; scan with scanner.structure_prefilter on %.2f s (%s), off %.2f s (%s); "
      "%.2f x (limit %.2f): %s\n",
      mailbox.invoices.size(), Median(on), listed(on, "%.2f").c_str(), Median(off),
      listed(off, "%.2f").c_str(), cost, kMaxCorpusPrefilterCost, verdict(pass));

  const char* baseline = std::getenv("QUORBIT_BASELINE");
  if (baseline == nullptr || *baseline == '\0') {
    std::printf("  no QUORBIT_BASELINE given: no comparison with an older build\n");
    return pass;
  }
  const ScanOptions old{.binary = baseline, .prefilter = std::nullopt};
  warmUp(bench, mailbox, old);
  std::vector<double> current, before;
  for (int round = 0; round < kBaselineRounds; ++round) {
    for (const bool isOld : {round % 2 == 0, round % 2 != 0})
      (isOld ? before : current)
          .push_back(bench.Scan(mailbox, isOld ? old : ScanOptions{}).seconds);
  }
  const double versusBaseline = Median(current) / Median(before);
  const bool asFast = versusBaseline <= kMaxCorpusBaselineCost;
  std::printf("  scan by %s %.2f s (%s); by the baseline %s %.2f s (%s); %.2f x (limit %.2f): %s\n",
              binaryUnderTest().c_str(), Median(current), listed(current, "%.2f").c_str(), baseline,
              Median(before), listed(before, "%.2f").c_str(), versusBaseline,
              kMaxCorpusBaselineCost, verdict(asFast));
  return pass && asFast;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  std::vector<size_t> sizes(kCompanySizes.begin(), kCompanySizes.end());
  if (argc > 2) sizes = {static_cast<size_t>(std::strtoul(argv[2], nullptr, 10))};
  if ((!only.empty() && only != "company" && only != "corpus") || sizes.front() == 0) {
    std::fprintf(stderr, "usage: %s [company [messages] | corpus]\n", argv[0]);
    return 2;
  }
  std::string error;
  DovecotServer* server = DovecotServer::Shared(&error);
  if (server == nullptr) benchsupport::Die(error);
  // The benchmark's own TLS connections trust the test CA, as quorbit does.
  setenv("SSL_CERT_FILE", server->CAFile().c_str(), 1);
  testsupport::TempDir dir("quorbit-bench");
  Bench bench(*server, dir.Path());
  bool ok = true;
  if (only.empty() || only == "company") ok = company(bench, sizes) && ok;
  if (only.empty() || only == "corpus") ok = corpusScan(bench) && ok;
  std::printf("every scan tagged exactly the invoices: %s\n", verdict(bench.TagsRight()));
  if (!bench.TagsRight()) ok = false;
  return ok ? 0 : 1;
}
