#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace config {

// A mailbox is named twice in imap.mailboxes; watching it twice would
// process every message twice.
extern const base::Error ErrDuplicateMailbox;  // "mailbox configured twice"

// Refuses a list that names a mailbox twice. Names compare exactly, except
// INBOX, which IMAP servers match in any case.
base::Error CheckDuplicateMailboxes(const std::vector<std::string>& mailboxes);

}  // namespace config
