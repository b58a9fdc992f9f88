/*
 * Writes the resume points as JSON by plain string appends, with the indentation built into the
 * literals. Encode walks the mailboxes and calls appendState for each entry that has a value. Some
 * members are left out when zero, unset or empty, and Load then keeps their initial values.
 */
#include "state/encode.h"

#include <string_view>

#include "base/json_string.h"

namespace state {

namespace {

// A JSON string that is safe inside HTML as well: <, > and & are escaped
// because IMAP mailbox names often contain &. Invalid UTF-8 becomes U+FFFD.
void appendString(std::string& out, std::string_view s) {
  base::AppendJSONString(out, s, {.escapeHTML = true, .shortBackspaceFormFeed = true});
}

void appendState(std::string& out, const State& state) {
  out += "{\n      \"uid_validity\": ";
  out += std::to_string(state.uidValidity);
  out += ",\n      \"last_uid\": ";
  out += std::to_string(state.lastUID);
  if (state.highestModSeq != 0) {
    out += ",\n      \"highest_mod_seq\": ";
    out += std::to_string(state.highestModSeq);
  }
  if (state.lastExit) {
    out += ",\n      \"last_exit\": ";
    appendString(out, base::FormatRFC3339Nano(*state.lastExit));
  }
  if (!state.retryUIDs.empty()) {
    out += ",\n      \"retry_uids\": [";
    for (size_t i = 0; i < state.retryUIDs.size(); ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(state.retryUIDs[i]);
    }
    out += "]";
  }
  out += "\n    }";
}

}  // namespace

std::string Encode(const States& states) {
  std::string out = "{\n  \"mailboxes\": ";
  if (states.mailboxes.empty()) {
    // An empty object rather than null: Load takes a missing or null "mailboxes" for the older
    // layout and would return an INBOX entry instead of none.
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [name, entry] : states.mailboxes) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      appendString(out, name);
      out += ": ";
      if (entry) {
        appendState(out, *entry);
      } else {
        // Load reads null back as an entry without a value, so the name survives the round trip.
        out += "null";
      }
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

}  // namespace state
