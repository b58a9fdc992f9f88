// The copy and move actions against a scripted server that answers as
// Exchange Online does: no keywords kept, no CONDSTORE, COPYUID and MOVE, a
// BYE in the middle of IDLE. The script names every command the service may
// send, so a message copied or moved twice, or one that is no invoice, is a
// mismatch: each invoice lands in the folder exactly once across the first
// scan, a reconnect, a restart and (for copy) a --force scan.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "background_process.h"
#include "scripted_server.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScriptedServer;

const std::string kCapabilities =
    "IMAP4 IMAP4rev1 AUTH=PLAIN AUTH=XOAUTH2 SASL-IR UIDPLUS MOVE ID UNSELECT CHILDREN IDLE "
    "NAMESPACE LITERAL+";

std::string message(const std::string& id, bool invoice, bool infoMark = false) {
  std::string m = "From: a@lieferant.example\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
                  "@lieferant.example>\r\nMIME-Version: 1.0\r\n";
  if (infoMark) m += "X-Quorbit-Info: user-guide-v1\r\n";
  if (!invoice) return m + "Content-Type: text/plain\r\n\r\nHallo.\r\n";
  return m +
         "Content-Type: application/xml; name=\"invoice.xml\"\r\n\r\n"
         "<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\" "
         "xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\">"
         "<cbc:CustomizationID>urn:cen.eu:en16931:2017</cbc:CustomizationID></Invoice>\r\n";
}

// INBOX as the script shows it: UID → message. UID 2 is the info message
// (a full scan sees its mark, a search finds it by its header), 5 an invoice
// delivered again after 1 was done.
const std::map<int, std::string> kInbox = {
    {1, message("r1", true)},  {2, message("info", false, true)}, {3, message("r3", true)},
    {4, message("r4", true)},  {5, message("r1", true)},          {6, message("r6", true)},
    {7, message("n7", false)},
};

class ExchangeFolderAction : public ::testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<testsupport::BackgroundProcess> Start(const std::vector<std::string>& extra) {
    const fs::path config = dir_.Path() / "config.yaml";
    std::ofstream(config) << "imap:\n  host: 127.0.0.1\n  port: " << server_.Port()
                          << "\n  username: anna@example.org\n  password: geheim\n  tls: false\n"
                             "  insecure_plaintext: true\nscanner:\n  reconnect_delay_seconds: 0\n"
                             "  structure_prefilter: false\n  action: "
                          << GetParam() << "\n  state_file_path: " << dir_.PathOf("state.json")
                          << "\n";
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> args = {"--config", config.string(), "--log-format=json",
                                     "--debug=imap", "--apply"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<testsupport::BackgroundProcess>(
        QUORBIT_BINARY, args, dir_.Path().string(),
        std::map<std::string, std::string>{{"HOME", dir_.Path().string()},
                                           {"XDG_CACHE_HOME", dir_.PathOf("cache")}});
  }

  void Greet() {
    server_.Send("* OK The Microsoft Exchange IMAP4 service is ready.")
        .ExpectRegex("(A\\d+) LOGIN \"anna@example.org\" \"geheim\"")
        .Send("{tag} OK LOGIN completed.");
  }
  void Capabilities() {
    server_.Expect("{tag} CAPABILITY")
        .Send("* CAPABILITY " + kCapabilities)
        .Send("{tag} OK CAPABILITY completed.");
  }
  void Select(int exists, int uidNext) {
    server_.Expect("{tag} SELECT \"INBOX\"")
        .Send("* " + std::to_string(exists) + " EXISTS")
        .Send("* 0 RECENT")
        .Send("* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft $MDNSent)")
        .Send(
            "* OK [PERMANENTFLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft $MDNSent)] "
            "Permanent flags")
        .Send("* OK [UIDVALIDITY 14] UIDVALIDITY value")
        .Send("* OK [UIDNEXT " + std::to_string(uidNext) + "] The next unique identifier value")
        .Send("{tag} OK [READ-WRITE] SELECT completed.");
  }
  // The folder as it is listed: the copies of `ids`, UIDs from 1.
  void ReadFolder(const std::vector<std::string>& ids) {
    server_.Expect("{tag} EXAMINE \"XRechnung\"")
        .Send("* " + std::to_string(ids.size()) + " EXISTS")
        .Send("* OK [UIDVALIDITY 15] UIDVALIDITY value")
        .Send("{tag} OK [READ-ONLY] EXAMINE completed.");
    if (ids.empty()) return;
    server_.Expect(
        "{tag} UID FETCH 1:* (UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS "
        "(MESSAGE-ID)])");
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string header = "Message-ID: <" + ids[i] + "@lieferant.example>\r\n\r\n";
      const std::string n = std::to_string(i + 1);
      server_
          .Send("* " + n + " FETCH (UID " + n +
                " RFC822.SIZE 500 INTERNALDATE \"05-Mar-2024 14:07:09 +0100\" "
                "BODY[HEADER.FIELDS (MESSAGE-ID)] {" +
                std::to_string(header.size()) + "}")
          .SendRaw(header)
          .Send(")");
    }
    server_.Send("{tag} OK FETCH completed.");
  }
  // Sizes, then bodies, of `uids` in one command each.
  void FetchAhead(const std::string& set, const std::vector<int>& uids) {
    server_.Expect("{tag} UID FETCH " + set + " (UID RFC822.SIZE)");
    for (int uid : uids) {
      server_.Send("* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
                   " RFC822.SIZE " + std::to_string(kInbox.at(uid).size()) + ")");
    }
    server_.Send("{tag} OK FETCH completed.")
        .Expect("{tag} UID FETCH " + set + " (UID BODY.PEEK[])");
    for (int uid : uids) Body(uid);
    server_.Send("{tag} OK FETCH completed.");
  }
  void FetchOne(int uid) {
    server_.Expect("{tag} UID FETCH " + std::to_string(uid) + " BODY.PEEK[]");
    Body(uid);
    server_.Send("{tag} OK FETCH completed.");
  }
  void Body(int uid) {
    const std::string& m = kInbox.at(uid);
    server_
        .Send("* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" +
              std::to_string(m.size()) + "}")
        .SendRaw(m)
        .Send(")");
  }
  // The one copy or move of `set`, which the server maps to `targets`.
  void Transfer(const std::string& set, const std::string& targets) {
    if (GetParam() == "copy") {
      server_.Expect("{tag} UID COPY " + set + " \"XRechnung\"")
          .Send("{tag} OK [COPYUID 15 " + set + " " + targets + "] COPY completed.");
    } else {
      server_.Expect("{tag} UID MOVE " + set + " \"XRechnung\"")
          .Send("* OK [COPYUID 15 " + set + " " + targets + "] MOVE completed.")
          .Send("{tag} OK MOVE completed.");
    }
  }
  void Search(const std::string& command, const std::string& found) {
    server_.Expect("{tag} UID SEARCH " + command)
        .Send("* SEARCH" + found)
        .Send("{tag} OK SEARCH completed.");
  }
  void InfoFound() { Search("HEADER X-Quorbit-Info \"user-guide-v1\"", " 2"); }
  void IdleUntilStopped() {
    server_.Expect("{tag} IDLE")
        .Send("+ IDLE accepted, awaiting DONE command.")
        .Expect("DONE")
        .Send("{tag} OK IDLE completed.");
  }

  ScriptedServer server_;
  testsupport::TempDir dir_{"quorbit-exchange"};
};

TEST_P(ExchangeFolderAction, EveryInvoiceLandsInTheFolderOnce) {
  const bool move = GetParam() == "move";
  // First run: the folder is made, read (empty), the three messages scanned
  // and the two invoices sent with one command.
  Greet();
  Capabilities();
  server_.Expect("{tag} LIST \"\" \"XRechnung\"").Send("{tag} OK LIST completed.");
  server_.Expect("{tag} CREATE \"XRechnung\"").Send("{tag} OK CREATE completed.");
  server_.Expect("{tag} SUBSCRIBE \"XRechnung\"").Send("{tag} OK SUBSCRIBE completed.");
  ReadFolder({});
  Select(3, 4);
  Search("ALL", " 1 2 3");
  FetchAhead("1:3", {1, 2, 3});
  Transfer("1,3", "1:2");
  Search("UID 4:*", " 3");
  // Exchange ends an idle connection with BYE.
  server_.Expect("{tag} IDLE")
      .Send("+ IDLE accepted, awaiting DONE command.")
      .Send("* BYE Connection is closed. 13")
      .Close();

  // The reconnect reads the folder again. Of the mail that came meanwhile,
  // 4 is sent and 5, held already, is not.
  server_.NextConnection();
  Greet();
  Select(move ? 3 : 5, 6);
  ReadFolder({"r1", "r3"});
  Select(move ? 3 : 5, 6);
  Search("UID 4:*", " 4 5");
  FetchOne(4);
  // The fresh connection knows no capabilities yet: a move asks for them.
  if (move) Capabilities();
  Transfer("4", "3");
  FetchOne(5);
  Search("UID 6:*", " 5");
  IdleUntilStopped();

  // A restart: with copy a --force scan of everything, which sends nothing;
  // with move the new mail, of which 6 is moved and 7 is no invoice.
  server_.NextConnection();
  Greet();
  Capabilities();
  server_.Expect("{tag} LIST \"\" \"XRechnung\"")
      .Send("* LIST (\\HasNoChildren) \"/\" XRechnung")
      .Send("{tag} OK LIST completed.");
  ReadFolder({"r1", "r3", "r4"});
  if (move) {
    Select(4, 8);
    InfoFound();
    Search("UID 6:*", " 6 7");
    FetchOne(6);
    Transfer("6", "4");
    FetchOne(7);
    Search("UID 8:*", " 7");
  } else {
    Select(5, 6);
    Search("ALL", " 1 2 3 4 5");
    FetchAhead("1:5", {1, 2, 3, 4, 5});
    Search("UID 6:*", " 5");
  }
  IdleUntilStopped();
  server_.Start();

  auto first = Start({});
  ASSERT_TRUE(first->WaitForErrors("S: + IDLE accepted", 30s, 2)) << first->Out() << first->Err();
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(30s), 0) << first->Out() << first->Err();
  const std::string out = first->Out();
  EXPECT_NE(out.find("\"msg\":\"folder created\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"tagged\":true,\"action\":\"" + GetParam() +
                     "\",\"folder\":\"XRechnung\",\"copy_uid\":3"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"already_in_folder\":true"), std::string::npos) << out;
  EXPECT_EQ(out.find("mailbox not watched"), std::string::npos)
      << "no keywords kept is no reason to stop copy or move: " << out;

  auto second = Start(move ? std::vector<std::string>{} : std::vector<std::string>{"--force"});
  ASSERT_TRUE(second->WaitForErrors("S: + IDLE accepted", 30s)) << second->Out() << second->Err();
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(30s), 0) << second->Out() << second->Err();
  for (const auto& mismatch : server_.Finish(10s))
    ADD_FAILURE() << mismatch << "\n" << first->Err() << second->Err();
}

INSTANTIATE_TEST_SUITE_P(Actions, ExchangeFolderAction, ::testing::Values("copy", "move"),
                         [](const auto& action) { return action.param; });

}  // namespace
