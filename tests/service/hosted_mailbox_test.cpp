// The built binary against the model server in the habits of Exchange Online
// and Gmail, signing in with OAuth 2.0 tokens from a token endpoint that
// hands out short-lived ones: every invoice lands in the folder exactly
// once, through a reconnect after the token ran out and through restarts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "background_process.h"
#include "json_output.h"
#include "mail_text.h"
#include "model_server.h"
#include "scripted_https_server.h"
#include "temp_dir.h"
#include "tls_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ModelServer;

constexpr const char* kUser = "rechnungen@example.de";
constexpr const char* kFolder = "XRechnung";
// Bounds how many different tokens a test can be handed, tok-1 to tok-60.
constexpr int kTokens = 60;

// An empty file name gives a message without attachments, and type is then unused.
std::string mail(const std::string& subject, const std::string& file, const std::string& type) {
  std::vector<std::pair<fs::path, std::string>> files;
  if (!file.empty()) files.emplace_back(fs::path(QUORBIT_TEST_DATA) / "xrechnung" / file, type);
  return testsupport::MailWithAttachments(subject, files);
}

// Told apart in the folder by size and arrival time alone.
std::string withoutMessageID(std::string message) {
  const size_t at = message.find("Message-ID: ");
  // The length runs from the start of the header through its line end, which the +2 covers; a
  // leftover empty line would end the header block early. The header has to be present: otherwise
  // at is npos and erase throws std::out_of_range.
  message.erase(at, message.find("\r\n", at) + 2 - at);
  return message;
}

// The search resumes one character after each hit, so overlapping occurrences count too: "aa" is
// found twice in "aaa".
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

enum class Provider { kExchange, kGmail };

struct Case {
  std::string name;
  Provider provider;
  std::string action;  // copy or move
};

// GoogleTest finds this by argument-dependent lookup and shows the name for a parameter instead of
// its raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// A token endpoint issuing tok-1, tok-2, ... (for two seconds each unless
// told otherwise), and the model server letting in only those issued, not
// run out and not revoked.
class HostedMailbox : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so endpoint_ can be scripted. A test
  // wanting another lifetime calls IssueTokens again before it launches the service.
  HostedMailbox() { IssueTokens(2s); }

  void IssueTokens(std::chrono::seconds lifetime) {
    // Kept so that Valid and AllExpired measure with the same lifetime the client reads from
    // expires_in.
    lifetime_ = lifetime;
    std::vector<testsupport::ScriptedHTTPSServer::Answer> answers;
    for (int i = 1; i <= kTokens; ++i) {
      testsupport::ScriptedHTTPSServer::Answer answer;
      answer.body = nlohmann::json{{"access_token", "tok-" + std::to_string(i)},
                                   {"token_type", "Bearer"},
                                   {"expires_in", lifetime.count()}}
                        .dump();
      answers.push_back(std::move(answer));
    }
    endpoint_.Script("/token", std::move(answers));
  }

  void Use(Provider provider) {
    habits_ = provider == Provider::kExchange ? ModelServer::Habits::Exchange()
                                              : ModelServer::Habits::Gmail();
    // The callback looks at the fixture's state whenever it is called, so expiry and revocation
    // take effect without setting the habits again.
    habits_.acceptsToken = [this](const std::string& user, const std::string& token) {
      return user == kUser && Valid(token);
    };
    server_.SetHabits(habits_);
  }

  bool Valid(const std::string& token) const {
    if (token.rfind("tok-", 0) != 0) return false;
    // The number in a token is also the position of the request that fetched it: tok-3 needs at
    // least three requests, revokedThrough_ below 3, and less than lifetime_ gone by since the
    // third. Text that is no number parses as 0, which is never above revokedThrough_ and so is
    // refused.
    const size_t n = std::strtoul(token.c_str() + 4, nullptr, 10);
    const auto issued = endpoint_.Requests();
    return n > revokedThrough_ && n <= issued.size() &&
           std::chrono::steady_clock::now() < issued[n - 1].at + lifetime_;
  }

  // Every token issued so far is refused from now on.
  void RevokeAll() { revokedThrough_ = endpoint_.Requests().size(); }

  // The token last issued has run out.
  bool AllExpired() const {
    // Looking at the last token is enough, as it was issued latest and the lifetime is the same
    // for all. Before the first request the answer is false, so waiting for this also waits for a
    // token to exist.
    const auto issued = endpoint_.Requests();
    return !issued.empty() && std::chrono::steady_clock::now() >= issued.back().at + lifetime_;
  }

  // Has to run before Launch, which passes the path of this file. The port and the token URL come
  // from the two local servers. A value of auth other than oauth2 selects the password, and an
  // empty action leaves both action keys out, so that the service falls back on its default.
  void Configure(const std::string& auth, const std::string& action) {
    const fs::path config = dir_.Path() / "config.yaml";
    std::ofstream out(config);
    out << "imap:\n  host: 127.0.0.1\n  port: " << server_.Port() << "\n  username: " << kUser
        << "\n  tls: false\n  insecure_plaintext: true\n";
    if (auth == "oauth2") {
      out << "  auth: oauth2\n  oauth2:\n    token_url: " << endpoint_.URL("/token")
          << "\n    client_id: quorbit-test\n    client_secret: geheim\n"
             "    scope: https://outlook.office365.com/.default\n";
    } else {
      out << "  password: geheim\n";
    }
    // The state file lies in the fixture's directory and so outlives a single run: a service
    // started again in the same test finds what the one before it left.
    out << "scanner:\n  reconnect_delay_seconds: 1\n  state_file_path: "
        << dir_.PathOf("state.json") << "\n";
    if (!action.empty()) out << "  action: " << action << "\n  action_folder: " << kFolder << "\n";
    // Closing writes out the buffered text before a service can read it. The file holds a secret,
    // and its permissions are then narrowed to reading and writing by the owner.
    out.close();
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  }

  // Runs the binary with the fixed arguments first and extra after them. SSL_CERT_FILE points the
  // child at the test CA for the HTTPS token endpoint, while HOME and XDG_CACHE_HOME keep its
  // files inside the temporary directory.
  std::unique_ptr<testsupport::BackgroundProcess> Launch(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--config", dir_.PathOf("config.yaml"), "--log-format=json",
                                     "--apply", "--debug=imap"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<testsupport::BackgroundProcess>(
        QUORBIT_BINARY, args, dir_.Path().string(),
        std::map<std::string, std::string>{{"SSL_CERT_FILE", testsupport::SharedTLSFiles().caFile},
                                           {"HOME", dir_.Path().string()},
                                           {"XDG_CACHE_HOME", dir_.PathOf("cache")}});
  }

  // Returns once the startup scan is logged as complete, so mail delivered after this call meets a
  // service past that stage. A service expected to fail at start goes through Launch instead.
  void Start(const std::vector<std::string>& extra = {}) {
    service_ = Launch(extra);
    ASSERT_TRUE(service_->WaitForOutput("startup scan complete", 60s))
        << service_->Out() << service_->Err();
  }

  // Every message delivered so far was read and the one connection idles
  // again, after dealing with them: a stop now cuts nothing short.
  void Settle() {
    // Both conditions are needed in the same check. Idling alone may hold before new mail has been
    // noticed, and a fetched body alone does not show that the work on that message is finished.
    EXPECT_TRUE(server_.WaitUntil([&] {
      return server_.Idling() > 0 &&
             std::all_of(delivered_.begin(), delivered_.end(),
                         [&](uint32_t uid) { return server_.BodyFetches(uid) > 0; });
    })) << "not every message was dealt with";
  }

  void Stop() {
    Settle();
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(30s), 0) << "a requested stop is a clean stop";
    // Read after the process has ended, so the output is complete. Adding it to log_ lets Log span
    // several runs, and the reset below keeps this run from being counted twice.
    log_ += service_->Out();
    transcript_ += service_->Err();
    service_.reset();
  }

  std::string Log() const { return log_ + (service_ ? service_->Out() : ""); }

  void TearDown() override {
    // service_ is still set when an ASSERT ended the test before Stop, so the output of the
    // running process is added to that of the finished ones.
    if (HasFailure()) {
      std::cout << "service log:\n"
                << Log() << "\nIMAP transcript:\n"
                << transcript_ << (service_ ? service_->Err() : "") << "\n";
    }
    service_.reset();
  }

  // Subject -> how many messages of the folder carry it.
  std::map<std::string, int> Subjects(const std::string& folder) const {
    // A folder that does not exist yields an empty map, which lets a test poll for it before the
    // service has created it.
    std::map<std::string, int> out;
    for (const auto& m : server_.Messages(folder).value_or(std::vector<ModelServer::Stored>{}))
      ++out[m.subject];
    return out;
  }

  // Two invoices with Message-ID, one without, two messages that are none;
  // the UIDs of the invoices.
  std::vector<uint32_t> DeliverMix(const std::string& suffix) {
    // Each mix arrives a minute after the one before: the invoices without
    // Message-ID, equal in size, are told apart by their arrival alone.
    const auto arrival = arrivals_ + std::chrono::minutes(++mixes_);
    const auto deliver = [&](const std::string& body) { return server_.Deliver(body, arrival); };
    std::vector<uint32_t> invoices;
    invoices.push_back(deliver(mail("ubl-" + suffix, "01.01a-INVOICE_ubl.xml", "application/xml")));
    invoices.push_back(
        deliver(mail("facturx-" + suffix, "EN16931_Einfach.pdf", "application/pdf")));
    invoices.push_back(deliver(
        withoutMessageID(mail("no-id-" + suffix, "01.01a-INVOICE_ubl.xml", "application/xml"))));
    // All five messages go into delivered_, because Settle also waits for the two without an
    // invoice, while the caller gets the three invoices alone.
    delivered_.insert(delivered_.end(), invoices.begin(), invoices.end());
    delivered_.push_back(deliver(mail("plain-pdf-" + suffix, "pdf_plain.pdf", "application/pdf")));
    delivered_.push_back(deliver(mail("text-" + suffix, "", "")));
    return invoices;
  }

  // The expected content of the folder, each subject exactly once; suffixes 1 and 2 give six
  // entries. Compared as a whole with Subjects, it fails on a missing invoice, on a duplicate and
  // on a message that is no invoice.
  static std::map<std::string, int> Invoices(const std::vector<std::string>& suffixes) {
    std::map<std::string, int> out;
    for (const auto& s : suffixes) {
      for (const auto* name : {"ubl-", "facturx-", "no-id-"}) out[name + s] = 1;
    }
    return out;
  }

  // Declared before server_ and therefore destroyed after it, since the server's token callback
  // reads the requests made here.
  testsupport::ScriptedHTTPSServer endpoint_;
  ModelServer server_;
  ModelServer::Habits habits_;
  testsupport::TempDir dir_{"quorbit-hosted"};
  // Null before Start and after Stop; Log and TearDown rely on that.
  std::unique_ptr<testsupport::BackgroundProcess> service_;
  std::string log_;
  std::string transcript_;
  std::vector<uint32_t> delivered_;  // INBOX UIDs
  // Lies an hour back, so the mixes, one and two minutes later, still arrive in the past.
  const std::chrono::system_clock::time_point arrivals_ = std::chrono::system_clock::now() - 1h;
  int mixes_ = 0;
  std::chrono::seconds lifetime_{0};
  // The highest token number refused as revoked. Numbering starts at 1, so 0 revokes none. Atomic
  // because the test sets it while the server may be checking a token.
  std::atomic<size_t> revokedThrough_{0};
};

class HostedFolderAction : public HostedMailbox, public ::testing::WithParamInterface<Case> {};

TEST_P(HostedFolderAction, EachInvoiceLandsOnceThroughExpiredTokenAndRestart) {
  const Case& c = GetParam();
  const bool move = c.action == "move";
  Use(c.provider);
  Configure("oauth2", c.action);
  std::vector<uint32_t> invoices = DeliverMix("1");
  // Taken before the service starts, as a move takes the invoices out of the INBOX.
  const auto inboxBefore = Subjects("INBOX");

  Start();
  ASSERT_TRUE(server_.WaitUntil([&] { return Subjects(kFolder) == Invoices({"1"}); }))
      << "folder holds: " << ::testing::PrintToString(Subjects(kFolder));
  EXPECT_TRUE(server_.Subscribed(kFolder));
  if (move) {
    for (const auto& [subject, n] : Invoices({"1"}))
      EXPECT_EQ(Subjects("INBOX").count(subject), 0u) << subject;
  } else {
    // The copy leaves every message where it was (on Gmail: one more label).
    for (const auto& [subject, n] : inboxBefore)
      EXPECT_EQ(Subjects("INBOX")[subject], n) << subject;
  }
  if (c.provider == Provider::kGmail) {
    // Checked for both actions: on Gmail a moved message, too, stays in All Mail, and with an
    // unchanged count.
    for (const auto& [subject, n] : inboxBefore)
      EXPECT_EQ(Subjects("[Gmail]/All Mail")[subject], n) << subject;
  }

  // The token runs out while the connection is up; the server then drops
  // it, and mail arrives meanwhile.
  const int renewed = count(Log(), "\"msg\":\"oauth2 token renewed\"");
  const size_t signIns = server_.SignIns().size();
  ASSERT_TRUE(server_.WaitUntil([&] { return AllExpired(); }));
  server_.DropConnections("Server shutting down", [&] {
    for (uint32_t uid : DeliverMix("2")) invoices.push_back(uid);
  });
  ASSERT_TRUE(server_.WaitUntil([&] {
    return Subjects(kFolder) == Invoices({"1", "2"});
  })) << "folder holds: "
      << ::testing::PrintToString(Subjects(kFolder));
  EXPECT_GT(count(Log(), "\"msg\":\"oauth2 token renewed\""), renewed) << "no renewal logged";
  const auto after = server_.SignIns();
  ASSERT_GT(after.size(), signIns) << "no sign-in after the connection was dropped";
  // The earlier size is the index of the first sign-in since then: with one before the drop, that
  // is after[1]. It has to be accepted straight away, so the service must replace the expired
  // token before it signs in, not after a refusal.
  EXPECT_TRUE(after[signIns].accepted) << "the reconnect signed in with " << after[signIns].token;

  // Restarts, the last of them scanning everything again, add nothing.
  Stop();
  Start();
  Stop();
  Start({"--force"});
  Stop();
  EXPECT_EQ(Subjects(kFolder), Invoices({"1", "2"}));
  for (uint32_t uid : invoices) EXPECT_EQ(server_.Copies(uid), 1) << "UID " << uid;
  if (move) {
    for (const auto& [subject, n] : Invoices({"1", "2"}))
      EXPECT_EQ(Subjects("INBOX").count(subject), 0u) << subject;
  } else {
    for (const auto& [subject, n] : Invoices({"1", "2"}))
      EXPECT_EQ(Subjects("INBOX")[subject], 1) << subject;
  }
  // Covers the restarts as well: with tokens lasting two seconds, no run may present one left over
  // from an earlier run after it has expired.
  for (const auto& s : server_.SignIns()) {
    EXPECT_TRUE(s.accepted) << s.mechanism << " with " << s.token << " refused";
    EXPECT_EQ(s.mechanism, c.provider == Provider::kGmail ? "OAUTHBEARER" : "XOAUTH2");
  }
  // Log holds the output of all the runs by now. The dropped connection is part of it, so a
  // reconnect must not be reported at level ERROR.
  for (const auto& record : testsupport::JSONRecords(Log())) {
    if (record.value("level", "") == "ERROR")
      ADD_FAILURE() << "unexpected ERROR: " << record.dump();
  }
}

// The lambda's result becomes part of the test name, so names must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, HostedFolderAction,
                         ::testing::Values(Case{"ExchangeCopy", Provider::kExchange, "copy"},
                                           Case{"ExchangeMove", Provider::kExchange, "move"},
                                           Case{"GmailCopy", Provider::kGmail, "copy"},
                                           Case{"GmailMove", Provider::kGmail, "move"}),
                         [](const auto& p) { return p.param.name; });

// A token the server refuses before its time (revoked) is renewed once, at
// the same sign-in: the reconnect goes through and mail keeps landing.
class HostedRevokedToken : public HostedMailbox, public ::testing::WithParamInterface<Provider> {};

TEST_P(HostedRevokedToken, IsRenewedAtTheSignInThatMetTheRefusal) {
  // An hour rules out expiry during the test, which leaves revocation as the reason for a refusal.
  IssueTokens(3600s);
  Use(GetParam());
  Configure("oauth2", "copy");
  DeliverMix("1");
  Start();
  ASSERT_TRUE(server_.WaitUntil([&] { return Subjects(kFolder) == Invoices({"1"}); }));
  Settle();
  // Revoked after the first mix is settled and before the connection drops, so the reconnect still
  // holds a token that is current by its own clock.
  RevokeAll();
  server_.DropConnections("", [&] { DeliverMix("2"); });
  ASSERT_TRUE(server_.WaitUntil([&] {
    return Subjects(kFolder) == Invoices({"1", "2"});
  })) << "folder holds: "
      << ::testing::PrintToString(Subjects(kFolder));
  Stop();
  std::vector<std::pair<std::string, bool>> signIns;
  for (const auto& s : server_.SignIns()) signIns.emplace_back(s.token, s.accepted);
  // The whole history in order: the start, the reconnect with the revoked token, and the renewal.
  // After the revocation revokedThrough_ is 1, so Valid refuses tok-1 and accepts tok-2. A second
  // try with tok-1 or a further token would break the equality.
  EXPECT_EQ(signIns, (std::vector<std::pair<std::string, bool>>{
                         {"tok-1", true}, {"tok-1", false}, {"tok-2", true}}));
  // Fetching the first token is logged with the same message, so two tokens make two lines.
  EXPECT_EQ(count(Log(), "\"msg\":\"oauth2 token renewed\""), 2);
  for (const auto& record : testsupport::JSONRecords(Log())) {
    if (record.value("level", "") == "ERROR")
      ADD_FAILURE() << "unexpected ERROR: " << record.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(, HostedRevokedToken,
                         ::testing::Values(Provider::kExchange, Provider::kGmail),
                         [](const auto& p) {
                           return std::string(p.param == Provider::kExchange ? "Exchange"
                                                                             : "Gmail");
                         });

// What Exchange refuses ends the service at start with the reason.
struct Refusal {
  std::string name;
  std::string auth;    // oauth2 or password
  std::string action;  // empty: the default, the keyword
  // The exit status the process has to end with.
  int status;
  std::vector<std::string> reasons;  // each in one ERROR record
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class ExchangeRefusal : public HostedMailbox, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ExchangeRefusal, EndsAtStartWithTheReason) {
  const Refusal& r = GetParam();
  Use(Provider::kExchange);
  Configure(r.auth, r.action);
  const uint32_t invoice =
      server_.Deliver(mail("ubl", "01.01a-INVOICE_ubl.xml", "application/xml"));
  // Not Start, which would wait for a startup scan that is not reached here. The process is local
  // to the test, so its output is copied to log_ and transcript_ by hand for TearDown to print.
  auto service = Launch({});
  EXPECT_EQ(service->Wait(60s), r.status);
  log_ = service->Out();
  transcript_ = service->Err();
  std::string errors;
  for (const auto& record : testsupport::JSONRecords(service->Out())) {
    if (record.value("level", "") == "ERROR") errors += record.dump() + "\n";
  }
  for (const auto& reason : r.reasons)
    EXPECT_NE(errors.find(reason), std::string::npos) << reason << " not in\n" << errors;
  // No value means that the folder does not exist, which is stricter than finding it empty.
  EXPECT_FALSE(server_.Messages(kFolder).has_value()) << "nothing was created";
  EXPECT_EQ(server_.Copies(invoice), 0);
  // Not even an attempt at setting a flag may reach the invoice, so the refusal has to come before
  // any message is changed.
  EXPECT_EQ(server_.StoreAttempts(invoice), 0);
  if (r.auth == "password") {
    const auto signIns = server_.SignIns();
    // Fatal, because the lines below index the first entry.
    ASSERT_EQ(signIns.size(), 1u) << "AUTHENTICATE PLAIN once after LOGIN was refused";
    EXPECT_EQ(signIns[0].mechanism, "PLAIN");
    EXPECT_EQ(signIns[0].user, kUser);
  }
}

// The first case leaves the action to the default and expects status 2 with an error naming copy
// and move as well. The second configures copy, so that the password is what stops it, with status
// 1.
INSTANTIATE_TEST_SUITE_P(
    , ExchangeRefusal,
    ::testing::Values(Refusal{"KeywordAction", "oauth2", "", 2, {"keywords", "copy", "move"}},
                      Refusal{"Password",
                              "password",
                              "copy",
                              1,
                              {"Basic authentication is disabled.", "AUTHENTICATE PLAIN"}}),
    [](const auto& p) { return p.param.name; });

}  // namespace
