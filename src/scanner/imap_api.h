#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "imapclient/client.h"

namespace scanner {

// The IMAP operations the scanner needs; the mailbox loop passes its client.
class imapAPI {
 public:
  virtual ~imapAPI() = default;
  virtual base::Result<std::string> FetchBody(const base::Context& ctx, imapclient::UID uid) = 0;
  virtual base::Result<std::vector<imapclient::UID>> SearchUIDs(
      const base::Context& ctx, const imapclient::SearchCriteria& criteria) = 0;
  virtual base::Error Store(const base::Context& ctx, imapclient::UID uid, imapclient::FlagOp op,
                            const std::vector<imapclient::Flag>& flags) = 0;
};

// imapAPI over a Client that outlives it (and may reconnect underneath).
class clientAPI : public imapAPI {
 public:
  explicit clientAPI(imapclient::Client& client) : client_(client) {}
  base::Result<std::string> FetchBody(const base::Context& ctx, imapclient::UID uid) override {
    return client_.FetchBody(ctx, uid);
  }
  base::Result<std::vector<imapclient::UID>> SearchUIDs(
      const base::Context& ctx, const imapclient::SearchCriteria& criteria) override {
    return client_.SearchUIDs(ctx, criteria);
  }
  base::Error Store(const base::Context& ctx, imapclient::UID uid, imapclient::FlagOp op,
                    const std::vector<imapclient::Flag>& flags) override {
    return client_.Store(ctx, uid, op, flags);
  }

 private:
  imapclient::Client& client_;
};

}  // namespace scanner
