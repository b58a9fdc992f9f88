#include "state/encode.h"

#include <string_view>

#include "base/json_string.h"

namespace state {

namespace {

// A JSON string that is safe inside HTML as well: <, > and & are escaped
// because IMAP mailbox names often contain &. Invalid UTF-8 becomes U+FFFD.
void appendString(std::string& out, std::string_view s) {
  base::AppendJsonString(out, s, {.EscapeHtml = true, .ShortBackspaceFormFeed = true});
}

void appendState(std::string& out, const State& state) {
  out += "{\n      \"uid_validity\": ";
  out += std::to_string(state.UIDValidity);
  out += ",\n      \"last_uid\": ";
  out += std::to_string(state.LastUID);
  if (state.HighestModSeq != 0) {
    out += ",\n      \"highest_mod_seq\": ";
    out += std::to_string(state.HighestModSeq);
  }
  if (state.LastExit) {
    out += ",\n      \"last_exit\": ";
    appendString(out, base::FormatRFC3339Nano(*state.LastExit));
  }
  if (!state.RetryUIDs.empty()) {
    out += ",\n      \"retry_uids\": [";
    for (size_t i = 0; i < state.RetryUIDs.size(); ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(state.RetryUIDs[i]);
    }
    out += "]";
  }
  out += "\n    }";
}

}  // namespace

std::string Encode(const States& states) {
  std::string out = "{\n  \"mailboxes\": ";
  if (states.Mailboxes.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [name, entry] : states.Mailboxes) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      appendString(out, name);
      out += ": ";
      if (entry) {
        appendState(out, *entry);
      } else {
        out += "null";
      }
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

}  // namespace state
