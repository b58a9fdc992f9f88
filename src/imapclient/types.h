#pragma once

#include <cstdint>
#include <string>

namespace imapclient {

// An IMAP unique identifier.
using UID = uint32_t;

// A flag or keyword (\Seen, vemla-xrechnung); always sent unquoted.
using Flag = std::string;

// The kind of UID STORE.
enum FlagOp : int {
  kFlagAdd = 0,     // +FLAGS, checked against the flags the server reports
  kFlagRemove = 1,  // -FLAGS.SILENT
};

}  // namespace imapclient
