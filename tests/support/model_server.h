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

namespace testsupport {

// A fake IMAP4rev1 server on 127.0.0.1 (ephemeral port, plain text) that
// keeps a mailbox, INBOX, as state instead of playing a script: tests change
// the mailbox while a client works on it and look at the outcome (flags,
// how often each body was read) rather than at the exact commands.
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

  // With mu_ held.
  void addLocked(Message message);
  void tellLocked(const Change& change);
  std::string changesLocked(Session& s);
  Message* findLocked(uint32_t uid);
  const Message* findLocked(uint32_t uid) const;
  std::vector<uint32_t> resolveLocked(const std::string& set) const;
  std::string capabilitiesLocked() const;
  void afterCommandLocked(const std::string& text, std::vector<std::function<void()>>& run);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Habits habits_;
  uint32_t uidValidity_ = 1000;
  uint32_t uidNext_ = 1;
  uint64_t highestModSeq_ = 1;
  std::vector<Message> messages_;  // ascending UIDs
  struct LateAppend {
    Message message;
    bool armed;  // the command after the APPEND has begun
  };
  std::vector<LateAppend> lateAppends_;
  std::map<std::pair<uint32_t, uint32_t>, int> bodyFetches_;  // (UIDVALIDITY, UID)
  int totalBodyFetches_ = 0;
  std::map<std::pair<uint32_t, uint32_t>, int> stores_;  // (UIDVALIDITY, UID)
  std::vector<std::pair<int, std::function<void()>>> fetchHooks_;
  std::vector<std::pair<std::string, std::function<void()>>> commandHooks_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::thread> threads_;
  int accepted_ = 0;
  bool doorClosed_ = false;
  bool stopping_ = false;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptThread_;
};

}  // namespace testsupport
