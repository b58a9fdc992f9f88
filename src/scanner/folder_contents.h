#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "imapclient/stored_message.h"

namespace scanner {

// What the folder of the copy and move actions holds, as far as the service
// knows: read from the server at each connection and before retries, grown
// with each copy made. A message is copied only when the folder does not
// hold it yet, which keeps each invoice there once across restarts,
// reconnects, retries and full scans, and over a copy whose answer was lost.
//
// A message is told by its Message-ID, or, when it has none, by its size and
// INTERNALDATE (which a copy keeps). Safe for concurrent use: a reconnect
// during a scan reads the folder again on the read-ahead's thread.
class FolderContents {
 public:
  // Whether the folder holds a copy of `message` (of the watched mailbox).
  // A message without Message-ID and without INTERNALDATE is never held.
  bool Holds(const imapclient::StoredMessage& message) const EXCLUDES(mu_);
  // Notes a message now in the folder.
  void Add(const imapclient::StoredMessage& message) EXCLUDES(mu_);
  void AddAll(const std::vector<imapclient::StoredMessage>& messages) EXCLUDES(mu_);
  // Distinct messages known, for the commands' reports.
  size_t Count() const EXCLUDES(mu_);

 private:
  using Stamp = std::pair<uint64_t, std::string>;  // size, INTERNALDATE
  void addLocked(const imapclient::StoredMessage& message) REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::set<std::string> messageIDs_ GUARDED_BY(mu_);
  std::set<Stamp> stamps_ GUARDED_BY(mu_);  // of messages without Message-ID
};

}  // namespace scanner
