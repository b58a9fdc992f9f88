/*
 * Refuses a mailbox list that names one mailbox twice, by mapping the comparison form of each name
 * to its first spelling.
 */
#include "config/duplicate_mailboxes.h"

#include <fmt/format.h>

#include <map>

#include "base/quote.h"

namespace config {

namespace {

bool isInbox(const std::string& name) {
  if (name.size() != 5) return false;
  for (size_t i = 0; i < 5; ++i) {
    // Clearing bit 0x20 upper-cases an ASCII letter: 'i' (0x69) becomes 'I' (0x49).
    if ((name[i] & ~0x20) != "INBOX"[i]) return false;
  }
  return true;
}

}  // namespace

const base::Error ErrDuplicateMailbox = base::Error::New("mailbox configured twice");

base::Error CheckDuplicateMailboxes(const std::vector<std::string>& mailboxes) {
  std::map<std::string, const std::string*> seen;  // comparison form → first spelling
  for (const auto& name : mailboxes) {
    // When the key exists, emplace leaves the entry alone, so `at` still points to the first
    // spelling for the message.
    auto [at, fresh] = seen.emplace(isInbox(name) ? "INBOX" : name, &name);
    if (!fresh) {
      return base::Error::WithCause(
          fmt::format("imap.mailboxes: {}: {} and {} name the same mailbox",
                      ErrDuplicateMailbox.Message(), base::Quote(*at->second), base::Quote(name)),
          ErrDuplicateMailbox);
    }
  }
  return {};
}

}  // namespace config
