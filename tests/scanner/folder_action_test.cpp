// The copy and move actions: one command per group, the copy's UID in the
// message's line, failures kept for a retry, and no message copied into a
// folder that holds it already.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <span>

#include "examination/in_process_examiner.h"
#include "imapclient/errors.h"
#include "invoice_xml.h"
#include "log/new_handler.h"
#include "scanner/folder_contents.h"
#include "scanner/scanner.h"

namespace {

using imapclient::StoredMessage;
using imapclient::UID;

// A message with Message-ID <m`uid`@example> unless `withID` is false.
std::string mail(UID uid, bool invoice, bool withID = true) {
  std::string m = "From: rechnung@lieferant.example\r\nSubject: R" + std::to_string(uid) + "\r\n";
  if (withID) m += "Message-ID: <m" + std::to_string(uid) + "@example>\r\n";
  m += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\nHallo\r\n";
  if (invoice) {
    m += "--b\r\nContent-Type: application/xml\r\nContent-Disposition: attachment; "
         "filename=\"r.xml\"\r\n\r\n" +
         std::string(kInvoiceXML) + "\r\n";
  }
  return m + "--b--\r\n";
}

// Copies and moves as a server with COPYUID would: the copies get UIDs from
// 100 on. Refuses, when told, the messages in `refusedUIDs` (and so every
// command that names one) or every command with `failure`.
class FakeIMAP : public imapclient::IMAPAPI {
 public:
  base::Result<std::string> FetchBody(const base::Context&, UID uid) override {
    std::lock_guard lock(mu_);
    auto it = bodies.find(uid);
    if (it == bodies.end()) return imapclient::ErrMessageNotFound;
    return it->second;
  }
  base::Result<std::vector<UID>> SearchUIDs(const base::Context&,
                                            const imapclient::SearchCriteria&) override {
    std::lock_guard lock(mu_);
    std::vector<UID> all;
    for (const auto& [uid, body] : bodies) all.push_back(uid);
    return all;
  }
  base::Error Store(const base::Context&, UID, imapclient::FlagOp,
                    const std::vector<imapclient::Flag>&) override {
    std::lock_guard lock(mu_);
    ++stores;
    return {};
  }
  base::Result<imapclient::CopyResult> CopyUIDs(const base::Context&, std::span<const UID> uids,
                                                std::string_view folder) override {
    return transfer("copy", uids, folder);
  }
  base::Result<imapclient::CopyResult> MoveUIDs(const base::Context&, std::span<const UID> uids,
                                                std::string_view folder) override {
    return transfer("move", uids, folder);
  }
  // The size and INTERNALDATE put into `stamps`.
  base::Result<std::vector<StoredMessage>> DescribeUIDs(const base::Context&,
                                                        std::span<const UID> uids) override {
    std::lock_guard lock(mu_);
    ++describes;
    std::vector<StoredMessage> found;
    for (const UID uid : uids) {
      if (auto it = stamps.find(uid); it != stamps.end()) found.push_back(it->second);
    }
    return found;
  }

  std::map<UID, std::string> bodies;
  std::vector<std::pair<std::string, std::vector<UID>>> calls;  // verb, UIDs
  std::map<UID, UID> copies;                                    // source → copy
  std::set<UID> refusedUIDs;
  base::Error failure;
  int stores = 0;
  std::map<UID, StoredMessage> stamps;
  int describes = 0;

 private:
  base::Result<imapclient::CopyResult> transfer(const std::string& verb, std::span<const UID> uids,
                                                std::string_view folder) {
    std::lock_guard lock(mu_);
    EXPECT_EQ(folder, "XRechnung");
    calls.emplace_back(verb, std::vector<UID>(uids.begin(), uids.end()));
    if (failure) return failure;
    for (const UID uid : uids) {
      if (refusedUIDs.count(uid) > 0)
        return base::Wrap("copy to XRechnung: NO [OVERQUOTA] full", imapclient::ErrServerNO);
    }
    imapclient::CopyResult result{.newUIDs = {}, .validity = 7};
    for (const UID uid : uids) {
      const UID copy = 100 + static_cast<UID>(copies.size());
      copies[uid] = copy;
      result.newUIDs[uid] = copy;
      if (verb == "move") bodies.erase(uid);
    }
    return result;
  }
  std::mutex mu_;
};

enum class Format { kPlain, kColour, kJSON };

struct Harness {
  FakeIMAP imap;
  examination::InProcessExaminer examiner;
  scanner::FolderContents folder;
  base::StringWriter out;
  scanner::Settings settings;
  Format format;

  explicit Harness(scanner::Action action, bool apply = true, Format f = Format::kPlain)
      : format(f) {
    settings.imap = &imap;
    settings.messageExaminer = &examiner;
    settings.action = action;
    settings.keyword = "vemla-xrechnung";
    settings.folder = "XRechnung";
    settings.folderContents = &folder;
    settings.dryRun = !apply;
    settings.logger = logging::Logger(logging::NewHandler(format == Format::kJSON     ? "json"
                                                          : format == Format::kColour ? "colorterm"
                                                                                      : "plain",
                                                          logging::kDebug, out));
  }

  // The lines without the time (plain) or the time field (JSON).
  std::vector<std::string> Lines() const {
    static const std::regex jsonTime(R"(^\{"time":"[^"]*",)");
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t nl; (nl = out.Text().find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = out.Text().substr(start, nl - start);
      result.push_back(format == Format::kJSON ? std::regex_replace(line, jsonTime, "{")
                                               : line.substr(19));
    }
    return result;
  }
  // The lines that name `text`.
  std::vector<std::string> LinesWith(const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& line : Lines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }
};

TEST(FolderContents, TellsACopyByMessageIDOrElseBySizeAndDate) {
  scanner::FolderContents folder;
  folder.AddAll(
      {{.uid = 1, .messageID = "<a@x>", .size = 10, .internalDate = "01-Mar-2024"},
       {.uid = 2, .messageID = "", .size = 20, .internalDate = " 5-Mar-2024 10:00:00 +0100"},
       {.uid = 3, .messageID = "", .size = 30, .internalDate = ""}});
  struct Case {
    const char* name;
    StoredMessage message;
    bool held;
  } cases[] = {
      {"same Message-ID", {.uid = 9, .messageID = "<a@x>", .size = 1, .internalDate = "x"}, true},
      {"Message-ID with spaces",
       {.uid = 9, .messageID = " <a@x> ", .size = 0, .internalDate = ""},
       true},
      {"other Message-ID, same size and date",
       {.uid = 9, .messageID = "<b@x>", .size = 20, .internalDate = " 5-Mar-2024 10:00:00 +0100"},
       false},
      {"no Message-ID, same size and date",
       {.uid = 9, .messageID = "", .size = 20, .internalDate = "5-Mar-2024 10:00:00 +0100"},
       true},
      {"no Message-ID, other size",
       {.uid = 9, .messageID = "", .size = 21, .internalDate = " 5-Mar-2024 10:00:00 +0100"},
       false},
      {"no Message-ID, no date",
       {.uid = 9, .messageID = "", .size = 30, .internalDate = ""},
       false},
      {"a copy with Message-ID does not stand for one without",
       {.uid = 9, .messageID = "", .size = 10, .internalDate = "01-Mar-2024"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(folder.Holds(c.message), c.held);
  }
  EXPECT_EQ(folder.Count(), 2u);
  folder.Add({.uid = 4, .messageID = "<new@x>", .size = 0, .internalDate = ""});
  EXPECT_TRUE(folder.Holds({.uid = 9, .messageID = "<new@x>", .size = 0, .internalDate = ""}));
}

// The invoices of a scan go to the folder with one command, each line
// naming its copy; the others stay where they are. Preview mode sends
// nothing and says what it would do.
TEST(FolderAction, AScanCopiesOrMovesTheInvoicesOfAGroupTogether) {
  struct Case {
    scanner::Action action;
    bool apply;
    std::string verb;  // of the command, empty: none
    std::string mark;  // at the end of an invoice's line
  } cases[] = {
      {scanner::Action::kCopy, true, "copy", "✓ copied to XRechnung"},
      {scanner::Action::kMove, true, "move", "✓ moved to XRechnung"},
      {scanner::Action::kCopy, false, "", "○ would copy to XRechnung"},
      {scanner::Action::kMove, false, "", "○ would move to XRechnung"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark);
    Harness h(c.action, c.apply);
    for (UID uid = 1; uid <= 10; ++uid)
      h.imap.bodies[uid] = mail(uid, uid == 2 || uid == 5 || uid == 9);
    auto s = scanner::Scanner::New(h.settings);
    UID through = 0;
    ASSERT_FALSE(s.ScanAll(base::Background(), &through));
    EXPECT_EQ(through, 10u);
    EXPECT_EQ(h.imap.stores, 0) << "no keyword with copy or move";
    if (c.verb.empty()) {
      EXPECT_TRUE(h.imap.calls.empty());
    } else {
      using Calls = std::vector<std::pair<std::string, std::vector<UID>>>;
      EXPECT_EQ(h.imap.calls, (Calls{{c.verb, {2, 5, 9}}}));
    }
    const auto lines = h.LinesWith(" | R");
    ASSERT_EQ(lines.size(), 3u) << h.out.Text();
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string copyUID = c.apply ? " copy_uid=" + std::to_string(100 + i) : "";
      EXPECT_TRUE(lines[i].ends_with(copyUID + " scan=initial " + c.mark)) << lines[i];
    }
    EXPECT_TRUE(s.TakeUnfinished().empty());
  }
}

// The record of copy and move keeps the keyword's fields and adds which
// action, where, and the copy's UID: in JSON as fields, in the colour format
// in the mark at the end of the line.
TEST(FolderAction, RecordNamesTheActionAndTheCopy) {
  const std::string line = "7 |  | rechnung@lieferant.example | R7";
  struct Case {
    Format format;
    bool apply;
    std::string want;
  } cases[] = {
      {Format::kJSON, true,
       "{\"level\":\"INFO\",\"msg\":\"" + line +
           "\",\"tagged\":true,\"action\":\"copy\",\"folder\":\"XRechnung\",\"copy_uid\":100,"
           "\"scan\":\"idle\"}"},
      {Format::kJSON, false,
       "{\"level\":\"INFO\",\"msg\":\"" + line +
           "\",\"tagged\":false,\"would_tag\":true,\"action\":\"copy\",\"folder\":"
           "\"XRechnung\",\"scan\":\"idle\"}"},
      {Format::kColour, true,
       "\x1b[32m ▸ \x1b[0m" + line +
           " copy_uid=100 scan=idle \x1b[32m✓ copied to XRechnung\x1b[39m"},
      {Format::kColour, false,
       "\x1b[32m ▸ \x1b[0m" + line + " scan=idle \x1b[33m○ would copy to XRechnung\x1b[39m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Harness h(scanner::Action::kCopy, c.apply, c.format);
    h.imap.bodies[7] = mail(7, true);
    auto s = scanner::Scanner::New(h.settings);
    ASSERT_FALSE(s.ProcessUIDWithOptions(base::Background(), 7, false, "idle"));
    EXPECT_EQ(h.Lines(), std::vector<std::string>{c.want});
  }
}

// What the folder holds is not sent again: told by Message-ID, or by size
// and INTERNALDATE for a message without one; a copy made counts at once.
TEST(FolderAction, WhatTheFolderHoldsIsNotSentAgain) {
  Harness h(scanner::Action::kCopy);
  h.imap.bodies[2] = mail(2, true);
  h.imap.bodies[5] = mail(5, true);
  h.imap.bodies[8] = mail(8, true, false);
  h.imap.bodies[9] = mail(9, true, false);
  h.folder.Add({.uid = 1, .messageID = "<m5@example>", .size = 0, .internalDate = ""});
  h.folder.Add(
      {.uid = 2, .messageID = "", .size = 900, .internalDate = "05-Mar-2024 10:00:00 +0100"});
  h.imap.stamps[8] = {
      .uid = 8, .messageID = "", .size = 900, .internalDate = "05-Mar-2024 10:00:00 +0100"};
  h.imap.stamps[9] = {
      .uid = 9, .messageID = "", .size = 901, .internalDate = "05-Mar-2024 10:00:00 +0100"};
  auto s = scanner::Scanner::New(h.settings);
  ASSERT_FALSE(s.ScanAll(base::Background()));
  using Calls = std::vector<std::pair<std::string, std::vector<UID>>>;
  EXPECT_EQ(h.imap.calls, (Calls{{"copy", {2, 9}}}));
  EXPECT_EQ(h.imap.describes, 1) << "one listing for the group's messages without Message-ID";
  EXPECT_EQ(h.LinesWith("already_in_folder=true").size(), 2u) << h.out.Text();

  // A second scan (a --force, a changed UIDVALIDITY) finds everything there.
  h.imap.calls.clear();
  ASSERT_FALSE(s.ScanAll(base::Background()));
  EXPECT_TRUE(h.imap.calls.empty());
  EXPECT_EQ(h.LinesWith("already_in_folder=true").size(), 6u);
  EXPECT_TRUE(s.TakeUnfinished().empty());
}

// A refused group is sent again message by message, so that one refused
// message keeps back only itself; a failure that may have copied (a lost
// connection) is not sent again at once. What failed goes on the retry
// list with an ERROR that says the server's words.
TEST(FolderAction, AFailedCopyIsKeptForRetry) {
  struct Case {
    const char* name;
    std::set<UID> refusedUIDs;
    base::Error failure;
    std::vector<std::vector<UID>> calls;
    std::vector<UID> unfinished;
  } cases[] = {
      {"one refused", {5}, {}, {{2, 5, 9}, {2}, {5}, {9}}, {5}},
      {"connection lost", {}, base::Error::New("imap: connection reset"), {{2, 5, 9}}, {2, 5, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(scanner::Action::kCopy);
    for (UID uid = 1; uid <= 10; ++uid)
      h.imap.bodies[uid] = mail(uid, uid == 2 || uid == 5 || uid == 9);
    h.imap.refusedUIDs = c.refusedUIDs;
    h.imap.failure = c.failure;
    auto s = scanner::Scanner::New(h.settings);
    UID through = 0;
    ASSERT_FALSE(s.ScanAll(base::Background(), &through));
    EXPECT_EQ(through, 10u) << "a failed action is for the retry list, not the resume point";
    std::vector<std::vector<UID>> calls;
    for (const auto& call : h.imap.calls) calls.push_back(call.second);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(s.TakeUnfinished(), c.unfinished);
    const auto errors = h.LinesWith("copy to folder");
    ASSERT_EQ(errors.size(), c.unfinished.size()) << h.out.Text();
    EXPECT_NE(errors[0].find("folder=XRechnung"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.failure ? "connection reset" : "NO [OVERQUOTA] full"),
              std::string::npos)
        << errors[0];
  }
}

// The retry sends the copy, unless the folder holds the message by then (a
// copy whose answer was lost); a message gone meanwhile leaves the list.
TEST(FolderAction, RetryCopiesOnlyWhatTheFolderLacks) {
  Harness h(scanner::Action::kMove);
  h.imap.bodies[5] = mail(5, true);
  h.imap.bodies[6] = mail(6, true);
  h.folder.Add({.uid = 1, .messageID = "<m6@example>", .size = 0, .internalDate = ""});
  auto s = scanner::Scanner::New(h.settings);
  EXPECT_FALSE(s.RetryAction(base::Background(), 5));
  EXPECT_FALSE(s.RetryAction(base::Background(), 6));
  using Calls = std::vector<std::pair<std::string, std::vector<UID>>>;
  EXPECT_EQ(h.imap.calls, (Calls{{"move", {5}}}));
  EXPECT_EQ(h.Lines(),
            (std::vector<std::string>{
                " ▸ moved on retry uid=5 folder=XRechnung copy_uid=100",
                " ▸ already in the folder, nothing sent on retry uid=6 folder=XRechnung"}));
  EXPECT_TRUE(base::Is(s.RetryAction(base::Background(), 5), imapclient::ErrMessageNotFound))
      << "moved away: gone from the mailbox";
  EXPECT_EQ(h.imap.calls.size(), 1u);
}

}  // namespace
