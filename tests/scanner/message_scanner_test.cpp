/*
 * Runs the scanner against a mailbox held in memory and checks what it logs, reports and stores. A
 * Harness ties a FakeIMAP, an examiner, a reporter and a logger together through one Settings
 * object; a test fills the fake's maps and error fields, builds a Scanner and drives it with
 * ProcessUIDWithOptions, ScanAll or RetryAction. Afterwards it compares the log lines, the
 * recorded events and the fake's call records. The settings hold pointers to the harness's
 * members, so a change to the fake takes effect on a scanner that exists already, while tests
 * change settings before they build the scanner that is to use them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <span>

#include "base/ignore.h"
#include "examination/examination_worker.h"
#include "examination/in_process_examiner.h"
#include "imapclient/body_structure.h"
#include "imapclient/errors.h"
#include "invoice_xml.h"
#include "log/new_handler.h"
#include "scanner/scan_read_ahead.h"
#include "scanner/scanner.h"

namespace {

using imapclient::UID;

// One MIME part that message() puts behind its fixed text part. The body goes in as it is, without
// a transfer encoding, so it must not contain a line that begins with the boundary "--b1".
struct Part {
  std::string contentType;
  std::string fileName;  // empty: no Content-Disposition
  std::string body;
};

// Builds a multipart mail around the given parts. An empty date leaves the Date field out, and an
// empty list of parts gives a mail with the text part alone. The result ends in "--b1--\r\n", 8
// bytes, which FirstMatchStopsTheWalkWhenNotCollecting relies on to insert a part before the end.
std::string message(const std::string& date, const std::vector<Part>& parts) {
  std::string m = "From: Lieferant <rechnung@lieferant.example>\r\nSubject: Rechnung 42\r\n";
  if (!date.empty()) m += "Date: " + date + "\r\n";
  m += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n";
  m += "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSiehe Anhang.\r\n";
  for (const auto& p : parts) {
    m += "--b1\r\nContent-Type: " + p.contentType + "\r\n";
    if (!p.fileName.empty())
      m += "Content-Disposition: attachment; filename=\"" + p.fileName + "\"\r\n";
    m += "\r\n" + p.body + "\r\n";
  }
  return m + "--b1--\r\n";
}

// Serialises its calls like the mailbox loop's connection keeper: a full
// scan reads ahead on threads of its own while it tags.
class FakeIMAP : public imapclient::IMAPAPI {
 public:
  base::Result<std::string> FetchBody(const base::Context&, UID uid) override {
    std::lock_guard lock(mu_);
    return fetchOne(uid);
  }
  // When batched, hands on the bodies of every UID asked for in one call, as
  // one long fetch command would, up to the first failing one.
  base::Result<size_t> FetchBodiesAhead(const base::Context& ctx, std::span<const UID> uids,
                                        const std::function<void(std::string)>& deliver) override {
    // Hands over to the base class before mu_ is taken: std::mutex is not recursive, so an
    // overridden method reached from there would block on a lock this call already held.
    if (!batched) return IMAPAPI::FetchBodiesAhead(ctx, uids, deliver);
    // The lock stays held while deliver runs, as a connection stays busy during one long command.
    // A Store from another thread waits until the whole batch is handed on or broken off.
    std::lock_guard lock(mu_);
    ++batches;
    size_t handedOn = 0;
    for (const UID uid : uids) {
      auto body = fetchOne(uid);
      if (!body.Ok()) {
        // The error is returned only if nothing was handed on yet. With UIDs 1, 2, 3 and a failure
        // at 3 the call returns 2; a later call that starts at 3 meets the failure first and
        // returns it.
        if (handedOn == 0) return body.Err();
        break;
      }
      deliver(std::move(*body));
      ++handedOn;
    }
    return handedOn;
  }
  // The structures put into `structures` for the UIDs asked for.
  base::Result<std::map<UID, imapclient::BodyStructure>> FetchStructures(
      const base::Context&, std::span<const UID> uids) override {
    std::lock_guard lock(mu_);
    ++structureFetches;
    if (structureError) return structureError;
    std::map<UID, imapclient::BodyStructure> described;
    for (const UID uid : uids) {
      // A UID without an entry is left out of the answer and is no error, which is how a test
      // plays a server that did not describe a message.
      if (auto it = structures.find(uid); it != structures.end()) described.insert(*it);
    }
    return described;
  }
  // The header sections put into `sections` for the UIDs asked for.
  base::Result<SectionTexts> FetchSections(const base::Context&, std::span<const UID> uids,
                                           const std::vector<std::string>&) override {
    // The names of the wanted sections are ignored; what a test put into `sections` is the answer,
    // so its entries must use the names the scanner looks up.
    std::lock_guard lock(mu_);
    ++sectionFetches;
    SectionTexts texts;
    for (const UID uid : uids) {
      if (auto it = sections.find(uid); it != sections.end()) texts.insert(*it);
    }
    return texts;
  }
  base::Result<std::vector<UID>> SearchUIDs(const base::Context&,
                                            const imapclient::SearchCriteria& c) override {
    std::lock_guard lock(mu_);
    // Recorded before the error is returned, so that the count of searches includes refused ones.
    searches.push_back(c);
    if (searchError) return searchError;
    std::vector<UID> all;
    for (const auto& [uid, body] : bodies) {
      // `olderThanSince` has an effect only on a search with a Since date; a search without one
      // returns every UID. The map is ordered, so the UIDs come back ascending.
      if (c.since.IsZero() || !olderThanSince.count(uid)) all.push_back(uid);
    }
    return all;
  }
  base::Error Store(const base::Context&, UID uid, imapclient::FlagOp op,
                    const std::vector<imapclient::Flag>& flags) override {
    std::lock_guard lock(mu_);
    // The call is recorded even if it is then refused: `stores` counts attempts, not keywords that
    // were kept.
    stores.push_back({uid, op, flags});
    return storeError;
  }
  // With `storesTogether`: confirms every UID but those in `unconfirmed`.
  base::Result<std::set<UID>> AddFlags(const base::Context& ctx, std::span<const UID> uids,
                                       const std::vector<imapclient::Flag>& flags) override {
    // As with the batched fetch, the base class is called before the lock is taken.
    if (!storesTogether) return IMAPAPI::AddFlags(ctx, uids, flags);
    std::lock_guard lock(mu_);
    // Recorded ahead of the error, so a refused group command can still be checked for the UIDs it
    // named.
    together.emplace_back(uids.begin(), uids.end());
    if (togetherError) return togetherError;
    std::set<UID> confirmed;
    for (const UID uid : uids) {
      if (unconfirmed.count(uid) == 0) confirmed.insert(uid);
    }
    return confirmed;
  }

  struct StoreCall {
    UID uid;
    imapclient::FlagOp op;
    std::vector<imapclient::Flag> flags;
  };
  // The mailbox itself, by UID. Tests fill it before the scan starts, since a scan reads it on
  // other threads.
  std::map<UID, std::string> bodies;
  std::vector<imapclient::SearchCriteria> searches;
  std::set<UID> olderThanSince;  // left out by a search with Since
  std::vector<StoreCall> stores;
  // An error left unset means that the call succeeds. `fetchError` hits every fetch,
  // `failingFetches` below just the UIDs it names.
  base::Error fetchError, searchError, storeError;
  std::set<UID> failingFetches;
  std::function<void(UID)> beforeFetch;  // runs before each fetch, e.g. to stop the scan there
  // Counts the fetches that got past both injected failures; one for a UID missing from `bodies`
  // is counted as well.
  int fetches = 0;
  bool batched = false;
  int batches = 0;  // calls of FetchBodiesAhead when batched
  std::map<UID, imapclient::BodyStructure> structures;
  base::Error structureError;
  int structureFetches = 0;
  SectionTexts sections;
  int sectionFetches = 0;
  bool storesTogether = false;
  std::vector<std::vector<UID>> together;  // the UIDs of each AddFlags call
  // UIDs that AddFlags leaves out of its answer although the command as a whole succeeds.
  std::set<UID> unconfirmed;
  base::Error togetherError;

 private:
  // The caller must hold mu_, as FetchBody and FetchBodiesAhead do. `beforeFetch` therefore runs
  // under the lock and must not call a method of this class that locks. It comes ahead of the
  // failure checks, so a hook can cancel the scan first and the same fetch then fails with the
  // stop already in place.
  base::Result<std::string> fetchOne(UID uid) {
    if (beforeFetch) beforeFetch(uid);
    if (fetchError) return fetchError;
    if (failingFetches.count(uid) > 0) return base::Error::New("connection reset");
    ++fetches;
    auto it = bodies.find(uid);
    if (it == bodies.end()) return base::Error::New("no such message");
    return it->second;
  }
  // Guards the maps and counters against the scan's own threads. The tests read them without the
  // lock, after the scan has returned.
  std::mutex mu_;
};

// Keeps the events in the order they arrive, which the tests on mailbox order compare. It takes no
// lock, so events must come from one thread at a time.
class RecordingReporter : public scanner::ActivityReporter {
 public:
  void ReportActivity(const scanner::ActivityEvent& e) override { events.push_back(e); }
  std::vector<scanner::ActivityEvent> events;
};

// The order must match the array of handler names in Harness, which is indexed by these values.
enum class Format { kPlain, kColour, kJSON, kJournal };

// Log lines as a user sees them, by default in the plain format, without the time.
struct Harness {
  // The settings point at these members and the logger writes to `out`, so a Harness has to stay
  // where it was built: a copy would go on using the first one's fake and reporter.
  FakeIMAP imap;
  examination::InProcessExaminer examiner;
  RecordingReporter reporter;
  base::StringWriter out;
  scanner::Settings settings;
  Format format;

  explicit Harness(bool styled = false) : Harness(styled ? Format::kColour : Format::kPlain) {}
  explicit Harness(Format f) : format(f) {
    const char* names[] = {"plain", "colorterm", "json", "journal"};
    // `dryRun` is not touched here and its default is preview mode, so a test that expects a
    // keyword to be stored sets it to false itself.
    settings.imap = &imap;
    settings.messageExaminer = &examiner;
    settings.keyword = "vemla-xrechnung";
    // The attribute added here puts mailbox=INBOX into the records, which is why the expected
    // lines have it before the other fields.
    settings.logger =
        logging::Logger(logging::NewHandler(names[static_cast<int>(format)], logging::kDebug, out)
                            ->WithAttrs({logging::String("mailbox", "INBOX")}));
    settings.styled = format == Format::kColour;
    settings.mailbox = "INBOX";
    settings.reporter = &reporter;
  }

  // Splits the output at line feeds; text after the last one is not returned. What varies from run
  // to run, the time, is removed so that whole lines can be compared.
  std::vector<std::string> Lines() const {
    static const std::regex jsonTime(R"(^\{"time":"[^"]*",)");
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t nl; (nl = out.Text().find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = out.Text().substr(start, nl - start);
      switch (format) {
        case Format::kPlain:
        case Format::kColour:
          // A line shorter than 19 characters would make substr throw, so this holds for records
          // that start with the time. The space before the mark "▸" is kept and is part of the
          // expected texts.
          result.push_back(line.substr(19));  // after "YYYY-MM-DD HH:MM:SS"
          break;
        case Format::kJSON:
          // The time is the first JSON field, so {"time":"...","level":... becomes {"level":...
          // and stays valid JSON.
          result.push_back(std::regex_replace(line, jsonTime, "{"));
          break;
        case Format::kJournal:
          result.push_back(line);
          break;
      }
    }
    return result;
  }
};

const std::string kDate = "Tue, 05 Mar 2024 14:07:09 +0100";

TEST(MessageScanner, TwoMatchesInPreviewGiveOneLineAndNoStore) {
  // Berlin is one hour ahead of UTC on 5 March, the same offset as in kDate, so the expected line
  // shows 14:07:09 unchanged. The variable stays set for the rest of the process, yet tests that
  // compare the date set it again and so can run alone.
  setenv("TZ", "Europe/Berlin", 1);
  Harness h;
  h.imap.bodies[7] = message(
      kDate, {{"application/xml", "a.xml", kInvoiceXML}, {"text/xml", "b.xml", kInvoiceXML}});
  auto s = scanner::Scanner::New(h.settings);
  ASSERT_FALSE(s.ProcessUIDWithOptions(base::Background(), 7, false, "startup"));
  EXPECT_EQ(h.Lines(),
            std::vector<std::string>{
                " ▸ 7 | 2024-03-05 14:07:09 | Lieferant <rechnung@lieferant.example> | Rechnung 42 "
                "mailbox=INBOX scan=startup ○ would tag"});
  EXPECT_TRUE(h.imap.stores.empty());
  // Two matching parts still make one event: events are counted by message, not by attachment.
  ASSERT_EQ(h.reporter.events.size(), 1u);
  EXPECT_TRUE(h.reporter.events[0].processed);
  EXPECT_FALSE(h.reporter.events[0].acted);
  EXPECT_TRUE(h.reporter.events[0].wouldAct);
  EXPECT_EQ(h.reporter.events[0].source, "startup");
}

// A message's record says tagged only once the keyword is stored. Preview
// mode stores nothing: its records say what would be done instead, in every
// format; apply mode's are unchanged by it.
TEST(MessageScanner, RecordOfAMessageInEachModeAndFormat) {
  // Fixes the zone because the expected lines below contain the date as text.
  setenv("TZ", "Europe/Berlin", 1);
  const std::string other =
      "7 | 2024-03-05 14:07:09 | Lieferant <rechnung@lieferant.example> | Rechnung 42";
  const std::string invoice = other + " | a.xml";
  // Builds the whole expected record; `marks` is the one piece that differs between the modes, and
  // it sits between the mailbox and the scan source.
  const auto json = [](const std::string& line, const std::string& marks) {
    return "{\"level\":\"INFO\",\"msg\":\"" + line + "\",\"mailbox\":\"INBOX\"," + marks +
           ",\"scan\":\"idle\"}";
  };
  // One message in one format and mode. `want` is the complete line, so a stray field or colour
  // code fails the test as well. In colour an invoice is bold (1m) and another message dim (2m),
  // with the mark outside that span; the journal lines carry no mark, so both modes give the same
  // text there.
  struct Case {
    Format format;
    bool apply;
    bool isInvoice;
    std::string want;
  } cases[] = {
      {Format::kPlain, true, true, " ▸ " + invoice + " mailbox=INBOX scan=idle ✓"},
      {Format::kPlain, false, true, " ▸ " + invoice + " mailbox=INBOX scan=idle ○ would tag"},
      {Format::kPlain, false, false, " ▸ " + other + " mailbox=INBOX scan=idle"},
      {Format::kColour, true, true,
       "\x1b[32m ▸ \x1b[0m\x1b[1m" + invoice + " mailbox=INBOX scan=idle\x1b[0m \x1b[32m✓\x1b[39m"},
      {Format::kColour, false, true,
       "\x1b[32m ▸ \x1b[0m\x1b[1m" + invoice +
           " mailbox=INBOX scan=idle\x1b[0m \x1b[33m○ would tag\x1b[39m"},
      {Format::kColour, false, false,
       "\x1b[32m ▸ \x1b[0m\x1b[2m" + other + " mailbox=INBOX scan=idle\x1b[0m"},
      {Format::kJSON, true, true, json(invoice, "\"tagged\":true")},
      {Format::kJSON, true, false, json(other, "\"tagged\":false")},
      {Format::kJSON, false, true, json(invoice, "\"tagged\":false,\"would_tag\":true")},
      {Format::kJSON, false, false, json(other, "\"tagged\":false,\"would_tag\":false")},
      {Format::kJournal, true, true, "<6>" + invoice + " mailbox=INBOX scan=idle"},
      {Format::kJournal, false, true, "<6>" + invoice + " mailbox=INBOX scan=idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Harness h(c.format);
    h.settings.dryRun = !c.apply;
    h.imap.bodies[7] =
        message(kDate, c.isInvoice ? std::vector<Part>{{"application/xml", "a.xml", kInvoiceXML}}
                                   : std::vector<Part>{});
    auto s = scanner::Scanner::New(h.settings);
    // The third argument is true here, so a message without an invoice gets its line as well.
    ASSERT_FALSE(s.ProcessUIDWithOptions(base::Background(), 7, true, "idle"));
    EXPECT_EQ(h.Lines(), std::vector<std::string>{c.want});
    // One store for an invoice in apply mode, none in the other combinations; a preview that
    // stored anything would fail here.
    EXPECT_EQ(h.imap.stores.size(), c.apply && c.isInvoice ? 1u : 0u);
    ASSERT_EQ(h.reporter.events.size(), 1u);
    EXPECT_EQ(h.reporter.events[0].acted, c.apply && c.isInvoice);
    EXPECT_EQ(h.reporter.events[0].wouldAct, !c.apply && c.isInvoice);
  }
}

// The smallest case of apply mode: one invoice leads to one Store that adds the configured keyword
// to that UID and nothing else.
TEST(MessageScanner, ApplyStoresTheKeyword) {
  Harness h;
  h.settings.dryRun = false;
  h.imap.bodies[9] = message(kDate, {{"application/xml", "x.xml", kInvoiceXML}});
  auto s = scanner::Scanner::New(h.settings);
  ASSERT_FALSE(s.ProcessUIDWithOptions(base::Background(), 9, false, "idle"));
  ASSERT_EQ(h.imap.stores.size(), 1u);
  EXPECT_EQ(h.imap.stores[0].uid, 9u);
  EXPECT_EQ(h.imap.stores[0].op, imapclient::kFlagAdd);
  EXPECT_EQ(h.imap.stores[0].flags, std::vector<imapclient::Flag>{"vemla-xrechnung"});
}

// A refused keyword: the announced line does not claim the tag, one ERROR
// says what failed, the message waits for a retry, and a retry that works
// says so.
TEST(MessageScanner, RefusedStoreIsReportedOnceAndKeptForRetry) {
  Harness h;
  h.settings.dryRun = false;
  h.imap.bodies[9] = message(kDate, {{"application/xml", "x.xml", kInvoiceXML}});
  h.imap.storeError = imapclient::ErrKeywordNotKept;
  auto s = scanner::Scanner::New(h.settings);
  // Unlike a failed fetch, this failure leaves an examined message whose action is still open;
  // ErrActionNotDone lets the caller tell the two apart.
  auto err = s.ProcessUIDWithOptions(base::Background(), 9, true, "idle");
  EXPECT_TRUE(base::Is(err, scanner::ErrActionNotDone)) << err.Message();
  const auto lines = h.Lines();
  ASSERT_EQ(lines.size(), 2u) << h.out.Text();
  // rfind with position 0 finds a match only at the very start, so a result of 0 means "begins
  // with".
  EXPECT_EQ(lines[0].rfind(" ▸ 9 | ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find("✓"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind(" ▸ [INBOX] add flag mailbox=INBOX uid=9 keyword=vemla-xrechnung "
                           "error=imap: server did not keep the keyword",
                           0),
            0u)
      << lines[1];
  // Taking the list also empties it: the first call returns UID 9, the second nothing. A caller
  // that drops the result loses the retry.
  EXPECT_EQ(s.TakeUnfinished(), std::vector<UID>{9});
  EXPECT_TRUE(s.TakeUnfinished().empty());

  // Clearing the error reaches the existing scanner through its pointer to the fake. The list was
  // emptied above, so RetryAction has to work from the UID alone.
  h.imap.storeError = {};
  EXPECT_FALSE(s.RetryAction(base::Background(), 9));
  EXPECT_EQ(h.Lines().back(), " ▸ keyword added on retry mailbox=INBOX uid=9");
}

// Deleted by another client after the search: no error anywhere.
TEST(MessageScanner, MessageGoneBeforeItWasReadIsNoError) {
  Harness h;
  // The fake answers with the same error value that the scanner has to recognise; another text,
  // such as the "no such message" for an unknown UID, would be reported as a failed fetch.
  h.imap.fetchError = imapclient::ErrMessageNotFound;
  auto s = scanner::Scanner::New(h.settings);
  auto err = s.ProcessUIDWithOptions(base::Background(), 4, true, "idle");
  EXPECT_TRUE(base::Is(err, imapclient::ErrMessageNotFound));
  EXPECT_EQ(h.Lines(),
            std::vector<std::string>{" ▸ message gone before it was read mailbox=INBOX uid=4"});
  EXPECT_TRUE(h.reporter.events.empty());
}

TEST(MessageScanner, VerboseListsBothNamesOnce) {
  setenv("TZ", "Europe/Berlin", 1);
  Harness h;
  h.settings.verbose = true;
  // The second part has no file name and is listed by its content type instead. It stands behind
  // the matching XML, so it appears in the line only if the walk goes on after the match.
  h.imap.bodies[7] = message(kDate, {{"application/xml", "a.xml", kInvoiceXML},
                                     {"application/pdf", "", "%PDF-1.4 nothing"}});
  auto s = scanner::Scanner::New(h.settings);
  ASSERT_FALSE(s.ProcessUIDWithOptions(base::Background(), 7, false, "startup"));
  EXPECT_EQ(
      h.Lines(),
      std::vector<std::string>{
          " ▸ 7 | 2024-03-05 14:07:09 | Lieferant <rechnung@lieferant.example> | Rechnung 42 | "
          "a.xml, application/pdf mailbox=INBOX scan=startup ○ would tag"});
}

// A message without a Date field keeps the empty place between its bars, "3 |  | ", so the columns
// stay the same for whoever reads the log. Being announced, it gets a line although nothing was
// found in it.
TEST(MessageScanner, AnnouncedMessageWithoutCandidateIsDimmed) {
  setenv("TZ", "Europe/Berlin", 1);
  Harness h(true);
  h.imap.bodies[3] = message("", {});
  auto s = scanner::Scanner::New(h.settings);
  ASSERT_FALSE(s.ProcessUIDWithOptions(base::Background(), 3, true, "idle"));
  EXPECT_EQ(
      h.Lines(),
      std::vector<std::string>{
          "\x1b[32m ▸ \x1b[0m\x1b[2m3 |  | Lieferant <rechnung@lieferant.example> | Rechnung 42 "
          "mailbox=INBOX scan=idle\x1b[0m"});
  ASSERT_EQ(h.reporter.events.size(), 1u);
  EXPECT_FALSE(h.reporter.events[0].acted);
}

// Several rules meet in one line: a date that cannot be parsed is shown as it was sent, with
// several mailboxes the UID gets the prefix "INBOX:", and an empty source leaves the scan field
// out. The italics end with 23m, which does not end the bold around them.
TEST(MessageScanner, VerboseStyledSubjectInItalics) {
  Harness h(true);
  h.settings.verbose = true;
  h.settings.multiMailbox = true;
  h.imap.bodies[5] = message("not a date", {{"application/xml", "a.xml", kInvoiceXML}});
  auto s = scanner::Scanner::New(h.settings);
  ASSERT_FALSE(s.ProcessUIDWithOptions(base::Background(), 5, false, ""));
  EXPECT_EQ(h.Lines(),
            std::vector<std::string>{
                "\x1b[32m ▸ \x1b[0m\x1b[1mINBOX:5 | not a date | Lieferant "
                "<rechnung@lieferant.example> | "
                "\x1b[3mRechnung 42\x1b[23m | a.xml mailbox=INBOX\x1b[0m \x1b[33m○ would "
                "tag\x1b[39m"});
}

// The debug line has to come first so that the log shows what was examined before it shows the
// outcome.
TEST(MessageScanner, ScanDebugLinePrecedesTheTagLine) {
  Harness h;
  h.settings.debugScan = true;
  h.imap.bodies[1] = message("", {{"application/xml", "a.xml", kInvoiceXML}});
  auto s = scanner::Scanner::New(h.settings);
  ASSERT_FALSE(s.ProcessUIDWithOptions(base::Background(), 1, false, "startup"));
  const auto lines = h.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(" ▸ debug:scan 1 |  | ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(" ▸ 1 |  | ", 0), 0u) << lines[1];
}

TEST(MessageScanner, Failures) {
  // A row breaks one stage of handling a message: reading it, walking its parts, or storing the
  // keyword. `setUp` prepares the fake for that stage, and `logLine` is the beginning of the ERROR
  // line that names it.
  struct Case {
    const char* name;
    bool apply;
    std::function<void(FakeIMAP&)> setUp;
    const char* logLine;  // prefix of the one expected ERROR line
    bool processedEvent;
  } cases[] = {
      {"fetch", false, [](FakeIMAP& f) { f.fetchError = base::Error::New("connection reset"); },
       " ▸ [INBOX] fetch message mailbox=INBOX uid=4 error=connection reset", false},
      {"walk", false,
       [](FakeIMAP& f) {
         // Written out by hand because message() sets no Content-Transfer-Encoding, and an unknown
         // one is what makes the walk fail here.
         f.bodies[4] =
             "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nContent-Type: "
             "application/xml\r\nContent-Transfer-Encoding: x-unknown\r\n\r\nabc\r\n--x--\r\n";
       },
       " ▸ [INBOX] walk attachments mailbox=INBOX uid=4 error=", false},
      {"store", true,
       [](FakeIMAP& f) {
         // A real invoice, and apply mode in this row: without both the scan would not reach the
         // store that is to be refused.
         f.bodies[4] = message("", {{"application/xml", "a.xml", kInvoiceXML}});
         f.storeError = base::Error::New("NO keywords not allowed");
       },
       " ▸ [INBOX] add flag mailbox=INBOX uid=4 keyword=vemla-xrechnung error=", false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.settings.dryRun = !c.apply;
    c.setUp(h.imap);
    auto s = scanner::Scanner::New(h.settings);
    EXPECT_TRUE(s.ProcessUIDWithOptions(base::Background(), 4, false, "idle")) << c.name;
    bool found = false;
    for (const auto& line : h.Lines()) found |= line.rfind(c.logLine, 0) == 0;
    EXPECT_TRUE(found) << c.name << ": " << h.out.Text();
    // A failure gives one event that carries the error and is not marked as processed, whichever
    // stage it came from.
    ASSERT_EQ(h.reporter.events.size(), 1u) << c.name;
    EXPECT_FALSE(h.reporter.events[0].processed) << c.name;
    EXPECT_TRUE(h.reporter.events[0].error) << c.name;
  }
}

TEST(MessageScanner, DetectorErrorIsAnIssueButProcessingGoesOn) {
  Harness h;
  // The damaged PDF stands before the invoice, so the walk has to get past it to find the match.
  h.imap.bodies[2] =
      message("", {{"application/pdf", "broken.pdf", "%PDF-1.7\n" + std::string(2000, 'x')},
                   {"application/xml", "a.xml", kInvoiceXML}});
  auto s = scanner::Scanner::New(h.settings);
  ASSERT_FALSE(s.ProcessUIDWithOptions(base::Background(), 2, false, "startup"));
  // Whether the damaged PDF is an error depends on the PDF reader; the message is tagged either
  // way.
  ASSERT_FALSE(h.reporter.events.empty());
  // The last event is checked, not the first, because a detector error may have been reported
  // before it.
  EXPECT_TRUE(h.reporter.events.back().processed);
  EXPECT_TRUE(h.reporter.events.back().wouldAct);
}

TEST(MessageScanner, FirstMatchStopsTheWalkWhenNotCollecting) {
  // A part after the match that the walk would fail on is never reached.
  Harness h;
  // The size less 8 is the place just before the closing "--b1--\r\n", so the added part becomes
  // the last one, behind the invoice. Its unknown charset makes a walk that gets there fail.
  h.imap.bodies[1] = message("", {{"application/xml", "a.xml", kInvoiceXML}});
  h.imap.bodies[1].insert(h.imap.bodies[1].size() - 8,
                          "--b1\r\nContent-Type: text/xml; charset=no-such-charset\r\n\r\nx\r\n");
  auto s = scanner::Scanner::New(h.settings);
  EXPECT_FALSE(s.ProcessUIDWithOptions(base::Background(), 1, false, "startup"));
  // The same message with names to collect: the walk may not stop at the match, since the parts
  // after it have to be named too.
  h.settings.verbose = true;
  auto collecting = scanner::Scanner::New(h.settings);
  EXPECT_TRUE(collecting.ProcessUIDWithOptions(base::Background(), 1, false, "startup"))
      << "collecting names walks on and meets the unsupported charset";
}

TEST(MessageScanner, ScanAllPadsUIDsOnlyDuringTheScan) {
  Harness h;
  // The widest UID sets the width: 12345 has five digits, so 7 is written as 00007 during the
  // scan. The other message holds no invoice and gets no line.
  h.imap.bodies[7] = message("", {{"application/xml", "a.xml", kInvoiceXML}});
  h.imap.bodies[12345] = message("", {});
  h.settings.since =
      base::Time::InUTC(base::SysClock::time_point(std::chrono::seconds(1709644029)));
  auto s = scanner::Scanner::New(h.settings);
  ASSERT_FALSE(s.ScanAll(base::Background()));
  // With a Since date a second search counts the whole mailbox, and before_since is the
  // difference: 2 - 2 = 0.
  ASSERT_EQ(h.imap.searches.size(), 2u) << "the scan, then the count of all messages";
  EXPECT_FALSE(h.imap.searches[0].since.IsZero());
  EXPECT_EQ(h.imap.searches[0].uidAfter, 0u);
  auto lines = h.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], " ▸ scanning all messages mailbox=INBOX count=2 before_since=0");
  EXPECT_EQ(lines[1].rfind(" ▸ 00007 |", 0), 0u) << lines[1];
  h.out.Clear();
  // The same scanner handles a single message after its full scan; the width must be forgotten by
  // then, or the line would still start with 00007.
  ASSERT_FALSE(s.ProcessUIDWithOptions(base::Background(), 7, false, "idle"));
  EXPECT_EQ(h.Lines()[0].rfind(" ▸ 7 |", 0), 0u);
  for (const auto& e : h.reporter.events) EXPECT_TRUE(e.source == "initial" || e.source == "idle");
}

TEST(MessageScanner, ScanAllSaysHowManyMessagesSinceLeavesOut) {
  Harness h;
  for (UID uid = 1; uid <= 5; ++uid) h.imap.bodies[uid] = message("", {});
  // The first scanner has no Since date, so the fake ignores this set and the count stays 5. The
  // second one finds 4 and 5, which gives count=2 and before_since = 5 - 2 = 3.
  h.imap.olderThanSince = {1, 2, 3};
  auto s = scanner::Scanner::New(h.settings);
  ASSERT_FALSE(s.ScanAll(base::Background()));
  EXPECT_EQ(h.Lines()[0], " ▸ scanning all messages mailbox=INBOX count=5")
      << "without --since nothing is left out and nothing extra is searched";
  EXPECT_EQ(h.imap.searches.size(), 1u);

  h.out.Clear();
  h.settings.since =
      base::Time::InUTC(base::SysClock::time_point(std::chrono::seconds(1709644029)));
  auto since = scanner::Scanner::New(h.settings);
  ASSERT_FALSE(since.ScanAll(base::Background()));
  EXPECT_EQ(h.Lines()[0], " ▸ scanning all messages mailbox=INBOX count=2 before_since=3");
}

// The structure as a server would describe it.
imapclient::BodyStructure structureOf(std::string_view text) {
  // A text that does not parse fails the calling test but still returns an empty structure, so the
  // result is not dereferenced while it holds an error.
  auto parsed = imapclient::ParseBodyStructure(text);
  EXPECT_TRUE(parsed.Ok()) << parsed.Err().Message();
  return parsed.Ok() ? *parsed : imapclient::BodyStructure{};
}

// Structure first: a message whose structure holds no possible invoice is
// not read and counts as processed and untagged; one the server did not
// describe, or every one when the structures cannot be read, is read whole.
TEST(MessageScanner, ScanAllStructureFirstReadsOnlyWhatMayHoldAnInvoice) {
  // A single text part, with nothing in it that could be an invoice.
  const std::string textOnly =
      R"(("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 5 1 NIL NIL NIL NIL))";
  const std::string withXML =
      R"((("text" "plain" NIL NIL NIL "7bit" 5 1 NIL NIL NIL NIL)("application" "xml" )"
      R"(("name" "a.xml") NIL NIL "base64" 900 NIL ("attachment" ("filename" "a.xml")) NIL NIL) )"
      R"("mixed" ("boundary" "b1") NIL NIL NIL))";
  setenv("TZ", "Europe/Berlin", 1);
  for (const bool structuresReadable : {true, false}) {
    SCOPED_TRACE(structuresReadable ? "structures read" : "structures refused");
    Harness h;
    h.settings.verbose = true;
    h.settings.structureFirst = true;
    h.settings.dryRun = false;
    h.imap.batched = true;
    // The UIDs stand for the different decisions: 1 is described with an XML attachment, 2 as
    // plain text, and 3 is not described at all.
    h.imap.bodies[1] = message("", {{"application/xml", "a.xml", kInvoiceXML}});
    h.imap.bodies[2] = message("", {});
    h.imap.bodies[3] = message("", {{"application/xml", "b.xml", kInvoiceXML}});
    h.imap.structures[1] = structureOf(withXML);
    h.imap.structures[2] = structureOf(textOnly);  // not described: 3
    // The header is deliberately unlike the stored body, whose sender is the supplier: the line
    // expected below can come only from this section. The encoded subject Gr=C3=BC=C3=9Fe is the
    // UTF-8 text "Grüße".
    h.imap.sections[2] = {{"HEADER",
                           "From: Anna <anna@example.org>\r\nSubject: =?utf-8?q?Gr=C3=BC=C3=9Fe?="
                           "\r\nDate: " +
                               kDate + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"}};
    // A server that reports the last of two Content-Type fields: the
    // structure looks plain, the header shows what the walk will read.
    h.imap.bodies[4] = message("", {{"application/xml", "c.xml", kInvoiceXML}});
    h.imap.structures[4] = structureOf(textOnly);
    h.imap.sections[4] = {
        {"HEADER", "Content-Type: application/xml\r\nContent-Type: text/plain\r\n\r\n"}};
    // In the second round the structures are still set but cannot be read, so the scan has to fall
    // back to reading all four messages.
    if (!structuresReadable) h.imap.structureError = base::Error::New("BAD not now");
    auto s = scanner::Scanner::New(h.settings);
    UID through = 0;
    ASSERT_FALSE(s.ScanAll(base::Background(), &through));
    EXPECT_EQ(h.imap.structureFetches, 1);
    // Headers are asked for in one call and only after the structures could be read; without a
    // structure there is nothing for them to confirm.
    EXPECT_EQ(h.imap.sectionFetches, structuresReadable ? 1 : 0);
    // With structures, UIDs 1, 3 and 4 are read and 2 is spared, which makes 3; without them all 4
    // are read.
    EXPECT_EQ(h.imap.fetches, structuresReadable ? 3 : 4);
    EXPECT_EQ(h.imap.batches, 1) << "the messages to read, apart or not, asked for together";
    EXPECT_EQ(through, 4u);
    // Both rounds store the same three keywords in the same order: reading less must not change
    // the result.
    ASSERT_EQ(h.imap.stores.size(), 3u);
    EXPECT_EQ(h.imap.stores[0].uid, 1u);
    EXPECT_EQ(h.imap.stores[1].uid, 3u);
    EXPECT_EQ(h.imap.stores[2].uid, 4u);
    int processed = 0, tagged = 0;
    for (const auto& e : h.reporter.events) {
      processed += e.processed;
      tagged += e.acted;
    }
    // Message 2 counts as processed although its body was not read, so the total is 4 in both
    // rounds.
    EXPECT_EQ(processed, 4);
    EXPECT_EQ(tagged, 3);
    // The message decided without reading it keeps its line, from its header.
    const std::string byStructure =
        " ▸ 2 | 2024-03-05 14:07:09 | Anna <anna@example.org> | Grüße | (by structure) "
        "mailbox=INBOX scan=initial";
    const auto lines = h.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), byStructure), structuresReadable ? 1 : 0)
        << h.out.Text();
  }
}

// The keywords of a full scan are stored with one command per group of
// messages; what the server does not confirm is stored on its own, which
// says why it fails.
TEST(MessageScanner, ScanAllStoresTheKeywordsOfAGroupTogether) {
  // Scattered among messages without an invoice, to show that a group command collects its UIDs
  // across the gaps.
  const std::vector<UID> invoices = {2, 5, 9};
  // `storedAlone` lists the UIDs that are tried again one at a time, `untagged` those that failed
  // there too and wait for a retry. In the third row UID 5 is in both; in the last the group
  // command fails as a whole, so all three are stored singly and none is left over.
  struct Case {
    const char* name;
    std::set<UID> unconfirmed;
    base::Error togetherError;
    base::Error storeError;
    std::vector<UID> storedAlone;
    std::vector<UID> untagged;
  } cases[] = {
      {"all confirmed", {}, {}, {}, {}, {}},
      {"one unconfirmed, then stored", {5}, {}, {}, {5}, {}},
      {"one unconfirmed and refused", {5}, {}, imapclient::ErrKeywordNotKept, {5}, {5}},
      {"command refused", {}, base::Error::New("NO [LIMIT] too many"), {}, {2, 5, 9}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.settings.dryRun = false;
    h.imap.storesTogether = true;
    h.imap.unconfirmed = c.unconfirmed;
    h.imap.togetherError = c.togetherError;
    h.imap.storeError = c.storeError;
    for (UID uid = 1; uid <= 10; ++uid) {
      const bool invoice = std::count(invoices.begin(), invoices.end(), uid) > 0;
      h.imap.bodies[uid] = invoice ? message(kDate, {{"application/xml", "a.xml", kInvoiceXML}})
                                   : message(kDate, {});
    }
    auto s = scanner::Scanner::New(h.settings);
    UID through = 0;
    ASSERT_FALSE(s.ScanAll(base::Background(), &through));
    // The resume point reaches the last message even if a keyword was refused: that message is
    // kept in the unfinished list instead.
    EXPECT_EQ(through, 10u);
    EXPECT_EQ(h.imap.together, std::vector<std::vector<UID>>{invoices});
    std::vector<UID> alone;
    for (const auto& call : h.imap.stores) alone.push_back(call.uid);
    EXPECT_EQ(alone, c.storedAlone);
    EXPECT_EQ(s.TakeUnfinished(), c.untagged);
    // Events and tag lines still in mailbox order.
    ASSERT_EQ(h.reporter.events.size(), 10u);
    std::vector<UID> taggedLines;
    for (const auto& line : h.Lines()) {
      // The prefix " ▸ " is 5 bytes long, since the mark takes 3 in UTF-8. What follows is the
      // padded UID, and stoul reads "02" as 2.
      if (line.find(" ✓") != std::string::npos)
        taggedLines.push_back(static_cast<UID>(std::stoul(line.substr(5))));
    }
    std::vector<UID> wantTagged;
    // The mark may stand only on lines whose keyword was stored: with 5 refused, 2 and 9 are left.
    for (const UID uid : invoices) {
      if (std::count(c.untagged.begin(), c.untagged.end(), uid) == 0) wantTagged.push_back(uid);
    }
    EXPECT_EQ(taggedLines, wantTagged) << h.out.Text();
  }

  // A long run of invoices: one command per group, none larger than a group.
  Harness h;
  h.settings.dryRun = false;
  h.imap.storesTogether = true;
  h.imap.batched = true;
  // Two full groups and a remainder of 7, each message an invoice, so the sizes of the commands
  // show directly where the groups were cut.
  const UID kMessages = 2 * scanner::Scanner::kMaxGroup + 7;
  for (UID uid = 1; uid <= kMessages; ++uid)
    h.imap.bodies[uid] = message(kDate, {{"application/xml", "a.xml", kInvoiceXML}});
  auto s = scanner::Scanner::New(h.settings);
  ASSERT_FALSE(s.ScanAll(base::Background()));
  std::vector<size_t> sizes;
  for (const auto& call : h.imap.together) sizes.push_back(call.size());
  EXPECT_EQ(sizes,
            (std::vector<size_t>{scanner::Scanner::kMaxGroup, scanner::Scanner::kMaxGroup, 7}));
  EXPECT_TRUE(h.imap.stores.empty());
}

TEST(MessageScanner, ScanAllErrors) {
  Harness h;
  const base::Error broken = base::Error::New("BAD search");
  h.imap.searchError = broken;
  auto s = scanner::Scanner::New(h.settings);
  auto err = s.ScanAll(base::Background());
  // The text gains a prefix that names the step, while the original error can still be found
  // inside with base::Is.
  EXPECT_EQ(err.Message(), "fetch all uids: BAD search");
  EXPECT_TRUE(base::Is(err, broken));

  Harness cancelled;
  for (UID uid = 1; uid <= 4; ++uid) cancelled.imap.bodies[uid] = message("", {});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the scan begins, so not one message may be fetched.
  cancel();
  auto s2 = scanner::Scanner::New(cancelled.settings);
  EXPECT_TRUE(base::Is(s2.ScanAll(ctx), base::ErrCanceled));
  EXPECT_EQ(cancelled.imap.fetches, 0);

  Harness oneFails;
  oneFails.imap.bodies[1] = message("", {});
  // The unknown charset makes message 2 fail in its examination, not in its fetch. The invoice
  // behind it proves that the scan continues.
  oneFails.imap.bodies[2] = "Content-Type: text/plain; charset=bogus-charset\r\n\r\nx";
  oneFails.imap.bodies[3] = message("", {{"application/xml", "a.xml", kInvoiceXML}});
  auto s3 = scanner::Scanner::New(oneFails.settings);
  EXPECT_FALSE(s3.ScanAll(base::Background()));
  bool warned = false;
  for (const auto& line : oneFails.Lines())
    warned |= line.rfind(" ▸ [INBOX] process uid error mailbox=INBOX uid=2 error=", 0) == 0;
  EXPECT_TRUE(warned) << oneFails.out.Text();
  EXPECT_TRUE(oneFails.reporter.events.back().wouldAct) << "the scan went on after the failure";
}

// A stop that cuts a read short leaves the message unhandled, one by one or
// reading ahead: the resume point stays before it, so the next start reads
// it, and the log has no error for what was no fault.
TEST(MessageScanner, AReadTheStopCutShortIsNotHandled) {
  // Both ways of reading are covered because a stop meets them at different points: between two
  // fetches, or in the middle of a batch whose earlier bodies were already handed on.
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "read ahead in batches" : "read one by one");
    Harness h;
    h.imap.batched = batched;
    for (UID uid = 1; uid <= 6; ++uid) {
      h.imap.bodies[uid] = message(kDate, {{"application/xml", "a.xml", kInvoiceXML}});
    }
    auto [ctx, cancel] = base::WithCancel(base::Background());
    h.imap.failingFetches = {4};
    // For UID 4 the hook cancels first and the fetch then fails with "connection reset", as a read
    // does when its connection is closed by the stop. The lambda keeps its own copy of `cancel`.
    h.imap.beforeFetch = [&, cancel = cancel](UID uid) {
      if (uid == 4) cancel();
    };
    auto s = scanner::Scanner::New(h.settings);
    UID through = 0;
    base::Ignore(s.ScanAll(ctx, &through), "the stop ends the scan; where it ended is the point");
    // At most 3, not exactly 3: messages 1 to 3 may have been read ahead and still be unhandled
    // when the stop comes. What matters is that 4 is not counted as done.
    EXPECT_LE(through, 3u);
    EXPECT_EQ(h.out.Text().find("fetch message"), std::string::npos) << h.out.Text();

    // The same for a single message: the caller gets an error, so the message does not pass as
    // handled, but the log stays free of it.
    Harness one;
    one.imap.bodies[1] = message(kDate, {});
    auto [oneCtx, oneCancel] = base::WithCancel(base::Background());
    one.imap.failingFetches = {1};
    one.imap.beforeFetch = [cancel = oneCancel](UID) { cancel(); };
    auto single = scanner::Scanner::New(one.settings);
    EXPECT_TRUE(single.ProcessUIDWithOptions(oneCtx, 1, true, "idle"));
    EXPECT_EQ(one.out.Text().find("fetch message"), std::string::npos) << one.out.Text();
  }
}

// A full scan fetches and examines ahead of the logging and tagging, which
// must still follow the mailbox's order, failures included.
TEST(MessageScanner, ScanAllKeepsTheMailboxOrder) {
  // The order must not depend on where messages are examined or how they are fetched, so three
  // combinations run over the same mailbox.
  for (const auto& [inWorker, batched] :
       std::vector<std::pair<bool, bool>>{{false, false}, {true, false}, {true, true}}) {
    SCOPED_TRACE(inWorker ? "examination worker" : "in this process");
    SCOPED_TRACE(batched ? "fetched in batches" : "fetched one by one");
    Harness h;
    h.imap.batched = batched;
    h.settings.dryRun = false;
    examination::ExaminationWorker worker(QUORBIT_WORKER_BINARY, examination::WorkerLimits{});
    if (inWorker) h.settings.messageExaminer = &worker;
    constexpr UID kMessages = 300;
    for (UID uid = 1; uid <= kMessages; ++uid) {
      // Every third message is an invoice, so lines, stores and plain messages alternate, and a
      // result given to its neighbour would show.
      h.imap.bodies[uid] = uid % 3 == 0
                               ? message(kDate, {{"application/xml", "a.xml", kInvoiceXML}})
                               : message(kDate, {});
    }
    // The failures sit at awkward places: the first and the last message, two in a row, and 9, 150
    // and 300, which would have been invoices. Of the 100 invoices 97 are left to be stored.
    h.imap.failingFetches = {1, 9, 10, 150, kMessages};
    auto s = scanner::Scanner::New(h.settings);
    ASSERT_FALSE(s.ScanAll(base::Background()));

    std::vector<UID> stored, expectedStored;
    for (const auto& call : h.imap.stores) stored.push_back(call.uid);
    for (UID uid = 3; uid <= kMessages; uid += 3)
      if (h.imap.failingFetches.count(uid) == 0) expectedStored.push_back(uid);
    EXPECT_EQ(stored, expectedStored);

    ASSERT_EQ(h.reporter.events.size(), kMessages);
    // Failed messages have an event too, so the event at index uid - 1 belongs to that UID, and
    // one missing or extra event would shift the rest.
    for (UID uid = 1; uid <= kMessages; ++uid) {
      const auto& event = h.reporter.events[uid - 1];
      EXPECT_EQ(event.processed, h.imap.failingFetches.count(uid) == 0) << uid;
      EXPECT_EQ(event.acted, event.processed && uid % 3 == 0) << uid;
    }

    // Every line that names a message comes in UID order.
    const std::regex named(R"(^ ▸ (?:\[INBOX\] .* uid=(\d+) |(\d+) \|))");
    UID last = 0;
    int namedLines = 0;
    for (const auto& line : h.Lines()) {
      std::smatch m;
      if (!std::regex_search(line, m, named)) continue;
      // The first group matches in error lines, which have the UID as a field, the second in
      // message lines, which begin with it.
      const UID uid = static_cast<UID>(std::stoul(m[1].matched ? m[1].str() : m[2].str()));
      // Equal UIDs are allowed because a failed fetch writes two lines for the same message.
      EXPECT_GE(uid, last) << line;
      last = uid;
      ++namedLines;
    }
    // 97 lines for the stored invoices and two for each of the 5 failed fetches: 107 in all.
    EXPECT_EQ(namedLines, static_cast<int>(expectedStored.size() + 2 * 5)) << h.out.Text();
  }
}

// Tagging needs the connection that a long fetch command holds while it
// hands on more bodies than the read-ahead keeps: the scan must not wait for
// itself.
TEST(MessageScanner, TaggingDuringALongFetchCommandGoesOn) {
  Harness h;
  // Needed for the case under test: in this mode the fake holds its lock during the whole fetch
  // command, and Store needs the same lock.
  h.imap.batched = true;
  h.settings.dryRun = false;
  const std::string filler(100 * 1024, 'x');
  constexpr UID kMessages = 200;  // 20 MB in one command, beyond the read-ahead's bound
  for (UID uid = 1; uid <= kMessages; ++uid) {
    h.imap.bodies[uid] =
        message(kDate, {{"text/plain", "", filler}, {"application/xml", "a.xml", kInvoiceXML}});
  }
  auto s = scanner::Scanner::New(h.settings);
  // The scan runs on a thread of its own, so a deadlock ends in a time limit and not in a test run
  // that hangs.
  auto scan = std::async(std::launch::async, [&] { return s.ScanAll(base::Background()); });
  // Returning from the test would not help once the scan is stuck: the future of std::async waits
  // in its destructor for the thread to finish.
  if (scan.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    ADD_FAILURE() << "the full scan is stuck";
    std::_Exit(1);  // its threads cannot be stopped
  }
  EXPECT_FALSE(scan.get());
  EXPECT_EQ(h.imap.stores.size(), kMessages);
}

// Examines in this process and remembers the most bytes it held at once.
class MeasuringExaminer : public examination::InProcessExaminer {
 public:
  // The size is noted before the message is moved on, because the string may be empty afterwards.
  // `mostHeld` is updated on each submission, the one place where the total can grow.
  void Submit(std::string message, bool collectNames) override {
    sizes_.push_back(message.size());
    held_ += message.size();
    mostHeld = std::max(mostHeld, held_);
    InProcessExaminer::Submit(std::move(message), collectNames);
  }
  examination::Examination Collect(const base::Context& ctx) override {
    // Results are collected in the order of submission, so the front size belongs to this one. A
    // Collect without an earlier Submit would read an empty queue.
    held_ -= sizes_.front();
    sizes_.pop_front();
    return InProcessExaminer::Collect(ctx);
  }
  size_t mostHeld = 0;

 private:
  // Sizes of the messages submitted and not yet collected; `held_` is their sum and must change
  // together with the queue.
  std::deque<size_t> sizes_;
  size_t held_ = 0;
};

// Large messages: the examiner is handed only so many bytes ahead, however
// many messages that is.
TEST(MessageScanner, ScanAllHandsTheExaminerBoundedBytes) {
  Harness h;
  h.imap.batched = true;
  MeasuringExaminer examiner;
  h.settings.messageExaminer = &examiner;
  // One MiB of filler makes each message large enough for the limit on bytes to matter before a
  // limit on their number.
  const std::string filler(1 << 20, 'x');
  constexpr UID kMessages = 24;
  for (UID uid = 1; uid <= kMessages; ++uid)
    h.imap.bodies[uid] = message(kDate, {{"text/plain", "", filler}});
  auto s = scanner::Scanner::New(h.settings);
  ASSERT_FALSE(s.ScanAll(base::Background()));
  EXPECT_EQ(h.reporter.events.size(), kMessages);
  // One message above the bound is allowed, since the last one handed over may cross it. The lower
  // limit of two messages keeps the test from passing with a scan that submits one message at a
  // time.
  EXPECT_LE(examiner.mostHeld, scanner::ScanReadAhead::kBytesInFlight + h.imap.bodies[1].size());
  EXPECT_GE(examiner.mostHeld, 2 * h.imap.bodies[1].size()) << "still ahead of the examiner";
}

#ifdef QUORBIT_TEST_HOOKS
// The full scan's threads end with it; a worker one of them started must
// not end with that thread and take the next message down with it.
TEST(MessageScanner, AWorkerStartedDuringTheScanServesTheMessagesAfterIt) {
  Harness h;
  // A real worker process is used, because the test is about how long that process lives compared
  // with the thread that started it.
  examination::ExaminationWorker worker(QUORBIT_WORKER_BINARY, examination::WorkerLimits{});
  h.settings.messageExaminer = &worker;
  // This attachment makes the worker crash, so a new one has to be started while the scan is
  // running, and message 2 is examined by it.
  h.imap.bodies[1] = message(kDate, {{"application/xml", "quorbit-test-crash.xml", "<x/>"}});
  h.imap.bodies[2] = message(kDate, {{"application/xml", "a.xml", kInvoiceXML}});
  auto s = scanner::Scanner::New(h.settings);
  ASSERT_FALSE(s.ScanAll(base::Background()));
  ASSERT_EQ(h.reporter.events.size(), 2u);
  EXPECT_EQ(h.reporter.events[0].error.Message(), "examination worker: killed by signal 11");
  EXPECT_TRUE(h.reporter.events[1].wouldAct);
  // By now the scan has returned and its threads are gone; the worker started in between must
  // still answer.
  EXPECT_FALSE(s.ProcessUIDWithOptions(base::Background(), 2, false, "idle")) << h.out.Text();
  EXPECT_TRUE(h.reporter.events.back().wouldAct);
}
#endif

// Empty names and flags vanish together with their bar, while an empty date, sender or subject
// keeps its place: a bare UID 7 becomes "7 |  |  | ". A mailbox goes in front of the UID with a
// colon and gets no column of its own.
TEST(FormatCompact, Shapes) {
  EXPECT_EQ(scanner::FormatCompact("0042", "2024-03-05 14:07:09", "", "sender", "subject", "", ""),
            "0042 | 2024-03-05 14:07:09 | sender | subject");
  EXPECT_EQ(scanner::FormatCompact("0042", "2024-03-05 14:07:09", "INBOX", "s", "t",
                                   "invoice.pdf, factur-x.xml", ""),
            "INBOX:0042 | 2024-03-05 14:07:09 | s | t | invoice.pdf, factur-x.xml");
  EXPECT_EQ(scanner::FormatCompact("7", "", "", "", "", "", ""), "7 |  |  | ");
  EXPECT_EQ(scanner::FormatCompact("7", "d", "", "s", "t", "", "[\\Seen]"),
            "7 | d | s | t | [\\Seen]");
}

}  // namespace
