#include "scanner/folder_contents.h"

#include "base/strings.h"

namespace scanner {

namespace {

// Servers pad a one-digit day with a space; the same server pads the same way,
// but the text may have passed through a trim on one side only.
std::string dateKey(std::string_view internalDate) {
  return std::string(base::TrimSpace(internalDate));
}

std::string idKey(std::string_view messageID) { return std::string(base::TrimSpace(messageID)); }

}  // namespace

bool FolderContents::Holds(const imapclient::StoredMessage& message) const {
  base::MutexLock lock(mu_);
  const std::string id = idKey(message.messageID);
  if (!id.empty()) return messageIDs_.count(id) > 0;
  const std::string date = dateKey(message.internalDate);
  if (date.empty()) return false;
  return stamps_.count({message.size, date}) > 0;
}

void FolderContents::addLocked(const imapclient::StoredMessage& message) {
  const std::string id = idKey(message.messageID);
  if (!id.empty()) {
    messageIDs_.insert(id);
    return;
  }
  const std::string date = dateKey(message.internalDate);
  if (!date.empty()) stamps_.insert({message.size, date});
}

void FolderContents::Add(const imapclient::StoredMessage& message) {
  base::MutexLock lock(mu_);
  addLocked(message);
}

void FolderContents::AddAll(const std::vector<imapclient::StoredMessage>& messages) {
  base::MutexLock lock(mu_);
  for (const auto& message : messages) addLocked(message);
}

size_t FolderContents::Count() const {
  base::MutexLock lock(mu_);
  return messageIDs_.size() + stamps_.size();
}

}  // namespace scanner
