#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "imapclient/imap_api.h"
#include "log/log.h"

namespace imapclient {

// An IMAPAPI over a Client that reads ahead during a full scan: the bodies
// of a run of UIDs come in one command, up to a bounded number of messages
// and bytes, and each is handed on as soon as it has arrived. A full scan of
// many small messages then costs a few round trips instead of one per
// message, and examining overlaps with reading.
//
// Structures come with the sizes and the header sections the scan asks for
// next in one command (Client::FetchOutlines): FetchSections then answers
// from what came along and asks the server only for sections it did not
// guess, and the body batches are planned without asking for sizes. The
// sections guessed are the top-level header and the part headers of the
// part numbers seen in the structures so far. A server that refuses the
// combined command gets the separate ones from then on. Everything else
// goes to the client unchanged.
class PrefetchingAPI : public ClientAPI {
 public:
  static constexpr size_t kMaxBatchMessages = 200;
  static constexpr uint64_t kMaxBatchBytes = 8 << 20;

  explicit PrefetchingAPI(imapclient::Client& client, size_t maxBatchMessages = kMaxBatchMessages,
                          uint64_t maxBatchBytes = kMaxBatchBytes, logging::Logger log = {})
      : ClientAPI(client),
        maxBatchMessages_(maxBatchMessages),
        maxBatchBytes_(maxBatchBytes),
        log_(std::move(log)) {}

  base::Result<size_t> FetchBodiesAhead(const base::Context& ctx,
                                        std::span<const imapclient::UID> uids,
                                        const std::function<void(std::string)>& deliver) override;
  base::Result<std::map<imapclient::UID, BodyStructure>> FetchStructures(
      const base::Context& ctx, std::span<const imapclient::UID> uids) override;
  base::Result<SectionTexts> FetchSections(const base::Context& ctx,
                                           std::span<const imapclient::UID> uids,
                                           const std::vector<std::string>& sections) override;

 private:
  // What came along with a structure.
  struct Outlined {
    std::map<std::string, std::string> texts;  // by section in upper case
    std::set<std::string> own;  // the sections the message has: HEADER and its parts' MIME
  };

  // The leading UIDs of `uids` whose bodies fit one batch.
  std::vector<imapclient::UID> batchOf(const base::Context& ctx,
                                       std::span<const imapclient::UID> uids);
  // The sections to ask for along with the next structures.
  std::vector<std::string> guessedSections() const;

  const size_t maxBatchMessages_;
  const uint64_t maxBatchBytes_;
  const logging::Logger log_;
  bool outlinesRefused_ = false;
  // How many structures so far had a part of each section number ("1.2").
  std::map<std::string, size_t> partsSeen_;
  // Of the last outline command: what it asked for and what came.
  std::set<std::string> outlineAsked_;
  std::map<imapclient::UID, Outlined> outlined_;
  // Sizes from the last two outline commands: the scan may describe the
  // next batch before the bodies of this one are read.
  std::map<imapclient::UID, uint64_t> sizes_;
  std::map<imapclient::UID, uint64_t> earlierSizes_;
};

}  // namespace imapclient
