#pragma once

#include <cstddef>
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
class ScanReadAhead {
 public:
  static constexpr size_t kMaxQueuedBytes = 8 << 20;
  static constexpr size_t kMaxQueuedExaminations = 64;
  // Messages handed to the examiner before the oldest of them is collected.
  static constexpr size_t kExaminationsInFlight = 16;
  static constexpr size_t kBytesInFlight = 4 << 20;

  // `examiner` is used only by this object until it is destroyed.
  ScanReadAhead(const base::Context& ctx, imapclient::ImapAPI& imap,
                std::vector<imapclient::UID> uids, examination::Examiner& examiner,
                bool collectNames);
  ~ScanReadAhead();  // stops both threads and waits for them
  ScanReadAhead(const ScanReadAhead&) = delete;
  ScanReadAhead& operator=(const ScanReadAhead&) = delete;

  // The next message of the list, in list order: its examination, or the
  // error that fetching it gave.
  base::Result<examination::Examination> Next();

 private:
  void fetchAll();
  void examineAll();

  base::Context ctx_;  // ends with this object
  base::CancelFunc cancel_;
  imapclient::ImapAPI& imap_;
  const std::vector<imapclient::UID> uids_;
  examination::Examiner& examiner_;
  const bool collectNames_;
  BoundedQueue<base::Result<std::string>> bodies_{kMaxQueuedBytes};
  BoundedQueue<base::Result<examination::Examination>> examinations_{kMaxQueuedExaminations};
  std::thread fetchThread_;
  std::thread examineThread_;
};

}  // namespace scanner
