#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "config/config.h"
#include "imapclient/client.h"
#include "log/log.h"
#include "mime/header_summary.h"
#include "state/state.h"

namespace service {

// What the info message step needs of the IMAP client.
class InfoMessageClient {
 public:
  virtual ~InfoMessageClient() = default;
  // `appendedUID` receives the new message's UID where the server tells it,
  // else 0.
  virtual base::Error Append(const base::Context& ctx, std::string_view mailbox,
                             const std::vector<imapclient::Flag>& flags, std::string_view message,
                             imapclient::UID* appendedUID) = 0;
  virtual base::Result<std::vector<imapclient::UID>> SearchUIDs(
      const base::Context& ctx, const imapclient::SearchCriteria& criteria) = 0;
};

class InfoMessageClientOf : public InfoMessageClient {
 public:
  explicit InfoMessageClientOf(imapclient::Client& client) : client_(client) {}
  base::Error Append(const base::Context& ctx, std::string_view mailbox,
                     const std::vector<imapclient::Flag>& flags, std::string_view message,
                     imapclient::UID* appendedUID) override {
    return client_.Append(ctx, mailbox, flags, message, appendedUID);
  }
  base::Result<std::vector<imapclient::UID>> SearchUIDs(
      const base::Context& ctx, const imapclient::SearchCriteria& criteria) override {
    return client_.SearchUIDs(ctx, criteria);
  }

 private:
  imapclient::Client& client_;
};

// The plain-text message that tells a mailbox's readers it is monitored and
// what is done to an invoice (the keyword, or a copy or move into `folder`),
// with CRLF line ends throughout.
base::Result<std::string> BuildInfoMessage(const base::Time& now,
                                           config::Action action = config::Action::kKeyword,
                                           std::string_view folder = {});

struct EnsureInfoMessageResult {
  std::vector<imapclient::UID> uids;  // the info message's UIDs; empty when none
  bool appended = false;
};

// Whether a message with this top-level header is the info message: it
// carries the mark the search for it looks for.
bool IsInfoMessage(const mime::HeaderSummary& summary);

// Appends the info message unless the mailbox holds one already (or in
// preview mode), and returns the UIDs of the message. `known`: the info
// messages of the mailbox as a full scan of all of it just saw them; none:
// the mailbox is searched for them.
base::Result<EnsureInfoMessageResult> EnsureInfoMessage(
    const base::Context& ctx, InfoMessageClient& client, std::string_view mailbox, bool apply,
    const logging::Logger& logger, config::Action action = config::Action::kKeyword,
    std::string_view folder = {}, const std::vector<imapclient::UID>* known = nullptr);

// Moves the resume point past the appended message when it directly follows
// the last processed UID; true when it did. Otherwise mail arrived before it,
// and the message is skipped only as itself when new mail is processed.
bool AdvanceStatePastInfoMessage(state::State& state, const std::vector<imapclient::UID>& uids,
                                 const logging::Logger& logger);

}  // namespace service
