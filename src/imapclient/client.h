#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "imapclient/body_structure.h"
#include "imapclient/config.h"
#include "imapclient/copy_result.h"
#include "imapclient/errors.h"
#include "imapclient/mailbox_info.h"
#include "imapclient/message_info.h"
#include "imapclient/message_outline.h"
#include "imapclient/search_criteria.h"
#include "imapclient/stored_message.h"
#include "imapclient/types.h"

namespace imapclient {

class Conn;

// The outcome of Idle: whether an EXISTS response arrived.
struct IdleResponse {
  bool newMessages = false;
};

// The outcome of Notify, the same as for Idle.
struct NotifyResponse {
  bool newMessages = false;
};

// A wait's result: no record when the wait never began; a record and an
// error when leaving the waiting mode failed. Not a base::Result, as here a
// record and an error travel together: the record tells the caller that the
// server did accept the wait, so an error with it is a failure after waiting
// (the connection needs replacing), while an error without it may be the
// server refusing IDLE or NOTIFY (the caller can check for mail another way).
// [[nodiscard]] like base::Result, so that the error is not dropped with it.
template <typename T>
struct [[nodiscard]] WaitResult {
  std::optional<T> response;
  base::Error err;
};

// One IMAP connection. Serves one command at a time: its owner must not
// issue two commands at once.
class Client {
 public:
  // Connects, reads the greeting and performs STARTTLS when neither TLS nor
  // insecurePlaintext is set. The greeting and STARTTLS are bounded by ctx
  // and by a minute.
  static base::Result<Client> Dial(const base::Context& ctx, const Config& cfg);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // The greeting line as received, without its line end.
  const std::string& Greeting() const { return greeting_; }

  // LOGIN; where the server disables it (LOGINDISABLED) or refuses it for
  // another reason than the credentials while offering AUTH=PLAIN, one
  // AUTHENTICATE PLAIN instead. Only capabilities already known count (the
  // greeting's, or the last Capability answer): LOGIN asks for none.
  base::Error Login(const base::Context& ctx, std::string_view user, std::string_view password);
  // AUTHENTICATE PLAIN, with the response on the command line where the
  // server offers SASL-IR.
  base::Error AuthenticatePlain(const base::Context& ctx, std::string_view user,
                                std::string_view password);
  // AUTHENTICATE with an OAuth 2.0 bearer token. A refused token gives an
  // error wrapping ErrAuthFailed that names the server's status and schemes;
  // no offered mechanism gives ErrNoMechanism before anything is sent.
  base::Error AuthenticateOAuth(const base::Context& ctx, std::string_view user,
                                std::string_view token,
                                OAuthMechanism mechanism = OAuthMechanism::kAuto);
  // Signs in as the settings say: with an access token when they give one
  // (a refused token is reported and one fresh token tried), else LOGIN.
  base::Error SignIn(const base::Context& ctx);
  base::Result<std::vector<std::string>> Capability(const base::Context& ctx);
  bool SupportsCondStore(const base::Context& ctx);
  bool SupportsIdle(const base::Context& ctx);
  bool SupportsNotify(const base::Context& ctx);
  bool SupportsMove(const base::Context& ctx);
  bool SupportsUIDPlus(const base::Context& ctx);

  base::Result<MailboxInfo> Select(const base::Context& ctx, std::string_view mailbox,
                                   bool condstore);
  // What the latest selection reported, also the one a Reconnect made.
  const MailboxInfo& Selected() const { return selected_; }
  base::Result<std::vector<UID>> SearchUIDs(const base::Context& ctx,
                                            const SearchCriteria& criteria);
  // The whole message, without setting \Seen.
  base::Result<std::string> FetchBody(const base::Context& ctx, UID uid);
  // The sizes of several messages, for planning FetchBodies.
  base::Result<std::vector<std::pair<UID, uint64_t>>> FetchSizes(const base::Context& ctx,
                                                                 const std::vector<UID>& uids);
  // The structures of several messages with one command, by UID. A message
  // the server did not describe, or described in a way that is not fully
  // understood, has no entry: the caller reads it whole.
  base::Result<std::map<UID, BodyStructure>> FetchStructures(const base::Context& ctx,
                                                             const std::vector<UID>& uids);
  // The most sections FetchSections asks for at once.
  static constexpr size_t kMaxFetchSections = 100;
  // Sections of several messages with one command, without setting \Seen:
  // each of `sections` is a section specifier taken as it is ("HEADER",
  // "2.1.MIME"; letters, digits and dots only), at most kMaxFetchSections.
  // Per UID, the text of each section as the server sent it, keyed as asked;
  // a section the message lacks comes back empty. A message the server did
  // not answer for, or answered for in a way that is not fully understood,
  // has no entry; a section the server left out has none in its message's
  // map. The caller reads such messages whole.
  base::Result<std::map<UID, std::map<std::string, std::string>>> FetchSections(
      const base::Context& ctx, const std::vector<UID>& uids,
      const std::vector<std::string>& sections);
  // Size, structure and `sections` (as for FetchSections) of several
  // messages with one command: "UID FETCH (UID RFC822.SIZE BODYSTRUCTURE
  // BODY.PEEK[HEADER] ...)". A message the server did not answer for, or
  // answered for in a way that is not fully understood, has no entry; an
  // item the server left out is absent from its message's outline. Some
  // servers refuse the combined command (ErrServerBAD, ErrServerNO) where
  // they accept each part of it alone.
  base::Result<std::map<UID, MessageOutline>> FetchOutlines(
      const base::Context& ctx, const std::vector<UID>& uids,
      const std::vector<std::string>& sections);
  // Several whole messages with one command, each handed to `onBody` as it
  // arrives; like FetchBody, without setting \Seen.
  base::Error FetchBodies(const base::Context& ctx, const std::vector<UID>& uids,
                          const std::function<void(UID, std::string)>& onBody);
  base::Error Store(const base::Context& ctx, UID uid, FlagOp op, const std::vector<Flag>& flags);
  // Adds `flags` to several messages with one command. Gives the UIDs whose
  // answer showed every flag kept; the caller stores the others one by one,
  // which tells why (gone, a keyword not kept, a server that does not
  // answer with the flags).
  base::Result<std::set<UID>> AddFlags(const base::Context& ctx, const std::vector<UID>& uids,
                                       const std::vector<Flag>& flags);
  // `appendedUID`, when given, receives the new message's UID where the
  // server reports it (UIDPLUS), else 0.
  base::Error Append(const base::Context& ctx, std::string_view mailbox,
                     const std::vector<Flag>& flags, std::string_view message,
                     UID* appendedUID = nullptr);
  // One UID COPY of `uids` (of the selected mailbox) into `folder` (UTF-8
  // or modified UTF-7). The mapping to the new UIDs where the server sends
  // COPYUID; a refusal gives an error with the server's text ([TRYCREATE]).
  base::Result<CopyResult> CopyUIDs(const base::Context& ctx, const std::vector<UID>& uids,
                                    std::string_view folder);
  // Moves `uids` into `folder`: UID MOVE where the server offers MOVE, else
  // UID COPY, then \Deleted and UID EXPUNGE of just these UIDs where it offers
  // UIDPLUS; ErrNoMove before anything is sent where it offers neither.
  base::Result<CopyResult> MoveUIDs(const base::Context& ctx, const std::vector<UID>& uids,
                                    std::string_view folder);
  // Whether a mailbox of exactly this name exists (LIST).
  base::Result<bool> MailboxExists(const base::Context& ctx, std::string_view name);
  // CREATE; a mailbox that already exists counts as made.
  base::Error CreateMailbox(const base::Context& ctx, std::string_view name);
  base::Error Subscribe(const base::Context& ctx, std::string_view name);
  // Every message of `folder`, for telling whether a message is already
  // there. EXAMINEs the folder: the mailbox selected before is left, so the
  // caller selects it again afterwards, or uses a connection of its own.
  base::Result<std::vector<StoredMessage>> FolderInventory(const base::Context& ctx,
                                                           std::string_view folder);
  // The same facts about messages of the selected mailbox, to look for them
  // in a folder's inventory; a message gone meanwhile has no entry.
  base::Result<std::vector<StoredMessage>> DescribeUIDs(const base::Context& ctx,
                                                        const std::vector<UID>& uids);
  // Lets the server report changes; used to look for new mail without IDLE.
  base::Error Noop(const base::Context& ctx);
  base::Result<std::vector<MessageInfo>> FetchEnvelopes(const base::Context& ctx,
                                                        const std::vector<UID>& uids);

  // Wait up to maxWait for the server to announce new messages.
  WaitResult<IdleResponse> Idle(const base::Context& ctx, base::Clock::duration maxWait);
  WaitResult<NotifyResponse> Notify(const base::Context& ctx, base::Clock::duration maxWait);

  // Sends LOGOUT without reading the answer, then closes the connection.
  base::Error Close();
  // A read or write of the connection failed (closed, timed out, a response
  // beyond the limits): only Reconnect makes the client usable again.
  bool Broken() const;
  // Replaces a broken connection: dial, log in, select Config.Mailbox again.
  base::Error Reconnect(const base::Context& ctx);

  // The server's warnings received since the last call (untagged NO, BAD
  // and BYE, and ALERT texts), oldest first.
  std::vector<std::string> TakeNotices();

 private:
  Client(Config cfg, std::unique_ptr<Conn> c, std::string greeting);
  bool supportsCapability(const base::Context& ctx, std::string_view name);
  // Like supportsCapability, but asks only when none are known.
  base::Result<bool> knowsCapability(const base::Context& ctx, std::string_view name);
  // UID FETCH of what StoredMessage holds for the UID set `set`.
  base::Result<std::vector<StoredMessage>> describe(const base::Context& ctx, std::string_view set);
  // One "UID COPY" or "UID MOVE" (`verb`) of sorted, distinct UIDs.
  base::Result<CopyResult> transfer(const base::Context& ctx, std::string_view verb,
                                    const std::vector<UID>& uids, std::string_view folder);
  // The capabilities known for the connection's current state, asked for
  // when unknown.
  base::Result<std::vector<std::string>> signInCapabilities(const base::Context& ctx);
  // One AUTHENTICATE exchange. `failureAnswer` is what the mechanism sends
  // to a challenge after its response (the server's error report); none
  // means such a challenge is cancelled.
  base::Error authenticate(const base::Context& ctx, std::string_view mechanism,
                           std::string_view message, bool initialResponse,
                           std::optional<std::string_view> failureAnswer);
  base::Error starttls(const base::Context& ctx);
  base::Result<std::optional<std::vector<Flag>>> fetchFlags(const base::Context& ctx, UID uid);
  template <typename T>
  WaitResult<T> wait(const base::Context& ctx, base::Clock::duration maxWait, bool notify);

  Config cfg_;
  std::unique_ptr<Conn> conn_;
  bool condStore_ = false;
  MailboxInfo selected_;
  std::string greeting_;
  // From the greeting or the last CAPABILITY answer; dropped by STARTTLS and
  // by signing in, which change them.
  std::optional<std::vector<std::string>> caps_;
};

}  // namespace imapclient
