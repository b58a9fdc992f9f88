// The service against a fake server that keeps a mailbox, in the habits of
// servers seen in the field, with mail arriving at awkward moments. Whatever
// happens, the outcome is the same: every message that arrived is examined
// exactly once, every invoice ends with the keyword, nothing is announced
// twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "background_process.h"
#include "json_output.h"
#include "mail_text.h"
#include "model_server.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ModelServer;

constexpr const char* kKeyword = "vemla-xrechnung";

enum class Step {
  kPresent,            // in the mailbox before the first start
  kStaleState,         // state file: this UIDVALIDITY, a last UID beyond UIDNEXT
  kInfoPresent,        // the info message of an earlier installation is in the mailbox
  kStart,              // start the service; wait until it waits for mail (or has ended)
  kDuringFetches,      // delivered once the server has served `after` more whole bodies
  kDeliver,            // delivered while the service waits (idles where the server lets it)
  kGap,                // connections dropped (after `* BYE <text>`), delivered while down
  kStop,               // once everything so far is done: SIGTERM, exit status 0
  kMovedIn,            // INTERNALDATE 40 days old, as a message moved in from elsewhere
  kRecreate,           // the mailbox deleted and created again; delivered into the new one
  kGoneBeforeFetch,    // delivered; the first one is expunged as soon as a search found it
  kGoneDuringFetches,  // the oldest message expunged once `after` more whole bodies were served
  kStoreFixed,         // once everything so far was fetched and stored, STORE is no longer refused
};

struct Event {
  Step step;
  int invoices = 0;
  int plain = 0;
  std::string text = {};  // the BYE of kGap
  int after = 0;          // of kDuringFetches
};

struct Scenario {
  std::string name;
  ModelServer::Habits habits;
  std::vector<Event> timeline;
  std::string logMentions = {};  // a WARN or ERROR record must contain this
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

Event present(int invoices, int plain) { return {Step::kPresent, invoices, plain}; }
Event deliver(int invoices, int plain) { return {Step::kDeliver, invoices, plain}; }
Event duringFetches(int after, int invoices, int plain) {
  return {Step::kDuringFetches, invoices, plain, "", after};
}
Event gap(int invoices, int plain, const std::string& bye = "") {
  return {Step::kGap, invoices, plain, bye};
}
Event movedIn(int invoices, int plain) { return {Step::kMovedIn, invoices, plain}; }
Event recreate(int invoices, int plain) { return {Step::kRecreate, invoices, plain}; }
Event goneBeforeFetch(int invoices) { return {Step::kGoneBeforeFetch, invoices, 1}; }
Event goneDuringFetches(int after) { return {Step::kGoneDuringFetches, 0, 0, "", after}; }
const Event kStart{Step::kStart};
const Event kStop{Step::kStop};
const Event kStaleState{Step::kStaleState};
const Event kInfoPresent{Step::kInfoPresent};
const Event kStoreFixed{Step::kStoreFixed};

ModelServer::Habits dovecot() { return {}; }
ModelServer::Habits with(void (*change)(ModelServer::Habits&)) {
  ModelServer::Habits h;
  change(h);
  return h;
}

const std::vector<Scenario> kScenarios = {
    {"MailPresentAtStart", dovecot(), {present(3, 3), kStart}},
    {"NewMailWhileIdling", dovecot(), {present(2, 2), kStart, deliver(1, 1), deliver(1, 0)}},
    {"RestartWithCondstore", dovecot(), {present(2, 2), kStart, kStop, deliver(1, 1), kStart}},
    {"RestartWithoutCondstore",
     with([](auto& h) { h.condstore = false; }),
     {present(2, 2), kStart, kStop, deliver(1, 1), kStart}},
    {"MovedInWhileStopped",
     with([](auto& h) { h.condstore = false; }),
     {present(2, 2), kStart, kStop, movedIn(1, 0), deliver(0, 1), kStart}},
    {"MailDuringFirstFullScan",
     dovecot(),
     {present(10, 290), duringFetches(40, 1, 1), kStart, kStop, kStart}},
    {"MailDuringFirstFullScanWithoutCondstore",
     with([](auto& h) { h.condstore = false; }),
     {present(10, 290), duringFetches(40, 1, 1), kStart}},
    {"ReconnectGap", dovecot(), {present(1, 1), kStart, gap(1, 1)}},
    {"ByeWhileIdling",
     dovecot(),
     {present(1, 1), kStart, gap(1, 1, "Server shutting down for maintenance")},
     "Server shutting down for maintenance"},
    {"NoUidNextInSelect",
     with([](auto& h) { h.uidNextInSelect = false; }),
     {present(2, 2), kInfoPresent, kStart, deliver(1, 1)}},
    {"CourierLike",
     with([](auto& h) {
       h.uidNextInSelect = false;
       h.lateAppend = true;
       h.condstore = false;
     }),
     {present(2, 2), kStart, deliver(1, 1), kStop, deliver(1, 0), kStart}},
    {"NoIdle",
     with([](auto& h) { h.idleAdvertised = h.idleWorks = false; }),
     {present(1, 1), kStart, deliver(1, 1)}},
    {"IdleAdvertisedButAnsweredBad",
     with([](auto& h) { h.idleWorks = false; }),
     {present(1, 1), kStart, deliver(1, 1)}},
    {"KeywordsRefused",
     with([](auto& h) { h.keywords = ModelServer::Keywords::kRefused; }),
     {present(2, 2), kStart, deliver(1, 0)}},
    {"KeywordsDroppedSilently",
     with([](auto& h) { h.keywords = ModelServer::Keywords::kDropped; }),
     {present(2, 2), kStart, deliver(1, 0)}},
    {"StoreRefusedForAWhile",
     with([](auto& h) { h.storeRefused = true; }),
     {present(1, 1), kStart, deliver(1, 0), kStoreFixed, deliver(0, 1)}},
    {"UntaggedAmongFetchAnswers",
     with([](auto& h) { h.untaggedAmongFetches = true; }),
     {present(5, 25), goneDuringFetches(10), kStart, deliver(1, 1)}},
    {"UntaggedBeforeIdleContinuation",
     with([](auto& h) { h.untaggedBeforeIdleContinuation = true; }),
     {present(1, 1), kStart, duringFetches(1, 1, 0), deliver(0, 1)}},
    {"UidValidityChangeWhileRunning", dovecot(), {present(2, 2), kStart, recreate(2, 1)}},
    {"ExpungedBetweenSearchAndFetch", dovecot(), {present(1, 1), kStart, goneBeforeFetch(1)}},
    {"StaleStateBeyondUidNext", dovecot(), {present(2, 2), kStaleState, kStart, deliver(1, 1)}},
};

// One message the test put into the mailbox, and what became of it.
struct Sent {
  uint32_t uid;
  bool invoice;
  int generation;  // counts mailbox re-creations
  bool gone = false;
  // Taken when its generation ends.
  int fetches = 0;
  bool keyword = false;
};

class ServiceModel : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    habits_ = GetParam().habits;
    server_.SetHabits(habits_);
    const fs::path config = dir_.Path() / "config.yaml";
    std::ofstream(config)
        << "imap:\n  host: 127.0.0.1\n  port: " << server_.Port()
        << "\n  username: anna\n  password: geheim\n  tls: false\n  insecure_plaintext: true\n"
           "scanner:\n  reconnect_delay_seconds: 1\n  poll_interval_seconds: 1\n"
           "  state_file_path: "
        << dir_.PathOf("state.json") << "\n";
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    generationStarts_.push_back(0);
  }

  void TearDown() override {
    if (HasFailure()) {
      const auto tail = [](const std::string& text) {
        return text.size() > 20000 ? "...\n" + text.substr(text.size() - 20000) : text;
      };
      std::cout << "service log:\n"
                << tail(CombinedLog()) << "\nIMAP transcript:\n"
                << tail(Transcript()) << "\n";
    }
    service_.reset();
  }

  bool KeywordsKept() const { return habits_.keywords == ModelServer::Keywords::kKept; }

  std::string Message(bool invoice) {
    const int n = ++serial_;
    const std::string subject = (invoice ? "invoice-" : "note-") + std::to_string(n);
    if (!invoice) return testsupport::MailWithAttachments(subject, {});
    static const std::pair<const char*, const char*> kFixtures[] = {
        {"01.05_minimal_test_ubl.xml", "application/xml"},
        {"01.05_minimal_test_uncefact.xml", "application/xml"},
        {"EN16931_Einfach.pdf", "application/pdf"}};
    const auto& [file, type] = kFixtures[n % 3];
    return testsupport::MailWithAttachments(
        subject, {{fs::path(QUORBIT_TEST_DATA) / "xrechnung" / file, type}});
  }

  // Invoices spread evenly among the plain messages. Also called on the
  // server's thread.
  void DeliverMix(int invoices, int plain,
                  std::chrono::system_clock::time_point date = std::chrono::system_clock::now()) {
    std::lock_guard<std::mutex> lock(sentMu_);
    const int total = invoices + plain;
    int placed = 0;
    for (int i = 0; i < total; ++i) {
      const bool invoice = placed < invoices && (i + 1) * invoices / total > placed;
      if (invoice) ++placed;
      sent_.push_back({server_.Deliver(Message(invoice), date), invoice, generation_});
    }
  }

  bool ServiceRunning() { return service_ && service_->Wait(0s) < 0; }

  void Start() {
    service_ = std::make_unique<testsupport::BackgroundProcess>(
        QUORBIT_BINARY,
        std::vector<std::string>{"--config", dir_.PathOf("config.yaml"), "--log-format=json",
                                 "--apply", "--debug=imap"},
        dir_.Path().string(),
        std::map<std::string, std::string>{{"HOME", dir_.Path().string()},
                                           {"XDG_CACHE_HOME", dir_.PathOf("cache")}});
    const bool waiting = Wait(
        [&] {
          return !ServiceRunning() ||
                 service_->Out().find("startup scan complete") != std::string::npos;
        },
        60s);
    if (!waiting) ADD_FAILURE() << "the service never began to wait for mail";
  }

  void Stop() {
    Settle();
    if (!service_) return;
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(30s), 0) << "a requested stop is a clean stop";
    finishedLog_ += service_->Out();
    finishedTranscript_ += service_->Err();
    service_.reset();
  }

  // Polls every 50 ms; once a wait has run out, later ones are short, so a
  // scenario that fails does not take minutes.
  bool Wait(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 30s) {
    if (slow_) timeout = 2s;
    const bool ok = server_.WaitUntil(ready, timeout);
    if (!ok) slow_ = true;
    return ok;
  }

  // Waits until every hook has run, every message of this generation was
  // fetched and, where the server keeps keywords and stores, the service has
  // tagged every invoice.
  void Settle() {
    // A mailbox whose server keeps no keywords is not to be watched at all.
    if (!KeywordsKept()) return;
    const bool tags = !habits_.storeRefused;
    Wait([&] {
      // A hook counts a fetch before it delivers what it adds.
      if (hooksPending_ > 0) return false;
      std::lock_guard<std::mutex> lock(sentMu_);
      for (const Sent& s : sent_) {
        if (s.generation != generation_ || s.gone) continue;
        if (server_.BodyFetches(s.uid) < 1) return false;
        if (tags && s.invoice && !StoreAnswered(s.uid)) return false;
      }
      return true;
    });
  }

  // The IMAP traffic of every run so far, as the service logged it.
  std::string Transcript() { return finishedTranscript_ + (service_ ? service_->Err() : ""); }

  // Whether, in this generation, the service read the OK of a STORE that
  // set the keyword on `uid`. The flag on the server is not enough: the
  // server sets it before it answers, and a stop in between cancels the
  // command, which the service then rightly reports as failed.
  bool StoreAnswered(uint32_t uid) {
    if (!server_.HasFlag(uid, kKeyword)) return false;
    const std::string transcript = Transcript();
    const std::regex store("\nC: (\\S+) UID STORE " + std::to_string(uid) + " \\+FLAGS[^\n]*");
    const auto from = transcript.begin() + static_cast<std::ptrdiff_t>(generationTranscriptStart_);
    for (std::sregex_iterator it(from, transcript.end(), store), end; it != end; ++it) {
      // The answer comes before the client's next command.
      const size_t after = generationTranscriptStart_ + it->position() + it->length();
      const std::string answer = transcript.substr(after, transcript.find("\nC: ", after) - after);
      if (answer.find("\nS: " + (*it)[1].str() + " OK") != std::string::npos) return true;
    }
    return false;
  }

  // Ends the current generation: what became of its messages.
  void TakeOutcome() {
    std::lock_guard<std::mutex> lock(sentMu_);
    for (Sent& s : sent_) {
      if (s.generation != generation_) continue;
      s.fetches = server_.BodyFetches(s.uid);
      s.keyword = server_.HasFlag(s.uid, kKeyword);
    }
    for (uint32_t uid : server_.UIDs()) {
      const bool ours = std::any_of(sent_.begin(), sent_.end(), [&](const Sent& s) {
        return s.generation == generation_ && s.uid == uid;
      });
      if (!ours) {
        EXPECT_FALSE(server_.HasFlag(uid, kKeyword)) << "info message " << uid;
      }
    }
  }

  std::string CombinedLog() { return finishedLog_ + (service_ ? service_->Out() : ""); }

  void Play(const Event& e) {
    switch (e.step) {
      case Step::kPresent:
      case Step::kMovedIn:
        DeliverMix(e.invoices, e.plain,
                   e.step == Step::kMovedIn ? std::chrono::system_clock::now() - 40 * 24h
                                            : std::chrono::system_clock::now());
        break;
      case Step::kStaleState:
        std::ofstream(dir_.Path() / "state.json")
            << R"({"mailboxes":{"INBOX":{"uid_validity":)" << server_.UIDValidity()
            << R"(,"last_uid":)" << server_.UIDNext() + 50 << "}}}";
        break;
      case Step::kInfoPresent:
        server_.Deliver(
            "From: quorbit <quorbit@localhost>\r\nSubject: XRechnung invoice tagging is "
            "active\r\nX-Quorbit-Info: user-guide-v1\r\n\r\nThis mailbox is watched.\r\n");
        break;
      case Step::kStart:
        Start();
        break;
      case Step::kDuringFetches:
        ++hooksPending_;
        server_.OnBodyFetch(server_.TotalBodyFetches() + e.after, [this, e] {
          DeliverMix(e.invoices, e.plain);
          --hooksPending_;
        });
        break;
      case Step::kGoneDuringFetches:
        ++hooksPending_;
        server_.OnBodyFetch(server_.TotalBodyFetches() + e.after, [this] {
          std::lock_guard<std::mutex> lock(sentMu_);
          auto oldest = std::find_if(sent_.begin(), sent_.end(),
                                     [&](const Sent& s) { return s.generation == generation_; });
          server_.Expunge(oldest->uid);
          oldest->gone = true;
          --hooksPending_;
        });
        break;
      case Step::kDeliver:
        WaitUntilWaiting();
        DeliverMix(e.invoices, e.plain);
        break;
      case Step::kGap:
        WaitUntilWaiting();
        server_.DropConnections(e.text, [&] { DeliverMix(e.invoices, e.plain); });
        break;
      case Step::kStop:
        Stop();
        break;
      case Step::kRecreate:
        WaitUntilWaiting();
        Settle();
        TakeOutcome();
        {
          std::lock_guard<std::mutex> lock(sentMu_);
          ++generation_;
        }
        generationStarts_.push_back(CombinedLog().size());
        generationTranscriptStart_ = Transcript().size();
        server_.Recreate([&] { DeliverMix(e.invoices, e.plain); });
        break;
      case Step::kGoneBeforeFetch: {
        WaitUntilWaiting();
        const uint32_t first = server_.UIDNext();
        ++hooksPending_;
        server_.AfterCommand("UID SEARCH UID", [this, first] {
          server_.Expunge(first);
          --hooksPending_;
        });
        {
          std::lock_guard<std::mutex> lock(sentMu_);
          sent_.push_back({server_.Deliver(Message(false)), false, generation_, true});
        }
        DeliverMix(e.invoices, 0);
        break;
      }
      case Step::kStoreFixed:
        Wait([&] {
          std::lock_guard<std::mutex> lock(sentMu_);
          return std::all_of(sent_.begin(), sent_.end(), [&](const Sent& s) {
            return server_.BodyFetches(s.uid) > 0 &&
                   (!s.invoice || server_.StoreAttempts(s.uid) > 0);
          });
        });
        habits_.storeRefused = false;
        server_.SetHabits(habits_);
        break;
    }
  }

  // Where the server lets clients idle, until one does.
  void WaitUntilWaiting() {
    if (habits_.idleWorks && ServiceRunning()) Wait([&] { return server_.Idling() > 0; });
  }

  // The per-message records, by UID: how often each was announced, and
  // whether any said tagged.
  static void Announcements(const std::string& log, std::map<uint32_t, int>& count,
                            std::map<uint32_t, bool>& claimedTagged) {
    for (const auto& record : testsupport::JSONRecords(log)) {
      if (!record.contains("tagged")) continue;
      const std::string msg = record.value("msg", "");
      if (msg.rfind("debug:", 0) == 0) continue;
      const uint32_t uid = static_cast<uint32_t>(std::strtoul(msg.c_str(), nullptr, 10));
      ++count[uid];
      if (record["tagged"] == true) claimedTagged[uid] = true;
    }
  }

  static std::vector<nlohmann::json> Records(const std::string& log, const std::string& level) {
    std::vector<nlohmann::json> found;
    for (auto& record : testsupport::JSONRecords(log)) {
      if (record.value("level", "") == level) found.push_back(std::move(record));
    }
    return found;
  }

  void CheckOutcome() {
    std::lock_guard<std::mutex> lock(sentMu_);
    EXPECT_EQ(hooksPending_, 0) << "the service never came to the point where mail was to arrive";
    const std::string log = CombinedLog();
    for (const Sent& s : sent_) {
      const std::string what = (s.invoice ? "invoice " : "message ") + std::to_string(s.uid) +
                               " of generation " + std::to_string(s.generation);
      // A message gone before it was read, and every message of a mailbox the
      // service must refuse to watch, is read at most once.
      if (s.gone || !KeywordsKept()) {
        EXPECT_LE(s.fetches, 1) << what;
      } else {
        EXPECT_EQ(s.fetches, 1) << what << " examined " << s.fetches << " times";
      }
      if (s.invoice && KeywordsKept() && !s.gone) {
        EXPECT_TRUE(s.keyword) << what << " untagged";
      }
      if (!s.invoice) {
        EXPECT_FALSE(s.keyword) << what << " tagged";
      }
    }
    for (size_t g = 0; g < generationStarts_.size(); ++g) {
      const size_t end = g + 1 < generationStarts_.size() ? generationStarts_[g + 1] : log.size();
      std::map<uint32_t, int> count;
      std::map<uint32_t, bool> claimed;
      Announcements(log.substr(generationStarts_[g], end - generationStarts_[g]), count, claimed);
      for (const auto& [uid, n] : count) EXPECT_EQ(n, 1) << "UID " << uid << " announced " << n;
      for (const auto& [uid, tagged] : claimed) {
        const bool kept = std::any_of(sent_.begin(), sent_.end(), [&](const Sent& s) {
          return s.generation == static_cast<int>(g) && s.uid == uid && s.keyword;
        });
        EXPECT_TRUE(kept) << "UID " << uid << " logged tagged=true, the server has no keyword";
      }
    }
    const auto errors = Records(log, "ERROR");
    if (!KeywordsKept()) {
      const bool named = std::any_of(errors.begin(), errors.end(), [](const nlohmann::json& r) {
        std::string text = r.dump();
        std::transform(text.begin(), text.end(), text.begin(), ::tolower);
        return text.find("keyword") != std::string::npos;
      });
      EXPECT_TRUE(named) << "no ERROR says that the server keeps no keywords";
    } else if (!GetParam().habits.storeRefused) {
      for (const auto& r : errors) ADD_FAILURE() << "unexpected ERROR: " << r.dump();
    }
    if (const std::string& text = GetParam().logMentions; !text.empty()) {
      auto warnings = Records(log, "WARN");
      warnings.insert(warnings.end(), errors.begin(), errors.end());
      const bool mentioned = std::any_of(warnings.begin(), warnings.end(), [&](const auto& r) {
        return r.dump().find(text) != std::string::npos;
      });
      EXPECT_TRUE(mentioned) << "no WARN or ERROR says: " << text;
    }
  }

  ModelServer server_;
  ModelServer::Habits habits_;
  testsupport::TempDir dir_{"quorbit-model"};
  std::unique_ptr<testsupport::BackgroundProcess> service_;
  std::string finishedLog_;
  std::string finishedTranscript_;  // the IMAP traffic, shown when a scenario fails
  std::mutex sentMu_;               // guards sent_, generation_, serial_: hooks deliver too
  std::vector<Sent> sent_;
  std::vector<size_t> generationStarts_;  // offsets into combinedLog()
  size_t generationTranscriptStart_ = 0;  // offset into Transcript()
  int generation_ = 0;
  int serial_ = 0;
  std::atomic<int> hooksPending_{0};
  bool slow_ = false;
};

TEST_P(ServiceModel, EveryMessageExaminedOnceEveryInvoiceTagged) {
  for (const Event& e : GetParam().timeline) Play(e);
  if (KeywordsKept()) {
    Settle();
    if (service_) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->Wait(30s), 0) << "a requested stop is a clean stop";
    }
  } else if (service_) {
    // Nothing it may watch: a configuration error, not a restart loop.
    const int status = service_->Wait(30s);
    EXPECT_EQ(status, 2) << "the service should end by itself with status 2";
    if (status < 0) {
      service_->Signal(SIGTERM);
      (void)service_->Wait(30s);  // its status does not matter any more
    }
  }
  TakeOutcome();
  CheckOutcome();
}

INSTANTIATE_TEST_SUITE_P(Servers, ServiceModel, ::testing::ValuesIn(kScenarios),
                         [](const auto& testCase) { return testCase.param.name; });

}  // namespace
