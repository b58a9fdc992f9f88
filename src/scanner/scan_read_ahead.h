#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "examination/examination.h"
#include "examination/examiner.h"
#include "imapclient/imap_api.h"
#include "imapclient/types.h"
#include "scanner/bounded_queue.h"

namespace scanner {

// The fetching and examining of a full scan, done ahead of the caller on two
// threads of their own: while one message is examined the next ones are read
// from the server, and the caller only logs and tags in order. The fetches
// run while the caller tags (a STORE between two fetches), so `imap` must keep
// concurrent commands apart. Bodies waiting to be examined stay below
// kMaxQueuedBytes plus what one fetch command brings.
//
// With `structureFirst`, the structures of the next kStructureBatch messages
// are read first, and only messages that may hold an invoice candidate are
// read whole; the others come out in their place as decided by structure.
class ScanReadAhead {
 public:
  static constexpr size_t kStructureBatch = 500;
  static constexpr size_t kMaxQueuedBytes = 8 << 20;
  // Examinations are small: as many as a structure batch may wait, so that
  // reading goes on while the caller stores the keywords of a group.
  static constexpr size_t kMaxQueuedExaminations = kStructureBatch;
  // Messages handed to the examiner before the oldest of them is collected.
  static constexpr size_t kExaminationsInFlight = 16;
  static constexpr size_t kBytesInFlight = 4 << 20;

  // `examiner` is used only by this object until it is destroyed.
  ScanReadAhead(const base::Context& ctx, imapclient::IMAPAPI& imap,
                std::vector<imapclient::UID> uids, examination::Examiner& examiner,
                bool collectNames, bool structureFirst = false);
  ~ScanReadAhead();  // stops both threads and waits for them
  ScanReadAhead(const ScanReadAhead&) = delete;
  ScanReadAhead& operator=(const ScanReadAhead&) = delete;

  // The next message of the list, in list order: its examination, or the
  // error that fetching it gave.
  base::Result<examination::Examination> Next();

  // Messages read whole because the server gave no structure for them that
  // could be read; complete once every message was taken.
  size_t WithoutStructure() const { return withoutStructure_; }

 private:
  // A message as the fetch thread hands it on: its body, its top-level
  // header alone when its structure rules it out, or the error that kept it
  // from being read.
  struct FetchedText {
    std::string text;
    bool decidedByStructure = false;
  };
  using Fetched = base::Result<FetchedText>;

  void fetchAll();
  void examineAll();
  // Reads the structures of the batch starting at `first`; sets `wanted`
  // (one per UID of the batch) to whether the message is to be read whole.
  // Returns the end of the batch.
  size_t decideBatch(size_t first, std::vector<bool>& wanted);

  base::Context ctx_;  // ends with this object
  base::CancelFunc cancel_;
  imapclient::IMAPAPI& imap_;
  const std::vector<imapclient::UID> uids_;
  examination::Examiner& examiner_;
  const bool collectNames_;
  const bool structureFirst_;
  std::atomic<size_t> withoutStructure_{0};
  // Of the batch decided last; used by the fetch thread only.
  std::map<imapclient::UID, std::string> headers_;
  BoundedQueue<Fetched> bodies_{kMaxQueuedBytes};
  BoundedQueue<base::Result<examination::Examination>> examinations_{kMaxQueuedExaminations};
  std::thread fetchThread_;
  std::thread examineThread_;
};

}  // namespace scanner
