#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace testsupport {

// A fake IMAP4rev1 server on 127.0.0.1 (ephemeral port, plain text) that
// keeps mailboxes, INBOX and any the client creates, as state instead of
// playing a script: tests change a mailbox while a client works on it and
// look at the outcome (flags, how often each body was read or copied)
// rather than at the exact commands. Deliver, Expunge, Recreate and the
// accessors without a folder name mean INBOX.
//
// Each connection runs on a thread of its own; any number may be open at
// once. Mailbox changes reach a connection the way real servers report
// them: EXISTS and EXPUNGE at its next command, at once while it idles.
// It understands the commands of quorbit's client, not the whole protocol.
//
//   ModelServer server;
//   server.Deliver(message);                  // UID 1
//   ... run the service against server.port() ...
//   server.Deliver(other);                    // EXISTS to idling connections
//   EXPECT_EQ(server.BodyFetches(1), 1);
//   EXPECT_TRUE(server.HasFlag(1, "vemla-xrechnung"));
class ModelServer {
 public:
  enum class Keywords {
    kKept,     // PERMANENTFLAGS with \*
    kRefused,  // PERMANENTFLAGS without \*; a STORE of a new keyword answered NO
    kDropped,  // PERMANENTFLAGS without \*; that STORE answered OK, the keyword dropped
  };

  // Habits of servers seen in the field; the defaults behave like Dovecot.
  // They may change while clients are connected.
  struct Habits {
    bool uidNextInSelect = true;  // false: SELECT reports no [UIDNEXT]
    bool idleAdvertised = true;   // IDLE among the capabilities
    bool idleWorks = true;        // false: IDLE answered BAD
    bool condstore = true;        // CONDSTORE advertised, MODSEQ searchable
    bool uidplus = true;          // APPEND answered with [APPENDUID]
    Keywords keywords = Keywords::kKept;
    bool storeRefused = false;  // every STORE answered NO (a passing fault)
    // Untagged EXISTS, FETCH (FLAGS) and pending EXPUNGE responses among the
    // answers of every UID FETCH.
    bool untaggedAmongFetches = false;
    // `* OK Still here` and pending changes before IDLE's continuation; other
    // commands then report no changes, only IDLE and NOOP do.
    bool untaggedBeforeIdleContinuation = false;
    // An appended message shows (to SEARCH, FETCH and idlers) only after the
    // next command of any connection.
    bool lateAppend = false;

    // The CAPABILITY line; empty: made from the fields above.
    std::string capabilities;
    // The one after sign-in, where it differs.
    std::string capabilitiesAfterSignIn;
    // The flags of SELECT's FLAGS and PERMANENTFLAGS instead of those
    // `keywords` gives; STORE of a keyword then follows `keywords`.
    std::string permanentFlags;
    // LOGIN answered `NO Basic authentication is disabled.` and AUTHENTICATE
    // PLAIN refused.
    bool basicAuthDisabled = false;
    // Decides AUTHENTICATE XOAUTH2 and OAUTHBEARER; none lets every token in.
    // Called without the server's lock, on the connection's thread.
    std::function<bool(const std::string& user, const std::string& token)> acceptsToken;
    // The base64 challenge after a refused token, and the tagged answer to
    // the client's reply to it.
    std::string tokenRefusedChallenge =
        "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJodHRwczovL291dGxvb2sub2ZmaWNl"
        "LmNvbS8uZGVmYXVsdCJ9";
    std::string tokenRefusedAnswer = "NO AUTHENTICATE failed.";
    // Gmail's labels: [Gmail]/All Mail, Sent Mail and Trash exist, All Mail
    // holds every message delivered or appended, and a folder holds a
    // message once however often it is copied there.
    bool gmailLabels = false;

    // Exchange Online: OAuth only, no keywords, MOVE and UIDPLUS, no CONDSTORE.
    static Habits Exchange();
    // Gmail: OAuth or password, keywords kept, labels as folders; MOVE,
    // UIDPLUS and CONDSTORE announced only after sign-in.
    static Habits Gmail();
  };

  // One message of a folder, for tests to look at.
  struct Stored {
    uint32_t uid = 0;
    std::string subject;
    std::string messageID;
    std::set<std::string> flags;
  };

  // One AUTHENTICATE: a bearer token, or PLAIN (no token kept).
  struct SignIn {
    std::string mechanism;
    std::string user;
    std::string token;
    bool accepted = false;
  };

  ModelServer();
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  int Port() const { return port_; }

  void SetHabits(const Habits& habits);

  // Adds a message as a delivery would; its UID. Idling connections hear
  // EXISTS at once.
  uint32_t Deliver(const std::string& body, std::chrono::system_clock::time_point internalDate =
                                                std::chrono::system_clock::now());
  void Expunge(uint32_t uid);
  // The mailbox deleted and created again, empty, with a new UIDVALIDITY.
  // Open connections end with `* BYE` first; `whileDown` runs after the
  // change, before any new connection is greeted.
  void Recreate(const std::function<void()>& whileDown = {});
  // Ends every connection, after `* BYE <bye>` unless `bye` is empty, and
  // waits until they are gone. `whileDown` runs before any new connection
  // is greeted.
  void DropConnections(const std::string& bye = "", const std::function<void()>& whileDown = {});

  // A folder as a mail program would create it; nothing when it exists.
  void CreateFolder(const std::string& name);

  // Hook actions may change the mailbox but not drop connections (the
  // serving thread would wait for its own end).
  // Runs `action` once, on the serving thread, when the server has answered
  // the `count`-th whole-body fetch (counted over all connections), before
  // the next answer.
  void OnBodyFetch(int count, std::function<void()> action);
  // Runs `action` once, on the serving thread, after the next command whose
  // text after the tag starts with `prefix` (ignoring case) was answered.
  void AfterCommand(const std::string& prefix, std::function<void()> action);

  uint32_t UIDValidity() const;
  uint32_t UIDNext() const;
  std::vector<uint32_t> UIDs() const;
  // Flags of a message in the mailbox now; none when it is not there.
  std::optional<std::set<std::string>> Flags(uint32_t uid) const;
  bool HasFlag(uint32_t uid, const std::string& flag) const;
  // Whole-body fetches of a UID under the current UIDVALIDITY (also of one
  // expunged since).
  int BodyFetches(uint32_t uid) const;
  int TotalBodyFetches() const;
  // STORE commands naming a UID, answered OK or not.
  int StoreAttempts(uint32_t uid) const;
  int Accepted() const;
  // The messages of a folder now, ascending by UID; none when it does not
  // exist.
  std::optional<std::vector<Stored>> Messages(const std::string& folder) const;
  bool Subscribed(const std::string& folder) const;
  // COPY and MOVE commands that took an INBOX UID of the current
  // UIDVALIDITY somewhere, answered OK.
  int Copies(uint32_t uid) const;
  // Every AUTHENTICATE PLAIN, XOAUTH2 and OAUTHBEARER, in order.
  std::vector<SignIn> SignIns() const;
  // Connections in IDLE just now.
  int Idling() const;
  // Polls `ready` every 50 ms until it holds; false after `timeout`.
  bool WaitUntil(const std::function<bool()>& ready,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Message {
    uint32_t uid = 0;
    std::string body;
    std::chrono::system_clock::time_point internalDate;
    std::set<std::string> flags;
    uint64_t modSeq = 0;
    uint64_t origin = 0;  // the same in every copy
  };
  struct Folder {
    uint32_t uidValidity = 0;
    uint32_t uidNext = 1;
    uint64_t highestModSeq = 1;
    std::vector<Message> messages;  // ascending UIDs
    bool subscribed = false;
    bool selectable = true;
    std::string attributes;  // of LIST, besides \HasNoChildren
  };
  struct Change {
    bool added;  // false: expunged
    uint32_t uid;
  };
  class Session;
  class Command;

  void acceptLoop();
  void serve(const std::shared_ptr<Session>& session);
  bool handle(Session& s, const Command& cmd);
  void select(Session& s, const Command& cmd);
  void search(Session& s, const Command& cmd);
  void fetch(Session& s, const Command& cmd);
  void store(Session& s, const Command& cmd);
  void append(Session& s, const Command& cmd);
  void status(Session& s, const Command& cmd);
  void idle(Session& s, const Command& cmd);
  bool authenticate(Session& s, const Command& cmd);
  void list(Session& s, const Command& cmd);
  void create(Session& s, const Command& cmd);
  void subscribe(Session& s, const Command& cmd);
  void transfer(Session& s, const Command& cmd, bool move);
  void expunge(Session& s, const Command& cmd);

  // With mu_ held.
  Folder& inboxLocked();
  const Folder& inboxLocked() const;
  // The folder of that name (INBOX in any case); null when there is none.
  Folder* folderLocked(const std::string& name);
  const Folder* folderLocked(const std::string& name) const;
  Folder& makeFolderLocked(const std::string& name);
  // Adds `message` to the folder named `name` with the next UID of it;
  // that UID.
  uint32_t addLocked(const std::string& name, Message message);
  void addLocked(Message message);
  // Removes a message of a folder and tells every connection on it but `except`.
  void removeLocked(const std::string& name, uint32_t uid, const Session* except = nullptr);
  void tellLocked(const std::string& name, const Change& change, const Session* except = nullptr);
  void tellLocked(const Change& change);
  std::string changesLocked(Session& s);
  Message* findLocked(uint32_t uid);
  const Message* findLocked(uint32_t uid) const;
  Message* findLocked(Folder& folder, uint32_t uid);
  // The selected folder of `s`; INBOX when it has none.
  Folder& selectedLocked(const Session& s);
  std::vector<uint32_t> resolveLocked(const std::string& set) const;
  std::vector<uint32_t> resolveLocked(const Folder& folder, const std::string& set) const;
  std::string capabilitiesLocked(bool signedIn) const;
  void afterCommandLocked(const std::string& text, std::vector<std::function<void()>>& run);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Habits habits_;
  // INBOX always; names as created, INBOX in capitals.
  std::map<std::string, Folder> folders_;
  uint32_t nextFolderValidity_ = 2000;
  uint64_t nextOrigin_ = 1;
  struct LateAppend {
    Message message;
    bool armed;  // the command after the APPEND has begun
  };
  std::vector<LateAppend> lateAppends_;
  std::map<std::pair<uint32_t, uint32_t>, int> bodyFetches_;  // (UIDVALIDITY, UID)
  int totalBodyFetches_ = 0;
  std::map<std::pair<uint32_t, uint32_t>, int> stores_;  // (UIDVALIDITY, UID)
  std::map<std::pair<uint32_t, uint32_t>, int> copies_;  // (UIDVALIDITY, UID)
  std::vector<SignIn> signIns_;
  std::vector<std::pair<int, std::function<void()>>> fetchHooks_;
  std::vector<std::pair<std::string, std::function<void()>>> commandHooks_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::thread> threads_;
  int accepted_ = 0;
  bool doorClosed_ = false;
  bool stopping_ = false;
  base::UniqueFd listenFd_;
  base::UniqueFd stopRead_, stopWrite_;  // a pipe that ends the accept loop
  int port_ = 0;
  std::thread acceptThread_;
};

}  // namespace testsupport
