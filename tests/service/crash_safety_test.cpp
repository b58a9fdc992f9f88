// The service killed with SIGKILL at random moments, against a real Dovecot:
// during full scans and during bursts of new mail. After every kill the state
// file is whole and in the current layout, the next start leaves no
// temporary file behind, the resume point never lies beyond an invoice that
// was not tagged, and once the next run has finished its start-up every
// invoice that arrived is tagged.
//
// The moments come from a fixed seed; QUORBIT_CRASH_SEED replays another.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "account_fixture.h"
#include "background_process.h"
#include "imapclient/client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKeyword = "vemla-xrechnung";
constexpr int kFullScanKills = 26;
constexpr int kBurstKills = 26;
constexpr int kBurstSize = 4;

std::string message(const std::string& subject, bool invoice) {
  std::string m = "From: a@lieferant.example\r\nTo: b@kunde.example\r\nSubject: " + subject +
                  "\r\nDate: Tue, 05 Mar 2024 14:07:09 +0100\r\nMessage-ID: <" + subject +
                  "@lieferant.example>\r\nMIME-Version: 1.0\r\n";
  if (!invoice) return m + "Content-Type: text/plain\r\n\r\nHallo.\r\n";
  return m +
         "Content-Type: application/xml; name=\"invoice.xml\"\r\n\r\n"
         "<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\" "
         "xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\">"
         "<cbc:CustomizationID>urn:cen.eu:en16931:2017</cbc:CustomizationID></Invoice>\r\n";
}

uint32_t seed() {
  const char* text = std::getenv("QUORBIT_CRASH_SEED");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 20261215u;
}

class CrashSafety : public testsupport::AccountFixture {
 protected:
  CrashSafety() : AccountFixture("quorbit-crash") {}

  void SetUp() override {
    AccountFixture::SetUp();
    if (HasFatalFailure()) return;
    WriteConfig({"INBOX"});
    std::ofstream(ConfigPath(), std::ios::app) << "  reconnect_delay_seconds: 1\n";
  }

  std::unique_ptr<testsupport::BackgroundProcess> Start(bool force) {
    std::vector<std::string> args = {"--config", ConfigPath(), "--log-format=json", "--apply"};
    if (force) args.push_back("--force");
    return std::make_unique<testsupport::BackgroundProcess>(
        QUORBIT_BINARY, args, dir_.Path().string(),
        std::map<std::string, std::string>{{"HOME", dir_.Path().string()},
                                           {"XDG_CACHE_HOME", dir_.PathOf("cache")}});
  }

  void AppendMessages(int count) {
    std::vector<std::string> batch;
    for (int i = 0; i < count; ++i, ++sent_) {
      const bool invoice = sent_ % 2 == 0;
      const std::string subject = (invoice ? "invoice-" : "note-") + std::to_string(sent_);
      if (invoice) invoices_.insert(subject);
      batch.push_back(message(subject, invoice));
    }
    ASSERT_EQ(server_->AppendMessages(account_, "INBOX", batch), "");
  }

  // UID → (subject, tagged) of every message in INBOX.
  std::map<uint32_t, std::pair<std::string, bool>> Mailbox() {
    imapclient::Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = server_->PlainPort();
    cfg.insecurePlaintext = true;
    std::map<uint32_t, std::pair<std::string, bool>> out;
    auto client = imapclient::Client::Dial(base::Background(), cfg);
    if (!client.Ok()) {
      ADD_FAILURE() << client.Err().Message();
      return out;
    }
    EXPECT_FALSE(client->Login(base::Background(), account_.user, account_.password));
    EXPECT_TRUE(client->Select(base::Background(), "INBOX", false).Ok());
    auto uids = client->SearchUIDs(base::Background(), {});
    if (uids.Ok() && !uids->empty()) {
      auto infos = client->FetchEnvelopes(base::Background(), *uids);
      EXPECT_TRUE(infos.Ok());
      for (const auto& info : *infos) {
        const bool tagged =
            std::find(info.flags.begin(), info.flags.end(), kKeyword) != info.flags.end();
        out[info.uid] = {info.subject, tagged};
      }
    }
    (void)client->Close();
    return out;
  }

  // The temporary files of state saves: "state.json.<digits>.tmp".
  std::set<std::string> TempFiles() {
    static const std::regex pattern("state\\.json\\.[0-9]+\\.tmp");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.Path())) {
      const std::string name = entry.path().filename().string();
      if (std::regex_match(name, pattern)) names.insert(name);
    }
    return names;
  }

  // The state file after a kill: absent, or whole and in the current layout,
  // and never beyond an invoice that is not tagged. Returns the last UID.
  uint32_t CheckState(const std::string& when) {
    const fs::path path = StatePath();
    if (!fs::exists(path)) return 0;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const auto state = nlohmann::json::parse(text.str(), nullptr, false);
    EXPECT_FALSE(state.is_discarded()) << when << ": not JSON:\n" << text.str();
    if (state.is_discarded()) return 0;
    EXPECT_TRUE(state.is_object() && state.size() == 1 && state.contains("mailboxes") &&
                state["mailboxes"].is_object())
        << when << ": " << text.str();
    const auto& inbox = state["mailboxes"]["INBOX"];
    EXPECT_TRUE(inbox["uid_validity"].is_number_unsigned()) << when << ": " << text.str();
    EXPECT_TRUE(inbox["last_uid"].is_number_unsigned()) << when << ": " << text.str();
    for (const auto& [member, value] : inbox.items()) {
      EXPECT_TRUE(member == "uid_validity" || member == "last_uid" ||
                  (member == "highest_mod_seq" && value.is_number_unsigned()) ||
                  (member == "last_exit" && value.is_string()))
          << when << ": " << member;
    }
    const auto lastUID = inbox.value("last_uid", 0u);
    for (const auto& [uid, entry] : Mailbox()) {
      if (uid <= lastUID && invoices_.count(entry.first) > 0) {
        EXPECT_TRUE(entry.second) << when << ": the resume point " << lastUID
                                  << " passed the untagged invoice " << entry.first;
      }
    }
    return lastUID;
  }

  // A clean start to the end of its start-up scan: leaves no temporary file
  // of an earlier run, and every invoice that arrived is tagged afterwards.
  std::unique_ptr<testsupport::BackgroundProcess> CleanStart(bool force, const std::string& when) {
    const auto before = TempFiles();
    auto service = Start(force);
    EXPECT_TRUE(service->WaitForOutput("startup scan complete, entering idle", 60s))
        << when << "\n"
        << service->Out() << service->Err();
    for (const auto& name : TempFiles()) {
      EXPECT_EQ(before.count(name), 0u) << when << ": " << name << " left behind";
    }
    for (const auto& [uid, entry] : Mailbox()) {
      if (invoices_.count(entry.first) > 0) {
        EXPECT_TRUE(entry.second) << when << ": " << entry.first << " (UID " << uid
                                  << ") untagged after the start-up scan";
      }
    }
    return service;
  }

  static std::chrono::milliseconds RandomMoment(std::mt19937& random,
                                                std::chrono::milliseconds span) {
    return std::chrono::milliseconds(
        std::uniform_int_distribution<int64_t>(0, span.count())(random));
  }

  int sent_ = 0;
  std::set<std::string> invoices_;
};

TEST_F(CrashSafety, KilledDuringFullScansAndWakeUpBursts) {
  const uint32_t runSeed = seed();
  SCOPED_TRACE("QUORBIT_CRASH_SEED=" + std::to_string(runSeed));
  std::mt19937 random(runSeed);
  AppendMessages(24);
  // What a save cut off by a crash leaves: removed by the next start. A file
  // of another name stays.
  std::ofstream(dir_.Path() / "state.json.2918374655.tmp") << "{\"mailb";
  std::ofstream(dir_.Path() / "state.json.notes.tmp") << "mine";

  // How long one full scan takes here, measured once without a kill.
  auto started = std::chrono::steady_clock::now();
  {
    auto service = CleanStart(true, "first full scan");
    service->Signal(SIGTERM);
    ASSERT_EQ(service->Wait(30s), 0) << service->Out() << service->Err();
  }
  const auto fullScan = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  EXPECT_FALSE(fs::exists(dir_.Path() / "state.json.2918374655.tmp"));
  EXPECT_TRUE(fs::exists(dir_.Path() / "state.json.notes.tmp"));
  CheckState("after the first full scan");

  // Full scans (--force) cut off anywhere between the start and their end.
  for (int kill = 0; kill < kFullScanKills; ++kill) {
    const std::string when = "full scan kill " + std::to_string(kill + 1);
    auto service = Start(true);
    std::this_thread::sleep_for(RandomMoment(random, fullScan));
    service->Signal(SIGKILL);
    ASSERT_EQ(service->Wait(30s), 128 + SIGKILL) << when << "\n" << service->Out();
    CheckState(when);
  }
  {
    auto service = CleanStart(false, "start after the full scan kills");
    service->Signal(SIGTERM);
    ASSERT_EQ(service->Wait(30s), 0) << service->Out() << service->Err();
  }

  // How long one burst takes, measured once without a kill: until the
  // resume point reaches its newest message.
  std::chrono::milliseconds burst{};
  {
    auto service = CleanStart(false, "measured burst");
    started = std::chrono::steady_clock::now();
    AppendMessages(kBurstSize);
    const uint32_t newest = Mailbox().rbegin()->first;
    while (CheckState("measured burst") < newest &&
           std::chrono::steady_clock::now() - started < 30s) {
      std::this_thread::sleep_for(20ms);
    }
    burst = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started);
    service->Signal(SIGTERM);
    ASSERT_EQ(service->Wait(30s), 0) << service->Out() << service->Err();
  }

  // Bursts of new mail while the service waits, cut off while it works
  // through them; the next start finds what the burst left.
  for (int kill = 0; kill < kBurstKills; ++kill) {
    const std::string when = "burst kill " + std::to_string(kill + 1);
    auto service = CleanStart(false, when + ": start");
    AppendMessages(kBurstSize);
    std::this_thread::sleep_for(RandomMoment(random, burst));
    service->Signal(SIGKILL);
    ASSERT_EQ(service->Wait(30s), 128 + SIGKILL) << when << "\n" << service->Out();
    CheckState(when);
  }
  {
    auto service = CleanStart(false, "start after the burst kills");
    service->Signal(SIGTERM);
    ASSERT_EQ(service->Wait(30s), 0) << service->Out() << service->Err();
  }
  const auto lastUID = CheckState("after the last clean stop");
  const auto messages = Mailbox();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(lastUID, messages.rbegin()->first) << "every message was processed";
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(fs::exists(dir_.Path() / "state.json.notes.tmp"));
}

}  // namespace
