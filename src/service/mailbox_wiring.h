#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "examination/examiner.h"
#include "imapclient/trunc_writer.h"
#include "log/log.h"
#include "scanner/folder_contents.h"
#include "scanner/scanner.h"
#include "service/activity.h"
#include "service/connection_keeper.h"
#include "service/heartbeat_task.h"
#include "service/options.h"
#include "service/service_readiness.h"

namespace service {

// What one mailbox loop builds once and keeps for its whole run: its logger,
// the heartbeat and its counts, the examination worker, the connection
// behind its keeper, and the scanner over the keeper. Released in reverse
// order on every way out, the connection logged out first.
class MailboxWiring {
 public:
  // Starts the heartbeat, which ends with `ctx` or with the wiring.
  MailboxWiring(const base::Context& ctx, const std::string& mailbox, const logging::Logger& logger,
                bool preview);
  ~MailboxWiring();
  MailboxWiring(const MailboxWiring&) = delete;
  MailboxWiring& operator=(const MailboxWiring&) = delete;

  // Starts the examination worker, dials and signs in, then builds the
  // keeper and the scanner. The worker starts first, so that its start
  // overlaps the login.
  base::Error Connect(const base::Context& ctx, const config::Config& cfg, const Options& opts,
                      bool color, ServiceReadiness& readiness);

  // `err` of `step`, marked with the mailbox.
  base::Error Fail(std::string_view step, const base::Error& err) const;

  const logging::Logger& Log() const { return log_; }
  ActivityAccumulator& Accumulator() { return accumulator_; }
  // Of copy and move: what the folder holds, which the scanner consults.
  scanner::FolderContents& Folder() { return folderContents_; }
  // Only after Connect succeeded.
  ConnectionKeeper& Keeper() { return *keeper_; }
  scanner::Scanner& Scanner() { return *scanner_; }

 private:
  const std::string& mailbox_;
  const logging::Logger log_;  // carries the mailbox attribute
  ActivityAccumulator accumulator_;
  ScannerActivityReporter reporter_{accumulator_};
  HeartbeatTask heartbeat_;
  std::unique_ptr<imapclient::TruncWriter> transcript_;  // the client's debug output
  std::unique_ptr<examination::Examiner> examiner_;      // outlives the scanner
  std::unique_ptr<ConnectionKeeper> keeper_;             // owns the client
  scanner::FolderContents folderContents_;
  std::optional<scanner::Scanner> scanner_;
};

}  // namespace service
