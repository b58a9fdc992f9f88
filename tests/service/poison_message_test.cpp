// Messages that crash, hang or exhaust the examination worker, among ordinary
// invoices: the built binary (with its test fault hooks) against a real
// Dovecot. Each such message fails on its own and the service goes on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "account_fixture.h"
#include "background_process.h"
#include "imapclient/client.h"
#include "json_output.h"
#include "mail_text.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Base64;
using testsupport::ReadFile;
using namespace std::chrono_literals;

constexpr const char* kKeyword = "vemla-xrechnung";

// A message with one XML attachment, sent as 8bit.
std::string mail(const std::string& subject, const std::string& fileName, const std::string& xml) {
  // The XML goes in raw, with no transfer encoding, so `xml` must not contain a line starting with
  // "--=_part", which would end the attachment early. `subject` and `fileName` are not escaped
  // either, so a quote or line break in them would break the header.
  return "From: Buchhaltung <buchhaltung@lieferant.example>\r\nTo: rechnungen@kunde.example\r\n"
         "Subject: " +
         subject +
         "\r\nDate: Tue, 05 Mar 2024 14:07:09 +0100\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"=_part\"\r\n\r\n"
         "--=_part\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAnbei.\r\n"
         "--=_part\r\nContent-Type: application/xml\r\nContent-Disposition: attachment; "
         "filename=\"" +
         fileName + "\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + xml + "\r\n--=_part--\r\n";
}

std::string invoice(const std::string& subject) {
  return mail(subject, "rechnung.xml",
              ReadFile(fs::path(QUORBIT_TEST_DATA) / "xrechnung" / "01.01a-INVOICE_ubl.xml"));
}

// The attachment's file name alone picks the fault: the content is a trivial `<x/>`, and `invoice`
// uses the neutral name "rechnung.xml", so it sets off none.
std::string poison(const std::string& subject, const std::string& marker) {
  return mail(subject, marker, "<x/>");
}

class PoisonMessages : public testsupport::AccountFixture {
 protected:
  PoisonMessages() : AccountFixture("quorbit-poison") {}

  // In a build without the hooks, GTEST_SKIP returns from here before the base set-up runs, and
  // the test body is not run.
  void SetUp() override {
#ifndef QUORBIT_TEST_HOOKS
    GTEST_SKIP() << "needs a build with QUORBIT_TEST_HOOKS";
#endif
    AccountFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // configuration would be written for a fixture that is not ready.
    if (HasFatalFailure()) return;
    WriteConfig({"INBOX"});
  }

  // The worker's limits are set low through the environment: one second of CPU time ends the
  // hanging message soon, well inside the waits of the test.
  std::unique_ptr<testsupport::BackgroundProcess> Start() {
    const std::map<std::string, std::string> env{
        {"HOME", dir_.Path().string()},
        {"XDG_CACHE_HOME", dir_.PathOf("cache")},
        {"QUORBIT_TEST_WORKER_CPU_SECONDS", "1"},
        {"QUORBIT_TEST_WORKER_MEMORY_MB", "256"},
    };
    return std::make_unique<testsupport::BackgroundProcess>(
        QUORBIT_BINARY,
        std::vector<std::string>{"--config", ConfigPath(), "--log-format=json", "--apply"},
        dir_.Path().string(), env);
  }

  void Append(const std::string& message) {
    ASSERT_EQ(server_->AppendMessage(account_, "INBOX", message), "");
  }

  // Subject → the message as listed, for the messages of this test.
  std::map<std::string, imapclient::MessageInfo> Messages() {
    // This is a second connection, separate from the service's own, so the flags are what the
    // server holds and not what the service claims.
    imapclient::Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = server_->PlainPort();
    cfg.insecurePlaintext = true;
    auto client = imapclient::Client::Dial(base::Background(), cfg);
    EXPECT_TRUE(client.Ok());
    if (!client.Ok()) return {};
    EXPECT_FALSE(client->Login(base::Background(), account_.user, account_.password));
    EXPECT_TRUE(client->Select(base::Background(), "INBOX", false).Ok());
    std::map<std::string, imapclient::MessageInfo> out;
    auto uids = client->SearchUIDs(base::Background(), {});
    EXPECT_TRUE(uids.Ok());
    // With no UIDs there is nothing to fetch, and the map stays empty.
    if (uids.Ok() && !uids->empty()) {
      auto infos = client->FetchEnvelopes(base::Background(), *uids);
      EXPECT_TRUE(infos.Ok());
      // The subject is the key and a later duplicate replaces the earlier one, so each message of
      // a test needs its own subject.
      if (infos.Ok())
        for (const auto& info : *infos) out[info.subject] = info;
    }
    (void)client->Close();
    return out;
  }

  static bool Tagged(const imapclient::MessageInfo& info) {
    return std::find(info.flags.begin(), info.flags.end(), kKeyword) != info.flags.end();
  }

  // uid → error of every "walk attachments" record, which must be ERRORs.
  static std::map<uint64_t, std::string> WalkFailures(const std::string& out) {
    // Records with the same UID collapse into one entry, so the size counts messages that failed,
    // not log records.
    std::map<uint64_t, std::string> found;
    for (const auto& record : testsupport::LogRecords(out, "walk attachments")) {
      EXPECT_EQ(record.value("level", ""), "ERROR") << record.dump();
      found[record.value("uid", uint64_t{0})] = record.value("error", "");
    }
    return found;
  }
};

TEST_F(PoisonMessages, FailOnTheirOwnWhileTheServiceTagsTheRest) {
  // Invoices stand between and after the poisoned messages: "second" is tagged only if the service
  // survives the crash, "third" only if it also gets past the hang and the memory exhaustion.
  Append(invoice("first"));
  Append(poison("crash", "quorbit-test-crash.xml"));
  Append(invoice("second"));
  Append(poison("hang", "quorbit-test-hang.xml"));
  Append(poison("oom", "quorbit-test-oom.xml"));
  Append(invoice("third"));

  auto service = Start();
  ASSERT_TRUE(service->WaitForOutput("startup scan complete, entering idle", 120s))
      << service->Out() << service->Err();

  // While waiting for mail, too.
  Append(poison("crash-while-idle", "quorbit-test-crash.xml"));
  // Appended after the crashing message, so it has the higher UID, and a resume point that reaches
  // it has passed the crash too.
  Append(invoice("fourth"));
  ASSERT_TRUE(service->WaitForOutput("\"scan\":\"idle\"", 60s)) << service->Out();
  // The resume point passes a message once its keyword is confirmed. The
  // keyword on the server is not enough: a stop between the server setting it
  // and the service reading the answer cancels the store.
  auto listed = Messages();
  const uint64_t fourth = listed["fourth"].uid;
  // A missing subject gives a default entry through `operator[]`. With a UID of 0 the comparison
  // in `resumed` would hold for any stored number, and the wait would end at once.
  ASSERT_GT(fourth, 0u) << "the mailbox has no message \"fourth\"";
  const auto resumed = [&] {
    // Parsing without exceptions turns a missing or half-written file into a value that is not an
    // object, which counts as "not yet".
    const auto state = nlohmann::json::parse(ReadFile(StatePath()), nullptr, false);
    const nlohmann::json::json_pointer lastUID("/mailboxes/INBOX/last_uid");
    return state.is_object() && state.contains(lastUID) && state[lastUID].is_number_unsigned() &&
           state[lastUID].get<uint64_t>() >= fourth;
  };
  // Running out of time is not a failure here; the check of `last_uid` at the end reports it.
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !resumed() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(60s), 0) << service->Out() << service->Err();

  // Listed again because the first listing may predate the keyword on "fourth".
  listed = Messages();
  for (const char* subject : {"first", "second", "third", "fourth"})
    EXPECT_TRUE(Tagged(listed[subject])) << subject;
  for (const char* subject : {"crash", "hang", "oom", "crash-while-idle"})
    EXPECT_FALSE(Tagged(listed[subject])) << subject;

  const auto failures = WalkFailures(service->Out());
  EXPECT_EQ(failures.size(), 4u) << service->Out();
  // `at` throws for a UID without a record, which fails the test, whereas `operator[]` would need
  // a mutable map and hide the gap.
  EXPECT_EQ(failures.at(listed["crash"].uid), "examination worker: killed by signal 11");
  EXPECT_EQ(failures.at(listed["hang"].uid), "examination worker: cpu time limit exceeded");
  // `rfind` from position 0 tests for the prefix only, leaving open how the worker ends when
  // memory runs out.
  EXPECT_EQ(failures.at(listed["oom"].uid).rfind("examination worker: ", 0), 0u);
  EXPECT_EQ(failures.at(listed["crash-while-idle"].uid), "examination worker: killed by signal 11");

  // Skipped for good: the resume point is past them.
  const auto state = nlohmann::json::parse(ReadFile(StatePath()));
  EXPECT_GE(state["mailboxes"]["INBOX"]["last_uid"].get<uint64_t>(), listed["fourth"].uid);
}

}  // namespace
