/*
 * Lists the size, internal date and Message-ID of stored messages, either for given UIDs of the
 * selected mailbox or for a whole folder opened read-only. Both ways end in one UID FETCH, whose
 * responses are merged by UID until the command completes. Unlike a fetch that can leave a message
 * out, this one is all or nothing: an unreadable response, or a message without size or date,
 * fails the whole call. A folder has to be examined first, because UID FETCH works on the mailbox
 * currently selected.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "imapclient/client.h"
#include "imapclient/command.h"
#include "imapclient/conn.h"
#include "imapclient/envelope.h"
#include "imapclient/fetch_completeness.h"
#include "imapclient/response_args.h"

namespace imapclient {

namespace {

// A Message-ID header is short; a response beyond this is not one the
// inventory asked for.
constexpr uint64_t kMaxInventoryResponseBytes = 256 << 10;

// PEEK keeps the server from setting \Seen on the messages. The answer names the item without it,
// as BODY[HEADER.FIELDS ...].
constexpr std::string_view kInventoryItems =
    "(UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])";

// What the responses about one message told so far.
struct Seen {
  StoredMessage message;
  // Tell a size or date that arrived from a default value; a size of 0 is a valid answer.
  bool size = false;
  bool date = false;
};

// The Message-ID field of a header section, unfolded and trimmed; empty
// without one.
std::string messageIDOf(std::string_view header) {
  std::string unfolded;
  for (size_t i = 0; i < header.size(); ++i) {
    // A line break followed by a space or tab continues the field. Both break characters are
    // dropped and the blank stays: "Message-ID:\r\n <a@b>" becomes "Message-ID: <a@b>".
    if (header[i] == '\r' && i + 2 < header.size() && header[i + 1] == '\n' &&
        (header[i + 2] == ' ' || header[i + 2] == '\t')) {
      ++i;
      continue;
    }
    unfolded += header[i];
  }
  std::string_view rest = unfolded;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view field = rest.substr(0, end);
    // Moves on before the checks below, so that `continue` cannot loop on the same line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    if (!base::EqualFoldAscii(base::TrimSpace(field.substr(0, colon)), "Message-ID")) continue;
    return std::string(base::TrimSpace(field.substr(colon + 1)));
  }
  return {};
}

// One whole FETCH response ("* 3 FETCH (UID 9 RFC822.SIZE 120 ...)") into
// `seen`; false when it cannot be read.
bool readInventoryFetch(std::string_view whole, std::map<UID, Seen>& seen) {
  const ResponseArgs read = ReadResponseArgs(whole, 4);
  const std::vector<ResponseArg>& args = read.args;
  // A list that was not closed means the response was cut short, so its items cannot be relied on.
  if (args.size() != 4 || !args[0].IsAtom("*") || !args[1].Number() || !args[2].IsAtom("FETCH") ||
      args[3].kind != ResponseArg::Kind::kList || !args[3].closed) {
    return false;
  }
  const std::vector<ResponseArg>& items = args[3].items;
  // Values are collected here first and reach `seen` only after the whole list was read, so a
  // false return leaves `seen` as it was.
  std::optional<UID> uid;
  std::optional<uint64_t> size;
  std::optional<std::string> date;
  std::optional<std::string> header;
  for (size_t i = 0; i < items.size(); i += 2) {
    const ResponseArg& name = items[i];
    // Names and values alternate; a name without a value makes the response unreadable. Unknown
    // items are skipped along with their value.
    if (name.kind != ResponseArg::Kind::kAtom || i + 1 == items.size()) return false;
    const ResponseArg& value = items[i + 1];
    if (name.IsAtom("UID")) {
      auto n = value.Number();
      // IMAP UIDs are nonzero 32-bit numbers; checking first keeps the cast from cutting a larger
      // one down to another message's UID.
      if (!n || *n == 0 || *n > UINT32_MAX) return false;
      uid = static_cast<UID>(*n);
    } else if (name.IsAtom("RFC822.SIZE")) {
      size = value.Number();
      if (!size) return false;
    } else if (name.IsAtom("INTERNALDATE")) {
      if (!value.IsString()) return false;
      date = value.text;
    } else if (base::StartsWithFoldAscii(name.text, "BODY[HEADER.FIELDS")) {
      auto text = value.NString();
      if (!text) return false;
      // NIL counts as an empty header, which gives an empty Message-ID; a value that is no string
      // at all fails above.
      header = text->value_or("");
    }
  }
  // A FETCH without a UID is no answer to the UID FETCH: a flag change.
  if (!uid) return true;
  // Only items present in this response are written, so a message's size and date may come in
  // separate responses.
  Seen& entry = seen[*uid];
  entry.message.uid = *uid;
  if (size) {
    entry.message.size = *size;
    entry.size = true;
  }
  if (date) {
    entry.message.internalDate = std::move(*date);
    entry.date = true;
  }
  if (header) entry.message.messageID = messageIDOf(*header);
  return true;
}

}  // namespace

// Runs the UID FETCH for `set`, which must already be in IMAP set syntax, on the selected mailbox.
// The result is in ascending UID order, as the map is. A UID the server says nothing about is
// simply absent, and a missing Message-ID is no error.
base::Result<std::vector<StoredMessage>> Client::describe(const base::Context& ctx,
                                                          std::string_view set) {
  std::map<UID, Seen> seen;
  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  CommandLine line;
  line.Add(fmt::format("UID FETCH {} {}", set, kInventoryItems));
  base::Error unreadable;
  auto done = RunCommand(*conn_, ctx, tag, line, {"inventory write", "inventory read"},
                         [&](const Response& r) -> base::Error {
                           auto whole = ReadWholeResponse(*conn_, r, kMaxInventoryResponseBytes);
                           if (!whole.Ok()) return whole.Err();
                           if (!IsFetchResponse(r)) return {};
                           if (!*whole || !readInventoryFetch(**whole, seen)) {
                             // Read on, so that the connection stays in step.
                             if (!unreadable)
                               unreadable = base::Errorf("inventory: cannot read {}", r.line);
                           }
                           return {};
                         });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("inventory", err);
  // A message left out would be copied a second time: better none.
  if (unreadable) return unreadable;
  std::vector<StoredMessage> messages;
  for (auto& [uid, entry] : seen) {
    if (!entry.size || !entry.date) {
      return base::Errorf("inventory: no size or date for UID {}", uid);
    }
    messages.push_back(std::move(entry.message));
  }
  return messages;
}

// The result follows UID order, not the order of `uids`, and has one entry per message: 9, 3, 9 is
// asked for as 3, 9.
base::Result<std::vector<StoredMessage>> Client::DescribeUIDs(const base::Context& ctx,
                                                              const std::vector<UID>& uids) {
  if (uids.empty()) return std::vector<StoredMessage>{};
  std::vector<UID> sorted(uids);
  std::sort(sorted.begin(), sorted.end());
  // std::unique only drops neighbours that are equal, hence the sort before it.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return describe(ctx, FormatUIDSet(sorted));
}

base::Result<std::vector<StoredMessage>> Client::FolderInventory(const base::Context& ctx,
                                                                 std::string_view folder) {
  CommandLine line;
  // EXAMINE opens the folder as SELECT does, but read-only.
  line.Add("EXAMINE ");
  if (auto err = line.AddMailbox(folder)) return base::Wrap("examine", err);
  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  // Stays unset when the server reports no count, which must not be taken for an empty folder.
  std::optional<uint32_t> exists;
  MailboxInfo info;
  info.readOnly = true;
  auto done =
      RunCommand(*conn_, ctx, tag, line, {"examine write", "examine read"}, [&](const Response& r) {
        if (auto n = ParseExists(r)) exists = n;
        if (IsUntagged(r) && base::EqualFoldAscii(r.status, "OK")) {
          if (auto v = ExtractBracketedCode(r.rest, "UIDVALIDITY")) {
            // A number that does not parse is stored as 0, the same as one never reported.
            info.uidValidity = ParseUint32(*v).value_or(0);
          }
          if (auto v = ExtractBracketedCode(r.rest, "UIDNEXT")) {
            info.uidNext = ParseUint32(*v).value_or(0);
          }
        }
        return base::Error();
      });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) {
    return base::Error::WithCause(fmt::format("examine {}: {}", folder, done->rest), err);
  }
  // The connection has left the mailbox selected before.
  selected_ = info;
  // Some servers refuse "1:*" in an empty mailbox.
  if (exists && *exists == 0) return std::vector<StoredMessage>{};
  // "*" stands for the highest UID in the mailbox, so this covers every message. It is also sent
  // when no count was reported.
  return describe(ctx, "1:*");
}

}  // namespace imapclient
