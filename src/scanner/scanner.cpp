/*
 * Turns mailbox messages into examinations and then into a keyword, a copy or a move for those
 * that are invoices, with a log line and an activity report along the way. A full scan runs from
 * ScanAll to ScanUIDs, which takes examinations in list order from a ScanReadAhead, gathers them
 * into groups, acts on the invoices of a group and then finishes its messages one by one.
 * ProcessUIDWithOptions takes a single message through the same action and finishing steps without
 * the read-ahead. An action that failed leaves its UID in unfinished_, which TakeUnfinished hands
 * out and RetryAction can then be called for. Both paths share uidWidth_ and the examiner, and the
 * read-ahead needs the examiner to itself while a scan runs, so the two must not overlap.
 */
#include "scanner/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/scope_guard.h"
#include "base/strings.h"
#include "examination/examination.h"
#include "imapclient/errors.h"
#include "mime/header_summary.h"
#include "scanner/scan_read_ahead.h"

namespace scanner {

// Attached by finishMessage as the cause of a failed action, so that ScanUIDs can tell it with
// base::Is from a message that could not be read.
const base::Error ErrActionNotDone = base::Error::New("scanner: invoice found but action not done");

namespace {

// Pads with leading zeros so that the lines of one scan align: UID 42 at width 5 gives "00042".
// Width 0, the value outside ScanUIDs, or a width the number already fills leaves it as it is. The
// cast keeps the comparison signed.
std::string uidText(imapclient::UID uid, int width) {
  std::string text = std::to_string(uid);
  if (width > static_cast<int>(text.size()))
    text.insert(0, static_cast<size_t>(width) - text.size(), '0');
  return text;
}

// The keyword case leaves the switch for the last return, which gives the function a result on
// every path.
std::string_view actionName(Action action) {
  switch (action) {
    case Action::kCopy:
      return "copy";
    case Action::kMove:
      return "move";
    case Action::kKeyword:
      break;
  }
  return "keyword";
}

// The header block of a whole message, blank line included.
std::string_view headerOf(std::string_view message) {
  // The CRLF form is searched through the whole message before the bare LF form is tried. The
  // separator's own length is added, so the result ends after the blank line; a message without
  // one is returned whole.
  for (std::string_view end : {std::string_view("\r\n\r\n"), std::string_view("\n\n")}) {
    if (const size_t at = message.find(end); at != std::string_view::npos)
      return message.substr(0, at + end.size());
  }
  return message;
}

// A refusal by the server, after which nothing was copied; other failures
// (a lost connection) may have copied, which only the folder tells.
bool refused(const base::Error& err) {
  return base::Is(err, imapclient::ErrServerNO) || base::Is(err, imapclient::ErrServerBAD);
}

}  // namespace

Scanner Scanner::New(Settings settings) { return Scanner(std::move(settings)); }

// The examiner is read from s_ because settings has been moved from by then. This relies on s_
// being declared before examiner_ in the class, since members are initialized in declaration
// order.
Scanner::Scanner(Settings settings) : s_(std::move(settings)), examiner_(s_.messageExaminer) {}

// Joins the fields with " | ", as in "INBOX:0042 | date | sender | subject". The mailbox prefix,
// the attachments and the flags vanish together with their separators when empty, while an empty
// date, sender or subject keeps its place.
std::string FormatCompact(std::string_view uid, std::string_view date, std::string_view mailbox,
                          std::string_view sender, std::string_view subject,
                          std::string_view attachments, std::string_view flags) {
  std::string line = mailbox.empty() ? std::string(uid) : fmt::format("{}:{}", mailbox, uid);
  line += fmt::format(" | {} | {} | {}", date, sender, subject);
  if (!attachments.empty()) line += fmt::format(" | {}", attachments);
  if (!flags.empty()) line += fmt::format(" | {}", flags);
  return line;
}

void Scanner::reportIssue(std::string_view source, const base::Error& err) {
  if (s_.reporter)
    s_.reporter->ReportActivity(ActivityEvent{.source = std::string(source), .error = err});
}

void Scanner::reportProcessed(std::string_view source, bool invoice) {
  if (s_.reporter) {
    // An invoice sets either acted or wouldAct, depending on dryRun, and never both; for other
    // messages both are false.
    s_.reporter->ReportActivity(ActivityEvent{.source = std::string(source),
                                              .processed = true,
                                              .acted = invoice && !s_.dryRun,
                                              .error = {},
                                              .wouldAct = invoice && s_.dryRun});
  }
}

// Preview mode stores nothing, so its records never say tagged; would_tag
// carries the decision instead. "tagged" stays the name of a done action
// whatever the action; copy and move add which and where.
std::vector<logging::Attr> Scanner::logArgs(bool invoice, std::string_view source,
                                            const Outcome& acted) const {
  std::vector<logging::Attr> attrs{logging::Bool("tagged", invoice && !s_.dryRun)};
  if (s_.dryRun) attrs.push_back(logging::Bool("would_tag", invoice));
  // For an action that failed, finishMessage passes invoice as false, so which action and which
  // folder are left out here and appear in the error record of logFailure instead.
  if (s_.action != Action::kKeyword && invoice) {
    attrs.push_back(logging::String("action", std::string(actionName(s_.action))));
    attrs.push_back(logging::String("folder", s_.folder));
    // Zero means that no new UID is known, as when the server's answer had none for this message
    // or nothing was sent.
    if (acted.copyUID != 0) attrs.push_back(logging::Uint("copy_uid", acted.copyUID));
    if (acted.alreadyThere) attrs.push_back(logging::Bool("already_in_folder", true));
  }
  if (!source.empty()) attrs.push_back(logging::String("scan", std::string(source)));
  if (s_.styled) attrs.push_back(logging::Bool(invoice ? "bold" : "dim", true));
  return attrs;
}

// A failed fetch goes the same way as an examined message, so that logging, reporting and the
// check for a stop stay in one place.
base::Error Scanner::ProcessUIDWithOptions(const base::Context& ctx, imapclient::UID uid,
                                           bool announce, std::string_view source) {
  auto body = s_.imap->FetchBody(ctx, uid);
  if (!body) return processExamination(ctx, uid, body.Err(), announce, source);
  return processExamination(ctx, uid,
                            examiner_->Examine(ctx, std::move(*body), collectsNames(announce)),
                            announce, source);
}

bool Scanner::wantsAction(const base::Result<examination::Examination>& examined) const {
  // Ok() has to be tested before the examination is read. A message whose attachments could not be
  // walked to the end is not acted on even if an invoice was found in it, which matches
  // finishMessage returning the walk error before it writes a line.
  return !s_.dryRun && examined.Ok() && examined->invoice && !examined->walkError &&
         !examined->decidedByStructure;
}

base::Error Scanner::processExamination(const base::Context& ctx, imapclient::UID uid,
                                        const base::Result<examination::Examination>& examined,
                                        bool announce, std::string_view source) {
  // The action first: the message's line says tagged only once it is done.
  // A read the stop cut short: the caller keeps the message for the next start.
  if (!examined.Ok() && ctx.Done()) return examined.Err();
  Outcome acted;
  // act may leave out a UID that went well, as addKeywords does; indexing the returned map then
  // yields a default Outcome, which carries no error and so means done.
  if (wantsAction(examined)) acted = act(ctx, {{uid, examined->summary.messageID}})[uid];
  return finishMessage(uid, examined, acted, announce, source);
}

// Does the logging and reporting for one message after its action was tried; it sends nothing to
// the server itself. An empty result means the message is settled. An error is the fetch or walk
// error, the message-not-found error, or one with ErrActionNotDone as its cause.
base::Error Scanner::finishMessage(imapclient::UID uid,
                                   const base::Result<examination::Examination>& examined,
                                   const Outcome& acted, bool announce, std::string_view source) {
  const base::Error& storeErr = acted.err;
  const logging::Logger& log = s_.logger;
  if (!examined) {
    if (base::Is(examined.Err(), imapclient::ErrMessageNotFound)) {
      // Another client deleted it after the search: an everyday event.
      log.Info("message gone before it was read", {logging::Uint("uid", uid)});
      return examined.Err();
    }
    log.Error("fetch message", {logging::Uint("uid", uid), logging::Err(examined.Err())});
    reportIssue(source, examined.Err());
    return examined.Err();
  }
  const examination::Examination& exam = *examined;
  if (exam.decidedByStructure) {
    // Nothing in the message can be an invoice; only its header was read.
    // Its line says how it was decided.
    const std::string mailbox = s_.multiMailbox ? s_.mailbox : "";
    const std::string line =
        FormatCompact(uidText(uid, uidWidth_), exam.compactDate, mailbox, exam.summary.from,
                      exam.summary.subject, "(by structure)", "");
    if (s_.debugScan) log.Info("debug:scan " + line, logArgs(false, source));
    if (s_.verbose || announce) log.Info(line, logArgs(false, source));
    reportProcessed(source, false);
    return {};
  }
  // A detector failure concerns one attachment and does not end the processing: the message may
  // still count as an invoice through another one.
  for (const examination::DetectorFailure& failure : exam.detectorFailures) {
    log.Warn("detect xrechnung",
             {logging::Uint("uid", uid), logging::String("filename", failure.fileName),
              logging::Err(failure.error)});
    reportIssue(source, failure.error);
  }
  if (exam.walkError) {
    log.Error("walk attachments", {logging::Uint("uid", uid), logging::Err(exam.walkError)});
    reportIssue(source, exam.walkError);
    return exam.walkError;
  }

  // In apply mode an invoice counts once its action is done.
  const bool tagged = exam.invoice && !storeErr;

  const mime::HeaderSummary& summary = exam.summary;
  const std::string uidStr = uidText(uid, uidWidth_);
  const std::string& date = exam.compactDate;
  const std::string mailbox = s_.multiMailbox ? s_.mailbox : "";
  const std::string attachments = fmt::format("{}", fmt::join(exam.names, ", "));
  const std::string line =
      FormatCompact(uidStr, date, mailbox, summary.from, summary.subject, attachments, "");

  // In a dry run no action was tried, so storeErr is empty and tagged just says that it is an
  // invoice; logArgs turns that into would_tag.
  if (s_.debugScan) log.Info("debug:scan " + line, logArgs(tagged, source, acted));
  if (s_.verbose) {
    // The line is built a second time because the italic escape codes belong around the subject
    // alone, and the debug line above must stay free of them.
    const std::string subject =
        s_.styled ? "\x1b[3m" + summary.subject + "\x1b[23m" : summary.subject;
    log.Info(FormatCompact(uidStr, date, mailbox, summary.from, subject, attachments, ""),
             logArgs(tagged, source, acted));
  } else if (announce || tagged) {
    log.Info(line, logArgs(tagged, source, acted));
  }
  if (storeErr) {
    // A message that vanished before its action is not put in unfinished_, as a retry could not
    // find it either.
    if (base::Is(storeErr, imapclient::ErrMessageNotFound)) {
      log.Info("message gone before it was read", {logging::Uint("uid", uid)});
      return storeErr;
    }
    logFailure(uid, storeErr);
    reportIssue(source, storeErr);
    // Kept for TakeUnfinished. ScanUIDs counts the message as handled despite the failure, so this
    // list is what remembers that the action is still due.
    unfinished_.push_back(uid);
    return base::Error::WithCause(
        fmt::format("{}: {}", s_.action == Action::kKeyword ? "add flag" : actionName(s_.action),
                    storeErr.Message()),
        ErrActionNotDone);
  }
  reportProcessed(source, tagged);
  return {};
}

void Scanner::logFailure(imapclient::UID uid, const base::Error& err) const {
  if (s_.action == Action::kKeyword) {
    s_.logger.Error("add flag", {logging::Uint("uid", uid), logging::String("keyword", s_.keyword),
                                 logging::Err(err)});
    return;
  }
  s_.logger.Error(
      fmt::format("{} to folder", actionName(s_.action)),
      {logging::Uint("uid", uid), logging::String("folder", s_.folder), logging::Err(err)});
}

// The result need not have an entry for every invoice. Callers look up by UID with operator[] and
// read a missing entry as success, so an error must always be stored under the UID it belongs to.
std::map<imapclient::UID, Scanner::Outcome> Scanner::act(const base::Context& ctx,
                                                         const std::vector<Invoice>& invoices) {
  if (s_.action != Action::kKeyword) return transfer(ctx, invoices);
  std::vector<imapclient::UID> uids;
  uids.reserve(invoices.size());
  for (const Invoice& invoice : invoices) uids.push_back(invoice.uid);
  return addKeywords(ctx, uids);
}

base::Error Scanner::addKeyword(const base::Context& ctx, imapclient::UID uid) {
  return s_.imap->Store(ctx, uid, imapclient::kFlagAdd, {s_.keyword});
}

std::map<imapclient::UID, Scanner::Outcome> Scanner::addKeywords(
    const base::Context& ctx, const std::vector<imapclient::UID>& uids) {
  std::set<imapclient::UID> kept;
  // For a single message the group command would gain nothing, so it goes straight to the loop
  // below with kept empty.
  if (uids.size() > 1) {
    // A failure of the group command is not returned: kept stays empty and every UID is stored
    // singly. If the command confirms 5 and 9 out of 5, 8 and 9, only 8 is stored again. Adding a
    // flag that is already set changes nothing, so repeating it does no harm.
    auto added = s_.imap->AddFlags(ctx, uids, {s_.keyword});
    if (added.Ok()) kept = std::move(*added);
  }
  // What the one command did not confirm is stored on its own, which says
  // why it fails.
  std::map<imapclient::UID, Outcome> outcomes;
  for (const imapclient::UID uid : uids) {
    if (kept.count(uid) == 0) outcomes[uid].err = addKeyword(ctx, uid);
  }
  return outcomes;
}

base::Result<imapclient::CopyResult> Scanner::send(const base::Context& ctx,
                                                   std::span<const imapclient::UID> uids) {
  if (s_.action == Action::kMove) return s_.imap->MoveUIDs(ctx, uids, s_.folder);
  return s_.imap->CopyUIDs(ctx, uids, s_.folder);
}

// Works in three steps: find a mark for each invoice that identifies it in the folder, drop those
// the folder already holds, and send the rest. An invoice that gets an error in the first step is
// not sent, because a second copy could not be ruled out.
std::map<imapclient::UID, Scanner::Outcome> Scanner::transfer(
    const base::Context& ctx, const std::vector<Invoice>& invoices) {
  std::map<imapclient::UID, Outcome> outcomes;
  // How each invoice is told apart in the folder.
  std::map<imapclient::UID, imapclient::StoredMessage> marks;
  std::vector<imapclient::UID> withoutID;
  for (const Invoice& invoice : invoices) {
    marks[invoice.uid] = {
        .uid = invoice.uid, .messageID = invoice.messageID, .size = 0, .internalDate = {}};
    // A Message-ID made of blanks counts as none, since it would not tell one message from
    // another.
    if (base::TrimSpace(invoice.messageID).empty()) withoutID.push_back(invoice.uid);
  }
  if (!withoutID.empty()) {
    // Told apart by size and INTERNALDATE, which the body does not carry.
    auto described = s_.imap->DescribeUIDs(ctx, withoutID);
    std::map<imapclient::UID, imapclient::StoredMessage> stamps;
    if (described.Ok()) {
      for (auto& message : *described) stamps[message.uid] = std::move(message);
    }
    // When describing fails as a whole, every message without an ID gets that error, while those
    // with an ID still go on. When it succeeds but leaves a UID out, that message is taken to be
    // gone.
    for (const imapclient::UID uid : withoutID) {
      if (!described.Ok()) {
        outcomes[uid].err = base::Wrap(
            "message has no Message-ID; cannot tell whether the folder holds it", described.Err());
      } else if (auto it = stamps.find(uid); it == stamps.end()) {
        outcomes[uid].err = imapclient::ErrMessageNotFound;
      } else {
        marks[uid].size = it->second.size;
        marks[uid].internalDate = it->second.internalDate;
      }
    }
  }
  std::vector<imapclient::UID> sending;
  for (const Invoice& invoice : invoices) {
    // The reference creates an entry for each invoice, so the map returned from here is complete,
    // unlike that of addKeywords.
    Outcome& outcome = outcomes[invoice.uid];
    if (outcome.err) continue;
    // Without folderContents there is nothing to compare with, and every invoice that has no error
    // is sent. One found in the folder keeps an empty error and so counts as done; with a move
    // this means that it stays in the source mailbox.
    if (s_.folderContents != nullptr && s_.folderContents->Holds(marks[invoice.uid])) {
      outcome.alreadyThere = true;
    } else {
      sending.push_back(invoice.uid);
    }
  }
  if (sending.empty()) return outcomes;
  // Writes the result of one command to every UID it was sent for: the group as a whole, or a
  // single message when the group was refused.
  const auto note = [&](std::span<const imapclient::UID> uids,
                        const base::Result<imapclient::CopyResult>& result) {
    for (const imapclient::UID uid : uids) {
      if (!result.Ok()) {
        outcomes[uid].err = result.Err();
        continue;
      }
      if (auto it = result->newUIDs.find(uid); it != result->newUIDs.end())
        outcomes[uid].copyUID = it->second;
      // Recorded after success only, so that the check above takes it into account for later
      // groups. After a failure the folder's state is not known from here, and nothing is added.
      if (s_.folderContents != nullptr) s_.folderContents->Add(marks[uid]);
    }
  };
  auto together = send(ctx, sending);
  // A refused group is sent again message by message, which says which one
  // the server refuses and why. Any other failure may have copied: the
  // retry, after the folder is read again, finds out.
  if (together.Ok() || sending.size() == 1 || !refused(together.Err())) {
    note(sending, together);
    return outcomes;
  }
  for (const imapclient::UID uid : sending) {
    // A span of length one over the loop variable, valid until the end of this pass, lets send
    // serve groups and single messages alike.
    const std::span<const imapclient::UID> one(&uid, 1);
    note(one, send(ctx, one));
  }
  return outcomes;
}

// Repeats just the action, without examining the message again, so the caller must pass UIDs
// already known to be invoices. A failure is returned but not put back in unfinished_, so the
// caller has to keep the UID if it wants another try.
base::Error Scanner::RetryAction(const base::Context& ctx, imapclient::UID uid) {
  Outcome acted;
  if (s_.action == Action::kKeyword) {
    acted.err = addKeyword(ctx, uid);
  } else {
    // The Message-ID from the scan was not kept, so the message is read again for its header.
    // transfer then checks the folder first, which is how a copy made by an attempt that seemed to
    // fail can be noticed.
    auto body = s_.imap->FetchBody(ctx, uid);
    if (!body.Ok()) {
      acted.err = body.Err();
    } else {
      const mime::HeaderSummary summary = mime::SummarizeHeader(headerOf(*body));
      acted = transfer(ctx, {{uid, summary.messageID}})[uid];
    }
  }
  if (acted.err) {
    // Returned without an error record or a report, since there is nothing left to act on.
    if (base::Is(acted.err, imapclient::ErrMessageNotFound)) return acted.err;
    logFailure(uid, acted.err);
    if (s_.reporter)
      s_.reporter->ReportActivity(ActivityEvent{.source = "retry", .error = acted.err});
    return acted.err;
  }
  switch (s_.action) {
    case Action::kKeyword:
      s_.logger.Info("keyword added on retry", {logging::Uint("uid", uid)});
      break;
    case Action::kCopy:
    case Action::kMove: {
      std::vector<logging::Attr> attrs{logging::Uint("uid", uid),
                                       logging::String("folder", s_.folder)};
      if (acted.copyUID != 0) attrs.push_back(logging::Uint("copy_uid", acted.copyUID));
      if (acted.alreadyThere) {
        s_.logger.Info("already in the folder, nothing sent on retry", std::move(attrs));
      } else {
        s_.logger.Info(s_.action == Action::kCopy ? "copied on retry" : "moved on retry",
                       std::move(attrs));
      }
      break;
    }
  }
  return {};
}

// Empties the list while returning it, so each entry is handed out once. Scans add to it and do
// not clear it, so entries pile up until this is called.
std::vector<imapclient::UID> Scanner::TakeUnfinished() { return std::exchange(unfinished_, {}); }

base::Error Scanner::ScanAll(const base::Context& ctx, imapclient::UID* processedThrough,
                             OwnMessages* own) {
  // Set before the search, so that a failed search leaves 0, meaning nothing was handled, instead
  // of the caller's old value.
  if (processedThrough != nullptr) *processedThrough = 0;
  imapclient::SearchCriteria criteria;
  criteria.since = s_.since;
  auto uids = s_.imap->SearchUIDs(ctx, criteria);
  if (!uids) return base::Wrap("fetch all uids", uids.Err());
  std::vector<logging::Attr> attrs{logging::Int("count", static_cast<int64_t>(uids->size()))};
  if (!criteria.since.IsZero()) {
    // How many messages --since leaves out, so that a mistyped date shows.
    auto every = s_.imap->SearchUIDs(ctx, imapclient::SearchCriteria{});
    // The count is for information, so a failure of this second search merely leaves it out. With
    // 1200 messages in all and 300 since the date it is 900. Both sizes are made signed first,
    // because the mailbox may shrink between the searches and an unsigned difference would wrap.
    if (every) {
      attrs.push_back(logging::Int("before_since", static_cast<int64_t>(every->size()) -
                                                       static_cast<int64_t>(uids->size())));
    }
  }
  s_.logger.Info("scanning all messages", std::move(attrs));
  // A date leaves messages out, and an own message among them unseen.
  OwnMessages seen;
  auto err = ScanUIDs(ctx, *uids, "initial", processedThrough, &seen);
  // With a date set, *own is left untouched, so the caller cannot mistake a partial list for the
  // whole mailbox.
  if (own != nullptr && criteria.since.IsZero()) *own = std::move(seen);
  return err;
}

// Returns an error only when the context ended; failures of single messages are logged and the
// scan goes on. processedThrough is filled in on either way out, so a stopped scan can be resumed
// after it.
base::Error Scanner::ScanUIDs(const base::Context& ctx, const std::vector<imapclient::UID>& uids,
                              std::string_view source, imapclient::UID* processedThrough,
                              OwnMessages* own) {
  if (processedThrough != nullptr) *processedThrough = 0;
  if (own != nullptr) *own = OwnMessages{};
  // Whether every message so far was read far enough to tell it apart.
  bool sawEveryHeader = true;
  // Runs on the early returns too. A width left behind would pad the UIDs of messages processed
  // singly later.
  const auto resetWidth = base::OnScopeExit([this] { uidWidth_ = 0; });
  if (!uids.empty())
    uidWidth_ =
        static_cast<int>(std::to_string(*std::max_element(uids.begin(), uids.end())).size());
  // Every UID at or below the reported one was handled: the smallest one not
  // handled bounds it (the server's order need not be ascending).
  std::vector<imapclient::UID> pending(uids.begin(), uids.end());
  std::sort(pending.begin(), pending.end());
  // A UID listed twice must have one slot here; a second one would never be marked done and would
  // hold the reported value back.
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
  size_t handled = 0;
  std::vector<bool> done(pending.size(), false);
  // Counts the unbroken run of done UIDs from the smallest up. If the server lists 9, 3, 5 and the
  // scan stops after 9 and 3, pending is 3, 5, 9 and the result is 3: 9 is done, but 5 below it is
  // not, so a later start sees 9 again.
  const auto report = [&] {
    if (processedThrough == nullptr) return;
    while (handled < pending.size() && done[handled]) ++handled;
    *processedThrough = handled == 0 ? 0 : pending[handled - 1];
  };
  // From the first invoice on, messages wait in a group whose action is
  // taken with one command, so that acting costs one round trip per group
  // rather than one per invoice, each behind a fetch.
  struct Examined {
    imapclient::UID uid;
    base::Result<examination::Examination> examination;
  };
  std::vector<Examined> group;
  // Acts on the invoices of the group first and then finishes all its messages in list order, so
  // that each line is logged with the outcome known. An empty group passes through without effect.
  const auto finishGroup = [&] {
    std::vector<Invoice> invoices;
    for (const Examined& message : group) {
      if (wantsAction(message.examination))
        invoices.push_back({message.uid, message.examination->summary.messageID});
    }
    std::map<imapclient::UID, Outcome> outcomes =
        invoices.empty() ? std::map<imapclient::UID, Outcome>{} : act(ctx, invoices);
    // outcomes has no entry for messages that are not invoices; the lookup creates an empty one,
    // which finishMessage reads as no error.
    for (const Examined& message : group) {
      if (auto err = finishMessage(message.uid, message.examination, outcomes[message.uid], false,
                                   source)) {
        if (!base::Is(err, imapclient::ErrMessageNotFound) && !base::Is(err, ErrActionNotDone)) {
          s_.logger.Warn("process uid error",
                         {logging::Uint("uid", message.uid), logging::Err(err)});
        }
      }
      // Every UID in the group comes from uids, so the search always lands on its exact slot. The
      // slot is set whatever finishMessage returned; otherwise one unreadable message would keep
      // processedThrough from ever passing it.
      const auto at = std::lower_bound(pending.begin(), pending.end(), message.uid);
      done[static_cast<size_t>(at - pending.begin())] = true;
    }
    group.clear();
  };
  // From here on the fetch thread uses the same connection as the actions taken in finishGroup. As
  // the last local it is destroyed first, which stops and joins both threads on every return.
  ScanReadAhead ahead(ctx, *s_.imap, uids, *examiner_, collectsNames(false), s_.structureFirst);
  // Must walk the same list in the same order as the read-ahead, because Next() gives no UID and
  // results are matched by position alone.
  for (const imapclient::UID uid : uids) {
    // A stop leaves the group undone and unreported: found again later.
    if (auto err = ctx.Err()) {
      report();
      return err;
    }
    auto examined = ahead.Next();
    if (!examined && ctx.Done()) {
      // Cut short by the stop, not by the message.
      report();
      return ctx.Err();
    }
    // A message that could not be fetched or walked might have been an own one, so the list of own
    // messages can no longer be called complete.
    if (!examined || examined->walkError) {
      sawEveryHeader = false;
    } else if (s_.isOwnMessage && s_.isOwnMessage(examined->summary)) {
      if (own != nullptr) own->uids.push_back(uid);
    }
    // Worked out before the push, while the group still shows whether an earlier invoice is
    // waiting. For a plain message, an invoice and another plain one, the first is finished at
    // once and the other two wait together. In a dry run nothing waits, since wantsAction is
    // false.
    const bool waits = !group.empty() || wantsAction(examined);
    group.push_back({uid, std::move(examined)});
    if (!waits || group.size() >= kMaxGroup) finishGroup();
  }
  // Settles the messages still waiting behind the last invoice; it has to come before report,
  // which would otherwise stop short of them.
  finishGroup();
  report();
  // Reached only when the whole list was gone through, so a stopped scan never claims
  // completeness. Without an isOwnMessage check no message was compared, and the list is not
  // complete either.
  if (own != nullptr) own->complete = sawEveryHeader && s_.isOwnMessage != nullptr;
  if (s_.structureFirst) {
    s_.logger.Debug("messages read whole for want of a readable structure",
                    {logging::Uint("count", ahead.WithoutStructure())});
  }
  return {};
}

}  // namespace scanner
