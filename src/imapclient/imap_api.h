#pragma once

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "imapclient/client.h"

namespace imapclient {

// The IMAP operations the scanner needs; the mailbox loop passes its client.
// A full scan calls them from more than one thread at a time; the mailbox
// loop's connection keeper serialises them.
class IMAPAPI {
 public:
  virtual ~IMAPAPI() = default;
  virtual base::Result<std::string> FetchBody(const base::Context& ctx, imapclient::UID uid) = 0;
  // Reads the body of uids.front() and, where one command can carry them,
  // of some of the UIDs after it, handing each body to `deliver` in list
  // order as soon as it has arrived. Gives how many were handed on, or the
  // error that kept the first from being read (then none was handed on).
  virtual base::Result<size_t> FetchBodiesAhead(const base::Context& ctx,
                                                std::span<const imapclient::UID> uids,
                                                const std::function<void(std::string)>& deliver) {
    auto body = FetchBody(ctx, uids.front());
    if (!body.Ok()) return body.Err();
    deliver(std::move(*body));
    return size_t{1};
  }
  // The structures of several messages by UID. A message without an entry
  // is read whole; by default none is described.
  virtual base::Result<std::map<imapclient::UID, BodyStructure>> FetchStructures(
      const base::Context& /*ctx*/, std::span<const imapclient::UID> /*uids*/) {
    return std::map<imapclient::UID, BodyStructure>{};
  }
  // Header sections of several messages by UID (see Client::FetchSections);
  // a message without an entry is read whole. By default none is read.
  using SectionTexts = std::map<imapclient::UID, std::map<std::string, std::string>>;
  virtual base::Result<SectionTexts> FetchSections(const base::Context& /*ctx*/,
                                                   std::span<const imapclient::UID> /*uids*/,
                                                   const std::vector<std::string>& /*sections*/) {
    return SectionTexts{};
  }
  virtual base::Result<std::vector<imapclient::UID>> SearchUIDs(
      const base::Context& ctx, const imapclient::SearchCriteria& criteria) = 0;
  virtual base::Error Store(const base::Context& ctx, imapclient::UID uid, imapclient::FlagOp op,
                            const std::vector<imapclient::Flag>& flags) = 0;
  // Adds flags to several messages at once (see Client::AddFlags); gives the
  // UIDs confirmed, the others are stored one by one. By default none is.
  virtual base::Result<std::set<imapclient::UID>> AddFlags(
      const base::Context& /*ctx*/, std::span<const imapclient::UID> /*uids*/,
      const std::vector<imapclient::Flag>& /*flags*/) {
    return std::set<imapclient::UID>{};
  }
  // Copies or moves messages into `folder` (see Client::CopyUIDs and
  // Client::MoveUIDs). By default neither is possible: ErrNotSupported.
  virtual base::Result<CopyResult> CopyUIDs(const base::Context& /*ctx*/,
                                            std::span<const imapclient::UID> /*uids*/,
                                            std::string_view /*folder*/) {
    return ErrNotSupported;
  }
  virtual base::Result<CopyResult> MoveUIDs(const base::Context& /*ctx*/,
                                            std::span<const imapclient::UID> /*uids*/,
                                            std::string_view /*folder*/) {
    return ErrNotSupported;
  }
  // Message-ID, size and internal date of messages of the selected mailbox,
  // to look for them in a folder (see Client::DescribeUIDs).
  virtual base::Result<std::vector<StoredMessage>> DescribeUIDs(
      const base::Context& /*ctx*/, std::span<const imapclient::UID> /*uids*/) {
    return ErrNotSupported;
  }
};

// IMAPAPI over a Client that outlives it (and may reconnect underneath). Not
// safe for concurrent calls: used behind a lock.
class ClientAPI : public IMAPAPI {
 public:
  explicit ClientAPI(imapclient::Client& client) : client_(client) {}
  base::Result<std::string> FetchBody(const base::Context& ctx, imapclient::UID uid) override {
    return client_.FetchBody(ctx, uid);
  }
  base::Result<std::map<imapclient::UID, BodyStructure>> FetchStructures(
      const base::Context& ctx, std::span<const imapclient::UID> uids) override {
    return client_.FetchStructures(ctx, std::vector<imapclient::UID>(uids.begin(), uids.end()));
  }
  base::Result<SectionTexts> FetchSections(const base::Context& ctx,
                                           std::span<const imapclient::UID> uids,
                                           const std::vector<std::string>& sections) override {
    return client_.FetchSections(ctx, std::vector<imapclient::UID>(uids.begin(), uids.end()),
                                 sections);
  }
  base::Result<std::vector<imapclient::UID>> SearchUIDs(
      const base::Context& ctx, const imapclient::SearchCriteria& criteria) override {
    return client_.SearchUIDs(ctx, criteria);
  }
  base::Error Store(const base::Context& ctx, imapclient::UID uid, imapclient::FlagOp op,
                    const std::vector<imapclient::Flag>& flags) override {
    return client_.Store(ctx, uid, op, flags);
  }
  base::Result<std::set<imapclient::UID>> AddFlags(
      const base::Context& ctx, std::span<const imapclient::UID> uids,
      const std::vector<imapclient::Flag>& flags) override {
    return client_.AddFlags(ctx, std::vector<imapclient::UID>(uids.begin(), uids.end()), flags);
  }
  base::Result<CopyResult> CopyUIDs(const base::Context& ctx, std::span<const imapclient::UID> uids,
                                    std::string_view folder) override {
    return client_.CopyUIDs(ctx, std::vector<imapclient::UID>(uids.begin(), uids.end()), folder);
  }
  base::Result<CopyResult> MoveUIDs(const base::Context& ctx, std::span<const imapclient::UID> uids,
                                    std::string_view folder) override {
    return client_.MoveUIDs(ctx, std::vector<imapclient::UID>(uids.begin(), uids.end()), folder);
  }
  base::Result<std::vector<StoredMessage>> DescribeUIDs(
      const base::Context& ctx, std::span<const imapclient::UID> uids) override {
    return client_.DescribeUIDs(ctx, std::vector<imapclient::UID>(uids.begin(), uids.end()));
  }

 protected:
  imapclient::Client& client_;
};

}  // namespace imapclient
