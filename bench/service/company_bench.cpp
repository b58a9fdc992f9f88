// The full scan of a company's mailbox with and without reading structures
// first (scanner.structure_prefilter), measured on the built binary against
// Dovecot over TLS on loopback, through a relay that counts the bytes
// Dovecot sends.
//   mailbox      2,000 messages, about 250 MB, the same on every run
//                (bench/support/company_mailbox.h): text and HTML mail,
//                pictures, office files, plain PDFs and 3% invoices;
//   bulk fetch   one UID FETCH 1:* BODY.PEEK[] of the whole mailbox;
//   scan         quorbit --apply from process start to "startup scan
//                complete", from a fresh state file, with the setting on and
//                off, alternated, 3 rounds; every scan must tag exactly the
//                invoices.
// Targets (medians):
//   setting on    the scan at most 0.4 times the bulk fetch, and at most 15%
//                 of the mailbox's bytes downloaded;
//   setting off   the scan at most 1.3 times the bulk fetch;
//   tagging       the scan with the setting on at most 1.15 times the same
//                 scan in preview mode, which tags nothing;
//   corpus        200 messages that are mostly invoices (each invoice and
//                 plain-PDF fixture of tests/data in turn), 9 rounds: the
//                 scan with the setting on at most 1.1 times the one without.
// Dovecot keeps the structures it once computed, so the first structure
// fetch of the company mailbox is timed on its own; a warm-up scan before
// the rounds also appends the service's info message, so that every round
// sees the same mailbox.
// Prints its figures; exits 1 when a target is missed or a scan tags the
// wrong messages. An argument "company" or "corpus" runs one part;
// BENCH_VERBOSE=1 prints each scan's log.

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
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
#include "scanner/scan_read_ahead.h"
#include "scanner/structure_rule.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using benchsupport::GeneratedMail;
using benchsupport::Median;
using imapclient::UID;
using testsupport::DovecotServer;

constexpr uint64_t kSeed = 20240305;
constexpr int kRounds = 3;
constexpr int kCorpusMessages = 200;
constexpr int kCorpusRounds = 9;
constexpr double kMaxPrefilterScanRatio = 0.4;
constexpr double kMaxPrefilterDownloadShare = 0.15;
constexpr double kMaxWholeScanRatio = 1.3;
constexpr double kMaxTaggingCost = 1.15;
constexpr double kMaxCorpusPrefilterCost = 1.10;
const char* const kKeyword = "vemla-xrechnung";
constexpr double kMB = 1e6;

double secondsSince(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

struct Mailbox {
  DovecotServer::Account account;
  std::vector<UID> invoices;  // what a scan must tag
};

struct ScanRun {
  double seconds = 0;
  uint64_t downloaded = 0;  // bytes Dovecot sent, TLS included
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
      : server_(server), dir_(dir), relay_(server.TlsPort()) {}

  // A new account holding `mails` as UIDs 1, 2, ...
  Mailbox Fill(const std::vector<GeneratedMail>& mails) {
    Mailbox mailbox{server_.NewAccount(), {}};
    std::vector<std::string> texts;
    for (size_t i = 0; i < mails.size(); ++i) {
      texts.push_back(mails[i].text);
      if (mails[i].kind == benchsupport::MailKind::Invoice)
        mailbox.invoices.push_back(static_cast<UID>(i + 1));
    }
    if (auto err = server_.AppendMessages(mailbox.account, "INBOX", texts); !err.empty())
      benchsupport::Die("append: " + err);
    auto client = Session(mailbox.account);
    if (client.Selected().UIDNext != texts.size() + 1) benchsupport::Die("UIDs do not start at 1");
    base::Ignore(client.Close(), "the check is done; the connection is given up either way");
    return mailbox;
  }

  imapclient::Config Direct(const DovecotServer::Account& account) const {
    imapclient::Config cfg;
    cfg.Host = server_.Host();
    cfg.Port = server_.TlsPort();
    cfg.Username = account.user;
    cfg.Password = account.password;
    cfg.TLS = true;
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
    cfg.Port = relay_.Port();
    relay_.ResetCount();
    auto bulk = benchsupport::BulkFetch(cfg, "INBOX");
    *downloaded = relay_.ServerBytes();
    return bulk;
  }

  // quorbit --apply (or in preview mode) from a fresh state file to the end
  // of its start-up scan.
  ScanRun Scan(const Mailbox& mailbox, bool prefilter, bool apply = true) {
    clearKeyword(mailbox.account);
    const fs::path state = dir_ / "state.json";
    fs::remove(state);
    fs::remove(dir_ / "state.preview.json");
    const std::string config =
        server_.WriteQuorbitConfig((dir_ / "config.yaml").string(), mailbox.account,
                                   DovecotServer::Mode::TLS, {"INBOX"}, state.string());
    const std::map<std::string, std::string> env{
        {"HOME", dir_.string()},
        {"XDG_CACHE_HOME", (dir_ / "cache").string()},
        {"SSL_CERT_FILE", server_.CaFile()},
        {"QUORBIT_IMAP_PORT", std::to_string(relay_.Port())},
        {"QUORBIT_SCANNER_STRUCTURE_PREFILTER", prefilter ? "true" : "false"}};
    relay_.ResetCount();
    ScanRun run;
    const auto begin = Clock::now();
    std::vector<std::string> args = {"--config", config, "--log-format=json"};
    if (apply) args.push_back("--apply");
    testsupport::BackgroundProcess service(QUORBIT_BINARY, args, dir_.string(), env);
    if (!service.WaitForOutput("startup scan complete", 900s))
      benchsupport::Die("scan: " + service.Out() + service.Err());
    run.seconds = secondsSince(begin);
    run.downloaded = relay_.ServerBytes();
    if (std::getenv("BENCH_VERBOSE") != nullptr)
      std::fprintf(stderr, "%s\n", service.Out().c_str());
    service.Signal(SIGTERM);
    service.Wait(30s);
    if (apply) checkTags(mailbox, prefilter);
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

  void checkTags(const Mailbox& mailbox, bool prefilter) {
    auto client = Session(mailbox.account);
    imapclient::SearchCriteria tagged;
    tagged.Flag = kKeyword;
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
    std::printf("wrong keywords with the setting %s: invoices untagged %s; others tagged %s\n",
                prefilter ? "on" : "off", uidList(missed).c_str(), uidList(extra).c_str());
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

// What the generated mail holds by kind, and what of it the structure rule
// keeps, judged on the structures Dovecot reports.
void printComposition(Bench& bench, const Mailbox& mailbox,
                      const std::vector<GeneratedMail>& mails) {
  struct Figures {
    size_t messages = 0, kept = 0;
    uint64_t bytes = 0, keptBytes = 0;
  };
  std::array<Figures, benchsupport::kMailKinds + 1> byKind{};  // the last: all
  auto client = bench.Session(mailbox.account);
  const auto begin = Clock::now();
  // In batches as the scan asks.
  for (size_t first = 0; first < mails.size(); first += scanner::ScanReadAhead::kStructureBatch) {
    std::vector<UID> uids;
    for (size_t i = first;
         i < std::min(mails.size(), first + scanner::ScanReadAhead::kStructureBatch); ++i)
      uids.push_back(static_cast<UID>(i + 1));
    auto structures = client.FetchStructures(base::Background(), uids);
    if (!structures.Ok()) benchsupport::Die("structures: " + structures.Err().Message());
    for (const UID uid : uids) {
      const GeneratedMail& mail = mails[uid - 1];
      const auto found = structures->find(uid);
      // Without a structure the scan reads the message whole.
      const bool kept = found == structures->end() || scanner::MayHoldCandidate(found->second);
      for (Figures* f : {&byKind[static_cast<size_t>(mail.kind)], &byKind.back()}) {
        ++f->messages;
        f->bytes += mail.text.size();
        f->kept += kept ? 1 : 0;
        f->keptBytes += kept ? mail.text.size() : 0;
      }
    }
  }
  const double structureSeconds = secondsSince(begin);
  base::Ignore(client.Close(), "the structures are read; the connection is given up either way");
  std::printf("%-24s %8s %9s %14s %9s\n", "kind", "messages", "MB", "fetched by rule", "MB");
  for (size_t k = 0; k < byKind.size(); ++k) {
    const Figures& f = byKind[k];
    if (f.messages == 0) continue;
    std::printf("%-24s %8zu %9.1f %14zu %9.1f\n",
                k < benchsupport::kMailKinds
                    ? benchsupport::MailKindName(static_cast<benchsupport::MailKind>(k))
                    : "all",
                f.messages, static_cast<double>(f.bytes) / kMB, f.kept,
                static_cast<double>(f.keptBytes) / kMB);
  }
  const Figures& all = byKind.back();
  std::printf(
      "the rule fetches %.1f%% of the messages and %.1f%% of the bytes; first structure fetch "
      "of the mailbox %.2f s\n",
      100.0 * static_cast<double>(all.kept) / static_cast<double>(all.messages),
      100.0 * static_cast<double>(all.keptBytes) / static_cast<double>(all.bytes),
      structureSeconds);
}

Mailbox prepared(Bench& bench, const std::vector<GeneratedMail>& mails, const char* what) {
  const auto begin = Clock::now();
  Mailbox mailbox = bench.Fill(mails);
  std::printf("%s: %zu messages appended in %.1f s\n", what, mails.size(), secondsSince(begin));
  return mailbox;
}

void warmUp(Bench& bench, const Mailbox& mailbox) {
  const ScanRun run = bench.Scan(mailbox, true);
  std::printf("warm-up scan with the setting on: %.2f s\n", run.seconds);
}

bool companyScan(Bench& bench) {
  const auto begin = Clock::now();
  const auto mails = benchsupport::CompanyMailbox(fs::path(QUORBIT_TEST_DATA) / "xrechnung", kSeed);
  std::printf("company mailbox made in %.1f s\n", secondsSince(begin));
  const Mailbox mailbox = prepared(bench, mails, "company mailbox");
  printComposition(bench, mailbox, mails);
  warmUp(bench, mailbox);

  std::vector<double> bulks, on, off, onMB, offMB, preview;
  uint64_t mailboxBytes = 0, bulkDownloaded = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto bulk = bench.BulkFetch(mailbox, &bulkDownloaded);
    // The generated mail and the service's info message.
    if (bulk.messages != mails.size() + 1) benchsupport::Die("bulk fetch count");
    mailboxBytes = bulk.bytes;
    bulks.push_back(bulk.seconds);
    // Alternated, so that a drift of the machine weighs on both.
    for (const bool prefilter : {round % 2 == 0, round % 2 != 0}) {
      const ScanRun run = bench.Scan(mailbox, prefilter);
      (prefilter ? on : off).push_back(run.seconds);
      (prefilter ? onMB : offMB).push_back(static_cast<double>(run.downloaded) / kMB);
    }
    preview.push_back(bench.Scan(mailbox, true, false).seconds);
  }
  const double mailboxMB = static_cast<double>(mailboxBytes) / kMB;
  const double onRatio = Median(on) / Median(bulks);
  const double offRatio = Median(off) / Median(bulks);
  const double share = Median(onMB) / mailboxMB;
  std::printf("bulk fetch of %.1f MB (%.1f MB through TLS): %.2f s median of %s\n", mailboxMB,
              static_cast<double>(bulkDownloaded) / kMB, Median(bulks),
              listed(bulks, "%.2f").c_str());
  std::printf("scan, setting on:  %.2f s median of %s; %.2f x bulk fetch (limit %.2f)\n",
              Median(on), listed(on, "%.2f").c_str(), onRatio, kMaxPrefilterScanRatio);
  std::printf("scan, setting off: %.2f s median of %s; %.2f x bulk fetch (limit %.2f)\n",
              Median(off), listed(off, "%.2f").c_str(), offRatio, kMaxWholeScanRatio);
  std::printf("downloaded, setting on:  %.1f MB (%s), %.1f%% of the mailbox (limit %.0f%%)\n",
              Median(onMB), listed(onMB, "%.1f").c_str(), 100 * share,
              100 * kMaxPrefilterDownloadShare);
  std::printf("downloaded, setting off: %.1f MB (%s), %.1f%% of the mailbox\n", Median(offMB),
              listed(offMB, "%.1f").c_str(), 100 * Median(offMB) / mailboxMB);
  std::printf("scan with the setting on: %.2f x the scan without\n", Median(on) / Median(off));
  const double taggingCost = Median(on) / Median(preview);
  std::printf(
      "preview scan, setting on: %.2f s median of %s; the scan that tags %.2f x that (limit "
      "%.2f)\n",
      Median(preview), listed(preview, "%.2f").c_str(), taggingCost, kMaxTaggingCost);
  if (bench.TagsRight())
    std::printf("every scan tagged exactly the %zu invoices\n", mailbox.invoices.size());
  return onRatio <= kMaxPrefilterScanRatio && share <= kMaxPrefilterDownloadShare &&
         offRatio <= kMaxWholeScanRatio && taggingCost <= kMaxTaggingCost;
}

bool corpusScan(Bench& bench) {
  const auto mails =
      benchsupport::FixtureCorpus(fs::path(QUORBIT_TEST_DATA) / "xrechnung", kCorpusMessages);
  const Mailbox mailbox = prepared(bench, mails, "fixture corpus");
  warmUp(bench, mailbox);
  std::vector<double> on, off;
  for (int round = 0; round < kCorpusRounds; ++round) {
    for (const bool prefilter : {round % 2 == 0, round % 2 != 0})
      (prefilter ? on : off).push_back(bench.Scan(mailbox, prefilter).seconds);
  }
  const double cost = Median(on) / Median(off);
  std::printf(
      "fixture corpus of %d messages (%zu invoices): scan with the setting on %.2f s (%s), off "
      "%.2f s (%s); %.2f x (limit %.2f)\n",
      kCorpusMessages, mailbox.invoices.size(), Median(on), listed(on, "%.2f").c_str(), Median(off),
      listed(off, "%.2f").c_str(), cost, kMaxCorpusPrefilterCost);
  if (bench.TagsRight())
    std::printf("every scan tagged exactly the %zu invoices\n", mailbox.invoices.size());
  return cost <= kMaxCorpusPrefilterCost;
}

}  // namespace

int main(int argc, char** argv) {
  // Optional argument: "company" or "corpus" to run only that part.
  const std::string only = argc > 1 ? argv[1] : "";
  std::string error;
  DovecotServer* server = DovecotServer::Shared(&error);
  if (server == nullptr) benchsupport::Die(error);
  // The benchmark's own TLS connections trust the test CA, as quorbit does.
  setenv("SSL_CERT_FILE", server->CaFile().c_str(), 1);
  testsupport::TempDir dir("quorbit-bench");
  Bench bench(*server, dir.Path());
  bool ok = true;
  if (only.empty() || only == "company") ok = companyScan(bench) && ok;
  if (only.empty() || only == "corpus") ok = corpusScan(bench) && ok;
  if (!bench.TagsRight()) ok = false;
  return ok ? 0 : 1;
}
