#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace state {

// One mailbox's resume point. A fresh State (all numbers 0, no lastExit)
// stands for a mailbox that was never scanned.
struct State {
  uint32_t uidValidity = 0;
  uint32_t lastUID = 0;
  uint64_t highestModSeq = 0;
  std::optional<base::Time> lastExit;
  // Invoices at or below lastUID whose keyword could not be stored yet, to
  // be tried again; at most kMaxRetryUIDs, oldest first.
  std::vector<uint32_t> retryUIDs = {};

  static constexpr size_t kMaxRetryUIDs = 100;

  bool operator==(const State&) const = default;
};

// Every resume point by mailbox name, exactly as configured. Entries of
// mailboxes no longer configured are kept. An entry may be empty (null in the
// file); ForMailbox fills it.
struct States {
  std::map<std::string, std::optional<State>> mailboxes;

  // The mailbox's resume point, stored fresh first when the entry is missing
  // or empty. Changes through the reference are what Save writes; it stays
  // valid while the entry exists.
  State& ForMailbox(const std::string& name);

  // Replaces the file at `path` with the whole record: a reader sees the old
  // file or the complete new one, and the new one survives a power loss.
  base::Error Save(const std::string& path) const;
};

// A resume point in the file that could not be read: the mailbox, the member
// at fault (empty when the entry is not an object) and why.
struct DiscardedState {
  std::string mailbox;
  std::string field;
  base::Error error;
};

// Reads the state file. A missing file is an empty record; a file holding a
// single resume point at its top level (the legacy layout) is read as the
// resume point of "INBOX". A resume point with a member of the wrong type or
// out of range is left out of the record, the others are kept, and it is
// listed in `discarded`.
base::Result<States> Load(const std::string& path,
                          std::vector<DiscardedState>* discarded = nullptr);

// Removes the temporary files a save cut off by a crash left next to the
// state file ("<base>.<digits>.tmp"). Only for a start, while no save runs.
void RemoveStaleTemps(const std::string& path);

}  // namespace state
