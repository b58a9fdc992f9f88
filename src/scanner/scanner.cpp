#include "scanner/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "examination/examination.h"
#include "imapclient/errors.h"
#include "scanner/scan_read_ahead.h"

namespace scanner {

const base::Error ErrNotTagged = base::Error::New("scanner: invoice found but keyword not stored");

namespace {

std::string uidText(imapclient::UID uid, int width) {
  std::string text = std::to_string(uid);
  if (width > static_cast<int>(text.size()))
    text.insert(0, static_cast<size_t>(width) - text.size(), '0');
  return text;
}

}  // namespace

Scanner Scanner::New(Settings settings) { return Scanner(std::move(settings)); }

Scanner::Scanner(Settings settings) : s_(std::move(settings)), examiner_(s_.messageExaminer) {}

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
    s_.reporter->ReportActivity(ActivityEvent{.Source = std::string(source), .Error = err});
}

void Scanner::reportProcessed(std::string_view source, bool invoice) {
  if (s_.reporter) {
    s_.reporter->ReportActivity(ActivityEvent{.Source = std::string(source),
                                              .Processed = true,
                                              .Tagged = invoice && !s_.dryRun,
                                              .Error = {},
                                              .WouldTag = invoice && s_.dryRun});
  }
}

// Preview mode stores nothing, so its records never say tagged; would_tag
// carries the decision instead.
std::vector<logging::Attr> Scanner::logArgs(bool invoice, std::string_view source) const {
  std::vector<logging::Attr> attrs{logging::Bool("tagged", invoice && !s_.dryRun)};
  if (s_.dryRun) attrs.push_back(logging::Bool("would_tag", invoice));
  if (!source.empty()) attrs.push_back(logging::String("scan", std::string(source)));
  if (s_.styled) attrs.push_back(logging::Bool(invoice ? "bold" : "dim", true));
  return attrs;
}

base::Error Scanner::ProcessUIDWithOptions(const base::Context& ctx, imapclient::UID uid,
                                           bool announce, std::string_view source) {
  auto body = s_.imap->FetchBody(ctx, uid);
  if (!body) return processExamination(ctx, uid, body.Err(), announce, source);
  return processExamination(ctx, uid,
                            examiner_->Examine(ctx, std::move(*body), collectsNames(announce)),
                            announce, source);
}

bool Scanner::wantsKeyword(const base::Result<examination::Examination>& examined) const {
  return !s_.dryRun && examined.Ok() && examined->tagged && !examined->walkError &&
         !examined->decidedByStructure;
}

base::Error Scanner::processExamination(const base::Context& ctx, imapclient::UID uid,
                                        const base::Result<examination::Examination>& examined,
                                        bool announce, std::string_view source) {
  // The keyword first: the message's line says tagged only once it is stored.
  const base::Error storeErr = wantsKeyword(examined) ? addKeyword(ctx, uid) : base::Error();
  return finishMessage(uid, examined, storeErr, announce, source);
}

base::Error Scanner::finishMessage(imapclient::UID uid,
                                   const base::Result<examination::Examination>& examined,
                                   const base::Error& storeErr, bool announce,
                                   std::string_view source) {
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
        FormatCompact(uidText(uid, uidWidth_), exam.compactDate, mailbox, exam.summary.From,
                      exam.summary.Subject, "(by structure)", "");
    if (s_.debugScan) log.Info("debug:scan " + line, logArgs(false, source));
    if (s_.verbose || announce) log.Info(line, logArgs(false, source));
    reportProcessed(source, false);
    return {};
  }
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

  // In apply mode an invoice counts once its keyword is stored.
  const bool tagged = exam.tagged && !storeErr;

  const mime::HeaderSummary& summary = exam.summary;
  const std::string uidStr = uidText(uid, uidWidth_);
  const std::string& date = exam.compactDate;
  const std::string mailbox = s_.multiMailbox ? s_.mailbox : "";
  const std::string attachments = fmt::format("{}", fmt::join(exam.names, ", "));
  const std::string line =
      FormatCompact(uidStr, date, mailbox, summary.From, summary.Subject, attachments, "");

  if (s_.debugScan) log.Info("debug:scan " + line, logArgs(tagged, source));
  if (s_.verbose) {
    const std::string subject =
        s_.styled ? "\x1b[3m" + summary.Subject + "\x1b[23m" : summary.Subject;
    log.Info(FormatCompact(uidStr, date, mailbox, summary.From, subject, attachments, ""),
             logArgs(tagged, source));
  } else if (announce || tagged) {
    log.Info(line, logArgs(tagged, source));
  }
  if (storeErr) {
    if (base::Is(storeErr, imapclient::ErrMessageNotFound)) {
      log.Info("message gone before it was read", {logging::Uint("uid", uid)});
      return storeErr;
    }
    log.Error("add flag", {logging::Uint("uid", uid), logging::String("keyword", s_.keyword),
                           logging::Err(storeErr)});
    reportIssue(source, storeErr);
    untagged_.push_back(uid);
    return base::Error::WithCause(fmt::format("add flag: {}", storeErr.Message()), ErrNotTagged);
  }
  reportProcessed(source, tagged);
  return {};
}

base::Error Scanner::addKeyword(const base::Context& ctx, imapclient::UID uid) {
  return s_.imap->Store(ctx, uid, imapclient::FlagAdd, {s_.keyword});
}

std::map<imapclient::UID, base::Error> Scanner::addKeywords(
    const base::Context& ctx, const std::vector<imapclient::UID>& uids) {
  std::set<imapclient::UID> kept;
  if (uids.size() > 1) {
    auto added = s_.imap->AddFlags(ctx, uids, {s_.keyword});
    if (added.Ok()) kept = std::move(*added);
  }
  // What the one command did not confirm is stored on its own, which says
  // why it fails.
  std::map<imapclient::UID, base::Error> errors;
  for (const imapclient::UID uid : uids) {
    if (kept.count(uid) == 0) errors[uid] = addKeyword(ctx, uid);
  }
  return errors;
}

base::Error Scanner::RetryKeyword(const base::Context& ctx, imapclient::UID uid) {
  if (auto err = addKeyword(ctx, uid)) {
    if (base::Is(err, imapclient::ErrMessageNotFound)) return err;
    s_.logger.Error("add flag", {logging::Uint("uid", uid), logging::String("keyword", s_.keyword),
                                 logging::Err(err)});
    if (s_.reporter) s_.reporter->ReportActivity(ActivityEvent{.Source = "retry", .Error = err});
    return err;
  }
  s_.logger.Info("keyword added on retry", {logging::Uint("uid", uid)});
  return {};
}

std::vector<imapclient::UID> Scanner::TakeUntagged() { return std::exchange(untagged_, {}); }

base::Error Scanner::ScanAll(const base::Context& ctx, imapclient::UID* processedThrough) {
  if (processedThrough != nullptr) *processedThrough = 0;
  imapclient::SearchCriteria criteria;
  criteria.Since = s_.since;
  auto uids = s_.imap->SearchUIDs(ctx, criteria);
  if (!uids) return base::Wrap("fetch all uids", uids.Err());
  std::vector<logging::Attr> attrs{logging::Int("count", static_cast<int64_t>(uids->size()))};
  if (!criteria.Since.IsZero()) {
    // How many messages --since leaves out, so that a mistyped date shows.
    auto every = s_.imap->SearchUIDs(ctx, imapclient::SearchCriteria{});
    if (every) {
      attrs.push_back(logging::Int("before_since", static_cast<int64_t>(every->size()) -
                                                       static_cast<int64_t>(uids->size())));
    }
  }
  s_.logger.Info("scanning all messages", std::move(attrs));
  return ScanUIDs(ctx, *uids, "initial", processedThrough);
}

base::Error Scanner::ScanUIDs(const base::Context& ctx, const std::vector<imapclient::UID>& uids,
                              std::string_view source, imapclient::UID* processedThrough) {
  if (processedThrough != nullptr) *processedThrough = 0;
  struct ResetWidth {
    int& width;
    ~ResetWidth() { width = 0; }
  } reset{uidWidth_};
  if (!uids.empty())
    uidWidth_ =
        static_cast<int>(std::to_string(*std::max_element(uids.begin(), uids.end())).size());
  // Every UID at or below the reported one was handled: the smallest one not
  // handled bounds it (the server's order need not be ascending).
  std::vector<imapclient::UID> pending(uids.begin(), uids.end());
  std::sort(pending.begin(), pending.end());
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
  size_t handled = 0;
  std::vector<bool> done(pending.size(), false);
  const auto report = [&] {
    if (processedThrough == nullptr) return;
    while (handled < pending.size() && done[handled]) ++handled;
    *processedThrough = handled == 0 ? 0 : pending[handled - 1];
  };
  // From the first message to be tagged on, messages wait in a group whose
  // keywords are stored with one command, so that tagging costs one round
  // trip per group rather than one per invoice, each behind a fetch.
  struct Examined {
    imapclient::UID uid;
    base::Result<examination::Examination> examination;
  };
  std::vector<Examined> group;
  const auto finishGroup = [&] {
    std::vector<imapclient::UID> tagging;
    for (const Examined& message : group) {
      if (wantsKeyword(message.examination)) tagging.push_back(message.uid);
    }
    std::map<imapclient::UID, base::Error> storeErrors = addKeywords(ctx, tagging);
    for (const Examined& message : group) {
      if (auto err = finishMessage(message.uid, message.examination, storeErrors[message.uid],
                                   false, source)) {
        if (!base::Is(err, imapclient::ErrMessageNotFound) && !base::Is(err, ErrNotTagged)) {
          s_.logger.Warn("process uid error",
                         {logging::Uint("uid", message.uid), logging::Err(err)});
        }
      }
      const auto at = std::lower_bound(pending.begin(), pending.end(), message.uid);
      done[static_cast<size_t>(at - pending.begin())] = true;
    }
    group.clear();
  };
  ScanReadAhead ahead(ctx, *s_.imap, uids, *examiner_, collectsNames(false), s_.structureFirst);
  for (const imapclient::UID uid : uids) {
    // A stop leaves the group untagged and unreported: found again later.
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
    const bool waits = !group.empty() || wantsKeyword(examined);
    group.push_back({uid, std::move(examined)});
    if (!waits || group.size() >= kMaxGroup) finishGroup();
  }
  finishGroup();
  report();
  if (s_.structureFirst) {
    s_.logger.Debug("messages read whole for want of a readable structure",
                    {logging::Uint("count", ahead.WithoutStructure())});
  }
  return {};
}

}  // namespace scanner
