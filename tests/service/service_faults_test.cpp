// The service against a server that misbehaves at the worst moments: each
// fault ends in a reconnect and the service going on, or in status 1, within
// a bounded time, and the resume point never passes a message that was not
// examined.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "background_process.h"
#include "scripted_server.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScriptedServer;

const std::string kPlain =
    "From: a@example.org\r\nSubject: hello\r\nDate: Tue, 05 Mar 2024 14:07:09 "
    "+0100\r\n\r\nHallo.\r\n";

// The client's waits for a silent server, shortened in test-hooks builds.
constexpr auto kWaitLimit = 3s;
#ifdef QUORBIT_TEST_HOOKS
constexpr bool kWaitLimitShortened = true;
#else
constexpr bool kWaitLimitShortened = false;
#endif

// Script pieces. The stored resume point is UIDVALIDITY 7, last UID 5, so
// the start-up scan searches UID 6:* after looking for the info message.
void greetLoginSelect(ScriptedServer& s, bool capability) {
  s.Send("* OK IMAP4rev1 ready")
      .ExpectRegex("(A\\d+) LOGIN \"anna\" \"geheim\"")
      .Send("{tag} OK logged in");
  if (capability) {
    s.ExpectRegex("(A\\d+) CAPABILITY").Send("* CAPABILITY IMAP4rev1 IDLE").Send("{tag} OK");
  }
  s.ExpectRegex("(A\\d+) SELECT \"?INBOX\"?")
      .Send("* OK [UIDVALIDITY 7]")
      .Send("* OK [UIDNEXT 8]")
      .Send("{tag} OK [READ-WRITE] selected");
}
void start(ScriptedServer& s) { greetLoginSelect(s, true); }
void reconnected(ScriptedServer& s) { greetLoginSelect(s.NextConnection(), false); }

void startupSearch(ScriptedServer& s) {
  s.Expect("{tag} UID SEARCH UID 6:*").Send("* SEARCH 6 7").Send("{tag} OK");
}
void expectFetch(ScriptedServer& s, int uid) {
  s.ExpectRegex("(A\\d+) UID FETCH " + std::to_string(uid) + " BODY\\.PEEK\\[\\]");
}
void fetchHeader(ScriptedServer& s, int uid, size_t size) {
  s.Send("* 1 FETCH (UID " + std::to_string(uid) + " BODY[] {" + std::to_string(size) + "}");
}
void fetched(ScriptedServer& s, int uid) {
  expectFetch(s, uid);
  fetchHeader(s, uid, kPlain.size());
  s.SendRaw(kPlain).Send(")").Send("{tag} OK fetched");
}
void infoMessageFound(ScriptedServer& s) {
  s.ExpectRegex("(A\\d+) UID SEARCH HEADER X-Quorbit-Info \"?user-guide-v1\"?")
      .Send("* SEARCH 1")
      .Send("{tag} OK");
}
// The end of a script that keeps running: the service waits for mail.
void waiting(ScriptedServer& s) {
  s.Expect("{tag} IDLE").Send("+ idling").Mark("waiting").Expect("DONE").Send("{tag} OK done");
}
// The search that ends a catch-up when nothing is left above `lastUID`.
void nothingAbove(ScriptedServer& s, int lastUID) {
  s.Expect("{tag} UID SEARCH UID " + std::to_string(lastUID + 1) + ":*")
      .Send("* SEARCH")
      .Send("{tag} OK");
}
void started(ScriptedServer& s) {
  start(s);
  infoMessageFound(s);
}
void startedAndWaiting(ScriptedServer& s) {
  started(s);
  nothingAbove(s, 5);
}

struct FaultCase {
  std::string name;
  std::function<void(ScriptedServer&)> script;
  int wantStatus;        // 0: keeps running until stopped; 1: ends by itself
  uint32_t wantLastUID;  // in the state file afterwards
  std::string wantLog;   // a record the fault must leave
  bool needsShortWaits = false;
  bool fullScan = false;  // stored UIDVALIDITY 3, last UID 99: the mailbox is scanned in full
};

void PrintTo(const FaultCase& fault, std::ostream* os) { *os << fault.name; }

const std::vector<FaultCase> kCases = {
    {"ServerClosesMidLiteralAndTheFetchIsRepeated",
     [](ScriptedServer& s) {
       started(s);
       startupSearch(s);
       expectFetch(s, 6);
       fetchHeader(s, 6, kPlain.size());
       s.SendRaw(kPlain.substr(0, 20)).Close();
       reconnected(s);
       fetched(s, 6);
       fetched(s, 7);
       nothingAbove(s, 7);
       waiting(s);
     },
     0, 7, "\"msg\":\"connection failed, reconnecting\""},
    {"ServerClosesMidLiteralAndRefusesTheReconnect",
     [](ScriptedServer& s) {
       started(s);
       startupSearch(s);
       expectFetch(s, 6);
       fetchHeader(s, 6, kPlain.size());
       s.SendRaw(kPlain.substr(0, 20)).Close();
       s.NextConnection().Send("* BYE too many connections").Close();
       // One more try after the reconnect delay, then the service ends.
       s.NextConnection().Send("* BYE too many connections").Close();
     },
     1, 5, "[INBOX] reconnect: "},
    {"ServerStallsAfterTheGreeting",
     [](ScriptedServer& s) { s.Send("* OK IMAP4rev1 ready").Expect("{tag} LOGIN {any}").Stall(); },
     1, 5, "[INBOX] login: ", true},
    {"LiteralOfTwoGigabytesSkipsThatMessageOnly",
     [](ScriptedServer& s) {
       started(s);
       startupSearch(s);
       expectFetch(s, 6);
       fetchHeader(s, 6, size_t{2} << 30);
       s.Stall();
       reconnected(s);
       fetched(s, 7);
       nothingAbove(s, 7);
       waiting(s);
     },
     0, 7, "exceeds the limit of 536870912 bytes"},
    {"LineOfHundredMegabytesIsCutOffAndTheFetchRepeated",
     [](ScriptedServer& s) {
       started(s);
       startupSearch(s);
       expectFetch(s, 6);
       s.SendRaw("* 1 FETCH (UID 6 FLAGS (").SendRepeated(std::string(1 << 20, 'x'), 100);
       s.Send(")").Send("{tag} OK");
       reconnected(s);
       fetched(s, 6);
       fetched(s, 7);
       nothingAbove(s, 7);
       waiting(s);
     },
     0, 7, "response line longer than 16777216 bytes"},
    {"GarbageInsteadOfACompletionTimesOutAndTheFetchIsRepeated",
     [](ScriptedServer& s) {
       started(s);
       startupSearch(s);
       expectFetch(s, 6);
       fetchHeader(s, 6, kPlain.size());
       s.SendRaw(kPlain).Send(")").SendRaw("\x01\xff garbage }{ (\r\n").Stall();
       reconnected(s);
       fetched(s, 6);
       fetched(s, 7);
       nothingAbove(s, 7);
       waiting(s);
     },
     0, 7, "i/o timeout", true},
    // The pass stops before the message the connection kept from being read;
    // the reconnect after the failed wait catches up with it.
    {"ConnectionLostTwiceStopsThePassUntilTheNextReconnect",
     [](ScriptedServer& s) {
       started(s);
       startupSearch(s);
       fetched(s, 6);
       expectFetch(s, 7);
       s.Close();
       reconnected(s);
       expectFetch(s, 7);
       s.Close();
       reconnected(s);
       s.Expect("{tag} UID SEARCH UID 7:*").Send("* SEARCH 7").Send("{tag} OK");
       fetched(s, 7);
       nothingAbove(s, 7);
       waiting(s);
     },
     0, 7, "idle error, reconnecting"},
    {"ConnectionLostTwiceFailsTheFullScan",
     [](ScriptedServer& s) {
       start(s);
       s.Expect("{tag} UID SEARCH ALL").Send("* SEARCH 6 7").Send("{tag} OK");
       // Structures (with sizes and headers, then alone) and reading ahead
       // are refused, so each message is fetched whole on its own.
       s.Expect(
            "{tag} UID FETCH 6:7 (UID RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER] "
            "BODY.PEEK[1.MIME] BODY.PEEK[1.1.MIME] BODY.PEEK[1.2.MIME] BODY.PEEK[2.MIME] "
            "BODY.PEEK[3.MIME])")
           .Send("{tag} NO not now");
       s.Expect("{tag} UID FETCH 6:7 (UID BODYSTRUCTURE)").Send("{tag} NO not now");
       s.Expect("{tag} UID FETCH 6:7 (UID RFC822.SIZE)").Send("{tag} NO not now");
       fetched(s, 6);
       expectFetch(s, 7);
       s.Close();
       reconnected(s);
       expectFetch(s, 7);
       s.Close();
     },
     1, 99, "[INBOX] scan all: ", false, true},
    // Mail that came while the connection was down is found right after the
    // reconnect, and the server's reason reaches the log.
    {"ByeDuringIdleReconnectsAndCatchesUpAtOnce",
     [](ScriptedServer& s) {
       startedAndWaiting(s);
       s.Expect("{tag} IDLE").Send("+ idling").Send("* BYE server shutting down").Close();
       reconnected(s);
       s.Expect("{tag} UID SEARCH UID 6:*").Send("* SEARCH 6 7").Send("{tag} OK");
       fetched(s, 6);
       fetched(s, 7);
       nothingAbove(s, 7);
       waiting(s);
     },
     0, 7,
     "\"level\":\"WARN\",\"msg\":\"server says\",\"mailbox\":\"INBOX\",\"text\":\"BYE server "
     "shutting down\""},
    {"EveryCommandAnsweredWithNO",
     [](ScriptedServer& s) {
       s.Send("* OK IMAP4rev1 ready").ExpectRegex("(A\\d+) .*").Send("{tag} NO not today").Stall();
     },
     1, 5, "[INBOX] login: "},
    {"DoneNeverCompletedReconnectsAndGoesOn",
     [](ScriptedServer& s) {
       startedAndWaiting(s);
       s.Expect("{tag} IDLE").Send("+ idling").Send("* 6 EXISTS").Expect("DONE").Stall();
       reconnected(s);
       s.Expect("{tag} UID SEARCH UID 6:*").Send("* SEARCH 6").Send("{tag} OK");
       fetched(s, 6);
       nothingAbove(s, 6);
       waiting(s);
     },
     0, 6, "idle done read", true},
};

class ServiceFaults : public ::testing::TestWithParam<FaultCase> {
 protected:
  nlohmann::json State() {
    std::ifstream in(dir_.Path() / "state.json");
    return nlohmann::json::parse(in);
  }

  std::unique_ptr<testsupport::BackgroundProcess> StartService() {
    const fs::path config = dir_.Path() / "config.yaml";
    std::ofstream(config)
        << "imap:\n  host: 127.0.0.1\n  port: " << server_.Port()
        << "\n  username: anna\n  password: geheim\n  tls: false\n  insecure_plaintext: true\n"
           "scanner:\n  reconnect_delay_seconds: 1\n  state_file_path: "
        << dir_.PathOf("state.json") << "\n";
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit);
    return std::make_unique<testsupport::BackgroundProcess>(
        QUORBIT_BINARY,
        // The transcript tells when the client has really entered IDLE.
        std::vector<std::string>{"--config", config.string(), "--log-format=json", "--apply",
                                 "--debug=imap"},
        dir_.Path().string(),
        std::map<std::string, std::string>{
            {"HOME", dir_.Path().string()},
            {"XDG_CACHE_HOME", dir_.PathOf("cache")},
            {"QUORBIT_TEST_IMAP_WAIT_LIMIT_MS", std::to_string(limit.count())}});
  }

  ScriptedServer server_;
  testsupport::TempDir dir_{"quorbit-faults"};
};

TEST_P(ServiceFaults, ReconnectsOrEndsWithoutPassingUnexaminedMail) {
  const FaultCase& fault = GetParam();
  if (fault.needsShortWaits && !kWaitLimitShortened) {
    GTEST_SKIP() << "needs the shortened waits of a QUORBIT_TEST_HOOKS build";
  }
  std::ofstream(dir_.Path() / "state.json")
      << (fault.fullScan ? R"({"mailboxes":{"INBOX":{"uid_validity":3,"last_uid":99}}})"
                         : R"({"mailboxes":{"INBOX":{"uid_validity":7,"last_uid":5}}})");
  fault.script(server_);
  server_.Start();
  auto service = StartService();
  if (fault.wantStatus == 0) {
    ASSERT_TRUE(server_.WaitMark("waiting", 60s)) << service->Out() << service->Err();
    const auto received = server_.Received();
    const auto idles = std::count_if(received.begin(), received.end(), [](const std::string& l) {
      return l.size() > 5 && l.compare(l.size() - 5, 5, " IDLE") == 0;
    });
    ASSERT_TRUE(service->WaitForErrors("S: + idling", 10s, static_cast<int>(idles)))
        << service->Err();
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(30s), 0) << service->Out() << service->Err();
  } else {
    // Bounded: the waits of the client plus the reconnect delay, with room
    // for a slow sanitizer build.
    EXPECT_EQ(service->Wait(60s), 1) << service->Out() << service->Err();
  }
  const std::string out = service->Out();
  EXPECT_NE(out.find(fault.wantLog), std::string::npos) << out;
  const auto inbox = State()["mailboxes"]["INBOX"];
  EXPECT_EQ(inbox["uid_validity"], fault.fullScan ? 3 : 7);
  EXPECT_EQ(inbox["last_uid"], fault.wantLastUID) << out;
  for (const auto& mismatch : server_.Finish(10s)) ADD_FAILURE() << mismatch << "\n" << out;
}

INSTANTIATE_TEST_SUITE_P(Server, ServiceFaults, ::testing::ValuesIn(kCases),
                         [](const auto& testCase) { return testCase.param.name; });

}  // namespace
