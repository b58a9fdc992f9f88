#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "examination/examination.h"
#include "examination/examiner.h"
#include "imapclient/imap_api.h"
#include "imapclient/types.h"
#include "log/log.h"
#include "scanner/activity_event.h"

namespace scanner {

// The message carries an invoice, but the server did not store the keyword;
// the cause is logged already.
extern const base::Error ErrNotTagged;

// Everything a Scanner is built with.
struct Settings {
  // Not owned. Called from the scan's read-ahead threads as well, so it
  // keeps its commands apart itself (the mailbox loop's connection keeper).
  imapclient::ImapAPI* imap = nullptr;
  imapclient::Flag keyword;
  logging::Logger logger;  // already carries the mailbox attribute
  bool dryRun = true;
  bool verbose = false;
  bool styled = false;  // colour terminal: italics and styling marks
  base::Time since;     // zero: unset
  std::string mailbox;
  bool multiMailbox = false;
  bool debugScan = false;
  // A full scan reads each message's structure first and reads whole only
  // the messages that may hold an invoice.
  bool structureFirst = false;
  ActivityReporter* reporter = nullptr;  // may be absent; not owned
  // Examines the messages (the worker process, see examination_worker.h).
  // Not owned; used by this scanner only.
  examination::Examiner* messageExaminer = nullptr;
};

// Turns message UIDs into decisions and, in apply mode, into the keyword on
// the server. One per mailbox loop; not safe for concurrent use.
class Scanner {
 public:
  // Messages of a scan whose keywords are stored together, at most: as
  // many as the read-ahead decides by structure at once.
  static constexpr size_t kMaxGroup = 500;

  static Scanner New(Settings settings);

  // Fetches, walks and examines one message; adds the keyword when it
  // carries an invoice (unless in preview mode). `announce` logs the compact
  // line of every message, not only of tagged ones.
  base::Error ProcessUIDWithOptions(const base::Context& ctx, imapclient::UID uid, bool announce,
                                    std::string_view source);

  // Processes every message of the mailbox (since the since date, if set).
  // `processedThrough`, when given, receives the greatest UID up to which
  // every found message was handled, also when the scan stops early.
  base::Error ScanAll(const base::Context& ctx, imapclient::UID* processedThrough = nullptr);

  // Processes the messages `uids` as the full scan does, reading ahead, and
  // logs them as from `source`. `processedThrough` as for ScanAll.
  base::Error ScanUIDs(const base::Context& ctx, const std::vector<imapclient::UID>& uids,
                       std::string_view source, imapclient::UID* processedThrough = nullptr);

  // Stores the keyword on a message whose earlier STORE failed.
  base::Error RetryKeyword(const base::Context& ctx, imapclient::UID uid);
  // The invoices whose keyword could not be stored since the last call.
  std::vector<imapclient::UID> TakeUntagged();

  // Gives memory kept for the next messages back to the system.
  void ReleaseMemory() { examiner_->ReleaseMemory(); }

 private:
  explicit Scanner(Settings settings);
  bool collectsNames(bool announce) const { return s_.verbose || s_.debugScan || announce; }
  // Tags, logs and reports one message; `examined` is its examination or
  // the error that fetching it gave.
  base::Error processExamination(const base::Context& ctx, imapclient::UID uid,
                                 const base::Result<examination::Examination>& examined,
                                 bool announce, std::string_view source);
  // Logs and reports one message once its keyword, if it wanted one, was
  // stored with the result `storeErr`.
  base::Error finishMessage(imapclient::UID uid,
                            const base::Result<examination::Examination>& examined,
                            const base::Error& storeErr, bool announce, std::string_view source);
  bool wantsKeyword(const base::Result<examination::Examination>& examined) const;
  base::Error addKeyword(const base::Context& ctx, imapclient::UID uid);
  // Stores the keyword on several messages; gives each one's result.
  std::map<imapclient::UID, base::Error> addKeywords(const base::Context& ctx,
                                                     const std::vector<imapclient::UID>& uids);
  void reportIssue(std::string_view source, const base::Error& err);
  // `invoice`: the keyword is stored, or in preview mode would be.
  void reportProcessed(std::string_view source, bool invoice);
  std::vector<logging::Attr> logArgs(bool invoice, std::string_view source) const;

  Settings s_;
  int uidWidth_ = 0;
  std::vector<imapclient::UID> untagged_;
  examination::Examiner* examiner_;
};

// The one-line summary of a message: "uid | date | sender | subject" with
// "mailbox:" before the uid when given, and the attachments and flags texts
// appended when not empty.
std::string FormatCompact(std::string_view uid, std::string_view date, std::string_view mailbox,
                          std::string_view sender, std::string_view subject,
                          std::string_view attachments, std::string_view flags);

}  // namespace scanner
