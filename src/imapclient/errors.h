#pragma once

#include "base/error.h"

namespace imapclient {

// A command's tagged completion was NO or BAD; the errors built from these
// wrap them, so a refusal can be told from a transport failure.
extern const base::Error ErrServerNO;   // "imap: server said NO"
extern const base::Error ErrServerBAD;  // "imap: server said BAD"

// LOGIN or AUTHENTICATE was refused for its credentials.
extern const base::Error ErrAuthFailed;  // "imap: authentication failed"
// The server offers no sign-in mechanism the client can use with the
// credentials at hand; nothing was sent.
extern const base::Error ErrNoMechanism;  // "imap: no sign-in mechanism in common"
// The server announced a literal beyond the client's limit; the connection
// is left out of step and broken.
extern const base::Error ErrLiteralTooLarge;  // "imap: literal too large"
// UID FETCH returned no body for the UID.
extern const base::Error ErrMessageNotFound;  // "imap: message not found"
// A STORE was answered OK, but the flags the server reports afterwards lack
// the keyword: the mailbox keeps no custom keywords.
extern const base::Error ErrKeywordNotKept;
// A user name, password, mailbox or search value holds CR, LF or NUL and
// would end the command line early.
extern const base::Error ErrUnsafeText;  // "imap: text contains CR, LF or NUL"
// A flag to store or search for is not one system flag or keyword atom: it
// would set other flags than meant, or several.
extern const base::Error ErrNotOneFlag;  // "imap: not one flag or keyword"

// MoveUIDs on a server that offers neither MOVE nor UIDPLUS: nothing was
// sent, as COPY with a plain EXPUNGE could remove other messages marked
// \Deleted.
extern const base::Error ErrNoMove;  // "imap: the server offers neither MOVE nor UIDPLUS"
// The connection behind an IMAPAPI cannot copy or move messages.
extern const base::Error ErrNotSupported;  // "imap: not supported"

}  // namespace imapclient
