#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "examination/examination.h"
#include "examination/examiner.h"
#include "imapclient/imap_api.h"
#include "imapclient/stored_message.h"
#include "imapclient/types.h"
#include "log/log.h"
#include "mime/header_summary.h"
#include "scanner/activity_event.h"
#include "scanner/folder_contents.h"

namespace scanner {

// The message carries an invoice, but the server did not take the action
// (store the keyword, copy or move it); the cause is logged already.
extern const base::Error ErrActionNotDone;

// What is done to a message that carries an invoice.
enum class Action { kKeyword, kCopy, kMove };

// Everything a Scanner is built with.
struct Settings {
  // Not owned. Called from the scan's read-ahead threads as well, so it
  // keeps its commands apart itself (the mailbox loop's connection keeper).
  imapclient::IMAPAPI* imap = nullptr;
  Action action = Action::kKeyword;
  imapclient::Flag keyword;  // of the keyword action
  std::string folder;        // of the copy and move actions, UTF-8
  // Of the copy and move actions: what `folder` holds, kept up to date by
  // the caller at each connection; not owned.
  FolderContents* folderContents = nullptr;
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
  // Tells the service's own messages by their top-level header; a full
  // scan reports those it saw (see OwnMessages). May be absent.
  std::function<bool(const mime::HeaderSummary&)> isOwnMessage;
};

// The service's own messages a full scan saw (Settings::isOwnMessage).
struct OwnMessages {
  std::vector<imapclient::UID> uids;
  // Every message of the mailbox was read far enough to tell: none failed
  // to be fetched or read, no date left any out, the scan was not stopped.
  bool complete = false;
};

// Turns message UIDs into decisions and, in apply mode, into the action on
// the server: the keyword, or a copy in the folder, or a move there. One per mailbox loop; not safe
// for concurrent use.
class Scanner {
 public:
  // Messages of a scan whose action is taken together (one STORE, COPY or
  // MOVE), at most: as many as the read-ahead decides by structure at once.
  static constexpr size_t kMaxGroup = 500;

  static Scanner New(Settings settings);

  // Fetches, walks and examines one message; takes the action when it
  // carries an invoice (unless in preview mode). `announce` logs the compact
  // line of every message, not only of invoices.
  base::Error ProcessUIDWithOptions(const base::Context& ctx, imapclient::UID uid, bool announce,
                                    std::string_view source);

  // Processes every message of the mailbox (since the since date, if set).
  // `processedThrough`, when given, receives the greatest UID up to which
  // every found message was handled, also when the scan stops early.
  // `own`, when given, receives the service's own messages among them.
  base::Error ScanAll(const base::Context& ctx, imapclient::UID* processedThrough = nullptr,
                      OwnMessages* own = nullptr);

  // Processes the messages `uids` as the full scan does, reading ahead, and
  // logs them as from `source`. `processedThrough` and `own` as for ScanAll.
  base::Error ScanUIDs(const base::Context& ctx, const std::vector<imapclient::UID>& uids,
                       std::string_view source, imapclient::UID* processedThrough = nullptr,
                       OwnMessages* own = nullptr);

  // Takes the action on an invoice where it failed before. A copy or move
  // is skipped when the folder holds the message: the caller reads the
  // folder again before retrying, since a failed command may have copied.
  base::Error RetryAction(const base::Context& ctx, imapclient::UID uid);
  // The invoices whose action failed since the last call.
  std::vector<imapclient::UID> TakeUnfinished();

  // Gives memory kept for the next messages back to the system.
  void ReleaseMemory() { examiner_->ReleaseMemory(); }

 private:
  explicit Scanner(Settings settings);
  // The outcome of the action on one message.
  struct Outcome {
    base::Error err;
    imapclient::UID copyUID = 0;  // where the server said (COPYUID)
    bool alreadyThere = false;    // the folder held it: nothing was sent
  };
  // An invoice to be acted on: its UID and Message-ID.
  struct Invoice {
    imapclient::UID uid;
    std::string messageID;
  };

  bool collectsNames(bool announce) const { return s_.verbose || s_.debugScan || announce; }
  // Acts on, logs and reports one message; `examined` is its examination or
  // the error that fetching it gave.
  base::Error processExamination(const base::Context& ctx, imapclient::UID uid,
                                 const base::Result<examination::Examination>& examined,
                                 bool announce, std::string_view source);
  // Logs and reports one message once its action, if it wanted one, had
  // the outcome `acted`.
  base::Error finishMessage(imapclient::UID uid,
                            const base::Result<examination::Examination>& examined,
                            const Outcome& acted, bool announce, std::string_view source);
  bool wantsAction(const base::Result<examination::Examination>& examined) const;
  // Takes the action on several invoices; gives each one's outcome.
  std::map<imapclient::UID, Outcome> act(const base::Context& ctx,
                                         const std::vector<Invoice>& invoices);
  base::Error addKeyword(const base::Context& ctx, imapclient::UID uid);
  std::map<imapclient::UID, Outcome> addKeywords(const base::Context& ctx,
                                                 const std::vector<imapclient::UID>& uids);
  // Copies or moves the invoices the folder does not hold yet.
  std::map<imapclient::UID, Outcome> transfer(const base::Context& ctx,
                                              const std::vector<Invoice>& invoices);
  base::Result<imapclient::CopyResult> send(const base::Context& ctx,
                                            std::span<const imapclient::UID> uids);
  // "add flag", "copy to folder" or "move to folder": the failed step.
  void logFailure(imapclient::UID uid, const base::Error& err) const;
  void reportIssue(std::string_view source, const base::Error& err);
  // `invoice`: the action is taken, or in preview mode would be.
  void reportProcessed(std::string_view source, bool invoice);
  std::vector<logging::Attr> logArgs(bool invoice, std::string_view source,
                                     const Outcome& acted) const;
  std::vector<logging::Attr> logArgs(bool invoice, std::string_view source) const {
    return logArgs(invoice, source, Outcome{});
  }

  Settings s_;
  int uidWidth_ = 0;
  std::vector<imapclient::UID> unfinished_;
  examination::Examiner* examiner_;
};

// The one-line summary of a message: "uid | date | sender | subject" with
// "mailbox:" before the uid when given, and the attachments and flags texts
// appended when not empty.
std::string FormatCompact(std::string_view uid, std::string_view date, std::string_view mailbox,
                          std::string_view sender, std::string_view subject,
                          std::string_view attachments, std::string_view flags);

}  // namespace scanner
